// Unlock and load, and unlock and save of one change, as a process that
// opens the vault once runs them (a fresh service each time, the real
// Argon2id cost), at 1,000, 10,000 and 20,000 entities of the vault
// benchmarks' kind, each beside its floor measured in the same run:
//
// - load floor: one Argon2id derivation of the vault key (beside reading
//   every row of the record table with SQLite, as the unlock reads them),
//   then opening every record with XChaCha20-Poly1305, tags checked, on the
//   threads the decode uses (parts of about equal bytes);
// - save floor: the derivation, sealing every record's plaintext on those
//   threads, and writing the records into a fresh database in one durable
//   transaction with the store's page size, journal and sync settings.
//
// Floor and operation alternate, round after round; each figure is the
// median of the rounds, and "x" is the operation's median over its floor's,
// with the range of the rounds' own ratios beside it. What is freed after a
// call is freed outside the timing, for the floors as for the calls.
//
//   build/release/bench/vault_load_save_bench [rounds]
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "base/random.h"
#include "floor_db.h"
#include "vault/codec.h"
#include "vault/crypto.h"
#include "vault/record_store.h"
#include "vault/service.h"
#include "vault_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view password = "correct horse battery staple";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Plain {
  std::string id;
  vault::Bytes aad;
  vault::Bytes bytes;
};

// A vault of `entities` entities in a directory of its own, with what its
// floors need: its header, and the plaintexts of its records.
struct Sized {
  std::size_t entities = 0;
  std::filesystem::path dir, db;
  vault::VaultMeta meta;
  std::vector<Plain> plains;
  domain::Snapshot memory;
  bool ready = false;

  Sized(const std::filesystem::path& root, std::size_t n) : entities(n) {
    dir = root / std::to_string(n);
    db = dir / "nivar.sqlite";
    std::filesystem::create_directories(dir);
    vault::VaultService service(db);
    memory = vault_bench::memory_of(n);
    if (!service.initialize(password)) return;
    auto saved = service.save(memory, {});
    if (!saved) return;
    memory.revision = saved->revision;
    auto stored = vault::SqliteRecordStore::read_file(db);
    if (!stored || !*stored) return;
    meta = (*stored)->meta;
    auto key = vault::unlock_key(meta, password);
    if (!key) return;
    for (const vault::EncryptedRecord& r : (*stored)->records) {
      Plain p{r.id, vault::record_aad(meta.vault_id, r.id), {}};
      auto opened = vault::CryptoProvider::decrypt(key->span(), r, p.aad);
      if (!opened) return;
      p.bytes.assign(opened->data(), opened->data() + opened->size());
      plains.push_back(std::move(p));
    }
    ready = true;
  }
};

bool select_rows(const std::filesystem::path& db, std::vector<vault::EncryptedRecord>& out) {
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return false;
  }
  sqlite3_stmt* stmt = nullptr;
  bool ok = sqlite3_prepare_v2(handle, "SELECT id, nonce, ciphertext FROM encrypted_records", -1, &stmt, nullptr) ==
            SQLITE_OK;
  if (ok) vault_bench::read_rows(stmt, out);
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return ok;
}

// Seconds, or a negative number when a step failed.
double load_floor(const Sized& s) {
  std::vector<vault::EncryptedRecord> rows;
  std::optional<std::expected<base::SecretBytes, std::string>> key;
  bool read = false;
  std::size_t failures = 0;
  const auto start = Clock::now();
  base::side_by_side([&] { key = vault::unlock_key(s.meta, password); }, [&] { read = select_rows(s.db, rows); });
  if (!read || !key || !*key) return -1;
  std::vector<char> opened(rows.size(), 0);
  // Parts of about equal bytes, as the decode cuts them.
  const auto bytes = [&](std::size_t i) { return rows[i].ciphertext.size(); };
  base::in_weighted_parts(rows.size(), vault::min_records_per_thread, bytes, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      auto plain = vault::CryptoProvider::decrypt((*key)->span(), rows[i], vault::record_aad(s.meta.vault_id, rows[i].id));
      opened[i] = plain ? 1 : 0;
    }
  });
  const double took = seconds_since(start);
  failures = static_cast<std::size_t>(std::count(opened.begin(), opened.end(), 0));
  return failures == 0 ? took : -1;
}

double save_floor(const Sized& s, int round) {
  const std::filesystem::path fresh = s.dir / ("floor-" + std::to_string(round) + ".sqlite");
  std::vector<vault::EncryptedRecord> sealed(s.plains.size());
  std::vector<char> ok(s.plains.size(), 0);
  bool written = false;
  const auto start = Clock::now();
  {
    auto key = vault::unlock_key(s.meta, password);
    if (!key) return -1;
    vault::Bytes nonces(s.plains.size() * vault::nonce_size);
    if (!base::fill_random(nonces)) return -1;
    base::in_parts(s.plains.size(), vault::min_records_per_thread, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const Plain& p = s.plains[i];
        auto nonce = std::span<const std::uint8_t>(nonces).subspan(i * vault::nonce_size, vault::nonce_size);
        auto r = vault::CryptoProvider::encrypt_with_nonce(key->span(), p.id, nonce, p.bytes, p.aad);
        if (!r) continue;
        sealed[i] = std::move(*r);
        ok[i] = 1;
      }
    });
    vault_bench::BareDb db(fresh);
    written = db.db != nullptr && db.insert_all(sealed);
  }
  const double took = seconds_since(start);
  std::error_code ignored;
  std::filesystem::remove(fresh, ignored);
  return written && std::count(ok.begin(), ok.end(), 0) == 0 ? took : -1;
}

double load_once(const Sized& s) {
  std::optional<vault::VaultService> service;
  service.emplace(s.db);
  const auto start = Clock::now();
  auto loaded = service->unlock_borrowed(password);
  const double took = seconds_since(start);
  return loaded && (*loaded)->entities.size() == s.entities ? took : -1;
}

// One entity renamed back and forth: a save of one change.
double save_once(Sized& s, int round) {
  domain::Snapshot next = s.memory;
  next.entities[0].name = "service-0 " + std::to_string(round);
  std::optional<vault::VaultService> service;
  service.emplace(s.db);
  const auto start = Clock::now();
  auto unlocked = service->unlock_borrowed(password);
  if (!unlocked) return -1;
  auto saved = service->save_borrowed(std::move(next), {});
  const double took = seconds_since(start);
  if (!saved) {
    std::fprintf(stderr, "save: %s\n", saved.error().c_str());
    return -1;
  }
  s.memory.revision = (*saved)->revision;
  return took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : (v[(n - 1) / 2] + v[n / 2]) / 2;
}

struct Series {
  std::vector<double> op, floor, ratio;
  void add(double o, double f) {
    op.push_back(o);
    floor.push_back(f);
    ratio.push_back(o / f);
  }
  void print(const char* name, std::size_t entities) const {
    auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
    std::printf("%-5s %7zu  %9.1f ms  floor %9.1f ms  x %.2f  (rounds %.2f-%.2f)\n", name, entities,
                median(op) * 1e3, median(floor) * 1e3, median(op) / median(floor), *lo, *hi);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string pattern = (std::filesystem::temp_directory_path() / "vellamor-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path root = pattern;
  int status = 0;
  for (std::size_t n : {std::size_t{1000}, std::size_t{10000}, std::size_t{20000}}) {
    Sized s(root, n);
    if (!s.ready) {
      std::fprintf(stderr, "no vault of %zu entities\n", n);
      status = 1;
      break;
    }
    Series load, save;
    for (int r = 0; r < rounds; ++r) {
      // Floor first in even rounds, last in odd ones.
      const bool floor_first = r % 2 == 0;
      double lf = floor_first ? load_floor(s) : 0;
      const double l = load_once(s);
      if (!floor_first) lf = load_floor(s);
      double sf = floor_first ? save_floor(s, r) : 0;
      const double w = save_once(s, r);
      if (!floor_first) sf = save_floor(s, r);
      if (l < 0 || lf <= 0 || w < 0 || sf <= 0) {
        std::fprintf(stderr, "a run failed at %zu entities\n", n);
        status = 1;
        break;
      }
      load.add(l, lf);
      save.add(w, sf);
    }
    if (status != 0) break;
    load.print("load", n);
    save.print("save", n);
    std::fflush(stdout);
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return status;
}
