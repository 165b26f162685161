// The quest book of an instance (config/ftbquests/quests/): its English
// texts as units for the translator, and the files that carry the Chinese.
//
// Two layouts:
//   - language files (the mod's 1.21 versions): lang/en_us.snbt, or files
//     split below lang/en_us/, map keys (quest.<id>.title, quest.<id>.
//     quest_desc, chapter.<id>.title, ...) to a string or a list of lines.
//     The Chinese goes to lang/zh_cn.snbt, or lang/zh_cn/ with the same file
//     names. A zh_cn file the pack author made keeps every key it has;
//   - inline texts (1.20.1 and before): chapters/*.snbt (the chapter's title
//     and subtitle; each quest's title, subtitle and description, its tasks'
//     and rewards' titles; the chapter images' hover lines),
//     chapter_groups.snbt (each group's title), reward_tables/*.snbt and
//     data.snbt (their title). Translating rewrites those files in place.
// When lang/en_us.snbt or lang/en_us/ exists, the book is read in the first
// layout only.
//
// Every line of a text is one translation unit (a string is one line, a list
// one line an entry), less what quest_text never sends (blank lines,
// whole-line commands); a raw JSON line gives one unit for each of its texts.
//
// A file that does not read as SNBT is logged at ERROR with its line and
// column and left out: no text of it is translated and it is never written.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <unordered_map>
#include <optional>
#include <string>
#include <vector>

#include "utils/snbt.h"

namespace varnel::quests {

// The quest book's folder below the instance folder.
inline constexpr std::string_view kQuestsDir = "config/ftbquests/quests";

// The bytes of a file of the instance, by its path relative to the instance
// folder ("/" between folders); nothing when there is no such file. Reading
// through the instance's record of changes gives the originals of files
// Varnel wrote (see instance.h), so a later run reads the author's texts,
// never Varnel's own output.
using FileReader = std::function<std::optional<std::string>(const std::string& relative)>;

// Reads the files as they are on disk below instance_dir.
FileReader disk_reader(std::filesystem::path instance_dir);

enum class Layout { kNone, kLangFiles, kInline };

// One step of the way from a file's root to a field: a compound key or a list index.
struct PathStep {
  std::string key;
  std::size_t index = 0;
  bool is_index = false;
};

// One text of the book: a language-file key, or an inline field.
struct Field {
  // Language files: the key. Inline: the file below the quests folder and
  // the way to the value, e.g. "chapters/mekanism.snbt:quests[3].description".
  std::string id;
  std::size_t file = 0;          // index into QuestBook::files
  // Inline: from the file's root to the value. Language files: empty (the
  // key is the id; not kept twice, as a language file has hundreds of
  // thousands of keys).
  std::vector<PathStep> path;
  bool is_list = false;          // a list of lines, else one string
  std::vector<std::string> english;
  // Language files: the pack author's own Chinese for this key (its lines;
  // empty when the author's value is not text). Such a key is not translated.
  std::optional<std::vector<std::string>> author_chinese;
  std::optional<snbt::Value> author_value;  // the author's value as read
};

struct QuestFile {
  std::string relative;     // below the instance folder, "/" between folders
  snbt::Document document;  // the English file as read
  std::size_t bytes = 0;    // its size in bytes
  // Language files: where the Chinese counterpart goes, and the author's
  // counterpart when there is one. A counterpart that does not read is left
  // alone (counterpart_unreadable) and not written.
  std::string chinese_relative;
  std::optional<snbt::Document> chinese;
  bool counterpart_unreadable = false;
};

struct QuestBook {
  Layout layout = Layout::kNone;
  std::vector<QuestFile> files;
  std::vector<Field> fields;
  std::vector<std::string> unreadable;  // files (relative to the instance) that did not read
};

// What Varnel wrote for each key it translated itself, per zh_cn file (below
// the instance folder): key -> text_fingerprint of the value written.
using WrittenKeys = std::map<std::string, std::unordered_map<std::string, std::string>>;

// A short fingerprint of a text value's lines, to tell whether a key still
// holds what Varnel wrote for it.
std::string text_fingerprint(const std::vector<std::string>& lines, bool is_list);

// Reads the quest book of the instance; an instance without one gives
// Layout::kNone. Folders are listed on disk below instance_dir; files are
// read through `read`. With `varnel_keys`, a key of a zh_cn file that still
// holds what Varnel wrote for it there is not the author's: it is read as
// if the file did not have it, so it is translated again (a changed English,
// a text left English by an earlier failure). Every other key of a zh_cn
// file is the author's, also one the player edited in Varnel's file.
QuestBook read_quest_book(const std::filesystem::path& instance_dir, const FileReader& read,
                          const WrittenKeys* varnel_keys = nullptr);

// One text for the translator: a line of a field, or one text of a raw JSON line.
struct TextUnit {
  std::size_t field = 0;  // index into QuestBook::fields
  std::size_t line = 0;   // index into the field's lines
  std::size_t piece = 0;  // the text's place among the line's texts
  std::string english;
};

// Every unit of the fields the author has no Chinese for, in field order.
std::vector<TextUnit> text_units(const QuestBook& book);

// A name of the unit for logs and reports: "<field id>#<line>", with
// ".<piece>" when a line gives several texts.
std::string unit_name(const QuestBook& book, const TextUnit& unit);

// The Chinese lines of each field (indexed like QuestBook::fields); nothing
// for a field none of whose units was translated.
using FieldTexts = std::vector<std::optional<std::vector<std::string>>>;

// A translation the format check refused (its text stays English).
struct Refusal {
  std::size_t unit = 0;  // index into the units
  std::string problem;   // as quest_text::format_difference describes it
};

// Puts the translations into the fields' lines: `translations` holds one
// text per unit, in the same order (the English text itself where there is
// no translation). A translation whose format codes differ from its English
// (quest_text::format_difference) is not used; it is reported in `refused`.
FieldTexts assemble(const QuestBook& book, const std::vector<TextUnit>& units,
                    const std::vector<std::string>& translations, std::vector<Refusal>* refused = nullptr);

// A file to write into the instance.
struct FileWrite {
  std::string relative;  // below the instance folder
  std::string bytes;
};

// What to write for the translated book:
//   - language files: one zh_cn counterpart per English file (readable ones
//     whose counterpart, if any, also reads). Keys in the English order; a
//     key the author's zh_cn files have (any of them) keeps the author's
//     value as written; any other key takes its Chinese lines, or its
//     English when it has none (values that are not text are copied). Keys
//     of the author's counterpart that no English file has stay, after the
//     English keys, in the author's order. The author's comment lines, byte
//     order mark and line breaks are kept; a new file takes the English
//     file's line breaks;
//   - inline: every file with text fields, those fields replaced by their
//     Chinese and nothing else changed (a text left English keeps its bytes).
std::vector<FileWrite> files_to_write(const QuestBook& book, const FieldTexts& texts);

// ------------------------------------------------ inline texts as keys ----
//
// With quest_language_keys the inline book's texts become language keys of
// Varnel's own namespace, so the book follows the game's language: the quest
// file holds a reference, the language files the English and the Chinese.
//
// A key names the object and the field, never the text or a counter, so a
// re-run makes the same keys and an update of the quest files changes only
// the keys of what changed:
//   varnel_quests.chapter.<chapter id>.title | .subtitle.<line>
//   varnel_quests.chapter.<chapter id>.image.<index>.hover.<line>
//   varnel_quests.quest.<quest id>.title | .subtitle | .description.<line>
//   varnel_quests.task.<task id>.title, varnel_quests.reward.<reward id>.title
//   varnel_quests.chapter_group.<group id>.title
//   varnel_quests.reward_table.<table id>.title, varnel_quests.file.title
// (ids in lower case; a list's line index after the field, a raw JSON
// line's text index after that). An object without an id, or whose id
// another object of the book has too, is named by its file and the way to
// the field instead: varnel_quests.path.<file>.<steps>.
//
// How the quest mod reads a key: a text that is "{key}" is looked up and the
// translation read as quest text again (& codes, \n and {image:...} work in
// it); a raw JSON line gets {"translate": key} components; a chapter image's
// hover line is a key already, so it becomes the bare key. The lookup formats
// the translation (a lone % breaks it): every % of a text is written %%.
inline constexpr std::string_view kKeyNamespace = "varnel_quests";

struct LanguageEntry {
  std::string key;
  std::string text;
  bool operator==(const LanguageEntry&) const = default;
};

struct KeyedBook {
  // Every quest file some text of which is now a reference, as it is then.
  std::vector<FileWrite> files;
  // Each key's English and its Chinese (the English where it has none), in
  // the book's order; the same keys in both.
  std::vector<LanguageEntry> english;
  std::vector<LanguageEntry> chinese;
};

// The keyed book for the translations `texts` (as assemble gives them).
// Lines with nothing to translate (blank lines, {@pagebreak}, {image:...},
// references) stay as they are.
KeyedBook language_keys(const QuestBook& book, const FieldTexts& texts);

// A language file (JSON) of the entries, in their order.
std::string language_file_text(const std::vector<LanguageEntry>& entries);

// Language files: the keys files_to_write gives Varnel's text (every English
// key the author has no Chinese for), with their fingerprints, per zh_cn file.
WrittenKeys varnel_written_keys(const QuestBook& book, const FieldTexts& texts);

}  // namespace varnel::quests
