// What a content source (guide books, a quest book, and whatever kind of
// text comes next) tells about its part of a run, in one form that the
// report's page and JSON, the command line's summary and the window's
// coverage tab all render the same way. A source fills it; no renderer knows
// which sources exist or what their counts mean.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/json.h"

namespace varnel {

// One count of a row: its name in the JSON and its label on the page.
struct CoverageColumn {
  std::string key;    // "files", "from_ai"
  std::string label;  // "文件", "AI 翻译"
  // Shown in the page's table; false: a detail the JSON carries alone.
  bool on_page = true;
};

// A community file that no longer fits the text it was made for, with why.
struct CoverageStaleFile {
  std::string path;
  std::string pack;
  std::string reason;
};

// One row: a book, a quest book, a file of texts.
struct CoverageRow {
  // The namespace (mod) the row belongs to; the window shows the row in that
  // mod's line. Empty: it belongs to the pack or the instance as a whole.
  std::string ns;
  std::string name;
  std::string kind;                 // a label of its kind, shown as it is; empty: none
  std::vector<std::size_t> values;  // one per column, in the columns' order
  // The share in Chinese: of `share_total` things a pack can give in
  // Chinese, `share_chinese` are. `no_share_text` says why a row with
  // nothing a pack can give has no share ("语言键").
  std::size_t share_total = 0;
  std::size_t share_chinese = 0;
  std::string no_share_text;
  // One plain sentence of its counts, for tooltips ("5 个文件：社区汉化 2").
  std::string detail;
  std::vector<CoverageStaleFile> stale_files;

  // "ns:name", or the name alone without a namespace.
  std::string display_name() const { return ns.empty() ? name : ns + ":" + name; }
};

struct ContentCoverage {
  std::string id;         // "books": the JSON's name of the source and the page's table class
  std::string title;      // "指南书": the page's heading
  std::string row_label;  // the heading of the rows' name column ("书")
  std::vector<CoverageColumn> columns;
  std::vector<CoverageRow> rows;
  std::optional<CoverageRow> totals;  // a sum row under the table; none for a single row
  // Files of the source that could not be read, with how the page names them.
  std::vector<std::string> unreadable;
  std::string unreadable_label = "无法读取的文件";
  // Plain sentences shown under the page's table.
  std::vector<std::string> notes;
  // The command line's line after a run; empty: the source prints none.
  std::string summary_line;
  // Lines under the window's coverage table.
  std::vector<std::string> window_lines;
  // The member the source had in the first version of the report's JSON,
  // kept as it was for the readers of that version; empty name: none.
  std::string v1_member;
  json::Value v1_value;

  // Whether the page has anything to show of it.
  bool has_content() const { return !rows.empty() || !notes.empty() || !unreadable.empty(); }
};

// "label n" for each count that is not zero, joined by "，" ("社区汉化 2，AI 翻译 1"):
// how every count sentence of the report and the window is written.
std::string counts_text(std::initializer_list<std::pair<const char*, std::size_t>> counts);

}  // namespace varnel
