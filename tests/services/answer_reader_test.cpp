// Reading answers and telling failed attempts apart: the outcome of every
// kind of refusal the services send, and of answers that are cut off.
#include "services/ai/answer_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "services/ai/request_builder.h"

namespace varnel::ai {
namespace {

const std::string kDayQuota =
    R"({"error":{"code":429,"message":"You exceeded your current quota.","details":[{"violations":[{"quotaId":"GenerateRequestsPerDayPerProjectPerModel-FreeTier"}]}]}})";

TEST(AnswerReader, RefusalsAreToldApartByStatusAndText) {
  struct Row {
    long status;
    std::string body;
    Outcome expected;
  };
  const Row rows[] = {
      {429, kDayQuota, Outcome::quota_daily},
      {429, R"({"error":{"message":"Daily limit reached"}})", Outcome::quota_daily},
      {429, "Resource has been exhausted (e.g. check quota).", Outcome::rate_limited},
      {429, "Quota exceeded for quota metric 'GenerateRequestsPerMinutePerProject'", Outcome::rate_limited},
      {503, "The model is overloaded. Please try again later.", Outcome::rate_limited},
      {503, "per day", Outcome::rate_limited},  // only a 429 names a quota
      {404, "models/gemini-x is not found for API version v1beta", Outcome::unknown_model},
      {404, R"({"error":"model "GEMINI-X" not found, try pulling it first"})", Outcome::unknown_model},
      {400, "The model `x` does not exist: model_not_found", Outcome::unknown_model},
      {404, "no route for POST /x", Outcome::other},
      {401, "Unauthorized", Outcome::key_rejected},
      {403, "Permission denied", Outcome::key_rejected},
      {400, "API key not valid. Please pass a valid API key.", Outcome::key_rejected},
      {400, R"({"error":{"status":"INVALID_ARGUMENT","details":[{"reason":"API_KEY_INVALID"}]}})",
       Outcome::key_rejected},
      {401, "Incorrect API key provided", Outcome::key_rejected},
      {400, "Tool use is NOT SUPPORTED for this model", Outcome::tools_unsupported},
      {500, "tool use is not supported", Outcome::tools_unsupported},
      {400, "Invalid JSON payload received.", Outcome::other},
      {500, "internal error", Outcome::other},
      // A refusal that names the key's quota or the key itself comes first.
      {429, kDayQuota + " tool use is not supported", Outcome::quota_daily},
      {401, "tool use is not supported", Outcome::key_rejected},
  };
  for (const Row& r : rows) {
    const std::string message = "HTTP " + std::to_string(r.status) + " 错误: " + r.body;
    EXPECT_EQ(outcome_name(classify_http_error(r.status, r.body, message, "gemini-x")), outcome_name(r.expected))
        << r.status << " " << r.body;
  }
  // No answer at all, and an answer that is no JSON.
  EXPECT_EQ(classify_http_error(0, "", "请求超时 (超过 120 秒): Operation timed out", "m"), Outcome::transport);
  EXPECT_EQ(classify_http_error(0, "", "网络请求失败: Failed to connect to 127.0.0.1 port 9", "m"), Outcome::transport);
  EXPECT_EQ(classify_http_error(200, "", "服务器的响应不是有效的JSON (HTTP 200): 无效的值", "m"), Outcome::malformed);
  // Any other failure says tools are refused only when its message does.
  EXPECT_EQ(classify_error_message("提示词模板格式错误: 出现了空的占位符 '{}'", Outcome::other), Outcome::other);
  EXPECT_EQ(classify_error_message("Tool Use Is Not Supported", Outcome::malformed), Outcome::tools_unsupported);
}

TEST(AnswerReader, AnAnswerCutOffAtTheModelsLimitIsToldFromAMalformedOne) {
  varnel::testing::LogCapture log;  // the rejections log their reasons, as before
  struct Row {
    std::optional<std::string> content;
    std::string finish_reason;
    std::size_t expected_length;
    Outcome expected;
  };
  const Row rows[] = {
      {R"(["甲", "乙"])", "stop", 2, Outcome::ok},
      {R"(["甲", "乙"])", "length", 2, Outcome::ok},  // complete after all: taken
      {R"(["甲", "乙)", "", 2, Outcome::cut_off},      // inside a string
      {R"({"translations": ["甲", "乙")", "", 2, Outcome::cut_off},
      {R"(["甲"])", "length", 2, Outcome::cut_off},
      {R"(["甲"])", "MAX_TOKENS", 2, Outcome::cut_off},
      {std::nullopt, "length", 1, Outcome::cut_off},
      {R"(["甲"])", "stop", 2, Outcome::malformed},
      {"这不是JSON [", "", 1, Outcome::malformed},  // not JSON from the start
      {R"(["甲"]])", "", 1, Outcome::malformed},      // closes more than it opens
      {R"(["甲", 2])", "stop", 2, Outcome::malformed},
      {std::nullopt, "stop", 1, Outcome::malformed},
  };
  for (const Row& r : rows) {
    const AnswerRead read = read_answer({r.content, r.finish_reason}, r.expected_length, {});
    EXPECT_EQ(outcome_name(read.outcome), outcome_name(r.expected)) << r.content.value_or("<null>") << " " << r.finish_reason;
    EXPECT_EQ(read.texts.has_value(), r.expected == Outcome::ok) << r.content.value_or("<null>");
  }
}

TEST(AnswerReader, TheFirstChoiceGivesContentAndFinishReason) {
  const ChatAnswer a = read_chat_answer(json::parse(
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":"[\"x\"]"},"finish_reason":"length"}]})"));
  EXPECT_EQ(a.content, R"(["x"])");
  EXPECT_EQ(a.finish_reason, "length");
  const ChatAnswer null_content =
      read_chat_answer(json::parse(R"({"choices":[{"message":{"content":null},"finish_reason":null}]})"));
  EXPECT_FALSE(null_content.content);
  EXPECT_EQ(null_content.finish_reason, "");
  for (const char* broken : {R"({"choices":[]})", R"({"data":1})", R"({"choices":[{"text":"x"}]})",
                             R"({"choices":[{"message":{"content":5}}]})", "[1]"})
    EXPECT_THROW(read_chat_answer(json::parse(broken)), AnswerError) << broken;
}

TEST(RequestBuilder, ContextMessagesGoBeforeThePromptWhichStaysLast) {
  const std::string plain = chat_body("m", batch_messages("P"), false);
  EXPECT_EQ(plain, R"({"model":"m","messages":[{"role":"user","content":"P"}],"response_format":{"type":"json_object"}})");
  const std::string with_context = chat_body("m", batch_messages("P", {{"system", "Use: Andesite Alloy → 安山合金"}}), true);
  EXPECT_EQ(with_context,
            R"({"model":"m","messages":[{"role":"system","content":"Use: Andesite Alloy → 安山合金"},)"
            R"({"role":"user","content":"P"}],"response_format":{"type":"json_object"},)"
            R"("tools":[{"type":"google_search_retrieval"}],"tool_choice":"auto"})");
  EXPECT_EQ(model_for_endpoint("gemini-x", false), "models/gemini-x");
  EXPECT_EQ(model_for_endpoint("llama3", true), "llama3");
}

}  // namespace
}  // namespace varnel::ai
