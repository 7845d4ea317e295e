// Forced races of two sync passes on each WebDAV server the tests run
// (lighttpd, nginx, Apache with digest and with default ETags, rclone): two
// vaults joined through one remote file, each race an edit on both sides,
// both passes held at a relay until both have downloaded and until both
// upload, then passes in turn until the vaults agree. Prints one line a
// server:
//
//   server races stored_both lost one_sided conflicts refusals
//
// "stored_both": races in which the server stored both uploads; "lost":
// edits gone from both vaults with no conflict listed and no refusal;
// "one_sided": edits still missing from one vault after the passes in
// turn; "conflicts" and "refusals": passes that answered so.
//
//   sync_race_bench [--spaced] [races] [server ...]   (default 50, every server)
//
// --spaced waits 1.1 s before every pass, as passes minutes apart would:
// a server that marks an ETag weak for a second after each write then
// never does so when a pass downloads.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sync/remote.h"
#include "sync/two_devices.h"

namespace {

using sync_test::Device;
using sync_test::Kind;

struct Tally {
  int races = 0;
  int stored_both = 0;
  int lost = 0;
  int one_sided = 0;
  int conflicts = 0;
  int refusals = 0;
};

void count(Tally& t, const std::string& answer) {
  if (answer.find(" !") != std::string::npos) ++t.conflicts;
  if (answer == vellamor::sync::msg_conditions_ignored) ++t.refusals;
}

constexpr auto spacing = std::chrono::milliseconds(1100);

Tally measure(Kind kind, int races, bool spaced) {
  Tally t;
  sync_test::WebDavServer dav(kind);
  if (!dav.ok()) {
    std::fprintf(stderr, "%s: %s\n", sync_test::name_of(kind), dav.log().c_str());
    return t;
  }
  std::string origin = dav.url("");
  origin.pop_back();
  peers::Relay relay(origin);
  Device a(relay.url(sync_test::remote_name));
  Device b(relay.url(sync_test::remote_name));
  if (!a.ok || !b.ok || !a.add("e-base", "共用")) return t;
  std::string joined;
  if (spaced) {
    // Each step of the join a moment after the write before it.
    std::this_thread::sleep_for(spacing);
    joined = a.pass();
    std::this_thread::sleep_for(spacing);
    joined += " | " + b.pass();
    joined += " | " + sync_test::said(vellamor::sync::adopt(b.service, vault_test::password));
  } else {
    joined = sync_test::join(a, b);
  }
  if (joined != "synced | REMOTE_VAULT_DIFFERENT | synced")
    std::fprintf(stderr, "%s: join: %s\n", sync_test::name_of(kind), joined.c_str());
  for (int i = 0; i < races; ++i) {
    const std::string n = std::to_string(i);
    const std::string ids[] = {"e-a" + n, "e-b" + n};
    a.add(ids[0], "A" + n);
    b.add(ids[1], "B" + n);
    if (spaced) std::this_thread::sleep_for(spacing);
    const auto [from_a, from_b] = sync_test::race(a, b, relay);
    ++t.races;
    if (relay.stored() == 2) ++t.stored_both;
    bool listed = false;
    bool refused = false;
    for (const auto& answer : {from_a, from_b}) {
      count(t, answer);
      listed |= answer.find(" !") != std::string::npos;
      refused |= answer == vellamor::sync::msg_conditions_ignored;
    }
    // Passes in turn until both vaults agree; a server's transient answers
    // (a weak ETag for a second after a write) get their second.
    for (int round = 0; round < 4; ++round) {
      for (Device* d : {&a, &b}) {
        if (spaced) std::this_thread::sleep_for(spacing);
        const std::string answer = d->pass();
        count(t, answer);
        listed |= answer.find(" !") != std::string::npos;
        refused |= answer == vellamor::sync::msg_conditions_ignored;
      }
      if (a.content() == b.content()) break;
      std::this_thread::sleep_for(spacing);
    }
    for (const auto& id : ids) {
      const bool in_a = a.holds(id);
      const bool in_b = b.holds(id);
      if (!in_a && !in_b && !listed && !refused) ++t.lost;
      else if (in_a != in_b && !refused) ++t.one_sided;
    }
    // A conflict is settled for the next race, the local side kept.
    if (listed) {
      b.pass("local");
      a.pass();
    }
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const bool spaced = argc > 1 && std::string(argv[1]) == "--spaced";
  if (spaced) {
    --argc;
    ++argv;
  }
  int races = argc > 1 ? std::atoi(argv[1]) : 50;
  std::vector<Kind> kinds;
  for (int i = 2; i < argc; ++i)
    for (Kind k : sync_test::every_kind)
      if (std::string(argv[i]) == sync_test::name_of(k)) kinds.push_back(k);
  if (kinds.empty()) kinds.assign(std::begin(sync_test::every_kind), std::end(sync_test::every_kind));
  std::printf("%-14s %5s %11s %4s %9s %9s %8s\n", "server", "races", "stored_both", "lost", "one_sided", "conflicts",
              "refusals");
  for (Kind kind : kinds) {
    const Tally t = measure(kind, races, spaced);
    std::printf("%-14s %5d %11d %4d %9d %9d %8d\n", sync_test::name_of(kind), t.races, t.stored_both, t.lost,
                t.one_sided, t.conflicts, t.refusals);
    std::fflush(stdout);
  }
  return 0;
}
