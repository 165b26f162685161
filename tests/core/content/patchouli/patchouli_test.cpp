/*
 * Tests how the readable texts of Patchouli book files are picked out, replaced by translations
 * and checked afterwards. One sample entry, kEntry, and a table with the expected role of its
 * members drive the larger tests: entry() parses the sample, at_path finds a member by its path,
 * and the same path strings key the translations handed to with_translations. The stale-file test
 * edits copies of that sample; the others bring small literals of their own for formatting codes,
 * file kinds, book flags and lenient parsing. No test changes shared data, so they can run in any
 * order.
 */
#include "core/content/patchouli/patchouli.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/reading/lang_files.h"
#include "test_support.h"
#include "utils/json.h"

using namespace varnel;
using varnel::json::Value;
namespace pt = varnel::patchouli;

namespace {

// An entry of the shape real books have: a bare-string page, the built-in
// page types with their extra text members, a mod's own page type, and
// non-text members of every JSON kind.
constexpr std::string_view kEntry = R"({
  "name": "Getting Started",
  "icon": "mymod:guide_book",
  "category": "mymod:basics",
  "sortnum": 2,
  "priority": true,
  "advancement": "mymod:root",
  "pages": [
    "A page written as a $(item)bare string$().",
    {"type": "patchouli:text", "title": "Intro", "text": "Hold the $(l:basics/tools#wand)wand$(/l).$(br2)Then press $(k:use)."},
    {"type": "patchouli:crafting", "recipe": "mymod:wand", "recipe2": "mymod:staff", "title": "Crafting", "text": "Craft it.", "anchor": "wand"},
    {"type": "patchouli:multiblock", "name": "Altar", "multiblock_id": "mymod:altar", "text": "Build it.", "enable_visualize": true},
    {"type": "entity", "entity": "minecraft:cow", "name": "Cow", "scale": 0.5, "text": "Moo."},
    {"type": "patchouli:link", "url": "https://example.org/wiki", "link_text": "Wiki", "text": "More."},
    {"type": "mymod:custom_page", "name": "Kept", "link_text": "Kept too", "title": "Custom title", "text": "Custom text", "value": 3},
    {"type": "patchouli:spotlight", "item": "mymod:wand", "name": "not read on a spotlight", "text": "Spot.", "link_recipe": true},
    {"type": "patchouli:image", "images": ["mymod:textures/gui/a.png", "mymod:textures/gui/b.png"], "border": true, "title": "Look", "text": ""}
  ],
  "extra_recipe_mappings": {"mymod:wand": 2}
})";

// Every member of the entry: its path and whether a player reads it.
struct MemberCase {
  // Spelled exactly as text_members reports it, since the tests compare it with that result and
  // also use it as the key of a translation.
  std::string path;
  // False means the member has to come through a translation with its value unchanged.
  bool text;
};
// Rows marked true must stand in document order, because the expected list is gathered by walking
// this table and is compared as a whole. A text member added to kEntry needs a row here too, or
// text_members returns one more than expected.
const std::vector<MemberCase> kEntryMembers = {
    {"name", true},
    {"icon", false},
    {"category", false},
    {"sortnum", false},
    {"priority", false},
    {"advancement", false},
    {"pages[0]", true},
    {"pages[1].type", false},
    {"pages[1].title", true},
    {"pages[1].text", true},
    {"pages[2].recipe", false},
    {"pages[2].recipe2", false},
    {"pages[2].title", true},
    {"pages[2].text", true},
    {"pages[2].anchor", false},
    {"pages[3].name", true},
    {"pages[3].multiblock_id", false},
    {"pages[3].text", true},
    {"pages[3].enable_visualize", false},
    {"pages[4].entity", false},
    {"pages[4].name", true},
    {"pages[4].scale", false},
    {"pages[4].text", true},
    {"pages[5].url", false},
    {"pages[5].link_text", true},
    {"pages[5].text", true},
    {"pages[6].type", false},
    {"pages[6].name", false},       // a page type Patchouli does not define: only text and title
    {"pages[6].link_text", false},
    {"pages[6].title", true},
    {"pages[6].text", true},
    {"pages[6].value", false},
    {"pages[7].item", false},
    {"pages[7].name", false},       // name is text on multiblock and entity pages only
    {"pages[7].text", true},
    {"pages[7].link_recipe", false},
    {"pages[8].images", false},
    {"pages[8].border", false},
    {"pages[8].title", true},
    {"pages[8].text", true},        // empty, but still the page's text
    {"extra_recipe_mappings", false},
};

// The value at a path of the form used by text_members ("pages[2].text").
const Value* at_path(const Value& root, const std::string& path) {
  // v moves from node to node inside root, so the returned pointer is good only while root lives.
  // For "pages[2].text" the rounds take the name pages (pos becomes 5), the index 2 (pos 8), then
  // step over the dot and take text, which ends the loop at 13. An empty path gives root itself.
  const Value* v = &root;
  std::size_t pos = 0;
  while (pos < path.size()) {
    if (path[pos] == '[') {
      const std::size_t close = path.find(']', pos);
      // With pos at 5 and close at 7 this cuts one character from position 6, the "2". The
      // brackets must be closed and start with a number; stoul throws when it finds no digit.
      const std::size_t i = std::stoul(path.substr(pos + 1, close - pos - 1));
      // An index past the end is a path that leads nowhere, so it gives nullptr like a missing
      // name and the caller can assert on it.
      if (!v->is_array() || i >= v->as_array().size()) return nullptr;
      v = &v->as_array()[i];
      pos = close + 1;
    } else {
      // A name at the start of a path has no dot before it, hence the test before stepping over
      // one.
      if (path[pos] == '.') ++pos;
      const std::size_t end = path.find_first_of(".[", pos);
      const std::string name = path.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      const json::Object* o = v->if_object();
      // A scalar or an array has no named members, so the walk ends here just as it does for an
      // unknown name.
      v = o ? o->find(name) : nullptr;
      if (!v) return nullptr;
      // pos is left on the delimiter, not behind it, so that the next round can tell an index from
      // a member.
      pos = end == std::string::npos ? path.size() : end;
    }
  }
  return v;
}

// Goes through the parser under test, not json::parse, and hands out a separate Value on each
// call.
Value entry() { return pt::parse_file(kEntry).value; }

// Keeps the order of the object, so comparing two results also catches members that have moved.
std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, x] : v.as_object()) out.emplace_back(k);
  return out;
}

// A key is a dotted name in lower case, where a colon, digits and underscores are allowed. A
// capital letter, a dot at the end, no dot at all or a formatting code makes the string a text,
// and so does an empty one.
TEST(Patchouli, TellsLanguageKeysFromLiteralTextsOfI18nBooks) {
  const std::pair<const char*, bool> cases[] = {
      {"laserio.book.intro", true},   {"mymod:book.entry.a", true},     {"item.mymod.wand_2", true},
      {"Laser Basics", false},        {"Hold the wrench.", false},      {"overview", false},  // no dot
      {"Item.Mymod.Wand", false},     {"laserio.book.intro.", false},   {"", false},
      {"$(item)wand$()", false},      {"v1.2", true},  // a version number reads as a key: left alone, as a key would be
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(pt::looks_like_language_key(text), key) << text;
}

}  // namespace

// The two lists are compared whole, so a member that is missed, reported without need or out of
// order fails the test.
TEST(Patchouli, EachTextMemberOfTheTableIsFoundInDocumentOrder) {
  const Value file = entry();
  std::vector<pt::TextMember> expected;
  for (const MemberCase& m : kEntryMembers) {
    const Value* v = at_path(file, m.path);
    // Ends the test on a path the sample does not have, before v is dereferenced below.
    ASSERT_NE(v, nullptr) << m.path;
    if (m.text) expected.push_back({m.path, v->as_string()});
  }
  EXPECT_EQ(pt::text_members(file, pt::FileKind::kEntry), expected);
}

// Runs the whole way round: collect the texts, translate them, write the file, parse what was
// written and compare member by member. Comparing the parsed output rather than the Value in
// memory covers the writer as well.
TEST(Patchouli, TranslatingReplacesEachTextMemberAndKeepsEveryOtherOne) {
  const Value english = entry();
  OrderedMap<std::string> translations;
  // Each translation carries its own path, so two texts swapped between members would show. The
  // empty pages[8].text gets one too and must be replaced like the rest.
  for (const pt::TextMember& m : pt::text_members(english, pt::FileKind::kEntry))
    translations.set(m.path, "译文·" + m.path + "·" + m.text);
  const std::string written = pt::file_text(pt::with_translations(english, pt::FileKind::kEntry, translations));
  const Value chinese = json::parse(written);

  for (const MemberCase& m : kEntryMembers) {
    const Value* en = at_path(english, m.path);
    const Value* zh = at_path(chinese, m.path);
    ASSERT_NE(zh, nullptr) << m.path;
    // The else branch is the other half of the promise: a member that is no text must equal the
    // English value, whatever its JSON kind.
    if (m.text) EXPECT_EQ(*zh, Value("译文·" + m.path + "·" + en->as_string())) << m.path;
    else EXPECT_EQ(*zh, *en) << m.path;
  }
  // Members in the English order, page members too; the file fits its English.
  EXPECT_EQ(keys_of(chinese), keys_of(english));
  // Page 6 is the mod's own page type, where replaced and untouched members stand side by side.
  EXPECT_EQ(keys_of(chinese.as_object().at("pages").as_array()[6]),
            keys_of(english.as_object().at("pages").as_array()[6]));
  // A file just made from the English must never count as stale, or it would be rejected straight
  // after being written.
  EXPECT_EQ(pt::stale_reason(english, chinese, pt::FileKind::kEntry), std::nullopt);
  // Two spaces a level, Chinese as itself, numbers as written.
  EXPECT_NE(written.find(varnel::testing::platform_lines("\n  \"name\": \"译文·name·Getting Started\",\n")), std::string::npos)
      << written;
  // Six spaces are three levels: the member pages, the page object in its list, and the member of
  // that page. The line breaks at both ends pin the whole line.
  EXPECT_NE(written.find(varnel::testing::platform_lines("\n      \"scale\": 0.5,\n")), std::string::npos) << written;
  EXPECT_EQ(written.find("\\u"), std::string::npos);
  // The text ends with the closing brace; no line break follows it.
  EXPECT_EQ(written.back(), '}');
}

TEST(Patchouli, AMemberWithoutATranslationStaysEnglish) {
  OrderedMap<std::string> translations;
  translations.set("pages[1].text", "按住$(l:basics/tools#wand)法杖$(/l)。$(br2)然后按$(k:use)。");
  // The map holds a single path. The title on the same page and the name of the entry have no
  // translation and must fall back to their English, not become empty.
  const Value out = pt::with_translations(entry(), pt::FileKind::kEntry, translations);
  EXPECT_EQ(*at_path(out, "pages[1].text"), Value("按住$(l:basics/tools#wand)法杖$(/l)。$(br2)然后按$(k:use)。"));
  EXPECT_EQ(*at_path(out, "pages[1].title"), Value("Intro"));
  EXPECT_EQ(*at_path(out, "name"), Value("Getting Started"));
}

TEST(Patchouli, CategoriesHaveNameAndDescriptionTemplatesNothing) {
  const Value category = json::parse(
      R"({"name": "Basics", "description": "Where to $(thing)start$().", "icon": "minecraft:book", "sortnum": 0, "secret": false})");
  EXPECT_EQ(pt::text_members(category, pt::FileKind::kCategory),
            (std::vector<pt::TextMember>{{"name", "Basics"}, {"description", "Where to $(thing)start$()."}}));
  // The page type and the member name would make this a text in an entry, so the empty result
  // comes from the file kind alone.
  const Value tmpl = json::parse(R"({"components": [{"type": "patchouli:text", "text": "#text"}]})");
  EXPECT_TRUE(pt::text_members(tmpl, pt::FileKind::kTemplate).empty());
  // pages that is no list has no pages.
  EXPECT_EQ(pt::text_members(json::parse(R"({"name": "N", "pages": "x"})"), pt::FileKind::kEntry),
            (std::vector<pt::TextMember>{{"name", "N"}}));
  // pages is an entry's member only.
  EXPECT_EQ(pt::text_members(json::parse(R"({"name": "N", "pages": ["x"]})"), pt::FileKind::kCategory),
            (std::vector<pt::TextMember>{{"name", "N"}}));
}

// The first folder decides, however deep the file lies below it, and a file directly in the
// language folder has no kind.
TEST(Patchouli, FileKindFromThePathBelowTheLanguageFolder) {
  EXPECT_EQ(pt::file_kind("categories/basics.json"), pt::FileKind::kCategory);
  EXPECT_EQ(pt::file_kind("entries/a/b/c.json"), pt::FileKind::kEntry);
  EXPECT_EQ(pt::file_kind("templates/t.json"), pt::FileKind::kTemplate);
  EXPECT_EQ(pt::file_kind("book.json"), std::nullopt);
  // The folder name must match as a whole; starting with "entries" is not enough.
  EXPECT_EQ(pt::file_kind("entriesx/a.json"), std::nullopt);
}

TEST(Patchouli, AChineseFileFitsOnlyWithTheSameNonTextMembers) {
  const Value english = entry();
  OrderedMap<std::string> none;
  // Makes a Chinese file by one edit to the sample's source text. Only the first match is
  // replaced, so from has to be long enough to hit the intended place, and the result must still
  // be valid JSON: the row that drops scale removes its comma as well.
  const auto changed = [&](const std::string& from, const std::string& to) {
    std::string text(kEntry);
    const std::size_t at = text.find(from);
    // ASSERT_NE cannot be used in a lambda that returns a value. If from is not found, the replace
    // below throws out_of_range.
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return json::parse(text);
  };
  struct Case {
    std::string from, to;
    // The exact message expected, or nullopt when the file still fits its English.
    std::optional<std::string> reason;
  };
  // List lengths are compared before their elements: with a page put in front, the reason is the
  // count, 9 against 10, and not the first page that no longer matches. A text member may change
  // its words but must stay a string, so 42 is refused, and "true" in quotes differs from true.
  const std::vector<Case> cases = {
      // Text members may differ in any way.
      {R"("name": "Getting Started")", R"("name": "入门")", std::nullopt},
      {R"("link_text": "Wiki")", R"("link_text": "维基")", std::nullopt},
      // Order of members and the written form of numbers do not matter.
      {R"("sortnum": 2,)", R"("sortnum": 2.0,)", std::nullopt},
      {R"("icon": "mymod:guide_book",
  "category": "mymod:basics",)",
       R"("category": "mymod:basics",
  "icon": "mymod:guide_book",)",
       std::nullopt},
      // Anything else that differs makes it stale.
      {R"("recipe2": "mymod:staff")", R"("recipe2": "mymod:old_staff")", "成员 pages[2].recipe2 的值不同"},
      {R"("anchor": "wand")", R"("anchor": "wand", "flag": "x")", "译文多出成员 pages[2].flag"},
      {R"("scale": 0.5, )", "", "译文缺少成员 pages[4].scale"},
      {R"("images": ["mymod:textures/gui/a.png", "mymod:textures/gui/b.png"])",
       R"("images": ["mymod:textures/gui/a.png"])", "pages[8].images 的元素个数不同（英文 2，译文 1）"},
      {R"("type": "patchouli:text", "title": "Intro")", R"("type": "patchouli:spotlight", "title": "Intro")",
       "成员 pages[1].type 的值不同"},
      {R"("text": "Craft it.")", R"("text": 42)", "译文的 pages[2].text 不是文本"},
      {R"("priority": true)", R"("priority": "true")", "成员 priority 的值不同"},
      {R"("pages": [)", R"("pages": ["An older first page.",)", "pages 的元素个数不同（英文 9，译文 10）"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pt::stale_reason(english, changed(c.from, c.to), pt::FileKind::kEntry), c.reason) << c.to;
}

// Both the set of codes and their order must match. The first row has every code of the English
// but names the altar before the wand, and fails for the order alone.
TEST(Patchouli, FormatCheckKeepsEveryCodeAsAMultisetAndInOrder) {
  const std::string en = "Use $(item)the wand$() on $(l:basics/altar#build)an altar$(/l).$(br2)See /$ and<br>here.";
  struct Case {
    std::string translation;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"对$(l:basics/altar#build)祭坛$(/l)使用$(item)法杖$()。$(br2)见/$和<br>此处。", false},  // codes reordered
      {"使用$(item)法杖$()于$(l:basics/altar#build)祭坛$(/l)。$(br2)见/$和<br>此处。", true},
      {"使用$(item)法杖$()于$(l:basics/altar)祭坛$(/l)。$(br2)见/$和<br>此处。", false},        // anchor lost
      {"使用$(item)法杖$()于$(l:basics/altar#build)祭坛$(/l)。$(br)见/$和<br>此处。", false},   // br2 became br
      {"使用$(item)法杖$()于$(l:basics/altar#build)祭坛$(/l)。$(br2)见和<br>此处。", false},    // /$ lost
      {"使用$(item)法杖$()于$(l:basics/altar#build)祭坛$(/l)。$(br2)见/$和此处。", false},      // <br> lost
      {"使用$(item)法杖$()$()于$(l:basics/altar#build)祭坛$(/l)。$(br2)见/$和<br>此处。", false},  // one more
  };
  // format_difference returns a description only when something differs, so an empty result means
  // the translation is fine.
  for (const Case& c : cases) EXPECT_EQ(!pt::format_difference(en, c.translation).has_value(), c.ok) << c.translation;
  EXPECT_EQ(pt::formatting_codes(en), (std::vector<std::string>{"$(item)", "$()", "$(l:basics/altar#build)", "$(/l)",
                                                                "$(br2)", "/$", "<br>"}));
  // A "$(" that no ")" closes is text, and so is a price.
  EXPECT_EQ(pt::formatting_codes("costs $5 $(oops (x) $(br)"), (std::vector<std::string>{"$(br)"}));
  // Both sides hold the same two codes, so the message is the one about order; it lists each side
  // in its own sequence.
  EXPECT_EQ(pt::format_difference("$(l)a$()", "$()a$(l)").value(),
            "格式代码顺序: 原文 [$(l) $()]，译文 [$() $(l)]");
  // Here the codes themselves differ, which is reported without mention of order, and a side with
  // no codes is shown as 无.
  EXPECT_EQ(pt::format_difference("$(br)", "x").value(), "格式代码: 原文 [$(br)]，译文 [无]");
}

// The flags are listed as i18n first, then use_resource_pack; one that is absent reads as false.
TEST(Patchouli, BookFlags) {
  EXPECT_EQ(pt::read_book_flags(R"({"name": "Guide", "landing_text": "Hi"})"), (pt::BookFlags{false, false}));
  EXPECT_EQ(pt::read_book_flags(R"({"i18n": true, "use_resource_pack": false})"), (pt::BookFlags{true, false}));
  // The string "true" switches a flag on, while the number 1 does not.
  EXPECT_EQ(pt::read_book_flags(R"({"use_resource_pack": "true", "i18n": 1})"), (pt::BookFlags{false, true}));
  // Read leniently, as the game does.
  EXPECT_EQ(pt::read_book_flags("{\n  // the book\n  \"i18n\": true,\n}"), (pt::BookFlags{true, false}));
  EXPECT_THROW(pt::read_book_flags("not json"), LangFileError);
  // This is valid JSON, but a book file has to be an object.
  EXPECT_THROW(pt::read_book_flags("[true]"), LangFileError);
}

TEST(Patchouli, WhereTheGameReadsABooksContents) {
  const pt::BookFlags none, resource_pack{false, true};
  struct Case {
    pt::Root root;
    pt::BookFlags flags;
    // The pack format number; with nullopt the root alone decides in these rows, assets yes and
    // data no.
    std::optional<int> format;
    bool from_packs;
  };
  // The same flags give different answers by format: without the flag, assets are read at 3, not
  // at 9, and again at 15, while with it they are read at 13 but not at 6.
  const std::vector<Case> cases = {
      {pt::Root::kAssets, none, std::nullopt, true},  {pt::Root::kData, resource_pack, std::nullopt, false},
      {pt::Root::kAssets, none, 3, true},             // 1.12.2
      {pt::Root::kAssets, resource_pack, 6, false},   // 1.16.5: data/ only
      {pt::Root::kAssets, none, 9, false},            // 1.19 without the flag
      {pt::Root::kAssets, resource_pack, 13, true},   // 1.19.4 with it
      {pt::Root::kAssets, none, 15, true},            // 1.20 on: always
      {pt::Root::kAssets, none, 75, true},            {pt::Root::kData, none, 75, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pt::read_from_resource_packs(c.root, c.flags, c.format), c.from_packs) << c.format.value_or(-1);
}

TEST(Patchouli, ParseFileIsLenientAndSaysWhere) {
  const pt::ParsedFile strict = pt::parse_file(R"({"name": "A"})");
  EXPECT_FALSE(strict.lenient_at.has_value());
  const pt::ParsedFile lenient = pt::parse_file("{\n  \"name\": \"A\", // comment\n  \"pages\": [],\n}");
  ASSERT_TRUE(lenient.lenient_at.has_value());
  EXPECT_EQ(lenient.lenient_at->line, 2u);
  EXPECT_EQ(pt::text_members(lenient.value, pt::FileKind::kEntry), (std::vector<pt::TextMember>{{"name", "A"}}));
  // Leniency has limits: an object that is never closed is an error, not something to complete.
  EXPECT_THROW(pt::parse_file("{\"name\": \"A\""), LangFileError);
  EXPECT_THROW(pt::parse_file("\"just a string\""), LangFileError);
}
