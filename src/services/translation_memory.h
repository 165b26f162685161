// The translation memory: every text the AI service translated, kept in an
// SQLite file so that a later run takes it from there instead of paying for
// it again.
//
// One row per (English text, target language) holds the translation and where
// it came from: the model, the endpoint's address (without credentials, query
// or fragment), a hash of the prompt template (never the template itself) and
// the time. No API key is ever stored.
//
// The file is opened in WAL mode with a busy timeout, so the window and
// varnel-cli may use it at the same time; every statement is prepared and
// every value bound.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace varnel {

// Beside config.json in the working directory, unless the setting
// translation_memory_path names another file.
inline constexpr const char* TRANSLATION_MEMORY_FILE_PATH = "translation_memory.db";

// How a run uses the memory (setting translation_memory_mode).
enum class TranslationMemoryMode {
  reuse,             // any stored translation of the text is used
  reuse_same_model,  // only translations made by the current model and prompt
  off,               // the memory is neither read nor written
};

// "reuse", "reuse_same_model", "off" and back; nothing for any other text.
std::optional<TranslationMemoryMode> parse_translation_memory_mode(std::string_view text);
std::string_view translation_memory_mode_name(TranslationMemoryMode mode);

// The memory file of a setting: the default file when the setting is empty.
std::filesystem::path translation_memory_path(std::string_view setting);

// A short, stable hash of a prompt template (hex text): what the memory keeps
// instead of the template.
std::string prompt_hash(std::string_view prompt_template);

// A base URL as the memory records it: user name, password, query and
// fragment removed, since any of them may carry a credential.
std::string endpoint_without_credentials(std::string_view url);

// A failed memory operation. damaged(): the file is not a database or its
// content is damaged (as opposed to busy, read-only or missing).
class TranslationMemoryError : public std::runtime_error {
 public:
  TranslationMemoryError(const std::string& message, bool damaged)
      : std::runtime_error(message), damaged_(damaged) {}
  bool damaged() const { return damaged_; }

 private:
  bool damaged_;
};

// Who made a stored translation.
struct TranslationOrigin {
  std::string model;
  std::string endpoint;     // as endpoint_without_credentials gives it
  std::string prompt_hash;  // as prompt_hash gives it
};

class TranslationMemory {
 public:
  // Opens the file, creating it when missing. A file that is not a database
  // or is damaged is moved aside (to .bak, .bak.1, ...) with a WARNING and a
  // new one takes its place. Throws TranslationMemoryError when the file
  // cannot be opened or created at all (read-only folder, missing folder).
  static std::unique_ptr<TranslationMemory> open(const std::filesystem::path& path,
                                                 std::string target_language = "zh_cn");

  // Moves a damaged memory file (and its WAL file) aside as open() does;
  // returns where it went. For damage found after opening.
  static std::filesystem::path move_aside(const std::filesystem::path& path);

  ~TranslationMemory();
  TranslationMemory(const TranslationMemory&) = delete;
  TranslationMemory& operator=(const TranslationMemory&) = delete;

  // The stored translation of each text, in the order given, or nothing.
  // With only_from, a row counts only when its model and prompt hash equal
  // those given. One read transaction for the whole list.
  std::vector<std::optional<std::string>> lookup_many(const std::vector<std::string_view>& texts,
                                                      const TranslationOrigin* only_from = nullptr);

  // Stores (English text, translation) pairs in one transaction, replacing
  // the rows of texts stored before.
  void store_batch(const std::vector<std::pair<std::string, std::string>>& entries, const TranslationOrigin& origin);

  // Number of stored texts (of every target language).
  std::size_t count();

  // Removes every stored text.
  void clear();

  const std::filesystem::path& path() const { return path_; }

 private:
  TranslationMemory(std::filesystem::path path, std::string target_language);
  void open_file();  // throws TranslationMemoryError
  void close_file();
  [[noreturn]] void fail(int code, std::string_view doing) const;
  void exec(const char* sql, std::string_view doing);
  // The two ways lookup_many finds texts, inside its transaction.
  bool holds_at_most(std::size_t rows);
  void look_up_each(const std::vector<std::string_view>& texts, const TranslationOrigin* only_from,
                    std::vector<std::optional<std::string>>& found);
  void look_up_by_scan(const std::vector<std::string_view>& texts, const TranslationOrigin* only_from,
                       std::vector<std::optional<std::string>>& found);

  std::filesystem::path path_;
  std::string target_language_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* lookup_ = nullptr;
  sqlite3_stmt* store_ = nullptr;
};

}  // namespace varnel
