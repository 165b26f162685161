#include "core/content/guideme/guideme.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/text.h"

using namespace varnel;
namespace gm = varnel::guideme;

namespace {

// A page of the shape real guides have: front matter with a parent, an icon
// and item ids, inline tags, links, a scene whose children are separated by
// blank lines, a fenced code block with a blank line inside, a comment and
// a tag written over several lines.
const std::string kFrontMatter =
    "---\n"
    "navigation:\n"
    "  parent: items-blocks-machines/items-blocks-machines-index.md\n"
    "  title: Charger\n"
    "  icon: charger\n"
    "  position: 310\n"
    "item_ids:\n"
    "- ae2:charger\n"
    "---\n";

const std::string kBody =
    "\n"
    "# The Charger\n"
    "\n"
    "![A picture of a charger.](../assets/assemblies/charger_with_crank.png)\n"
    "\n"
    "The <ItemLink id=\"charger\"/> provides a way to charge supported tools through the\n"
    "[ME Network](../../me-network.md) or manually using a <ItemLink id=\"crank\" />.\n"
    "\n"
    "<GameScene zoom=\"6\" interactive={true}>\n"
    "  <ImportStructure src=\"../assets/assemblies/charger_automation.snbt\" />\n"
    "\n"
    "  <BoxAnnotation color=\"#dddddd\" min=\"1 0 0\" max=\"2 1 1\">\n"
    "    (1) Pattern Provider: in its default configuration.\n"
    "  </BoxAnnotation>\n"
    "\n"
    "  <IsometricCamera yaw=\"195\" pitch=\"30\" />\n"
    "</GameScene>\n"
    "\n"
    "```\n"
    "not <b>markup</b> here\n"
    "\n"
    "still code\n"
    "```\n"
    "\n"
    "<!-- a note for editors\n"
    "\n"
    "that spans a blank line -->\n"
    "\n"
    "<ItemLink\n"
    "  id=\"certus_quartz_wrench\"\n"
    "\n"
    "/> rotates it; see [cables](cables.md#colors \"Cables\").\n"
    "\n"
    "## Recipe\n"
    "\n"
    "<RecipeFor id=\"charger\" />\n";

std::string page_text() { return kFrontMatter + kBody; }

// Every character counted as the split counts them.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

TEST(GuideMe, PageReadsTitleKeysAndBody) {
  const gm::Page page(page_text());
  ASSERT_TRUE(page.has_front_matter());
  EXPECT_EQ(page.title(), "Charger");
  EXPECT_EQ(page.body(), kBody);
  EXPECT_EQ(page.front_matter(), kFrontMatter.substr(4, kFrontMatter.size() - 8));
  EXPECT_EQ(page.front_matter_keys(), (std::vector<std::string>{"navigation", "navigation.parent", "navigation.title",
                                                                 "navigation.icon", "navigation.position", "item_ids"}));
}

TEST(GuideMe, RoundTripKeepsEverythingButWhatIsTranslated) {
  const gm::Page page(page_text());
  // Unchanged parts give the page back byte for byte.
  EXPECT_EQ(page.translated(page.title(), page.body()), page_text());
  EXPECT_EQ(page.translated(std::nullopt, page.body()), page_text());

  std::string body_zh = kBody;
  body_zh.replace(body_zh.find("# The Charger"), 13, "# 充能器");
  const std::string out = page.translated(std::string("充能器"), body_zh);
  std::string expected = page_text();
  expected.replace(expected.find("title: Charger"), 14, "title: 充能器");
  expected.replace(expected.find("# The Charger"), 13, "# 充能器");
  EXPECT_EQ(out, expected);

  const gm::Page again(out);
  EXPECT_EQ(again.title(), "充能器");
  EXPECT_EQ(again.front_matter_keys(), page.front_matter_keys());
  EXPECT_EQ(gm::page_format_difference(page, again), std::nullopt);
  EXPECT_EQ(gm::stale_reason(page, again), std::nullopt);
}

TEST(GuideMe, TitleKeepsItsQuotingWhereTheTextAllows) {
  struct Case {
    std::string title_line;  // as written in the English page
    std::string translation;
    std::string written;     // the line in the translated page
  };
  const std::vector<Case> cases = {
      {"  title: Charger", "充能器", "  title: 充能器"},
      {"  title: Charger # the block", "充能器", "  title: 充能器 # the block"},
      {"  title: Charger", "ME 网络: 基础", "  title: \"ME 网络: 基础\""},  // ": " cannot stand plain
      {"  title: Charger", "#1 充能器", "  title: \"#1 充能器\""},
      {"  title: Charger", "2024", "  title: \"2024\""},                    // would read as a number
      {"  title: Charger", "yes", "  title: \"yes\""},                      // would read as true
      {"  title: Charger", "甲, 乙", "  title: \"甲, 乙\""},                  // flow indicators are quoted
      {"  title: \"ME Network: Basics\"", "ME 网络：基础", "  title: \"ME 网络：基础\""},
      {"  title: \"Say \\\"hi\\\"\"", "说 \"你好\"", "  title: \"说 \\\"你好\\\"\""},
      {"  title: 'It''s here'", "它在'这里'", "  title: '它在''这里'''"},
      {"  title: 'Tab'", "a\tb", "  title: \"a\\tb\""},
  };
  for (const Case& c : cases) {
    const std::string text = "---\nnavigation:\n" + c.title_line + "\n  parent: index.md\n---\nBody\n";
    const gm::Page page(text);
    ASSERT_TRUE(page.title().has_value()) << c.title_line;
    const std::string out = page.translated(c.translation, page.body());
    EXPECT_EQ(out, "---\nnavigation:\n" + c.written + "\n  parent: index.md\n---\nBody\n") << c.title_line;
    EXPECT_EQ(gm::Page(out).title(), c.translation) << out;
  }
}

TEST(GuideMe, PagesOfUnusualShape) {
  // CRLF line endings and non-ASCII text before the title (the YAML reader
  // counts characters, the page is bytes).
  const std::string crlf = "---\r\nnavigation:\r\n  parent: 索引.md\r\n  title: \"Ünïcode\"\r\n---\r\nBody\r\n";
  const gm::Page a(crlf);
  EXPECT_EQ(a.title(), "Ünïcode");
  EXPECT_EQ(a.body(), "Body\r\n");
  EXPECT_EQ(a.translated(std::string("统一码"), a.body()),
            "---\r\nnavigation:\r\n  parent: 索引.md\r\n  title: \"统一码\"\r\n---\r\nBody\r\n");

  // No front matter, an unterminated one, an empty one.
  for (const std::string& text : {std::string("# Title\n\nText\n"), std::string("---\nnavigation:\n  title: X\n# no end\n")}) {
    const gm::Page p(text);
    EXPECT_FALSE(p.has_front_matter()) << text;
    EXPECT_FALSE(p.title().has_value());
    EXPECT_EQ(p.body(), text);
    EXPECT_EQ(p.translated(std::string("标题"), "正文"), "正文");
  }
  const gm::Page empty("---\n---\nBody");
  EXPECT_TRUE(empty.has_front_matter());
  EXPECT_FALSE(empty.title().has_value());
  EXPECT_EQ(empty.body(), "Body");

  // Front matter that is not YAML: kept as it is, no title, the body still read.
  const gm::Page broken("---\nnavigation: [unclosed\n  title: X\n---\nBody\n");
  EXPECT_FALSE(broken.title().has_value());
  EXPECT_TRUE(broken.front_matter_keys().empty());
  EXPECT_EQ(broken.body(), "Body\n");
  EXPECT_EQ(broken.translated(std::string("标题"), "正文\n"), "---\nnavigation: [unclosed\n  title: X\n---\n正文\n");

  // A block scalar title is left alone; a title elsewhere is not the title.
  EXPECT_FALSE(gm::Page("---\nnavigation:\n  title: |\n    Charger\n---\n").title().has_value());
  EXPECT_FALSE(gm::Page("---\ntitle: Charger\n---\n").title().has_value());
  EXPECT_FALSE(gm::Page("---\nnavigation.title: Charger\n---\n").title().has_value());
  EXPECT_FALSE(gm::Page("---\nnavigation:\n  title:\n---\n").title().has_value());
  EXPECT_EQ(gm::Page("---\nnavigation:\n  title: ''\n---\n").title(), "");
  EXPECT_FALSE(gm::Page("---\nnavigation:\n  title: &t Charger\n---\n").title().has_value());

  // A title in a flow mapping is replaced in place too.
  const gm::Page flow("---\nnavigation: {title: Charger, parent: index.md}\n---\n");
  EXPECT_EQ(flow.translated(std::string("甲, 乙"), flow.body()),
            "---\nnavigation: {title: \"甲, 乙\", parent: index.md}\n---\n");

  EXPECT_THROW(gm::Page("---\nnavigation:\n  title: \xff\n---\n"), gm::PageError);
}

TEST(GuideMe, SplitAndJoinGiveTheBodyBack) {
  for (std::size_t bound : {0u, 1u, 40u, 120u, 300u, 100000u}) {
    const gm::BodySplit split = gm::split_body(kBody, bound);
    ASSERT_EQ(split.gaps.size(), split.parts.size() + 1);
    EXPECT_EQ(gm::join_body(split, split.parts), kBody) << bound;
    for (const std::string& part : split.parts) {
      EXPECT_FALSE(part.empty());
      // Nothing that spans lines is cut: each part opens and closes what it holds.
      EXPECT_EQ(part.find("<GameScene") == std::string::npos, part.find("</GameScene>") == std::string::npos) << part;
      EXPECT_EQ(std::count(part.begin(), part.end(), '`') % 6, 0) << part;
      EXPECT_EQ(part.find("<!--") == std::string::npos, part.find("-->") == std::string::npos) << part;
      EXPECT_EQ(part.find("<ItemLink\n") == std::string::npos, part.find("\n/>") == std::string::npos) << part;
      EXPECT_EQ(part.find_first_of("\r"), std::string::npos);
    }
  }
  // No bound: one part from the first to the last line that is not blank.
  const gm::BodySplit whole = gm::split_body(kBody, 0);
  ASSERT_EQ(whole.parts.size(), 1u);
  EXPECT_EQ(whole.gaps.front(), "\n");
  EXPECT_EQ(whole.gaps.back(), "\n");

  // A bound of 120 characters: each part within it, except a block that is
  // longer on its own (the scene, the wrench paragraph).
  const gm::BodySplit parts = gm::split_body(kBody, 120);
  EXPECT_GT(parts.parts.size(), 4u);
  for (const std::string& part : parts.parts) {
    const bool single_block = part.find("\n\n") == std::string::npos || part.starts_with("<GameScene") ||
                              part.starts_with("```") || part.starts_with("<!--") || part.starts_with("<ItemLink\n");
    EXPECT_TRUE(chars(part) <= 120 || single_block) << part;
  }
  // Parts are filled: short blocks share one.
  EXPECT_EQ(parts.parts.front(),
            "# The Charger\n\n![A picture of a charger.](../assets/assemblies/charger_with_crank.png)");

  // Translated parts go back between the same gaps.
  std::vector<std::string> translated;
  for (std::size_t i = 0; i < parts.parts.size(); ++i) translated.push_back("第" + std::to_string(i) + "段");
  const std::string joined = gm::join_body(parts, translated);
  EXPECT_TRUE(joined.starts_with("\n第0段\n\n第1段")) << joined;
  EXPECT_TRUE(joined.ends_with("段\n"));
  EXPECT_THROW(gm::join_body(parts, {"too few"}), std::invalid_argument);
}

TEST(GuideMe, SplitCountsCharactersNotBytesAndKeepsLineEndings) {
  const std::string body = "一二三四五\r\n\r\n六七八九十\r\n\r\n\r\nab";
  const gm::BodySplit split = gm::split_body(body, 5);
  EXPECT_EQ(split.parts, (std::vector<std::string>{"一二三四五", "六七八九十", "ab"}));
  EXPECT_EQ(split.gaps, (std::vector<std::string>{"", "\r\n\r\n", "\r\n\r\n\r\n", ""}));
  EXPECT_EQ(gm::split_body(body, 14).parts, (std::vector<std::string>{"一二三四五\r\n\r\n六七八九十", "ab"}));
  // Blank lines alone: no part at all.
  const gm::BodySplit blank = gm::split_body("\n  \n\t\n", 10);
  EXPECT_TRUE(blank.parts.empty());
  EXPECT_EQ(gm::join_body(blank, {}), "\n  \n\t\n");
}

TEST(GuideMe, TagsAndLinksFoundOutsideCode) {
  EXPECT_EQ(gm::tags(kBody), (std::vector<std::string>{
                                 "<ItemLink id=\"charger\"/>",
                                 "<ItemLink id=\"crank\"/>",
                                 "<GameScene zoom=\"6\" interactive={true}>",
                                 "<ImportStructure src=\"../assets/assemblies/charger_automation.snbt\"/>",
                                 "<BoxAnnotation color=\"#dddddd\" min=\"1 0 0\" max=\"2 1 1\">",
                                 "</BoxAnnotation>",
                                 "<IsometricCamera yaw=\"195\" pitch=\"30\"/>",
                                 "</GameScene>",
                                 "<ItemLink id=\"certus_quartz_wrench\"/>",
                                 "<RecipeFor id=\"charger\"/>",
                             }));
  EXPECT_EQ(gm::link_targets(kBody), (std::vector<std::string>{"../assets/assemblies/charger_with_crank.png",
                                                               "../../me-network.md", "cables.md#colors"}));
  EXPECT_TRUE(gm::tags("Use `<ItemLink id=\"x\"/>` in code, and 1 < 2 > 0, and a \\<Escaped/>.").empty());
  EXPECT_EQ(gm::link_targets("[a](<with space.md>) [b](x_(y).md) `[c](code.md)` [d](unclosed"),
            (std::vector<std::string>{"with space.md", "x_(y).md"}));
}

TEST(GuideMe, FormatCheckOfTagsAndLinks) {
  const std::string en =
      "The <ItemLink id=\"charger\"/> and <ItemLink id=\"crank\" /> work over the [network](me-network.md#power).\n"
      "<Row>\n  <BlockImage id=\"charger\" scale=\"4\" />\n</Row>";
  struct Case {
    std::string translation;
    bool ok;
  };
  const std::vector<Case> cases = {
      // Inline tags and links may move; whitespace inside a tag does not matter.
      {"<ItemLink id=\"crank\"/>和<ItemLink  id=\"charger\" />通过[网络](me-network.md#power)工作。\n"
       "<Row>\n  <BlockImage id=\"charger\" scale=\"4\"/>\n</Row>",
       true},
      {"<ItemLink id=\"charger\"/>通过[网络](me-network.md#power)工作。\n<Row>\n  <BlockImage id=\"charger\" scale=\"4\" />\n</Row>",
       false},  // a tag lost
      {"<ItemLink id=\"充能器\"/>和<ItemLink id=\"crank\"/>通过[网络](me-network.md#power)工作。\n"
       "<Row>\n  <BlockImage id=\"charger\" scale=\"4\" />\n</Row>",
       false},  // an attribute translated
      {"<ItemLink id=\"charger\"/>和<ItemLink id=\"crank\"/>通过[网络](me-network.md)工作。\n"
       "<Row>\n  <BlockImage id=\"charger\" scale=\"4\" />\n</Row>",
       false},  // a link target changed
      {"<ItemLink id=\"charger\"/>和<ItemLink id=\"crank\"/>通过[网络](me-network.md#power)工作。\n"
       "</Row>\n  <BlockImage id=\"charger\" scale=\"4\" />\n<Row>",
       false},  // an element turned inside out
  };
  for (const Case& c : cases) EXPECT_EQ(!gm::format_difference(en, c.translation).has_value(), c.ok) << c.translation;
  EXPECT_EQ(gm::format_difference("[a](x.md)", "[甲](y.md)").value(), "链接目标: 原文 [x.md]，译文 [y.md]");
}

TEST(GuideMe, AChinesePageFitsOnlyTheSameFrontMatterTagsAndLinks) {
  const gm::Page english(page_text());
  const auto chinese = [&](const std::string& from, const std::string& to) {
    std::string text = page_text();
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return gm::Page(text);
  };
  EXPECT_EQ(gm::stale_reason(english, chinese("title: Charger", "title: 充能器")), std::nullopt);
  EXPECT_EQ(gm::stale_reason(english, chinese("# The Charger", "# 充能器")), std::nullopt);
  EXPECT_EQ(gm::stale_reason(english, chinese("position: 310", "position: 300")),
            "front matter 的 navigation.position 不同");
  EXPECT_EQ(gm::stale_reason(english, chinese("- ae2:charger\n", "- ae2:charger\n- ae2:crank\n")),
            "front matter 的 item_ids 不同");
  EXPECT_EQ(gm::stale_reason(english, chinese("position: 310", "position: \"310\"")),
            "front matter 的 navigation.position 不同");
  EXPECT_TRUE(
      gm::stale_reason(english, chinese("<RecipeFor id=\"charger\" />", "<RecipeFor id=\"crank\" />")).has_value());
  EXPECT_TRUE(gm::stale_reason(english, chinese("(cables.md#colors", "(cable.md#colors")).has_value());

  // Links are compared by the page they lead to, not by their spelling.
  struct LinkCase {
    const char* page;  // below the guide folder
    const char* english;
    const char* chinese;
    bool fits;
  };
  const LinkCase links[] = {
      {"charger.md", "[a](cables.md)", "[甲](./cables.md)", true},
      {"items/charger.md", "[a](cables.md)", "[甲](../items/cables.md)", true},
      {"items/charger.md", "[a](cables.md#colors)", "[甲](./cables.md#colors)", true},
      {"items/charger.md", "[a](../index.md)", "[甲](../items/../index.md)", true},
      {"items/charger.md", "[a](cables.md)", "[甲](../cables.md)", false},  // another page
      {"items/charger.md", "[a](cables.md#colors)", "[甲](cables.md#sizes)", false},
      {"charger.md", "[a](ae2:cables.md)", "[甲](ae2:./cables.md)", false},  // ids are not paths
  };
  for (const LinkCase& c : links) {
    const std::string body = std::string("\n") + c.english + "\n";
    const std::string zh_body = std::string("\n") + c.chinese + "\n";
    EXPECT_EQ(!gm::stale_reason(gm::Page(body), gm::Page(zh_body), c.page).has_value(), c.fits)
        << c.page << ": " << c.english << " / " << c.chinese;
  }
  EXPECT_EQ(gm::resolved_link("../items/a.md#x", "items/b.md"), "items/a.md#x");

  // The page check names lost front-matter keys.
  const gm::Page no_icon = chinese("  icon: charger\n", "");
  EXPECT_NE(gm::page_format_difference(english, no_icon).value().find("front matter 键"), std::string::npos);
}
