/*
 * Runs the decision step on small hand-written tables and on one generated set, and compares what
 * it returns and logs with fixed expectations. English keys drive everything: each takes the mod's
 * own Chinese from the same namespace, else the community text, else it keeps its English, which
 * is queued when it is text and not blank. The table rows each pin one part of that rule and share
 * a single test body, while the generated set checks the counts over several namespaces. A log
 * capture has to be alive before the engine runs, because the log lines are part of the expected
 * result.
 */
#include "core/deciding/decision_engine.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "utils/logger_setup.h"

namespace varnel {

// Readable failure output for queue comparisons.
void PrintTo(const AiItem& item, std::ostream* os) {
  *os << "(" << item.namespace_ << ", " << item.key << ", " << json::quoted(item.english) << ")";
}

namespace {

using testing::LogCapture;
using Records = std::vector<testing::LogLine>;



// Turns a result into one JSON text, so a failed comparison prints both tables in full.
std::string dump(const NamespaceDicts& d) {
  json::Object o;
  for (const auto& [ns, dict] : d) o.set(ns, json::Value(dict));
  return json::to_compact_text(json::Value(std::move(o)));
}

// Rows fill this by position. The first two tables have the same type, so swapping them would
// still compile and silently test something else. The community table has no namespace level,
// which is why one entry of it can serve several namespaces.
struct DecisionCase {
  const char* name;
  NamespaceDicts english;
  NamespaceDicts chinese;
  LangDict community;
  NamespaceDicts expected_final;
  // Compared as a vector, so the order of the items counts as well as their content.
  std::vector<AiItem> expected_queue;
};

const json::Value kEmptyArray{json::Array{}};
const json::Value kEmptyObject{json::Object{}};

// A present translation wins even when blank: an own text of "" beats the community's and queues
// nothing. In the order row, m2 holds z, a and c; its own Chinese covers a, so z and c are queued,
// then q from m1, whose other key the community covers. The namespace without keys is absent from
// the result. For English text, U+3000, U+2028 and U+00A0 count as blank, but U+200B and U+FEFF do
// not and are queued.
std::vector<DecisionCase> decision_cases() {
  return {
      {"own Chinese beats community",
       {{"a", LangDict{{"k", "Hello"}}}},
       {{"a", LangDict{{"k", "你好"}}}},
       {{"k", "社区"}},
       {{"a", LangDict{{"k", "你好"}}}},
       {}},
      {"empty own Chinese wins and queues nothing",
       {{"a", LangDict{{"k", "Hello"}, {"w", "World"}}}},
       {{"a", LangDict{{"k", ""}, {"w", "   "}}}},
       {{"k", "社区"}},
       {{"a", LangDict{{"k", ""}, {"w", "   "}}}},
       {}},
      {"empty community text wins too",
       {{"a", LangDict{{"k", "Hello"}}}},
       {},
       {{"k", ""}},
       {{"a", LangDict{{"k", ""}}}},
       {}},
      {"empty and whitespace-only English kept but not queued",
       {{"a", LangDict{{"e", ""}, {"s", "   "}, {"i", "\u3000"}, {"t", "\t\r\n\u2028\u00a0"}}}},
       {},
       {},
       {{"a", LangDict{{"e", ""}, {"s", "   "}, {"i", "\u3000"}, {"t", "\t\r\n\u2028\u00a0"}}}},
       {}},
      {"zero-width space and byte-order mark are not whitespace",
       {{"a", LangDict{{"z", "\u200b"}, {"b", "\ufeff"}}}},
       {},
       {},
       {{"a", LangDict{{"z", "\u200b"}, {"b", "\ufeff"}}}},
       {{"a", "z", "\u200b"}, {"a", "b", "\ufeff"}}},
      {"community text applies in every namespace",
       {{"a", LangDict{{"block.stone", "Stone"}}}, {"b", LangDict{{"block.stone", "Stone"}}}},
       {},
       {{"block.stone", "石头"}},
       {{"a", LangDict{{"block.stone", "石头"}}}, {"b", LangDict{{"block.stone", "石头"}}}},
       {}},
      {"own Chinese of another namespace does not apply",
       {{"a", LangDict{{"k", "Key"}}}},
       {{"b", LangDict{{"k", "钥匙"}}}},
       {},
       {{"a", LangDict{{"k", "Key"}}}},
       {{"a", "k", "Key"}}},
      {"keys compare with letter case",
       {{"a", LangDict{{"Key", "Hi"}}}},
       {{"a", LangDict{{"key", "嗨"}}}},
       {{"KEY", "嗨"}},
       {{"a", LangDict{{"Key", "Hi"}}}},
       {{"a", "Key", "Hi"}}},
      {"Chinese-only namespaces and keys are dropped",
       {{"a", LangDict{{"k1", "One"}, {"k2", "Two"}}}},
       {{"x", LangDict{{"k1", "壹"}}}, {"a", LangDict{{"extra", "多余"}, {"k2", "贰"}}}},
       {{"only.community", "社区"}},
       {{"a", LangDict{{"k1", "One"}, {"k2", "贰"}}}},
       {{"a", "k1", "One"}}},
      {"English order kept, queue in namespace then key order",
       {{"m2", LangDict{{"z", "Zed"}, {"a", "Ay"}, {"c", "See"}}},
        {"empty", LangDict{}},
        {"m1", LangDict{{"q", "Queue"}, {"done", "Done"}}}},
       {{"m2", LangDict{{"a", "诶"}}}},
       {{"done", "完成"}},
       {{"m2", LangDict{{"z", "Zed"}, {"a", "诶"}, {"c", "See"}}},
        {"m1", LangDict{{"q", "Queue"}, {"done", "完成"}}}},
       {{"m2", "z", "Zed"}, {"m2", "c", "See"}, {"m1", "q", "Queue"}}},
      {"non-text English values pass through unqueued",
       {{"a", LangDict{{"zero", 0},
                       {"no", false},
                       {"nil", nullptr},
                       {"arr", kEmptyArray},
                       {"obj", kEmptyObject},
                       {"num", 42},
                       {"yes", true},
                       {"list", json::Value(json::Array{"x"})},
                       {"text", "Text"}}}},
       {},
       {},
       {{"a", LangDict{{"zero", 0},
                       {"no", false},
                       {"nil", nullptr},
                       {"arr", kEmptyArray},
                       {"obj", kEmptyObject},
                       {"num", 42},
                       {"yes", true},
                       {"list", json::Value(json::Array{"x"})},
                       {"text", "Text"}}}},
       {{"a", "text", "Text"}}},
      {"empty input", {}, {{"x", LangDict{{"k", "字"}}}}, {{"k", "字"}}, {}, {}},
  };
}

TEST(DecisionEngineTest, DecidesEveryEnglishKey) {
  for (const DecisionCase& c : decision_cases()) {
    SCOPED_TRACE(c.name);
    // Copied before the run, so the checks at the end have something independent to compare the
    // inputs with.
    const NamespaceDicts english_before = c.english;
    const NamespaceDicts chinese_before = c.chinese;
    const LangDict community_before = c.community;
    // A new capture for each row, since the whole list of lines is compared below and those of an
    // earlier row would break it.
    LogCapture capture;

    DecisionResult r = DecisionEngine{}.run(c.english, c.chinese, c.community);

    EXPECT_EQ(dump(r.final_translations_lookup), dump(c.expected_final));
    EXPECT_EQ(r.final_translations_lookup, c.expected_final);
    EXPECT_EQ(r.items_for_ai, c.expected_queue);

    // Counts keys, not namespaces. The order row gives 3 + 2 = 5 entries, of which 3 are queued.
    std::size_t total = 0;
    for (const auto& [ns, dict] : r.final_translations_lookup) total += dict.size();
    const Records expected_log = {
        {"INFO", "开始执行翻译决策逻辑..."},
        {"INFO", "决策完成。最终条目: " + std::to_string(total) +
                     ", 待AI翻译: " + std::to_string(c.expected_queue.size())}};
    EXPECT_EQ(capture.lines(), expected_log);

    // The inputs are only read: looking up a namespace never creates it.
    EXPECT_EQ(c.english, english_before);
    EXPECT_EQ(c.chinese, chinese_before);
    EXPECT_EQ(c.community, community_before);
  }
}

TEST(DecisionEngineTest, EmptyInputLogsZeroCounts) {
  LogCapture capture;
  DecisionResult r = DecisionEngine{}.run({}, {}, {});
  EXPECT_TRUE(r.final_translations_lookup.empty());
  EXPECT_TRUE(r.items_for_ai.empty());
  // Stops the test here if a line is missing, so that index 1 is not read past the end.
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[1].message, "决策完成。最终条目: 0, 待AI翻译: 0");
}

// Every queued key sits in the result with its English placeholder, and the
// counts in the log line cover all namespaces together.
TEST(DecisionEngineTest, LargeTablesKeepPlaceholdersAndCounts) {
  NamespaceDicts english;
  NamespaceDicts chinese;
  LangDict community;
  for (int n = 0; n < 3; ++n) {
    // Both references are used only within this pass, before the next namespace is added.
    LangDict& en = english["ns" + std::to_string(n)];
    LangDict& zh = chinese["ns" + std::to_string(n)];
    for (int i = 0; i < 1000; ++i) {
      std::string key = "item." + std::to_string(i);
      en.set(key, "English " + std::to_string(i));
      if (i % 3 == 0) zh.set(key, "中文 " + std::to_string(i));
      // Every namespace has the same keys, so later passes set the same community values again:
      // 200 keys in all, not 600. Key 15 has both translations and must count as the mod's own;
      // key 7 has neither and is queued.
      if (i % 5 == 0) community.set(key, "社区 " + std::to_string(i));
    }
  }
  LogCapture capture;
  DecisionResult r = DecisionEngine{}.run(english, chinese, community);

  // Comes to 1000 - 334 - 133 = 533 for a namespace, so 1599 for the three.
  std::size_t queued_expected = 0;
  for (int i = 0; i < 1000; ++i)
    if (i % 3 != 0 && i % 5 != 0) ++queued_expected;
  ASSERT_EQ(r.items_for_ai.size(), 3 * queued_expected);
  // i % 3 == 0 takes the mod's own text (334 keys); of the rest, i % 5 == 0 the community's (133).
  EXPECT_EQ(r.from_mod_chinese, 3u * 334);
  // Of the 200 multiples of 5, 67 are also multiples of 3 and go to the mod's own text, which
  // leaves 133.
  EXPECT_EQ(r.from_community, 3u * 133);
  for (const AiItem& item : r.items_for_ai)
    EXPECT_EQ(r.final_translations_lookup.at(item.namespace_).at(item.key).as_string(), item.english);
  for (const auto& [ns, en] : english) {
    const LangDict& out = r.final_translations_lookup.at(ns);
    // Equal sizes come first, as the loop below reads both tables by the same index to prove that
    // the key order is unchanged.
    ASSERT_EQ(out.size(), en.size());
    for (std::size_t i = 0; i < en.size(); ++i) EXPECT_EQ(out.entry(i).first, en.entry(i).first);
  }
  EXPECT_EQ(capture.lines().back().message,
            "决策完成。最终条目: 3000, 待AI翻译: " + std::to_string(3 * queued_expected));
}

}  // namespace
}  // namespace varnel
