// AI stage II through the loopback server, requests read from its record:
// names first and their answers in later batches' glossaries, trusted and
// user terms, batches bounded by characters, answers cut off at the model's
// limit sent again as halves.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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
using testing::FakeAiServer;
using testing::FakeResponse;
using testing::LogCapture;
using testing::RecordedRequest;
using testing::TempDir;
using testing::ZipBuilder;

// The system message of a request (the glossary), or "".
std::string glossary_of(const RecordedRequest& r) {
  const json::Value body = json::parse(r.body);
  for (const json::Value& m : body.as_object().at("messages").as_array())
    if (m.as_object().at("role").as_string() == "system") return m.as_object().at("content").as_string();
  return {};
}

std::string json_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
  json::Object o;
  for (const auto& [k, v] : pairs) o.set(k, v);
  return json::to_compact_text(o);
}

class AiStageTwoTest : public ::testing::Test {
 protected:
  AiStageTwoTest() {
    fs::create_directories(dir_ / "mods");
    run_.settings.mods_dir = path_text(dir_ / "mods");
    run_.settings.output_dir = path_text(dir_ / "out");
    run_.settings.api_keys = {"key-1"};
    run_.settings.api_endpoint = server_.base_url();
    run_.settings.model = "m";
    run_.settings.prompt = "{input_texts}";
    run_.settings.ai_batch_size = 2;
    run_.settings.ai_max_threads = 1;
    run_.settings.ai_max_retries = 2;
    run_.settings.ai_retry_interval = 0;
    run_.settings.use_glossary = true;
    run_.pack = json::Object{{"pack_format", 15}};
  }

  // One run; requests in the order the server got them.
  std::vector<RecordedRequest> run() {
    Orchestrator o(run_, nullptr);
    const RunOutcome outcome = o.run_workflow();
    EXPECT_TRUE(outcome.finished()) << outcome.end_text();
    report_ = o.report();
    return server_.chat_requests();
  }

  std::string pack(const std::string& ns) const {
    return testing::read_file(dir_ / "out" / ("assets/" + ns + "/lang/zh_cn.json"));
  }

  TempDir dir_;
  FakeAiServer server_;
  RunOptions run_ = testing::test_run_options();
  std::optional<RunReport> report_;
  LogCapture log_;
};

// Names go first; once answered they travel with the later batches that
// mention them, next to the trusted and the user's terms, and a batch that
// mentions no term carries no glossary.
TEST_F(AiStageTwoTest, NamesFirstThenEveryBatchCarriesTheTermsItMentions) {
  ZipBuilder()
      .add("assets/create/lang/en_us.json",
           json_of({{"tooltip.create.press", "Presses Brass Sheets out of Andesite Alloy"},
                    {"item.create.brass_sheet", "Brass Sheet"},
                    {"tooltip.create.other", "Nothing special here"},
                    {"item.create.andesite_alloy", "Andesite Alloy"},
                    {"block.create.cogwheel", "Cogwheel"},
                    {"tooltip.create.cog", "A Large Cogwheel turns a cogwheel"}}))
      .add("assets/create/lang/zh_cn.json", json_of({{"item.create.andesite_alloy", "安山合金"}}))
      .write(dir_ / "mods" / "create.jar");
  testing::write_file(dir_ / "terms.txt", "# mine\nLarge Cogwheel\t大齿轮\n");
  run_.settings.glossary_path = path_text(dir_ / "terms.txt");
  server_.set_handler(FakeAiServer::translating([](const std::string& t) {
    if (t == "Brass Sheet") return std::string("黄铜板");
    if (t == "Cogwheel") return std::string("齿轮");
    return "译" + t;
  }));

  const std::vector<RecordedRequest> reqs = run();
  ASSERT_EQ(reqs.size(), 3u);
  // The two names (one batch of two), before anything else.
  EXPECT_EQ(FakeAiServer::batch_of(reqs[0]), (std::vector<std::string>{"Brass Sheet", "Cogwheel"}));
  EXPECT_EQ(glossary_of(reqs[0]), "");  // they mention no other term
  // Then the rest, with the terms each batch mentions.
  EXPECT_EQ(FakeAiServer::batch_of(reqs[1]),
            (std::vector<std::string>{"Presses Brass Sheets out of Andesite Alloy", "Nothing special here"}));
  const std::string g1 = glossary_of(reqs[1]);
  EXPECT_NE(g1.find("\nAndesite Alloy → 安山合金"), std::string::npos) << g1;  // trusted
  EXPECT_EQ(g1.find("Brass Sheet"), std::string::npos) << g1;  // "Sheets" is not the word "Sheet"
  EXPECT_EQ(FakeAiServer::batch_of(reqs[2]), std::vector<std::string>{"A Large Cogwheel turns a cogwheel"});
  const std::string g2 = glossary_of(reqs[2]);
  EXPECT_NE(g2.find("\nLarge Cogwheel → 大齿轮"), std::string::npos) << g2;  // the user's, the longer one
  EXPECT_NE(g2.find("\nCogwheel → 齿轮"), std::string::npos) << g2;         // the AI's name, found alone too

  ASSERT_TRUE(report_);
  EXPECT_TRUE(report_->glossary_used);
  EXPECT_EQ(report_->glossary_terms_collected, 1u);
  EXPECT_EQ(report_->glossary_user_terms, 1u);
  EXPECT_EQ(report_->glossary_ai_names, 2u);
  EXPECT_EQ(report_->glossary_batches, 2u);
  EXPECT_NE(report_json_text(*report_).find("\"batches_with_glossary\": 2"), std::string::npos);

  // Off: the queue's own order, no glossary anywhere.
  server_.clear_requests();
  run_.settings.use_glossary = false;
  run_.settings.translation_memory_mode = "off";
  const std::vector<RecordedRequest> plain = run();
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(FakeAiServer::batch_of(plain[0]).front(), "Presses Brass Sheets out of Andesite Alloy");
  for (const RecordedRequest& r : plain) EXPECT_EQ(glossary_of(r), "");
}

// A batch ends at whichever bound it reaches first: the number of texts or
// the characters of English; a text longer than the bound goes alone.
TEST_F(AiStageTwoTest, BatchesHoldAtMostTheCharacterBound) {
  const std::string long_text(30, 'x');
  ZipBuilder()
      .add("assets/m/lang/en_us.json", json_of({{"a", "aaaa"}, {"b", "bbbb"}, {"c", "cccc"}, {"d", long_text},
                                                {"e", "eeee"}, {"f", "ffff"}, {"g", "gggg"}}))
      .write(dir_ / "mods" / "m.jar");
  run_.settings.ai_batch_size = 3;
  run_.settings.max_batch_chars = 10;
  server_.set_handler(FakeAiServer::translating([](const std::string& t) { return "译" + t; }));
  std::vector<std::vector<std::string>> batches;
  for (const RecordedRequest& r : run()) batches.push_back(FakeAiServer::batch_of(r));
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{
                         {"aaaa", "bbbb"}, {"cccc"}, {long_text}, {"eeee", "ffff"}, {"gggg"}}));
}

// An answer cut off at the model's output limit is no failed attempt: the
// batch goes again as two halves, down to single texts; a single text whose
// answer is still cut off keeps its English, with a WARNING naming it.
TEST_F(AiStageTwoTest, ACutOffAnswerSendsTheBatchAgainAsHalves) {
  ZipBuilder()
      .add("assets/m/lang/en_us.json",
           json_of({{"k1", "One"}, {"k2", "Two"}, {"k3", "Three"}, {"k4", "Four"}, {"k5", "Too long to answer"}}))
      .write(dir_ / "mods" / "m.jar");
  run_.settings.ai_batch_size = 8;
  run_.settings.use_glossary = false;
  // The model's limit: answers of more than two texts, or of the long one,
  // stop half-way with finish_reason "length".
  server_.set_handler([](const RecordedRequest& r) {
    std::vector<std::string> texts = FakeAiServer::batch_of(r);
    const bool too_long = texts.size() > 2 || std::find(texts.begin(), texts.end(), "Too long to answer") != texts.end();
    if (too_long) {
      const std::string cut = R"({"choices":[{"index":0,"finish_reason":"length","message":{"role":"assistant","content":"[\"译One\", \"译Tw"}}]})";
      return FakeResponse::raw(200, cut, "application/json");
    }
    for (auto& t : texts) t = "译" + t;
    return FakeResponse::chat_texts(texts);
  });
  const std::vector<RecordedRequest> reqs = run();
  std::vector<std::size_t> sizes;
  for (const RecordedRequest& r : reqs) sizes.push_back(FakeAiServer::batch_of(r).size());
  // 5 (cut) -> 2 + 3 (cut) -> 1 + 2 (cut) -> 1 + the long one alone, still cut.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5, 2, 3, 1, 2, 1, 1}));
  const std::string p = pack("m");
  for (const char* done : {"\"k1\": \"译One\"", "\"k2\": \"译Two\"", "\"k3\": \"译Three\"", "\"k4\": \"译Four\""})
    EXPECT_NE(p.find(done), std::string::npos) << p;
  EXPECT_NE(p.find("\"k5\": \"Too long to answer\""), std::string::npos) << p;
  EXPECT_TRUE(log_.has("WARNING", "命名空间 m 的键 k5 的译文单独发送时仍在模型的输出上限处被截断，保留英文原文。"));
  ASSERT_TRUE(report_);
  EXPECT_EQ(report_->halvings, 3u);
  EXPECT_EQ(report_->totals().ai_cut_off, 1u);
  EXPECT_EQ(report_->totals().from_ai, 4u);
}

// A mod's own name holds in that mod's texts only; a sentence under an item
// key is no name (it goes with the other texts, after the names).
TEST_F(AiStageTwoTest, TermsStayInTheirNamespaceAndSentencesUnderNameKeysAreNoNames) {
  ZipBuilder()
      .add("assets/graveyard/lang/en_us.json",
           json_of({{"block.graveyard.stone", "Stone"},
                    {"item.graveyard.lantern", "Grave Lantern"},
                    {"tooltip.graveyard.path", "A path of Stone"},
                    {"item.graveyard.scroll_used", "You have already used a grave scroll for this life"}}))
      .add("assets/graveyard/lang/zh_cn.json", json_of({{"block.graveyard.stone", "墓园石头"}}))
      .write(dir_ / "mods" / "graveyard.jar");
  ZipBuilder()
      .add("assets/walls/lang/en_us.json", json_of({{"tooltip.walls.wall", "A wall of Stone"}}))
      .write(dir_ / "mods" / "walls.jar");
  run_.settings.ai_batch_size = 1;
  server_.set_handler(FakeAiServer::translating([](const std::string& t) { return "译" + t; }));
  const std::vector<RecordedRequest> reqs = run();
  ASSERT_EQ(reqs.size(), 4u);
  // The one name first, alone.
  EXPECT_EQ(FakeAiServer::batch_of(reqs[0]), std::vector<std::string>{"Grave Lantern"});
  EXPECT_NE(FakeAiServer::batch_of(reqs[1]),
            std::vector<std::string>{"You have already used a grave scroll for this life"});
  std::size_t checked = 0;
  for (const RecordedRequest& r : reqs) {
    const std::vector<std::string> batch = FakeAiServer::batch_of(r);
    if (batch.front() == "A path of Stone") {
      EXPECT_NE(glossary_of(r).find("\nStone → 墓园石头"), std::string::npos) << glossary_of(r);
      ++checked;
    }
    if (batch.front() == "A wall of Stone") {
      EXPECT_EQ(glossary_of(r), "");
      ++checked;
    }
  }
  EXPECT_EQ(checked, 2u);
}

// After an answer is cut off at the model's output limit, later batches
// start at the size that last fit; they grow back by one text after an
// answer that fit, but never to a size seen cut off. Every request, halves
// included, carries the terms of its own texts only.
TEST_F(AiStageTwoTest, BatchesLearnTheModelsLimitAndEveryPartHasItsOwnGlossary) {
  std::vector<std::pair<std::string, std::string>> keys;
  for (int i = 1; i <= 13; ++i) {
    std::string text = "Text number " + std::to_string(i);
    if (i == 1) text = "Alpha Gear one";
    if (i == 5) text = "Beta Gear five";
    if (i == 12) text = "Alpha Gear twelve";
    keys.emplace_back("k" + std::to_string(100 + i), text);
  }
  ZipBuilder().add("assets/m/lang/en_us.json", json_of(keys)).write(dir_ / "mods" / "m.jar");
  testing::write_file(dir_ / "terms.txt", "Alpha Gear\t阿尔法齿轮\nBeta Gear\t贝塔齿轮\n");
  run_.settings.glossary_path = path_text(dir_ / "terms.txt");
  run_.settings.ai_batch_size = 8;
  // The model's limit: answers of more than two texts stop half-way.
  server_.set_handler([](const RecordedRequest& r) {
    std::vector<std::string> texts = FakeAiServer::batch_of(r);
    if (texts.size() > 2) {
      const std::string cut = R"({"choices":[{"index":0,"finish_reason":"length","message":{"role":"assistant","content":"[\"译"}}]})";
      return FakeResponse::raw(200, cut, "application/json");
    }
    for (auto& t : texts) t = "译" + t;
    return FakeResponse::chat_texts(texts);
  });
  const std::vector<RecordedRequest> reqs = run();
  std::vector<std::size_t> sizes;
  for (const RecordedRequest& r : reqs) {
    const std::vector<std::string> batch = FakeAiServer::batch_of(r);
    sizes.push_back(batch.size());
    const std::string g = glossary_of(r);
    const auto mentions = [&batch](const char* term) {
      return std::any_of(batch.begin(), batch.end(), [term](const std::string& t) { return t.find(term) != std::string::npos; });
    };
    EXPECT_EQ(g.find("Alpha Gear → 阿尔法齿轮") != std::string::npos, mentions("Alpha Gear")) << batch.front() << g;
    EXPECT_EQ(g.find("Beta Gear → 贝塔齿轮") != std::string::npos, mentions("Beta Gear")) << batch.front() << g;
  }
  // 8 (cut) -> 4 (cut) -> 2 + 2, 4 (cut) -> 2 + 2; then the second batch of
  // five starts at 2, grows to 3 (cut) -> 1 + 2 and stays at 2.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 4, 2, 2, 4, 2, 2, 2, 3, 1, 2}));
  EXPECT_NE(pack("m").find("\"k113\": \"译Text number 13\""), std::string::npos) << pack("m");
  ASSERT_TRUE(report_);
  EXPECT_EQ(report_->learned_batch_size, 2u);
  EXPECT_EQ(report_->totals().from_ai, 13u);
  EXPECT_NE(report_json_text(*report_).find("\"learned_batch_size\": 2"), std::string::npos);
  EXPECT_TRUE(log_.has("INFO", "模型的回答曾在输出上限处被截断，之后的批次每批 2 条（设置为 8 条）。"));
}

}  // namespace
}  // namespace varnel
