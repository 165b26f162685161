#include "services/translation_memory.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <system_error>
#include <unordered_map>

#include "utils/file_utils.h"
#include "utils/logger_setup.h"

namespace fs = std::filesystem;

namespace varnel {

namespace {

// Long enough to wait out another program's commit of one batch, short enough
// that a run does not hang on a file someone holds locked.
constexpr int kBusyTimeoutMs = 10000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS translations ("
    " source TEXT NOT NULL,"
    " target_lang TEXT NOT NULL,"
    " translation TEXT NOT NULL,"
    " model TEXT NOT NULL,"
    " endpoint TEXT NOT NULL,"
    " prompt_hash TEXT NOT NULL,"
    " created_at INTEGER NOT NULL,"
    " PRIMARY KEY (source, target_lang)"
    ") WITHOUT ROWID";

constexpr const char* kLookup =
    "SELECT translation, model, prompt_hash FROM translations WHERE source = ?1 AND target_lang = ?2";

// At most ?1 rows counted (of any language): enough to tell whether the
// memory is smaller than a list of texts without counting it all.
constexpr const char* kRowsUpTo = "SELECT count(*) FROM (SELECT 1 FROM translations LIMIT ?1)";

constexpr const char* kAllRows =
    "SELECT source, translation, model, prompt_hash FROM translations WHERE target_lang = ?1";

constexpr const char* kStore =
    "INSERT INTO translations (source, target_lang, translation, model, endpoint, prompt_hash, created_at)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
    " ON CONFLICT (source, target_lang) DO UPDATE SET translation = excluded.translation,"
    " model = excluded.model, endpoint = excluded.endpoint, prompt_hash = excluded.prompt_hash,"
    " created_at = excluded.created_at";

bool is_damage(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// A statement prepared for one use, finalized when the scope ends.
struct OneUseStatement {
  sqlite3_stmt* statement = nullptr;
  OneUseStatement() = default;
  OneUseStatement(const OneUseStatement&) = delete;
  OneUseStatement& operator=(const OneUseStatement&) = delete;
  ~OneUseStatement() { sqlite3_finalize(statement); }
};

// Resets a statement when the scope ends, whatever happened.
struct StatementReset {
  sqlite3_stmt* statement;
  ~StatementReset() {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
};

void bind_text(sqlite3_stmt* s, int index, std::string_view text) {
  sqlite3_bind_text64(s, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

std::string column_text(sqlite3_stmt* s, int column) {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(s, column))) : std::string();
}

// Whether a row read by a statement was made by only_from's model and
// prompt (every row counts without only_from).
bool made_by(sqlite3_stmt* s, int model_column, const TranslationOrigin* only_from) {
  return !only_from ||
         (column_text(s, model_column) == only_from->model && column_text(s, model_column + 1) == only_from->prompt_hash);
}

}  // namespace

std::optional<TranslationMemoryMode> parse_translation_memory_mode(std::string_view text) {
  if (text == "reuse") return TranslationMemoryMode::reuse;
  if (text == "reuse_same_model") return TranslationMemoryMode::reuse_same_model;
  if (text == "off") return TranslationMemoryMode::off;
  return std::nullopt;
}

std::string_view translation_memory_mode_name(TranslationMemoryMode mode) {
  switch (mode) {
    case TranslationMemoryMode::reuse:
      return "reuse";
    case TranslationMemoryMode::reuse_same_model:
      return "reuse_same_model";
    case TranslationMemoryMode::off:
      break;
  }
  return "off";
}

fs::path translation_memory_path(std::string_view setting) {
  return setting.empty() ? fs::path(TRANSLATION_MEMORY_FILE_PATH) : path_from_setting("translation_memory_path", setting);
}

std::string prompt_hash(std::string_view prompt_template) {
  // FNV-1a, 64 bits: tells prompts apart; it is not meant to hide them.
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : prompt_template) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(h));
  return buffer;
}

std::string endpoint_without_credentials(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    out.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t authority_end = std::min(rest.find('/'), rest.size());
  if (auto at = rest.substr(0, authority_end).rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  out.append(rest);
  return out;
}

TranslationMemory::TranslationMemory(fs::path path, std::string target_language)
    : path_(std::move(path)), target_language_(std::move(target_language)) {}

TranslationMemory::~TranslationMemory() { close_file(); }

void TranslationMemory::close_file() {
  sqlite3_finalize(lookup_);
  sqlite3_finalize(store_);
  lookup_ = store_ = nullptr;
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void TranslationMemory::fail(int code, std::string_view doing) const {
  std::string message = "翻译记忆文件 " + path_text(path_) + " " + std::string(doing) + "失败: ";
  message += db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  throw TranslationMemoryError(message, is_damage(code));
}

void TranslationMemory::exec(const char* sql, std::string_view doing) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(sqlite3_extended_errcode(db_), doing);
}

void TranslationMemory::open_file() {
  const int rc = sqlite3_open_v2(path_text(path_).c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) fail(rc, "打开");
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // The first statement reads the file's header: a file that is not a
  // database fails here.
  exec("PRAGMA journal_mode = WAL", "打开");
  // In WAL mode NORMAL loses no committed batch when the program crashes,
  // only (possibly) the last ones when the whole system goes down.
  exec("PRAGMA synchronous = NORMAL", "打开");
  // Lookups of a whole queue touch most of a large memory: read it through
  // the page cache of the system (memory-mapped) instead of copying pages.
  exec("PRAGMA mmap_size = 1073741824", "打开");
  exec(kSchema, "建表");
  if (int prc = sqlite3_prepare_v3(db_, kLookup, -1, SQLITE_PREPARE_PERSISTENT, &lookup_, nullptr); prc != SQLITE_OK)
    fail(prc, "读取");
  if (int prc = sqlite3_prepare_v3(db_, kStore, -1, SQLITE_PREPARE_PERSISTENT, &store_, nullptr); prc != SQLITE_OK)
    fail(prc, "读取");
}

fs::path TranslationMemory::move_aside(const fs::path& path) {
  fs::path backup = move_damaged_file_aside(path);
  // The write-ahead log belongs to the damaged file: it goes with it, since
  // it must never be replayed into the new one. The shared-memory index is
  // rebuilt from the log and can simply go.
  std::error_code ec;
  fs::path wal = path;
  wal += "-wal";
  if (fs::exists(wal, ec)) {
    fs::path backup_wal = backup;
    backup_wal += "-wal";
    fs::rename(wal, backup_wal, ec);
    if (ec) fs::remove(wal, ec);
  }
  fs::path shm = path;
  shm += "-shm";
  fs::remove(shm, ec);
  return backup;
}

std::unique_ptr<TranslationMemory> TranslationMemory::open(const fs::path& path, std::string target_language) {
  std::unique_ptr<TranslationMemory> memory(new TranslationMemory(path, std::move(target_language)));
  try {
    memory->open_file();
    return memory;
  } catch (const TranslationMemoryError& e) {
    memory->close_file();
    if (!e.damaged()) throw;
    fs::path backup;
    try {
      backup = move_aside(path);
    } catch (const std::exception& move_error) {
      throw TranslationMemoryError(std::string(e.what()) + "；无法移走该文件: " + move_error.what(), true);
    }
    log::warning("翻译记忆文件已损坏或不是数据库，已移至 " + path_text(fs::absolute(backup)) + "，将新建翻译记忆。");
  }
  memory->open_file();
  return memory;
}

std::vector<std::optional<std::string>> TranslationMemory::lookup_many(const std::vector<std::string_view>& texts,
                                                                       const TranslationOrigin* only_from) {
  std::vector<std::optional<std::string>> found(texts.size());
  // One read transaction: a consistent view and no lock taken per text.
  exec("BEGIN", "读取");
  try {
    // A memory of far fewer rows than texts (a new one, as on a first run,
    // when every text of a large modpack is queued) is cheaper to read whole
    // than to search once per text; any other is searched. (Reading a row
    // into the table costs a few times one search.)
    if (holds_at_most(texts.size() / 4)) look_up_by_scan(texts, only_from, found);
    else look_up_each(texts, only_from, found);
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  exec("COMMIT", "读取");
  return found;
}

bool TranslationMemory::holds_at_most(std::size_t rows) {
  OneUseStatement count;
  if (int rc = sqlite3_prepare_v2(db_, kRowsUpTo, -1, &count.statement, nullptr); rc != SQLITE_OK) fail(rc, "读取");
  sqlite3_bind_int64(count.statement, 1, static_cast<sqlite3_int64>(std::min<std::size_t>(rows, INT64_MAX - 1) + 1));
  if (sqlite3_step(count.statement) != SQLITE_ROW) fail(sqlite3_extended_errcode(db_), "读取");
  return static_cast<std::size_t>(sqlite3_column_int64(count.statement, 0)) <= rows;
}

void TranslationMemory::look_up_each(const std::vector<std::string_view>& texts, const TranslationOrigin* only_from,
                                     std::vector<std::optional<std::string>>& found) {
  // In key order, so that consecutive lookups walk neighbouring pages.
  std::vector<std::size_t> order(texts.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return texts[a] < texts[b]; });
  for (std::size_t i : order) {
    StatementReset reset{lookup_};
    bind_text(lookup_, 1, texts[i]);
    bind_text(lookup_, 2, target_language_);
    const int rc = sqlite3_step(lookup_);
    if (rc == SQLITE_ROW) {
      if (made_by(lookup_, 1, only_from)) found[i] = column_text(lookup_, 0);
    } else if (rc != SQLITE_DONE) {
      fail(sqlite3_extended_errcode(db_), "读取");
    }
  }
}

void TranslationMemory::look_up_by_scan(const std::vector<std::string_view>& texts, const TranslationOrigin* only_from,
                                        std::vector<std::optional<std::string>>& found) {
  // The memory's usable rows (fewer than the texts) in a hash table, which
  // each text is then looked up in; an empty memory costs nothing more.
  struct Hash {
    using is_transparent = void;  // looked up by view, no copy per text
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> rows;
  OneUseStatement all;
  if (int rc = sqlite3_prepare_v2(db_, kAllRows, -1, &all.statement, nullptr); rc != SQLITE_OK) fail(rc, "读取");
  bind_text(all.statement, 1, target_language_);
  int rc;
  while ((rc = sqlite3_step(all.statement)) == SQLITE_ROW)
    if (made_by(all.statement, 2, only_from)) rows.emplace(column_text(all.statement, 0), column_text(all.statement, 1));
  if (rc != SQLITE_DONE) fail(sqlite3_extended_errcode(db_), "读取");
  if (rows.empty()) return;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (const auto it = rows.find(texts[i]); it != rows.end()) found[i] = it->second;
}

void TranslationMemory::store_batch(const std::vector<std::pair<std::string, std::string>>& entries,
                                    const TranslationOrigin& origin) {
  if (entries.empty()) return;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // IMMEDIATE takes the write lock up front (waiting up to the busy timeout),
  // so two programs writing at once queue instead of failing half-way.
  exec("BEGIN IMMEDIATE", "写入");
  try {
    for (const auto& [source, translation] : entries) {
      StatementReset reset{store_};
      bind_text(store_, 1, source);
      bind_text(store_, 2, target_language_);
      bind_text(store_, 3, translation);
      bind_text(store_, 4, origin.model);
      bind_text(store_, 5, origin.endpoint);
      bind_text(store_, 6, origin.prompt_hash);
      sqlite3_bind_int64(store_, 7, static_cast<sqlite3_int64>(now));
      if (sqlite3_step(store_) != SQLITE_DONE) fail(sqlite3_extended_errcode(db_), "写入");
    }
    exec("COMMIT", "写入");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::size_t TranslationMemory::count() {
  sqlite3_stmt* s = nullptr;
  if (int rc = sqlite3_prepare_v2(db_, "SELECT count(*) FROM translations", -1, &s, nullptr); rc != SQLITE_OK)
    fail(rc, "读取");
  const int rc = sqlite3_step(s);
  const std::size_t n = rc == SQLITE_ROW ? static_cast<std::size_t>(sqlite3_column_int64(s, 0)) : 0;
  const int code = sqlite3_extended_errcode(db_);
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW) fail(code, "读取");
  return n;
}

void TranslationMemory::clear() { exec("DELETE FROM translations", "清空"); }

}  // namespace varnel
