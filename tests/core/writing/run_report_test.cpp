// The coverage report of whole runs: every key of the pack counted once, per
// namespace and per cause, on a generated folder with the mods' own Chinese,
// a community pack, AI successes and failures and unreadable files.
#include "core/writing/run_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "core/content/books/book_plan.h"
#include "core/content/quests/quest_coverage.h"
#include "core/orchestrator.h"
#include "fake_ai_server.h"
#include "log_capture.h"
#include "test_run_options.h"
#include "test_support.h"
#include "utils/file_utils.h"
#include "zip_builder.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;
using testing::ZipBuilder;

// The expected counts of one namespace.
struct Expected {
  std::size_t keys, own, community, ai, empty, no_key, failed, unchanged;
};

class RunReportTest : public ::testing::Test {
 protected:
  RunReportTest() {
    // alpha: own Chinese, a community text, two AI texts, two with nothing to translate.
    ZipBuilder()
        .add("assets/alpha/lang/en_us.json",
             R"({"a.own": "Own", "a.comm": "Community", "a.ai1": "Apple", "a.ai2": "Bread", "a.empty": "", "a.num": 42})")
        .add("assets/alpha/lang/zh_cn.json", R"({"a.own": "自带", "a.orphan": "没有英文"})")
        .write(mods() / "1" / "alpha.jar");
    // beta (.lang): a batch the service refuses, and one it half keeps in English.
    ZipBuilder()
        .add("assets/beta/lang/en_us.lang", "b.fail1=FAIL one\nb.fail2=FAIL two\nb.rf=RF\nb.cheese=Cheese\n")
        .write(mods() / "2" / "beta.jar");
    // gamma: an English file that does not parse; delta: no jar at all.
    ZipBuilder().add("assets/gamma/lang/en_us.json", "{ nope").write(mods() / "3" / "gamma.jar");
    testing::write_file(mods() / "4" / "broken.jar", "not a zip archive");
    ZipBuilder().add("assets/any/lang/zh_cn.json", R"({"a.comm": "社区"})").write(dir_ / "community.zip");

    run_.settings.mods_dir = path_text(mods());
    run_.settings.output_dir = path_text(out());
    run_.settings.community_pack_paths = std::vector<std::string>{path_text(dir_ / "community.zip"), path_text(dir_ / "missing.zip")};
    run_.settings.model = "test-model";
    run_.settings.prompt = "{input_texts}";
    run_.settings.ai_batch_size = 2;
    run_.settings.ai_max_threads = 2;
    run_.settings.ai_max_retries = 2;
    run_.settings.ai_retry_interval = 0;
    run_.pack = json::Object{{"pack_format", 15}};
  }

  fs::path mods() const { return dir_ / "mods"; }
  fs::path out() const { return dir_ / "out"; }

  // Runs and returns the report; the run must succeed.
  RunReport run() {
    Orchestrator o(run_, nullptr);
    const RunOutcome outcome = o.run_workflow();
    EXPECT_TRUE(outcome.finished()) << outcome.end_text();
    summary_ = o.summary();
    html_path_ = o.report_html_path();
    return o.report() ? *o.report() : RunReport{};
  }

  static void expect_counts(const RunReport& report, const std::map<std::string, Expected>& expected) {
    ASSERT_EQ(report.namespaces.size(), expected.size());
    for (const NamespaceCoverage& ns : report.namespaces) {
      SCOPED_TRACE(ns.name);
      ASSERT_TRUE(expected.count(ns.name));
      const Expected& e = expected.at(ns.name);
      const KeyCounts& c = ns.counts;
      EXPECT_EQ(c.keys, e.keys);
      EXPECT_EQ(c.from_mod_chinese, e.own);
      EXPECT_EQ(c.from_community, e.community);
      EXPECT_EQ(c.from_ai, e.ai);
      EXPECT_EQ(c.from_memory, 0u);
      EXPECT_EQ(c.empty_text, e.empty);
      EXPECT_EQ(c.no_ai_key, e.no_key);
      EXPECT_EQ(c.ai_batch_failed, e.failed);
      EXPECT_EQ(c.ai_unchanged, e.unchanged);
      EXPECT_EQ(c.format_check_failed, 0u);
      EXPECT_EQ(c.ai_stopped, 0u);
      // Every key once: either Chinese or English for one cause.
      EXPECT_EQ(c.chinese() + c.english(), c.keys);
    }
  }

  // Keys per namespace in the written pack.
  std::map<std::string, std::size_t> keys_in_pack() const {
    std::map<std::string, std::size_t> keys;
    for (const auto& entry : fs::directory_iterator(out() / "assets")) {
      const std::string ns = path_text(entry.path().filename());
      if (fs::exists(entry.path() / "lang/zh_cn.json")) {
        keys[ns] = json::parse(testing::read_file(entry.path() / "lang/zh_cn.json")).as_object().size();
      } else {
        const std::string lang = testing::read_file(entry.path() / "lang/zh_cn.lang");
        keys[ns] = static_cast<std::size_t>(std::count(lang.begin(), lang.end(), '=') );
      }
    }
    return keys;
  }

  TempDir dir_;
  RunOptions run_ = testing::test_run_options();
  RunSummary summary_;
  fs::path html_path_;
  LogCapture log_;
};

TEST_F(RunReportTest, EveryKeyIsCountedOncePerNamespaceAndCause) {
  testing::FakeAiServer server;
  server.set_handler([](const testing::RecordedRequest& request) {
    std::vector<std::string> texts = testing::FakeAiServer::batch_of(request);
    for (const auto& t : texts)
      if (t.rfind("FAIL", 0) == 0) return testing::FakeResponse::error(500, "refused");
    for (auto& t : texts)
      if (t != "RF") t = "译" + t;
    return testing::FakeResponse::chat_texts(texts);
  });
  run_.settings.api_keys = {"key-1"};
  run_.settings.api_endpoint = server.base_url();

  const RunReport report = run();
  expect_counts(report, {
                            //          keys own com ai empty nokey failed unchanged
                            {"alpha", {6, 1, 1, 2, 2, 0, 0, 0}},
                            {"beta", {4, 0, 0, 1, 0, 0, 2, 1}},
                            {"gamma", {0, 0, 0, 0, 0, 0, 0, 0}},
                        });

  // The rows know where they came from.
  const auto row = [&](const std::string& name) {
    return *std::find_if(report.namespaces.begin(), report.namespaces.end(),
                         [&](const NamespaceCoverage& ns) { return ns.name == name; });
  };
  EXPECT_EQ(row("alpha").format, "json");
  EXPECT_EQ(row("alpha").archives, std::vector<std::string>{path_text(fs::path("1") / "alpha.jar")});
  EXPECT_EQ(row("beta").format, "lang");
  EXPECT_EQ(row("beta").english_archive, path_text(fs::path("2") / "beta.jar"));
  EXPECT_TRUE(row("gamma").english_unreadable);
  EXPECT_FALSE(row("alpha").english_unreadable);
  EXPECT_EQ(worst_first(report).front()->name, "gamma");
  EXPECT_EQ(worst_first(report)[1]->name, "beta");  // 1 of 4 in Chinese, against 4 of 4

  // Unreadable files with their reasons: the broken jar, gamma's English file, the missing pack.
  std::set<std::pair<std::string, std::string>> unreadable;
  for (const UnreadableFile& f : report.unreadable_files) {
    unreadable.insert({f.file, f.source});
    EXPECT_FALSE(f.reason.empty()) << f.file;
  }
  EXPECT_EQ(unreadable, (std::set<std::pair<std::string, std::string>>{
                            {path_text(fs::path("4") / "broken.jar"), "mod"},
                            {path_text(fs::path("3") / "gamma.jar") + "!/assets/gamma/lang/en_us.json", "mod"},
                            {path_text(dir_ / "missing.zip"), "community"},
                        }));

  // Batches [Apple, Bread], [FAIL one, FAIL two] twice, [RF, Cheese].
  EXPECT_TRUE(report.ai_stage_ran);
  EXPECT_EQ(report.batches, 3u);
  EXPECT_EQ(report.texts_sent, 6u);
  EXPECT_EQ(report.requests_sent, 4u);
  EXPECT_EQ(report.requests_retried, 1u);
  EXPECT_EQ(server.chat_requests().size(), 4u);

  // The totals are the pack: every key of every written file, once.
  const KeyCounts total = report.totals();
  std::size_t in_pack = 0;
  for (const auto& [ns, n] : keys_in_pack()) {
    in_pack += n;
    const auto& counted = row(ns).counts.keys;
    EXPECT_EQ(counted, n) << ns;
  }
  EXPECT_EQ(total.keys, in_pack);
  EXPECT_EQ(total.keys, 10u);
  EXPECT_EQ(total.chinese(), 5u);
  EXPECT_EQ(report.namespaces_with_keys(), 2u);
  EXPECT_EQ(summary_.total_keys, total.keys);
  EXPECT_EQ(summary_.translated_by_ai, 3u);
  EXPECT_EQ(summary_.left_in_english(), total.english());
  EXPECT_GE(report.seconds.aggregation, 0.0);

  // Both files beside pack.mcmeta; the JSON holds the same numbers.
  ASSERT_TRUE(fs::exists(out() / "pack.mcmeta"));
  EXPECT_EQ(html_path_, out() / "varnel-report.html");
  ASSERT_TRUE(fs::exists(out() / "varnel-report.html"));
  const json::Value doc = json::parse(testing::read_file(out() / "varnel-report.json"));
  const json::Object& totals = doc.as_object().at("totals").as_object();
  EXPECT_EQ(totals.at("keys").as_integer(), 10);
  EXPECT_EQ(totals.at("from_ai").as_integer(), 3);
  EXPECT_EQ(totals.at("english").as_integer(), 5);
  EXPECT_EQ(totals.at("namespaces").as_integer(), 3);
  EXPECT_EQ(totals.at("namespaces_with_keys").as_integer(), 2);
  EXPECT_EQ(totals.at("unreadable_files").as_integer(), 3);
  const json::Object& causes = totals.at("english_by_cause").as_object();
  EXPECT_EQ(causes.at("ai_batch_failed").as_integer(), 2);
  EXPECT_EQ(causes.at("empty_text").as_integer(), 2);
  EXPECT_EQ(causes.at("ai_unchanged").as_integer(), 1);
  EXPECT_EQ(causes.at("format_check_failed").as_integer(), 0);
  EXPECT_EQ(causes.at("ai_stopped").as_integer(), 0);
  EXPECT_EQ(doc.as_object().at("ai").as_object().at("requests_retried").as_integer(), 1);
  const json::Array& rows = doc.as_object().at("namespaces").as_array();
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The pack's order, with the same counts as the model.
    const json::Object& r = rows[i].as_object();
    EXPECT_EQ(r.at("namespace").as_string(), report.namespaces[i].name);
    EXPECT_EQ(r.at("keys").as_integer(), static_cast<long long>(report.namespaces[i].counts.keys));
    EXPECT_EQ(r.at("from_mod_chinese").as_integer(),
              static_cast<long long>(report.namespaces[i].counts.from_mod_chinese));
    if (r.at("namespace").as_string() == "gamma") {
      EXPECT_TRUE(r.at("english_unreadable").as_bool());
      EXPECT_EQ(r.at("percent_chinese").as_double(), 0.0);
    }
  }
  EXPECT_EQ(doc.as_object().at("unreadable_files").as_array().size(), 3u);
  EXPECT_TRUE(log_.has("INFO", "覆盖率报告已写入: " + path_text(out() / "varnel-report.html")));
}

TEST_F(RunReportTest, WithoutKeysQueuedTextsStayEnglishForWantOfAKey) {
  const RunReport report = run();
  expect_counts(report, {
                            {"alpha", {6, 1, 1, 0, 2, 2, 0, 0}},
                            {"beta", {4, 0, 0, 0, 0, 4, 0, 0}},
                            {"gamma", {0, 0, 0, 0, 0, 0, 0, 0}},
                        });
  EXPECT_FALSE(report.ai_stage_ran);
  EXPECT_EQ(report.requests_sent, 0u);
  EXPECT_EQ(summary_.left_in_english(), 8u);
}

TEST_F(RunReportTest, ReportFilesOnlyWhenAskedAndNeverAtTheCostOfThePack) {
  run_.settings.write_report = false;
  run();
  EXPECT_TRUE(fs::exists(out() / "pack.mcmeta"));
  EXPECT_FALSE(fs::exists(out() / "varnel-report.json"));
  EXPECT_FALSE(fs::exists(out() / "varnel-report.html"));
  EXPECT_TRUE(html_path_.empty());

  // A folder where the report should go: the run still succeeds, with a warning.
  run_.settings.write_report = true;
  fs::create_directories(out() / "varnel-report.json" / "x");
  const RunReport report = run();
  EXPECT_EQ(report.totals().keys, 10u);
  EXPECT_TRUE(log_.contains("无法写入覆盖率报告: "));
  EXPECT_TRUE(html_path_.empty());
}

// Texts the format check refused and texts left when the stage stopped early
// stay English under their own causes.
TEST(RunReportCauses, FormatCheckAndEarlyStopCountUnderTheirCauses) {
  TempDir dir;
  LogCapture log;
  ZipBuilder()
      .add("assets/fmt/lang/en_us.json", R"({"greet": "Hello %s", "gold": "§6Gold", "plain": "Stone"})")
      .write(dir.path() / "mods" / "fmt.jar");
  json::Object many;
  for (int i = 0; i < 6; ++i) many.set("k" + std::to_string(i), json::Value("Text " + std::to_string(i)));
  ZipBuilder()
      .add("assets/quota/lang/en_us.json", json::to_pretty_text(json::Value(many), "\n"))
      .write(dir.path() / "mods" / "sub" / "quota.jar");

  testing::FakeAiServer server;
  std::atomic<int> quota_requests{0};
  server.set_handler([&](const testing::RecordedRequest& request) {
    std::vector<std::string> texts = testing::FakeAiServer::batch_of(request);
    if (texts.at(0).rfind("Text", 0) == 0 && quota_requests++ > 0)  // the daily quota is gone after one
      return testing::FakeResponse::raw(
          429,
          R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED","message":"You exceeded your current quota.",)"
          R"("details":[{"violations":[{"quotaId":"GenerateRequestsPerDayPerProjectPerModel-FreeTier"}]}]}})",
          "application/json");
    for (auto& t : texts) t = t == "Hello %s" ? std::string("你好") : "中" + t;
    return testing::FakeResponse::chat_texts(texts);
  });
  RunOptions options = testing::test_run_options();
  options.settings.mods_dir = path_text(dir.path() / "mods");
  options.settings.output_dir = path_text(dir.path() / "out");
  options.settings.api_keys = {"key-1"};
  options.settings.api_endpoint = server.base_url();
  options.settings.model = "test-model";
  options.settings.prompt = "{input_texts}";
  options.settings.ai_batch_size = 3;  // [Hello %s, §6Gold, Stone], then the quota namespace's texts
  options.settings.ai_max_threads = 1;
  options.settings.ai_max_retries = 2;
  options.settings.ai_retry_interval = 0;
  options.pack = json::Object{};
  Orchestrator o(options, nullptr);
  o.run_workflow();
  ASSERT_TRUE(o.report());
  for (const NamespaceCoverage& ns : o.report()->namespaces) {
    SCOPED_TRACE(ns.name);
    const KeyCounts& c = ns.counts;
    EXPECT_EQ(c.chinese() + c.english(), c.keys);
    if (ns.name == "fmt") {
      EXPECT_EQ(c.from_ai, 2u);
      EXPECT_EQ(c.format_check_failed, 1u);
    } else {
      // Batch [Text 0..2] came back, then the quota ran out for [Text 3..5].
      EXPECT_EQ(c.keys, 6u);
      EXPECT_EQ(c.from_ai, 3u);
      EXPECT_EQ(c.ai_stopped + c.ai_batch_failed, 3u);
      EXPECT_GE(c.ai_stopped, 1u);
    }
  }
  const json::Value doc = json::parse(testing::read_file(dir.path() / "out" / "varnel-report.json"));
  const json::Object& causes = doc.as_object().at("totals").as_object().at("english_by_cause").as_object();
  EXPECT_EQ(causes.at("format_check_failed").as_integer(), 1);
  EXPECT_GE(causes.at("ai_stopped").as_integer(), 1);
}

TEST(RunReportCounts, OutcomesMoveQueuedKeysToTheirCause) {
  RunReport report;
  report.namespaces.push_back(NamespaceCoverage{"a", "json", {}, {}, false, {}});
  report.namespaces.push_back(NamespaceCoverage{"b", "lang", {}, {}, false, {}});
  DecisionResult decision;
  decision.namespace_counts.set("a", DecisionCounts{5, 1, 0, 3, 1});
  decision.namespace_counts.set("b", DecisionCounts{3, 0, 1, 2, 0});
  record_decisions(report, decision);
  // What the stage did: a.2 came back as its English text.
  const std::vector<AiItem> items = {{"a", "1", "x"}, {"a", "2", "x"}, {"a", "3", "x"}, {"b", "1", "x"}, {"b", "2", "x"}};
  const std::vector<AiOutcome> outcomes = {AiOutcome::translated, AiOutcome::unchanged, AiOutcome::batch_failed,
                                           AiOutcome::batch_failed, AiOutcome::no_key};
  record_ai_outcomes(report, items, outcomes);
  const KeyCounts& a = report.namespaces[0].counts;
  EXPECT_EQ(a.from_mod_chinese, 1u);
  EXPECT_EQ(a.from_ai, 1u);
  EXPECT_EQ(a.ai_unchanged, 1u);
  EXPECT_EQ(a.ai_batch_failed, 1u);
  EXPECT_EQ(a.empty_text, 1u);
  EXPECT_EQ(a.no_ai_key, 0u);
  EXPECT_EQ(a.chinese() + a.english(), a.keys);
  // 2 of the 4 keys that have something to translate.
  EXPECT_DOUBLE_EQ(a.percent_chinese(), 50.0);
  const KeyCounts& b = report.namespaces[1].counts;
  EXPECT_EQ(b.from_community, 1u);
  EXPECT_EQ(b.ai_batch_failed, 1u);
  EXPECT_EQ(b.no_ai_key, 1u);
  EXPECT_EQ(b.chinese() + b.english(), b.keys);
  // The JSON carries each count under its documented name; the causes that
  // no outcome reached are present with 0.
  const json::Value doc = json::parse(report_json_text(report));
  const json::Object& totals = doc.as_object().at("totals").as_object();
  const json::Object& causes = totals.at("english_by_cause").as_object();
  EXPECT_EQ(causes.at("ai_batch_failed").as_integer(), 2);
  EXPECT_EQ(causes.at("ai_unchanged").as_integer(), 1);
  EXPECT_EQ(causes.at("no_ai_key").as_integer(), 1);
  EXPECT_EQ(causes.at("format_check_failed").as_integer(), 0);
  EXPECT_EQ(causes.at("ai_stopped").as_integer(), 0);
  EXPECT_EQ(totals.at("from_memory").as_integer(), 0);
  EXPECT_EQ(totals.at("keys").as_integer(), 8);
}

// The KubeJS scripts' counts go from stage 1 into the JSON and one line of
// the page; a run without scripts shows no line.
TEST(RunReportCounts, KubeJsScriptCountsReachTheJsonAndThePage) {
  AggregationResult sources;
  sources.kubejs_script_objects = 12;
  sources.kubejs_script_unresolved = 3;
  const RunReport report = start_report(sources);
  const json::Value doc = json::parse(report_json_text(report));
  EXPECT_EQ(doc.as_object().at("kubejs_script_objects").as_integer(), 12);
  EXPECT_EQ(doc.as_object().at("kubejs_script_unresolved").as_integer(), 3);
  const std::string line = "KubeJS 脚本：找到 12 个物品/方块/流体，其中 3 个无法确定 id 或名称";
  EXPECT_NE(report_html_text(report).find(line), std::string::npos);
  const RunReport none = start_report(AggregationResult{});
  EXPECT_EQ(json::parse(report_json_text(none)).as_object().at("kubejs_script_objects").as_integer(), 0);
  EXPECT_EQ(report_html_text(none).find("KubeJS 脚本"), std::string::npos);
}

// ------------------------------------------------------ content sources ----

// A kind of content the renderers have never heard of: what it fills in is
// all they need to show it.
ContentCoverage made_up_source() {
  ContentCoverage c;
  c.id = "menu_texts";
  c.title = "菜单文本";
  c.row_label = "文件";
  c.columns = {{"texts", "文本"}, {"from_ai", "AI 翻译"}, {"requests", "请求", false}};
  CoverageRow row;
  row.ns = "fancymenu";
  row.name = "title.json";
  row.kind = "菜单";
  row.values = {7, 5, 3};
  row.share_total = 7;
  row.share_chinese = 5;
  row.stale_files = {{"title.json", "社区包.zip", "英文已改 <新>"}};
  c.rows.push_back(row);
  CoverageRow loose;
  loose.name = "config/menu";
  loose.values = {2, 0, 1};
  c.rows.push_back(loose);
  CoverageRow totals;
  totals.values = {9, 5, 4};
  c.totals = totals;
  c.unreadable = {"config/menu/bad.json"};
  c.notes = {"菜单文本写在 config 中 & 不由资源包替换"};
  c.summary_line = "菜单文本: 2 个文件, 共 9 条; AI 翻译 5";
  return c;
}

// A run's report with a book, the made-up source, a source with nothing to
// show and the quest book of a run without an instance.
RunReport report_with_sources() {
  RunReport report;
  BookCounts counts;
  counts.files = 2;
  counts.from_community = 1;
  counts.english = 1;
  const std::vector<BookCoverage> books = {BookCoverage{"patchouli", "create", "manual", counts, {}}};
  ContentCoverage empty;
  empty.id = "nothing";
  empty.title = "空来源";
  report.content = {books_coverage(books), made_up_source(), empty, quests_coverage({}, false)};
  return report;
}

TEST(ContentCoverage, AnySourceRendersOnThePageWithItsOwnColumns) {
  const std::string page = report_html_text(report_with_sources());
  struct Case {
    const char* what;
    std::string expected;
  };
  const Case cases[] = {
      {"heading", "<h2>菜单文本</h2>"},
      {"its columns, not the JSON-only one",
       "<table class=\"menu_texts\">\n<thead><tr><th>文件</th><th>类型</th><th>文本</th><th>AI 翻译</th></tr></thead>"},
      {"a mod's row", "<tr><td class=\"name\">fancymenu:title.json</td><td>菜单</td><td class=\"n\">7</td>"
                      "<td class=\"n\">5</td></tr>"},
      {"a row of no mod", "<tr><td class=\"name\">config/menu</td><td></td><td class=\"n\">2</td><td class=\"n\">0</td>"},
      {"totals", "<tfoot><tr><td class=\"name\">合计</td><td></td><td class=\"n\">9</td><td class=\"n\">5</td></tr>"},
      {"stale files", "<summary>已过时的社区汉化文件 1 个"},
      {"stale file, escaped", "<li>fancymenu:title.json title.json — 社区包.zip：英文已改 &lt;新&gt;</li>"},
      {"notes, escaped", "<p class=\"small\">菜单文本写在 config 中 &amp; 不由资源包替换</p>"},
      {"unreadable files", "<p class=\"small\">无法读取的文件：config/menu/bad.json</p>"},
      {"the books as before", "<tr><td class=\"name\">create:manual</td><td>Patchouli</td><td class=\"n\">2</td>"},
  };
  for (const Case& c : cases) EXPECT_NE(page.find(c.expected), std::string::npos) << c.what;
  // Sources in the report's order; one with nothing to show, and the quest
  // book of a run without an instance, are not on the page.
  EXPECT_LT(page.find("<h2>指南书</h2>"), page.find("<h2>菜单文本</h2>"));
  EXPECT_EQ(page.find("空来源"), std::string::npos);
  EXPECT_EQ(page.find("任务书"), std::string::npos);
  EXPECT_EQ(page.find("写入实例的文件"), std::string::npos);
}

TEST(ContentCoverage, AnySourceGoesIntoTheJsonAndTheSummary) {
  const RunReport report = report_with_sources();
  const json::Object doc = json::parse(report_json_text(report)).as_object();
  const json::Array& content = doc.at("content").as_array();
  ASSERT_EQ(content.size(), 4u);
  const json::Object& menu = content[1].as_object();
  EXPECT_EQ(menu.at("id").as_string(), "menu_texts");
  EXPECT_EQ(menu.at("title").as_string(), "菜单文本");
  EXPECT_EQ(menu.at("columns").as_array()[2].as_object().at("key").as_string(), "requests");
  const json::Object& row = menu.at("rows").as_array()[0].as_object();
  EXPECT_EQ(row.at("namespace").as_string(), "fancymenu");
  EXPECT_EQ(row.at("name").as_string(), "title.json");
  EXPECT_EQ(row.at("counts").as_object().at("texts").as_integer(), 7);
  EXPECT_EQ(row.at("counts").as_object().at("requests").as_integer(), 3);  // the JSON keeps every column
  EXPECT_EQ(row.at("share_chinese").as_integer(), 5);
  EXPECT_EQ(row.at("stale_files").as_array()[0].as_object().at("reason").as_string(), "英文已改 <新>");
  EXPECT_EQ(menu.at("rows").as_array()[1].as_object().at("namespace").as_string(), "");
  EXPECT_EQ(menu.at("totals").as_object().at("counts").as_object().at("texts").as_integer(), 9);
  EXPECT_EQ(menu.at("unreadable_files").as_array()[0].as_string(), "config/menu/bad.json");
  EXPECT_EQ(menu.at("notes").as_array().size(), 1u);
  EXPECT_TRUE(content[2].as_object().at("totals").is_null());
  // A new source has no member of the report's first version; those that
  // had one keep it.
  EXPECT_FALSE(doc.contains("menu_texts"));
  EXPECT_EQ(doc.at("books").as_object().at("books").as_array().size(), 1u);
  EXPECT_EQ(doc.at("quests").as_object().at("layout").as_string(), "");

  // The command line's lines: the sources that have something to say, in order.
  EXPECT_EQ(summary_lines(report),
            (std::vector<std::string>{"指南书: 1 本, 共 2 个文件; 模组自带 0, 社区汉化包 1, AI 翻译 0, 保留英文 1, "
                                      "无法由资源包替换 0, 使用语言键 0",
                                      "菜单文本: 2 个文件, 共 9 条; AI 翻译 5"}));
}

// Readers of the report's first version find the books and the quest book
// under the names, in the order and with the texts they always had (invalid
// UTF-8 from a file made valid).
TEST(ContentCoverage, FirstVersionMembersKeepTheirShape) {
  RunReport report;
  BookCounts counts;
  counts.files = 3;
  counts.from_ai = 1;
  counts.stale = 1;
  counts.english = 2;
  counts.texts = 4;
  counts.texts_translated = 1;
  const std::vector<BookCoverage> guide = {
      BookCoverage{"guideme", "ae2", "guide\xff", counts, {{"a.md", "zh.zip", "old"}}}};
  QuestCoverage quests;
  quests.layout = "inline";
  quests.fields = 5;
  quests.from_ai = 2;
  quests.english = 3;
  quests.unreadable = {"config/ftbquests/quests/x.snbt"};
  report.content = {books_coverage(guide), quests_coverage(quests, true)};
  const json::Object doc = json::parse(report_json_text(report)).as_object();

  auto names = [](const json::Object& o) {
    std::vector<std::string> out;
    for (const auto& [name, value] : o) out.emplace_back(name);
    return out;
  };
  const json::Object& books = doc.at("books").as_object();
  EXPECT_EQ(names(books), (std::vector<std::string>{"totals", "books"}));
  const std::vector<std::string> count_names{"files",   "from_mod",        "from_community", "stale_community",
                                             "from_ai", "english",         "not_replaceable", "language_keys",
                                             "texts",   "texts_translated"};
  EXPECT_EQ(names(books.at("totals").as_object()), count_names);
  const json::Object& book = books.at("books").as_array().at(0).as_object();
  std::vector<std::string> book_names{"kind", "namespace", "book"};
  book_names.insert(book_names.end(), count_names.begin(), count_names.end());
  book_names.push_back("stale_files");
  EXPECT_EQ(names(book), book_names);
  EXPECT_EQ(book.at("kind").as_string(), "guideme");
  EXPECT_EQ(book.at("book").as_string(), "guide\xEF\xBF\xBD");
  EXPECT_EQ(book.at("stale_community").as_integer(), 1);
  EXPECT_EQ(book.at("texts").as_integer(), 4);
  EXPECT_EQ(book.at("stale_files").as_array().at(0).as_object().at("pack").as_string(), "zh.zip");

  const json::Object& q = doc.at("quests").as_object();
  EXPECT_EQ(names(q), (std::vector<std::string>{"layout", "fields", "chinese", "from_author_chinese", "from_memory",
                                                "from_ai", "english", "inline_left_alone", "unreadable_files"}));
  EXPECT_EQ(q.at("layout").as_string(), "inline");
  EXPECT_EQ(q.at("chinese").as_integer(), 2);
  EXPECT_EQ(q.at("unreadable_files").as_array().size(), 1u);
}

}  // namespace
}  // namespace varnel
