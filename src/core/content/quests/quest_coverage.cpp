/*
 * Turns the counts of one quest book into the coverage form that the renderers share: a JSON
 * member, a table row, notes, a summary line and window lines. quests_coverage fills the JSON
 * member first, since it is wanted even without an instance, and then builds the rest according to
 * the layout. The counts are taken as given; nothing here reads quest files.
 */
#include "core/content/quests/quest_coverage.h"

#include <cstdio>
#include <utility>

#include "utils/settings.h"

namespace varnel {

namespace {

std::string number(std::size_t n) { return std::to_string(n); }

// key_references and language_keys are left out on purpose of form: this member keeps the shape of
// the report's first version, so newer counts appear only in the notes and lines below.
json::Value v1_member(const QuestCoverage& q) {
  json::Object o;
  o.set("layout", q.layout);
  o.set("fields", q.fields);
  o.set("chinese", q.chinese());
  o.set("from_author_chinese", q.from_author);
  o.set("from_memory", q.from_memory);
  o.set("from_ai", q.from_ai);
  o.set("english", q.english);
  o.set("inline_left_alone", q.left_alone);
  json::Array unreadable;
  for (const std::string& f : q.unreadable) unreadable.emplace_back(f);
  o.set("unreadable_files", std::move(unreadable));
  return json::Value(std::move(o));
}

std::string option_text(std::string_view key) {
  const SettingSpec* spec = find_setting(key);
  // A key without a setting is shown as the bare key, so the sentence built around it still reads.
  if (!spec) return std::string(key);
  return "“" + std::string(spec->label) + "” (" + std::string(spec->option_name) + ")";
}

}  // namespace

std::string inline_quest_options_text() {
  return option_text("rewrite_inline_quests") + " 或 " + option_text("quest_language_keys");
}

ContentCoverage quests_coverage(const QuestCoverage& q, bool with_instance) {
  ContentCoverage out;
  out.id = "quests";
  out.title = "任务书";
  out.row_label = "文件夹";
  out.v1_member = "quests";
  out.v1_value = v1_member(q);
  if (!with_instance) return out;

  const bool is_inline = q.layout == "inline";
  const char* unit = is_inline ? "文本字段" : "条目";
  out.unreadable = q.unreadable;
  out.unreadable_label = "无法解析的任务文件";
  if (!q.unreadable.empty())
    out.window_lines.push_back("无法解析的任务文件 " + number(q.unreadable.size()) + " 个（见日志）");
  // Files that could not be read are already recorded above, so they are reported even when no
  // layout was found.
  if (q.layout.empty()) {
    out.notes.push_back("实例中没有任务书 (config/ftbquests/quests)。");
    out.window_lines.insert(out.window_lines.begin(), "任务书：实例中没有任务书");
    return out;
  }

  out.columns = {{"fields", unit},
                 {"from_author_chinese", "作者自带汉化"},
                 {"from_memory", "翻译记忆"},
                 {"from_ai", "AI 翻译"},
                 {"english", "保留英文"}};
  CoverageRow row;
  row.name = "config/ftbquests/quests";
  row.values = {q.fields, q.from_author, q.from_memory, q.from_ai, q.english};
  // Columns and values are matched by position, so each column pushed here needs its value pushed
  // in the same order.
  if (is_inline) {
    out.columns.push_back({"inline_left_alone", "未改写（内嵌文本）"});
    row.values.push_back(q.left_alone);
    out.columns.push_back({"key_references", "引用语言键"});
    row.values.push_back(q.key_references);
  }
  // The share covers only fields the quest book itself could translate: 100 fields with 20 left
  // alone and 5 key references give a total of 75. The subtraction is unsigned, so `fields` must
  // include both of the other counts.
  row.share_total = q.fields - q.left_alone - q.key_references;
  row.share_chinese = q.chinese();
  row.detail = number(q.fields) + " 个" + unit;
  out.rows.push_back(std::move(row));

  // Inline texts no option translates: how many, and the options that would.
  const std::string left_english =
      q.left_alone > 0 ? number(q.left_alone) + " 个任务文本保留英文；开启 " + inline_quest_options_text() + " 即可汉化" : "";
  std::string note = is_inline ? "旧版任务书：文本写在任务文件中" : "新版任务书：语言文件 lang/zh_cn";
  if (q.left_alone > 0) note += "；" + left_english;
  if (q.key_references > 0)
    note += "；" + number(q.key_references) + " 个文本字段引用整合包的语言键（{键名}），随语言文件一同翻译";
  if (q.language_keys > 0)
    note += "；文本已改为 " + number(q.language_keys) + " 个语言键（varnel_quests.*，随游戏语言切换）：英文在 " +
            q.keys_english_in + "，中文在资源包";
  out.notes.push_back(std::move(note));

  // Seven counts of up to 20 digits and about 100 bytes of UTF-8 text stay well below 512 bytes;
  // the optional parts are appended to the string afterwards.
  char line[512];
  std::snprintf(line, sizeof line, "任务书: %zu 个%s; 作者自带汉化 %zu, 翻译记忆 %zu, AI 翻译 %zu, 保留英文 %zu, 未改写 %zu",
                q.fields, unit, q.from_author, q.from_memory, q.from_ai, q.english, q.left_alone);
  out.summary_line = line;
  if (q.language_keys > 0) out.summary_line += "; 语言键 " + number(q.language_keys);
  if (q.key_references > 0) out.summary_line += "; 引用整合包语言键 " + number(q.key_references) + "（随语言文件翻译）";
  if (q.left_alone > 0) out.summary_line += "; " + left_english;
  std::string window;
  // When inline texts were left alone, the window names the options to turn on in place of the
  // counts, which the summary line still gives.
  if (is_inline && q.left_alone > 0) {
    window = "任务书（旧版，文本在任务文件中）：" + left_english;
  } else {
    window = std::string("任务书（") + (is_inline ? "旧版，文本在任务文件中" : "语言文件") + "）：" +
             number(q.fields) + " 个" + unit + "；作者自带汉化 " + number(q.from_author) + "，翻译记忆 " +
             number(q.from_memory) + "，AI 翻译 " + number(q.from_ai) + "，保留英文 " + number(q.english);
    if (q.language_keys > 0) window += "；语言键 " + number(q.language_keys) + "（随游戏语言切换）";
  }
  if (q.key_references > 0) window += "；另有 " + number(q.key_references) + " 个引用整合包的语言键，随语言文件翻译";
  // Goes in at the front because the line about unreadable files may already be there, and the
  // quest book's main line has to come before it.
  out.window_lines.insert(out.window_lines.begin(), std::move(window));
  return out;
}

}  // namespace varnel
