// Reading answers and telling failed attempts apart: the outcome of every
// kind of refusal the services send, of answers that are cut off, and the
// translations an answer holds.
#include "services/ai/answer_reader.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "services/ai/request_builder.h"

namespace varnel::ai {
namespace {

// The message text alone says only that a quota was exceeded; the quotaId nested in the details is
// what mentions a day. Rows that use this body expect quota_daily, while a 429 naming a per-minute
// quota is expected to be rate_limited.
const std::string kDayQuota =
    R"({"error":{"code":429,"message":"You exceeded your current quota.","details":[{"violations":[{"quotaId":"GenerateRequestsPerDayPerProjectPerModel-FreeTier"}]}]}})";

TEST(AnswerReader, RefusalsAreToldApartByStatusAndText) {
  struct Row {
    long status;
    std::string body;
    Outcome expected;
  };
  // Neither status nor text is enough alone. A 404 is unknown_model when its text says the model
  // was not found, but the one about a missing route is other. The tool refusal text gives
  // tools_unsupported under 400 and 500, yet key_rejected under 401.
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
    // The classifier gets both the raw body and a message that wraps it, so the row with 503 and
    // "per day" passes "HTTP 503 错误: per day" as its message.
    const std::string message = "HTTP " + std::to_string(r.status) + " 错误: " + r.body;
    // The last argument is the model that was asked for. The row whose body spells it GEMINI-X
    // must still match gemini-x, so letter case may not matter. Outcomes are compared by name to
    // keep a failed row readable.
    EXPECT_EQ(outcome_name(classify_http_error(r.status, r.body, message, "gemini-x")), outcome_name(r.expected))
        << r.status << " " << r.body;
  }
  // No answer at all, and an answer that is no JSON.
  EXPECT_EQ(classify_http_error(0, "", "请求超时 (超过 120 秒): Operation timed out", "m"), Outcome::transport);
  // Status 0 means that no HTTP response arrived; a refused connection and a timeout share one
  // outcome.
  EXPECT_EQ(classify_http_error(0, "", "网络请求失败: Failed to connect to 127.0.0.1 port 9", "m"), Outcome::transport);
  // A status of 200 rules out a refusal, so an unreadable answer has to end as malformed and not
  // as transport.
  EXPECT_EQ(classify_http_error(200, "", "服务器的响应不是有效的JSON (HTTP 200): 无效的值", "m"), Outcome::malformed);
  // Any other failure says tools are refused only when its message does.
  EXPECT_EQ(classify_error_message("提示词模板格式错误: 出现了空的占位符 '{}'", Outcome::other), Outcome::other);
  // The second argument is the fallback, returned when the message says nothing about tools. Here
  // the text overrides malformed, and its capitals show that case is ignored.
  EXPECT_EQ(classify_error_message("Tool Use Is Not Supported", Outcome::malformed), Outcome::tools_unsupported);
}

TEST(AnswerReader, AnAnswerCutOffAtTheModelsLimitIsToldFromAMalformedOne) {
  varnel::testing::LogCapture log;  // the rejections log their reasons, as before
  struct Row {
    std::optional<std::string> content;
    // An empty reason leaves the decision to the text itself: one that ends inside an open string
    // or list counts as cut off, one with a bracket too many as malformed.
    std::string finish_reason;
    std::size_t expected_length;
    Outcome expected;
  };
  // The finish reason decides when the JSON is complete but short. One text where two are expected
  // is cut_off after "length" or "MAX_TOKENS", but malformed after "stop". With both texts
  // present, "length" does no harm.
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
    // Texts exist only with Outcome::ok, so a caller can never pick up part of a list from an
    // answer that was cut off.
    EXPECT_EQ(read.texts.has_value(), r.expected == Outcome::ok) << r.content.value_or("<null>");
  }
}

TEST(AnswerReader, TheFirstChoiceGivesContentAndFinishReason) {
  // The content is JSON inside a JSON string. Parsing the outer answer only removes the escapes,
  // so the list arrives as the text ["x"] and still has to be parsed by the reader of
  // translations.
  const ChatAnswer a = read_chat_answer(json::parse(
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":"[\"x\"]"},"finish_reason":"length"}]})"));
  EXPECT_EQ(a.content, R"(["x"])");
  EXPECT_EQ(a.finish_reason, "length");
  // A null content is a valid answer without text and does not throw, unlike a content of the
  // wrong type below. A null finish reason becomes the empty string.
  const ChatAnswer null_content =
      read_chat_answer(json::parse(R"({"choices":[{"message":{"content":null},"finish_reason":null}]})"));
  EXPECT_FALSE(null_content.content);
  EXPECT_EQ(null_content.finish_reason, "");
  // Each of these is valid JSON, so the parser accepts it and the AnswerError has to come from
  // read_chat_answer finding the wrong shape.
  for (const char* broken : {R"({"choices":[]})", R"({"data":1})", R"({"choices":[{"text":"x"}]})",
                             R"({"choices":[{"message":{"content":5}}]})", "[1]"})
    EXPECT_THROW(read_chat_answer(json::parse(broken)), AnswerError) << broken;
}

TEST(ReadTranslations, AcceptsOrRejectsWithItsLogLine) {
  varnel::testing::LogCapture log;
  struct Case {
    std::optional<std::string> text;
    std::size_t expected_length;
    std::optional<std::vector<std::string>> result;
    std::string level;    // of the one line logged; empty: none
    std::string message;  // its text; a trailing '*' means "starts with"
  };
  // A list may be the root or a direct member of the root object, but one nested a level deeper is
  // not found. Element types are checked before the length: ["a", 1] with 3 expected reports the
  // non-string element, not the mismatch. The last row's surrogate pair is one character, four
  // bytes in UTF-8.
  const Case cases[] = {
      {std::nullopt, 1, std::nullopt, "ERROR", "AI未返回任何文本内容"},
      {"", 1, std::nullopt, "ERROR", "AI未返回任何文本内容"},
      {R"(["a", "b"])", 2, std::vector<std::string>{"a", "b"}, "", ""},
      {R"({"n":"x","list":["a","b"],"more":["c"]})", 2, std::vector<std::string>{"a", "b"}, "", ""},
      {R"({"wrap":{"list":["a"]}})", 1, std::nullopt, "WARNING",
       R"(AI响应JSON中找不到列表。响应内容: {"wrap":{"list":["a"]}}...)"},
      {R"("text")", 1, std::nullopt, "WARNING", R"(AI响应JSON中找不到列表。响应内容: "text"...)"},
      {R"(["a", 1])", 3, std::nullopt, "WARNING", "AI响应列表中的元素不全是字符串"},
      {R"(["a", null])", 2, std::nullopt, "WARNING", "AI响应列表中的元素不全是字符串"},
      {R"(["a"])", 2, std::nullopt, "WARNING", "AI响应长度不匹配！预期: 2, 得到: 1"},
      {"[]", 2, std::nullopt, "WARNING", "AI响应长度不匹配！预期: 2, 得到: 0"},
      {"[1, 2", 2, std::nullopt, "ERROR", "解析AI的JSON响应失败: *"},
      // A lone surrogate could never be written into the pack.
      {R"(["ok", "\ud800"])", 2, std::nullopt, "WARNING", "AI响应中含有无法编码为 UTF-8 的字符（孤立代理项）"},
      {R"(["\ud83d\ude00"])", 1, std::vector<std::string>{"\xF0\x9F\x98\x80"}, "", ""},
  };
  for (const auto& c : cases) {
    // One capture serves all rows, so the count taken before the call marks where this row's own
    // lines begin.
    const std::size_t before = log.lines().size();
    EXPECT_EQ(read_translations(c.text, c.expected_length, {}), c.result) << c.text.value_or("<none>");
    const auto all = log.lines();
    std::vector<varnel::testing::LogLine> added(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    if (c.level.empty()) {
      EXPECT_TRUE(added.empty());
      continue;
    }
    // This has to be an ASSERT: the checks below read added[0], which does not exist when nothing
    // was logged.
    ASSERT_FALSE(added.empty()) << c.text.value_or("<none>");
    // Only the first new line is compared, since text that is not JSON also logs its content at
    // DEBUG level.
    EXPECT_EQ(added[0].level, c.level);
    if (c.message.ends_with('*'))
      EXPECT_TRUE(added[0].message.starts_with(c.message.substr(0, c.message.size() - 1))) << added[0].message;
    else
      EXPECT_EQ(added[0].message, c.message);
  }
}

TEST(ReadTranslations, LogsCharacterCountedPrefixesWithoutKeys) {
  varnel::testing::LogCapture log;
  const std::string key = "AIzaSyTest-key-alpha-00001111";
  std::string han;
  for (int i = 0; i < 600; ++i) han += "汉";
  // Each 汉 takes three bytes in UTF-8, so 500 characters are 1500 of the 1800 bytes. This works
  // only for strings made wholly of such characters.
  auto prefix = [](const std::string& s, std::size_t chars) { return s.substr(0, chars * 3); };

  EXPECT_FALSE(read_translations(han, 1, {key}));  // not JSON
  EXPECT_TRUE(log.has("DEBUG", "无法解析的响应内容: " + prefix(han, 500)));

  EXPECT_FALSE(read_translations("\"" + han + "\"", 1, {key}));  // JSON, but no list
  // The limit here is 200 characters and the opening quote is one of them, which leaves 199 for
  // the text.
  EXPECT_TRUE(log.has("WARNING", "AI响应JSON中找不到列表。响应内容: \"" + prefix(han, 199) + "..."));

  // A key the model echoes never reaches the log, not even cut in half.
  EXPECT_FALSE(read_translations("{\"k\": \"" + key + "\"}", 1, {key}));
  EXPECT_TRUE(log.has("WARNING", "AI响应JSON中找不到列表。响应内容: {\"k\": \"***\"}..."));
  // With 495 characters in front, a cut at 500 made first would leave five characters of the key,
  // which no longer match the whole key and would be logged. Masking first gives 495 plus three
  // asterisks, 498 in all, which fits.
  const std::string cut_here(495, 'x');
  EXPECT_FALSE(read_translations(cut_here + key, 1, {key}));
  EXPECT_TRUE(log.has("DEBUG", "无法解析的响应内容: " + cut_here + "***"));
}

TEST(RequestBuilder, ContextMessagesGoBeforeThePromptWhichStaysLast) {
  // The bodies are compared as whole strings, so the order of the fields matters too. With false,
  // both tools and tool_choice must be absent, not empty or null.
  const std::string plain = chat_body("m", batch_messages("P"), false);
  EXPECT_EQ(plain, R"({"model":"m","messages":[{"role":"user","content":"P"}],"response_format":{"type":"json_object"}})");
  const std::string with_context = chat_body("m", batch_messages("P", {{"system", "Use: Andesite Alloy → 安山合金"}}), true);
  EXPECT_EQ(with_context,
            R"({"model":"m","messages":[{"role":"system","content":"Use: Andesite Alloy → 安山合金"},)"
            R"({"role":"user","content":"P"}],"response_format":{"type":"json_object"},)"
            R"("tools":[{"type":"google_search_retrieval"}],"tool_choice":"auto"})");
  // The flag chooses the form of the name: false adds the "models/" prefix, true passes the name
  // on unchanged.
  EXPECT_EQ(model_for_endpoint("gemini-x", false), "models/gemini-x");
  EXPECT_EQ(model_for_endpoint("llama3", true), "llama3");
}

}  // namespace
}  // namespace varnel::ai
