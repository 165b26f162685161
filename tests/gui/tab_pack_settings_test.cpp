// The pack settings tab: the format table and its two fallbacks, the
// metadata fields saved as last_pack_settings, and the presets.
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "core/writing/pack_builder.h"
#include "gui/custom_widgets.h"
#include "gui/tab_pack_settings.h"
#include "gui_test_support.h"
#include "utils/text.h"

namespace varnel::gui {
namespace {

using testing::GuiTest;
using testing::read_config_file;
using testing::SaveCounter;
using testing::turn_wheel;

// The number is taken as given and never checked against the label in key, so a test can build a
// record whose two halves disagree, such as "1.19.3 (Format 12)" with 99.
json::Object pack(const char* key, int number, const char* desc, const char* icon) {
  return {{"pack_format_key", key},
          {"pack_format", number},
          {"pack_description", desc},
          {"pack_icon_path", icon}};
}

// Names come out in the object's own iteration order, unsorted, so comparing the result checks the
// order of the presets as well as which ones exist.
std::vector<std::string> names_of(const json::Value& presets) {
  std::vector<std::string> out;
  for (const auto& [name, v] : presets.as_object()) out.emplace_back(name);
  return out;
}

// Each test calls prepare_config first if it needs particular settings, and build() after it,
// because the tab fills its fields from the stored settings while it is being constructed. A
// second build() in the same test gives another tab on the same window.
class PackSettingsTabTest : public GuiTest {
 protected:
  // The window passed as parent takes ownership through Qt, so tests keep a plain pointer and must
  // not delete the tab.
  TabPackSettings* build() { return new TabPackSettings(&window_); }
  // Reads the settings in memory, not the file, so it shows a change before any write has
  // happened. It returns a copy by value: call it again after each change.
  static json::Object last() { return stored().at("last_pack_settings").as_object(); }
};

// The rows of earlier versions, which stored presets name.
const std::vector<std::pair<std::string, int>> kEarlierRows = {
    {"1.21 (Format 34)", 34},           {"1.20.5 - 1.20.6 (Format 32)", 32},
    {"1.20.3 - 1.20.4 (Format 22)", 22}, {"1.20.2 (Format 18)", 18},
    {"1.20 - 1.20.1 (Format 15)", 15},   {"1.19.4 (Format 13)", 13},
    {"1.19.3 (Format 12)", 12},          {"1.19 - 1.19.2 (Format 9)", 9},
    {"1.18 - 1.18.2 (Format 8)", 8},     {"1.17 - 1.17.1 (Format 7)", 7},
    {"1.16.2 - 1.16.5 (Format 6)", 6},   {"1.15 - 1.16.1 (Format 5)", 5},
    {"1.13 - 1.14.4 (Format 4)", 4},
};

// Releases since 1.21.1, newest first, with their resource-pack formats.
const std::vector<std::pair<std::string, int>> kNewRows = {
    {"26.2 (Format 88)", 88},
    {"26.1 - 26.1.2 (Format 84)", 84},
    {"1.21.11 (Format 75)", 75},
    {"1.21.9 - 1.21.10 (Format 69)", 69},
    {"1.21.7 - 1.21.8 (Format 64)", 64},
    {"1.21.6 (Format 63)", 63},
    {"1.21.5 (Format 55)", 55},
    {"1.21.4 (Format 46)", 46},
    {"1.21.2 - 1.21.3 (Format 42)", 42},
};

// Compares the whole table, order included, so adding a release means adding its row to kNewRows
// too. The loop then checks rules that hold for each row whatever the table contains.
TEST(PackFormats, NewReleasesAboveTheEarlierRowsWhichStayAsTheyWere) {
  std::vector<std::pair<std::string, int>> expected = kNewRows;
  expected.insert(expected.end(), kEarlierRows.begin(), kEarlierRows.end());
  EXPECT_EQ(PACK_FORMATS, expected);
  // Starts above every format number so that the first row, 88, passes. Since the comparison is
  // strict, two rows with the same number would fail as well as two in the wrong order.
  int previous = 1000;
  for (const auto& [label, number] : PACK_FORMATS) {
    EXPECT_LT(number, previous) << label;
    // The number shown to the user and the number stored beside it must agree: 34 requires
    // "(Format 34)" in the label.
    EXPECT_NE(label.find("(Format " + std::to_string(number) + ")"), std::string::npos);
    previous = number;
  }
  EXPECT_EQ(pack_format_for_label("1.19.4 (Format 13)"), 13);
  EXPECT_EQ(pack_format_for_label("1.21.4 (Format 46)"), 46);
  // A label that matches no row gives 15 instead of an error, and the empty label is treated the
  // same way.
  EXPECT_EQ(pack_format_for_label(""), 15);
  EXPECT_EQ(pack_format_for_label("1.21 (format 34)"), 15);  // exact text only
}

// The counter is created before the tab so that a write made during construction would be counted.
TEST_F(PackSettingsTabTest, FirstStartShowsTheDefaultRecordAndWritesNothing) {
  load_config();
  SaveCounter saves;
  TabPackSettings* tab = build();
  // Building the tab can alter the stored record, as the test with a missing label shows. Here the
  // record made from the fields equals the default one, so the store must not be marked as
  // changed.
  EXPECT_FALSE(SettingsStore::instance().dirty());  // the shown record is the stored one
  EXPECT_EQ(saves.count(), 0);
  EXPECT_EQ(tab->preset_combo->choices(), QStringList({"默认预案"}));
  // The list holds one preset but none is selected at the start. The save and delete buttons
  // depend on this empty name.
  EXPECT_EQ(tab->preset_combo->shown_text(), QString());
  EXPECT_EQ(tab->pack_format_combo->shown_text(), QStringLiteral("1.20 - 1.20.1 (Format 15)"));
  QStringList labels;
  for (const auto& [label, number] : PACK_FORMATS) labels << QString::fromStdString(label);
  EXPECT_EQ(tab->pack_format_combo->choices(), labels);
  EXPECT_EQ(tab->pack_format_combo->choices().front(), QStringLiteral("26.2 (Format 88)"));
  EXPECT_TRUE(tab->pack_format_combo->choices().contains(QStringLiteral("1.21.4 (Format 46)")));
  EXPECT_EQ(tab->pack_desc_entry->text(), QStringLiteral("一个由Varnel生成的汉化包"));
  EXPECT_EQ(tab->pack_icon_entry->text(), QString());
  EXPECT_EQ(last(), json::Value(pack("1.20 - 1.20.1 (Format 15)", 15, "一个由Varnel生成的汉化包", "")));
}

// Two different fallbacks are at work. With no label stored, the tab picks "1.21 (Format 34)",
// which is the first of the earlier rows and not the top of the table. With a label that the table
// lacks, the text stays and only the number falls back.
TEST_F(PackSettingsTabTest, MissingLabelShowsTheFirstRowButAnUnknownLabelGives15) {
  prepare_config({{"last_pack_settings", json::Object{{"pack_description", "d"}}}});
  TabPackSettings* tab = build();
  EXPECT_EQ(tab->pack_format_combo->shown_text(), QStringLiteral("1.21 (Format 34)"));
  // Construction alone completes the stored record: the label, its number and an empty icon path
  // are added beside the description "d".
  EXPECT_EQ(last(), json::Value(pack("1.21 (Format 34)", 34, "d", "")));

  prepare_config({{"last_pack_settings", pack("1.99 (Format 99)", 99, "x", "")}});
  TabPackSettings* edited = build();
  EXPECT_EQ(edited->pack_format_combo->shown_text(), QStringLiteral("1.99 (Format 99)"));
  const PackSettings current = edited->get_current_settings();
  EXPECT_EQ(current.at("pack_format_key"), json::Value("1.99 (Format 99)"));
  // The number is worked out from the label, so the stored 99 is dropped: "1.99 (Format 99)"
  // matches no row and gives 15.
  EXPECT_EQ(current.at("pack_format"), json::Value(15));
  // Texts are taken unchanged, white space included.
  edited->pack_icon_entry->setText(QStringLiteral(" icon.png "));
  EXPECT_EQ(last().at("pack_icon_path"), json::Value(" icon.png "));
}

// Each field has its own path into last_pack_settings, so the description, the format and the icon
// are changed one after the other, with the record checked after each.
TEST_F(PackSettingsTabTest, EveryFieldChangeStoresLastSettingsAndOnlyThat) {
  prepare_config({{"mods_dir", "/mods"}, {"model", "m"}});
  TabPackSettings* tab = build();
  SaveCounter saves;
  QTest::keyClicks(tab->pack_desc_entry, QStringLiteral("abc"));
  EXPECT_EQ(last().at("pack_description"), json::Value("一个由Varnel生成的汉化包abc"));
  // Stands for the user picking the top row, without opening the list. Row 0 is "26.2 (Format
  // 88)", so both the label and the number have to follow.
  emit tab->pack_format_combo->activated(0);
  EXPECT_EQ(last().at("pack_format_key"), json::Value("26.2 (Format 88)"));
  EXPECT_EQ(last().at("pack_format"), json::Value(88));
  EXPECT_EQ(saves.count(), 0);  // held in memory, written a moment later

  // Another tab's key changed in between survives this tab's changes.
  SettingsStore::instance().update([](Settings& s) { s.mods_dir = "/other"; });
  // The tab must change its own record within the current settings. If it wrote back a copy taken
  // when it was built, mods_dir would return to "/mods".
  QTest::keyClicks(tab->pack_icon_entry, QStringLiteral("i"));
  const json::Object file = read_config_file();
  EXPECT_EQ(file.at("mods_dir"), json::Value("/other"));
  EXPECT_EQ(file.at("model"), json::Value("m"));
  EXPECT_EQ(last().at("pack_icon_path"), json::Value("i"));
}

TEST_F(PackSettingsTabTest, ChoosingAPresetShowsItWithOneSaveAndLeavesThePresetAlone) {
  // "no-key" has a number but no label, description or icon, and "mismatch" has a label and a
  // number that disagree. They show what is filled in and which half wins.
  json::Object presets{{"默认预案", pack("1.20 - 1.20.1 (Format 15)", 15, "默认", "")},
                       {"no-key", json::Object{{"pack_format", 7}}},
                       {"mismatch", pack("1.19.3 (Format 12)", 99, "mm", "/i.png")}};
  prepare_config({{"pack_settings_presets", presets}});
  TabPackSettings* tab = build();
  SaveCounter saves;

  // Setting the text does the choosing here, and the handler is then called directly, so it has to
  // find the preset by the name shown.
  tab->preset_combo->set_shown_text(QStringLiteral("no-key"));
  tab->_on_preset_selected();
  EXPECT_EQ(tab->pack_format_combo->shown_text(), QStringLiteral("1.21 (Format 34)"));
  // The preset's 7 is not used: without a label the format becomes "1.21 (Format 34)" and the
  // number follows that label. The missing texts become empty, so nothing is left over from the
  // fields shown before.
  EXPECT_EQ(last(), json::Value(pack("1.21 (Format 34)", 34, "", "")));

  emit tab->preset_combo->activated(2);  // the user picks "mismatch"
  EXPECT_EQ(tab->pack_desc_entry->text(), QStringLiteral("mm"));
  // The label wins over the stored number, so 99 becomes 12 in the last settings.
  EXPECT_EQ(last(), json::Value(pack("1.19.3 (Format 12)", 12, "mm", "/i.png")));
  // The corrections go only into last_pack_settings. The preset itself still holds 99, and
  // "no-key" still lacks its label.
  EXPECT_EQ(stored().at("pack_settings_presets"), json::Value(presets));
}

TEST_F(PackSettingsTabTest, PresetsOfAnEarlierVersionLoadUnchanged) {
  const json::Object presets{{"默认预案", pack("1.20 - 1.20.1 (Format 15)", 15, "默认", "")},
                             {"ATM9", pack("1.20 - 1.20.1 (Format 15)", 15, "旧整合包", "")},
                             {"新版", pack("1.21 (Format 34)", 34, "新", "/i.png")}};
  // Differs from all three presets, so the values shown after building can only come from the last
  // settings.
  const json::Object last_record = pack("1.20.5 - 1.20.6 (Format 32)", 32, "上次", "");
  prepare_config({{"pack_settings_presets", presets}, {"last_pack_settings", last_record}});
  TabPackSettings* tab = build();
  EXPECT_EQ(tab->pack_format_combo->shown_text(), QStringLiteral("1.20.5 - 1.20.6 (Format 32)"));
  EXPECT_EQ(last(), json::Value(last_record));

  emit tab->preset_combo->activated(2);  // "新版"
  EXPECT_EQ(tab->pack_format_combo->shown_text(), QStringLiteral("1.21 (Format 34)"));
  // Label and number agree in this preset, so passing it through the fields gives back an
  // identical record.
  EXPECT_EQ(last(), json::Value(presets.at("新版").as_object()));
  EXPECT_EQ(stored().at("pack_settings_presets"), json::Value(presets));
  // Its pack.mcmeta keeps the six lines of before.
  const std::string eol(text::kLineEnding);
  // Only the number and the description reach the text; the label and icon path do not. The
  // Chinese characters appear unescaped, and no line ending follows the last brace.
  EXPECT_EQ(pack_mcmeta_text(presets.at("ATM9").as_object()),
            "{" + eol + "    \"pack\": {" + eol + "        \"pack_format\": 15," + eol +
                "        \"description\": \"旧整合包\"" + eol + "    }" + eol + "}");
}

TEST_F(PackSettingsTabTest, SaveWithoutANameAsksForOneAndSaveAsTrimsIt) {
  TabPackSettings* tab = build();
  // Answers are queued before the click, because the click runs the handler, dialog included,
  // before it returns.
  prompter_.text_answers.push_back(QStringLiteral("  我的预案 "));
  QTest::mouseClick(tab->save_button, Qt::LeftButton);
  ASSERT_EQ(prompter_.text_prompts.size(), 1u);
  EXPECT_EQ(prompter_.text_prompts[0].first, QStringLiteral("另存为新预案"));
  EXPECT_EQ(prompter_.text_prompts[0].second, QStringLiteral("请输入新预案的名称:"));
  // The new name goes in trimmed and after the existing preset, so the order of creation is kept.
  EXPECT_EQ(names_of(stored().at("pack_settings_presets")),
            (std::vector<std::string>{"默认预案", "我的预案"}));
  EXPECT_EQ(tab->preset_combo->shown_text(), QStringLiteral("我的预案"));
  EXPECT_EQ(tab->preset_combo->choices(), QStringList({"默认预案", "我的预案"}));
  ASSERT_EQ(prompter_.messages.size(), 1u);
  EXPECT_EQ(prompter_.messages[0].title, QStringLiteral("成功"));
  EXPECT_EQ(prompter_.messages[0].text, QStringLiteral("新预案 '我的预案' 已创建"));

  // Spaces only, or a cancelled dialog: nothing created, nothing said.
  SaveCounter saves;
  // U+3000 is the full-width space, which trimming must remove too; otherwise a preset with an
  // invisible name would be created.
  prompter_.text_answers.push_back(QStringLiteral(" \u3000 "));
  QTest::mouseClick(tab->save_as_button, Qt::LeftButton);
  // The first click used up the queued answer, so this one meets an empty queue and acts as the
  // cancelled dialog. Both still count as prompts, giving three in total.
  QTest::mouseClick(tab->save_as_button, Qt::LeftButton);
  EXPECT_EQ(prompter_.text_prompts.size(), 3u);
  EXPECT_EQ(prompter_.messages.size(), 1u);
  EXPECT_EQ(saves.count(), 0);

  // With a name shown, "保存" overwrites that preset with the fields.
  tab->pack_desc_entry->setText(QStringLiteral("新简介"));
  QTest::mouseClick(tab->save_button, Qt::LeftButton);
  EXPECT_EQ(stored().at("pack_settings_presets").as_object().at("我的预案").as_object().at(
                "pack_description"),
            json::Value("新简介"));
  EXPECT_EQ(prompter_.messages.back().text, QStringLiteral("预案 '我的预案' 已保存"));
  EXPECT_EQ(tab->preset_combo->shown_text(), QStringLiteral("我的预案"));
}

// Refusing must leave the presets exactly as they were, and accepting must replace the record
// without moving it in the list.
TEST_F(PackSettingsTabTest, SaveAsOverAnExistingNameAsksFirst) {
  json::Object presets{{"a", pack("1.21 (Format 34)", 34, "A", "")},
                       {"b", pack("1.21 (Format 34)", 34, "B", "")},
                       {"c", pack("1.21 (Format 34)", 34, "C", "")}};
  prepare_config({{"pack_settings_presets", presets}});
  TabPackSettings* tab = build();
  tab->pack_desc_entry->setText(QStringLiteral("new"));

  prompter_.text_answers.push_back(QStringLiteral("b"));
  prompter_.question_answers.push_back(false);
  tab->_save_as_new_preset();
  ASSERT_EQ(prompter_.messages.size(), 1u);
  EXPECT_EQ(prompter_.messages[0].kind, MessageKind::kQuestion);
  EXPECT_EQ(prompter_.messages[0].title, QStringLiteral("覆盖预案"));
  EXPECT_EQ(prompter_.messages[0].text, QStringLiteral("名为 'b' 的预案已存在，要覆盖它吗？"));
  EXPECT_EQ(stored().at("pack_settings_presets"), json::Value(presets));

  prompter_.text_answers.push_back(QStringLiteral("b"));
  prompter_.question_answers.push_back(true);
  tab->_save_as_new_preset();
  const json::Value after = stored().at("pack_settings_presets");
  // "b" stays between "a" and "c"; removing and adding it again would have put it last.
  EXPECT_EQ(names_of(after), (std::vector<std::string>{"a", "b", "c"}));  // kept its place
  EXPECT_EQ(after.as_object().at("b").as_object().at("pack_description"), json::Value("new"));
  EXPECT_EQ(prompter_.messages.back().text, QStringLiteral("新预案 'b' 已创建"));
}

// Goes through each outcome of the delete button in turn: no name shown, refused, accepted, and
// the last preset. Each step relies on the state left by the one before.
TEST_F(PackSettingsTabTest, DeletingDownToTheLastPreset) {
  json::Object presets{{"one", pack("1.18 - 1.18.2 (Format 8)", 8, "first", "")},
                       {"two", pack("1.21 (Format 34)", 34, "second", "")}};
  prepare_config({{"pack_settings_presets", presets}});
  TabPackSettings* tab = build();

  QTest::mouseClick(tab->delete_button, Qt::LeftButton);  // no name shown: nothing
  EXPECT_TRUE(prompter_.messages.empty());

  emit tab->preset_combo->activated(1);  // "two"
  prompter_.question_answers.push_back(false);
  QTest::mouseClick(tab->delete_button, Qt::LeftButton);
  ASSERT_EQ(prompter_.messages.size(), 1u);
  EXPECT_EQ(prompter_.messages[0].title, QStringLiteral("确认删除"));
  EXPECT_EQ(prompter_.messages[0].text, QStringLiteral("确定要删除预案 'two' 吗？此操作无法撤销"));
  EXPECT_EQ(names_of(stored().at("pack_settings_presets")), (std::vector<std::string>{"one", "two"}));

  prompter_.question_answers.push_back(true);
  QTest::mouseClick(tab->delete_button, Qt::LeftButton);
  EXPECT_EQ(names_of(stored().at("pack_settings_presets")), (std::vector<std::string>{"one"}));
  EXPECT_EQ(tab->preset_combo->choices(), QStringList({"one"}));
  // After a deletion the tab moves to the remaining preset and loads it, so the fields and the
  // last settings change as well: the format goes from 34 to 8.
  EXPECT_EQ(tab->preset_combo->shown_text(), QStringLiteral("one"));
  EXPECT_EQ(tab->pack_desc_entry->text(), QStringLiteral("first"));
  EXPECT_EQ(last().at("pack_format"), json::Value(8));

  QTest::mouseClick(tab->delete_button, Qt::LeftButton);
  // Two questions came before, so the third message is the error. The last preset is refused
  // without asking for confirmation.
  ASSERT_EQ(prompter_.messages.size(), 3u);
  EXPECT_EQ(prompter_.messages[2].kind, MessageKind::kError);
  EXPECT_EQ(prompter_.messages[2].title, QStringLiteral("操作失败"));
  EXPECT_EQ(prompter_.messages[2].text, QStringLiteral("不能删除最后一个预案"));
  EXPECT_EQ(names_of(stored().at("pack_settings_presets")), (std::vector<std::string>{"one"}));
}

// With no file answer queued, the chooser acts as cancelled, which covers the first click.
TEST_F(PackSettingsTabTest, IconChooserFillsTheEntryAndCancelChangesNothing) {
  TabPackSettings* tab = build();
  SaveCounter saves;
  QTest::mouseClick(tab->browse_icon_button, Qt::LeftButton);  // cancelled
  EXPECT_EQ(saves.count(), 0);
  ASSERT_EQ(prompter_.choosers.size(), 1u);
  EXPECT_EQ(prompter_.choosers[0].title, QStringLiteral("选择一个PNG作为图标"));
  ASSERT_EQ(prompter_.choosers[0].filters.size(), 2u);
  EXPECT_EQ(prompter_.choosers[0].filters[0].name, QStringLiteral("PNG图片"));
  EXPECT_EQ(prompter_.choosers[0].filters[0].pattern, QStringLiteral("*.png"));
  EXPECT_EQ(prompter_.choosers[0].filters[1].name, QStringLiteral("所有文件"));
  EXPECT_EQ(prompter_.choosers[0].filters[1].pattern, QStringLiteral("*.*"));
  // Qt's file dialogs expect this form: a name, its pattern in brackets, and ";;" between filters.
  EXPECT_EQ(filter_string(prompter_.choosers[0].filters),
            QStringLiteral("PNG图片 (*.png);;所有文件 (*.*)"));

  prompter_.file_answers.push_back(QStringLiteral("/pics/icon.png"));
  QTest::mouseClick(tab->browse_icon_button, Qt::LeftButton);
  // On Windows this turns the slashes into backslashes and elsewhere it changes nothing, so the
  // expected text is computed to hold on each platform. The stored path has the same native form.
  const QString expected = QDir::toNativeSeparators(QStringLiteral("/pics/icon.png"));
  EXPECT_EQ(tab->pack_icon_entry->text(), expected);
  EXPECT_EQ(last().at("pack_icon_path"), json::Value(expected.toStdString()));
}

// The wheel is turned both ways because a box standing at one end of its list could move in only
// one direction. The format shown is in the middle of its table, so either turn could change it.
TEST_F(PackSettingsTabTest, WheelOverEitherComboBoxChangesNothing) {
  TabPackSettings* tab = build();
  emit tab->preset_combo->activated(0);
  SaveCounter saves;
  for (ChoiceComboBox* combo : {tab->preset_combo, tab->pack_format_combo}) {
    turn_wheel(combo, 1);
    turn_wheel(combo, -1);
  }
  EXPECT_EQ(tab->preset_combo->shown_text(), QStringLiteral("默认预案"));
  EXPECT_EQ(tab->pack_format_combo->shown_text(), QStringLiteral("1.20 - 1.20.1 (Format 15)"));
  // The two turns could cancel each other out and leave the same text, so the absence of saves is
  // checked too.
  EXPECT_EQ(saves.count(), 0);
}

}  // namespace
}  // namespace varnel::gui
