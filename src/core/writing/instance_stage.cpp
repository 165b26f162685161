#include "core/writing/instance_stage.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <spdlog/fmt/fmt.h>

#include "core/content/quests/quest_text.h"
#include "utils/file_utils.h"
#include "utils/json.h"
#include "utils/text.h"
#include "utils/logger_setup.h"
#include "utils/zip_writer.h"

namespace fs = std::filesystem;

namespace varnel {

namespace {

// The instance folder, once it is known to be one.
fs::path existing_folder(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    throw instance::InstanceError(fmt::format("实例文件夹不存在或不是文件夹: {}", path_text(dir)));
  return dir;
}

}  // namespace

InstanceOptions InstanceOptions::from(const Settings& settings) {
  InstanceOptions o;
  if (!settings.instance_dir.empty()) o.dir = path_from_setting("instance_dir", settings.instance_dir);
  o.rewrite_inline_quests = settings.rewrite_inline_quests;
  o.install_pack = settings.install_pack;
  o.set_game_language = settings.set_game_language;
  return o;
}

std::string pack_zip_name(const fs::path& output_dir) {
  std::error_code ec;
  fs::path p = fs::absolute(output_dir, ec);
  if (ec) p = output_dir;
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();  // "pack/" is "pack"
  const std::string name = path_text(p.filename());
  if (name.empty() || name == "." || name == "..") return "Varnel-zh_cn.zip";
  return name + ".zip";
}

InstanceStage::InstanceStage(InstanceOptions options)
    : options_(std::move(options)), changes_(existing_folder(options_.dir)) {}

namespace {
constexpr std::string_view kWrittenKeysFile = "quest-keys.json";
}  // namespace

quests::WrittenKeys InstanceStage::load_written_keys() const {
  quests::WrittenKeys out;
  const std::optional<std::string> text = changes_.read_state_file(kWrittenKeysFile);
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

void InstanceStage::save_written_keys(const quests::WrittenKeys& keys) {
  json::Object files;
  for (const auto& [file, map] : keys) {
    json::Object o;
    // Sorted, so that a run that changes nothing writes the same bytes.
    std::vector<std::pair<std::string, std::string>> sorted(map.begin(), map.end());
    std::sort(sorted.begin(), sorted.end());
    for (auto& [k, v] : sorted) o.set(k, v);
    files.set(file, std::move(o));
  }
  json::Object root;
  root.set("format", 1);
  root.set("files", std::move(files));
  changes_.write_state_file(kWrittenKeysFile, json::to_pretty_text(root, text::kLineEnding));
}

void InstanceStage::read_quests(QuestCoverage& coverage) {
  const instance::InstanceChanges& changes = changes_;
  written_keys_ = load_written_keys();
  // A zh_cn file whose keys Varnel knows is read as it is now and judged key
  // by key; any other file through its original.
  const quests::WrittenKeys& known = written_keys_;
  book_ = quests::read_quest_book(
      options_.dir,
      [&changes, &known](const std::string& relative) {
        return known.contains(relative) ? changes.read_current(relative) : changes.read_original(relative);
      },
      &written_keys_);
  coverage = QuestCoverage{};
  coverage.layout = book_.layout == quests::Layout::kLangFiles ? "lang_files"
                    : book_.layout == quests::Layout::kInline  ? "inline"
                                                               : "";
  coverage.fields = book_.fields.size();
  coverage.unreadable = book_.unreadable;
  units_.clear();
  if (book_.layout == quests::Layout::kInline && !options_.rewrite_inline_quests) return;
  units_ = quests::text_units(book_);
}

bool InstanceStage::write(const std::string& relative, std::string_view bytes) {
  if (!changes_.write_file(relative, bytes)) return false;  // refused, with its WARNING
  if (std::find(written_.begin(), written_.end(), relative) == written_.end()) written_.push_back(relative);
  return true;
}

void InstanceStage::write_quests(QuestTexts texts, QuestCoverage& coverage) {
  const std::vector<quests::Field>& fields = book_.fields;
  if (book_.layout == quests::Layout::kNone) return;
  if (book_.layout == quests::Layout::kInline && !options_.rewrite_inline_quests) {
    coverage.left_alone = fields.size();
    if (!fields.empty())
      log::info(fmt::format("任务书为旧版内嵌文本（{} 个文本字段）；未开启“改写内嵌任务文本”，任务文件保持原样。",
                            fields.size()));
    return;
  }

  std::vector<quests::Refusal> refused;
  const quests::FieldTexts field_texts = quests::assemble(book_, units_, texts.texts, &refused);
  std::vector<std::string>().swap(texts.texts);  // in field_texts from here on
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
    if (unit_refused[u] || u >= texts.outcomes.size()) continue;
    const AiOutcome o = texts.outcomes[u];
    if (o == AiOutcome::translated) best[f] = o;
    else if (o == AiOutcome::from_memory && best[f] != AiOutcome::translated) best[f] = o;
  }
  coverage.from_author = coverage.from_memory = coverage.from_ai = coverage.english = 0;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (fields[f].author_chinese) ++coverage.from_author;
    else if (has_units[f] && best[f] == AiOutcome::translated) ++coverage.from_ai;
    else if (has_units[f] && best[f] == AiOutcome::from_memory) ++coverage.from_memory;
    else ++coverage.english;
  }
  // Counted: the units are not needed any more.
  std::vector<quests::TextUnit>().swap(units_);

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
  for (const quests::FileWrite& w : writes) write(w.relative, w.bytes);
  if (book_.layout == quests::Layout::kLangFiles) {
    quests::WrittenKeys keys = quests::varnel_written_keys(book_, field_texts);
    // Only for the files written: a file refused stays judged as before.
    std::erase_if(keys, [&](const auto& entry) {
      return std::find(written_.begin(), written_.end(), entry.first) == written_.end() &&
             !changes_.wrote(entry.first);
    });
    if (keys != written_keys_) save_written_keys(keys);
    written_keys_ = std::move(keys);
  }
}

void InstanceStage::install_pack(const fs::path& output_dir, const std::vector<std::string>& pack_files) {
  const std::string name = pack_zip_name(output_dir);
  const std::string relative = "resourcepacks/" + name;
  // A pack of the player's under the same name is theirs: never replaced.
  if (!changes_.wrote(relative) && changes_.read_current(relative))
    throw instance::InstanceError(fmt::format(
        "resourcepacks 文件夹中已有同名资源包 {}，它不是 Varnel 生成的，不会被覆盖。请给输出文件夹换一个名字后再安装。",
        name));
  std::vector<ZipFile> files;
  files.reserve(pack_files.size());
  for (const std::string& f : pack_files) files.push_back(ZipFile{f, read_whole_file(output_dir / path_from_text(f))});
  if (!write(relative, zip_archive(files))) return;
  installed_ = relative;
  // An earlier install under another output name: its zip goes (while it
  // still holds what Varnel wrote), and options.txt lists only this one.
  const std::string& previous = changes_.options_record().pack_entry;
  if (previous.starts_with("file/") && previous != "file/" + name)
    changes_.remove_written_file("resourcepacks/" + previous.substr(5));
  if (instance::install_in_options(changes_, name, options_.set_game_language) &&
      std::find(written_.begin(), written_.end(), "options.txt") == written_.end())
    written_.push_back("options.txt");
  log::info(fmt::format("资源包已安装为 {}，并已在 options.txt 中启用（位于最上层）{}。",
                        path_text(path_from_text(relative).make_preferred()),
                        options_.set_game_language ? "，游戏语言设为简体中文" : ""));
}

void InstanceStage::log_summary() const {
  if (written_.empty()) return;
  for (const std::string& f : written_)
    log::info("已写入实例文件: " + path_text(path_from_text(f).make_preferred()));
  log::info(fmt::format("原文件已备份到 {}。撤销这些更改: varnel-cli --instance \"{}\" --restore，或窗口中的“还原实例”按钮。",
                        path_text(options_.dir / path_from_text(instance::kStateDir)), path_text(options_.dir)));
}

}  // namespace varnel
