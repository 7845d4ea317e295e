// A real vault file changed behind the program's back with the sqlite3
// command-line tool, one change per case on a copy of the same vault: every
// change must be refused with its own message when the vault is unlocked
// from the file and when an unlocked vault loads it, and nothing may crash.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "service_support.h"

namespace vault_test {
namespace {

// Quoted for the shell: inside single quotes only the quote itself needs care.
std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

bool sqlite3_tool_available() { return std::system("command -v sqlite3 >/dev/null 2>&1") == 0; }

// Runs one SQL text on the database file with the command-line tool (no
// start-up file, stopping at the first error); its exit status and output.
struct ToolRun {
  int status = -1;
  std::string output;
};
ToolRun run_sql(const std::filesystem::path& db, std::string_view sql) {
  std::string command = "sqlite3 -batch -bail -init /dev/null " + shell_quoted(db.string()) + " " +
                        shell_quoted(sql) + " 2>&1";
  ToolRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) run.output.append(buf, n);
  run.status = ::pclose(pipe);
  return run;
}

// The first item record in id order (never the manifest), as a subquery.
constexpr std::string_view first_item = "(SELECT MIN(id) FROM encrypted_records WHERE id <> 'manifest')";
constexpr std::string_view last_item = "(SELECT MAX(id) FROM encrypted_records WHERE id <> 'manifest')";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// `$first` and `$last` in a case's SQL stand for the ids of the first and
// the last item record.
std::string expand(std::string_view sql) {
  return replace_all(replace_all(std::string(sql), "$first", first_item), "$last", last_item);
}

constexpr std::string_view integrity = "完整性校验失败：记录缺失或被篡改";
constexpr std::string_view auth = "认证失败：密码错误或数据被篡改";

struct TamperCase {
  const char* name;
  const char* sql;
  // What unlocking the changed file answers.
  std::string_view unlock_error;
  // What an unlocked vault answers when it loads the changed file; empty
  // when the change only matters to deriving the key, so the load succeeds.
  std::string_view load_error;
};

const TamperCase tamper_cases[] = {
    // Item records: the manifest's list of hashes catches every change
    // before any item is decrypted.
    {"item ciphertext byte flipped",
     "UPDATE encrypted_records SET ciphertext = CAST((CASE WHEN substr(ciphertext, 1, 1) = X'00' THEN "
     "X'01' ELSE X'00' END) || substr(ciphertext, 2) AS BLOB) WHERE id = $first",
     integrity, integrity},
    {"item ciphertext emptied", "UPDATE encrypted_records SET ciphertext = X'' WHERE id = $first", integrity,
     integrity},
    {"item nonce changed", "UPDATE encrypted_records SET nonce = zeroblob(24) WHERE id = $first", integrity,
     integrity},
    {"item row deleted", "DELETE FROM encrypted_records WHERE id = $first", integrity, integrity},
    {"item row added as a copy under a new id",
     "INSERT INTO encrypted_records SELECT '00000000-0000-4000-8000-000000000000', nonce, ciphertext "
     "FROM encrypted_records WHERE id = $first",
     integrity, integrity},
    {"item id changed",
     "UPDATE encrypted_records SET id = '00000000-0000-4000-8000-000000000000' WHERE id = $first", integrity,
     integrity},
    {"two items' ciphertexts swapped",
     "CREATE TEMP TABLE pair AS SELECT id, nonce, ciphertext FROM encrypted_records WHERE id IN ($first, $last);"
     "UPDATE encrypted_records SET nonce = (SELECT nonce FROM pair WHERE pair.id <> encrypted_records.id), "
     "ciphertext = (SELECT ciphertext FROM pair WHERE pair.id <> encrypted_records.id) "
     "WHERE id IN (SELECT id FROM pair)",
     integrity, integrity},
    {"item id over 100 bytes", "UPDATE encrypted_records SET id = hex(randomblob(51)) WHERE id = $first",
     "重复或无效存储 ID", "重复或无效存储 ID"},
    {"item nonce stored as text", "UPDATE encrypted_records SET nonce = 'abc' WHERE id = $first", "记录损坏",
     "记录损坏"},
    // Opening brings the schema back, so a dropped table reads as empty.
    {"records table dropped", "DROP TABLE encrypted_records", "完整性清单缺失，数据已损坏",
     "完整性清单缺失，数据已损坏"},
    // The manifest itself.
    {"manifest ciphertext byte flipped",
     "UPDATE encrypted_records SET ciphertext = CAST((CASE WHEN substr(ciphertext, 1, 1) = X'00' THEN "
     "X'01' ELSE X'00' END) || substr(ciphertext, 2) AS BLOB) WHERE id = 'manifest'",
     auth, auth},
    {"manifest nonce changed", "UPDATE encrypted_records SET nonce = zeroblob(24) WHERE id = 'manifest'", auth, auth},
    {"manifest row deleted", "DELETE FROM encrypted_records WHERE id = 'manifest'", "完整性清单缺失，数据已损坏",
     "完整性清单缺失，数据已损坏"},
    {"manifest renamed", "UPDATE encrypted_records SET id = 'Manifest' WHERE id = 'manifest'",
     "完整性清单缺失，数据已损坏", "完整性清单缺失，数据已损坏"},
    {"every record deleted", "DELETE FROM encrypted_records", "完整性清单缺失，数据已损坏",
     "完整性清单缺失，数据已损坏"},
    // The header.
    {"second header row",
     "INSERT INTO vault_meta SELECT 'x' || vault_id, format_version, kdf_name, kdf_params_json, salt, cipher_suite, "
     "wrap_nonce, wrapped_vault_key FROM vault_meta",
     "数据库包含重复库头", "数据库包含重复库头"},
    {"header row deleted", "DELETE FROM vault_meta", "Vault 缺失库头", "Vault 缺失库头"},
    {"kdf_params_json not JSON", "UPDATE vault_meta SET kdf_params_json = 'garbage{'", "KDF 元数据损坏",
     "KDF 元数据损坏"},
    {"kdf_params_json empty object", "UPDATE vault_meta SET kdf_params_json = '{}'", "KDF 元数据损坏",
     "KDF 元数据损坏"},
    {"kdf_params_json empty text", "UPDATE vault_meta SET kdf_params_json = ''", "KDF 元数据损坏", "KDF 元数据损坏"},
    {"kdf_params_json an array of texts", "UPDATE vault_meta SET kdf_params_json = '[\"a\",\"b\",\"c\"]'",
     "KDF 元数据损坏", "KDF 元数据损坏"},
    {"format_version negative", "UPDATE vault_meta SET format_version = -1", "数据库元数据损坏", "数据库元数据损坏"},
    {"format_version over 32 bits", "UPDATE vault_meta SET format_version = 4294967296", "数据库元数据损坏",
     "数据库元数据损坏"},
    {"salt stored as a number", "UPDATE vault_meta SET salt = 5", "数据库元数据损坏", "数据库元数据损坏"},
    // A changed salt derives another key, so the wrapped key does not open;
    // a vault already unlocked holds its key and still loads.
    {"salt changed", "UPDATE vault_meta SET salt = zeroblob(length(salt))", auth, ""},
    {"wrapped key byte flipped",
     "UPDATE vault_meta SET wrapped_vault_key = CAST((CASE WHEN substr(wrapped_vault_key, 1, 1) = X'00' "
     "THEN X'01' ELSE X'00' END) || substr(wrapped_vault_key, 2) AS BLOB)",
     auth, ""},
};

TEST(Tamper, ChangedDatabaseFilesAreRefused) {
  if (!sqlite3_tool_available()) GTEST_SKIP() << "the sqlite3 command-line tool is not installed (tools/setup.sh)";

  VaultDir vault;
  ASSERT_TRUE(vault.create());
  auto saved = vault.service.save(small_memory(0), {});
  ASSERT_TRUE(saved) << saved.error();
  const std::string expected_content = content_of(*saved);
  vault.service.lock();
  const std::string original = read_bytes(vault.db());

  // A vault unlocked from the untouched file, pointed at each changed copy.
  vault::VaultService loader(vault.db());
  ASSERT_TRUE(loader.unlock(password));

  int n = 0;
  for (const TamperCase& c : tamper_cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path copy = vault.file("case-" + std::to_string(n++) + ".sqlite");
    write_bytes(copy, original);
    ToolRun run = run_sql(copy, expand(c.sql));
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_NE(read_bytes(copy), original) << "the SQL changed nothing";

    vault::VaultService opener(copy);
    auto unlocked = opener.unlock(password);
    ASSERT_FALSE(unlocked) << "unlocked a changed file";
    EXPECT_EQ(unlocked.error(), c.unlock_error);
    EXPECT_FALSE(opener.unlocked());

    loader.set_path(copy);
    auto loaded = loader.load();
    if (c.load_error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(content_of(*loaded), expected_content);
    } else {
      ASSERT_FALSE(loaded) << "loaded a changed file";
      EXPECT_EQ(loaded.error(), c.load_error);
    }
  }
}

// An untouched copy opens: the procedure above refuses changes, not copies.
TEST(Tamper, AnUntouchedCopyUnlocks) {
  if (!sqlite3_tool_available()) GTEST_SKIP() << "the sqlite3 command-line tool is not installed (tools/setup.sh)";

  VaultDir vault;
  ASSERT_TRUE(vault.create());
  auto saved = vault.service.save(small_memory(0), {});
  ASSERT_TRUE(saved) << saved.error();
  vault.service.lock();

  const std::filesystem::path copy = vault.file("copy.sqlite");
  write_bytes(copy, read_bytes(vault.db()));
  // A read through the tool must not disturb the vault either.
  ToolRun run = run_sql(copy, "SELECT COUNT(*) FROM encrypted_records");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "5\n");

  vault::VaultService opener(copy);
  auto unlocked = opener.unlock(password);
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_EQ(content_of(*unlocked), content_of(*saved));
}

}  // namespace
}  // namespace vault_test
