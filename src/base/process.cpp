/*
 * Spawning first gathers the file actions and signal attributes, then builds the argument and
 * environment texts, and hands pointers into them to posix_spawn. The process id it gives back
 * becomes a Child, whose pid_ and ended_ together decide whether there is still something to kill
 * or wait for. Polling and killing both reap through waitpid and record the status in ended_,
 * after which neither makes a system call for that process again.
 */
#include "base/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

extern char** environ;

namespace base {

namespace {

// Variables that configure the program's own self-hosted sync: a child
// never sees them.
constexpr std::string_view withheld[] = {"VELLAMOR_ACCESS_TOKEN", "VELLAMOR_SELF_SYNC_URL"};

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Inherited entries that `extra` also names are left out before its own are appended, so a
// caller's PATH replaces the inherited one instead of standing beside it as a duplicate.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view name = name_of(*e);
    bool drop = false;
    for (std::string_view w : withheld) drop = drop || name == w;
    for (const auto& [n, v] : extra) drop = drop || name == n;
    if (!drop) env.emplace_back(*e);
  }
  for (const auto& [n, v] : extra) env.push_back(n + "=" + v);
  return env;
}

// The pointers borrow the strings' own buffers, so `texts` must stay alive and unchanged until the
// spawn has returned. The closing null ends the list for exec.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// posix_spawn's file actions and attributes, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool have_actions = false;
  bool have_attributes = false;
  ~SpawnSetup() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attributes) posix_spawnattr_destroy(&attributes);
  }
};

// Each flag is set right after its init succeeds, so an early return makes the destructor release
// just what exists.
int prepare(SpawnSetup& s, const ChildCommand& command) {
  if (int e = posix_spawn_file_actions_init(&s.actions); e != 0) return e;
  s.have_actions = true;
  if (int e = posix_spawnattr_init(&s.attributes); e != 0) return e;
  s.have_attributes = true;
  if (command.working_directory) {
    if (int e = posix_spawn_file_actions_addchdir_np(&s.actions, command.working_directory->c_str()); e != 0) return e;
  }
  // File actions run in the child in the order added: descriptors 0 to 2 are replaced first, then
  // everything from 3 up is closed.
  if (int e = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0); e != 0) return e;
  if (int e = posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0); e != 0) return e;
  if (int e = posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0); e != 0) return e;
  if (int e = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3); e != 0) return e;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (int e = posix_spawnattr_setsigmask(&s.attributes, &none); e != 0) return e;
  if (int e = posix_spawnattr_setsigdefault(&s.attributes, &all); e != 0) return e;
  // Without these flags the two signal sets above would be ignored.
  return posix_spawnattr_setflags(&s.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

bool ChildEnd::succeeded() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::expected<Child, int> Child::spawn(const ChildCommand& command) {
  SpawnSetup setup;
  if (int e = prepare(setup, command); e != 0) return std::unexpected(e);
  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.args.size() + 1);
  argv_texts.push_back(command.program.string());
  for (const std::string& a : command.args) argv_texts.push_back(a);
  std::vector<std::string> env_texts = child_environment(command.env);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);
  pid_t pid = -1;
  // posix_spawn returns its error number directly, so errno is not consulted.
  if (int e = posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
      e != 0)
    return std::unexpected(e);
  return Child(pid);
}

Child::~Child() { kill_and_reap(); }

// Moving an optional leaves it engaged, hence the exchange, which empties the source's end too.
Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), ended_(std::exchange(other.ended_, {})) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child owned so far must go first, as overwriting pid_ would lose it.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    ended_ = std::exchange(other.ended_, {});
  }
  return *this;
}

std::expected<std::optional<ChildEnd>, int> Child::poll() {
  // Once reaped, the process id may be reused, so waitpid must not be asked again.
  if (ended_) return ended_;
  if (pid_ < 0) return std::unexpected(ECHILD);
  int status = 0;
  pid_t got;
  do got = ::waitpid(pid_, &status, WNOHANG);
  while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(errno);
  if (got == 0) return std::optional<ChildEnd>();
  ended_ = ChildEnd{status};
  return ended_;
}

void Child::kill_and_reap() {
  if (pid_ < 0 || ended_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // A child that had already exited but was not yet reaped yields its own exit status here, not
  // the kill.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ended_ = ChildEnd{status};
}

}  // namespace base
