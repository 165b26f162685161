/*
 * Takes FancyMenu's English menu texts from the instance to translated output along two paths:
 * .local files become zh_cn.local files beside them, and the dictionary files become one language
 * file in the pack. read_instance fills files_ and dictionary_, and plan may then remove
 * dictionary entries. queue_texts stores a queue handle for each line or entry by its index, and
 * take_answers turns those handles into translations and counts at the same indexes. So the
 * entries must not change once queue_texts has run. pack_files, write_instance and coverage only
 * read what take_answers left.
 */
#include "core/content/menus/menus_source.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <spdlog/fmt/fmt.h>

#include "core/content/menus/menu_dictionary.h"
#include "utils/file_utils.h"
#include "utils/json.h"
#include "utils/logger_setup.h"
#include "utils/text.h"

namespace varnel {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLocalsFolder = "config/fancymenu/custom_locals";
// Where the pack gives the Chinese of the newest FancyMenu's texts (any
// namespace would do: the game's language data is one table of keys).
constexpr std::string_view kDictionaryPackFile = "assets/varnel_menus/lang/zh_cn.json";
// How the menu texts are named in the AI stage's log lines and glossary.
constexpr std::string_view kMenuTable = "menus";

// Only these two outcomes are treated as carrying an answer; with any other one the text stays
// English.
bool taken(AiOutcome o) { return o == AiOutcome::translated || o == AiOutcome::from_memory; }

// Queues one menu value (without the white space around it, which stays
// where it is); nothing when it has no words to translate.
ContentQueue::Handle queue_value(ContentQueue& queue, std::string key, std::string_view value, FormatCheck check) {
  // Queues the trimmed text, so take_value must check the answer against the same trimmed text. A
  // value made up of codes alone, such as "%n%", is never queued.
  const std::string_view text = menu_locals::split_value(value).text;
  if (!menu_locals::has_text_to_translate(text)) return ContentQueue::kNone;
  return queue.add(kMenuTable, std::move(key), std::string(text), check);
}

// The answer to one queued value (kNone: none queued), with the value's
// white space around it, counted in `counts` by where it came from; nothing
// (counted English) when there is none or it breaks the codes (WARNING,
// naming the text `name`). The answer must keep the codes, whichever way it
// came.
std::optional<std::string> take_value(const ContentQueue& queue, ContentQueue::Handle h, std::string_view value,
                                      FormatCheck check, std::string_view name, MenuFileCounts& counts) {
  // kNone is tested first, so the queue is never asked about a handle that does not exist. Each
  // call raises exactly one of english, from_ai and from_memory, which lets these and from_author
  // add up to texts.
  if (h == ContentQueue::kNone || !taken(queue.outcome(h))) {
    ++counts.english;
    return std::nullopt;
  }
  const menu_locals::ValueParts parts = menu_locals::split_value(value);
  const std::string& answer = queue.text(h);
  if (const auto problem = check(parts.text, answer)) {
    log::warning(fmt::format("菜单文本 {} 的译文与原文的格式代码不符，保留英文原文: {}", name, *problem));
    ++counts.english;
    return std::nullopt;
  }
  ++(queue.outcome(h) == AiOutcome::translated ? counts.from_ai : counts.from_memory);
  // The value "  Play " with the answer "开始" becomes "  开始 ", so spacing used for layout survives.
  return std::string(parts.before) + answer + std::string(parts.after);
}

}  // namespace

std::string MenusSource::MenuFile::english_path() const { return folder + "/" + std::string(menu_locals::kEnglishFile); }
std::string MenusSource::MenuFile::chinese_path() const { return folder + "/" + std::string(menu_locals::kChineseFile); }

void MenusSource::read_instance(const InstanceFiles& files) {
  // Set even when the folder turns out to be missing, so coverage can tell "nothing found" from
  // "never read". The lists are cleared so that a second read does not add to the first.
  read_ = true;
  files_.clear();
  unreadable_.clear();
  // FancyMenu reads the folders right below custom_locals/, no deeper; by
  // name, so every system reads them alike.
  std::vector<std::string> folders;
  std::error_code ec;
  // With the error_code overloads a missing folder just gives no iterations, where the plain ones
  // would throw; for the same reason the loop calls increment(ec) and not ++.
  for (fs::directory_iterator it(files.dir() / path_from_text(kLocalsFolder), fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // A separate error code: a failed check of one entry skips that entry, while an error in `ec`
    // would end the whole loop.
    std::error_code ec2;
    if (it->is_directory(ec2)) folders.push_back(path_text(it->path().filename()));
  }
  std::sort(folders.begin(), folders.end());

  for (const std::string& name : folders) {
    MenuFile file;
    file.folder = std::string(kLocalsFolder) + "/" + name;
    // Through the original: a later run reads the English, never Varnel's own output.
    const std::optional<std::string> english = files.read_original(file.english_path());
    // A folder that gives no en_us.local is passed over without a warning, even if it holds a
    // zh_cn.local, since there is no English to translate from.
    if (!english) continue;
    if (!text::is_valid_utf8(*english)) {
      log::warning(fmt::format("菜单文本文件不是有效的 UTF-8，已跳过: {}", file.english_path()));
      unreadable_.push_back(file.english_path());
      continue;
    }
    file.english = menu_locals::parse(*english);
    // The author's Chinese: a file Varnel never wrote (or one changed since
    // it did), as it was before Varnel's lines were added.
    file.author = files.read_original(file.chinese_path());
    // Whether `author` is set matters apart from its keys: chinese_text appends to an author's
    // file even when that file has no entries, and rewrites the English one only when there is
    // none.
    if (file.author) {
      for (const menu_locals::Line& l : menu_locals::parse(*file.author).lines)
        if (l.entry) file.author_keys.insert(l.key);
    }
    files_.push_back(std::move(file));
  }
  // Comes after unreadable_ was cleared, because it adds its own paths to that list.
  read_dictionary(files);
}

void MenusSource::read_dictionary(const InstanceFiles& files) {
  dictionary_ = Dictionary{};
  // Every file at any depth, in byte order of its path below custom_locals/
  // (FancyMenu's order: a later file wins a key).
  const fs::path root = files.dir() / path_from_text(kLocalsFolder);
  for (const std::string& relative : files_below(root, true, {".json", ".lang", ".properties"})) {
    // file_kind takes a bare file name, so the folders are cut off: "menus/en_us.json" is passed
    // as "en_us.json".
    const std::size_t slash = relative.rfind('/');
    const std::optional<menu_dictionary::FileKind> kind =
        menu_dictionary::file_kind(slash == std::string::npos ? relative : relative.substr(slash + 1));
    if (!kind || (kind->locale != "en_us" && kind->locale != "zh_cn")) continue;
    const std::string path = std::string(kLocalsFolder) + "/" + relative;
    // Reads the file as it stands now and not its original, as this source writes its dictionary
    // translations into the pack and never into these files.
    const std::optional<std::string> bytes = files.read_current(path);
    if (!bytes) continue;
    menu_dictionary::Entries entries;
    // A file that throws adds nothing: its path and entries are stored only after the whole file
    // was read.
    try {
      entries = kind->format == menu_dictionary::Format::kJson ? menu_dictionary::read_json(*bytes)
                                                                : menu_dictionary::read_properties(*bytes);
    } catch (const std::exception& e) {
      // FancyMenu skips such a file too.
      log::warning(fmt::format("菜单文本文件无法读取，已跳过: {} - {}", path, e.what()));
      unreadable_.push_back(path);
      continue;
    }
    if (kind->locale == "zh_cn") {
      // Only the author's keys are kept. They decide what is left alone; the Chinese texts
      // themselves are never written out again.
      for (const auto& [key, value] : entries) dictionary_.author_keys.emplace(key);
      continue;
    }
    dictionary_.files.push_back(path);
    dictionary_.entries.merge(std::move(entries));
  }
}

// Must run before queue_texts, whose handles go by entry index; an erase after that would pair
// answers with the wrong keys. Without a language_key_exists function no entry is dropped.
void MenusSource::plan(const ContentPlanContext& context) {
  if (!context.language_key_exists) return;
  // The keys are copied first and erased afterwards, so the dictionary does not change while it is
  // being walked.
  std::vector<std::string> dropped;
  for (const auto& [key, english] : dictionary_.entries)
    if (context.language_key_exists(key)) dropped.emplace_back(key);
  if (dropped.empty()) return;
  for (const std::string& key : dropped) dictionary_.entries.erase(key);
  std::string named;
  // The log names at most five keys: with seven dropped it lists five and ends with " …", while
  // the count still says 7.
  for (std::size_t i = 0; i < dropped.size() && i < 5; ++i) named += (i ? ", " : "") + dropped[i];
  if (dropped.size() > 5) named += " …";
  log::info(fmt::format("FancyMenu 菜单文本中有 {} 个键与游戏语言文件中的键同名，游戏显示语言文件的文本，这些键不翻译: {}",
                        dropped.size(), named));
}

void MenusSource::queue_texts(ContentQueue& queue) {
  // Every entry starts at kNone, so one that is skipped below needs no mark of its own.
  dictionary_.handles.assign(dictionary_.entries.size(), ContentQueue::kNone);
  for (std::size_t i = 0; i < dictionary_.entries.size(); ++i) {
    const auto& [key, english] = dictionary_.entries.entry(i);
    // The game's language data is asked before FancyMenu's files, so a translation in the pack
    // would hide the author's own text for this key.
    if (dictionary_.author_keys.contains(std::string(key))) continue;
    dictionary_.handles[i] = queue_value(queue, "fancymenu:custom_locals#" + std::string(key), english,
                                         &menu_dictionary::format_difference);
  }

  for (MenuFile& file : files_) {
    file.handles.assign(file.english.lines.size(), ContentQueue::kNone);
    // Without an author's file the whole English file is written anew, so each line of a repeated
    // key is queued. With one, only the first line is, matching the single line chinese_text adds
    // for that key.
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < file.english.lines.size(); ++i) {
      const menu_locals::Line& l = file.english.lines[i];
      if (!l.entry || file.author_keys.contains(l.key)) continue;
      // FancyMenu keeps a key's first text; beside the author's file only
      // that one is added.
      if (!seen.insert(l.key).second && file.author) continue;
      // The path is part of the queue key, which keeps equal keys of different folders apart.
      file.handles[i] = queue_value(queue, "fancymenu:" + file.english_path() + "#" + l.key, l.value(),
                                    &menu_locals::format_difference);
    }
  }
}

// Rebuilds translations and counts from the handles queue_texts stored, then gives the handles up.
// A second call without queueing again would find no handles and count every text that is not the
// author's as English.
void MenusSource::take_answers(ContentQueue& queue) {
  Dictionary& d = dictionary_;
  d.translations.assign(d.entries.size(), std::nullopt);
  d.counts = MenuFileCounts{};
  for (std::size_t i = 0; i < d.entries.size(); ++i) {
    const auto& [key, english] = d.entries.entry(i);
    ++d.counts.texts;
    if (d.author_keys.contains(std::string(key))) {
      ++d.counts.from_author;
      continue;
    }
    // An index past the end of the handles, as when nothing was queued, reads as kNone and so
    // leaves the text in English.
    const ContentQueue::Handle h = i < d.handles.size() ? d.handles[i] : ContentQueue::kNone;
    d.translations[i] = take_value(queue, h, english, &menu_dictionary::format_difference, key, d.counts);
  }
  // Swapping with an empty vector releases the memory, which clear() need not do.
  std::vector<ContentQueue::Handle>().swap(d.handles);

  for (MenuFile& file : files_) {
    file.translations.assign(file.english.lines.size(), std::nullopt);
    file.counts = MenuFileCounts{};
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < file.english.lines.size(); ++i) {
      const menu_locals::Line& l = file.english.lines[i];
      if (!l.entry) continue;
      // Counts lines, not distinct keys: a key given twice in the English file adds two texts.
      ++file.counts.texts;
      if (file.author_keys.contains(l.key)) {
        ++file.counts.from_author;
        continue;
      }
      const ContentQueue::Handle h = i < file.handles.size() ? file.handles[i] : ContentQueue::kNone;
      file.translations[i] = take_value(queue, h, l.value(), &menu_locals::format_difference,
                                        file.english_path() + "#" + l.key, file.counts);
    }
    std::vector<ContentQueue::Handle>().swap(file.handles);
  }
}

// Chooses between three results: nothing when no line has a translation, the English file with its
// values replaced when there is no author's file, and otherwise the author's bytes with the
// missing keys added. "a=甲\n" beside the English "a=A" and "b = B" gives "a=甲\nb = 乙\n".
std::optional<std::string> MenusSource::chinese_text(const MenuFile& file) {
  const bool any = std::any_of(file.translations.begin(), file.translations.end(), [](const auto& t) { return t.has_value(); });
  if (!any) return std::nullopt;
  if (!file.author) return menu_locals::write(file.english, file.translations);

  // Beside the author's lines, the keys they lack, in the English order and
  // spelling, with the author's line ends.
  std::string out = *file.author;
  // A copy: the parsed file is a temporary and its line end a view into it.
  const std::string ending(menu_locals::parse(*file.author).line_ending());
  // Without this the first added key would run on in the author's last line and become part of its
  // value.
  if (!out.empty() && out.back() != '\n' && out.back() != '\r') out += ending;
  std::unordered_set<std::string> added;
  for (std::size_t i = 0; i < file.english.lines.size(); ++i) {
    const menu_locals::Line& l = file.english.lines[i];
    // `added` lets each missing key through once, at its first English line, which is the one
    // queue_texts queued.
    if (!l.entry || file.author_keys.contains(l.key) || !added.insert(l.key).second) continue;
    out.append(l.text, 0, l.value_at);
    // A missing key without a translation is still added, with its English value.
    if (i < file.translations.size() && file.translations[i]) out += *file.translations[i];
    else out += l.value();
    out += ending;
  }
  return out;
}

// Only translated entries go into the table. A key left out still shows its English, because
// FancyMenu layers the game language's dictionary over the en_us one.
std::vector<PackFile> MenusSource::pack_files() {
  json::Object table;
  for (std::size_t i = 0; i < dictionary_.translations.size(); ++i)
    if (dictionary_.translations[i]) table.set(dictionary_.entries.entry(i).first, json::Value(*dictionary_.translations[i]));
  if (!dictionary_.files.empty())
    log::info(fmt::format("FancyMenu 菜单文本（新版格式）：{} 个 en_us 文件，{} 条文本（作者自带汉化 {}，翻译记忆 {}，AI 翻译 {}，保留英文 {}）；写入资源包 {} 条。",
                          dictionary_.files.size(), dictionary_.counts.texts, dictionary_.counts.from_author,
                          dictionary_.counts.from_memory, dictionary_.counts.from_ai, dictionary_.counts.english,
                          table.size()));
  // Checked after the log line, so the counts are reported even when no translation was taken and
  // the pack gets no file.
  if (table.empty()) return {};
  return {PackFile{std::string(kDictionaryPackFile), json::to_pretty_text(json::Value(std::move(table)), "\n", 2)}};
}

void MenusSource::write_instance(InstanceFiles& files) {
  std::size_t written = 0;
  for (const MenuFile& file : files_) {
    const std::optional<std::string> text = chinese_text(file);
    if (!text) continue;
    // Only writes that report success are counted, so the number logged may be lower than the
    // number of files with a translation.
    if (files.write(file.chinese_path(), *text)) ++written;
  }
  if (!files_.empty()) {
    MenuFileCounts total;
    for (const MenuFile& f : files_) {
      total.texts += f.counts.texts;
      total.from_author += f.counts.from_author;
      total.from_memory += f.counts.from_memory;
      total.from_ai += f.counts.from_ai;
      total.english += f.counts.english;
    }
    log::info(fmt::format("FancyMenu 菜单文本：{} 个 en_us.local，{} 条文本（作者自带汉化 {}，翻译记忆 {}，AI 翻译 {}，保留英文 {}）；写入 zh_cn.local {} 个。",
                          files_.size(), total.texts, total.from_author, total.from_memory, total.from_ai,
                          total.english, written));
  }
}

// Builds the report from the stored counts in stages: only the names when no instance was read,
// the same with an empty unreadable list when no menu file was found, and otherwise rows, totals,
// notes and summary.
ContentCoverage MenusSource::coverage() const {
  ContentCoverage out;
  out.id = "menus";
  out.title = "菜单文本 (FancyMenu)";
  out.row_label = "文件";
  if (!read_) return out;
  out.unreadable = unreadable_;
  // unreadable_ is part of the test, so an instance whose only menu files failed to read still
  // gets a report.
  if (files_.empty() && dictionary_.files.empty() && unreadable_.empty()) return out;
  out.columns = {{"texts", "文本"},
                 {"from_author_chinese", "作者自带汉化"},
                 {"from_memory", "翻译记忆"},
                 {"from_ai", "AI 翻译"},
                 {"english", "保留英文"}};
  MenuFileCounts total;
  // Adds the row and raises the totals in one step, so the totals cover exactly the rows shown.
  // The values must keep the order of out.columns. With 10 texts, 3 from the author, 2 from
  // memory, 4 from AI and 1 English, the Chinese share is 9 of 10.
  auto add_row = [&](std::string name, std::string kind, const MenuFileCounts& c) {
    CoverageRow row;
    row.name = std::move(name);
    row.kind = std::move(kind);
    row.values = {c.texts, c.from_author, c.from_memory, c.from_ai, c.english};
    row.share_total = c.texts;
    row.share_chinese = c.from_author + c.from_memory + c.from_ai;
    row.detail = std::to_string(c.texts) + " 条文本：" +
                 counts_text({{"作者自带汉化", c.from_author}, {"翻译记忆", c.from_memory}, {"AI 翻译", c.from_ai},
                              {"保留英文", c.english}});
    out.rows.push_back(std::move(row));
    total.texts += c.texts;
    total.from_author += c.from_author;
    total.from_memory += c.from_memory;
    total.from_ai += c.from_ai;
    total.english += c.english;
  };
  for (const MenuFile& f : files_) add_row(f.english_path(), "FancyMenu", f.counts);
  // The newest FancyMenu's files make one dictionary: one row, named by its files.
  if (!dictionary_.files.empty())
    add_row(dictionary_.files.size() == 1 ? dictionary_.files.front()
                                          : dictionary_.files.front() + " 等 " + std::to_string(dictionary_.files.size()) + " 个文件",
            "FancyMenu (新版)", dictionary_.counts);
  // With a single row the totals would only repeat it.
  if (out.rows.size() > 1) {
    CoverageRow t;
    t.name = "合计";
    t.values = {total.texts, total.from_author, total.from_memory, total.from_ai, total.english};
    t.share_total = total.texts;
    t.share_chinese = total.from_author + total.from_memory + total.from_ai;
    out.totals = std::move(t);
  }
  // Each note depends on its own kind of file being present, so the report explains only the
  // formats this instance uses.
  if (!files_.empty())
    out.notes.push_back(
      "FancyMenu 的菜单文本 (config/fancymenu/custom_locals/<文件夹>/en_us.local)：在同一文件夹写入 zh_cn.local（实例文件，可还原），"
      "游戏语言为简体中文时显示；整合包作者自带的 zh_cn.local 原样保留，只在末尾补上它缺少的条目。");
  if (!dictionary_.files.empty())
    out.notes.push_back(
        "新版 FancyMenu 的菜单文本 (custom_locals 下的 en_us.json / .lang / .properties)：译文写入资源包 "
        "(assets/varnel_menus/lang/zh_cn.json)，不改动实例文件；作者自带的 zh_cn 文件中已有的条目留给它。");
  // Counts every en_us dictionary file although they share one row: two .local files and three
  // dictionary files make 5 files in 3 rows.
  const std::size_t file_count = files_.size() + dictionary_.files.size();
  out.summary_line = fmt::format("菜单文本 (FancyMenu): {} 个文件, {} 条文本; 作者自带汉化 {}, 翻译记忆 {}, AI 翻译 {}, 保留英文 {}",
                                 file_count, total.texts, total.from_author, total.from_memory, total.from_ai,
                                 total.english);
  out.window_lines.push_back(fmt::format("菜单文本 (FancyMenu)：{} 个文件，{} 条文本；{}", file_count, total.texts,
                                         counts_text({{"作者自带汉化", total.from_author},
                                                      {"翻译记忆", total.from_memory},
                                                      {"AI 翻译", total.from_ai},
                                                      {"保留英文", total.english}})));
  if (!unreadable_.empty())
    out.window_lines.push_back("无法读取的菜单文本文件 " + std::to_string(unreadable_.size()) + " 个（见日志）");
  return out;
}

}  // namespace varnel
