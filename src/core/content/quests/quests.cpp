#include "core/content/quests/quests.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <spdlog/fmt/fmt.h>

#include "core/content/quests/quest_text.h"
#include "utils/json.h"
#include "utils/sha256.h"
#include "utils/file_utils.h"
#include "utils/logger_setup.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace varnel::quests {

namespace {

std::string join_path(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && !b.empty()) out += '/';
  out += b;
  return out;
}

// The names of the files ending in .snbt below dir (below the instance
// folder), relative to the instance folder, sorted; recursive or not.
std::vector<std::string> list_snbt(const fs::path& instance_dir, const std::string& dir, bool recursive) {
  std::vector<std::string> out = files_below(instance_dir / path_from_text(dir), recursive, {".snbt"});
  for (std::string& f : out) f = join_path(dir, f);
  return out;
}

// Reads and parses one file; logs and gives nothing when it is missing or
// does not read. `unreadable` collects the files that failed.
std::optional<snbt::Document> load(const FileReader& read, const std::string& relative,
                                   std::vector<std::string>& unreadable, std::size_t* size = nullptr) {
  std::optional<std::string> bytes;
  try {
    bytes = read(relative);
  } catch (const std::exception& e) {
    log::warning(fmt::format("无法读取任务文件 {}: {}", path_text(path_from_text(relative).make_preferred()), e.what()));
    unreadable.push_back(relative);
    return std::nullopt;
  }
  if (!bytes) return std::nullopt;
  if (size) *size = bytes->size();
  try {
    return snbt::parse(*bytes);
  } catch (const snbt::ParseError& e) {
    log::error(fmt::format("无法解析任务文件 {}（第 {} 行第 {} 列）: {}", path_text(path_from_text(relative).make_preferred()),
                           e.line(), e.column(), e.reason()));
    unreadable.push_back(relative);
    return std::nullopt;
  }
}

// The lines of a text value: a string, or a list of strings only.
std::optional<std::vector<std::string>> lines_of(const snbt::Value& v, bool& is_list) {
  if (v.is_string()) {
    is_list = false;
    return std::vector<std::string>{v.text()};
  }
  if (!v.is_list()) return std::nullopt;
  std::vector<std::string> lines;
  for (const snbt::Member& m : v.members()) {
    if (!m.value.is_string()) return std::nullopt;
    lines.push_back(m.value.text());
  }
  is_list = true;
  return lines;
}

// The lines of a text value moved out of it (see lines_of); the value keeps
// how it was read, for give_back_lines.
std::optional<std::vector<std::string>> take_lines(snbt::Value& v, bool& is_list) {
  if (v.is_string()) {
    is_list = false;
    return std::vector<std::string>{v.take_text()};
  }
  if (!v.is_list()) return std::nullopt;
  for (const snbt::Member& m : std::as_const(v).members())
    if (!m.value.is_string()) return std::nullopt;
  std::vector<std::string> lines;
  lines.reserve(v.size());
  for (snbt::Member& m : v.members()) lines.push_back(m.value.take_text());
  is_list = true;
  return lines;
}

std::string path_id(const std::vector<PathStep>& path) {
  std::string out;
  for (const PathStep& s : path) {
    if (s.is_index) {
      out += fmt::format("[{}]", s.index);
    } else {
      if (!out.empty()) out += '.';
      out += s.key;
    }
  }
  return out;
}

const snbt::Value* walk(const snbt::Value& root, const std::vector<PathStep>& path) {
  const snbt::Value* v = &root;
  for (const PathStep& s : path) {
    if (s.is_index) {
      if (!v->is_list() || s.index >= v->size()) return nullptr;
      v = &v->at(s.index);
    } else {
      v = v->find(s.key);
      if (!v) return nullptr;
    }
  }
  return v;
}

snbt::Value* walk(snbt::Value& root, const std::vector<PathStep>& path) {
  return const_cast<snbt::Value*>(walk(static_cast<const snbt::Value&>(root), path));
}

// The value with its lines replaced: a string's text, a list's entries.
void put_lines(snbt::Value& v, const std::vector<std::string>& lines) {
  if (v.is_string()) {
    if (!lines.empty()) v.set_string(lines.front());
    return;
  }
  for (std::size_t i = 0; i < v.size() && i < lines.size(); ++i) v.at(i).set_string(lines[i]);
}

// ------------------------------------------------------ language files ----

void read_lang_layout(const fs::path& instance_dir, const FileReader& read, QuestBook& book,
                      const WrittenKeys* varnel_keys) {
  const std::string lang = join_path(kQuestsDir, "lang");
  const std::string single_en = join_path(lang, "en_us.snbt"), single_zh = join_path(lang, "zh_cn.snbt");
  const std::string folder_en = join_path(lang, "en_us"), folder_zh = join_path(lang, "zh_cn");
  const auto counterpart = [&](const std::string& en) {
    return en == single_en ? single_zh : folder_zh + en.substr(folder_en.size());
  };

  // The author's Chinese: every key of every zh_cn file (the first file's
  // value, should two files have a key). A file that does not read is
  // remembered, so that its English counterpart's Chinese is not written
  // over it.
  std::vector<std::string> chinese_files = {single_zh};
  for (std::string& f : list_snbt(instance_dir, folder_zh, true)) chinese_files.push_back(std::move(f));
  std::map<std::string, snbt::Document> chinese_docs;
  std::unordered_set<std::string> chinese_failed;
  std::unordered_map<std::string, const snbt::Value*> author;
  for (const std::string& f : chinese_files) {
    const std::size_t failures = book.unreadable.size();
    std::optional<snbt::Document> doc = load(read, f, book.unreadable);
    if (book.unreadable.size() > failures) chinese_failed.insert(f);
    if (!doc) continue;
    if (varnel_keys && doc->root.is_compound())
      if (auto own = varnel_keys->find(f); own != varnel_keys->end())
        std::erase_if(doc->root.members(), [&](const snbt::Member& m) {
          const auto written = own->second.find(m.key);
          if (written == own->second.end()) return false;
          bool is_list = false;
          const auto lines = lines_of(m.value, is_list);
          return lines && text_fingerprint(*lines, is_list) == written->second;
        });
    const snbt::Document& kept = chinese_docs.emplace(f, std::move(*doc)).first->second;
    if (!kept.root.is_compound()) continue;
    for (const snbt::Member& m : kept.root.members()) author.emplace(m.key, &m.value);
  }

  std::vector<std::string> english = {single_en};
  for (std::string& f : list_snbt(instance_dir, folder_en, true)) english.push_back(std::move(f));
  for (const std::string& en : english) {
    std::size_t bytes = 0;
    std::optional<snbt::Document> doc = load(read, en, book.unreadable, &bytes);
    if (!doc) continue;
    QuestFile file;
    file.bytes = bytes;
    file.relative = en;
    file.chinese_relative = counterpart(en);
    // Moved, not copied: the author's values that `author` points to stay
    // where they are (a document's members do not move with it), and no
    // other English file has this counterpart.
    if (auto it = chinese_docs.find(file.chinese_relative); it != chinese_docs.end())
      file.chinese = std::move(it->second);
    file.counterpart_unreadable = chinese_failed.contains(file.chinese_relative);
    file.document = std::move(*doc);
    const std::size_t index = book.files.size();
    book.files.push_back(std::move(file));
    snbt::Value& root = book.files.back().document.root;
    if (!root.is_compound()) continue;
    book.fields.reserve(book.fields.size() + root.size());
    for (snbt::Member& m : root.members()) {
      Field field;
      // The field keeps the English text; the document only how it was
      // written (files_to_write gives each text back as it writes).
      auto lines = take_lines(m.value, field.is_list);
      if (!lines) continue;
      field.id = m.key;
      field.file = index;
      field.english = std::move(*lines);
      if (auto it = author.find(m.key); it != author.end()) {
        bool ignored = false;
        field.author_chinese = lines_of(*it->second, ignored).value_or(std::vector<std::string>{});
        field.author_value = *it->second;
      }
      book.fields.push_back(std::move(field));
    }
  }
}

// --------------------------------------------------------- inline texts ----

class InlineFields {
 public:
  InlineFields(QuestBook& book, std::size_t file) : book_(book), file_(file) {}

  // The field at root/path, when it is text.
  void add(const snbt::Value& root, std::vector<PathStep> path) {
    const snbt::Value* v = walk(root, path);
    if (!v) return;
    Field field;
    const auto lines = lines_of(*v, field.is_list);
    if (!lines) return;
    const std::string& rel = book_.files[file_].relative;
    field.id = rel.substr(std::min(rel.size(), kQuestsDir.size() + 1)) + ":" + path_id(path);
    field.file = file_;
    field.path = std::move(path);
    field.english = *lines;
    book_.fields.push_back(std::move(field));
  }

  // `key` of every compound in the list root/path.
  void add_each(const snbt::Value& root, const std::vector<PathStep>& list_path, const std::string& key) {
    const snbt::Value* list = walk(root, list_path);
    if (!list || !list->is_list()) return;
    for (std::size_t i = 0; i < list->size(); ++i) {
      std::vector<PathStep> p = list_path;
      p.push_back(PathStep{{}, i, true});
      p.push_back(PathStep{key});
      add(root, std::move(p));
    }
  }

 private:
  QuestBook& book_;
  std::size_t file_;
};

void read_inline_layout(const fs::path& instance_dir, const FileReader& read, QuestBook& book) {
  std::vector<std::string> names = {join_path(kQuestsDir, "data.snbt"), join_path(kQuestsDir, "chapter_groups.snbt")};
  for (std::string& f : list_snbt(instance_dir, join_path(kQuestsDir, "chapters"), false)) names.push_back(std::move(f));
  for (std::string& f : list_snbt(instance_dir, join_path(kQuestsDir, "reward_tables"), false))
    names.push_back(std::move(f));

  for (const std::string& name : names) {
    std::optional<snbt::Document> doc = load(read, name, book.unreadable);
    if (!doc) continue;
    const std::size_t index = book.files.size();
    QuestFile file;
    file.relative = name;
    file.document = std::move(*doc);
    book.files.push_back(std::move(file));
    const snbt::Value& root = book.files.back().document.root;
    if (!root.is_compound()) continue;
    InlineFields fields(book, index);
    const std::string_view rest = std::string_view(name).substr(kQuestsDir.size() + 1);
    if (rest == "chapter_groups.snbt") {
      fields.add_each(root, {PathStep{"chapter_groups"}}, "title");
    } else if (rest.starts_with("chapters/")) {
      fields.add(root, {PathStep{"title"}});
      fields.add(root, {PathStep{"subtitle"}});
      fields.add_each(root, {PathStep{"images"}}, "hover");
      const snbt::Value* quests = root.find("quests");
      for (std::size_t q = 0; quests && quests->is_list() && q < quests->size(); ++q) {
        const std::vector<PathStep> at = {PathStep{"quests"}, PathStep{{}, q, true}};
        for (const char* key : {"title", "subtitle", "description"}) {
          std::vector<PathStep> p = at;
          p.push_back(PathStep{key});
          fields.add(root, std::move(p));
        }
        for (const char* list : {"tasks", "rewards"}) {
          std::vector<PathStep> p = at;
          p.push_back(PathStep{list});
          fields.add_each(root, p, "title");
        }
      }
    } else {
      fields.add(root, {PathStep{"title"}});
    }
  }
}

// ------------------------------------------------ inline texts as keys ----

// An id as a part of a key: lower case, and nothing the quest mod's text
// parser reads as a code (&, the backslash, braces, ":" and white space) or a
// language file could trip on; empty when there is no id.
std::string key_part(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out += (std::isalnum(static_cast<unsigned char>(l)) != 0 || l == '_' || l == '-') && static_cast<unsigned char>(c) < 0x80
               ? l
               : '_';
  }
  return out;
}

std::string id_of(const snbt::Value* object) {
  if (!object || !object->is_compound()) return {};
  const snbt::Value* id = object->find("id");
  if (!id || !(id->is_string() || id->is_number())) return {};
  return key_part(id->text());
}

bool is_hover(const Field& field) {
  return field.path.size() == 3 && field.path[0].key == "images" && field.path[2].key == "hover";
}

// The object and field a key names (see quests.h), without the namespace
// and the line; empty when the object has no id.
std::string object_key(const QuestFile& file, const Field& field) {
  const std::string_view rest = std::string_view(file.relative).substr(kQuestsDir.size() + 1);
  const snbt::Value& root = file.document.root;
  const std::vector<PathStep>& p = field.path;
  const auto with_id = [](std::string_view kind, const std::string& id, std::string_view tail) {
    return id.empty() ? std::string() : fmt::format("{}.{}.{}", kind, id, tail);
  };
  const auto item = [&](std::size_t steps) { return walk(root, std::vector<PathStep>(p.begin(), p.begin() + steps)); };
  if (rest == "data.snbt" && p.size() == 1) return "file." + p[0].key;
  if (rest == "chapter_groups.snbt" && p.size() == 3) return with_id("chapter_group", id_of(item(2)), p[2].key);
  if (rest.starts_with("reward_tables/") && p.size() == 1) return with_id("reward_table", id_of(&root), p[0].key);
  if (!rest.starts_with("chapters/")) return {};
  if (p.size() == 1) return with_id("chapter", id_of(&root), p[0].key);
  if (is_hover(field)) return with_id("chapter", id_of(&root), fmt::format("image.{}.hover", p[1].index));
  if (p.size() == 3 && p[0].key == "quests") return with_id("quest", id_of(item(2)), p[2].key);
  if (p.size() == 5 && p[0].key == "quests")
    return with_id(p[2].key == "tasks" ? "task" : "reward", id_of(item(4)), p[4].key);
  return {};
}

// The key of a field by its file and the way to it, for objects without an
// id of their own: unique in the book as the file and the path are.
std::string path_key(const QuestFile& file, const Field& field) {
  std::string_view rest = std::string_view(file.relative).substr(kQuestsDir.size() + 1);
  if (rest.ends_with(".snbt")) rest.remove_suffix(5);
  std::string out = "path";
  std::size_t start = 0;
  while (start <= rest.size()) {
    const std::size_t slash = std::min(rest.find('/', start), rest.size());
    out += '.' + key_part(rest.substr(start, slash - start));
    start = slash + 1;
  }
  for (const PathStep& step : field.path) out += '.' + (step.is_index ? std::to_string(step.index) : key_part(step.key));
  return out;
}

// A text as a language file's value: the lookup formats it, so a % stays a
// % only doubled.
std::string lookup_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

FileReader disk_reader(fs::path instance_dir) {
  return [dir = std::move(instance_dir)](const std::string& relative) -> std::optional<std::string> {
    const fs::path p = dir / path_from_text(relative);
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    return read_whole_file(p);
  };
}

std::string text_fingerprint(const std::vector<std::string>& lines, bool is_list) {
  std::string all(is_list ? "L" : "S");
  for (const std::string& l : lines) {
    all += std::to_string(l.size());
    all += ':';
    all += l;
  }
  return sha256_hex(all).substr(0, 24);
}

KeyedBook language_keys(const QuestBook& book, const FieldTexts& texts) {
  KeyedBook out;
  if (book.layout != Layout::kInline) return out;
  // Each field's key: by its object's id, unless another field has the same
  // (two objects with one id), then by its path.
  std::vector<std::string> base(book.fields.size());
  std::unordered_map<std::string, std::size_t> uses;
  for (std::size_t f = 0; f < book.fields.size(); ++f) {
    base[f] = object_key(book.files[book.fields[f].file], book.fields[f]);
    if (!base[f].empty()) ++uses[base[f]];
  }
  for (std::size_t f = 0; f < book.fields.size(); ++f)
    if (base[f].empty() || uses[base[f]] > 1) base[f] = path_key(book.files[book.fields[f].file], book.fields[f]);

  std::vector<std::vector<std::size_t>> fields_of(book.files.size());
  for (std::size_t f = 0; f < book.fields.size(); ++f) fields_of[book.fields[f].file].push_back(f);
  const auto add = [&out](std::string key, std::string_view english, std::string_view chinese) {
    out.english.push_back(LanguageEntry{key, lookup_text(english)});
    out.chinese.push_back(LanguageEntry{std::move(key), lookup_text(chinese)});
  };
  for (std::size_t i = 0; i < book.files.size(); ++i) {
    std::optional<snbt::Document> doc;
    for (const std::size_t f : fields_of[i]) {
      const Field& field = book.fields[f];
      const std::vector<std::string>& chinese = f < texts.size() && texts[f] ? *texts[f] : field.english;
      for (std::size_t l = 0; l < field.english.size(); ++l) {
        const std::string& english = field.english[l];
        if (quest_text::texts_to_send(english).empty()) continue;  // nothing to translate: kept as it is
        const std::string& line_zh = l < chinese.size() ? chinese[l] : english;
        std::string key = fmt::format("{}.{}", kKeyNamespace, base[f]);
        if (field.is_list) key += fmt::format(".{}", l);
        std::string reference;
        if (!is_hover(field) && quest_text::classify(english) == quest_text::LineKind::kJson) {
          const std::vector<std::string> en = quest_text::json_values(english);
          std::vector<std::string> zh = quest_text::json_values(line_zh);
          if (zh.size() != en.size()) zh = en;
          std::vector<std::string> keys;
          for (std::size_t k = 0; k < en.size(); ++k) {
            keys.push_back(fmt::format("{}.{}", key, k));
            add(keys.back(), en[k], zh[k]);
          }
          reference = quest_text::json_with_keys(english, keys);
        } else {
          // A hover line is looked up as a key already; any other text is
          // read as quest text, where {key} is the lookup.
          reference = is_hover(field) ? key : "{" + key + "}";
          add(std::move(key), english, line_zh);
        }
        if (!doc) doc = book.files[i].document;
        if (snbt::Value* v = walk(doc->root, field.path)) {
          if (v->is_string()) v->set_string(std::move(reference));
          else if (l < v->size()) v->at(l).set_string(std::move(reference));
        }
      }
    }
    if (doc) out.files.push_back(FileWrite{book.files[i].relative, snbt::write(*doc)});
  }
  return out;
}

std::string language_file_text(const std::vector<LanguageEntry>& entries) {
  json::Object o;
  for (const LanguageEntry& e : entries) o.set(e.key, e.text);
  return json::to_pretty_text(json::Value(std::move(o)), text::kLineEnding, 2);
}

WrittenKeys varnel_written_keys(const QuestBook& book, const FieldTexts& texts) {
  WrittenKeys out;
  if (book.layout != Layout::kLangFiles) return out;
  for (std::size_t f = 0; f < book.fields.size(); ++f) {
    const Field& field = book.fields[f];
    const QuestFile& file = book.files[field.file];
    if (field.author_chinese || file.counterpart_unreadable) continue;
    const std::vector<std::string>& lines = f < texts.size() && texts[f] ? *texts[f] : field.english;
    out[file.chinese_relative][field.id] = text_fingerprint(lines, field.is_list);
  }
  return out;
}

QuestBook read_quest_book(const fs::path& instance_dir, const FileReader& read, const WrittenKeys* varnel_keys) {
  QuestBook book;
  const fs::path quests = instance_dir / path_from_text(kQuestsDir);
  std::error_code ec;
  if (!fs::is_directory(quests, ec)) return book;
  const fs::path lang = quests / "lang";
  if (fs::is_regular_file(lang / "en_us.snbt", ec) || fs::is_directory(lang / "en_us", ec)) {
    book.layout = Layout::kLangFiles;
    read_lang_layout(instance_dir, read, book, varnel_keys);
  } else {
    book.layout = Layout::kInline;
    read_inline_layout(instance_dir, read, book);
  }
  std::size_t lines = 0;
  for (const Field& f : book.fields) lines += f.english.size();
  log::info(fmt::format("任务书（{}）: {} 个文件，{} 个文本字段，共 {} 行；{} 个文件无法读取",
                        book.layout == Layout::kLangFiles ? "语言文件" : "内嵌文本", book.files.size(),
                        book.fields.size(), lines, book.unreadable.size()));
  return book;
}

std::vector<TextUnit> text_units(const QuestBook& book) {
  std::vector<TextUnit> out;
  for (std::size_t f = 0; f < book.fields.size(); ++f) {
    const Field& field = book.fields[f];
    if (field.author_chinese) continue;
    for (std::size_t l = 0; l < field.english.size(); ++l) {
      std::vector<std::string> texts = quest_text::texts_to_send(field.english[l]);
      for (std::size_t p = 0; p < texts.size(); ++p) out.push_back(TextUnit{f, l, p, std::move(texts[p])});
    }
  }
  return out;
}

std::string unit_name(const QuestBook& book, const TextUnit& unit) {
  const Field& field = book.fields.at(unit.field);
  std::string name = fmt::format("{}#{}", field.id, unit.line);
  if (unit.piece > 0 || quest_text::texts_to_send(field.english.at(unit.line)).size() > 1)
    name += fmt::format(".{}", unit.piece);
  return name;
}

FieldTexts assemble(const QuestBook& book, const std::vector<TextUnit>& units,
                    const std::vector<std::string>& translations, std::vector<Refusal>* refused) {
  if (units.size() != translations.size())
    throw std::invalid_argument(fmt::format("译文数目 {} 与任务文本单元数目 {} 不符", translations.size(), units.size()));
  FieldTexts out(book.fields.size());
  // The units of one line stand together (text_units gives them in order).
  for (std::size_t i = 0; i < units.size();) {
    const TextUnit& first = units[i];
    const Field& field = book.fields.at(first.field);
    std::vector<std::string> pieces;
    std::size_t j = i;
    for (; j < units.size() && units[j].field == first.field && units[j].line == first.line; ++j) {
      const std::string& tr = translations[j];
      if (auto problem = quest_text::format_difference(units[j].english, tr)) {
        if (refused) refused->push_back(Refusal{j, std::move(*problem)});
        pieces.push_back(units[j].english);
      } else {
        pieces.push_back(tr);
      }
    }
    auto& lines = out[first.field];
    if (!lines) lines = field.english;
    (*lines)[first.line] = quest_text::put_back(field.english[first.line], pieces);
    i = j;
  }
  return out;
}

std::vector<FileWrite> files_to_write(const QuestBook& book, const FieldTexts& texts) {
  std::vector<FileWrite> out;
  std::vector<std::vector<std::size_t>> fields_of(book.files.size());
  for (std::size_t f = 0; f < book.fields.size(); ++f) fields_of[book.fields[f].file].push_back(f);
  const auto lines_for = [&](std::size_t f) -> const std::vector<std::string>& {
    return f < texts.size() && texts[f] ? *texts[f] : book.fields[f].english;
  };

  if (book.layout == Layout::kInline) {
    for (std::size_t i = 0; i < book.files.size(); ++i) {
      if (fields_of[i].empty()) continue;
      snbt::Document doc = book.files[i].document;
      for (const std::size_t f : fields_of[i])
        if (snbt::Value* v = walk(doc.root, book.fields[f].path)) put_lines(*v, lines_for(f));
      out.push_back(FileWrite{book.files[i].relative, snbt::write(doc)});
    }
    return out;
  }
  if (book.layout != Layout::kLangFiles) return out;

  // Every key an English file has; the fields by key.
  std::unordered_set<std::string> english_keys;
  for (const QuestFile& file : book.files)
    if (file.document.root.is_compound())
      for (const snbt::Member& m : file.document.root.members()) english_keys.insert(m.key);
  std::unordered_map<std::string_view, std::size_t> field_of_key;
  for (std::size_t f = 0; f < book.fields.size(); ++f) field_of_key.emplace(book.fields[f].id, f);

  for (std::size_t i = 0; i < book.files.size(); ++i) {
    const QuestFile& file = book.files[i];
    if (file.counterpart_unreadable || !file.document.root.is_compound()) continue;
    // This file's own fields by key: their English texts are kept there,
    // not in the document.
    std::unordered_map<std::string_view, std::size_t> own_field;
    own_field.reserve(fields_of[i].size());
    for (const std::size_t f : fields_of[i]) own_field.emplace(book.fields[f].id, f);
    // The Chinese file is written member by member straight from the English
    // document (and the author's), never built as a document of its own: a
    // quest book can be tens of megabytes.
    snbt::Document frame;
    std::unordered_map<std::string_view, const snbt::Member*> own;  // the author's counterpart, by key
    const std::vector<snbt::Member>* only_own = nullptr;            // the author's keys, for those no English file has
    if (file.chinese) {
      frame.leading = file.chinese->leading;
      frame.trailing = file.chinese->trailing;
      frame.byte_order_mark = file.chinese->byte_order_mark;
      frame.line_ending = file.chinese->line_ending;
      frame.final_line_ending = file.chinese->final_line_ending;
      if (file.chinese->root.is_compound()) {
        frame.root.layout() = file.chinese->root.layout();
        frame.root.trailing() = file.chinese->root.trailing();
        only_own = &file.chinese->root.members();
        own.reserve(only_own->size());
        for (const snbt::Member& m : *only_own) own.emplace(m.key, &m);
      }
    } else {
      frame.line_ending = file.document.line_ending;
      frame.root.layout() = file.document.root.layout();
    }
    // In order: every English key (the author's member, or the English one
    // with its Chinese lines), then the author's keys no English file has.
    std::vector<std::pair<const snbt::Member*, bool>> order;  // the member, and whether it is the author's
    order.reserve(file.document.root.size() + (only_own ? only_own->size() : 0));
    bool comments = false;
    for (const snbt::Member& m : file.document.root.members()) {
      if (auto it = own.find(m.key); it != own.end()) {
        order.emplace_back(it->second, true);  // as the author wrote it, comment lines included
        comments = comments || !it->second->before.empty();
      } else {
        order.emplace_back(&m, false);
      }
    }
    if (only_own)
      for (const snbt::Member& m : *only_own)
        if (!english_keys.contains(m.key)) {
          order.emplace_back(&m, true);
          comments = comments || !m.before.empty();
        }
    snbt::Member scratch;
    snbt::RootMembers members;
    members.count = order.size();
    members.comments = comments;
    members.at = [&](std::size_t k) -> const snbt::Member& {
      const auto [m, authors] = order[k];
      if (authors) return *m;
      // An English member: its key, and its value with the Chinese lines (the
      // English file's comment lines are not carried over).
      scratch.key = m->key;
      scratch.key_text = m->key_text;
      scratch.value = m->value;
      const auto mine = own_field.find(m->key);
      if (mine == own_field.end()) return scratch;  // not text: as it is
      const std::size_t field = field_of_key.at(m->key);  // the first file's, should two have the key
      if (book.fields[field].author_value) {
        scratch.value = *book.fields[field].author_value;  // from another zh_cn file
        return scratch;
      }
      // Each line: the Chinese, or the English as it was read (its source
      // spelling kept) where it stays the same.
      const std::vector<std::string>& english = book.fields[mine->second].english;
      const std::vector<std::string>& lines = lines_for(field);
      snbt::Value& v = scratch.value;
      const std::size_t n = v.is_string() ? 1 : v.size();
      for (std::size_t l = 0; l < n && l < english.size(); ++l) {
        snbt::Value& item = v.is_string() ? v : v.at(l);
        if (l < lines.size() && lines[l] != english[l]) item.set_string(lines[l]);
        else item.give_back_text(english[l]);
      }
      return scratch;
    };
    // Room for the English text and as much again: a translation is seldom
    // longer in bytes, and room never written is never given memory.
    out.push_back(FileWrite{file.chinese_relative, snbt::write(frame, members, 2 * file.bytes + 4096)});
  }
  return out;
}

}  // namespace varnel::quests
