/*
 * Builds the coverage report of a run as one RunReport and renders it twice, as JSON and as an
 * HTML page. start_report makes a row per namespace, record_decisions fills the rows with the key
 * counts of the decision stage, and record_ai_outcomes then moves queued keys to the counter of
 * their outcome. The calls must come in that order, because the last step only takes keys out of
 * the queued count that the second one set. Totals, shares and sorting are computed from the rows
 * on demand, so both texts rest on the same numbers.
 */
#include "core/writing/run_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "utils/file_utils.h"
#include "utils/json.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace varnel {

// ------------------------------------------------------------ the model ----

double KeyCounts::percent_chinese() const {
  // Keys with an empty English text are left out of the base: with 200 keys, 20 of them empty, and
  // 90 in Chinese, the share is 90 of 180, so 50%. empty_text must not exceed keys, as the
  // counters are unsigned.
  const std::size_t translatable = keys - empty_text;
  // A namespace with no keys, or only empty ones, counts as complete. Callers that show an
  // unreadable namespace must therefore check english_unreadable themselves, since it can end up
  // here with no keys at all.
  if (translatable == 0) return 100.0;
  return 100.0 * static_cast<double>(chinese()) / static_cast<double>(translatable);
}

// Adds field by field. A counter that has no line here would be missing from the totals, the
// legend and the total bar.
void KeyCounts::add(const KeyCounts& o) {
  keys += o.keys;
  from_mod_chinese += o.from_mod_chinese;
  from_kubejs += o.from_kubejs;
  from_community += o.from_community;
  from_memory += o.from_memory;
  from_ai += o.from_ai;
  empty_text += o.empty_text;
  no_ai_key += o.no_ai_key;
  ai_batch_failed += o.ai_batch_failed;
  format_check_failed += o.format_check_failed;
  ai_stopped += o.ai_stopped;
  ai_unchanged += o.ai_unchanged;
  ai_cut_off += o.ai_cut_off;
}

// Sums the rows anew on every call, so nothing has to be kept in step when rows change. A share
// taken from the sum is weighted by keys: 10 of 10 in one namespace and 0 of 90 in another give
// 10%, not 50%.
KeyCounts RunReport::totals() const {
  KeyCounts total;
  for (const NamespaceCoverage& ns : namespaces) total.add(ns.counts);
  return total;
}

// Rows without keys exist because start_report makes one for every namespace that has a format,
// before any key is counted.
std::size_t RunReport::namespaces_with_keys() const {
  return static_cast<std::size_t>(
      std::count_if(namespaces.begin(), namespaces.end(), [](const auto& ns) { return ns.counts.keys > 0; }));
}

// The order must match kCoverageSegments, because bar_html and the legend look up colour and label
// by the same index. Empty texts are taken out of the English count to form their own last
// segment, so that no key is shown twice: 30 English keys with 5 empty ones become 25 and 5.
std::array<std::size_t, kCoverageSegmentCount> segment_counts(const KeyCounts& c) {
  return {c.from_mod_chinese, c.from_kubejs, c.from_community, c.from_memory, c.from_ai, c.english() - c.empty_text,
          c.empty_text};
}

// Rows come in the order of namespace_formats and start with default counts. A namespace without a
// source entry still gets a row, holding just its name and format.
RunReport start_report(const AggregationResult& sources) {
  RunReport report;
  report.namespaces.reserve(sources.namespace_formats.size());
  for (const auto& [ns, format] : sources.namespace_formats) {
    NamespaceCoverage row;
    row.name = ns;
    row.format = format;
    if (const NamespaceSource* source = sources.namespace_sources.find(ns)) {
      row.english_archive = source->english_archive;
      row.archives = source->archives;
      row.english_unreadable = source->english_unreadable;
      row.kubejs_english = source->kubejs_english;
      row.kubejs_changed = source->kubejs_changed;
      // Not shown directly: record_decisions uses it as the upper limit when it splits the Chinese
      // keys between the mods and KubeJS.
      row.kubejs_chinese = source->kubejs_chinese;
    }
    report.namespaces.push_back(std::move(row));
  }
  report.unreadable_files = sources.unreadable_files;
  report.kubejs_script_objects = sources.kubejs_script_objects;
  report.kubejs_script_unresolved = sources.kubejs_script_unresolved;
  return report;
}

namespace {

// Row index by namespace name.
std::unordered_map<std::string_view, std::size_t> row_index(RunReport& report) {
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(report.namespaces.size());
  // Should two rows have the same name, emplace keeps the first, and later counts go to that one.
  for (std::size_t i = 0; i < report.namespaces.size(); ++i) index.emplace(report.namespaces[i].name, i);
  return index;
}

}  // namespace

// Assigns the counts instead of adding to them, so a second call with the same decision leaves the
// same numbers. It also resets no_ai_key to the full queue, which is why it cannot follow
// record_ai_outcomes.
void record_decisions(RunReport& report, const DecisionResult& decision) {
  const auto index = row_index(report);
  for (const auto& [ns, decided] : decision.namespace_counts) {
    auto it = index.find(ns);
    // Every namespace with keys was claimed by its English file; a row for
    // one that somehow was not keeps every key counted all the same.
    NamespaceCoverage* row = nullptr;
    if (it != index.end()) {
      row = &report.namespaces[it->second];
    } else {
      report.namespaces.push_back(NamespaceCoverage{std::string(ns), "json", {}, {}, false, {}});
      row = &report.namespaces.back();
    }
    KeyCounts& c = row->counts;
    c.keys = decided.keys;
    // The KubeJS Chinese was merged over the mods' own, so its keys are among these.
    c.from_kubejs = std::min(row->kubejs_chinese, decided.from_mod_chinese);
    // With 100 Chinese keys and a KubeJS count of 30, the split is 30 and 70. With a KubeJS count
    // of 120, the minimum above gives 100 and 0, which keeps this subtraction from going below
    // zero.
    c.from_mod_chinese = decided.from_mod_chinese - c.from_kubejs;
    c.from_community = decided.from_community;
    c.empty_text = decided.nothing_to_translate;
    // Every queued key starts out as lacking an API key. If the AI stage never runs, that is
    // already the final answer; otherwise record_ai_outcomes moves the keys on one at a time.
    c.no_ai_key = decided.queued;
  }
}

// Moves one key from no_ai_key to another counter for each outcome, so the sum over a row does not
// change. With 5 queued keys and the outcomes translated three times, batch_failed once and no_key
// once, the row ends with from_ai 3, ai_batch_failed 1 and no_ai_key 1.
void record_ai_outcomes(RunReport& report, const std::vector<AiItem>& items,
                        const std::vector<AiOutcome>& outcomes) {
  const auto index = row_index(report);
  // Items and outcomes belong together by position. If the lists differ in length, the surplus is
  // ignored, and queued keys without an outcome stay under no_ai_key.
  const std::size_t n = std::min(items.size(), outcomes.size());
  // The pointer stays valid through the loop because nothing in it adds or removes rows.
  NamespaceCoverage* row = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    const AiItem& item = items[i];
    if (!item.is_language_key()) continue;  // content sources count their own texts
    // The queue is grouped by namespace, so the last row found is usually right.
    if (!row || row->name != item.namespace_) {
      auto it = index.find(item.namespace_);
      // An item of a namespace without a row is passed over and counted nowhere. The remembered
      // row is kept, since its name is compared again for the next item.
      if (it == index.end()) continue;
      row = &report.namespaces[it->second];
    }
    KeyCounts& c = row->counts;
    if (outcomes[i] == AiOutcome::no_key) continue;  // counted so already
    if (c.no_ai_key == 0) continue;                   // never more outcomes than queued keys
    --c.no_ai_key;
    switch (outcomes[i]) {
      case AiOutcome::translated: ++c.from_ai; break;
      case AiOutcome::from_memory: ++c.from_memory; break;
      // Also a stored answer that is the English text itself: it was the
      // service's unchanged answer in an earlier run.
      case AiOutcome::unchanged: ++c.ai_unchanged; break;
      case AiOutcome::batch_failed: ++c.ai_batch_failed; break;
      case AiOutcome::format_check_failed: ++c.format_check_failed; break;
      case AiOutcome::stopped: ++c.ai_stopped; break;
      case AiOutcome::cut_off: ++c.ai_cut_off; break;
      case AiOutcome::no_key: break;
    }
  }
}

// The result points into report.namespaces, so the report must outlive it and its rows must not be
// added to, removed or moved meanwhile.
std::vector<const NamespaceCoverage*> worst_first(const RunReport& report) {
  std::vector<const NamespaceCoverage*> rows;
  rows.reserve(report.namespaces.size());
  for (const auto& ns : report.namespaces) rows.push_back(&ns);
  std::stable_sort(rows.begin(), rows.end(), [](const NamespaceCoverage* a, const NamespaceCoverage* b) {
    // Unreadable namespaces lead regardless of their share. One without any counted keys has a
    // share of 100 and would otherwise sink to the end of the table.
    if (a->english_unreadable != b->english_unreadable) return a->english_unreadable;
    const double pa = a->counts.percent_chinese(), pb = b->counts.percent_chinese();
    // Compares the unrounded shares, so 99.91 comes before 99.96 although the page shows both as
    // 99.9%.
    if (pa != pb) return pa < pb;
    // At equal shares the namespace with more keys comes first: 500 untranslated keys rank above 3
    // untranslated ones. The name settles what is left and makes the order independent of the row
    // order.
    if (a->counts.keys != b->counts.keys) return a->counts.keys > b->counts.keys;
    return a->name < b->name;
  });
  return rows;
}

// ------------------------------------------------------------- the texts ----

namespace {

// Any bytes as valid UTF-8 (a malformed sequence becomes U+FFFD); with
// `for_xml`, control characters that XML does not allow become U+FFFD too.
std::string clean_text(std::string_view s, bool for_xml) {
  // Text that needs no change is copied in one go; the character loop below is only for text with
  // something to replace.
  if (text::is_valid_utf8(s)) {
    if (!for_xml) return std::string(s);
    if (std::none_of(s.begin(), s.end(), [](char c) {
          return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r';
        }))
      return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    // decode_one moves pos past what it has read, so the piece is exactly the bytes behind this
    // character. The loop ends only because pos advances.
    const char32_t c = text::decode_one(s, pos);
    const std::string_view piece = s.substr(start, pos - start);
    const bool control = c < 0x20 && c != '\t' && c != '\n' && c != '\r';
    // Judged by the bytes of the piece, not by the decoded value alone. One U+FFFD takes the place
    // of all the bytes that were read in this step.
    if (!text::is_valid_utf8(piece) || (for_xml && (control || c == 0xFFFE || c == 0xFFFF)))
      out += "\xEF\xBF\xBD";
    else
      out += piece;
  }
  return out;
}

// For strings that come from files, paths or archives and so may hold any bytes. Control
// characters are kept, since JSON can carry them as escapes.
json::Value text_value(std::string_view s) { return json::Value(clean_text(s, false)); }

// A share with two decimals, as a JSON number.
json::Value rounded(double v) { return json::Value(std::round(v * 100.0) / 100.0); }

// Used for the totals and for each namespace row, so both have the same member names. A new
// counter needs a line here as well as in KeyCounts::add.
json::Object counts_object(const KeyCounts& c) {
  json::Object o;
  o.set("keys", c.keys);
  o.set("chinese", c.chinese());
  o.set("english", c.english());
  // Rounded to the nearest hundredth, so 2 of 3 keys give 66.67. The page's percent_text rounds
  // down to tenths and shows 66.6% for the same row.
  o.set("percent_chinese", rounded(c.percent_chinese()));
  o.set("from_mod_chinese", c.from_mod_chinese);
  o.set("from_kubejs", c.from_kubejs);
  o.set("from_community", c.from_community);
  o.set("from_memory", c.from_memory);
  o.set("from_ai", c.from_ai);
  // Empty texts are listed among the causes although percent_chinese leaves them out. A row can
  // therefore have a share of 100 and still show English keys here.
  json::Object causes;
  causes.set("empty_text", c.empty_text);
  causes.set("no_ai_key", c.no_ai_key);
  causes.set("ai_batch_failed", c.ai_batch_failed);
  causes.set("format_check_failed", c.format_check_failed);
  causes.set("ai_stopped", c.ai_stopped);
  causes.set("ai_unchanged", c.ai_unchanged);
  causes.set("ai_cut_off", c.ai_cut_off);
  o.set("english_by_cause", std::move(causes));
  return o;
}

json::Array text_array(const std::vector<std::string>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const auto& s : items) a.push_back(text_value(s));
  return a;
}

}  // namespace

namespace {

// Every text of a value as valid UTF-8 (a source's strings come from files).
json::Value cleaned(json::Value v) {
  // Works down through objects and arrays by calling itself. Each child is moved out, cleaned and
  // put back in its own place, so the structure stays the same; numbers, booleans and null pass
  // through unchanged.
  if (v.is_string()) return text_value(v.as_string());
  if (json::Object* o = v.if_object())
    for (auto& [name, value] : *o) value = cleaned(std::move(value));
  if (v.is_array())
    for (json::Value& item : v.as_array()) item = cleaned(std::move(item));
  return v;
}

// Serves both the ordinary rows and the totals row of a content source. Values belong to the
// columns by position: with three columns and the values 4 and 2, the third count is written as 0,
// and values beyond the last column are ignored.
json::Object coverage_row_object(const ContentCoverage& c, const CoverageRow& row) {
  json::Object o;
  o.set("namespace", text_value(row.ns));
  o.set("name", text_value(row.name));
  o.set("kind", text_value(row.kind));
  json::Object counts;
  for (std::size_t i = 0; i < c.columns.size(); ++i)
    counts.set(c.columns[i].key, i < row.values.size() ? row.values[i] : std::size_t{0});
  o.set("counts", std::move(counts));
  o.set("share_total", row.share_total);
  o.set("share_chinese", row.share_chinese);
  json::Array stale;
  for (const CoverageStaleFile& f : row.stale_files) {
    json::Object s;
    s.set("path", text_value(f.path));
    s.set("pack", text_value(f.pack));
    s.set("reason", text_value(f.reason));
    stale.emplace_back(std::move(s));
  }
  o.set("stale_files", std::move(stale));
  return o;
}

// Writes every column, including those whose on_page is false; only content_html leaves these out.
json::Object content_object(const ContentCoverage& c) {
  json::Object o;
  o.set("id", c.id);
  o.set("title", text_value(c.title));
  json::Array columns;
  for (const CoverageColumn& col : c.columns) {
    json::Object k;
    k.set("key", col.key);
    k.set("label", text_value(col.label));
    columns.emplace_back(std::move(k));
  }
  o.set("columns", std::move(columns));
  json::Array rows;
  for (const CoverageRow& row : c.rows) rows.emplace_back(coverage_row_object(c, row));
  o.set("rows", std::move(rows));
  // The member is written in any case, with a default value when the source has no totals, so a
  // reader can rely on finding it.
  o.set("totals", c.totals ? json::Value(coverage_row_object(c, *c.totals)) : json::Value());
  o.set("unreadable_files", text_array(c.unreadable));
  o.set("notes", text_array(c.notes));
  o.set("summary", text_value(c.summary_line));
  return o;
}

}  // namespace

// Keeps the order of report.content. Sources with an empty line are skipped, so there can be fewer
// lines than sources.
std::vector<std::string> summary_lines(const RunReport& report) {
  std::vector<std::string> lines;
  for (const ContentCoverage& c : report.content)
    if (!c.summary_line.empty()) lines.push_back(c.summary_line);
  return lines;
}

std::string report_json_text(const RunReport& report) {
  json::Object root;
  root.set("report_version", 1);
  root.set("generated_at", text_value(report.generated_at));
  root.set("mods_dir", text_value(report.mods_dir));
  root.set("output_dir", text_value(report.output_dir));
  root.set("community_packs", text_array(report.community_packs));

  // The totals are the same members as in a namespace row, plus three counts of their own.
  // namespaces counts all rows, namespaces_with_keys only those with at least one key.
  json::Object totals = counts_object(report.totals());
  totals.set("namespaces", report.namespaces.size());
  totals.set("namespaces_with_keys", report.namespaces_with_keys());
  totals.set("unreadable_files", report.unreadable_files.size());
  root.set("totals", std::move(totals));
  root.set("kubejs_script_objects", report.kubejs_script_objects);
  root.set("kubejs_script_unresolved", report.kubejs_script_unresolved);

  // Milliseconds are enough for a stage's time.
  auto ms = [](double s) { return json::Value(std::round(s * 1000.0) / 1000.0); };
  // The values remain seconds, cut to three decimals: 1.23456 is written as 1.235.
  json::Object st;
  st.set("aggregation_seconds", ms(report.seconds.aggregation));
  st.set("decision_seconds", ms(report.seconds.decision));
  st.set("translation_seconds", ms(report.seconds.translation));
  st.set("building_seconds", ms(report.seconds.building));
  root.set("stages", std::move(st));

  // Written even when the AI stage did not run; "ran" tells a skipped stage from one that had zero
  // counts.
  json::Object ai;
  ai.set("ran", report.ai_stage_ran);
  ai.set("texts_queued", report.texts_queued);
  ai.set("texts_sent", report.texts_sent);
  ai.set("batches", report.batches);
  ai.set("requests_sent", report.requests_sent);
  ai.set("requests_retried", report.requests_retried);
  ai.set("halvings", report.halvings);
  ai.set("learned_batch_size", report.learned_batch_size);
  json::Object glossary;
  glossary.set("used", report.glossary_used);
  glossary.set("terms_collected", report.glossary_terms_collected);
  glossary.set("user_terms", report.glossary_user_terms);
  glossary.set("game_terms", report.glossary_game_terms);
  glossary.set("game_assets", report.game_assets_source);
  glossary.set("ai_names_added", report.glossary_ai_names);
  glossary.set("batches_with_glossary", report.glossary_batches);
  ai.set("glossary", std::move(glossary));
  root.set("ai", std::move(ai));

  // The sources' members of the report's first version, as they were.
  for (const ContentCoverage& c : report.content)
    if (!c.v1_member.empty()) root.set(c.v1_member, cleaned(c.v1_value));
  // A source with a v1_member appears twice in the file: under that name at the top level in its
  // own shape, and here in the shape shared by all sources.
  json::Array content;
  for (const ContentCoverage& c : report.content) content.emplace_back(content_object(c));
  root.set("content", std::move(content));

  root.set("instance_dir", text_value(report.instance_dir));
  root.set("game_version", text_value(report.game_version));
  root.set("game_version_source", text_value(report.game_version_source));
  root.set("instance_files_written", text_array(report.instance_files_written));
  root.set("installed_pack", text_value(report.installed_pack));

  json::Array namespaces;
  namespaces.reserve(report.namespaces.size());
  for (const NamespaceCoverage& ns : report.namespaces) {
    json::Object o;
    o.set("namespace", text_value(ns.name));
    o.set("format", ns.format);
    o.set("english_archive", text_value(ns.english_archive));
    o.set("archives", text_array(ns.archives));
    o.set("english_unreadable", ns.english_unreadable);
    o.set("kubejs_english", ns.kubejs_english);
    o.set("kubejs_changed_english", ns.kubejs_changed);
    // Lays the counts flat into the row beside its name and files. This has to come before the
    // percent_chinese of an unreadable namespace is set, or the share from the counts would
    // replace that 0.
    for (auto& [name, value] : counts_object(ns.counts)) o.set(name, std::move(value));
    // Nothing of it could be read: no share to speak of, not a complete one.
    if (ns.english_unreadable) o.set("percent_chinese", 0);
    namespaces.emplace_back(std::move(o));
  }
  root.set("namespaces", std::move(namespaces));

  json::Array unreadable;
  for (const UnreadableFile& f : report.unreadable_files) {
    json::Object o;
    o.set("file", text_value(f.file));
    o.set("source", f.source);
    o.set("reason", text_value(f.reason));
    unreadable.emplace_back(std::move(o));
  }
  root.set("unreadable_files", std::move(unreadable));
  return json::to_pretty_text(json::Value(std::move(root)), text::kLineEnding);
}

namespace {

// Text for element content and attribute values.
std::string esc(std::string_view s) {
  // Cleaning comes first, so the loop below sees only valid UTF-8 and can go byte by byte: the
  // four characters it looks for never occur inside a multi-byte sequence.
  const std::string clean = clean_text(s, true);
  std::string out;
  out.reserve(clean.size());
  for (char c : clean) {
    // Each input character is handled once, so the ampersands of the inserted entities are not
    // escaped again. The single quote is left as it is; attribute values must therefore stand in
    // double quotes, as they do throughout the page.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string num(std::size_t n) { return std::to_string(n); }

// The text is cut at 63 characters by the buffer. snprintf takes the decimal sign from the C
// locale in force, and bar_html puts the result into CSS, which accepts only a point.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string percent_text(double p) {
  // 99.96 must not read as 100: only a complete mod shows 100%.
  double shown = std::floor(p * 10.0) / 10.0;
  // A complete namespace gives exactly 100.0%, while a very small share reads as 0.0%: 1 of 3000
  // keys is 0.033.
  return fixed(shown, 1) + "%";
}

// Goes into the page's style element unescaped, so it must not contain an ampersand or a less-than
// sign. The class names are the ones the functions below write. The segment colours are not here
// but come from kCoverageSegments as inline styles.
constexpr const char* kCss = R"(
body { font-family: "Noto Sans CJK SC", "WenQuanYi Micro Hei", "Microsoft YaHei", "PingFang SC", sans-serif;
       margin: 24px; color: #212529; background: #ffffff; font-size: 14px; }
h1 { font-size: 22px; margin: 0 0 4px 0; }
h2 { font-size: 17px; margin: 28px 0 8px 0; }
.meta { color: #6c757d; margin: 0 0 16px 0; word-break: break-all; }
.cards { display: flex; flex-wrap: wrap; gap: 12px; margin-bottom: 12px; }
.card { border: 1px solid #dee2e6; border-radius: 6px; padding: 8px 14px; min-width: 110px; }
.card .v { font-size: 20px; font-weight: bold; }
.card .l { color: #6c757d; font-size: 12px; }
.bar { display: flex; height: 12px; min-width: 160px; background: #f1f3f5; border-radius: 3px; overflow: hidden; }
.bar.big { height: 20px; }
.bar span { display: block; height: 100%; }
.legend { display: flex; flex-wrap: wrap; gap: 14px; margin: 6px 0 0 0; font-size: 12px; color: #495057; }
.legend i { display: inline-block; width: 10px; height: 10px; margin-right: 4px; border-radius: 2px; }
table { border-collapse: collapse; width: 100%; }
th, td { border-bottom: 1px solid #dee2e6; padding: 5px 8px; text-align: left; vertical-align: top; }
th { background: #f8f9fa; white-space: nowrap; cursor: default; }
th .s { color: #adb5bd; font-size: 11px; margin-left: 4px; }
th.sorted .s { color: #0d6efd; }
td.n { text-align: right; white-space: nowrap; font-variant-numeric: tabular-nums; }
td.why, td.files { font-size: 12px; color: #495057; }
td.files { word-break: break-all; }
tr.bad td.name { color: #c62828; }
tfoot td { font-weight: bold; background: #f8f9fa; }
.fmt { color: #868e96; font-size: 11px; }
.small { font-size: 12px; color: #495057; }
)";

std::string bar_html(const KeyCounts& c, bool big) {
  std::string out = big ? "<div class=\"bar big\">" : "<div class=\"bar\">";
  // Without keys the bar stays an empty grey strip, and the division below is never reached with
  // zero.
  if (c.keys > 0) {
    const auto counts = segment_counts(c);
    for (std::size_t i = 0; i < counts.size(); ++i) {
      if (counts[i] == 0) continue;
      // The base is all keys, empty texts included, unlike in percent_chinese. With 100 keys, 20
      // of them empty and 40 Chinese, the Chinese part fills 40% of the bar while the share beside
      // it reads 50.0%.
      const double width = 100.0 * static_cast<double>(counts[i]) / static_cast<double>(c.keys);
      out += "<span style=\"width:" + fixed(width, 3) + "%;background:" + kCoverageSegments[i].colour +
             "\" title=\"" + esc(kCoverageSegments[i].label) + " " + num(counts[i]) + "\"></span>";
    }
  }
  out += "</div>";
  return out;
}

std::string causes_html(const NamespaceCoverage& ns) {
  // Replaces the list of causes altogether, because the counts cannot explain a file that was
  // never read.
  if (ns.english_unreadable) return "英文语言文件无法读取";
  const KeyCounts& c = ns.counts;
  const std::pair<const char*, std::size_t> causes[] = {
      {"未提供 API 密钥", c.no_ai_key},       {"AI 批次失败", c.ai_batch_failed},
      {"格式检查未通过", c.format_check_failed}, {"AI 阶段提前停止", c.ai_stopped},
      {"AI 保留原文", c.ai_unchanged},         {"空文本", c.empty_text},
      {"回答被截断", c.ai_cut_off},
  };
  std::string out;
  // Causes with a count of zero are left out and the rest joined in the order above: 12 keys
  // without an API key and 3 empty texts give "未提供 API 密钥 12 · 空文本 3".
  for (const auto& [label, n] : causes) {
    if (n == 0) continue;
    if (!out.empty()) out += " · ";
    out += std::string(label) + " " + num(n);
  }
  return out.empty() ? "—" : out;
}

std::string kubejs_html(const NamespaceCoverage& ns) {
  if (ns.kubejs_english == 0 && ns.counts.from_kubejs == 0) return "—";
  // With 12 English texts, 3 of them changed, and 5 Chinese ones, the cell reads "英文 12（改写 3） · 汉化
  // 5". The separator is left out when the Chinese part stands alone.
  std::string out;
  if (ns.kubejs_english) out += "英文 " + num(ns.kubejs_english);
  if (ns.kubejs_changed) out += "（改写 " + num(ns.kubejs_changed) + "）";
  if (ns.counts.from_kubejs) out += std::string(out.empty() ? "" : " · ") + "汉化 " + num(ns.counts.from_kubejs);
  return out;
}

const char* source_label(std::string_view source) {
  if (source == "community") return "社区汉化包";
  if (source == "kubejs") return "KubeJS";
  // Any value other than the two above is shown as a mod, so a new kind of source needs its own
  // line here.
  return "模组";
}

// The files the run wrote into the instance, and how to undo them.
std::string instance_files_html(const RunReport& report) {
  std::string h = "<h2>写入实例的文件</h2>\n";
  if (report.instance_files_written.empty()) {
    h += "<p class=\"small\">本次运行没有写入实例文件。</p>\n";
  } else {
    h += "<ul class=\"small files\">\n";
    for (const std::string& f : report.instance_files_written) h += "<li>" + esc(f) + "</li>\n";
    h += "</ul>\n<p class=\"small\">原文件备份在实例的 .varnel/ 中；撤销：varnel-cli --instance \"" +
         esc(report.instance_dir) + "\" --restore，或窗口中的“还原实例”按钮。</p>\n";
  }
  return h;
}

// One content source's part: its rows with the columns it names, the
// totals last, then the community files that no longer fit, the files that
// could not be read and the source's notes.
std::string content_html(const ContentCoverage& c) {
  std::string h = "<h2>" + esc(c.title) + "</h2>\n";
  if (!c.rows.empty()) {
    // Decided once for the whole table, because the header, every row and the totals must agree on
    // whether the kind column exists.
    const bool kinds = std::any_of(c.rows.begin(), c.rows.end(), [](const CoverageRow& r) { return !r.kind.empty(); });
    h += "<table class=\"" + esc(c.id) + "\">\n<thead><tr><th>" + esc(c.row_label) + "</th>";
    if (kinds) h += "<th>类型</th>";
    for (const CoverageColumn& col : c.columns)
      if (col.on_page) h += "<th>" + esc(col.label) + "</th>";
    h += "</tr></thead>\n<tbody>\n";
    auto row = [&](const std::string& name, const std::string& kind, const CoverageRow& r) {
      h += "<tr>";
      h += "<td class=\"name\">" + esc(name) + "</td>";
      if (kinds) h += "<td>" + esc(kind) + "</td>";
      // Runs over hidden columns too, so that the index still matches the values. With the values
      // 5, 6 and 7 and the second column hidden, the row shows 5 and 7.
      for (std::size_t i = 0; i < c.columns.size(); ++i)
        if (c.columns[i].on_page) h += "<td class=\"n\">" + num(i < r.values.size() ? r.values[i] : 0) + "</td>";
      h += "</tr>\n";
    };
    for (const CoverageRow& r : c.rows) row(r.display_name(), r.kind, r);
    h += "</tbody>\n";
    if (c.totals) {
      h += "<tfoot>";
      // The empty kind still yields a cell when the table has that column, which keeps the numbers
      // below their headings.
      row("合计", "", *c.totals);
      h += "</tfoot>\n";
    }
    h += "</table>\n";
  }
  // Counted before anything is written, since the number stands in the summary ahead of the list
  // and the whole block is left out at zero.
  std::size_t stale = 0;
  for (const CoverageRow& r : c.rows) stale += r.stale_files.size();
  if (stale > 0) {
    h += "<details class=\"small\"><summary>已过时的社区汉化文件 " + num(stale) +
         " 个（与模组当前的英文不再相符，未采用）</summary>\n<ul class=\"files\">\n";
    for (const CoverageRow& r : c.rows)
      for (const CoverageStaleFile& f : r.stale_files)
        h += "<li>" + esc(r.display_name() + " " + f.path) + " — " + esc(f.pack) + "：" + esc(f.reason) + "</li>\n";
    h += "</ul>\n</details>\n";
  }
  for (const std::string& note : c.notes) h += "<p class=\"small\">" + esc(note) + "</p>\n";
  if (!c.unreadable.empty()) {
    h += "<p class=\"small\">" + esc(c.unreadable_label) + "：";
    for (std::size_t i = 0; i < c.unreadable.size(); ++i) h += (i ? "、" : "") + esc(c.unreadable[i]);
    h += "</p>\n";
  }
  return h;
}

// The label and the mark are inserted unescaped, so only fixed texts may be passed.
std::string sort_th(const char* label, bool sorted, const char* mark = "⇅") {
  return std::string(sorted ? "<th class=\"sorted\">" : "<th>") + label + "<span class=\"s\">" + mark +
         "</span></th>";
}

}  // namespace

std::string report_html_text(const RunReport& report) {
  const KeyCounts total = report.totals();
  std::string h;
  // Only an estimate to save reallocations; for 300 namespaces it reserves 274096 bytes. A longer
  // page simply grows the string.
  h.reserve(4096 + report.namespaces.size() * 900);
  // The page is written as XHTML, with the namespace on its root and empty elements closed. New
  // markup must stay well-formed, and text from outside has to go through esc.
  h += "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"zh-CN\">\n<head>\n";
  h += "<meta charset=\"utf-8\"/>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>\n";
  h += "<title>Varnel 汉化覆盖率报告</title>\n<style>" + std::string(kCss) + "</style>\n</head>\n<body>\n";

  h += "<h1>汉化覆盖率报告</h1>\n<p class=\"meta\">生成时间 " + esc(report.generated_at) + " · Mods 文件夹 " +
       esc(report.mods_dir) + " · 输出文件夹 " + esc(report.output_dir);
  if (!report.instance_dir.empty()) h += " · 实例文件夹 " + esc(report.instance_dir);
  if (!report.game_version.empty())
    h += " · 游戏版本 " + esc(report.game_version) + "（" + esc(report.game_version_source) + "）";
  h += "</p>\n";

  // Totals.
  h += "<h2>总计</h2>\n<div class=\"cards\">\n";
  // The value is escaped but the label is not, so labels must be fixed texts.
  auto card = [&](const std::string& value, const char* label) {
    h += "<div class=\"card\"><div class=\"v\">" + esc(value) + "</div><div class=\"l\">" + label + "</div></div>\n";
  };
  card(num(report.namespaces.size()), "命名空间");
  card(num(total.keys), "条目");
  card(percent_text(total.percent_chinese()), "汉化率");
  card(num(total.chinese()), "已汉化条目");
  card(num(total.english()), "保留英文");
  card(num(report.unreadable_files.size()), "无法读取的文件");
  h += "</div>\n" + bar_html(total, true) + "\n<div class=\"legend\">";
  // The legend names every segment, even those with zero keys, whereas the bar above leaves them
  // out. It therefore always explains every colour the bars of the table may use.
  const auto seg = segment_counts(total);
  for (std::size_t i = 0; i < seg.size(); ++i)
    h += std::string("<span><i style=\"background:") + kCoverageSegments[i].colour + "\"></i>" +
         kCoverageSegments[i].label + " " + num(seg[i]) + "</span>";
  h += "</div>\n";

  h += "<p class=\"small\">耗时：聚合 " + fixed(report.seconds.aggregation, 2) + " 秒 · 决策 " +
       fixed(report.seconds.decision, 2) + " 秒 · AI 翻译 " + fixed(report.seconds.translation, 2) +
       " 秒 · 写入 " + fixed(report.seconds.building, 2) + " 秒<br/>";
  // Three cases are told apart: the stage ran, texts were queued but the stage did not run, or
  // nothing was queued at all.
  if (report.ai_stage_ran) {
    h += "AI：发送 " + num(report.texts_sent) + " 条文本，" + num(report.batches) + " 批，请求 " +
         num(report.requests_sent) + " 次（其中重试 " + num(report.requests_retried) + " 次）";
    // The comparison also guards the subtraction: 500 queued and 420 sent texts give 80 unsent
    // ones.
    if (report.texts_queued > report.texts_sent)
      h += "；另有 " + num(report.texts_queued - report.texts_sent) + " 条排队文本因提前停止未发送";
    if (report.halvings > 0) h += "；回答被截断后拆半重发 " + num(report.halvings) + " 次";
    if (report.learned_batch_size > 0)
      h += "；按模型的输出上限，之后的批次每批 " + num(report.learned_batch_size) + " 条";
  } else if (report.texts_queued > 0) {
    h += "AI 翻译阶段未发送任何请求（" + num(report.texts_queued) + " 条文本排队）";
  } else {
    h += "AI 翻译阶段未运行";
  }
  // Independent of the branch above, so the glossary line can also appear after a stage that sent
  // nothing. It continues the same paragraph, which is closed only afterwards.
  if (report.glossary_used) {
    h += "<br/>术语表：收集 " + num(report.glossary_terms_collected) + " 条，用户术语 " +
         num(report.glossary_user_terms) + " 条，AI 译名加入 " + num(report.glossary_ai_names) + " 条，" +
         num(report.glossary_batches) + " 批带有术语表";
    if (!report.game_assets_source.empty())
      h += "；游戏自带汉化 " + num(report.glossary_game_terms) + " 条（来自 " + esc(report.game_assets_source) + "）";
  }
  h += "</p>\n";

  // Sources without content are left off the page, while report_json_text writes every source.
  for (const ContentCoverage& c : report.content)
    if (c.has_content()) h += content_html(c);
  if (!report.instance_dir.empty()) h += instance_files_html(report);

  // One row per namespace, worst-covered first.
  h += "<h2>各模组覆盖率（覆盖最差的在前）</h2>\n";
  if (report.kubejs_script_objects > 0 || report.kubejs_script_unresolved > 0)
    h += "<p class=\"small\">KubeJS 脚本：找到 " + num(report.kubejs_script_objects) + " 个物品/方块/流体，其中 " +
         num(report.kubejs_script_unresolved) + " 个无法确定 id 或名称（详见日志）；其名称计入下表 KubeJS 列的英文。</p>\n";
  h += "<table class=\"mods\">\n<thead><tr>";
  h += sort_th("模组（命名空间）", false) + sort_th("条目", false) + sort_th("汉化率", true, "▲") +
       "<th>来源</th><th>KubeJS</th>" + sort_th("保留英文", false) + "<th>保留英文的原因</th><th>来自文件</th>";
  h += "</tr></thead>\n<tbody>\n";
  // Each row has eight cells in the order of the header, and the footer fills its unused columns
  // with empty cells. A column added or removed has to be changed in all three places.
  for (const NamespaceCoverage* ns : worst_first(report)) {
    const KeyCounts& c = ns->counts;
    h += ns->english_unreadable ? "<tr class=\"ns bad\">" : "<tr class=\"ns\">";
    h += "<td class=\"name\">" + esc(ns->name) + "<div class=\"fmt\">" + esc(ns->format) + "</div></td>";
    h += "<td class=\"n\">" + num(c.keys) + "</td>";
    // A dash instead of a number, because percent_chinese could call an unreadable namespace
    // complete. The JSON report writes 0 in this case.
    h += "<td class=\"n\">" + (ns->english_unreadable ? std::string("—") : percent_text(c.percent_chinese())) +
         "</td>";
    h += "<td>" + bar_html(c, false) + "</td>";
    h += "<td class=\"why\">" + kubejs_html(*ns) + "</td>";
    h += "<td class=\"n\">" + num(c.english()) + "</td>";
    h += "<td class=\"why\">" + causes_html(*ns) + "</td>";
    std::string files;
    for (const std::string& a : ns->archives) {
      if (!files.empty()) files += "<br/>";
      // Each name is escaped by itself before joining; escaping the joined text would turn the
      // line breaks between the names into visible characters.
      files += esc(a);
    }
    h += "<td class=\"files\">" + (files.empty() ? std::string("—") : files) + "</td></tr>\n";
  }
  h += "</tbody>\n<tfoot><tr><td>合计</td><td class=\"n\">" + num(total.keys) + "</td><td class=\"n\">" +
       percent_text(total.percent_chinese()) + "</td><td>" + bar_html(total, false) + "</td><td></td><td class=\"n\">" +
       num(total.english()) + "</td><td></td><td></td></tr></tfoot>\n</table>\n";

  // Files that could not be read.
  h += "<h2>无法读取的文件</h2>\n";
  if (report.unreadable_files.empty()) {
    h += "<p class=\"small\">没有无法读取的文件。</p>\n";
  } else {
    h += "<table class=\"unreadable\">\n<thead><tr><th>文件</th><th>来源</th><th>原因</th></tr></thead>\n<tbody>\n";
    for (const UnreadableFile& f : report.unreadable_files) {
      // The result of source_label needs no escaping, as it is one of three fixed texts; the file
      // and the reason come from the run and do.
      h += "<tr class=\"file\"><td class=\"files\">" + esc(f.file) + "</td><td>" +
           source_label(f.source) + "</td><td class=\"why\">" + esc(f.reason) +
           "</td></tr>\n";
    }
    h += "</tbody>\n</table>\n";
  }
  h += "</body>\n</html>\n";
  return h;
}

// Each file is replaced on its own, the JSON first. If making or writing the page throws, the new
// JSON is already in place beside whatever page was there before.
void write_report_files(const RunReport& report, const fs::path& folder) {
  write_file_atomically(folder / kReportJsonName, report_json_text(report));
  write_file_atomically(folder / kReportHtmlName, report_html_text(report));
}

}  // namespace varnel
