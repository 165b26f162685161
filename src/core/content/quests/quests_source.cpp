#include "core/content/quests/quests_source.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <spdlog/fmt/fmt.h>

#include "core/content/quests/quest_text.h"
#include "utils/file_utils.h"
#include "utils/json.h"
#include "utils/logger_setup.h"
#include "utils/text.h"

namespace varnel {

namespace {

// A field whose lines are references to language keys (and blank lines or
// commands around them): its text is the language files', which the run
// translates with every other key.
bool refers_to_language_keys(const quests::Field& field) {
  bool any = false;
  for (const std::string& line : field.english) {
    if (quest_text::is_key_reference(line)) any = true;
    else if (quest_text::classify(line) != quest_text::LineKind::kBlank &&
             quest_text::classify(line) != quest_text::LineKind::kCommand)
      return false;
  }
  return any;
}

constexpr std::string_view kWrittenKeysFile = "quest-keys.json";
// How the quest lines are named in the AI stage's log lines and glossary.
constexpr std::string_view kQuestTable = "quests";

// Whether the game loads the instance's kubejs/assets/: a kubejs/ folder
// (KubeJS makes it at its first start), or a KubeJS jar in mods/.
bool has_kubejs(const std::filesystem::path& instance_dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(instance_dir / "kubejs", ec)) return true;
  for (std::filesystem::directory_iterator it(instance_dir / "mods", std::filesystem::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = text::ascii_lower(path_text(it->path().filename()));
    if (name.ends_with(".jar") && name.find("kubejs") != std::string::npos) return true;
  }
  return false;
}

std::string kubejs_english_file() { return fmt::format("kubejs/assets/{}/lang/en_us.json", quests::kKeyNamespace); }
std::string pack_language_file(std::string_view language) {
  return fmt::format("assets/{}/lang/{}.json", quests::kKeyNamespace, language);
}
}  // namespace

QuestOptions QuestOptions::from(const Settings& settings) {
  QuestOptions o;
  o.rewrite_inline_quests = settings.rewrite_inline_quests;
  o.quest_language_keys = settings.quest_language_keys;
  return o;
}

quests::WrittenKeys QuestsSource::load_written_keys(const InstanceFiles& files) const {
  quests::WrittenKeys out;
  const std::optional<std::string> text = files.read_state(kWrittenKeysFile);
  if (!text) return out;
  try {
    const json::Value root = json::parse(*text);
    for (const auto& [file, keys] : root.as_object().at("files").as_object())
      for (const auto& [key, fingerprint] : keys.as_object()) out[std::string(file)][std::string(key)] = fingerprint.as_string();
  } catch (const std::exception& e) {
    // Without it every key of Varnel's file reads as the author's original
    // (through the backup), as before the first run: nothing is lost.
    log::warning(fmt::format("无法读取 {}: {}；任务书按上次写入之前的文件读取。", kWrittenKeysFile, e.what()));
    out.clear();
  }
  return out;
}

void QuestsSource::save_written_keys(InstanceFiles& files, const quests::WrittenKeys& keys) const {
  json::Object by_file;
  for (const auto& [file, map] : keys) {
    json::Object o;
    // Sorted, so that a run that changes nothing writes the same bytes.
    std::vector<std::pair<std::string, std::string>> sorted(map.begin(), map.end());
    std::sort(sorted.begin(), sorted.end());
    for (auto& [k, v] : sorted) o.set(k, v);
    by_file.set(file, std::move(o));
  }
  json::Object root;
  root.set("format", 1);
  root.set("files", std::move(by_file));
  files.write_state(kWrittenKeysFile, json::to_pretty_text(root, text::kLineEnding));
}

void QuestsSource::read_instance(const InstanceFiles& files) {
  read_ = true;
  written_keys_ = load_written_keys(files);
  // A zh_cn file whose keys Varnel knows is read as it is now and judged key
  // by key; any other file through its original.
  const quests::WrittenKeys& known = written_keys_;
  book_ = quests::read_quest_book(
      files.dir(),
      [&files, &known](const std::string& relative) {
        return known.contains(relative) ? files.read_current(relative) : files.read_original(relative);
      },
      &written_keys_);
  coverage_ = QuestCoverage{};
  coverage_.layout = book_.layout == quests::Layout::kLangFiles ? "lang_files"
                     : book_.layout == quests::Layout::kInline  ? "inline"
                                                                : "";
  coverage_.fields = book_.fields.size();
  coverage_.unreadable = book_.unreadable;
  units_.clear();
  keyed_.reset();
  keys_ = book_.layout == quests::Layout::kInline && options_.quest_language_keys;
  kubejs_ = keys_ && has_kubejs(files.dir());
  if (keys_ && options_.rewrite_inline_quests)
    log::info("同时开启了“改写任务文件”与“语言键”：旧版任务书按语言键汉化，任务文件中只写入语言键的引用。");
  if (book_.layout == quests::Layout::kInline && !options_.rewrite_inline_quests && !keys_) return;
  units_ = quests::text_units(book_);
}

void QuestsSource::queue_texts(ContentQueue& queue) {
  handles_.clear();
  handles_.reserve(units_.size());
  for (quests::TextUnit& unit : units_)
    handles_.push_back(queue.add(kQuestTable, quests::unit_name(book_, unit), unit.english, &quest_text::format_difference));
}

void QuestsSource::take_answers(ContentQueue& queue) {
  texts_.clear();
  outcomes_.clear();
  texts_.reserve(handles_.size());
  outcomes_.reserve(handles_.size());
  for (const ContentQueue::Handle h : handles_) {
    outcomes_.push_back(queue.outcome(h));
    texts_.push_back(queue.take(h));
  }
  std::vector<ContentQueue::Handle>().swap(handles_);
}

void QuestsSource::make_keys() {
  if (keyed_) return;
  keyed_ = quests::language_keys(book_, assemble_and_count());
  coverage_.language_keys = keyed_->english.size();
  coverage_.keys_english_in = kubejs_ ? kubejs_english_file() : pack_language_file("en_us");
  log::info(fmt::format("旧版任务书改用语言键：{} 个任务文件写入 {} 个语言键 ({}.*)；英文写入 {}，中文写入资源包。",
                        keyed_->files.size(), keyed_->english.size(), quests::kKeyNamespace,
                        kubejs_ ? "实例的 " + kubejs_english_file() : "资源包"));
}

std::vector<PackFile> QuestsSource::pack_files() {
  if (!keys_) return {};
  make_keys();
  if (keyed_->english.empty()) return {};
  std::vector<PackFile> out;
  out.push_back(PackFile{pack_language_file("zh_cn"), quests::language_file_text(keyed_->chinese)});
  if (!kubejs_) {
    log::warning(fmt::format("实例未安装 KubeJS：任务书的英文写入资源包 ({})。任务文件只含语言键的引用，"
                             "必须在游戏中启用本资源包，任务书才能显示文字（否则显示语言键）。",
                             pack_language_file("en_us")));
    out.push_back(PackFile{pack_language_file("en_us"), quests::language_file_text(keyed_->english)});
  }
  return out;
}

quests::FieldTexts QuestsSource::assemble_and_count() {
  const std::vector<quests::Field>& fields = book_.fields;
  std::vector<quests::Refusal> refused;
  quests::FieldTexts field_texts = quests::assemble(book_, units_, texts_, &refused);
  std::vector<std::string>().swap(texts_);  // in field_texts from here on
  std::vector<bool> unit_refused(units_.size(), false);
  for (const quests::Refusal& r : refused) {
    unit_refused[r.unit] = true;
    log::warning(fmt::format("任务文本 {} 的译文与原文的格式代码不符，保留英文原文: {}",
                             quests::unit_name(book_, units_[r.unit]), r.problem));
  }

  // A field counts by the best of its lines: AI, else the memory, else English.
  std::vector<AiOutcome> best(fields.size(), AiOutcome::no_key);
  std::vector<bool> has_units(fields.size(), false);
  for (std::size_t u = 0; u < units_.size(); ++u) {
    const std::size_t f = units_[u].field;
    has_units[f] = true;
    if (unit_refused[u] || u >= outcomes_.size()) continue;
    const AiOutcome o = outcomes_[u];
    if (o == AiOutcome::translated) best[f] = o;
    else if (o == AiOutcome::from_memory && best[f] != AiOutcome::translated) best[f] = o;
  }
  coverage_.from_author = coverage_.from_memory = coverage_.from_ai = coverage_.english = 0;
  coverage_.key_references = 0;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (fields[f].author_chinese) ++coverage_.from_author;
    else if (has_units[f] && best[f] == AiOutcome::translated) ++coverage_.from_ai;
    else if (has_units[f] && best[f] == AiOutcome::from_memory) ++coverage_.from_memory;
    else if (!has_units[f] && refers_to_language_keys(fields[f])) ++coverage_.key_references;
    else ++coverage_.english;
  }
  // Counted: the units are not needed any more.
  std::vector<quests::TextUnit>().swap(units_);
  std::vector<AiOutcome>().swap(outcomes_);
  return field_texts;
}

void QuestsSource::write_instance(InstanceFiles& files) {
  const std::vector<quests::Field>& fields = book_.fields;
  if (book_.layout == quests::Layout::kNone) return;
  if (keys_) {
    make_keys();
    for (const quests::FileWrite& w : keyed_->files) files.write(w.relative, w.bytes);
    if (kubejs_ && !keyed_->english.empty())
      files.write(kubejs_english_file(), quests::language_file_text(keyed_->english));
    // Written: the keyed book is not needed any more.
    keyed_ = quests::KeyedBook{};
    return;
  }
  if (book_.layout == quests::Layout::kInline && !options_.rewrite_inline_quests) {
    coverage_.key_references = static_cast<std::size_t>(std::count_if(fields.begin(), fields.end(), refers_to_language_keys));
    coverage_.left_alone = fields.size() - coverage_.key_references;
    if (coverage_.left_alone > 0)
      log::info(fmt::format("任务书为旧版内嵌文本（{} 个文本字段），任务文件保持原样，这些文本保留英文；开启 {} 即可汉化。",
                            coverage_.left_alone, inline_quest_options_text()));
    // An earlier run with an option on wrote them: they still hold its
    // Chinese or its key references (which need its language files).
    const std::size_t earlier = static_cast<std::size_t>(std::count_if(
        book_.files.begin(), book_.files.end(), [&files](const quests::QuestFile& f) { return files.wrote(f.relative); }));
    if (earlier > 0)
      log::warning(fmt::format("{} 个任务文件仍是 Varnel 之前改写的版本（中文或语言键引用），本次未改动；"
                               "要让任务书恢复原样，请点击“还原实例”（varnel-cli --restore）。",
                               earlier));
    return;
  }

  const quests::FieldTexts field_texts = assemble_and_count();
  std::vector<quests::FileWrite> writes = quests::files_to_write(book_, field_texts);
  if (book_.layout == quests::Layout::kInline) {
    // Only the files some text of which changed: the rest would be written
    // back as they are, or differ only in layout.
    std::vector<bool> changed(book_.files.size(), false);
    for (std::size_t f = 0; f < fields.size(); ++f)
      if (f < field_texts.size() && field_texts[f] && *field_texts[f] != fields[f].english) changed[fields[f].file] = true;
    std::vector<quests::FileWrite> kept;
    for (std::size_t i = 0, w = 0; i < book_.files.size() && w < writes.size(); ++i) {
      if (writes[w].relative != book_.files[i].relative) continue;
      if (changed[i]) kept.push_back(std::move(writes[w]));
      ++w;
    }
    writes = std::move(kept);
  }
  std::vector<std::string> written;
  for (const quests::FileWrite& w : writes)
    if (files.write(w.relative, w.bytes)) written.push_back(w.relative);
  if (book_.layout == quests::Layout::kLangFiles) {
    quests::WrittenKeys keys = quests::varnel_written_keys(book_, field_texts);
    // Only for the files written: a file refused stays judged as before.
    std::erase_if(keys, [&](const auto& entry) {
      return std::find(written.begin(), written.end(), entry.first) == written.end() && !files.wrote(entry.first);
    });
    if (keys != written_keys_) save_written_keys(files, keys);
    written_keys_ = std::move(keys);
  }
}

}  // namespace varnel
