// The floor database of the vault benchmarks: one bare table of the same
// shape as the record table, with the store's journal and durability
// settings (and page size), filled in one transaction or read back in id
// order.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "vault/formats.h"

namespace vault_bench {

// Appends every row of a prepared `SELECT id, nonce, ciphertext …` to `out`.
inline void read_rows(sqlite3_stmt* stmt, std::vector<vault::EncryptedRecord>& out) {
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    vault::EncryptedRecord r;
    r.id.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    auto blob = [&](int column, vault::Bytes& bytes) {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
      bytes.assign(p, p + sqlite3_column_bytes(stmt, column));
    };
    blob(1, r.nonce);
    blob(2, r.ciphertext);
    out.push_back(std::move(r));
  }
}

// A bare database with one table of the same shape as the record table,
// with the store's page size, journal and durability settings.
struct BareDb {
  sqlite3* db = nullptr;
  explicit BareDb(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db,
                     "PRAGMA page_size=65536; PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"
                     "CREATE TABLE IF NOT EXISTS rows (id TEXT PRIMARY KEY, nonce BLOB NOT NULL, ciphertext BLOB NOT "
                     "NULL);",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      db = nullptr;
    }
  }
  ~BareDb() { sqlite3_close(db); }
  bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  bool insert_all(const std::vector<vault::EncryptedRecord>& records) {
    if (!exec("BEGIN")) return false;
    sqlite3_stmt* stmt = nullptr;
    bool ok = sqlite3_prepare_v2(db, "INSERT INTO rows VALUES (?1,?2,?3)", -1, &stmt, nullptr) == SQLITE_OK;
    for (std::size_t i = 0; ok && i < records.size(); ++i) {
      const vault::EncryptedRecord& r = records[i];
      sqlite3_reset(stmt);
      ok = sqlite3_bind_text(stmt, 1, r.id.data(), static_cast<int>(r.id.size()), SQLITE_STATIC) == SQLITE_OK &&
           sqlite3_bind_blob(stmt, 2, r.nonce.data(), static_cast<int>(r.nonce.size()), SQLITE_STATIC) == SQLITE_OK &&
           sqlite3_bind_blob(stmt, 3, r.ciphertext.data(), static_cast<int>(r.ciphertext.size()), SQLITE_STATIC) ==
               SQLITE_OK &&
           sqlite3_step(stmt) == SQLITE_DONE;
    }
    sqlite3_finalize(stmt);
    return exec(ok ? "COMMIT" : "ROLLBACK") && ok;
  }

  bool select_all(std::vector<vault::EncryptedRecord>& out) {
    out.clear();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, nonce, ciphertext FROM rows ORDER BY id", -1, &stmt, nullptr) != SQLITE_OK)
      return false;
    read_rows(stmt, out);
    sqlite3_finalize(stmt);
    return true;
  }
};

// The best of three timed runs of a floor or an operation, each after
// `prepare`; 0 when a run fails.
inline double best_of_three(const std::function<bool()>& run, const std::function<void()>& prepare = [] {}) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    prepare();
    auto start = std::chrono::steady_clock::now();
    if (!run()) return 0;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace vault_bench
