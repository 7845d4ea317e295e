// Small files the program keeps beside its database: replacing one in a
// single step, reading one through a hard size limit, copying, deleting, and
// making the private directory they live in.
//
// A replaced file is never seen half written: the new content goes to a
// temporary file in the same directory (".tmp-vellamor-" and 6 random
// letters or digits, mode 0600), is flushed to the disk, and is renamed over
// the target; the directory is flushed last so that the rename itself
// survives a crash. A failure deletes the temporary file and leaves the old
// file in force; only a failed flush of the directory, after the rename, is
// reported with the new content already in place (it may not survive a
// crash). A process killed while it writes leaves its temporary file behind:
// `remove_leftovers` removes such files later. The writer holds an exclusive
// lock (flock) on its temporary file until the rename, so a leftover can be
// told from a file another thread or process is still writing.
//
// The callers own the messages: each function takes the finished texts it
// answers with, so every area reports its own words. Nothing here keeps
// state; the functions may run on several threads at once (on different
// files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base {

// The texts `replace_file` answers with, by the step that failed.
struct ReplaceMessages {
  std::string_view create;  // the temporary file cannot be made
  std::string_view write;   // writing or flushing it fails
  std::string_view rename;  // moving it over the target, or flushing the directory, fails
};

// Replaces (or creates) `target` with `content` in one step, as above.
// `target` must name a file in an existing directory.
std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::span<const std::uint8_t> content,
                                              const ReplaceMessages& messages);

// The texts `replace_chosen_file` answers with, by the step that failed.
struct ChosenFileMessages {
  std::string_view create;  // the temporary file cannot be made (or the target is no regular file)
  std::string_view write;   // writing it fails
  std::string_view flush;   // flushing it to the disk fails
  std::string_view rename;  // moving it over the target, or flushing the directory, fails
};

// `replace_file` for a file the user chose (an export): the same single
// step, so a failure leaves an existing file as it was, but the new file
// keeps the mode of the file it replaces, or, when there is none, gets the
// mode of any new file (0666 less the user's umask, `user_umask`). A symbolic link at `target` is
// followed: the file it names is replaced, the link stays.
std::expected<void, std::string> replace_chosen_file(const std::filesystem::path& target,
                                                     std::span<const std::uint8_t> content,
                                                     const ChosenFileMessages& messages);

// The texts `read_limited` answers with.
struct ReadMessages {
  std::string_view read_failed;  // the file exists but cannot be inspected or read
  std::string_view too_large;    // the file holds more than the limit
};

// The content of `path`, or none when no file stands there (ENOENT, or a
// path component that is not a directory: ENOTDIR). Any other failure to
// inspect, open or read it, and anything but a regular file (a directory, a
// pipe), answers `read_failed`. At most `limit` + 1 bytes are ever read: a
// file longer than `limit` answers `too_large` without being read whole.
std::expected<std::optional<std::string>, std::string> read_limited(const std::filesystem::path& path,
                                                                    std::size_t limit, const ReadMessages& messages);

// Copies the regular file `from` byte for byte into a new file `to` (mode
// 0600, never over anything that exists), flushed to the disk. False on
// failure, leaving no partial copy behind.
bool copy_file_private(const std::filesystem::path& from, const std::filesystem::path& to);

// Sets the process's file-creation mask to 077, so that whatever the
// program and the libraries and helper processes it starts make (the web
// engine's storage among them) is private, and remembers the mask the user
// started the program with. Call it once, early, before other threads run.
void keep_files_private();

// The mask the user started the program with (as `keep_files_private`
// found it; the process's own mask when that was never called): files the
// user chose, and programs started for the user, get it.
unsigned user_umask();

// Removes from `dir` the temporary files that replaces cut short left
// behind: regular files named exactly as above whose writer is gone (no
// lock held on them). Nothing else is touched: no other name, no link, no
// directory, no file being written. Failures are ignored (a file that
// cannot be removed now is tried again next time). Answers how many files
// were removed.
std::size_t remove_leftovers(const std::filesystem::path& dir);

// Tests only: `hook` is called with the temporary file's path once the new
// content of a replace is written to it, before it is flushed and renamed,
// so a test can stop or kill the process in the middle of a write. Null
// (the default) calls nothing.
void set_replace_pause(void (*hook)(const std::filesystem::path& temporary));

// Flushes the entries of the directory `dir` to the disk, so that a file
// made, renamed or deleted in it survives a power cut. False on failure.
bool sync_directory(const std::filesystem::path& dir);

// Deletes the file at `path`; an absent file (ENOENT, ENOTDIR) counts as
// deleted. False for any other failure (a directory at `path` included).
bool remove_file(const std::filesystem::path& path);

// Creates `dir` and every missing ancestor, each new one with mode 0700;
// directories that already exist keep their mode. False on failure, also
// when something other than a directory stands in the way.
bool make_private_directories(const std::filesystem::path& dir);

}  // namespace base
