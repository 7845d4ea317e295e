// The file-dialog commands: saving a text the page prepared (an export or a
// backup) where the user chooses, and reading a file the user picks for an
// import.
//
// Both are background commands: the dialogs block their thread until the
// user closes them (the platform shows them on the GUI thread meanwhile).
// Neither touches the vault or any other shared state.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/secret.h"
#include "base/text.h"
#include "desktop/bodies.h"
#include "desktop/files.h"
#include "desktop/frame.h"

namespace desktop {

namespace files {
namespace {
std::size_t limit = limit_bytes;
}  // namespace

std::size_t max_bytes() { return limit; }

testing::ScopedLimit::ScopedLimit(std::size_t bytes) : previous_(limit) { limit = bytes; }
testing::ScopedLimit::~ScopedLimit() { limit = previous_; }
}  // namespace files

namespace bodies {

using frame::fail;

namespace {

inline constexpr std::string_view msg_export_invalid = "导出文件无效";
inline constexpr std::string_view msg_not_utf8 = "文件不是 UTF-8 JSON";
inline constexpr std::string_view msg_too_large = "文件超过容量限制";
inline constexpr std::string_view msg_unreadable = "无法读取所选文件";

inline constexpr base::ChosenFileMessages export_messages{
    .create = "无法写入所选文件", .write = "导出写入失败", .flush = "导出保存失败", .rename = "导出保存失败"};

// The suggested name only pre-fills the dialog, but the page must offer a
// JSON file: at least one character before ".json", compared byte for byte.
bool valid_export_name(std::string_view name) { return name.size() >= 5 && name.ends_with(".json"); }

// At most `cap` bytes of the file at `path`, or none when it cannot be
// opened; a read error answers the not-UTF-8 text, as the user cannot tell
// the two apart.
std::expected<std::string, std::string> read_prefix(const std::filesystem::path& path, std::size_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::string(msg_unreadable));
  // Read straight into the text, sized once from the file's length (a file
  // that grows meanwhile still stops at `cap`).
  struct stat st {};
  std::size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  std::string out(std::min(expected + 1, cap), '\0');
  std::size_t filled = 0;
  bool failed = false;
  while (filled < cap) {
    if (filled == out.size()) out.resize(std::min(cap, out.size() * 2 + 65536));
    ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  ::close(fd);
  if (failed) {
    base::wipe(out);
    return fail(std::string(msg_not_utf8));
  }
  return out;
}

}  // namespace

Reply save_export_file(Shell& shell, const Arguments& args) {
  auto filename = args.get<std::string>("filename");
  if (!filename) return fail(filename.error());
  auto payload = args.get<std::string>("payload");
  if (!payload) return fail(payload.error());
  // Before any dialog: an oversized text never reaches the disk.
  if (payload->size() > files::max_bytes() || !valid_export_name(*filename)) return fail(std::string(msg_export_invalid));

  auto chosen = shell.platform.save_file_dialog(*filename);
  if (!chosen) return frame::json(false);
  // Written beside the chosen file and renamed over it: a failed write
  // leaves a file that was there as it was.
  auto bytes = std::as_bytes(std::span(*payload));
  auto written = base::replace_chosen_file(
      *chosen, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), export_messages);
  if (!written) return fail(written.error());
  return frame::json(true);
}

Reply read_import_file(Shell& shell, const Arguments&) {
  auto chosen = shell.platform.open_file_dialog();
  if (!chosen) return frame::null();
  // One byte past the limit tells an oversized file; nothing more is read.
  auto text = read_prefix(*chosen, files::max_bytes() + 1);
  if (!text) return fail(text.error());
  if (!base::text::valid_utf8(*text)) return fail(std::string(msg_not_utf8));
  if (text->size() > files::max_bytes()) return fail(std::string(msg_too_large));
  return frame::json(*text);
}

}  // namespace bodies
}  // namespace desktop
