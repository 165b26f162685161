// Stage 3 with the translation memory: whole runs against the loopback AI
// server, the memory a real SQLite file in a temporary folder.
#include "core/translating/ai_stage.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/content/content_queue.h"
#include "core/reading/data_aggregator.h"
#include "core/content/guideme/guideme.h"
#include "core/content/patchouli/patchouli.h"
#include "core/content/quests/quest_text.h"
#include "core/orchestrator.h"
#include "fake_ai_server.h"
#include "log_capture.h"
#include "scripted_translator.h"
#include "services/translation_memory.h"
#include "test_run_options.h"
#include "test_support.h"
#include "utils/file_utils.h"
#include "zip_builder.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::FakeAiServer;
using testing::FakeResponse;
using testing::LogCapture;
using testing::TempDir;
using testing::ZipBuilder;

// {"key.0": "<prefix>0", ...}
std::string en_json(int count, const std::string& prefix = "Text ") {
  // en_json(2) holds key.0 "Text 0" and key.1 "Text 1". The texts differ from each other, so none
  // of them is merged as a duplicate and the number of texts sent equals the count.
  json::Object o;
  for (int i = 0; i < count; ++i) o.set("key." + std::to_string(i), json::Value(prefix + std::to_string(i)));
  return json::to_pretty_text(json::Value(std::move(o)), "\n");
}

// The stage runs what the settings table configures: every option comes
// from the settings, and a run that is given none takes the table's defaults.
TEST(AiStageOptions, ComeFromTheSettings) {
  // Expected values are taken from the settings table instead of being written out, so changing a
  // default there does not break this test; what is checked is that each option is carried over.
  const Settings defaults = default_settings();
  Settings s = defaults;
  s.api_keys = {"k1", "k2"};
  const AiStageOptions o = AiStageOptions::from(s);
  EXPECT_EQ(o.api_keys, s.api_keys);
  EXPECT_FALSE(o.api_endpoint);  // empty: the official endpoint
  EXPECT_EQ(o.batch_size, static_cast<std::size_t>(defaults.ai_batch_size));
  EXPECT_EQ(o.max_batch_chars, static_cast<std::size_t>(defaults.max_batch_chars));
  EXPECT_EQ(o.max_threads, static_cast<std::size_t>(defaults.ai_max_threads));
  EXPECT_EQ(o.max_retries, defaults.ai_max_retries);
  EXPECT_EQ(o.retry_interval, defaults.ai_retry_interval);
  EXPECT_EQ(o.use_glossary, defaults.use_glossary);
  EXPECT_EQ(o.glossary_max_terms, static_cast<std::size_t>(defaults.glossary_max_terms));
  EXPECT_EQ(o.check_format_codes, defaults.check_format_codes);
  EXPECT_EQ(o.max_rate_limit_wait, defaults.max_rate_limit_wait);
  EXPECT_EQ(o.model, defaults.model);
  EXPECT_EQ(o.prompt, defaults.prompt);
  // The setting holds the mode as text while the stage uses an enum, so this one is compared with
  // a fixed value.
  EXPECT_EQ(o.memory_mode, TranslationMemoryMode::reuse);

  // A local model server takes no key: one empty key, no Authorization header.
  s.api_keys.clear();
  s.api_endpoint = "http://127.0.0.1:8080/v1";
  EXPECT_EQ(AiStageOptions::from(s).api_keys, std::vector<std::string>{""});

  const ScanOptions scan = ScanOptions::from(defaults);
  EXPECT_EQ(scan.lenient_language_files, defaults.lenient_language_files);
  EXPECT_EQ(scan.scan_nested_jars, defaults.scan_nested_jars);
  EXPECT_EQ(scan.merge_shared_namespaces, defaults.merge_shared_namespaces);
}

class AiStageMemoryTest : public ::testing::Test {
 protected:
  // Prepares a run whose numbers the tests rely on: batches of 5, two workers and a single attempt
  // per batch. Twelve texts thus make three batches (5 + 5 + 2), and one error answer is enough to
  // fail a batch.
  AiStageMemoryTest() {
    fs::create_directories(mods());
    server_.set_handler(FakeAiServer::translating([](const std::string& t) { return "译" + t; }));
    run_.settings.mods_dir = path_text(mods());
    run_.settings.output_dir = path_text(out());
    run_.settings.api_keys = std::vector<std::string>{"sk-secret-key-1", "sk-secret-key-2"};
    run_.settings.api_endpoint = server_.base_url();
    run_.settings.model = "model-a";
    run_.settings.prompt = "翻译这些文本 {input_texts}";
    run_.settings.ai_batch_size = 5;
    run_.settings.ai_max_threads = 2;
    run_.settings.ai_max_retries = 1;
    run_.settings.ai_retry_interval = 0;
    run_.settings.translation_memory_mode = "reuse";
    // The memory lies beside the output folder, not in it, so a test can delete the pack and keep
    // the memory.
    run_.settings.translation_memory_path = path_text(memory_path());
    run_.pack = PackSettings{{"pack_format", json::Value(15)},
                                                            {"pack_description", json::Value("测试")}};
  }

  fs::path mods() const { return dir_ / "mods"; }
  fs::path out() const { return dir_ / "out"; }
  fs::path memory_path() const { return dir_ / "translation_memory.db"; }
  std::string pack(const std::string& ns) const {
    return testing::read_file(out() / ("assets/" + ns + "/lang/zh_cn.json"));
  }

  // One run; returns the texts sent to the server, in no particular order.
  std::vector<std::string> run() {
    // Requests and progress messages are cleared first, so that counts describe the latest run
    // only. The captured log is not cleared and adds up over the runs of a test.
    server_.clear_requests();
    reports_.clear();
    // Each call builds a new Orchestrator, so between two runs translations can carry over only
    // through the memory file. Summary and report are copied out because the object ends with this
    // call.
    Orchestrator o(run_, [this](const std::string& m, double p) { reports_.emplace_back(m, p); });
    const RunOutcome outcome = o.run_workflow();
    summary_ = o.summary();
    report_ = o.report();
    EXPECT_TRUE(outcome.finished()) << outcome.end_text();
    std::vector<std::string> sent;
    for (const auto& r : server_.chat_requests())
      for (auto& t : FakeAiServer::batch_of(r)) sent.push_back(std::move(t));
    // Two workers make the order of arrival vary. Sorting lets tests compare with a fixed list,
    // which has to be in string order: "Text 10" comes before "Text 2".
    std::sort(sent.begin(), sent.end());
    return sent;
  }

  // Looks for a progress message of the latest run that equals the given text exactly; a part of a
  // message does not count.
  bool reported(const std::string& message) const {
    return std::any_of(reports_.begin(), reports_.end(), [&](const auto& r) { return r.first == message; });
  }

  TempDir dir_;
  FakeAiServer server_;
  RunOptions run_ = testing::test_run_options();
  std::vector<std::pair<std::string, double>> reports_;
  RunSummary summary_;
  std::optional<RunReport> report_;
  LogCapture log_;
};

TEST_F(AiStageMemoryTest, ASecondRunOfAnUnchangedFolderSendsNothingAndWritesTheSamePack) {
  ZipBuilder().add("assets/m/lang/en_us.json", en_json(12)).write(mods() / "m.jar");
  EXPECT_EQ(run().size(), 12u);
  EXPECT_EQ(server_.chat_requests().size(), 3u);
  EXPECT_TRUE(reported("翻译记忆命中 0 条，需要 AI 翻译 12 条（3 批）。"));
  const std::string first = pack("m");
  EXPECT_NE(first.find("\"key.11\": \"译Text 11\""), std::string::npos);

  // With the old pack gone, the file read below must have been written by the second run, from the
  // memory alone.
  fs::remove_all(out());
  EXPECT_TRUE(run().empty());
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(pack("m"), first);
  EXPECT_TRUE(reported("翻译记忆命中 12 条，需要 AI 翻译 0 条（0 批）。"));
  EXPECT_TRUE(log_.has("INFO", "翻译记忆命中 12 条，需要 AI 翻译 0 条（0 批）。"));
  EXPECT_EQ(summary_.from_memory, 12u);
  EXPECT_EQ(summary_.translated_by_ai, 0u);
  EXPECT_EQ(summary_.left_in_english(), 0u);
}

TEST_F(AiStageMemoryTest, ChangedTextsAloneAreSent) {
  ZipBuilder().add("assets/m/lang/en_us.json", en_json(12)).write(mods() / "m.jar");
  run();
  // Only three of the twelve values change, and all keys stay. The memory therefore has to go by
  // the English text, not by the key: 12 - 3 = 9 texts are found and 3 are sent.
  json::Object changed = json::parse(en_json(12)).as_object();
  changed.set("key.2", json::Value("Copper Ingot"));
  changed.set("key.7", json::Value("Iron Ingot"));
  changed.set("key.11", json::Value("Gold Ingot"));
  ZipBuilder()
      .add("assets/m/lang/en_us.json", json::to_pretty_text(json::Value(changed), "\n"))
      .write(mods() / "m.jar");
  // The expected list is in alphabetical order because run() sorts what was sent; the keys would
  // give Copper, Iron, Gold.
  EXPECT_EQ(run(), (std::vector<std::string>{"Copper Ingot", "Gold Ingot", "Iron Ingot"}));
  const std::string p = pack("m");
  EXPECT_NE(p.find("\"key.7\": \"译Iron Ingot\""), std::string::npos);
  EXPECT_NE(p.find("\"key.8\": \"译Text 8\""), std::string::npos);
  EXPECT_EQ(summary_.from_memory, 9u);
  EXPECT_EQ(summary_.translated_by_ai, 3u);
}

TEST_F(AiStageMemoryTest, OneEnglishTextInFiveNamespacesIsSentOnceAndFillsAll) {
  for (const std::string ns : {"a", "b", "c", "d", "e"})
    ZipBuilder().add("assets/" + ns + "/lang/en_us.json", R"({"item.ingot": "Copper Ingot"})").write(mods() / (ns + ".jar"));
  // Dedupe does not depend on the memory.
  run_.settings.translation_memory_mode = "off";
  EXPECT_EQ(run(), std::vector<std::string>{"Copper Ingot"});
  EXPECT_EQ(server_.chat_requests().size(), 1u);
  for (const std::string ns : {"a", "b", "c", "d", "e"})
    EXPECT_EQ(pack(ns), testing::platform_lines("{\n    \"item.ingot\": \"译Copper Ingot\"\n}")) << ns;
  // The summary counts filled keys, not sent texts: one text was sent, yet five namespaces
  // received it.
  EXPECT_EQ(summary_.translated_by_ai, 5u);
  EXPECT_FALSE(fs::exists(memory_path()));  // off: never created
}

TEST_F(AiStageMemoryTest, AFailedBatchIsNotStoredAndTheNextRunSendsOnlyItsTexts) {
  ZipBuilder().add("assets/m/lang/en_us.json", en_json(15)).write(mods() / "m.jar");
  // The third batch (Text 10 .. Text 14) fails its only attempt.
  server_.set_handler([](const testing::RecordedRequest& r) {
    const auto texts = FakeAiServer::batch_of(r);
    // The batch is recognised by its content, since with two workers the order in which batches
    // reach the server is not fixed.
    if (std::find(texts.begin(), texts.end(), "Text 10") != texts.end())
      return FakeResponse::error(500, "backend unavailable");
    std::vector<std::string> out;
    for (const auto& t : texts) out.push_back("译" + t);
    return FakeResponse::chat_texts(out);
  });
  run();
  EXPECT_NE(pack("m").find("\"key.12\": \"Text 12\""), std::string::npos);
  // Batches are stored independently: the 10 texts of the two good batches are kept although the
  // third failed, and the English left in the pack is not saved as if it were a translation.
  EXPECT_EQ(TranslationMemory::open(memory_path())->count(), 10u);

  server_.set_handler(FakeAiServer::translating([](const std::string& t) { return "译" + t; }));
  // Had the failed texts been stored as they were, this run would find them in the memory and send
  // nothing.
  EXPECT_EQ(run(), (std::vector<std::string>{"Text 10", "Text 11", "Text 12", "Text 13", "Text 14"}));
  EXPECT_NE(pack("m").find("\"key.12\": \"译Text 12\""), std::string::npos);
  EXPECT_EQ(TranslationMemory::open(memory_path())->count(), 15u);
}

TEST_F(AiStageMemoryTest, ReuseSameModelSendsAgainForAnotherModelOrPrompt) {
  ZipBuilder().add("assets/m/lang/en_us.json", en_json(3)).write(mods() / "m.jar");
  run();
  struct Case {
    std::string mode;
    std::string model;
    std::string prompt;
    std::size_t sent;
  };
  // The order of the cases matters, because a run that sends texts replaces the stored rows and so
  // sets the starting point of the next case. The last case repeats the model and prompt just
  // stored, so its 3 sent texts are due to the mode "off" alone.
  const Case cases[] = {
      {"reuse", "model-b", "翻译这些文本 {input_texts}", 0},
      {"reuse_same_model", "model-a", "翻译这些文本 {input_texts}", 0},
      {"reuse_same_model", "model-b", "翻译这些文本 {input_texts}", 3},
      // model-b's answers replaced model-a's rows above.
      {"reuse_same_model", "model-a", "翻译这些文本 {input_texts}", 3},
      {"reuse_same_model", "model-a", "Translate {input_texts}", 3},
      {"off", "model-a", "Translate {input_texts}", 3},
  };
  for (const auto& c : cases) {
    run_.settings.translation_memory_mode = c.mode;
    run_.settings.model = c.model;
    run_.settings.prompt = c.prompt;
    EXPECT_EQ(run().size(), c.sent) << c.mode << " " << c.model << " " << c.prompt;
  }
}

TEST_F(AiStageMemoryTest, NoKeyAndNoPromptLandInTheMemoryFile) {
  ZipBuilder().add("assets/m/lang/en_us.json", en_json(4)).write(mods() / "m.jar");
  // A proxy address carrying credentials of its own, and a prompt holding a secret.
  std::string endpoint = server_.base_url();
  // Puts the user and password right after the "//" of the server's address, where a URL carries
  // them; the request still goes to the loopback server.
  endpoint.insert(endpoint.find("//") + 2, "proxy-user:proxy-pass@");
  run_.settings.api_endpoint = endpoint + "/sk-secret-key-2";
  run_.settings.prompt = "Prompt-secret-text: {input_texts}";
  server_.set_handler(FakeAiServer::translating([](const std::string& t) { return "译" + t; }));
  EXPECT_EQ(run().size(), 4u);
  ASSERT_EQ(TranslationMemory::open(memory_path())->count(), 4u);
  std::string bytes;
  // SQLite in write-ahead mode may still hold fresh rows in the "-wal" file, so the search covers
  // it too when it exists.
  for (const char* suffix : {"", "-wal"}) {
    fs::path p = memory_path();
    p += suffix;
    if (fs::exists(p)) bytes += testing::read_file(p);
  }
  for (const char* secret : {"sk-secret-key-1", "sk-secret-key-2", "proxy-pass", "Prompt-secret-text"})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  // These two searches must succeed. They show that stored text can be found in the raw bytes,
  // without which finding no key or prompt above would prove nothing.
  EXPECT_NE(bytes.find("译Text 3"), std::string::npos);  // the file is readable as it is
  EXPECT_NE(bytes.find("model-a"), std::string::npos);
}

TEST_F(AiStageMemoryTest, AGarbageMemoryFileIsMovedAsideAndTheRunUsesANewOne) {
  ZipBuilder().add("assets/m/lang/en_us.json", en_json(2)).write(mods() / "m.jar");
  // SQLite files start with a fixed header text, so 4096 equal bytes cannot be taken for a
  // database.
  testing::write_file(memory_path(), std::string(4096, '\x7f'));
  EXPECT_EQ(run().size(), 2u);
  fs::path backup = memory_path();
  // For a path, += appends to the file name itself and gives translation_memory.db.bak, whereas /
  // would add a new path component.
  backup += ".bak";
  EXPECT_EQ(testing::read_file(backup), std::string(4096, '\x7f'));
  EXPECT_EQ(log_.messages("WARNING").size(), 1u);
  EXPECT_EQ(TranslationMemory::open(memory_path())->count(), 2u);
}

TEST_F(AiStageMemoryTest, AMemoryThatCannotBeOpenedIsOffForTheRun) {
  ZipBuilder().add("assets/m/lang/en_us.json", en_json(2)).write(mods() / "m.jar");
  testing::write_file(dir_ / "file", "not a folder");
  // The parent of this path is a regular file, so neither the database nor its folder can be
  // created there.
  run_.settings.translation_memory_path = path_text(dir_ / "file" / "memory.db");
  EXPECT_EQ(run().size(), 2u);
  // The second run sends both texts again, since the first had nowhere to store them. The log
  // keeps both runs, hence two warnings below.
  EXPECT_EQ(run().size(), 2u);
  ASSERT_EQ(log_.messages("WARNING").size(), 2u);
  // rfind with position 0 tests for a prefix; what follows it is the cause, which this test leaves
  // open.
  EXPECT_EQ(log_.messages("WARNING")[0].rfind("无法使用翻译记忆，本次运行不读取也不保存翻译记忆: ", 0), 0u);
  EXPECT_EQ(pack("m"), testing::platform_lines("{\n    \"key.0\": \"译Text 0\",\n    \"key.1\": \"译Text 1\"\n}"));
}

TEST_F(AiStageMemoryTest, WithoutKeysTheMemoryStillFillsWhatItKnows) {
  ZipBuilder().add("assets/m/lang/en_us.json", en_json(3)).write(mods() / "m.jar");
  // Stores one answer directly, without a run. Its model matches the run's, but in mode "reuse"
  // that would not matter.
  TranslationMemory::open(memory_path())->store_batch({{"Text 1", "文本 1"}}, TranslationOrigin{"model-a", "", ""});
  run_.settings.api_keys = {};
  // The official endpoint needs a key (a local model server would run without one).
  run_.settings.api_endpoint = "";
  EXPECT_TRUE(run().empty());
  EXPECT_EQ(pack("m"), testing::platform_lines("{\n    \"key.0\": \"Text 0\",\n    \"key.1\": \"文本 1\",\n    \"key.2\": \"Text 2\"\n}"));
  EXPECT_TRUE(reported("阶段 3/4: 跳过AI翻译"));
  EXPECT_EQ(summary_.from_memory, 1u);
  EXPECT_EQ(summary_.left_in_english(), 2u);
}

TEST_F(AiStageMemoryTest, ARefusedEndpointSendsNothingAndStopsBeforeTheFirstBatch) {
  ZipBuilder().add("assets/m/lang/en_us.json", en_json(12)).write(mods() / "m.jar");
  run_.settings.api_endpoint = "http://8.8.8.8/v1";  // plain http to a public host
  // Several attempts and a pause are configured, so a refusal treated like an ordinary failed
  // request would have something to repeat; the test expects a single ERROR instead.
  run_.settings.ai_max_retries = 3;
  run_.settings.ai_retry_interval = 2;
  EXPECT_TRUE(run().empty());
  EXPECT_TRUE(summary_.ai_stopped_early);
  EXPECT_EQ(summary_.ai_stop_reason, "AI 服务地址 (api_endpoint) 无法使用");
  const auto errors = log_.messages("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("AI 服务地址 (api_endpoint) 无法使用: 不安全或不支持的API地址", 0), 0u) << errors[0];
  for (const auto& m : log_.messages("INFO")) EXPECT_EQ(m.find("开始翻译批次"), std::string::npos) << m;
  ASSERT_TRUE(report_);
  // The loopback server would see nothing even if a request had gone to the other address, so the
  // report's own counter is what shows that none was sent.
  EXPECT_EQ(report_->requests_sent, 0u);
  EXPECT_EQ(report_->texts_sent, 0u);
  EXPECT_EQ(report_->texts_queued, 12u);
  // All 12 texts count as stopped, not as failed, because no batch was ever tried.
  EXPECT_EQ(report_->totals().ai_stopped, 12u);
  // The pack is written with the English texts.
  EXPECT_NE(pack("m").find("\"key.3\": \"Text 3\""), std::string::npos);
}

TEST_F(AiStageMemoryTest, AnEarlyStopCountsOnlyWhatWasSent) {
  ZipBuilder().add("assets/m/lang/en_us.json", en_json(40)).write(mods() / "m.jar");
  server_.set_handler([](const testing::RecordedRequest&) {
    return FakeResponse::error(404, "models/model-a is not found for API version v1beta");
  });
  run();
  EXPECT_TRUE(summary_.ai_stopped_early);
  ASSERT_TRUE(report_);
  // Forty texts make 8 batches, but the first 404 ends the stage. Whether the second worker has
  // sent its batch by then depends on timing, so the checks below are built on the count the
  // server saw: 1 or 2 requests, hence 5 or 10 texts.
  const std::size_t requests = server_.chat_requests().size();
  EXPECT_GE(requests, 1u);
  EXPECT_LE(requests, 2u);  // one per worker at most
  EXPECT_EQ(report_->requests_sent, requests);
  EXPECT_EQ(report_->batches, requests);
  EXPECT_EQ(report_->texts_sent, 5 * requests);
  EXPECT_EQ(report_->texts_queued, 40u);
  const std::string json = report_json_text(*report_);
  EXPECT_NE(json.find("\"texts_queued\": 40"), std::string::npos);
  EXPECT_NE(report_html_text(*report_).find("AI：发送 " + std::to_string(5 * requests) + " 条文本，" +
                                             std::to_string(requests) + " 批"),
            std::string::npos);
}

TEST_F(AiStageMemoryTest, ALocalModelServerTranslatesWithoutAKey) {
  ZipBuilder().add("assets/m/lang/en_us.json", en_json(3)).write(mods() / "m.jar");
  run_.settings.api_keys = {};
  EXPECT_EQ(run().size(), 3u);
  // The header must be missing altogether; an Authorization header with nothing in it would fail
  // here.
  for (const auto& r : server_.chat_requests()) EXPECT_FALSE(r.header("authorization"));
  EXPECT_EQ(summary_.translated_by_ai, 3u);
  EXPECT_FALSE(summary_.ai_stopped_early);
}

// ---------------------------------------------- the stage on its own ----

// The stage run directly on queued texts, with the translator either the real
// client or a script, and a cancel token the test can trip.
class AiStageRunTest : public ::testing::Test {
 protected:
  // Six texts in batches of two with one worker give three batches in a fixed order: texts 0 and
  // 1, 2 and 3, 4 and 5. The tests below rely on this to tell which outcome belongs to which text.
  AiStageRunTest() {
    Settings s = default_settings();
    s.api_keys = {"sk-secret-key-1"};
    s.ai_batch_size = 2;
    s.ai_max_threads = 1;  // batches in queue order, one at a time
    s.model = "model-a";
    s.prompt = "{input_texts}";
    s.ai_max_retries = 3;
    s.ai_retry_interval = 0;
    s.translation_memory_mode = "reuse";
    s.translation_memory_path = path_text(dir_ / "translation_memory.db");
    options_ = AiStageOptions::from(s);
    for (int i = 0; i < 6; ++i) english_.push_back("Text " + std::to_string(i));
    for (int i = 0; i < 6; ++i) keys_.push_back("key." + std::to_string(i));
  }

  // Builds the queue and the language table from the same English texts and runs the stage once.
  // The stage writes translations into lookup_, so a key that got none still shows its English
  // there. A factory replaces the real client; without one, requests go to options_.api_endpoint.
  AiStageResult run(BatchTranslatorFactory make_translator = nullptr) {
    std::vector<AiItem> items;
    LangDict table;
    for (std::size_t i = 0; i < english_.size(); ++i) {
      items.push_back({"m", keys_[i], english_[i]});
      table.set(keys_[i], json::Value(english_[i]));
    }
    // Starts from a fresh table, so that no translation from an earlier call is left in it.
    lookup_ = NamespaceDicts();
    lookup_.set("m", std::move(table));
    AiStage stage(options_, nullptr, std::move(make_translator), token_);
    return stage.run(items, lookup_);
  }

  std::string text_of(const std::string& key) { return lookup_.find("m")->find(key)->as_string(); }

  TempDir dir_;
  AiStageOptions options_;
  std::vector<std::string> english_;
  std::vector<std::string> keys_;
  NamespaceDicts lookup_;
  // The same token is shared by the test, the stage and its requests, which is how a handler can
  // stop a run from inside.
  std::shared_ptr<ai::CancelToken> token_ = std::make_shared<ai::CancelToken>();
  LogCapture log_;
};

// Each content text is checked by its own format, whatever else is queued:
// an answer that keeps its codes is handed back by its handle, one that
// drops them leaves the English (and says so by handle too).
TEST_F(AiStageRunTest, EveryContentTextIsCheckedByItsOwnFormatAndAnsweredByHandle) {
  // One kind of content text with its own checker and an answer which that checker must accept.
  struct Case {
    const char* name;
    FormatCheck check;
    std::string english;
    std::string kept;  // an answer that keeps the codes
  };
  const std::vector<Case> cases = {
      {"quest line", &quest_text::format_difference, "&aGold &rIngot", "&a金&r锭"},
      {"Patchouli text", &patchouli::format_difference, "Use $(item)Gold$() here", "这里用$(item)金$()"},
      {"GuideME text", &guideme::format_difference, "See [Gold](gold.md)", "见[金](gold.md)"},
  };
  FakeAiServer server;
  options_.api_endpoint = server.base_url();
  // With one attempt, an answer without its codes is final, and the text is not asked for again.
  options_.max_retries = 1;
  options_.memory_mode = TranslationMemoryMode::off;  // each round asks the service
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "answers keep the codes" : "answers drop the codes");
    // The handler refers to this round's keep, so it has to be set anew in each round.
    server.set_handler(FakeAiServer::translating([&](const std::string& english) {
      for (const Case& c : cases)
        if (c.english == english) return keep ? c.kept : std::string("金");
      return std::string("译") + english;
    }));
    ContentQueue queue;
    std::vector<ContentQueue::Handle> handles;
    // Handles are collected in the order of the cases, so handles[i] belongs to cases[i]. With
    // batches of two, the quest line and the Patchouli text travel together, which shows that the
    // check is chosen per text and not per batch.
    for (const Case& c : cases) handles.push_back(queue.add("content", c.name, c.english, c.check));
    std::vector<AiItem> items;
    queue.append_items(items);
    // Content texts belong to no language table, so the stage gets an empty one and answers come
    // back through the queue only.
    NamespaceDicts no_tables;
    AiStage stage(options_, nullptr, nullptr, token_);
    const AiStageResult result = stage.run(items, no_tables, &queue);
    ASSERT_EQ(result.outcomes.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(queue.outcome(handles[i]), keep ? AiOutcome::translated : AiOutcome::format_check_failed);
      EXPECT_EQ(queue.text(handles[i]), keep ? cases[i].kept : cases[i].english);
    }
  }
}

TEST_F(AiStageRunTest, AStopSendsNoFurtherBatchAndKeepsTheAnswerInFlight) {
  FakeAiServer server;
  options_.api_endpoint = server.base_url();
  // The stop comes while the first batch is at the server; its answer
  // arrives within the grace.
  server.set_handler([this](const testing::RecordedRequest& r) {
    // Stops the run from inside the first request. The answer comes 200 ms later, so it is in
    // flight when the stop takes effect, and the two remaining batches must not be sent.
    token_->cancel(60);
    std::vector<std::string> out;
    for (const auto& t : FakeAiServer::batch_of(r)) out.push_back("译" + t);
    return FakeResponse::chat_texts(out).after(std::chrono::milliseconds(200));
  });
  const AiStageResult result = run();
  EXPECT_EQ(server.chat_requests().size(), 1u);
  // The first two texts form the batch in flight and keep their translations; the other four were
  // never sent and count as stopped, not as failed.
  EXPECT_EQ(result.outcomes, (std::vector<AiOutcome>{AiOutcome::translated, AiOutcome::translated, AiOutcome::stopped,
                                                     AiOutcome::stopped, AiOutcome::stopped, AiOutcome::stopped}));
  EXPECT_TRUE(result.stopped_early);
  EXPECT_EQ(result.stop_reason, "");
  EXPECT_EQ(result.requests_sent, 1u);
  EXPECT_EQ(result.batches, 1u);
  EXPECT_EQ(text_of("key.1"), "译Text 1");
  EXPECT_EQ(text_of("key.2"), "Text 2");
  EXPECT_TRUE(log_.messages("ERROR").empty());
  // The answer that arrived is in the memory for the next run.
  EXPECT_EQ(TranslationMemory::open(options_.memory_path)->count(), 2u);
}

TEST_F(AiStageRunTest, ScriptedOutcomesOfEachBatchLandOnTheirTexts) {
  options_.memory_mode = TranslationMemoryMode::off;
  // Atomic because the translator may be called on a worker thread while the test reads the
  // counter on its own.
  std::atomic<int> calls{0};
  const AiStageResult result = run(testing::scripted([&](const ai::BatchRequest& r) {
    ++calls;
    EXPECT_TRUE(r.check_text);  // check_format_codes is on by default
    EXPECT_EQ(r.cancel, token_);
    switch (r.batch_index) {
      case 0: {
        // The second answer equals its English text, so key.1 must end as unchanged although the
        // batch succeeded.
        ai::BatchResult ok = ai::BatchResult::translated({"译" + r.batch[0], r.batch[1]});
        ok.requests = 1;
        return ok;
      }
      case 1: {
        // Starts with both texts failed, then marks the second as a format mismatch. It is text 1
        // of batch 1, and 1 * 2 + 1 = 3, so the warning below names key.3.
        ai::BatchResult mixed = ai::BatchResult::failed(r.batch);
        mixed.results[1] = ai::TextResult::format_mismatch;
        mixed.problems[1] = "格式说明符: 原文 [%s]，译文 [无]";
        mixed.requests = 3;
        mixed.retried = 2;
        return mixed;
      }
      default: {
        // A spent quota ends the whole stage: both texts of this batch count as stopped, and the
        // reason becomes the stop reason of the result.
        ai::BatchResult spent = ai::BatchResult::not_sent(r.batch, ai::StopReason::quota_exhausted);
        spent.requests = 1;
        return spent;
      }
    }
  }));
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(result.outcomes,
            (std::vector<AiOutcome>{AiOutcome::translated, AiOutcome::unchanged, AiOutcome::batch_failed,
                                    AiOutcome::format_check_failed, AiOutcome::stopped, AiOutcome::stopped}));
  EXPECT_EQ(text_of("key.0"), "译Text 0");
  // Requests add up over the batches, 1 + 3 + 1 = 5, including those of batches that failed or
  // were stopped; the 2 retries come from the middle batch.
  EXPECT_EQ(result.requests_sent, 5u);
  EXPECT_EQ(result.requests_retried, 2u);
  EXPECT_TRUE(result.stopped_early);
  EXPECT_EQ(result.stop_reason, "所有 API 密钥今日的配额都已用完");
  EXPECT_TRUE(log_.has("WARNING", "命名空间 m 的键 key.3 的译文与原文的格式代码不符，保留英文原文: 格式说明符: 原文 [%s]，译文 [无]"));
  ASSERT_EQ(log_.messages("ERROR").size(), 1u);
}

TEST_F(AiStageRunTest, ATokenTrippedBeforeTheStageSendsNothing) {
  options_.memory_mode = TranslationMemoryMode::off;
  token_->cancel();
  std::atomic<int> calls{0};
  const AiStageResult result = run(testing::scripted([&](const ai::BatchRequest& r) {
    ++calls;
    return ai::BatchResult::translated(r.batch);
  }));
  EXPECT_EQ(calls.load(), 0);
  // Even without any batch, each of the six texts gets an outcome, so the result always lines up
  // with the queue.
  EXPECT_EQ(result.outcomes, std::vector<AiOutcome>(6, AiOutcome::stopped));
  EXPECT_TRUE(result.stopped_early);
  EXPECT_EQ(result.batches, 0u);
}

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

// The size requests start with: the configured one until an answer is cut
// off; then what fit, growing back towards (never to) the smallest size
// seen cut off. Here a model whose answers hold 20 texts.
TEST(BatchSizer, LearnsTheModelsLimitAndGrowsBackBelowIt) {
  // learn takes the largest size that fitted and the size that was cut off, with 0 for no cut.
  BatchSizer sizer(200);
  sizer.learn(200, 0);  // fits: nothing to learn
  EXPECT_EQ(sizer.size(), 200u);
  // learned() stays 0 until a cut has been seen, so it tells a learned size from the configured
  // one.
  EXPECT_EQ(sizer.learned(), 0u);
  // 200 -> 100 -> 50 -> 25 cut, 12 and 13 fit.
  sizer.learn(13, 25);
  // Halving 25 gives 12 and 13, and the larger half that fitted becomes the new size.
  EXPECT_EQ(sizer.size(), 13u);
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 12; ++i) {
    const std::size_t n = sizer.size();
    sizes.push_back(n);
    // Imitates a model that holds 20 texts. A batch of 21 is cut and reported with its larger
    // half, 21 / 2 + 1 = 11, as what fitted.
    if (n <= 20) sizer.learn(n, 0);
    else sizer.learn(n / 2 + n % 2, n);  // cut; its halves fit
  }
  // Sizes rise by one up to 20, then by two to 22, which is cut. The next batch falls back to 20,
  // the largest size that fitted, not to the half of 11. After that 21 is tried, since it is below
  // 22; it is cut as well, and with 21 ruled out the size rests at 20.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{13, 14, 15, 16, 17, 18, 19, 20, 22, 20, 21, 20}));
  EXPECT_EQ(sizer.size(), 20u);
  EXPECT_EQ(sizer.learned(), 20u);
  // A smaller answer that fits does not shrink it; a batch started before
  // the learning, cut again at a size already known, changes nothing either.
  sizer.learn(5, 0);
  sizer.learn(100, 200);
  EXPECT_EQ(sizer.size(), 20u);
}

}  // namespace
}  // namespace varnel
