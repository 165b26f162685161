#include "fuzz_checks.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <stdexcept>
#include <unordered_set>

#include "core/content/guideme/guideme.h"
#include "core/content/kubejs_names/kubejs_names.h"
#include "core/content/menus/menu_dictionary.h"
#include "core/reading/lang_files.h"
#include "core/content/quests/quest_text.h"
#include "core/content/patchouli/patchouli.h"
#include "core/reading/zip_reader.h"
#include "utils/json.h"
#include "utils/text.h"
#include "utils/snbt.h"

namespace varnel::fuzz {

namespace {

void expect(bool ok, const char* what) {
  if (!ok) throw CheckFailure(what);
}

// Touches every number the way settings and language tables use them.
void visit_numbers(const json::Value& v) {
  if (v.is_number()) {
    (void)v.as_integer();
    (void)v.as_double();
  } else if (const json::Array* a = v.if_array()) {
    for (const json::Value& item : *a) visit_numbers(item);
  } else if (const json::Object* o = v.if_object()) {
    for (const auto& [key, item] : *o) visit_numbers(item);
  }
  (void)v.is_json_empty();
}

// The pretty form with eol reads back as v and writes again identically.
void expect_pretty_round_trip(const json::Value& v, std::string_view eol) {
  const std::string text = json::to_pretty_text(v, eol);
  const json::Value back = json::parse(text);
  expect(back == v, "the pretty text reads back as a different value");
  expect(json::to_pretty_text(back, eol) == text, "writing the pretty text is not stable");
}

void check_table_round_trip(const LangDict& dict) {
  // JSON: every table the reader yields can be written unless it holds a
  // lone surrogate, and what is written reads back as the same table.
  std::string json_text;
  try {
    json_text = json_lang_text(dict);
  } catch (const LangFileError&) {
    bool encodable = true;
    try {
      (void)json::to_compact_text(json::Value(dict));
    } catch (const json::EncodeError&) {
      encodable = false;
    }
    expect(!encodable, "the JSON language writer refuses a table the JSON writer can encode");
    return;
  }
  expect(parse_json_lang(json_text) == dict, "the JSON language file reads back as a different table");

  // .lang: written or refused with the writer's own error; never anything else.
  try {
    (void)dot_lang_text(dict);
  } catch (const LangFileError&) {
  }
}

// How reading went, as far as the callers tell outcomes apart.
enum class Outcome { kClean, kArchiveError, kEntryDataError, kUnsupported };

template <class F>
Outcome outcome_of(F&& f) {
  try {
    f();
    return Outcome::kClean;
  } catch (const ZipArchiveError&) {
    return Outcome::kArchiveError;
  } catch (const ZipEntryDataError&) {
    return Outcome::kEntryDataError;
  } catch (const ZipUnsupportedError&) {
    return Outcome::kUnsupported;
  }
}

bool same_entry(const ZipEntryInfo& a, const ZipEntryInfo& b) {
  return a.name == b.name && a.raw_name == b.raw_name && a.flags == b.flags && a.method == b.method &&
         a.crc32 == b.crc32 && a.compressed_size == b.compressed_size &&
         a.uncompressed_size == b.uncompressed_size && a.local_header_offset == b.local_header_offset;
}

// Does with one entry's content what the program would: a language file is
// parsed, an archive inside the archive (a nested jar) is opened from memory
// and read in full. True when all of that went without error.
bool use_entry(std::string_view name, EntryBytes data, int depth = 0) {
  (void)namespace_from_entry_name(name);
  (void)is_pack_chinese_entry(name);
  if (const auto kind = classify_mod_entry(name)) {
    try {
      if (kind->ends_with(".json")) (void)parse_json_lang(data.view());
      else (void)parse_dot_lang(data.view());
      return true;
    } catch (const LangFileError&) {
      return false;
    }
  }
  if (depth > 0 || !(name.ends_with(".jar") || name.ends_with(".zip"))) return true;
  std::optional<ZipReader> nested;
  if (outcome_of([&] { nested.emplace(std::move(data), std::string(name)); }) != Outcome::kClean) return false;
  bool clean = true;
  for (std::size_t i = 0; i < nested->entries().size(); ++i) {
    EntryBytes inner;
    if (outcome_of([&] { inner = nested->read(i); }) != Outcome::kClean ||
        !use_entry(nested->entries()[i].name, std::move(inner), depth + 1))
      clean = false;
  }
  return clean;
}

// Keeps the names whose hash is even: about half of them, the same way
// every time.
struct HalfTheNames final : json::MemberFilter {
  bool keep(std::string_view name) override { return std::hash<std::string_view>{}(name) % 2 == 0; }
};

// What a read with HalfTheNames must give, from what the read without it gave.
json::Value without_refused(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (!object) return value;
  HalfTheNames half;
  json::Object kept;
  for (const auto& [name, member] : *object)
    if (half.keep(name)) kept.set(name, member);
  return json::Value(std::move(kept));
}

}  // namespace

bool check_json(std::string_view bytes) {
  json::Value value;
  try {
    value = json::parse(bytes);
  } catch (const json::ParseError&) {
    return false;
  }
  visit_numbers(value);

  // Escaping lone surrogates, the compact form can always be written.
  const std::string compact = json::to_compact_text(value, json::SurrogatePolicy::kEscape);
  expect(json::parse(compact) == value, "the compact text reads back as a different value");

  bool encodable = true;
  try {
    (void)json::to_compact_text(value);
  } catch (const json::EncodeError&) {
    encodable = false;
  }
  try {
    expect_pretty_round_trip(value, "\n");
    expect_pretty_round_trip(value, "\r\n");
    expect(encodable, "the pretty writer encodes what the compact writer refuses");
  } catch (const json::EncodeError&) {
    expect(!encodable, "the pretty writer refuses what the compact writer encodes");
  }
  return true;
}

bool check_dot_lang(std::string_view bytes) {
  LangPairs pairs;
  try {
    pairs = parse_dot_lang(bytes);
  } catch (const LangFileError&) {
    return false;
  }
  LangDict dict;
  merge_pairs(dict, pairs);
  // Everything read from a valid UTF-8 file can be written again.
  const std::string text = dot_lang_text(dict);
  LangDict back;
  merge_pairs(back, parse_dot_lang(text));
  // The format's one blind spot for what the reader can yield: keys are
  // written unchanged, and a key that begins with a byte-order mark (read
  // from a line where whitespace or a second mark stood before it) then
  // begins a line, where the reader drops the mark.
  for (const auto& [key, value] : dict)
    if (key.starts_with("\xEF\xBB\xBF")) return true;
  expect(back == dict, "the .lang file reads back as a different table");
  return true;
}

bool check_lang_table(std::string_view bytes) {
  LangDict dict;
  try {
    dict = parse_json_lang(bytes);
  } catch (const LangFileError&) {
    return false;
  }
  for (const auto& [key, value] : dict) visit_numbers(value);
  check_table_round_trip(dict);
  return true;
}

bool check_zip(std::string_view bytes) {
  // One file per process (a random name), overwritten by each input.
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("varnel-fuzz-" + std::to_string(std::random_device{}()) + ".zip");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  }
  struct RemoveFile {
    ~RemoveFile() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } remove_file;

  // The same archive read from the file and from memory, side by side: both
  // must see the same entries and give the same outcome for each.
  std::optional<ZipReader> from_file, from_memory;
  const Outcome opened_file = outcome_of([&] { from_file.emplace(path); });
  const Outcome opened_memory = outcome_of([&] { from_memory.emplace(bytes, "fuzz.zip"); });
  expect(opened_file == opened_memory, "file and memory readers disagree on opening the archive");
  if (opened_file != Outcome::kClean) return false;

  const auto& entries = from_file->entries();
  expect(entries.size() == from_memory->entries().size(), "file and memory readers list different entries");
  bool clean = true;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    expect(same_entry(entries[i], from_memory->entries()[i]), "file and memory readers list different entries");
    EntryBytes file_data, memory_data;
    const Outcome file_read = outcome_of([&] { file_data = from_file->read(i); });
    const Outcome memory_read = outcome_of([&] { memory_data = from_memory->read(i); });
    expect(file_read == memory_read, "file and memory readers disagree on reading an entry");
    if (file_read != Outcome::kClean) {
      clean = false;
      continue;
    }
    expect(file_data.view() == memory_data.view(), "file and memory readers read different bytes");
    expect(file_data.size() == entries[i].uncompressed_size, "an entry read is not its declared size");
    if (!use_entry(entries[i].name, std::move(memory_data))) clean = false;
  }
  return clean;
}

bool check_lenient(std::string_view bytes) {
  std::optional<json::Value> strict;
  std::string strict_error;
  try {
    strict = json::parse(bytes);
  } catch (const json::ParseError& e) {
    strict_error = e.what();
  }
  // A filter of the top-level members changes what is kept, never what
  // fails or why; the same for the lenient reader below.
  HalfTheNames half;
  try {
    const json::Value filtered = json::parse(bytes, &half);
    expect(strict && filtered == without_refused(*strict), "a filtered read keeps other members than the refused");
  } catch (const json::ParseError& e) {
    expect(!strict && strict_error == e.what(), "a filtered read fails where the plain one does not, or otherwise");
  }
  (void)json::text_position(bytes, bytes.size() / 2);
  // The language-file reader with lenient reading on: a table or its own error.
  try {
    check_table_round_trip(read_json_lang(bytes, true).table);
  } catch (const LangFileError&) {
  }
  json::LenientParse lenient;
  std::optional<json::LenientParse> lenient_filtered;
  try {
    lenient_filtered = json::parse_lenient(bytes, &half);
  } catch (const json::ParseError&) {
  }
  try {
    lenient = json::parse_lenient(bytes);
  } catch (const json::ParseError&) {
    expect(!strict, "the lenient reader refuses strict JSON");
    expect(!lenient_filtered, "a filtered lenient read takes what the plain one refuses");
    return false;
  }
  expect(lenient_filtered && lenient_filtered->value == without_refused(lenient.value) &&
             lenient_filtered->first_lenient == lenient.first_lenient,
         "a filtered lenient read differs from the plain one by more than the refused members");
  if (strict) {
    expect(lenient.value == *strict, "strict JSON read by the lenient rules gives another value");
    expect(!lenient.first_lenient, "strict JSON is reported as leaving strict JSON");
  } else {
    expect(lenient.first_lenient.has_value(), "text the strict reader refuses is not reported as lenient");
  }
  visit_numbers(lenient.value);
  // Whatever the lenient rules read is written as strict JSON that reads back the same.
  const std::string compact = json::to_compact_text(lenient.value, json::SurrogatePolicy::kEscape);
  expect(json::parse(compact) == lenient.value, "a leniently read value, written, reads back differently");
  return true;
}

namespace {

// The same value made afresh: no source texts, default layout, no comments.
snbt::Value fresh_copy(const snbt::Value& v) {
  switch (v.type()) {
    case snbt::Type::kString: return snbt::Value::string(v.text());
    case snbt::Type::kNumber: return snbt::Value::number(v.text());
    case snbt::Type::kBool: return snbt::Value::boolean(v.as_bool());
    default: break;
  }
  snbt::Value out = v.is_compound() ? snbt::Value::compound()
                    : v.is_array()  ? snbt::Value::array(v.array_type())
                                    : snbt::Value::list();
  for (const snbt::Member& m : v.members()) {
    if (v.is_compound()) out.set(m.key, fresh_copy(m.value));
    else out.push_back(fresh_copy(m.value));
  }
  return out;
}

}  // namespace

bool check_snbt(std::string_view bytes) {
  snbt::Document doc;
  try {
    doc = snbt::parse(bytes);
  } catch (const snbt::ParseError&) {
    return false;
  }
  // Written as it was read: reads back as the same values and comment
  // lines, and writing that again gives the same text.
  const std::string text = snbt::write(doc);
  snbt::Document again;
  try {
    again = snbt::parse(text);
  } catch (const snbt::ParseError& e) {
    throw CheckFailure(std::string("the written file does not read back: ") + e.what());
  }
  expect(again.root == doc.root, "the written file reads back as other values");
  expect(again.leading == doc.leading && again.trailing == doc.trailing,
         "the written file reads back with other comment lines");
  expect(snbt::write(again) == text, "writing the file is not stable");
  // Every text written afresh (quoted and escaped by the writer, in the
  // default layout) reads back as the same value.
  const std::string made = snbt::write_value(fresh_copy(doc.root));
  try {
    expect(snbt::parse(made).root == doc.root, "values written afresh read back as other values");
  } catch (const snbt::ParseError& e) {
    throw CheckFailure(std::string("values written afresh do not read back: ") + e.what());
  }
  return true;
}

bool check_quest_text(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) return false;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    const quest_text::LineKind kind = quest_text::classify(line);
    const std::vector<std::string> texts = quest_text::texts_to_send(line);
    expect(quest_text::put_back(line, texts) == line, "putting a line's own texts back changes the line");
    std::vector<std::string> changed;
    for (const std::string& t : texts) {
      expect(!quest_text::format_difference(t, t), "a text differs from itself in its format codes");
      expect(quest_text::has_text_to_translate(t), "a text with nothing to translate is sent");
      changed.push_back("译" + t);
    }
    const std::string back = quest_text::put_back(line, changed);
    // The line stays the same kind, and its texts are now the new ones.
    expect(quest_text::classify(back) == kind, "a line with its texts translated is another kind of line");
    if (kind == quest_text::LineKind::kJson) (void)json::parse(text::trim(back));
    expect(quest_text::texts_to_send(back) == changed, "a translated line gives other texts to translate");
  }
  return true;
}

bool check_guideme_page(std::string_view bytes) {
  std::optional<guideme::Page> page;
  try {
    page.emplace(std::string(bytes));
  } catch (const guideme::PageError&) {
    return false;
  }
  const std::string body(page->body());
  expect(page->translated(page->title(), body) == bytes, "a page written from its own parts differs");
  expect(page->translated(std::nullopt, body) == bytes, "a page written from its own body differs");
  for (std::size_t bound : {0u, 1u, 7u, 80u, 1000u}) {
    const guideme::BodySplit split = guideme::split_body(body, bound);
    expect(guideme::join_body(split, split.parts) == body, "split and joined, the body differs");
    for (const std::string& part : split.parts) expect(!part.empty(), "the split gave an empty part");
  }
  expect(!guideme::format_difference(body, body), "a body breaks its own tags or links");
  expect(!guideme::stale_reason(*page, *page), "a page does not fit itself");
  expect(!guideme::page_format_difference(*page, *page), "a page breaks its own format");
  if (page->title()) {
    for (const char* title : {"充能器", "甲: 乙, 丙", "'q\" \\ #x", "", "yes", "- a", "{x}"}) {
      const guideme::Page back(page->translated(std::string(title), body));
      expect(back.title() == title, "a new title reads back differently");
      expect(back.body() == body, "a new title changed the body");
      expect(back.front_matter_keys() == page->front_matter_keys(), "a new title changed the front matter's keys");
      // (Unless the old title held tags or links that the new one lacks.)
      expect(!guideme::stale_reason(*page, back) || guideme::format_difference(*page->title(), title),
             "a page with a new title no longer fits");
    }
  }
  return true;
}

bool check_kubejs_script(std::string_view bytes) {
  kubejs_names::AssetIds assets;
  assets.items = {"kubejs:iron_plate", "kubejs:gold_gear", "pack:x_dust"};
  assets.blocks = {"kubejs:molten_tin_still", "kubejs:frame"};
  kubejs_names::StartupNames first, second;
  kubejs_names::scan_script("x.js", bytes, assets, first);
  kubejs_names::scan_script("x.js", bytes, assets, second);
  const int lines = static_cast<int>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
  for (const kubejs_names::ScriptName& n : first.names) {
    expect(!n.key.empty() && !n.text.empty() && !n.ns.empty(), "a name without a key, a text or a namespace");
    expect(n.line >= 1 && n.line <= lines, "a name's line is not in the script");
  }
  for (const kubejs_names::UnresolvedCreate& u : first.unresolved)
    expect(u.line >= 1 && u.line <= lines, "an unresolved call's line is not in the script");
  expect(first.names.size() == second.names.size() && first.unresolved.size() == second.unresolved.size() &&
             first.objects_found == second.objects_found,
         "scanning the same script twice differs");
  for (std::size_t i = 0; i < first.names.size(); ++i)
    expect(first.names[i].key == second.names[i].key && first.names[i].text == second.names[i].text,
           "scanning the same script twice differs");
  return !first.names.empty();
}

bool check_menu_dictionary(std::string_view bytes) {
  bool read = false;
  auto check = [&](const menu_dictionary::Entries& entries) {
    std::unordered_set<std::string> keys;
    for (const auto& [key, value] : entries) {
      expect(text::is_valid_utf8(key) && text::is_valid_utf8(value), "a key or a text is not valid UTF-8");
      expect(keys.emplace(key).second, "a key read twice");
    }
    read = true;
  };
  try {
    check(menu_dictionary::read_properties(bytes));
  } catch (const std::runtime_error&) {
  }
  try {
    check(menu_dictionary::read_json(bytes));
  } catch (const std::runtime_error&) {
  }
  return read;
}

bool check_patchouli_file(std::string_view bytes) {
  patchouli::ParsedFile file;
  try {
    file = patchouli::parse_file(bytes);
  } catch (const LangFileError&) {
    return false;
  }
  for (const patchouli::FileKind kind : {patchouli::FileKind::kCategory, patchouli::FileKind::kEntry}) {
    const std::vector<patchouli::TextMember> members = patchouli::text_members(file.value, kind);
    OrderedMap<std::string> translations;
    for (const patchouli::TextMember& m : members) translations.set(m.path, "译" + m.text);
    std::string text;
    try {
      text = patchouli::file_text(patchouli::with_translations(file.value, kind, translations));
    } catch (const json::EncodeError&) {
      continue;  // a lone surrogate: the file cannot be written, as any such text
    }
    const json::Value back = json::parse(text);
    const std::vector<patchouli::TextMember> read = patchouli::text_members(back, kind);
    expect(read.size() == members.size(), "the written file has other text members");
    for (std::size_t i = 0; i < read.size(); ++i)
      expect(read[i].path == members[i].path && read[i].text == "译" + members[i].text,
             "a text member reads back differently");
    expect(!patchouli::stale_reason(file.value, back, kind), "a translated file does not fit its English file");
  }
  return true;
}

}  // namespace varnel::fuzz
