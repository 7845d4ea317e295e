#include "base/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <memory>
#include <system_error>
#include <utility>

#include "base/random.h"

namespace base {

namespace {

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// Closes a descriptor when released.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; false when close reports an error (a late write failure).
  bool reset() {
    if (fd_ < 0) return true;
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 || errno == EINTR;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool absent(int error) { return error == ENOENT || error == ENOTDIR; }

constexpr std::string_view temporary_prefix = ".tmp-vellamor-";
constexpr std::string_view temporary_alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t temporary_random = 6;

std::atomic<void (*)(const std::filesystem::path&)> replace_pause{nullptr};
// The user's umask once `keep_files_private` has replaced it; -1 before.
std::atomic<int> saved_umask{-1};

// The process's umask, read without changing it (changing it to read it
// would let another thread make a file with the wrong mode meanwhile).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    try {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
    } catch (...) {
      break;
    }
  }
  return 022;
}

// The prefix and six characters drawn from the random source: a name only
// this program makes, so cleaning up can never take someone else's file.
bool temporary_name(std::string& out) {
  std::array<std::uint8_t, temporary_random> draw{};
  if (!fill_random(draw)) return false;
  out = temporary_prefix;
  for (std::uint8_t b : draw) out += temporary_alphabet[b % temporary_alphabet.size()];
  return true;
}

bool is_temporary_name(std::string_view name) {
  if (!name.starts_with(temporary_prefix) || name.size() != temporary_prefix.size() + temporary_random) return false;
  name.remove_prefix(temporary_prefix.size());
  return name.find_first_not_of(temporary_alphabet) == std::string_view::npos;
}

// Takes the writer's lock, waiting while a cleanup holds it briefly. A
// file system without such locks (some network or user-space ones, where a
// chosen export may go) is written unlocked: the cleanup only ever looks in
// the program's own directories.
bool lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL;
  }
  return true;
}

}  // namespace

namespace {

// The steps of a replace, each failure with its own text.
struct ReplaceSteps {
  std::string_view create, write, flush, rename;
};

// Writes `content` to a fresh temporary file beside `target`, flushes it
// and renames it over `target`. The temporary file is made with `mode` (the
// umask applies) and, when `keep_mode` is set, changed to that mode exactly
// before anything is written.
std::expected<void, std::string> replace_through_temporary(const std::filesystem::path& target,
                                                           std::span<const std::uint8_t> content, mode_t mode,
                                                           std::optional<mode_t> keep_mode,
                                                           const ReplaceSteps& messages) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  // A name already taken is drawn again; a few tries make a clash of six
  // random characters practically impossible.
  // The file is locked as soon as it exists; a cleanup that took it for a
  // leftover in between has unlinked it (no links left): draw another.
  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    std::string name;
    if (!temporary_name(name)) return fail(messages.create);
    temporary = dir / name;
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) return fail(messages.create);
    if (fd < 0) continue;
    struct stat st {};
    if (!lock_exclusive(fd) || ::fstat(fd, &st) != 0) {
      ::close(fd);
      ::unlink(temporary.c_str());
      return fail(messages.create);
    }
    if (st.st_nlink == 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return fail(messages.create);
  Descriptor file(fd);

  auto discard = [&](std::string_view message) {
    file.reset();
    ::unlink(temporary.c_str());
    return fail(message);
  };
  if (keep_mode && ::fchmod(file.get(), *keep_mode) != 0) return discard(messages.create);
  if (!write_all(file.get(), content)) return discard(messages.write);
  if (auto pause = replace_pause.load()) pause(temporary);
  if (::fsync(file.get()) != 0) return discard(messages.flush);
  // Renamed while still open and locked, then closed: the lock ends with
  // the descriptor, once the temporary name is gone. (A write failure the
  // close could report has been reported by the flush.)
  if (::rename(temporary.c_str(), target.c_str()) != 0) return discard(messages.rename);
  file.reset();

  // The rename is durable only once the directory entry is on the disk.
  if (!sync_directory(dir)) return fail(messages.rename);
  return {};
}

}  // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::span<const std::uint8_t> content,
                                              const ReplaceMessages& messages) {
  return replace_through_temporary(target, content, 0600, std::nullopt,
                                   {messages.create, messages.write, messages.write, messages.rename});
}

std::expected<void, std::string> replace_chosen_file(const std::filesystem::path& target,
                                                     std::span<const std::uint8_t> content,
                                                     const ChosenFileMessages& messages) {
  // A link is followed, as opening the path would: the file it names is
  // replaced and the link stays.
  std::error_code error;
  std::filesystem::path resolved = target;
  if (std::filesystem::is_symlink(target, error)) {
    resolved = std::filesystem::weakly_canonical(target, error);
    if (error) return fail(messages.create);
  }
  struct stat st {};
  std::optional<mode_t> keep_mode;
  if (::stat(resolved.c_str(), &st) == 0) {
    // Only a regular file is replaced: a directory or a device stays.
    if (!S_ISREG(st.st_mode)) return fail(messages.create);
    keep_mode = st.st_mode & 07777;
  } else if (absent(errno)) {
    // The process keeps its own files private; the user's file gets the
    // mode any program the user runs would give it.
    keep_mode = 0666 & ~static_cast<mode_t>(user_umask());
  } else {
    return fail(messages.create);
  }
  return replace_through_temporary(resolved, content, 0666, keep_mode,
                                   {messages.create, messages.write, messages.flush, messages.rename});
}

std::expected<std::optional<std::string>, std::string> read_limited(const std::filesystem::path& path,
                                                                    std::size_t limit, const ReadMessages& messages) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (absent(errno)) return std::nullopt;
    return fail(messages.read_failed);
  }
  // Only a regular file is read: a directory cannot be, and opening a pipe
  // could wait for a writer forever.
  if (!S_ISREG(st.st_mode)) return fail(messages.read_failed);

  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) {
    if (absent(errno)) return std::nullopt;
    return fail(messages.read_failed);
  }
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(messages.read_failed);
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > limit) return fail(messages.too_large);

  // The file may grow while it is read: never more than limit + 1 bytes.
  std::string out;
  const std::size_t cap = limit + 1;
  out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, cap));
  std::array<char, 65536> chunk{};
  while (out.size() < cap) {
    std::size_t want = std::min(chunk.size(), cap - out.size());
    ssize_t n = ::read(file.get(), chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(messages.read_failed);
    }
    if (n == 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  if (out.size() > limit) return fail(messages.too_large);
  return out;
}

bool copy_file_private(const std::filesystem::path& from, const std::filesystem::path& to) {
  Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.valid()) return false;
  auto discard = [&] {
    out.reset();
    ::unlink(to.c_str());
    return false;
  };
  std::array<std::uint8_t, 1 << 16> chunk{};
  while (true) {
    ssize_t n = ::read(in.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard();
    }
    if (n == 0) break;
    if (!write_all(out.get(), std::span(chunk.data(), static_cast<std::size_t>(n)))) return discard();
  }
  if (::fsync(out.get()) != 0 || !out.reset()) return discard();
  return true;
}

std::size_t remove_leftovers(const std::filesystem::path& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.empty() ? "." : dir.c_str()), &::closedir);
  if (!listing) return 0;
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (!is_temporary_name(name)) continue;
    const std::filesystem::path path = dir / std::string(name);
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) continue;
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat opened {};
    if (!file.valid() || ::fstat(file.get(), &opened) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino)
      continue;
    // A writer that still lives holds the lock: its file is not a leftover.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Unlinked while locked, so a writer that just made the file sees it
    // gone once it gets the lock, and draws another name.
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  if (removed > 0) sync_directory(dir);
  return removed;
}

void keep_files_private() {
  const mode_t previous = ::umask(077);
  int expected = -1;
  saved_umask.compare_exchange_strong(expected, static_cast<int>(previous));
}

unsigned user_umask() {
  const int saved = saved_umask.load();
  return saved >= 0 ? static_cast<unsigned>(saved) : current_umask();
}

void set_replace_pause(void (*hook)(const std::filesystem::path& temporary)) { replace_pause.store(hook); }

bool sync_directory(const std::filesystem::path& dir) {
  Descriptor directory(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return directory.valid() && ::fsync(directory.get()) == 0 && directory.reset();
}

bool remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0 || absent(errno); }

bool make_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return true;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  std::filesystem::path parent = dir.parent_path();
  if (parent != dir && !make_private_directories(parent)) return false;
  // Another process may have made it in the meantime.
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace base
