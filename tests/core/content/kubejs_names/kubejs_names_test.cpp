/*
 * Feeds short JavaScript sources to the KubeJS name scanner and compares the translation keys and
 * texts it finds, their order, and the number of calls it could not resolve. Tests on a single
 * source go through scan(), which runs it under a fixed path, and entries(), which separates
 * Chinese texts from the other names. A table drives the syntax cases; single tests then cover
 * loop ids matched to asset names, line numbers, default names, cut-off scripts and deep nesting.
 * The last test writes a small instance to a temporary folder and calls read_startup_names, so
 * folder order, file filtering and links are covered too.
 */
#include "core/content/kubejs_names/kubejs_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace varnel;
using namespace varnel::kubejs_names;
using varnel::testing::TempDir;
using varnel::testing::write_file;

namespace {

// (namespace, key, English) of each name found, in order.
using Entry = std::tuple<std::string, std::string, std::string>;

// (The English names, or with `chinese` the pack author's Chinese texts.)
std::vector<Entry> entries(const StartupNames& n, bool chinese = false) {
  // The flag picks one side of the list and drops the other, so one call with false and one with
  // true cover each name exactly once. Registry names and en_us texts both land on the false side.
  std::vector<Entry> out;
  for (const ScriptName& s : n.names)
    if ((s.origin == Origin::kChineseLangEvent) == chinese) out.emplace_back(s.ns, s.key, s.text);
  return out;
}

// With the default empty asset list an id built at run time has nothing to match and ends up in
// unresolved; a test for loop ids has to pass its own assets.
StartupNames scan(std::string_view source, const AssetIds& assets = {}) {
  StartupNames out;
  scan_script("kubejs/startup_scripts/x.js", source, assets, out);
  return out;
}

// Rows fill this by position, so a new field belongs at the end with a default value; anywhere
// else it would shift the existing rows.
struct Case {
  const char* name;
  const char* script;
  std::vector<Entry> expected;
  // Calls the scanner saw but could not turn into a name. A row that leaves this out asserts that
  // there were none.
  std::size_t unresolved = 0;
  // Texts from zh_cn events; a row that omits them asserts that none were found.
  std::vector<Entry> chinese = {};
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Case. Without it a failing row would be shown as raw bytes instead of by name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ScriptCases : public ::testing::TestWithParam<Case> {};

// Rows that look alike differ in one rule. The fluid molten_steel gives three keys, for fluid,
// fluid_type and bucket item, while oil calls noBucket() and gives two. The older onEvent forms
// give no fluid_type key, keep "/" in the item key (item.kubejs.tools/saw) and leave a leading
// "the" in lower case. In the last row each of the four creates adds one to unresolved: an id from
// a variable, a name from a function call, a formattedDisplayName, and an id with capitals and a
// space. A registry such as sound_event gives neither a name nor an unresolved entry.
const Case kCases[] = {
    {"DisplayNameAndDefaultName",
     "StartupEvents.registry('item', event => {\n"
     "  event.create('steel_gear').displayName('Steel Gear')\n"
     "  event.create('steel_gear_2')\n"
     "  event.create('heart_of_the_sea')\n"
     "})",
     {{"kubejs", "item.kubejs.steel_gear", "Steel Gear"},
      {"kubejs", "item.kubejs.steel_gear_2", "Steel Gear 2"},
      {"kubejs", "item.kubejs.heart_of_the_sea", "Heart of the Sea"}}},
    {"NamespacedIdsTypesWithNamespaceAndNestedPaths",
     "StartupEvents.registry(\"minecraft:item\", (e) => {\n"
     "  e.create(\"create:incomplete_gear\", 'create:sequenced_assembly')\n"
     "  e.create('gears/the_gear')\n"
     "})",
     {{"create", "item.create.incomplete_gear", "Incomplete Gear"},
      // The first word is capitalised whatever it is; "/" becomes "." in the key only.
      {"kubejs", "item.kubejs.gears.the_gear", "Gears/the Gear"}}},
    {"BlocksMakeOneKeyFluidsTheirBucketAndType",
     "StartupEvents.registry('block', function (b) { b.create('pack:machine_frame').displayName(Text.of('Frame').gold()) })\n"
     "StartupEvents.registry('fluid', f => f.create('molten_steel').displayName(\"Molten Steel\").thickTexture(0xFF0000))\n"
     "StartupEvents.registry('fluid', f => { f.create('oil').noBucket() })",
     {{"pack", "block.pack.machine_frame", "Frame"},
      {"kubejs", "fluid.kubejs.molten_steel", "Molten Steel"},
      {"kubejs", "fluid_type.kubejs.molten_steel", "Molten Steel"},
      {"kubejs", "item.kubejs.molten_steel_bucket", "Molten Steel Bucket"},
      {"kubejs", "fluid.kubejs.oil", "Oil"},
      {"kubejs", "fluid_type.kubejs.oil", "Oil"}}},
    {"ChainedBuildersSeveralCreatesAndOtherRegistries",
     "StartupEvents.registry('item', ev => {\n"
     "  ev.create('a').texture('kubejs:item/a').maxStackSize(16).displayName('Alpha').glow(true)\n"
     "  ev.create('b', 'sword').tier('iron').displayName(Component.literal('Be').append(\"ta\"))\n"
     "  ev.create('c').translationKey('item.pack.special')\n"
     "  other.create('not_on_the_event')\n"
     "})\n"
     "StartupEvents.registry('mob_effect', e => e.create('frenzy').color(0xFF0000))\n"
     "StartupEvents.registry('painting_variant', e => e.create('skipped'))\n"
     "StartupEvents.registry('sound_event', e => e.create('skipped_too'))",
     {{"kubejs", "item.kubejs.a", "Alpha"},
      {"kubejs", "item.kubejs.b", "Beta"},
      {"kubejs", "item.pack.special", "C"},
      {"kubejs", "effect.kubejs.frenzy", "Frenzy"}}},
    {"BuildersHeldInVariables",
     "StartupEvents.registry('item', e => {\n"
     "  const gear = e.create('steel_gear')\n"
     "  gear.texture('kubejs:item/gear')\n"
     "  gear.displayName('Fine Steel Gear')\n"
     "  let rod = e.create('rod'); rod.maxStackSize(16).displayName('Iron Rod')\n"
     "  let other = e.create('other')\n"
     "  other = e.create('other_2')\n"
     "  other.displayName('Second')\n"
     "  thing.gear.displayName('Not the builder')\n"
     "  if (a == e.create('compared')) {}\n"
     "})",
     {{"kubejs", "item.kubejs.steel_gear", "Fine Steel Gear"},
      {"kubejs", "item.kubejs.rod", "Iron Rod"},
      {"kubejs", "item.kubejs.other", "Other"},
      {"kubejs", "item.kubejs.other_2", "Second"},
      {"kubejs", "item.kubejs.compared", "Compared"}}},
    {"CommentsStringsAndRegexLiteralsHoldNoCalls",
     "// event.create('commented_out')\n"
     "/* StartupEvents.registry('item', e => e.create('in_block_comment')) */\n"
     "const note = \"e.create('in_a_string')\"\n"
     "const re = /e.create\\('in_a_regex'\\)[/]/g, half = 4 / 2 / 1\n"
     "StartupEvents.registry('item', e => {\n"
     "  if (/^x\\//.test(note)) console.log(`e.create('in_a_template')`)\n"
     "  e.create('real') // e.create('after_comment')\n"
     "  e.create('quote\\'s_id'.length > 0 ? 'x' : 'y')\n"
     "})",
     {{"kubejs", "item.kubejs.real", "Real"}},
     1},
    {"ClientEventsLangForms",
     "ClientEvents.lang('en_us', event => {\n"
     "  event.add('item.kubejs.gear', 'Gear')\n"
     "  event.add('create', 'item.create.cog', 'Cog')\n"
     "  event.addAll('pack', {'item.pack.a': 'A', \"item.pack.b\": `B`, plain: Text.of('P')})\n"
     "  event.addAll({'gui.x': 'X'})\n"
     "  event.renameEntity('pack:golem', 'Steel Golem')\n"
     "  event.renameBlock('minecraft:stone', 'Rock')\n"
     "  event.renameItem('minecraft:stick', 'Twig')\n"
     "  event.add('key.only', someVariable)\n"
     "})\n"
     "ClientEvents.lang('de_de', e => e.add('item.kubejs.gear', 'Zahnrad'))",
     {{"minecraft", "item.kubejs.gear", "Gear"},
      {"create", "item.create.cog", "Cog"},
      {"pack", "item.pack.a", "A"},
      {"pack", "item.pack.b", "B"},
      {"pack", "plain", "P"},
      {"minecraft", "gui.x", "X"},
      {"pack", "entity.pack.golem", "Steel Golem"},
      {"minecraft", "block.minecraft.stone", "Rock"}},
     2},
    {"ChineseLangEventsAreThePacksChinese",
     "ClientEvents.lang('zh_cn', event => {\n"
     "  event.add('item.kubejs.gear', '齿轮')\n"
     "  event.addAll('pack', {'item.pack.a': '甲'})\n"
     "  event.renameEntity('pack:golem', '钢傀儡')\n"
     "  event.add('key.only', someVariable)\n"
     "})\n"
     "ClientEvents.lang('en_us', e => e.add('item.kubejs.gear', 'Gear'))",
     {{"minecraft", "item.kubejs.gear", "Gear"}},
     1,
     {{"minecraft", "item.kubejs.gear", "齿轮"},
      {"pack", "item.pack.a", "甲"},
      {"pack", "entity.pack.golem", "钢傀儡"}}},
    {"OlderVersionsKeysAndNames",
     "onEvent('item.registry', event => {\n"
     "  event.create('the_gear')\n"
     "  event.create('tools/saw').displayName('Saw')\n"
     "})\n"
     "onEvent('fluid.registry', event => { event.create('tar') })\n"
     "onEvent('client.generate_assets', event => { event.addLang('tooltip.pack.x', 'Shiny') })",
     {{"kubejs", "item.kubejs.the_gear", "the Gear"},
      {"kubejs", "item.kubejs.tools/saw", "Saw"},
      {"kubejs", "fluid.kubejs.tar", "Tar"},
      {"kubejs", "item.kubejs.tar_bucket", "Tar Bucket"},
      {"kubejs", "tooltip.pack.x", "Shiny"}}},
    {"CallbackDeclaredAsAFunction",
     "function items(reg) { reg.create('from_function') }\n"
     "StartupEvents.registry('item', items)\n"
     "StartupEvents.registry('item', imported.callback)",
     {{"kubejs", "item.kubejs.from_function", "From Function"}},
     1},
    {"UnresolvableCreatesAreCounted",
     "StartupEvents.registry('item', e => {\n"
     "  names.forEach(n => e.create(n))\n"
     "  e.create('named').displayName(nameOf('named'))\n"
     "  e.create('fixed').formattedDisplayName(Text.of('Fixed').red())\n"
     "  e.create('Bad Id')\n"
     "})",
     {},
     4},
};

// Both sides of the name list are compared, so a Chinese text that slipped in among the English
// ones, or the reverse, fails the row.
TEST_P(ScriptCases, GiveTheKeysAndEnglishKubeJsMakes) {
  const Case& c = GetParam();
  const StartupNames n = scan(c.script);
  // Vector equality makes order and duplicates count, so a fluid's keys must come as fluid, type,
  // bucket, just as the row lists them.
  EXPECT_EQ(entries(n), c.expected);
  EXPECT_EQ(entries(n, true), c.chinese);
  // Only the count is compared here; the line, file and wording of an unresolved entry are checked
  // in the loop id test.
  EXPECT_EQ(n.unresolved.size(), c.unresolved) << ::testing::PrintToString(n.unresolved.size());
}

// GoogleTest allows only letters, digits and underscores in these names and needs each to be
// unique, so a new row's name has to follow that.
INSTANTIATE_TEST_SUITE_P(KubeJsNames, ScriptCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Ids made in a loop are expanded only where the pack's own asset files name
// them: the literal prefix and suffix around the unknown part must match, in
// the namespace the prefix gives (else "kubejs").
TEST(KubeJsNames, LoopIdsExpandAgainstThePacksAssetNames) {
  // "kubejs:iron_plate" fits none of the id patterns below and must not appear in the result.
  AssetIds assets;
  assets.items = {"kubejs:iron_gear", "kubejs:gold_gear", "kubejs:gear", "kubejs:iron_plate", "pack:copper_gear"};
  // The _still and _flow names must both reduce to molten_tin and be reported as one fluid, not
  // two.
  assets.blocks = {"kubejs:iron_casing", "kubejs:molten_tin_still", "kubejs:molten_tin_flow"};
  // For m + '_gear' the prefix is empty and the suffix is "_gear", which fits iron_gear and
  // gold_gear in kubejs. The template starting with "pack:" looks in that namespace and finds
  // copper_gear alone. The array is written iron, gold, yet gold_gear is expected first, so the
  // order of matched names does not come from the array.
  const StartupNames n = scan(
      "StartupEvents.registry('item', e => {\n"
      "  ['iron', 'gold'].forEach(m => e.create(m + '_gear'))\n"
      "  metals.forEach(m => { e.create(`pack:${m}_gear`) })\n"
      "  metals.forEach(m => e.create(`${m}_rod`))\n"
      "})\n"
      "StartupEvents.registry('block', e => metals.forEach(m => e.create(m + '_casing').displayName('Casing')))\n"
      "StartupEvents.registry('fluid', e => metals.forEach(m => e.create('molten_' + m)))\n",
      assets);
  // The parentheses around the vector are needed: the preprocessor does not treat braces as
  // grouping, so the commas inside would split the macro's arguments.
  EXPECT_EQ(entries(n), (std::vector<Entry>{
                            {"kubejs", "item.kubejs.gold_gear", "Gold Gear"},
                            {"kubejs", "item.kubejs.iron_gear", "Iron Gear"},
                            {"pack", "item.pack.copper_gear", "Copper Gear"},
                            {"kubejs", "block.kubejs.iron_casing", "Casing"},
                            {"kubejs", "fluid.kubejs.molten_tin", "Molten Tin"},
                            {"kubejs", "fluid_type.kubejs.molten_tin", "Molten Tin"},
                            {"kubejs", "item.kubejs.molten_tin_bucket", "Molten Tin Bucket"},
                        }));
  // "kubejs:gear" lacks the unknown part: no match. The rods name no file.
  ASSERT_EQ(n.unresolved.size(), 1u);
  // Lines count from 1, and the rods are created on the fourth line of the source.
  EXPECT_EQ(n.unresolved[0].line, 4);
  EXPECT_EQ(n.unresolved[0].file, "kubejs/startup_scripts/x.js");
  // The unknown part of the id is shown as "…", so the message still tells which create call is
  // meant.
  EXPECT_NE(n.unresolved[0].what.find("'…_rod'"), std::string::npos) << n.unresolved[0].what;
  // Objects and names are counted apart: the fluid is one object with three names and the rods are
  // one object with none, so seven names go with six objects.
  EXPECT_EQ(n.objects_found, 6u);  // two gears, one copper gear, the rods, a casing, a fluid
}

TEST(KubeJsNames, NamesCarryTheirLineAndTheDecodedText) {
  // The byte order mark stands directly before the first comment; it must neither keep the comment
  // from being recognised nor shift the line count.
  const StartupNames n = scan(
      "\xEF\xBB\xBF// header\n"
      "StartupEvents.registry('item', e => {\n"
      "  e.create('a')\n"
      "    .displayName('Caf\\u00e9 \\u{1F600} \\x41\\\\')\n"
      "  e.create(`b`).displayName(`Multi\n"
      "line`)\n"
      "  e.create('c')\n"
      "})");
  // The checks below index up to names[2], so a wrong count has to end the test here.
  ASSERT_EQ(n.names.size(), 3u);
  // Covers three escape forms, four hex digits, braces for a character beyond 16 bits, and \x41
  // for "A", followed by an escaped backslash.
  EXPECT_EQ(n.names[0].text, "Café 😀 A\\");
  EXPECT_EQ(n.names[0].line, 3);
  EXPECT_EQ(n.names[1].text, "Multi\nline");
  // The line break inside the template literal has to be counted, or this would come out as 6.
  EXPECT_EQ(n.names[2].line, 7);
  EXPECT_EQ(n.objects_found, 3u);
}

TEST(KubeJsNames, DefaultNameFollowsJavasSplitAndEachVersionsCapitals) {
  EXPECT_EQ(default_name("steel_gear_2", false), "Steel Gear 2");
  // With false the first word gets its capital even when it is a small word, while "a" inside the
  // name stays in lower case.
  EXPECT_EQ(default_name("of_a_kind", false), "Of a Kind");
  // With true the first word has no such exception, which is the rule behind "the Gear" in the
  // older item.registry row.
  EXPECT_EQ(default_name("of_a_kind", true), "of a Kind");
  EXPECT_EQ(default_name("x__y_", false), "X  Y");  // trailing empty words dropped, inner kept
  // Each part is empty and counts as trailing, so nothing is left to join.
  EXPECT_EQ(default_name("___", false), "");
  EXPECT_EQ(default_name("", false), "");
}

// A script cut anywhere (an editor's half-saved file, a truncated download)
// never crashes or hangs the scan and never yields an empty key.
TEST(KubeJsNames, EveryPrefixOfARealShapedScriptScansCleanly) {
  // Mixes comments, arrays, templates, a regex, an escaped quote and nested callbacks, so that
  // some cut falls inside each of them.
  const std::string script =
      "// priority: 10\n"
      "const metals = ['iron', 'gold']\n"
      "StartupEvents.registry('item', event => {\n"
      "  event.create('steel_gear').displayName('Steel Gear').texture(`kubejs:item/${'x'}`)\n"
      "  metals.forEach(m => event.create(`${m}_plate`).displayName(Text.of(m).bold()))\n"
      "  if (/\\d+/.test('1')) event.create(\"a\\\"b\")\n"
      "  /* done */\n"
      "})\n"
      "ClientEvents.lang('en_us', e => { e.addAll('kubejs', {'item.kubejs.x': 'X', y: `Y${1}`}) })\n"
      "onEvent('block.registry', e => e.create('old_block'))\n";
  AssetIds assets;
  // Gives the plate loop an id to match, so cuts that leave its create call readable also go
  // through the asset lookup.
  assets.items = {"kubejs:iron_plate"};
  // Runs from the empty string up to and including the whole script, hence <=.
  for (std::size_t cut = 0; cut <= script.size(); ++cut) {
    // The view has no terminator at the cut, and the rest of the script follows it in memory, so
    // the scanner has to stop by length.
    const StartupNames n = scan(std::string_view(script).substr(0, cut), assets);
    for (const ScriptName& s : n.names) {
      // The cut length is printed on failure, which is enough to rebuild the failing input.
      EXPECT_FALSE(s.key.empty()) << cut;
      EXPECT_FALSE(s.text.empty()) << cut;
      EXPECT_GE(s.line, 1) << cut;
    }
  }
  // The plates' name is computed, "a\"b" is no valid id, `Y${1}` is no literal.
  const StartupNames whole = scan(script, assets);
  EXPECT_EQ(whole.unresolved.size(), 3u);
  // In the addAll object only y is given up; its neighbour x is still reported, so one unreadable
  // value does not cost the rest of the call.
  EXPECT_EQ(entries(whole), (std::vector<Entry>{
                                {"kubejs", "item.kubejs.steel_gear", "Steel Gear"},
                                {"kubejs", "item.kubejs.x", "X"},
                                {"kubejs", "block.kubejs.old_block", "Old Block"},
                            }));
}

// Brackets that never close, stray closers and deep nesting stay linear and
// do not recurse without bound.
TEST(KubeJsNames, HostileBracketsAndNestingAreSafe) {
  // The nesting sits in the argument of displayName, after a create call that is already complete.
  std::string deep = "StartupEvents.registry('item', e => e.create('x').displayName(";
  for (int i = 0; i < 20000; ++i) deep += "Text.of(";
  deep += "'X'";
  const StartupNames n = scan(deep + std::string(50000, ']') + "`${`${`${" + std::string(100000, '('));
  // The item counts although its name argument never ends; whether it gets a name is left open
  // here.
  EXPECT_EQ(n.objects_found, 1u);
  // Each "`${" opens a template inside the expression of the one before, a kind of nesting that
  // involves no round brackets.
  std::string templates;
  for (int i = 0; i < 5000; ++i) templates += "`${";
  // Running out of stack would end the process instead of throwing, so getting past this line at
  // all is part of the check.
  EXPECT_NO_THROW(scan(templates));
}

// GoogleTest builds a new fixture object for each test, so a test added here gets its own folder
// and log capture.
class InstanceScripts : public ::testing::Test {
 protected:
  TempDir dir;
  varnel::testing::LogCapture logs;
};

// Startup scripts then client scripts, each in path order; asset names come
// from textures and models; a script linked from outside is refused.
TEST_F(InstanceScripts, ReadsBothFoldersInOrderWithTheirAssets) {
  // Written first but expected after a/z.js: the result follows the paths, not the order of
  // creation.
  write_file(dir / "kubejs/startup_scripts/b.js", "StartupEvents.registry('item', e => e.create('b_item'))");
  // The ids are computed, so this script yields names only through the two asset files written
  // below.
  write_file(dir / "kubejs/startup_scripts/a/z.js",
             "StartupEvents.registry('item', e => ids.forEach(i => e.create(i + '_dust')))");
  // Holds a valid registry call, so item.kubejs.no would show up if files were not filtered by
  // extension.
  write_file(dir / "kubejs/startup_scripts/notes.txt", "StartupEvents.registry('item', e => e.create('no'))");
  write_file(dir / "kubejs/client_scripts/lang.js", "ClientEvents.lang('en_us', e => e.add('k.x', 'X'))");
  // The content is no real image; the id comes from the path alone, here kubejs:iron_dust.
  write_file(dir / "kubejs/assets/kubejs/textures/item/iron_dust.png", "png");
  // The subfolder becomes part of the id, ores/gold_dust. The key turns the slash into a dot,
  // while the default name keeps it and starts new words only at underscores, giving "Ores/gold
  // Dust".
  write_file(dir / "kubejs/assets/kubejs/models/item/ores/gold_dust.json", "{}");
#ifndef _WIN32
  // The link's target must lie outside the instance, so it needs a temporary folder of its own.
  TempDir outside;
  write_file(outside / "evil.js", "StartupEvents.registry('item', e => e.create('evil'))");
  fs::create_symlink(outside / "evil.js", dir / "kubejs/startup_scripts/c.js");
#endif
  const StartupNames n = read_startup_names(dir.path());
  EXPECT_EQ(entries(n), (std::vector<Entry>{
                            {"kubejs", "item.kubejs.iron_dust", "Iron Dust"},
                            {"kubejs", "item.kubejs.ores.gold_dust", "Ores/gold Dust"},
                            {"kubejs", "item.kubejs.b_item", "B Item"},
                            {"minecraft", "k.x", "X"},
                        }));
  // The reported path is relative to the instance folder and keeps the subfolder.
  EXPECT_EQ(n.names[0].file, "kubejs/startup_scripts/a/z.js");
  EXPECT_EQ(n.names[3].origin, Origin::kLangEvent);
#ifndef _WIN32
  // Two files are passed over, the link and notes.txt, but just one warning is expected.
  EXPECT_EQ(logs.messages("WARNING").size(), 1u) << ::testing::PrintToString(logs.texts());
#endif
}

}  // namespace
