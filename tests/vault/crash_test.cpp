// Saving survives being killed at any moment: a child process saves in a
// loop and is killed with SIGKILL, many times over; after every kill the
// vault must unlock at the last revision the child saw committed, or at the
// one after (killed between the commit and telling us), with exactly the
// contents saved at that revision.
//
// The kills only prove something when some land in the middle of a save (a
// rolled-back write) and some after a commit (the stored revision moved on).
// How long an unlock and a save take depends on the machine and its load, so
// the delays are measured against the child's own pace, and the rounds go on
// until both kinds were seen, up to a bound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service_support.h"

namespace vault_test {
namespace {

// At least this many kills; more until both kinds were seen, at most the bound.
constexpr int min_kills = 60;
constexpr int max_kills = 600;
// Revisions reported by the child are 8-byte numbers; this one means a save
// failed, its message following.
constexpr std::uint64_t save_failed = ~std::uint64_t{0};

// What the child saves to reach `revision`: the small memory with names that
// tell the revision, so a reopen can tell whether contents and revision
// belong together.
domain::Snapshot memory_at(std::uint64_t revision) {
  domain::Snapshot s = small_memory(revision);
  for (domain::Entity& e : s.entities) e.name += " r" + std::to_string(revision);
  return s;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The child: unlock, then save the next revision over and over, reporting
// each one after it has returned. It never returns into the test framework.
[[noreturn]] void save_forever(const std::filesystem::path& db, int out) {
  vault::VaultService service(db);
  auto current = service.unlock(password);
  while (current) {
    domain::Snapshot next = memory_at(current->revision + 1);
    next.revision = current->revision;
    current = service.save(std::move(next), {});
    if (current && !write_all(out, &current->revision, sizeof current->revision)) ::_exit(2);
  }
  write_all(out, &save_failed, sizeof save_failed);
  write_all(out, current.error().data(), current.error().size());
  ::_exit(1);
}

// Everything the child wrote before it died, after whatever was read already.
std::string drain(int fd, std::string out = {}) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Blocks until the child reports its first revision (or dies); returns what
// was read.
std::string first_report(int fd) {
  std::string out;
  char buf[sizeof(std::uint64_t)];
  while (out.size() < sizeof buf) {
    ssize_t n = ::read(fd, buf, sizeof buf - out.size());
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(Crash, KilledSavesLeaveTheLastOrTheNextRevision) {
  VaultDir vault;
  ASSERT_TRUE(vault.create());
  vault.service.lock();

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::bernoulli_distribution after_a_save(0.5);
  std::uniform_real_distribution<double> share(0.0, 1.0);
  using micros = std::chrono::microseconds;
  // The child's time from its start to its first reported save, as last
  // measured; the first rounds guess.
  micros first_save{20000};

  std::uint64_t committed = 0;  // the last revision known to be stored
  int advanced = 0;             // kills after which the stored revision moved on
  int unreported = 0;           // kills between a commit and its report
  int rolled_back = 0;          // kills that left a rollback journal behind
  int round = 0;
  for (; round < max_kills && (round < min_kills || advanced == 0 || rolled_back == 0); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const auto started = std::chrono::steady_clock::now();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      save_forever(vault.db(), pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    // Half of the kills fall anywhere from inside the unlock to a few saves
    // in; the other half wait for a save to be reported first, then land
    // within about two more saves, so that some land after a commit however
    // slow the machine is.
    std::string reported;
    if (after_a_save(random)) {
      reported = first_report(pipe_fds[0]);
      first_save = std::chrono::duration_cast<micros>(std::chrono::steady_clock::now() - started);
      std::this_thread::sleep_for(micros(static_cast<std::int64_t>(share(random) * 2 * first_save.count())));
    } else {
      std::this_thread::sleep_for(micros(static_cast<std::int64_t>(share(random) * 3 * first_save.count())));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    reported = drain(pipe_fds[0], std::move(reported));
    ::close(pipe_fds[0]);

    // The child reports nothing but revisions, unless a save failed.
    std::uint64_t seen = committed;
    for (std::size_t at = 0; at + sizeof seen <= reported.size(); at += sizeof seen) {
      std::uint64_t revision = 0;
      std::memcpy(&revision, reported.data() + at, sizeof revision);
      ASSERT_NE(revision, save_failed) << "a save failed: " << reported.substr(at + sizeof revision);
      ASSERT_EQ(revision, seen + 1) << "revisions reported out of order";
      seen = revision;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own";

    std::filesystem::path journal = vault.db();
    journal += "-journal";
    const bool cut_mid_write = std::filesystem::exists(journal);

    vault::VaultService reopened(vault.db());
    auto loaded = reopened.unlock(password);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(loaded->revision == seen || loaded->revision == seen + 1)
        << "stored revision " << loaded->revision << ", last reported " << seen;
    // A journal means a save was cut before its commit; the save before it
    // was reported before this one began.
    if (cut_mid_write) {
      ASSERT_EQ(loaded->revision, seen) << "a save cut mid-write was not rolled back";
      ++rolled_back;
    }
    const domain::Snapshot expected = loaded->revision == 0 ? domain::Snapshot{} : memory_at(loaded->revision);
    EXPECT_EQ(content_of(*loaded), content_of(expected));
    if (loaded->revision > committed) ++advanced;
    if (loaded->revision == seen + 1) ++unreported;
    committed = loaded->revision;
  }
  RecordProperty("rounds", round);
  RecordProperty("advanced", advanced);
  RecordProperty("unreported", unreported);
  RecordProperty("rolled_back", rolled_back);
  // Without saves that got somewhere, or saves cut in the middle, the kills
  // proved nothing.
  EXPECT_GT(advanced, 0) << "no kill landed after a commit in " << round << " rounds";
  EXPECT_GT(rolled_back, 0) << "no kill landed in the middle of a save in " << round << " rounds";
}

}  // namespace
}  // namespace vault_test
