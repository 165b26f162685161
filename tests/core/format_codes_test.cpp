#include "core/format_codes.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel {
namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != s.npos; }

TEST(FormatCodes, TranslationsMustKeepTheGamesFormatCodes) {
  struct Case {
    std::string english;
    std::string answer;
    std::string differs;  // empty: accepted; else a fragment of the description
  };
  const Case cases[] = {
      {"Hello %s", "你好 %s", ""},
      {"%s has %d items", "%d 个物品属于 %s", ""},  // order of specifiers may change
      {"%1$s gave %2$s", "%2$s 收到了 %1$s 给的", ""},
      {"Speed: %.2f%%", "速度: %.2f%%", ""},
      {"50% more damage", "伤害提高 50%", ""},  // prose percent signs are no specifiers
      {"§6Gold§r text", "§6金色§r 文本", ""},
      {"§AGreen", "§a绿色", ""},  // the game reads §A as §a
      {"Line one\nLine two", "第一行\n第二行", ""},
      {"Line one\\nLine two", "第一行\n第二行", ""},  // an escape and a real break count alike
      {"Value {0} of {1}", "{1} 中的 {0}", ""},
      {"Open $(item)the book$()", "打开$(item)这本书$()", ""},
      {"Press <key> to <b>jump</b>", "按 <key> <b>跳跃</b>", ""},
      {"Plain text", "普通文本", ""},
      {"Hello %s", "你好", "格式说明符"},
      {"%1$s gave %2$s", "%1 $s 给了 %2$s", "格式说明符"},
      {"%s and %s", "%s 和 %d", "格式说明符"},
      {"Speed: %.2f", "速度: %f", "格式说明符"},
      {"100%%", "100%", "格式说明符"},
      {"§6Gold§r text", "§6金色 文本", "§ 格式代码"},
      {"§6A§cB", "§c乙§6甲", "§ 格式代码"},  // order matters for colours
      {"Line one\nLine two", "第一行第二行", "换行数"},
      {"Value {0}", "值", "{n} 占位符"},
      {"Open $(item)book$()", "打开书", "$(...) 占位符"},
      {"<b>Bold</b>", "粗体", "<标签>"},
  };
  for (const auto& c : cases) {
    const auto diff = format_code_difference(c.english, c.answer);
    if (c.differs.empty()) {
      EXPECT_FALSE(diff) << c.english << " -> " << c.answer << ": " << diff.value_or("");
    } else {
      ASSERT_TRUE(diff) << c.english << " -> " << c.answer;
      EXPECT_TRUE(contains(*diff, c.differs)) << *diff;
    }
  }
  EXPECT_EQ(format_code_difference("Hello %s", "你好"), "格式说明符: 原文 [%s]，译文 [无]");
}

}  // namespace
}  // namespace varnel
