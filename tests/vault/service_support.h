// Helpers shared by the vault service tests: a vault in a temporary
// directory at the cheap creation cost, a hand-driven idle clock, small
// memories, and file inspection.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "support.h"
#include "support/idle_clock.h"
#include "vault/crypto.h"
#include "vault/service.h"
#include "vault/service_access.h"

namespace vault_test {

inline constexpr std::string_view password = "correct horse battery staple";

using FakeIdleClock = test_support::FakeIdleClock;

// A temporary directory with a vault service pointed at "nivar.sqlite" in
// it, new vaults made at the cheapest cost.
struct VaultDir {
  TempDir dir;
  vault::ScopedCreationKdfParams cheap{cheap_kdf};
  vault::VaultService service{dir.path() / "nivar.sqlite"};

  std::filesystem::path db() const { return dir.path() / "nivar.sqlite"; }
  std::filesystem::path file(std::string_view name) const { return dir.path() / name; }

  // A vault created with `password`, left unlocked.
  std::expected<void, std::string> create() { return service.initialize(password); }
};

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The names in a directory.
inline std::set<std::string> listing(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

inline bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

inline domain::Entity entity(std::string id, std::string name) {
  domain::Entity e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.category = "Service";
  e.status = "ACTIVE";
  e.privacy = "PRIVATE";
  e.created_at = e.updated_at = "2024-01-01T00:00:00+00:00";
  return e;
}

inline domain::Field text_field(const domain::Entity& e, std::string id, std::string key, std::string value) {
  domain::Field f;
  f.id = std::move(id);
  f.entity_id = e.id;
  f.key = std::move(key);
  f.value_type = "text";
  f.value = std::move(value);
  f.privacy = "PRIVATE";
  f.searchable = true;
  return f;
}

inline domain::Relation relation(std::string id, std::string source, std::string target) {
  domain::Relation r;
  r.id = std::move(id);
  r.source_id = std::move(source);
  r.type = "REGISTERED_WITH";
  r.target_id = std::move(target);
  r.privacy = "PRIVATE";
  r.created_at = "2024-01-01T00:00:00+00:00";
  return r;
}

// Three entities: an account registered with a mail address (a relation
// between them) and a server without relations.
inline domain::Snapshot small_memory(std::uint64_t revision = 0) {
  domain::Snapshot s;
  s.revision = revision;
  domain::Entity mail = entity("e-mail", "Mail");
  mail.fields.push_back(text_field(mail, "f-mail", "address", "owner-7731@example.org"));
  s.entities = {entity("e-account", "Account"), std::move(mail), entity("e-server", "Server")};
  s.relations = {relation("r-1", "e-account", "e-mail")};
  return s;
}

// The JSON form (without the cloud session), lists sorted by id, for
// comparing contents regardless of the stored order.
inline std::string content_of(domain::Snapshot s) {
  auto by_id = [](const auto& a, const auto& b) { return a.id < b.id; };
  std::sort(s.entities.begin(), s.entities.end(), by_id);
  std::sort(s.relations.begin(), s.relations.end(), by_id);
  std::sort(s.events.begin(), s.events.end(), by_id);
  return base::json::to_compact(s);
}

}  // namespace vault_test
