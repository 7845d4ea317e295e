// Two machines syncing one remote file, for the tests and the race driver:
// a device is a vault in its own directory with sync set up, and a race is
// both devices' passes forced to collide at a relay in front of the server.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "peers/relay.h"
#include "sync/configure.h"
#include "sync/pass.h"
#include "sync/webdav_server.h"
#include "vault/service_support.h"

namespace sync_test {

inline constexpr std::string_view remote_name = "vellamor.nivar-backup.json";

inline vellamor::sync::Config share_at(std::string url) {
  vellamor::sync::Config c;
  c.url = std::move(url);
  c.username = WebDavServer::user;
  c.password = WebDavServer::password;
  return c;
}

// "synced", with " !<label>" for every conflict listed, or the message.
inline std::string said(const std::expected<vellamor::sync::Status, std::string>& status) {
  if (!status) return status.error();
  std::string out = status->configured ? "synced" : "unconfigured";
  for (const auto& label : status->conflicts) out += " !" + label;
  return out;
}

struct Device {
  vault_test::VaultDir dir;
  vault::VaultService& service = dir.service;

  explicit Device(const std::string& url) {
    ok = dir.create().has_value() && vellamor::sync::configure(service, share_at(url)).has_value();
  }
  bool ok = false;

  std::string pass(const std::optional<std::string>& strategy = std::nullopt) {
    return said(vellamor::sync::run(service, strategy));
  }
  // The stored records, sorted by id, without the revision.
  std::string content() {
    auto loaded = service.load();
    if (!loaded) return loaded.error();
    loaded->revision = 0;
    return vault_test::content_of(std::move(*loaded));
  }
  bool holds(std::string_view text) { return content().find(text) != std::string::npos; }
  bool edit(const std::function<void(domain::Snapshot&)>& change) {
    auto loaded = service.load();
    if (!loaded) return false;
    change(*loaded);
    return service.save(std::move(*loaded), {}).has_value();
  }
  bool add(std::string id, std::string name) {
    return edit([&](domain::Snapshot& s) { s.entities.push_back(vault_test::entity(id, name)); });
  }
  bool rename(std::string_view id, std::string name) {
    return edit([&](domain::Snapshot& s) {
      for (auto& e : s.entities)
        if (e.id == id) e.name = name;
    });
  }
};

// B joins A's vault: A's first pass creates the remote file, B meets another
// vault there and adopts it. The answers of the three calls, joined by " | ".
inline std::string join(Device& a, Device& b) {
  std::string out = a.pass();
  out += " | " + b.pass();
  out += " | " + said(vellamor::sync::adopt(b.service, vault_test::password));
  return out;
}

// Both devices' passes at once, their downloads and their uploads of the
// remote file held at the relay until both have arrived. The two answers.
inline std::pair<std::string, std::string> race(Device& a, Device& b, peers::Relay& relay) {
  relay.hold(std::string(remote_name), 2);
  std::string from_b;
  std::thread other([&] { from_b = b.pass(); });
  std::string from_a = a.pass();
  other.join();
  return {from_a, from_b};
}

// Passes in turn, A first, `pairs` times each: enough for every device to
// take in what the other merged; every answer, in order.
inline std::vector<std::string> settle(Device& a, Device& b, int pairs = 2) {
  std::vector<std::string> answers;
  for (int i = 0; i < pairs; ++i) {
    answers.push_back(a.pass());
    answers.push_back(b.pass());
  }
  return answers;
}

}  // namespace sync_test
