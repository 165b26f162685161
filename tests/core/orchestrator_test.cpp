/*
 * Runs the whole orchestrator workflow on small jars, packs and instance files built in a
 * temporary folder, then checks how the run ended, its progress reports, its log lines and the
 * files it wrote. A test first adds input and changes the fixture's settings, then starts a run,
 * which leaves its outcome, summary and reports in the fixture for the checks that follow. The AI
 * stage is skipped without API keys, played by a script inside the process, or sent through the
 * real client to a loopback server. Two derived fixtures add an instance with KubeJS texts and a
 * quest book, and jars with guide books. Inputs and settings must be in place before the run
 * starts, and a test with several runs has to undo or reset whatever would leak into the next one.
 */
#include "core/orchestrator.h"

#include <functional>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "fake_ai_server.h"
#include "log_capture.h"
#include "core/reading/zip_reader.h"
#include "core/writing/instance.h"
#include "scripted_translator.h"
#include "services/ai/batch_translator.h"
#include "test_run_options.h"
#include "test_support.h"
#include "utils/file_utils.h"
#include "utils/text.h"
#include "zip_builder.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;
using testing::ZipBuilder;

// One call of the progress callback, kept by value so that the sequence can be compared after the
// run. The percent is on a scale of 0 to 100, which run_with checks for each report.
struct Report {
  std::string message;
  double percent;
};

// Builds a language file whose keys and texts carry the same number, so a translation that lands
// on the wrong key shows up. For example, en_json(0, 2) gives "key.0": "Text 0" and "key.1": "Text
// 1". The object keeps to the half-open range from first to first + count, so a count of 0 gives
// an empty object.
std::string en_json(int first, int count, const std::string& prefix = "Text ") {
  json::Object o;
  for (int i = first; i < first + count; ++i) o.set("key." + std::to_string(i), json::Value(prefix + std::to_string(i)));
  return json::to_pretty_text(json::Value(std::move(o)), "\n");
}

// GoogleTest makes a new fixture object for each test, so folders, settings, reports and captured
// log lines do not pass from one test to another. Within one test they do persist from run to run.
class OrchestratorTest : public ::testing::Test {
 protected:
  // Sets up a run that works without any AI: no API key is given here, and a test that wants the
  // AI stage adds one. The base constructor runs before those of the derived fixtures, so they can
  // rely on mods() being there and on run_ being filled in.
  OrchestratorTest() {
    // The Mods folder is made but the output folder is not. Tests of runs that fail early rely on
    // this: they check that out() still does not exist.
    fs::create_directories(mods());
    run_.settings.mods_dir = path_text(mods());
    run_.settings.output_dir = path_text(out());
    run_.settings.model = "test-model";
    run_.settings.prompt = "{input_texts}";
    // With no interval between attempts, the tests that provoke a second attempt do not spend time
    // waiting for it.
    run_.settings.ai_retry_interval = 0;
    // The value 15 is what the game version test later tells apart from 34, the format that
    // follows from its instance. Changing it here changes what that test has to expect.
    run_.pack = PackSettings{{"pack_format", json::Value(15)},
                                                            {"pack_description", json::Value("测试")}};
  }

  fs::path mods() const { return dir_ / "mods"; }
  fs::path out() const { return dir_ / "out"; }

  // Turns a plain function from texts to texts into a translator factory. Without a function the
  // factory is null, and the orchestrator then uses its own client if keys are set, which is how
  // the tests with a loopback server run.
  void run(testing::BatchTexts fn = nullptr) { run_with(fn ? testing::scripted_texts(std::move(fn)) : nullptr); }

  // Performs one run from the current run_ and copies what it produced into the fixture. The
  // Orchestrator lives only inside this call, so the tests read outcome_, summary_ and reports_
  // instead of asking it. New reports are appended to those of earlier runs.
  void run_with(BatchTranslatorFactory make_translator) {
    Orchestrator o(run_, [this](const std::string& m, double p) { reports_.push_back({m, p}); },
                   std::move(make_translator));
    // The orchestrator gets a pointer to the flag. It stays valid for the run because stop_
    // belongs to the fixture, which outlives the local object.
    o.set_stop_flag(&stop_);
    outcome_ = o.run_workflow();
    summary_ = o.summary();
    // Reports are progress only, whatever the end.
    for (const Report& r : reports_) EXPECT_TRUE(r.percent >= 0 && r.percent <= 100) << r.message << " " << r.percent;
  }

  // The reports whose message starts with the prefix.
  std::vector<Report> reports_starting(const std::string& prefix) const {
    std::vector<Report> out;
    // Searching backwards from position 0 can match nowhere but at the very start, so this is a
    // prefix test that does not scan the rest of the message.
    for (const auto& r : reports_)
      if (r.message.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }

  // Compares the complete sequence, so an extra, missing or reordered report fails. The size is
  // asserted first because the loop indexes reports_ by the expected list. A failed assertion
  // leaves this helper only; the calling test carries on with its own checks.
  void expect_reports(const std::vector<Report>& expected) const {
    ASSERT_EQ(reports_.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(reports_[i].message, expected[i].message) << "report " << i;
      EXPECT_DOUBLE_EQ(reports_[i].percent, expected[i].percent) << "report " << i;
    }
  }

  // One jar with a JSON en_us of n keys in namespace ns.
  void add_mod(const std::string& jar, const std::string& ns, int count) {
    ZipBuilder().add("assets/" + ns + "/lang/en_us.json", en_json(0, count)).write(mods() / jar);
  }

  TempDir dir_;
  RunOptions run_ = testing::test_run_options();
  // Grows over the runs of a test and is not cleared by run_with. A test that compares the full
  // sequence after more than one run has to clear it first.
  std::vector<Report> reports_;
  // Keeps its value between runs, so a test that sets it must set it again for the next run, or
  // that one stops as well.
  StopFlag stop_{false};
  RunOutcome outcome_;
  RunSummary summary_;
  LogCapture log_;
};

// The first report goes out before the failure is known, so it is the single one expected. The
// reason holds two sentences: the ERROR line carries just the first, while the line about the
// failed workflow repeats both. The run ends before the output folder is made.
TEST_F(OrchestratorTest, EmptyModsFolderFailsAfterTheTwoLogLines) {
  run();
  const std::string e = "未能从Mods文件夹提取任何有效原文。请确保Mods文件夹内有.jar模组文件。";
  expect_reports({{"阶段 1/4: 准备聚合文件...", 0}});
  EXPECT_EQ(outcome_.kind, RunOutcome::Kind::failed);
  EXPECT_EQ(outcome_.reason, e);
  EXPECT_TRUE(log_.has("ERROR", "未能从Mods文件夹提取任何有效原文。"));
  EXPECT_TRUE(log_.contains("工作流执行出错: " + e));
  EXPECT_FALSE(fs::exists(out()));
}

// With no translator at all, the run still passes through its four stages and writes the pack in
// English. Four namespaces in two jars give the scanning band two steps and the writing band four.
TEST_F(OrchestratorTest, WithoutKeysTheAiStageIsSkippedAndEveryBandIsReported) {
  ZipBuilder()
      .add("assets/a/lang/en_us.json", en_json(0, 2))
      .add("assets/b/lang/en_us.json", en_json(0, 1))
      .write(mods() / "one.jar");
  ZipBuilder()
      .add("assets/c/lang/en_us.lang", "x=Hello\ny=World\n")
      .add("assets/d/lang/en_us.json", en_json(0, 1))
      .write(mods() / "two.jar");
  // One jar only: the order the system lists a folder in is not fixed, so
  // the second jar goes into a subfolder (a folder's own files come first).
  fs::create_directories(mods() / "sub");
  fs::rename(mods() / "two.jar", mods() / "sub" / "two.jar");
  run();
  // Scanning covers 0 to 20, so each of two jars adds 10. Writing covers 95 to 100, so each of
  // four files adds 5 / 4 = 1.25, but a file is reported with the percent reached before it: the
  // first at 95, the second at 96.25 and the fourth at 98.75. No report of 100 is sent.
  expect_reports({{"阶段 1/4: 准备聚合文件...", 0},
                  {"阶段 1/4: 正在扫描Mod... (1/2)", 10},
                  {"阶段 1/4: 正在扫描Mod... (2/2)", 20},
                  {"阶段 2/4: 应用翻译优先级...", 20},
                  {"阶段 2/4: 决策完成", 25},
                  {"阶段 3/4: 跳过AI翻译", 95},
                  {"阶段 4/4: 准备生成资源包...", 95},
                  {"阶段 4/4: 正在写入文件... (1/4)", 95},
                  {"阶段 4/4: 正在写入文件... (2/4)", 96.25},
                  {"阶段 4/4: 正在写入文件... (3/4)", 97.5},
                  {"阶段 4/4: 正在写入文件... (4/4)", 98.75}});
  EXPECT_EQ(outcome_.kind, RunOutcome::Kind::finished);
  EXPECT_TRUE(log_.has("INFO", "未提供API密钥或没有待翻译内容，跳过AI翻译阶段。"));
  EXPECT_FALSE(log_.contains("翻译器已初始化"));  // no translator without keys
  // The format follows the source: an en_us.lang gives a zh_cn.lang, while the JSON sources give
  // JSON.
  EXPECT_TRUE(fs::exists(out() / "assets/c/lang/zh_cn.lang"));
  EXPECT_EQ(testing::read_file(out() / "assets/b/lang/zh_cn.json"),
            testing::platform_lines("{\n    \"key.0\": \"Text 0\"\n}"));
  // Two keys in a, one in b, two in c and one in d make 6. None of them has Chinese from any
  // source, so the number left in English is the same.
  EXPECT_EQ(summary_.total_keys, 6u);
  EXPECT_EQ(summary_.left_in_english(), 6u);
}

// With 120 texts in batches of 50 there are three batches, of 50, 50 and 20. The script forces the
// first to finish last, and the test checks that answers are stored by the batch's place and not
// by the order of arrival. More than one thread is needed: batch 0 blocks its worker until the
// others are done, which a lone worker could never bring about.
TEST_F(OrchestratorTest, BatchesFinishingOutOfOrderLandOnTheirOwnKeys) {
  add_mod("mod.jar", "m", 120);
  run_.settings.api_keys = {"key-1"};
  run_.settings.ai_batch_size = 50;
  run_.settings.ai_max_threads = 3;

  // Batch 1 (index 0) waits until the other two have returned.
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m, since the script runs on several worker threads at once.
  int others_done = 0;
  run([&](const ai::BatchRequest& r) {
    if (r.batch_index == 0) {
      std::unique_lock lock(m);
      // The predicate is checked before sleeping as well as after waking. If both other batches
      // finish before batch 0 gets here, their notifications are gone, but the count is already 2
      // and the wait returns at once.
      cv.wait(lock, [&] { return others_done == 2; });
    }
    std::vector<std::string> out;
    for (const auto& t : r.batch) out.push_back("译" + t);
    // The count goes up after the batch's answer has been built, so batch 0 starts on its own
    // answer when the other two have theirs ready.
    if (r.batch_index != 0) {
      std::lock_guard lock(m);
      ++others_done;
      cv.notify_all();
    }
    return out;
  });

  const auto stage3 = reports_starting("阶段 3/4");
  ASSERT_EQ(stage3.size(), 3u);
  EXPECT_EQ(stage3[0].message, "阶段 3/4: 已完成翻译批次 1/3");
  // The AI stage covers 25 to 95, a width of 70. The reports count finished batches and do not
  // name them: after one of three the percent is 25 + 70 / 3, about 48.3, after two about 71.7,
  // and after the third 95. Here the first report belongs to batch 1 or 2, never to batch 0.
  EXPECT_DOUBLE_EQ(stage3[0].percent, 25 + 70.0 / 3);
  EXPECT_EQ(stage3[1].message, "阶段 3/4: 已完成翻译批次 2/3");
  EXPECT_DOUBLE_EQ(stage3[1].percent, 25 + 140.0 / 3);
  EXPECT_EQ(stage3[2].message, "阶段 3/4: 已完成翻译批次 3/3");
  EXPECT_DOUBLE_EQ(stage3[2].percent, 95);
  EXPECT_EQ(outcome_.kind, RunOutcome::Kind::finished) << outcome_.end_text();

  const LangDict pack = [&] {
    json::Value v = json::parse(testing::read_file(out() / "assets/m/lang/zh_cn.json"));
    LangDict d;
    for (const auto& [k, val] : v.as_object()) d.set(k, val);
    return d;
  }();
  ASSERT_EQ(pack.size(), 120u);
  // Entries are taken by position, so this checks the order of the keys along with their texts. If
  // the answers were stored as they arrived, the first entry would hold a text of another batch,
  // such as text 50.
  for (int i = 0; i < 120; ++i)
    EXPECT_EQ(pack.entry(static_cast<std::size_t>(i)).second.as_string(), "译Text " + std::to_string(i));
  EXPECT_TRUE(log_.has("INFO", "AI翻译结果已成功回填。"));
  EXPECT_EQ(summary_.translated_by_ai, 120u);
}

// Five texts in batches of two give {0, 1}, {2, 3} and {4}. The batch with index 1 throws, so
// texts 2 and 3 keep their English and are the 2 left for the next run. The exception costs that
// one batch and not the run. The log counts batches from 1 and so calls it batch 2.
TEST_F(OrchestratorTest, AFailedBatchKeepsItsEnglishWhileOthersAreTranslated) {
  add_mod("mod.jar", "m", 5);
  run_.settings.api_keys = {"key-1"};
  run_.settings.ai_batch_size = 2;
  run([](const ai::BatchRequest& r) -> std::vector<std::string> {
    if (r.batch_index == 1) throw std::runtime_error("连接被重置");
    std::vector<std::string> out;
    for (const auto& t : r.batch) out.push_back("译" + t);
    return out;
  });
  EXPECT_EQ(outcome_.kind, RunOutcome::Kind::finished_with_texts_left);
  EXPECT_EQ(outcome_.counts.left_for_next_run, 2u);
  EXPECT_TRUE(log_.contains("批次 2 翻译时发生严重错误: 连接被重置"));
  EXPECT_TRUE(log_.has("INFO", "AI翻译结果已成功回填。"));
  EXPECT_EQ(testing::read_file(out() / "assets/m/lang/zh_cn.json"),
            testing::platform_lines(
            "{\n"
            "    \"key.0\": \"译Text 0\",\n"
            "    \"key.1\": \"译Text 1\",\n"
            "    \"key.2\": \"Text 2\",\n"
            "    \"key.3\": \"Text 3\",\n"
            "    \"key.4\": \"译Text 4\"\n"
            "}"));
}

// A plain file sits where the output folder belongs, so the first namespace cannot be written and
// the run fails as a whole. The message shows each level it passed through: the run, the pack,
// then the namespace m. Its last part is left open by comparing the start alone.
TEST_F(OrchestratorTest, ABuilderFailureFailsTheRun) {
  add_mod("mod.jar", "m", 1);
  testing::write_file(out(), "a file where the output folder should be");
  run();
  EXPECT_EQ(outcome_.kind, RunOutcome::Kind::failed);
  EXPECT_EQ(outcome_.end_text().rfind("错误: 构建资源包失败: 构建 m 的文件时出错: ", 0), 0u) << outcome_.end_text();
  EXPECT_FALSE(outcome_.finished());
}

TEST_F(OrchestratorTest, SettingsProblemsFailTheRunWithAClearMessage) {
  struct Case {
    std::string name;
    std::function<void(Settings&)> change;
    std::string message;
  };
  // Each case spoils one setting of an otherwise working run and names the full message the user
  // gets, with the refused number in it where there is one. A list of blank keys is an error,
  // unlike an empty list, which merely skips the AI stage.
  const Case cases[] = {
      {"blank keys", [](Settings& s) { s.api_keys = {"", ""}; }, "错误: 至少需要一个有效的API密钥"},
      {"batch size", [](Settings& s) { s.ai_batch_size = 0; }, "错误: 每批翻译数量 (ai_batch_size) 必须至少为 1，当前为 0"},
      {"threads", [](Settings& s) { s.ai_max_threads = -2; },
       "错误: AI 翻译线程数 (ai_max_threads) 必须至少为 1，当前为 -2"},
      {"memory mode", [](Settings& s) { s.translation_memory_mode = "sometimes"; },
       "错误: 设置项 translation_memory_mode 的值无效，应为 reuse、reuse_same_model 或 off"},
      {"no output", [](Settings& s) { s.output_dir.clear(); }, "错误: 缺少必需的设置项: output_dir"},
      // A "\ud800" escape in config.json is held as a lone surrogate: no path, on any system.
      {"mods path", [](Settings& s) { s.mods_dir = "mods\xed\xa0\x80"; },
       "错误: 设置 mods_dir 中的路径无法使用: 路径不是有效的 UTF-8 文本"},
      {"pack path", [](Settings& s) { s.community_pack_paths = {"pack\xff.zip"}; },
       "错误: 设置 community_pack_paths 中的路径无法使用: 路径不是有效的 UTF-8 文本"},
      {"output path", [](Settings& s) { s.output_dir = "out\xed\xb0\x80"; },
       "错误: 设置 output_dir 中的路径无法使用: 路径不是有效的 UTF-8 文本"},
  };
  add_mod("mod.jar", "m", 3);
  // Each case starts from this copy, so a bad value from one case cannot cause the failure seen in
  // the next.
  const RunOptions base = run_;
  for (const auto& c : cases) {
    run_ = base;
    run_.settings.api_keys = {"key-1"};
    c.change(run_.settings);
    reports_.clear();
    // Atomic because batches may be translated on several threads. It shows whether the run was
    // refused before any text was handed to the translator.
    std::atomic<int> calls{0};
    run([&](const ai::BatchRequest& r) {
      ++calls;
      return r.batch;
    });
    EXPECT_EQ(outcome_.kind, RunOutcome::Kind::failed) << c.name;
    EXPECT_EQ(outcome_.end_text(), c.message) << c.name;
    // For the two cases about the output folder the number of calls is left open; the test asks
    // only that the run fails with the right message. The other cases must fail before the AI
    // stage.
    if (c.name != "no output" && c.name != "output path") {
      EXPECT_EQ(calls.load(), 0) << c.name;
    }
  }
}

// Each way a run ends is an outcome of its own, with the reason and counts
// the window and the command line tell the user.
TEST_F(OrchestratorTest, EachWayARunEndsIsItsOwnOutcome) {
  using Kind = RunOutcome::Kind;
  // The answer of a batch that goes well, used directly as a script and also called by the scripts
  // that fail for certain batches.
  const auto translated = [](const ai::BatchRequest& r) {
    std::vector<std::string> out;
    for (const auto& t : r.batch) out.push_back("译" + t);
    return ai::BatchResult::translated(std::move(out));
  };
  // Both the inputs and the expected end of one run. The last two fields may be left out of a
  // case, which then expects 0 texts left and no early stop.
  struct Case {
    std::string name;
    bool empty_mods = false;     // no jar in the Mods folder
    bool stop_at_start = false;  // the stop flag is set before the run
    testing::ScriptedTranslator::Script script;  // nothing: no key, no AI stage
    Kind kind;
    std::string reason;
    std::string end_text;
    // Counts the texts the AI stage took on but did not translate. Without keys it stays 0, though
    // the five texts are all written in English, and that is why such a run counts as finished.
    std::size_t left_for_next_run = 0;
    bool ai_stopped_early = false;
  };
  const std::string done = "流程执行完毕！";
  // Five texts in batches of two give sizes 2, 2 and 1. When batch 1 fails, its 2 texts are left.
  // When batch 0 succeeds and the rest are not sent, 2 + 1 = 3 are left, and the reason says why
  // the stage stopped. Runs with texts left show the same closing text as a complete one, so
  // callers have to look at the kind and the counts to tell them apart.
  const Case cases[] = {
      {"without keys", false, false, nullptr, Kind::finished, "", done},
      {"all translated", false, false, translated, Kind::finished, "", done},
      {"a failed batch", false, false,
       [&](const ai::BatchRequest& r) {
         return r.batch_index == 1 ? ai::BatchResult::failed(r.batch) : translated(r);
       },
       Kind::finished_with_texts_left, "", done, 2},
      {"the AI stage stopped early", false, false,
       [&](const ai::BatchRequest& r) {
         return r.batch_index == 0 ? translated(r) : ai::BatchResult::not_sent(r.batch, ai::StopReason::unknown_model);
       },
       Kind::finished_with_texts_left, "AI 服务不认识模型 'test-model'", done, 3, true},
      {"stopped on request", false, true, translated, Kind::stopped, "", Orchestrator::kStoppedMessage},
      {"an empty Mods folder", true, false, nullptr, Kind::failed,
       "未能从Mods文件夹提取任何有效原文。请确保Mods文件夹内有.jar模组文件。",
       "错误: 未能从Mods文件夹提取任何有效原文。请确保Mods文件夹内有.jar模组文件。"},
  };
  const RunOptions base = run_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_ = base;
    // The pack of the case before must go, because the check on pack.mcmeta below would otherwise
    // take it for this run's.
    fs::remove_all(out());
    fs::remove_all(mods());
    fs::create_directories(mods());
    if (!c.empty_mods) add_mod("mod.jar", "m", 5);
    // Batches of two, one at a time: the batches' order is the texts' order.
    run_.settings.ai_batch_size = 2;
    run_.settings.ai_max_threads = 1;
    if (c.script) run_.settings.api_keys = {"key-1"};
    stop_ = c.stop_at_start;
    run_with(c.script ? testing::scripted(c.script) : nullptr);

    EXPECT_EQ(outcome_.kind, c.kind);
    EXPECT_EQ(outcome_.reason, c.reason);
    EXPECT_EQ(outcome_.end_text(), c.end_text);
    // In these cases the pack is there exactly when the run counts as finished: a run stopped on
    // request and one without any texts both leave no pack.mcmeta. The total below follows the
    // same line, 5 keys or none.
    EXPECT_EQ(outcome_.finished(), fs::exists(out() / "pack.mcmeta"));
    EXPECT_EQ(outcome_.counts.left_for_next_run, c.left_for_next_run);
    EXPECT_EQ(outcome_.counts.ai_stopped_early, c.ai_stopped_early);
    EXPECT_EQ(outcome_.counts.total_keys, outcome_.finished() ? 5u : 0u);
  }
}

// No factory is passed, so the request goes through the real client and over a socket. Seven texts
// in batches of three make 3 + 3 + 1, hence three requests. The check on key.6 looks at the last
// batch, which holds a single text.
TEST_F(OrchestratorTest, TranslatesThroughTheRealClientAgainstALoopbackServer) {
  add_mod("mod.jar", "m", 7);
  testing::FakeAiServer server;
  server.set_handler(testing::FakeAiServer::translating([](const std::string& t) { return "中" + t; }));
  run_.settings.api_keys = {"key-1", "key-2"};
  run_.settings.api_endpoint = server.base_url();
  run_.settings.ai_batch_size = 3;
  run_.settings.ai_max_threads = 4;
  run();
  EXPECT_EQ(outcome_.kind, RunOutcome::Kind::finished) << outcome_.end_text();
  EXPECT_EQ(server.chat_requests().size(), 3u);
  json::Value pack = json::parse(testing::read_file(out() / "assets/m/lang/zh_cn.json"));
  EXPECT_EQ(pack.as_object().at("key.6").as_string(), "中Text 6");
  EXPECT_EQ(summary_.translated_by_ai, 7u);
}

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

// The body of a 429 answer whose quotaId names a limit per day. The status code alone does not
// tell a daily limit from one that passes after a short wait, so the client has to read this
// detail to know that trying again is pointless.
const char* const kDailyQuota =
    R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED","message":"You exceeded your current quota.",)"
    R"("details":[{"violations":[{"quotaId":"GenerateRequestsPerDayPerProjectPerModel-FreeTier"}]}]}})";

// Ten batches of one text run on two threads with one key. Two requests are out at the same time:
// the first to arrive is answered late but correctly, the other is refused for the day. With its
// single key used up the stage sends nothing more, yet it waits for the slow answer and keeps it.
// That makes 2 requests, 1 text translated and 9 in English.
TEST_F(OrchestratorTest, AUsedUpDailyQuotaStopsTheStageAfterTheBatchesInFlightAndThePackIsWritten) {
  add_mod("mod.jar", "m", 10);
  testing::FakeAiServer server;
  std::atomic<int> arrivals{0};
  server.set_handler([&](const testing::RecordedRequest& req) {
    // The old value is compared, and the counter is atomic, so exactly one request sees 0 even if
    // both arrive together. The delay keeps that request open until the refusal of the other has
    // been handled.
    if (arrivals++ == 0)  // still in flight when the quota runs out
      return testing::FakeResponse::chat_texts({"中" + testing::FakeAiServer::batch_of(req).at(0)})
          .after(std::chrono::milliseconds(500));
    return testing::FakeResponse::raw(429, kDailyQuota, "application/json");
  });
  run_.settings.api_keys = {"key-1"};
  run_.settings.api_endpoint = server.base_url();
  run_.settings.ai_batch_size = 1;
  run_.settings.ai_max_threads = 2;
  run();
  EXPECT_EQ(outcome_.kind, RunOutcome::Kind::finished_with_texts_left);
  EXPECT_EQ(outcome_.reason, "所有 API 密钥今日的配额都已用完");
  EXPECT_EQ(outcome_.end_text(), "流程执行完毕！");
  EXPECT_EQ(server.chat_requests().size(), 2u);  // nothing after the two in flight
  EXPECT_TRUE(summary_.ai_stopped_early);
  EXPECT_EQ(summary_.translated_by_ai, 1u);  // the batch in flight finished and was kept

  const json::Object pack = json::parse(testing::read_file(out() / "assets/m/lang/zh_cn.json")).as_object();
  ASSERT_EQ(pack.size(), 10u);
  // Which of the two batches reaches the server first is not fixed, so the test counts translated
  // texts instead of naming a key.
  int translated = 0;
  for (const auto& [key, value] : pack) {
    // Cutting the four characters of "key." leaves the number, so "key.7" is checked against "Text
    // 7" or its translation.
    const std::string english = "Text " + std::string(key.substr(4));
    if (value.as_string() == "中" + english) ++translated;
    else EXPECT_EQ(value.as_string(), english) << key;
  }
  EXPECT_EQ(translated, 1);
  // The expected list has one entry, so the message about the quota must be logged once for the
  // stage and not once for each batch that was held back.
  std::vector<std::string> errors;
  for (const auto& m : log_.messages("ERROR"))
    if (m.find("配额") != std::string::npos) errors.push_back(m);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "所有 API 密钥今日的配额都已用完，AI 翻译已停止，未翻译的文本保留英文。之后再次运行会从本次停下的地"
                        "方继续（借助翻译记忆，只发送剩下的文本）。"}));
}

// Two keys and three attempts are allowed, so a count of one request proves that neither a further
// attempt nor the second key was used: another key would not make the model known. A single thread
// matters here, as a second worker could already have sent its batch before the first answer
// arrived.
TEST_F(OrchestratorTest, AnUnknownModelStopsTheStageAtOnce) {
  add_mod("mod.jar", "m", 5);
  testing::FakeAiServer server;
  server.set_handler([](const testing::RecordedRequest&) {
    return testing::FakeResponse::error(404, "models/test-model is not found for API version v1beta");
  });
  run_.settings.api_keys = {"key-1", "key-2"};
  run_.settings.api_endpoint = server.base_url();
  run_.settings.ai_batch_size = 1;
  run_.settings.ai_max_threads = 1;
  run_.settings.ai_max_retries = 3;
  run();
  EXPECT_EQ(outcome_.kind, RunOutcome::Kind::finished_with_texts_left);
  EXPECT_EQ(server.chat_requests().size(), 1u);  // no retry, no other batch
  EXPECT_TRUE(summary_.ai_stopped_early);
  EXPECT_TRUE(log_.has("ERROR",
                       "AI 服务不认识模型 'test-model'，AI 翻译已停止，未翻译的文本保留英文。请在“AI 参数”选项卡上获取模型列"
                       "表并选择一个可用的模型。"));
  const json::Object pack = json::parse(testing::read_file(out() / "assets/m/lang/zh_cn.json")).as_object();
  EXPECT_EQ(pack.at("key.4").as_string(), "Text 4");
}

// The three texts go out together, and the answer for "Hello %s" has lost its specifier. The two
// good answers are kept, and that text alone is sent again. The server gives the same answer, so
// the English stays and a WARNING names the namespace, the key and the difference. The run still
// counts as finished, since the text was not left over by a stage that failed.
TEST_F(OrchestratorTest, ATextWhoseFormatCodesStayBrokenKeepsItsEnglishWithAWarningNamingIt) {
  ZipBuilder()
      .add("assets/m/lang/en_us.json", R"({"greet": "Hello %s", "gold": "§6Gold", "plain": "Stone"})")
      .write(mods() / "mod.jar");
  testing::FakeAiServer server;
  server.set_handler(testing::FakeAiServer::translating([](const std::string& t) {
    return t == "Hello %s" ? std::string("你好") : "中" + t;
  }));
  run_.settings.api_keys = {"key-1"};
  run_.settings.api_endpoint = server.base_url();
  // The value counts attempts in all, as the two requests below show: one for the whole batch and
  // one for the text that came back broken.
  run_.settings.ai_max_retries = 2;
  run();
  EXPECT_EQ(outcome_.kind, RunOutcome::Kind::finished) << outcome_.end_text();
  EXPECT_FALSE(summary_.ai_stopped_early);
  const auto reqs = server.chat_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(testing::FakeAiServer::batch_of(reqs[1]), std::vector<std::string>{"Hello %s"});
  const json::Object pack = json::parse(testing::read_file(out() / "assets/m/lang/zh_cn.json")).as_object();
  EXPECT_EQ(pack.at("greet").as_string(), "Hello %s");
  EXPECT_EQ(pack.at("gold").as_string(), "中§6Gold");
  EXPECT_TRUE(log_.has("WARNING",
                       "命名空间 m 的键 greet 的译文与原文的格式代码不符，保留英文原文: 格式说明符: 原文 [%s]，译文 [无]"));

  // With the check off the answer is taken as it came.
  run_.settings.check_format_codes = false;
  run();
  EXPECT_EQ(json::parse(testing::read_file(out() / "assets/m/lang/zh_cn.json")).as_object().at("greet").as_string(),
            "你好");
}

}  // namespace
}  // namespace varnel

// ---------------------------------------------------------------- instance ----

namespace varnel {
namespace {

class InstanceRunTest : public OrchestratorTest {
 protected:
  // The instance is the test's folder: mods/ and out/ inside it, with
  // KubeJS texts and a quest book in the newer layout.
  InstanceRunTest() {
    // Of the mod's two items the belt has Chinese from the mod and the cog has none, so a run has
    // one of each to handle.
    ZipBuilder()
        .add("assets/create/lang/en_us.json", R"({"item.create.cog": "Cogwheel", "item.create.belt": "Belt"})")
        .add("assets/create/lang/zh_cn.json", R"({"item.create.belt": "传送带"})")
        .write(mods() / "create.jar");
    testing::write_file(dir_ / "kubejs/assets/create/lang/en_us.json", R"({"item.create.cog": "Pack Cog"})");
    testing::write_file(dir_ / "kubejs/assets/kubejs/lang/en_us.json", R"({"item.kubejs.gear": "Gear"})");
    testing::write_file(dir_ / "kubejs/assets/kubejs/lang/zh_cn.json", R"({"item.kubejs.gear": "齿轮"})");
    // Quest 01 has no Chinese and quest 02 has the author's, which gives each run one line to fill
    // in and one it must leave as it is.
    testing::write_file(dir_ / "config/ftbquests/quests/lang/en_us.snbt",
                        "{\n\tquest.01.title: \"Wood\"\n\tquest.02.title: \"Stone\"\n}\n");
    testing::write_file(dir_ / "config/ftbquests/quests/lang/zh_cn.snbt", "{\n\tquest.02.title: \"石头\"\n}\n");
    // This alone makes the runs work on the instance. Installing the pack is a separate setting
    // that the tests turn on where they need it.
    run_.settings.instance_dir = path_text(dir_.path());
  }
};

// Runs without API keys, so what has no Chinese stays English and the test can follow each text to
// its source: "Pack Cog" from KubeJS, the belt from the mod, the gear and quest 02 from the pack's
// author.
TEST_F(InstanceRunTest, KubeJsTextsQuestFilesAndTheInstalledPack) {
  run_.settings.install_pack = true;
  run();
  ASSERT_EQ(outcome_.kind, RunOutcome::Kind::finished) << outcome_.end_text();

  // KubeJS: its English replaced the mod's, its namespace is in the pack
  // with the author's Chinese.
  const json::Object create = json::parse(testing::read_file(out() / "assets/create/lang/zh_cn.json")).as_object();
  EXPECT_EQ(create.at("item.create.cog"), json::Value("Pack Cog"));
  EXPECT_EQ(create.at("item.create.belt"), json::Value("传送带"));
  const std::string eol(text::kLineEnding);
  EXPECT_EQ(testing::read_file(out() / "assets/kubejs/lang/zh_cn.json"),
            "{" + eol + "    \"item.kubejs.gear\": \"齿轮\"" + eol + "}");

  // The quest book's zh_cn file: the author's key kept, the missing one added in English.
  EXPECT_EQ(testing::read_file(dir_ / "config/ftbquests/quests/lang/zh_cn.snbt"),
            "{\n\tquest.01.title: \"Wood\"\n\tquest.02.title: \"石头\"\n}\n");
  // The pack as one zip in resourcepacks/, switched on in options.txt.
  ZipReader zip(dir_ / "resourcepacks/out.zip");
  // The full list is compared, so it also shows that the report, which lies in the same output
  // folder, is not packed into the zip.
  std::vector<std::string> names;
  for (const auto& e : zip.entries()) names.emplace_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"assets/create/lang/zh_cn.json", "assets/kubejs/lang/zh_cn.json",
                                             "pack.mcmeta"}));
  // The closing bracket belongs to the search: the pack must be the last entry of the list, not
  // just somewhere in it. The file is named after the output folder, so out/ becomes out.zip.
  EXPECT_NE(testing::read_file(dir_ / "options.txt").find("\"file/out.zip\"]"), std::string::npos);

  // The report's instance part.
  const json::Object report = json::parse(testing::read_file(out() / "varnel-report.json")).as_object();
  const json::Object& quests = report.at("quests").as_object();
  EXPECT_EQ(quests.at("layout"), json::Value("lang_files"));
  EXPECT_EQ(quests.at("fields").as_integer(), 2);
  EXPECT_EQ(quests.at("from_author_chinese").as_integer(), 1);
  EXPECT_EQ(quests.at("english").as_integer(), 1);
  EXPECT_EQ(report.at("totals").as_object().at("from_kubejs").as_integer(), 1);
  // The three files are the quest book's zh_cn.snbt, the zip in resourcepacks/ and options.txt.
  EXPECT_EQ(report.at("instance_files_written").as_array().size(), 3u);
  EXPECT_EQ(report.at("installed_pack"), json::Value("resourcepacks/out.zip"));

  // The last lines: the files written and the undo.
  const std::vector<std::string> info = log_.messages("INFO");
  // The lines below are counted from the end. With fewer than four entries the unsigned
  // subtraction would wrap around and index far outside the vector, so the size is asserted first.
  ASSERT_GE(info.size(), 4u);
  EXPECT_EQ(info[info.size() - 4],
            "已写入实例文件: " + path_text(fs::path("config/ftbquests/quests/lang/zh_cn.snbt").make_preferred()));
  EXPECT_EQ(info[info.size() - 2], "已写入实例文件: options.txt");
  EXPECT_NE(info.back().find("varnel-cli --instance \"" + path_text(dir_.path()) + "\" --restore"), std::string::npos);
}

// Quest lines go through the AI stage like any text, with the quest line's
// own format check: a lost & colour code keeps the English.
TEST_F(InstanceRunTest, QuestLinesAreTranslatedThroughTheAiStageWithTheirOwnCheck) {
  // Replaces the fixture's English file and adds a third title. The Chinese file still covers
  // quest 02 alone, so quests 01 and 03 are the ones the AI has to translate.
  testing::write_file(dir_ / "config/ftbquests/quests/lang/en_us.snbt",
                      "{\n\tquest.01.title: \"Wood\"\n\tquest.02.title: \"Stone\"\n"
                      "\tquest.03.title: \"&aGreen Stone\"\n}\n");
  testing::FakeAiServer server;
  server.set_handler(testing::FakeAiServer::translating([](const std::string& t) {
    if (t == "Wood") return std::string("木头");
    if (t == "&aGreen Stone") return std::string("绿色石头");  // the &a is lost
    return "译" + t;
  }));
  run_.settings.api_keys = {"key-1"};
  run_.settings.api_endpoint = server.base_url();
  // One attempt is allowed, so the title that lost its colour code is not sent again and falls
  // back to English at once.
  run_.settings.ai_max_retries = 1;
  run();
  ASSERT_EQ(outcome_.kind, RunOutcome::Kind::finished) << outcome_.end_text();
  EXPECT_EQ(testing::read_file(dir_ / "config/ftbquests/quests/lang/zh_cn.snbt"),
            "{\n\tquest.01.title: \"木头\"\n\tquest.02.title: \"石头\"\n\tquest.03.title: \"&aGreen Stone\"\n}\n");
  // The mod's texts reach the same server, so a request by itself proves nothing. Finding "Wood",
  // which occurs in no language file of the jar, shows that the quest line went out.
  bool sent_quest = false;
  for (const auto& r : server.chat_requests())
    for (const std::string& t : testing::FakeAiServer::batch_of(r)) sent_quest |= t == "Wood";
  EXPECT_TRUE(sent_quest);
  const json::Object quests =
      json::parse(testing::read_file(out() / "varnel-report.json")).as_object().at("quests").as_object();
  // The three titles divide evenly: "Wood" from the AI, "Stone" from the author's Chinese, and the
  // green one in English because its answer was refused.
  EXPECT_EQ(quests.at("from_ai").as_integer(), 1);
  EXPECT_EQ(quests.at("from_author_chinese").as_integer(), 1);
  EXPECT_EQ(quests.at("english").as_integer(), 1);
}

// An inline quest book as language keys, through whole runs with the AI:
// with KubeJS the English goes into the instance's KubeJS assets and a second
// run neither reads it back as the pack author's texts nor changes anything;
// without KubeJS the English goes into the pack, with a WARNING.
TEST_F(InstanceRunTest, AnInlineQuestBookBecomesLanguageKeys) {
  // The fixture's quest book keeps its texts in language files. Without that folder the texts
  // stand in the chapter file itself, which is the layout this test is about.
  fs::remove_all(dir_ / "config/ftbquests/quests/lang");
  const std::string chapter =
      "{\n\tid: \"C1\"\n\tquests: [{ id: \"Q1\", title: \"Wood\", description: [\"Chop &6trees&r.\"] }]\n"
      "\ttitle: \"Start\"\n}\n";
  testing::write_file(dir_ / "config/ftbquests/quests/chapters/start.snbt", chapter);
  testing::FakeAiServer server;
  server.set_handler(testing::FakeAiServer::translating([](const std::string& t) { return "译" + t; }));
  run_.settings.api_keys = {"key-1"};
  run_.settings.api_endpoint = server.base_url();
  run_.settings.ai_max_retries = 1;
  run_.settings.quest_language_keys = true;
  const std::string eol(text::kLineEnding);
  // A key is made from the kind of object, its id in lower case and the field, so the title of
  // quest "Q1" becomes varnel_quests.quest.q1.title. Lines of a description get their index,
  // starting at 0. The chapter's title comes first, though it stands after the quests in the file.
  const std::string english = "{" + eol + "  \"varnel_quests.chapter.c1.title\": \"Start\"," + eol +
                              "  \"varnel_quests.quest.q1.title\": \"Wood\"," + eol +
                              "  \"varnel_quests.quest.q1.description.0\": \"Chop &6trees&r.\"" + eol + "}";
  const std::string chinese = "{" + eol + "  \"varnel_quests.chapter.c1.title\": \"译Start\"," + eol +
                              "  \"varnel_quests.quest.q1.title\": \"译Wood\"," + eol +
                              "  \"varnel_quests.quest.q1.description.0\": \"译Chop &6trees&r.\"" + eol + "}";
  // The chapter as it should be after the run: each text has given way to its key in braces, and
  // the rest, tabs and line breaks included, is unchanged.
  const std::string keyed =
      "{\n\tid: \"C1\"\n\tquests: [{ id: \"Q1\", title: \"{varnel_quests.quest.q1.title}\", description: "
      "[\"{varnel_quests.quest.q1.description.0}\"] }]\n\ttitle: \"{varnel_quests.chapter.c1.title}\"\n}\n";

  run();
  ASSERT_EQ(outcome_.kind, RunOutcome::Kind::finished) << outcome_.end_text();
  EXPECT_EQ(testing::read_file(dir_ / "config/ftbquests/quests/chapters/start.snbt"), keyed);
  EXPECT_EQ(testing::read_file(dir_ / "kubejs/assets/varnel_quests/lang/en_us.json"), english);
  EXPECT_EQ(testing::read_file(out() / "assets/varnel_quests/lang/zh_cn.json"), chinese);
  EXPECT_FALSE(fs::exists(out() / "assets/varnel_quests/lang/en_us.json"));
  // Snapshots of both folders after the first run. The second run starts from a chapter that
  // already holds keys and from Varnel's own English file in the KubeJS assets, and it has to
  // leave both trees as they are.
  const auto instance_after = testing::file_tree(dir_ / "config");
  const auto kubejs_after = testing::file_tree(dir_ / "kubejs");

  run();
  ASSERT_EQ(outcome_.kind, RunOutcome::Kind::finished) << outcome_.end_text();
  EXPECT_EQ(testing::file_tree(dir_ / "config"), instance_after);
  EXPECT_EQ(testing::file_tree(dir_ / "kubejs"), kubejs_after);
  EXPECT_EQ(testing::read_file(out() / "assets/varnel_quests/lang/zh_cn.json"), chinese);
  const json::Object report = json::parse(testing::read_file(out() / "varnel-report.json")).as_object();
  for (const json::Value& ns : report.at("namespaces").as_array())
    EXPECT_NE(ns.as_object().at("namespace"), json::Value("varnel_quests"));  // its own output is not read back
  const json::Object& quests = report.at("quests").as_object();
  // The second run may take its three translations from the AI or from memory, so the sum is
  // compared and not either count. The values are optionals, hence the dereferencing.
  EXPECT_EQ(*quests.at("from_ai").as_integer() + *quests.at("from_memory").as_integer(), 3);

  // Without KubeJS (undone first): the English goes into the pack.
  ASSERT_TRUE(instance::restore(dir_.path()).failed.empty());
  // The restore has put the inline chapter back. Removing the whole folder, with the fixture's own
  // KubeJS files in it, then turns this into an instance without KubeJS.
  fs::remove_all(dir_ / "kubejs");
  run();
  ASSERT_EQ(outcome_.kind, RunOutcome::Kind::finished) << outcome_.end_text();
  EXPECT_EQ(testing::read_file(dir_ / "config/ftbquests/quests/chapters/start.snbt"), keyed);
  EXPECT_FALSE(fs::exists(dir_ / "kubejs"));
  EXPECT_EQ(testing::read_file(out() / "assets/varnel_quests/lang/en_us.json"), english);
  EXPECT_EQ(testing::read_file(out() / "assets/varnel_quests/lang/zh_cn.json"), chinese);
  // The chapter holds nothing but keys now, and without KubeJS their English is in the pack alone.
  // The message looked for tells the user that the pack has to be enabled in the game.
  bool warned = false;
  for (const std::string& w : log_.messages("WARNING")) warned |= w.find("必须在游戏中启用本资源包") != std::string::npos;
  EXPECT_TRUE(warned);
}

// What could not be written into the instance fails the run; the pack, the
// report and the record of what was written stay.
TEST_F(InstanceRunTest, AnInstanceThatCannotBeWrittenFailsTheRunAfterThePack) {
  run_.settings.install_pack = true;
  // A file under the folder's name keeps the zip from being written. By then the pack in out/ and
  // the quest file are done, so the run fails late, with part of its work in place.
  testing::write_file(dir_ / "resourcepacks", "a file where the folder should be");
  run();
  ASSERT_EQ(outcome_.kind, RunOutcome::Kind::failed);
  EXPECT_EQ(outcome_.end_text().rfind("错误: 无法更改实例: ", 0), 0u) << outcome_.end_text();
  EXPECT_TRUE(fs::exists(out() / "pack.mcmeta"));
  EXPECT_TRUE(fs::exists(out() / "varnel-report.json"));
  // The quest file went in before; it is recorded and can be undone.
  EXPECT_TRUE(fs::exists(dir_ / ".varnel/manifest.json"));
  // The hint on how to undo the changes is the last INFO line even after a failure, since there is
  // something to restore.
  EXPECT_NE(log_.messages("INFO").back().find("--restore"), std::string::npos);
}

// The folder is checked before anything is written: the output folder is not even created,
// although the Mods folder holds usable texts.
TEST_F(InstanceRunTest, AMissingInstanceFolderFailsTheRun) {
  run_.settings.instance_dir = path_text(dir_ / "no-such-instance");
  run();
  EXPECT_EQ(outcome_.kind, RunOutcome::Kind::failed);
  EXPECT_EQ(outcome_.end_text(), "错误: 实例文件夹不存在或不是文件夹: " + path_text(dir_ / "no-such-instance"));
  EXPECT_FALSE(fs::exists(out()));
}

}  // namespace
}  // namespace varnel

// ------------------------------------------------------------- guide books ----

namespace varnel {
namespace {

// The guide book in mymod.jar has one file for each way a file can be settled: own.json has the
// mod's Chinese, tools.json a community file that fits, basics.json a community file that no
// longer fits, and start.json nothing. Three more books cover language keys, contents that a pack
// cannot replace, and guide pages in Markdown.
class BookRunTest : public OrchestratorTest {
 protected:
  static constexpr std::string_view kBook = "assets/mymod/patchouli_books/guide/";
  static constexpr std::string_view kCategory =
      R"({"name": "Basics", "description": "Where to $(thing)start$().", "icon": "mymod:wand", "sortnum": 0})";
  // Three texts: the entry's name and the text of two pages. The second page holds a link, which
  // one test has the AI lose on purpose. Category, type and recipe are not texts and must come
  // through unchanged.
  static constexpr std::string_view kStart =
      R"({"name": "First Steps", "category": "mymod:basics", "pages": [)"
      R"({"type": "patchouli:text", "text": "Hold the $(item)wand$()."},)"
      R"({"type": "patchouli:crafting", "recipe": "mymod:wand", "text": "Craft $(l:tools)it$(/l)."}]})";
  static constexpr std::string_view kTools =
      R"({"name": "Tools", "category": "mymod:basics", "pages": [{"type": "patchouli:spotlight", "item": "mymod:wand", "text": "The wand."}]})";
  // Differs from the English entry in its name and its page text alone. Type, item and category
  // agree, and that makes it a file that still fits.
  static constexpr std::string_view kToolsZh =
      R"({"name": "工具", "category": "mymod:basics", "pages": [{"type": "patchouli:spotlight", "item": "mymod:wand", "text": "法杖。"}]})";
  // Made for an older book: the icon has changed since.
  static constexpr std::string_view kCategoryZhStale =
      R"({"name": "基础", "description": "从$(thing)这里$()开始。", "icon": "mymod:old_wand", "sortnum": 0})";
  // Yields four texts: the title in the front matter, the heading, the paragraph with a tag and a
  // link, and the last paragraph. The other front matter lines and the blank lines between the
  // parts have to stay as they are.
  static constexpr std::string_view kPage =
      "---\nnavigation:\n  parent: index.md\n  title: Charger\n---\n\n# Charger\n\n"
      "The <ItemLink id=\"charger\"/> charges [tools](tools.md).\n\nIt needs power.\n";

  BookRunTest() {
    const std::string book(kBook);
    ZipBuilder()
        .add("assets/mymod/lang/en_us.json", R"({"item.mymod.wand": "Wand"})")
        .add("data/mymod/patchouli_books/guide/book.json", R"({"name": "Guide"})")
        .add(book + "en_us/categories/basics.json", std::string(kCategory))
        .add(book + "en_us/entries/start.json", std::string(kStart))
        .add(book + "en_us/entries/tools.json", std::string(kTools))
        .add(book + "en_us/entries/own.json", R"({"name": "Own", "category": "mymod:basics", "pages": []})")
        .add(book + "zh_cn/entries/own.json", R"({"name": "自带", "category": "mymod:basics", "pages": []})")
        // A book of language keys, and one whose contents only the mod can give.
        .add("data/mymod/patchouli_books/lexicon/book.json", R"({"i18n": true})")
        .add("assets/mymod/patchouli_books/lexicon/en_us/entries/a.json", R"({"name": "mymod.lexicon.a"})")
        .add("data/mymod/patchouli_books/old/book.json", R"({"name": "Old"})")
        .add("data/mymod/patchouli_books/old/en_us/entries/a.json", R"({"name": "Old entry"})")
        .write(mods() / "mymod.jar");
    ZipBuilder()
        .add("assets/ae2/lang/en_us.json", R"({"item.ae2.charger": "Charger"})")
        .add("assets/ae2/ae2guide/charger.md", std::string(kPage))
        .add("assets/ae2/ae2guide/index.md", "# Index\n")
        .add("assets/ae2/ae2guide/_zh_cn/index.md", "# 索引\n")
        .write(mods() / "ae2.jar");
    ZipBuilder()
        .add(book + "zh_cn/entries/tools.json", std::string(kToolsZh))
        .add(book + "zh_cn/categories/basics.json", std::string(kCategoryZhStale))
        .write(dir_ / "community.zip");
    run_.settings.community_pack_paths = std::vector<std::string>{path_text(dir_ / "community.zip")};
  }

  // Every text sent to the AI service.
  static std::vector<std::string> sent(const testing::FakeAiServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.chat_requests())
      for (const std::string& t : testing::FakeAiServer::batch_of(r)) out.push_back(t);
    return out;
  }
};

// Each book file gets the first that applies: the mod's own Chinese (nothing
// written), a community file that still fits (taken as it is), else the AI's
// translation of its texts in a file that keeps everything else.
TEST_F(BookRunTest, OwnFittingStaleAndAiTranslatedFilesAndTheReport) {
  testing::FakeAiServer server;
  server.set_handler(testing::FakeAiServer::translating([](const std::string& t) {
    if (t == "Craft $(l:tools)it$(/l).") return std::string("制作它。");  // the link is lost
    return "中" + t;
  }));
  run_.settings.api_keys = {"key-1"};
  run_.settings.api_endpoint = server.base_url();
  run_.settings.ai_max_retries = 1;
  run_.settings.max_batch_chars = 40;  // the page body goes out in parts
  run();
  ASSERT_EQ(outcome_.kind, RunOutcome::Kind::finished) << outcome_.end_text();
  const fs::path zh = out() / std::string(kBook) / "zh_cn";

  // A community file that fits is copied with its bytes as they were, not parsed and written anew,
  // so its compact one-line form survives.
  EXPECT_EQ(testing::read_file(zh / "entries/tools.json"), kToolsZh);
  EXPECT_FALSE(fs::exists(zh / "entries/own.json"));
  const std::string eol(text::kLineEnding);
  // A file with AI texts is written anew with two spaces of indentation, its members in their old
  // order. The text whose link was lost is English here, while the others in the same file are
  // Chinese.
  EXPECT_EQ(testing::read_file(zh / "entries/start.json"),
            "{" + eol + "  \"name\": \"中First Steps\"," + eol + "  \"category\": \"mymod:basics\"," + eol +
                "  \"pages\": [" + eol + "    {" + eol + "      \"type\": \"patchouli:text\"," + eol +
                "      \"text\": \"中Hold the $(item)wand$().\"" + eol + "    }," + eol + "    {" + eol +
                "      \"type\": \"patchouli:crafting\"," + eol + "      \"recipe\": \"mymod:wand\"," + eol +
                "      \"text\": \"Craft $(l:tools)it$(/l).\"" + eol + "    }" + eol + "  ]" + eol + "}");
  const json::Object basics = json::parse(testing::read_file(zh / "categories/basics.json")).as_object();
  EXPECT_EQ(basics.at("icon"), json::Value("mymod:wand"));  // the current file's, not the stale one's
  EXPECT_EQ(basics.at("description"), json::Value("中Where to $(thing)start$()."));
  // The lexicon's single text is a language key, so there is nothing to translate in the book
  // itself. The old book keeps its contents under data/, which a resource pack does not reach.
  // Neither may leave a folder in the pack.
  EXPECT_FALSE(fs::exists(out() / "assets/mymod/patchouli_books/lexicon"));
  EXPECT_FALSE(fs::exists(out() / "assets/mymod/patchouli_books/old"));

  // The page: title and each part translated, tags, links and the rest kept.
  EXPECT_EQ(testing::read_file(out() / "assets/ae2/ae2guide/_zh_cn/charger.md"),
            "---\nnavigation:\n  parent: index.md\n  title: 中Charger\n---\n\n中# Charger\n\n"
            "中The <ItemLink id=\"charger\"/> charges [tools](tools.md).\n\n中It needs power.\n");
  EXPECT_FALSE(fs::exists(out() / "assets/ae2/ae2guide/_zh_cn/index.md"));
  const std::vector<std::string> texts = sent(server);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "It needs power."), texts.end());
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "The wand."), texts.end());  // the community's file fits

  // The report: one row per book, every file counted once.
  const json::Object books =
      json::parse(testing::read_file(out() / "varnel-report.json")).as_object().at("books").as_object();
  const json::Array& rows = books.at("books").as_array();
  ASSERT_EQ(rows.size(), 4u);
  struct Row {
    const char* book;
    long long files, from_mod, from_community, stale, from_ai, english, not_replaceable, language_keys;
  };
  // The guide's four files are own from the mod, tools from the community, and basics and start
  // from the AI. The stale community file is basics again, so it shows in two columns. The guide
  // pages are index, with its own Chinese, and charger, from the AI.
  const Row expected[] = {
      {"guide", 4, 1, 1, 1, 2, 0, 0, 0},
      {"lexicon", 1, 0, 0, 0, 0, 0, 0, 1},
      {"old", 1, 0, 0, 0, 0, 0, 1, 0},
      {"ae2guide", 2, 1, 0, 0, 1, 0, 0, 0},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json::Object& r = rows[i].as_object();
    const Row& e = expected[i];
    SCOPED_TRACE(e.book);
    EXPECT_EQ(r.at("book"), json::Value(e.book));
    const long long got[] = {r.at("files").as_integer().value(),           r.at("from_mod").as_integer().value(),
                             r.at("from_community").as_integer().value(),  r.at("stale_community").as_integer().value(),
                             r.at("from_ai").as_integer().value(),         r.at("english").as_integer().value(),
                             r.at("not_replaceable").as_integer().value(), r.at("language_keys").as_integer().value()};
    const long long want[] = {e.files, e.from_mod, e.from_community, e.stale, e.from_ai, e.english, e.not_replaceable,
                              e.language_keys};
    EXPECT_TRUE(std::equal(std::begin(got), std::end(got), std::begin(want)));
    // The counts of how files were settled must add up to the number of files. The stale count,
    // got[3], is left out because such a file is counted again under what replaced it: for the
    // guide 1 + 1 + 2 = 4, with the 1 stale file among the 2 from the AI.
    EXPECT_EQ(got[0], got[1] + got[2] + got[4] + got[5] + got[6] + got[7]);
  }
  const json::Array& stale = rows[0].as_object().at("stale_files").as_array();
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].as_object().at("path"), json::Value("categories/basics.json"));
  EXPECT_EQ(books.at("totals").as_object().at("files").as_integer(), 8);
  // Five Patchouli texts and the page's title and three parts were sent; one
  // text of start.json lost its link and stays English.
  EXPECT_EQ(books.at("totals").as_object().at("texts").as_integer(), 9);
  // The five Patchouli texts are the name and description in basics.json and the name and two page
  // texts in start.json. With the page's four that makes 9, and the lost link takes one away.
  EXPECT_EQ(books.at("totals").as_object().at("texts_translated").as_integer(), 8);
  // That text is counted where the report shows the book, though its file
  // was written.
  const json::Value report = json::parse(testing::read_file(out() / "varnel-report.json"));
  const json::Object& content = report.as_object().at("content").as_array().at(0).as_object();
  EXPECT_EQ(content.at("totals").as_object().at("counts").as_object().at("texts_left_english").as_integer(), 1);
  EXPECT_NE(testing::read_file(out() / "varnel-report.html").find("已写入文件中的英文文本"), std::string::npos);
  EXPECT_NE(testing::read_file(out() / "varnel-report.html").find("<h2>指南书</h2>"), std::string::npos);
}

// A book with "i18n" whose texts are literal (many real books are): Patchouli
// shows them as they are and reads a zh_cn file of the book all the same, so
// its literal texts are translated and its community files used; texts that
// are language keys are left to the language files.
TEST_F(BookRunTest, AnI18nBooksLiteralTextsAreTranslatedAndItsKeysLeftToTheLanguageFiles) {
  const std::string book = "assets/laser/patchouli_books/manual/";
  ZipBuilder()
      .add("assets/laser/lang/en_us.json", R"({"laser.manual.keyed": "Keyed Entry"})")
      .add("data/laser/patchouli_books/manual/book.json", R"({"name": "Laser Manual", "i18n": true})")
      .add(book + "en_us/entries/literal.json",
           R"({"name": "Laser Basics", "category": "laser:main", "pages": [{"type": "patchouli:text", "text": "Hold the wrench."}]})")
      .add(book + "en_us/entries/keyed.json", R"({"name": "laser.manual.keyed", "category": "laser:main", "pages": []})")
      .add(book + "en_us/entries/human.json", R"({"name": "Cards", "category": "laser:main", "pages": []})")
      .write(mods() / "laser.jar");
  ZipBuilder().add(book + "zh_cn/entries/human.json", R"({"name": "卡片", "category": "laser:main", "pages": []})")
      .write(dir_ / "laser-community.zip");
  // This takes the place of the fixture's community list, so its stale and fitting files play no
  // part here. The fixture's two jars are still in the Mods folder, and the report's row is
  // therefore looked up by namespace.
  run_.settings.community_pack_paths = {path_text(dir_ / "laser-community.zip")};
  testing::FakeAiServer server;
  server.set_handler(testing::FakeAiServer::translating([](const std::string& t) { return "中" + t; }));
  run_.settings.api_keys = {"key-1"};
  run_.settings.api_endpoint = server.base_url();
  run();
  ASSERT_EQ(outcome_.kind, RunOutcome::Kind::finished) << outcome_.end_text();
  const fs::path zh = out() / book / "zh_cn";
  const json::Value literal = json::parse(testing::read_file(zh / "entries/literal.json"));
  EXPECT_EQ(literal.as_object().at("name"), json::Value("中Laser Basics"));
  EXPECT_EQ(testing::read_file(zh / "entries/human.json"), R"({"name": "卡片", "category": "laser:main", "pages": []})");
  EXPECT_FALSE(fs::exists(zh / "entries/keyed.json"));
  const std::vector<std::string> texts = sent(server);
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "laser.manual.keyed"), texts.end());  // a key, not a text
  const json::Value report = json::parse(testing::read_file(out() / "varnel-report.json"));
  const json::Array& rows = report.as_object().at("books").as_object().at("books").as_array();
  const auto found = std::find_if(rows.begin(), rows.end(), [](const json::Value& r) {
    return r.as_object().at("namespace") == json::Value("laser");
  });
  ASSERT_NE(found, rows.end());
  const json::Object& row = found->as_object();
  // One file for each way: literal.json from the AI, human.json from the community and keyed.json
  // left to the language files.
  EXPECT_EQ(row.at("from_ai").as_integer(), 1);
  EXPECT_EQ(row.at("from_community").as_integer(), 1);
  EXPECT_EQ(row.at("language_keys").as_integer(), 1);
}

// The switch covers community files too: the fitting tools.json is at hand and is still not used.
// Language files are written as usual, and the report keeps its section on books with an empty
// list.
TEST_F(BookRunTest, WithoutTranslateBooksNoBookFileIsWritten) {
  run_.settings.translate_books = false;
  run();
  ASSERT_EQ(outcome_.kind, RunOutcome::Kind::finished) << outcome_.end_text();
  EXPECT_FALSE(fs::exists(out() / "assets/mymod/patchouli_books"));
  EXPECT_FALSE(fs::exists(out() / "assets/ae2/ae2guide"));
  EXPECT_TRUE(fs::exists(out() / "assets/mymod/lang/zh_cn.json"));
  const json::Object books =
      json::parse(testing::read_file(out() / "varnel-report.json")).as_object().at("books").as_object();
  EXPECT_TRUE(books.at("books").as_array().empty());
}


// The pack's KubeJS English renames a mod's item: the mod's and the
// community's Chinese were made for the old name and are not used for it;
// a key KubeJS leaves with the same words keeps them.
TEST_F(InstanceRunTest, KubeJsRenamesMakeTheOldChineseStale) {
  ZipBuilder()
      .add("assets/backpacks/lang/en_us.json",
           R"({"item.backpacks.iron": "Iron Backpack", "item.backpacks.gold": "Gold Backpack"})")
      .add("assets/backpacks/lang/zh_cn.json", R"({"item.backpacks.iron": "铁背包", "item.backpacks.gold": "金背包"})")
      .write(mods() / "backpacks.jar");
  // The renamed item now has two Chinese texts for its old name, from the mod and from the
  // community. A run that missed the rename would take one of them, and the AI would never be
  // asked.
  ZipBuilder().add("assets/backpacks/lang/zh_cn.json", R"({"item.backpacks.iron": "社区铁背包"})").write(dir_ / "community.zip");
  run_.settings.community_pack_paths = {path_text(dir_ / "community.zip")};
  run_.settings.api_keys = {"key-1"};
  testing::write_file(dir_ / "kubejs/assets/backpacks/lang/en_us.json",
                      R"({"item.backpacks.iron": "Steel Backpack", "item.backpacks.gold": "Gold Backpack"})");
  run([](const ai::BatchRequest& request) {
    std::vector<std::string> out;
    for (const std::string& t : request.batch) out.push_back(t == "Steel Backpack" ? "钢背包" : "译" + t);
    return out;
  });
  ASSERT_EQ(outcome_.kind, RunOutcome::Kind::finished) << outcome_.end_text();
  const json::Object pack = json::parse(testing::read_file(out() / "assets/backpacks/lang/zh_cn.json")).as_object();
  EXPECT_EQ(pack.at("item.backpacks.iron"), json::Value("钢背包"));
  EXPECT_EQ(pack.at("item.backpacks.gold"), json::Value("金背包"));
  const json::Object report = json::parse(testing::read_file(out() / "varnel-report.json")).as_object();
  for (const json::Value& ns : report.at("namespaces").as_array())
    if (ns.as_object().at("namespace") == json::Value("backpacks")) {
      // The KubeJS file lists both items, but the gold one with the mod's own words, so one key
      // counts as changed.
      EXPECT_EQ(ns.as_object().at("kubejs_changed_english").as_integer(), 1);
    }
}

// The instance's game version decides the pack format; a format chosen
// for the run that the game would not accept is written, but not installed.
TEST_F(InstanceRunTest, ThePackFormatFollowsTheInstancesGameVersion) {
  // The instance's component list names the game version. From it the run is to find the pack
  // format by itself.
  testing::write_file(dir_ / "mmc-pack.json", R"({"components":[{"uid":"net.minecraft","version":"1.21.1"}]})");
  run_.settings.install_pack = true;
  run();
  ASSERT_EQ(outcome_.kind, RunOutcome::Kind::finished) << outcome_.end_text();
  const json::Object mcmeta = json::parse(testing::read_file(out() / "pack.mcmeta")).as_object();
  // The fixture asks for 15, but that value is not marked as chosen by the user, so the one that
  // belongs to 1.21.1 takes its place.
  EXPECT_EQ(mcmeta.at("pack").as_object().at("pack_format").as_integer(), 34);
  const json::Object report = json::parse(testing::read_file(out() / "varnel-report.json")).as_object();
  EXPECT_EQ(report.at("game_version"), json::Value("1.21.1"));
  EXPECT_TRUE(log_.messages("WARNING").empty());

  // --game-version 1.20.1 on the command line: a WARNING naming both, and no install.
  instance::restore(dir_.path());
  reports_.clear();
  // Marks the fixture's 15 as a deliberate choice, which the instance's version may then no longer
  // override.
  run_.pack_format_given = true;
  run();
  // The run counts as failed because the installation it was asked for did not take place,
  // although the pack itself is complete in out/.
  EXPECT_EQ(outcome_.kind, RunOutcome::Kind::failed);
  EXPECT_EQ(json::parse(testing::read_file(out() / "pack.mcmeta")).as_object().at("pack").as_object().at("pack_format").as_integer(),
            15);
  ASSERT_FALSE(log_.messages("WARNING").empty());
  const std::string warning = log_.messages("WARNING").front();
  EXPECT_NE(warning.find("15"), std::string::npos) << warning;
  EXPECT_NE(warning.find("1.21.1"), std::string::npos) << warning;
  EXPECT_NE(outcome_.reason.find("未安装资源包"), std::string::npos) << outcome_.reason;
  EXPECT_FALSE(fs::exists(dir_ / "resourcepacks/out.zip"));
}

}  // namespace
}  // namespace varnel
