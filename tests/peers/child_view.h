// What a fake outside program sees of how it was started: its files read
// whole, the targets of its standard streams and the descriptors it
// inherited. The fakes of the speech tool and the model server record these
// so that tests can check how the program starts its children.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"

namespace peers {

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Where descriptors 0, 1 and 2 lead ("/dev/null", a terminal, a pipe).
inline base::json::Value standard_stream_targets() {
  base::json::Value targets = base::json::Value::array();
  for (int fd = 0; fd <= 2; ++fd) {
    char buffer[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof buffer);
    targets.push_back(n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n)));
  }
  return targets;
}

// The open descriptors above 2. Call it before opening anything.
inline base::json::Value inherited_descriptors() {
  base::json::Value fds = base::json::Value::array();
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == own || fd <= 2) continue;
    fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

}  // namespace peers
