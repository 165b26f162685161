// The main control tab: the community pack list, the run dialog, the start of
// a run and the status and log pane.
#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <thread>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include "core/content/books/book_plan.h"
#include "core/reading/game_version.h"
#include "core/writing/instance.h"
#include "core/orchestrator.h"
#include "gui/custom_widgets.h"
#include "gui/pack_settings_dialog.h"
#include "gui/tab_ai_parameters.h"
#include "gui/tab_ai_service.h"
#include "gui/ui_utils.h"
#include <optional>
#include "utils/config_manager.h"
#include "window_fixture.h"
#include "gui_test_support.h"

namespace varnel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gui::PackSettingsDialog;
using gui::TabMainControl;

// Reads the rows from top to bottom, so comparing the result with an expected list checks the
// order as well as the content.
QStringList list_entries(const QListWidget* list) {
  QStringList out;
  for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
  return out;
}

// Walks the rows instead of asking the widget for its selected items, so the result is in row
// order however the selection was made.
QStringList selected_entries(const QListWidget* list) {
  QStringList out;
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->isSelected()) out << list->item(i)->text();
  return out;
}

// Goes through saved_config() and never looks at the widget, so a test that compares this with
// list_entries() proves that a change on screen was also stored. It needs community_pack_paths to
// be present as an array of strings.
QStringList stored_pack_paths() {
  QStringList out;
  const AppConfig config = saved_config();
  for (const json::Value& v : config.at("community_pack_paths").as_array())
    out << QString::fromStdString(v.as_string());
  return out;
}

// Answers the standard dialogs instead of a person, and records them.
class RecordingPrompter : public gui::Prompter {
 public:
  // One entry for each message box and each question, in the order they appeared. The choosers and
  // the text input add nothing here.
  struct Shown {
    gui::MessageKind kind;
    QString title, message;
    // The initial value lets message() leave this field out. For anything but a question it
    // therefore reads kYes without meaning anything.
    gui::DefaultAnswer default_answer = gui::DefaultAnswer::kYes;  // questions only
  };
  RecordingPrompter() : scope_(*this) {}
  std::vector<Shown>& shown() { return shown_; }

  // open_files() does not use this up: another call gets the same paths until the test assigns new
  // ones. An empty list stands for a cancelled chooser.
  QStringList files_to_choose;  // the answer of the next multi-file chooser
  QString chooser_title;
  std::vector<gui::FileFilter> chooser_filters;

  // Starts as No, so a question that a test did not prepare for does not set off the action it
  // asks about.
  bool answer = false;  // the answer to every yes/no question

  void message(gui::MessageKind kind, QWidget*, const QString& title, const QString& text) override {
    shown_.push_back({kind, title, text});
  }
  // The question is recorded before the answer is returned, so a test can check its wording after
  // a No as well as after a Yes.
  bool question(QWidget*, const QString& title, const QString& text, gui::DefaultAnswer default_answer) override {
    shown_.push_back({gui::MessageKind::kQuestion, title, text, default_answer});
    return answer;
  }
  // This and the next two return no value, which stands for a dialog the user dismissed. A test
  // that needs a typed text, a folder or a single file has to extend the class first.
  std::optional<QString> text_input(QWidget*, const QString&, const QString&) override { return {}; }
  std::optional<QString> existing_directory(QWidget*) override { return {}; }
  std::optional<QString> open_file(QWidget*, const QString&, const std::vector<gui::FileFilter>&) override {
    return {};
  }
  // Keeps the title and filters of the latest call only; a second chooser overwrites those of the
  // first.
  QStringList open_files(QWidget*, const QString& title,
                         const std::vector<gui::FileFilter>& filters) override {
    chooser_title = title;
    chooser_filters = filters;
    return files_to_choose;
  }

 private:
  std::vector<Shown> shown_;
  // Must stay the last member. Members are destroyed in reverse order, so the scope ends while the
  // records and prepared answers still exist, and it begins only after they have been built.
  gui::ScopedPrompter scope_;
};

using MainControlTest = WindowTest;

// ------------------------------------------------------------ pack list ----

struct MoveCase {
  const char* what;
  QStringList selected;
  // -1 moves the selection one row towards the top, +1 one row towards the bottom.
  int direction;
  // The whole list after the move, not just the moved entries.
  QStringList expected;
};

// The expected lists match a pass over the selected rows that begins at the side they move
// towards, each row swapping with its neighbour and a row at the edge staying put. For B and D up:
// B swaps with A, giving B A C D, then D swaps with C, giving B A D C. For A and B up: A cannot
// move, B swaps with it, giving B A C D.
TEST_F(MainControlTest, PackListMovesKeepBlocksTogetherAndSelected) {
  const QStringList start{"A", "B", "C", "D"};
  const MoveCase cases[] = {
      {"block up", {"B", "C"}, -1, {"B", "C", "A", "D"}},
      {"block down", {"B", "C"}, +1, {"A", "D", "B", "C"}},
      {"first two up swap", {"A", "B"}, -1, {"B", "A", "C", "D"}},
      {"last two down swap", {"C", "D"}, +1, {"A", "B", "D", "C"}},
      {"top entry up stays", {"A"}, -1, {"A", "B", "C", "D"}},
      {"bottom entry down stays", {"D"}, +1, {"A", "B", "C", "D"}},
      {"gapped selection up", {"B", "D"}, -1, {"B", "A", "D", "C"}},
      {"gapped selection down", {"A", "C"}, +1, {"B", "A", "D", "C"}},
  };
  open_window();
  QListWidget* list = tab().packs_listbox;
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.what);
    // One window serves all the cases, so the rows are rebuilt each time; this drops the order and
    // the selection the previous case left behind.
    list->clear();
    list->addItems(start);
    // Rows are selected by their text, which works because the four entries differ.
    for (int i = 0; i < list->count(); ++i)
      list->item(i)->setSelected(c.selected.contains(list->item(i)->text()));
    tab()._move_pack(c.direction);
    EXPECT_EQ(list_entries(list), c.expected);
    // The same size plus membership of every entry means the same set. The order is left out on
    // purpose, since a swap inside the selection, as in "first two up swap", changes it.
    EXPECT_EQ(selected_entries(list).size(), c.selected.size());
    for (const QString& s : c.selected) EXPECT_TRUE(selected_entries(list).contains(s)) << s.toStdString();
    // The test itself saves nothing here, so the new order can only have been stored by
    // _move_pack().
    EXPECT_EQ(stored_pack_paths(), c.expected);
  }
}

TEST_F(MainControlTest, MoveWithoutSelectionStoresNothingButRemoveStores) {
  open_window();
  QListWidget* list = tab().packs_listbox;
  list->addItems({"A", "B"});
  // Any file that exists by now is removed, so that its presence further down can only come from
  // the calls under test. The relative path works because the test runs in the folder that holds
  // the settings.
  fs::remove("config.json");
  tab()._move_pack(-1);
  tab()._move_pack(+1);
  // Both directions are tried before this check, so neither may reorder the list or write the file
  // when no row is selected.
  EXPECT_EQ(list_entries(list), (QStringList{"A", "B"}));
  EXPECT_FALSE(fs::exists("config.json"));

  tab()._remove_packs();  // nothing selected: the list as shown is stored
  EXPECT_EQ(stored_pack_paths(), (QStringList{"A", "B"}));
  EXPECT_TRUE(fs::exists("config.json"));

  list->item(0)->setSelected(true);
  tab()._remove_packs();
  EXPECT_EQ(list_entries(list), (QStringList{"B"}));
  EXPECT_EQ(stored_pack_paths(), (QStringList{"B"}));
}

TEST_F(MainControlTest, AddingSkipsPathsAlreadyListedComparedAsExactText) {
  RecordingPrompter prompts;
  open_window();
  prompts.files_to_choose = {"/p/a.zip"};
  tab()._add_packs();
  EXPECT_EQ(prompts.chooser_title, "选择一个或多个社区汉化包");
  ASSERT_EQ(prompts.chooser_filters.size(), 2u);
  EXPECT_EQ(prompts.chooser_filters[0].name, "ZIP压缩包");
  EXPECT_EQ(prompts.chooser_filters[0].pattern, "*.zip");
  EXPECT_EQ(prompts.chooser_filters[1].name, "所有文件");
  EXPECT_EQ(prompts.chooser_filters[1].pattern, "*.*");

  // One choice with every kind of near duplicate: a path already listed, a new one given twice,
  // one that differs only in case and one with a doubled slash. Only exact repeats are dropped, so
  // b.zip is added once, while A.zip and the doubled slash each get a row of their own.
  prompts.files_to_choose = {"/p/a.zip", "/p/b.zip", "/p/b.zip", "/p/A.zip", "/p//a.zip"};
  tab()._add_packs();
  const QStringList expected{"/p/a.zip", "/p/b.zip", "/p/A.zip", "/p//a.zip"};
  EXPECT_EQ(list_entries(tab().packs_listbox), expected);
  EXPECT_EQ(stored_pack_paths(), expected);

  // A cancelled chooser changes nothing, so nothing is written.
  gui::testing::SaveCounter saves;
  prompts.files_to_choose = {};
  tab()._add_packs();
  EXPECT_EQ(stored_pack_paths(), expected);
  // Comparing the stored paths alone would miss a save that rewrites the same content; the counter
  // notices it.
  EXPECT_EQ(saves.count(), 0);
}

TEST_F(MainControlTest, FolderEntriesStoreEveryChangeAndKeepOtherTabsKeys) {
  open_window();
  // The spaces are there to show that the field's text is stored without trimming.
  tab().mods_dir_var->setText(" /mods ");
  // Another tab's change in between.
  SettingsStore::instance().update(
      [](Settings& s) { s.pack_settings_presets.set("另一个", PackSettings{{"pack_format", 7}}); });
  // This save must start from the current settings. If the tab wrote back a copy taken when the
  // window opened, the preset added in between would vanish, which the last check would notice.
  tab().output_dir_var->setText("/out");
  AppConfig c = saved_config();
  EXPECT_EQ(c.at("mods_dir").as_string(), " /mods ");  // stored as shown
  EXPECT_EQ(c.at("output_dir").as_string(), "/out");
  EXPECT_TRUE(c.at("pack_settings_presets").as_object().contains("另一个"));
}

TEST_F(MainControlTest, BuildingTheTabShowsStoredValuesWithoutStoring) {
  AppConfig c = load_config();
  c.set("mods_dir", "/m");
  c.set("output_dir", "/o");
  c.set("community_pack_paths", json::Array{"/x.zip", "/y.zip"});
  // Has to happen before open_window(), since the tab takes its values from the stored settings
  // while it is built.
  save_config(c);
  open_window();
  EXPECT_EQ(tab().mods_dir_var->text(), "/m");
  EXPECT_EQ(tab().output_dir_var->text(), "/o");
  EXPECT_EQ(list_entries(tab().packs_listbox), (QStringList{"/x.zip", "/y.zip"}));
  EXPECT_EQ(tab().packs_listbox->selectionMode(), QAbstractItemView::ExtendedSelection);
}

TEST_F(MainControlTest, PackListShowsExactlySixRowsAtTheStartingSize) {
  // Measured once with stored entries, once on an empty list filled later.
  for (const bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "stored entries" : "entries added later");
    QStringList paths;
    for (int i = 1; i <= 10; ++i) paths << QString("/packs/汉化包 %1.zip").arg(i);
    AppConfig c = load_config();
    json::Array stored_paths;
    if (stored)
      for (const QString& p : paths) stored_paths.emplace_back(p.toStdString());
    // On the second pass this array is empty, which also clears the ten entries that the first
    // pass stored.
    c.set("community_pack_paths", std::move(stored_paths));
    save_config(c);

    open_window();
    QListWidget* list = tab().packs_listbox;
    // Rows added after the tab was built must give the same height as stored ones, so the row
    // height cannot be taken from the entries present at construction alone.
    if (!stored) list->addItems(paths);
    root_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(root_.get()));
    // Six rows is a promise about this window size only, so a different size ends the test here
    // instead of producing misleading row positions.
    ASSERT_EQ(root_->size(), QSize(850, 850));
    const int view = list->viewport()->height();
    EXPECT_EQ(list->visualItemRect(list->item(0)).top(), 0);
    // The sixth row ends at the viewport's lower edge; the seventh lies below it.
    EXPECT_EQ(list->visualItemRect(list->item(5)).bottom(), view - 1);
    EXPECT_GE(list->visualItemRect(list->item(6)).top(), view);
  }
}

// ----------------------------------------------------------- the dialog ----

struct DialogCase {
  const char* what;
  bool with_presets;
  // Runs inside the dialog's own event loop and has to close the dialog, or exec() would never
  // return.
  std::function<void(PackSettingsDialog&)> act;
  std::optional<std::string> source;  // absent: no result
  // Empty for the current settings, which have no preset name.
  std::string name;
};

TEST_F(MainControlTest, DialogResultForEachChoice) {
  // The format number 99 deliberately disagrees with the 34 in the key's text. A dialog that
  // rebuilt the record from its key would return something else, so equality at the end proves
  // that the stored record is passed through.
  const PackSettings odd{{"pack_format_key", "1.21 (Format 34)"}, {"pack_format", 99},
                         {"pack_description", "x"}};
  // The order matters: the cases expect the first preset at combo index 0, shown from the start,
  // and the second at index 1.
  json::Object presets{{"第一", odd}, {"第二", PackSettings{{"pack_format", 4}}}};
  auto click = [](PackSettingsDialog& d, const char* name) {
    d.findChild<QPushButton*>(name)->click();
  };
  const DialogCase cases[] = {
      {"ok on current", true, [&](auto& d) { click(d, "ok_button"); }, "current", ""},
      {"ok on the first preset, shown from the start", true,
       [&](auto& d) { d.preset_radio->click(); click(d, "ok_button"); }, "preset", "第一"},
      {"ok on another preset", true,
       [&](auto& d) {
         d.preset_radio->click();
         d.preset_combo->setCurrentIndex(1);
         click(d, "ok_button");
       },
       "preset", "第二"},
      {"cancel", true, [&](auto& d) { click(d, "cancel_button"); }, std::nullopt, ""},
      {"cancel after choosing a preset", true,
       [&](auto& d) { d.preset_radio->click(); click(d, "cancel_button"); }, std::nullopt, ""},
      {"window closed", true, [&](auto& d) { d.close(); }, std::nullopt, ""},
      {"current with no presets", false, [&](auto& d) { click(d, "ok_button"); }, "current", ""},
  };
  open_window();
  root_->show();
  for (const DialogCase& c : cases) {
    SCOPED_TRACE(c.what);
    PackSettingsDialog dialog(root_.get(), c.with_presets ? presets : json::Object{});
    // Scheduled before exec(), because exec() blocks until the dialog closes. The zero timer fires
    // once the dialog's loop runs, and naming the dialog as context drops the call if the dialog
    // is gone by then.
    QTimer::singleShot(0, &dialog, [&] { c.act(dialog); });
    dialog.exec();
    // An assertion rather than an expectation: the lines below dereference the result whenever the
    // case names a source.
    ASSERT_EQ(dialog.result.has_value(), c.source.has_value());
    if (!c.source) continue;
    EXPECT_EQ(dialog.result->source, *c.source);
    EXPECT_EQ(dialog.result->name, c.name);
    if (c.name == "第一") {
      EXPECT_EQ(dialog.result->data, odd);  // the stored record, unchanged
    }
  }
}

TEST_F(MainControlTest, DialogRefusesPresetWithoutNameAndStaysOpen) {
  RecordingPrompter prompts;
  open_window();
  root_->show();
  PackSettingsDialog dialog(root_.get(), json::Object{});
  EXPECT_EQ(dialog.preset_combo->count(), 0);
  bool still_open = false;
  // All the steps run in one callback. The recording prompter answers the error box at once, so
  // the OK click returns; visibility has to be read before Cancel, and Cancel is what ends exec().
  QTimer::singleShot(0, &dialog, [&] {
    dialog.preset_radio->click();
    dialog.findChild<QPushButton*>("ok_button")->click();
    still_open = dialog.isVisible();
    dialog.findChild<QPushButton*>("cancel_button")->click();
  });
  dialog.exec();
  EXPECT_TRUE(still_open);
  EXPECT_FALSE(dialog.result.has_value());
  ASSERT_EQ(prompts.shown().size(), 1u);
  EXPECT_EQ(prompts.shown()[0].kind, gui::MessageKind::kError);
  EXPECT_EQ(prompts.shown()[0].title, "选择错误");
  EXPECT_EQ(prompts.shown()[0].message, "请选择一个有效的预案");
}

TEST_F(MainControlTest, DialogGeometryModalityAndComboState) {
  open_window();
  // An uneven position away from the origin, so a dialog centred on the screen or placed at the
  // window's corner would not pass by chance.
  root_->move(37, 21);
  root_->show();
  PackSettingsDialog dialog(root_.get(), json::Object{{"甲", PackSettings{}}});
  EXPECT_EQ(dialog.windowTitle(), "选择资源包元数据");
  EXPECT_EQ(dialog.size(), QSize(400, 200));
  EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());  // not resizable
  EXPECT_EQ(dialog.windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(dialog.parentWidget(), root_.get());  // transient for the main window
  EXPECT_EQ(dialog.pos(), PackSettingsDialog::centred_position(root_->x(), root_->y(),
                                                               root_->width(), root_->height()));
  // Half the difference in size is added to the window's corner, and an odd difference rounds
  // down: (851 - 400) / 2 gives 225 and (850 - 200) / 2 gives 325.
  EXPECT_EQ(PackSettingsDialog::centred_position(37, 21, 851, 850), QPoint(37 + 225, 21 + 325));
  // A window partly off the screen to the left is not corrected: (801 - 400) / 2 gives 200, so x
  // becomes 190, and y is (750 - 200) / 2 = 275.
  EXPECT_EQ(PackSettingsDialog::centred_position(-10, 0, 801, 750), QPoint(-10 + 200, 275));
  EXPECT_TRUE(dialog.current_radio->isChecked());
  // The combo already shows the first preset but can only be used while the preset radio button is
  // chosen; the clicks below switch it on and off again.
  EXPECT_FALSE(dialog.preset_combo->isEnabled());
  EXPECT_EQ(dialog.preset_combo->currentText(), "甲");
  dialog.preset_radio->click();
  EXPECT_TRUE(dialog.preset_combo->isEnabled());
  EXPECT_FALSE(dialog.preset_combo->isEditable());
  dialog.current_radio->click();
  EXPECT_FALSE(dialog.preset_combo->isEnabled());
}

TEST_F(MainControlTest, CancelledDialogOnlyAddsALine) {
  open_window();
  root_->show();
  tab().log_message("旧的一行", "INFO");
  // Log lines reach the pane later than the call that sends them, so the count below is taken only
  // after this line has arrived. Otherwise it could turn up afterwards and be mistaken for the
  // cancel line.
  ASSERT_TRUE(spin_until([&] { return !pane_texts(tab()).empty() && pane_texts(tab()).back() == "旧的一行"; }));
  const std::size_t before = pane_texts(tab()).size();
  // Must be queued before start_workflow_prompt(), which does not return while its modal dialog is
  // open.
  QTimer::singleShot(0, [] {
    QWidget* d = QApplication::activeModalWidget();
    ASSERT_NE(d, nullptr);
    d->findChild<QPushButton*>("cancel_button")->click();
  });
  tab().start_workflow_prompt();
  ASSERT_TRUE(spin_until([&] { return pane_texts(tab()).size() == before + 1; }));  // not cleared
  auto lines = pane_lines(tab());
  EXPECT_EQ(lines[before - 1].text, "旧的一行");
  EXPECT_EQ(lines[before].text, "操作已取消");
  EXPECT_EQ(lines[before].colour, QColor("gray"));
  EXPECT_TRUE(tab().start_button->isEnabled());
  EXPECT_EQ(tab().status_label->text(), "准备就绪");
}

// -------------------------------------------------------- start refused ----

TEST_F(MainControlTest, EmptyOutputFolderStoresEverythingAndShowsFailure) {
  open_window();
  {
    // Edits that were not stored yet: the start stores them.
    QSignalBlocker block(tab().mods_dir_var);
    // With the signals blocked the field changes without telling the tab, so the usual save on
    // edit does not run. The block ends before the start, which then has to read the widgets
    // itself.
    tab().mods_dir_var->setText("/some/mods");
  }
  tab().packs_listbox->addItem("/p.zip");
  // The second key carries spaces around it; the stored list further down holds k1 and k2, so the
  // text is split at the line break and each key trimmed.
  window_->ai_service_tab->api_keys_text->set_real_text("k1\n k2 ");  // no key release yet
  {
    QSignalBlocker block(window_->ai_service_tab->api_endpoint_entry);
    window_->ai_service_tab->api_endpoint_entry->setText(" http://127.0.0.1:9/v1 ");
  }
  {
    QSignalBlocker block(window_->ai_parameters_tab->ai_batch_size_spin);
    window_->ai_parameters_tab->ai_batch_size_spin->set_number(7);
  }
  // With the file gone, every value read back below must have been written by the start, even
  // though the start is then refused for the empty output folder.
  fs::remove("config.json");

  tab().start_workflow(PackSettings{{"pack_format", 15}});
  ASSERT_TRUE(spin_until([&] { return tab().start_button->isEnabled(); }));
  EXPECT_EQ(tab().status_label->text(), "启动失败: Mods文件夹和输出文件夹路径不能为空！");
  EXPECT_EQ(tab().progress_var, 0.0);
  EXPECT_EQ(tab().bar_role, gui::theme::Role::kDanger);
  EXPECT_FALSE(tab().open_output_button->isEnabled());
  // The status line and the pane's line are waited for separately, because the pane receives its
  // lines on its own schedule.
  ASSERT_TRUE(spin_until([&] { return !pane_texts(tab()).empty() && pane_texts(tab()).back() == "流程因错误中断"; }));
  auto lines = pane_lines(tab());
  EXPECT_EQ(lines.back().colour, QColor("red"));
  EXPECT_TRUE(lines.back().bold);

  AppConfig c = saved_config();
  EXPECT_EQ(c.at("mods_dir").as_string(), "/some/mods");
  EXPECT_EQ(c.at("output_dir").as_string(), "");
  EXPECT_EQ(stored_pack_paths(), QStringList{"/p.zip"});
  // Both AI tabs stored theirs as well.
  EXPECT_EQ(c.at("api_keys"), (json::Array{"k1", "k2"}));
  // The endpoint is stored without the surrounding spaces it was typed with, unlike the folder
  // fields, which keep theirs.
  EXPECT_EQ(c.at("api_endpoint").as_string(), "http://127.0.0.1:9/v1");
  EXPECT_EQ(c.at("ai_batch_size").as_integer(), 7);
  // Start failures are shown in the pane only, never written to the log file.
  std::string log_file = fs::exists("Varnel.log") ? read_file("Varnel.log") : "";
  // A log file that was never created counts as empty text, so the check holds in both situations.
  EXPECT_EQ(log_file.find("启动失败"), std::string::npos);
  EXPECT_EQ(log_file.find("流程因错误中断"), std::string::npos);
}

TEST_F(MainControlTest, FolderOfSpacesIsNotEmpty) {
  open_window();
  // Only a completely empty text is refused at the start. One space is enough to pass that check,
  // because the folder text is not trimmed.
  tab().mods_dir_var->setText(" ");
  tab().output_dir_var->setText(" ");
  tab().start_workflow(PackSettings{});
  // The run starts and fails inside the workflow, not at the start check.
  ASSERT_TRUE(spin_until([&] { return tab().start_button->isEnabled(); }));
  // The prefix tells where the failure happened: a refused start begins with "启动失败: ", an error
  // inside the run with "错误: ".
  EXPECT_TRUE(tab().status_label->text().startsWith("错误: ")) << tab().status_label->text().toStdString();
}

// ------------------------------------------------------------- the pane ----

TEST_F(MainControlTest, PaneStartsIdle) {
  open_window();
  EXPECT_EQ(tab().status_label->text(), "准备就绪");
  EXPECT_EQ(tab().progress_bar->value(), 0);
  EXPECT_EQ(tab().bar_role, gui::theme::Role::kSuccess);
  EXPECT_TRUE(tab().start_button->isEnabled());
  EXPECT_FALSE(tab().open_output_button->isEnabled());
  EXPECT_EQ(tab().open_output_button->text(), "📂 打开");
  EXPECT_TRUE(tab().log_text->isReadOnly());
  EXPECT_EQ(tab().get_log_frame()->parentWidget()->window(), root_.get());
}

TEST_F(MainControlTest, ProgressReportsMoveOnlyTheBarAndTheStatus) {
  open_window();
  // Puts the tab into its running state without starting a worker, so the only reports that arrive
  // are the ones sent below.
  tab()._prepare_ui_for_workflow();
  EXPECT_FALSE(tab().start_button->isEnabled());
  EXPECT_EQ(tab().status_label->text(), "准备开始...");

  tab().update_progress("阶段 4/4: 正在写入文件... (4/4)", 98.75);
  tab().update_progress("差一点", 99.9);
  // Reports are applied later, in the order they were sent, so waiting for the second text is
  // enough before the bar is checked.
  ASSERT_TRUE(spin_until([&] { return tab().status_label->text() == QString("差一点"); }));
  EXPECT_DOUBLE_EQ(tab().progress_var, 99.9);
  EXPECT_FALSE(tab().start_button->isEnabled());

  tab().update_progress("负数只改状态", -5);
  // A negative percentage means that the bar is left alone: the text changes while progress_var
  // stays at 99.9.
  ASSERT_TRUE(spin_until([&] { return tab().status_label->text() == QString("负数只改状态"); }));
  EXPECT_DOUBLE_EQ(tab().progress_var, 99.9);

  // A full bar is not the end of the run: only its outcome ends it.
  tab().update_progress("满了", 100.0);
  ASSERT_TRUE(spin_until([&] { return tab().status_label->text() == QString("满了"); }));
  EXPECT_EQ(tab().progress_bar->value(), tab().progress_bar->maximum());
  EXPECT_FALSE(tab().start_button->isEnabled());
  EXPECT_FALSE(tab().open_output_button->isEnabled());
  // Four reports have gone through by now, and none of them may have added a line to the pane.
  EXPECT_TRUE(pane_texts(tab()).empty());
}

// Each way a run ends has its own look: the status line and its colour, the
// bar, the buttons and the pane's last line.
TEST_F(MainControlTest, EachOutcomeEndsTheRunInItsOwnLook) {
  open_window();
  RunSummary stopped_early;
  // This summary also has four texts left over, yet the expected message gives the reason and no
  // count: an early stop takes precedence over the message about failed batches.
  stopped_early.ai_stopped_early = true;
  stopped_early.ai_stop_reason = "所有 API 密钥今日的配额都已用完";
  stopped_early.left_for_next_run = 4;
  RunSummary batches_failed;
  // The 3 reappears in the expected text, so the message has to be built from this count.
  batches_failed.left_for_next_run = 3;
  const QString early = "资源包已生成，但 AI 翻译提前停止：所有 API 密钥今日的配额都已用完。未翻译的文本保留英文，下次运行会从这里继续。";
  const QString failed = "资源包已生成，但有 3 条文本的翻译批次失败，保留英文；下次运行会再次翻译它们。";
  struct Case {
    const char* name;
    RunOutcome outcome;
    QString text;    // given to show_outcome; empty: the outcome's own
    QString status;  // the status line after
    QString role;    // its colour
    double bar;      // the bar after a last report of 10
    gui::theme::Role bar_role;
    bool open_enabled;
    QString last_line;  // the pane's last line; empty: none
  };
  using gui::theme::Role;
  // The order adds to the test, as all the cases share one window. "failed" follows "stopped", so
  // the warning colour has to be gone again, and the bar has to return to 10 after cases that
  // filled it.
  const Case cases[] = {
      {"finished", RunOutcome::finished_with({}), "", "流程执行完毕！", "", 100, Role::kSuccess, true,
       "流程执行完毕！资源包已生成"},
      {"finished without keys", RunOutcome::finished_with({}), "流程执行完毕！（未设置 API 密钥，已跳过 AI 翻译）",
       "流程执行完毕！（未设置 API 密钥，已跳过 AI 翻译）", "", 100, Role::kSuccess, true, "流程执行完毕！资源包已生成"},
      {"AI stage stopped early", RunOutcome::finished_with(stopped_early), "", early, "warning", 100, Role::kSuccess,
       true, early},
      {"batches failed", RunOutcome::finished_with(batches_failed), "", failed, "warning", 100, Role::kSuccess, true,
       failed},
      {"stopped", RunOutcome::stopped_on_request(), "", Orchestrator::kStoppedMessage, "warning", 10, Role::kSuccess,
       false, ""},
      {"failed", RunOutcome::failed_with("坏了"), "", "错误: 坏了", "", 10, Role::kDanger, false, "流程因错误中断"},
      {"start failed", RunOutcome::failed_with("坏了"), "启动失败: 坏了", "启动失败: 坏了", "", 10, Role::kDanger, false,
       "流程因错误中断"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tab()._prepare_ui_for_workflow();
    tab().update_progress("阶段 1/4: 正在扫描Mod... (1/2)", 10);
    // The report has to be applied before the outcome is shown; one still queued could otherwise
    // overwrite the final status and bar.
    ASSERT_TRUE(spin_until([&] { return tab().progress_var == 10; }));
    tab().show_outcome(c.outcome, c.text);
    // Read without waiting: show_outcome() is called on the GUI thread and has updated the status,
    // bar and buttons by the time it returns. Only the pane's line takes longer.
    EXPECT_EQ(tab().status_label->text(), c.status);
    EXPECT_EQ(tab().status_label->property("varnelRole").toString(), c.role);
    EXPECT_DOUBLE_EQ(tab().progress_var, c.bar);
    EXPECT_EQ(tab().bar_role, c.bar_role);
    EXPECT_TRUE(tab().start_button->isEnabled());
    // The window is never shown in this test, so isVisible() would be false for every widget.
    // isVisibleTo() asks only whether the button is hidden relative to the frame.
    EXPECT_TRUE(tab().start_button->isVisibleTo(tab().frame));
    EXPECT_EQ(tab().open_output_button->isEnabled(), c.open_enabled);
    // The stopped case adds no line, so the pane's content is not checked for it.
    if (!c.last_line.isEmpty()) {
      EXPECT_TRUE(spin_until([&] { return !pane_texts(tab()).empty() && pane_texts(tab()).back() == c.last_line; }))
          << (pane_texts(tab()).empty() ? std::string() : pane_texts(tab()).back().toStdString());
    }
  }
}

TEST_F(MainControlTest, LongStatusDoesNotWidenTheWindow) {
  open_window();
  root_->show();
  std::string message = "构建资源包失败:";
  for (int i = 0; i < 12; ++i) message += " 无法创建文件夹 /home/用户/整合包/输出/assets/lang";
  tab().show_outcome(RunOutcome::failed_with(message));
  ASSERT_TRUE(spin_until([&] { return tab().status_label->text().size() > 100; }));
  QLabel* label = tab().status_label;
  // The result is ignored on purpose. This only gives the layout up to two seconds to settle; the
  // expectations below decide.
  spin_until([&] { return label->heightForWidth(label->width()) <= label->height(); }, 2s);
  EXPECT_EQ(root_->width(), 850);
  // A label that demanded more than its present width would push the window wider as soon as the
  // layout ran again.
  EXPECT_LE(label->minimumSizeHint().width(), label->width());
  // Wrapped onto several lines, all of them inside the label.
  EXPECT_GT(label->height(), 2 * label->fontMetrics().height());
  // heightForWidth() is the height the wrapped text needs at this width. If it were larger than
  // the label, the last lines would be cut off.
  EXPECT_LE(label->heightForWidth(label->width()), label->height());
}

TEST_F(MainControlTest, LineStylesPerLevel) {
  open_window();
  tab()._prepare_ui_for_workflow();
  // The checks below use the position in this table: index 3, CRITICAL, is the only bold level, so
  // inserting a row moves that check and the fixed line numbers after it.
  const std::pair<const char*, const char*> levels[] = {
      {"INFO", "gray"},     {"WARNING", "#ff8c00"}, {"ERROR", "red"},
      {"CRITICAL", "red"},  {"SUCCESS", "green"},   {"NORMAL", "black"},
  };
  for (const auto& [level, colour] : levels) tab().log_message(std::string("行 ") + level, level);
  tab().log_message("无级别");
  tab().log_message("调试", "DEBUG");
  // One message of three lines becomes three lines in the pane, each of which must carry the style
  // of the level.
  tab().log_message("第一行\n追溯 1\n追溯 2", "ERROR");
  // Six levels, one line without a level, one DEBUG line and three lines from the last message
  // make 11.
  ASSERT_TRUE(spin_until([&] { return pane_lines(tab()).size() == 11u; }));
  auto lines = pane_lines(tab());
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(lines[i].text, QString("行 ") + levels[i].first);
    EXPECT_EQ(lines[i].colour, QColor(levels[i].second)) << levels[i].first;
    EXPECT_EQ(lines[i].bold, i == 3) << levels[i].first;
  }
  EXPECT_EQ(lines[6].colour, QColor("black"));  // NORMAL when no level is given
  EXPECT_FALSE(lines[7].styled);                // DEBUG has no style of its own
  for (std::size_t i = 8; i < 11; ++i) EXPECT_EQ(lines[i].colour, QColor("red"));
  EXPECT_EQ(lines[10].text, "追溯 2");
}

TEST_F(MainControlTest, LogFollowsTheNewestLine) {
  open_window();
  root_->show();
  QScrollBar* bar = tab().log_text->verticalScrollBar();
  for (int i = 0; i < 200; ++i) tab().log_message("行 " + std::to_string(i), "INFO");
  ASSERT_TRUE(spin_until([&] { return pane_texts(tab()).size() >= 200u; }));
  // Without enough lines to scroll, value and maximum would both be zero and the next check would
  // pass without proving anything.
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  // Also after the user has scrolled up: the next line brings the end back.
  bar->setValue(0);
  // Waiting for this text before reading the bar matters, because the scrolling happens when the
  // line arrives and not when it is sent.
  tab().log_message("最新的一行", "WARNING");
  ASSERT_TRUE(spin_until([&] { return pane_texts(tab()).back() == "最新的一行"; }));
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(MainControlTest, LinesFromManyThreadsAllArriveInEachThreadsOrder) {
  open_window();
  tab()._prepare_ui_for_workflow();
  // 8 threads with 250 lines each give the 2000 lines that the wait below expects, with none lost
  // and none doubled.
  constexpr int kThreads = 8, kLines = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The reference to the tab is taken here on the GUI thread, and the thread number is copied
    // because the loop goes on changing t.
    threads.emplace_back([&tab = tab(), t] {
      for (int i = 0; i < kLines; ++i)
        tab.log_message(std::to_string(t) + ":" + std::to_string(i), "INFO");
    });
  }
  // The GUI thread handles no events while it is stuck in join(), so log_message() must never wait
  // for it; if it did, the test would hang here.
  for (auto& th : threads) th.join();
  ASSERT_TRUE(spin_until([&] { return pane_texts(tab()).size() == std::size_t{kThreads * kLines}; }));
  // Holds, for each thread, the number its next line must have. Lines of different threads may mix
  // freely: "3:17" is accepted when thread 3 has shown 0 to 16 so far, whatever the others did in
  // between.
  std::vector<int> next(kThreads, 0);
  for (const QString& line : pane_texts(tab())) {
    const int t = line.section(':', 0, 0).toInt();
    const int i = line.section(':', 1).toInt();
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
    ++next[t];
  }
}

TEST_F(MainControlTest, CallsAfterTheWindowIsGoneAreDropped) {
  open_window();
  // Both callbacks are taken while the window exists and used after it is gone, so they must not
  // rely on the tab still being there.
  GuiLogCallback log = tab().log_callback();
  ProgressCallback progress = tab().progress_callback();
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        log("仍在记录", "INFO");
        progress("仍在报告", 50);
        ++calls;
      }
    });
  }
  // Makes sure the threads are calling at full speed before the window is destroyed; closing it
  // earlier would not test the overlap.
  ASSERT_TRUE(spin_until([&] { return calls > 100; }));
  QCoreApplication::processEvents();
  root_.reset();  // the window goes away while the threads keep calling
  // Counted after the window is gone, so the further 100 calls cannot have been made while it was
  // still alive.
  const long at_close = calls;
  ASSERT_TRUE(spin_until([&] { return calls > at_close + 100; }));  // they keep returning normally
  stop = true;
  for (auto& th : threads) th.join();
  // Runs whatever the threads had queued for the tab. Those calls must be dropped instead of
  // reaching a destroyed widget.
  QCoreApplication::processEvents();
  log("之后", "INFO");  // still a no-op, no crash
}

// ------------------------------------------------------ output folder ----

TEST_F(MainControlTest, OpenOutputFolderChecksThePath) {
  RecordingPrompter prompts;
  open_window();
  // An empty field and a path that does not exist are two different inputs with the same answer:
  // the same box, and nothing is opened.
  tab().output_dir_var->setText("");
  tab()._open_output_dir();
  tab().output_dir_var->setText((work_.path() / "missing").string().c_str());
  tab()._open_output_dir();
  ASSERT_EQ(prompts.shown().size(), 2u);
  for (const auto& p : prompts.shown()) {
    EXPECT_EQ(p.title, "路径无效");
    EXPECT_EQ(p.message, "输出文件夹路径不存在或无效");
  }
}

// ------------------------------------------------------------- instance ----

// The instance field follows the Mods folder's parent when that holds
// config/ or kubejs/, until the user sets or clears it; what it shows is stored.
TEST_F(MainControlTest, InstanceFieldIsFilledFromTheModsFoldersParent) {
  // Three sibling folders: A and B each hold one of the two marks of an instance, C holds only
  // mods. The mods folders of A and B are never created, so the parent alone decides.
  const fs::path with_config = work_.path() / "A";
  const fs::path with_kubejs = work_.path() / "B";
  const fs::path plain = work_.path() / "C";
  fs::create_directories(with_config / "config");
  fs::create_directories(with_kubejs / "kubejs");
  fs::create_directories(plain / "mods");
  const auto native = [](const fs::path& p) { return QDir::toNativeSeparators(QString::fromStdString(p.string())); };
  struct Step {
    const char* what;
    std::function<void(gui::TabMainControl&)> act;
    fs::path expected;  // empty: the field is empty
  };
  // The steps build on one another in one window and cannot be reordered. Up to the clearing, the
  // field follows the Mods folder; the empty field and then the user's folder C are kept although
  // the Mods folder goes on pointing at instances. The step with the trailing slash shows that the
  // slash does not change which parent is found.
  const std::vector<Step> steps = {
      {"a folder beside config/", [&](auto& t) { t.mods_dir_var->setText(native(with_config / "mods")); }, with_config},
      {"follows the Mods folder it filled from",
       [&](auto& t) { t.mods_dir_var->setText(native(with_kubejs / "mods")); }, with_kubejs},
      {"no instance there", [&](auto& t) { t.mods_dir_var->setText(native(plain / "mods")); }, {}},
      {"back to one", [&](auto& t) { t.mods_dir_var->setText(native(with_config / "mods") + "/"); }, with_config},
      {"the user clears it", [&](auto& t) { t.instance_dir_var->clear(); }, {}},
      {"and it stays clear", [&](auto& t) { t.mods_dir_var->setText(native(with_kubejs / "mods")); }, {}},
      {"the user's own folder", [&](auto& t) { t.instance_dir_var->setText(native(plain)); }, plain},
      {"is kept", [&](auto& t) { t.mods_dir_var->setText(native(with_config / "mods")); }, plain},
  };
  open_window();
  EXPECT_TRUE(tab().instance_dir_var->text().isEmpty());
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(tab());
    const QString expected = s.expected.empty() ? QString() : native(s.expected);
    EXPECT_EQ(tab().instance_dir_var->text(), expected);
    // Checked after every step, so a value filled in by the tab must reach the settings just like
    // one the user typed.
    EXPECT_EQ(SettingsStore::instance().settings().instance_dir, expected.toStdString());
  }
  EXPECT_EQ(saved_config().at("instance_dir"), json::Value(native(plain).toStdString()));
}

TEST_F(MainControlTest, InstanceOptionsAreStoredAndTheLanguageGoesWithTheInstall) {
  open_window();
  EXPECT_FALSE(tab().install_pack_check->isChecked());
  EXPECT_FALSE(tab().set_game_language_check->isEnabled());
  tab().install_pack_check->setChecked(true);
  // Setting the game language is offered only together with installing the pack, so this box
  // follows the one above without a new window.
  EXPECT_TRUE(tab().set_game_language_check->isEnabled());
  tab().set_game_language_check->setChecked(true);
  tab().rewrite_inline_quests_check->setChecked(true);
  tab().quest_language_keys_check->setChecked(true);
  const AppConfig stored = saved_config();
  EXPECT_EQ(stored.at("install_pack"), json::Value(true));
  EXPECT_EQ(stored.at("set_game_language"), json::Value(true));
  EXPECT_EQ(stored.at("rewrite_inline_quests"), json::Value(true));
  EXPECT_EQ(stored.at("quest_language_keys"), json::Value(true));

  // The next window shows them; the rewrite's tooltip says how to undo it.
  open_window();
  EXPECT_TRUE(tab().rewrite_inline_quests_check->isChecked());
  EXPECT_TRUE(tab().set_game_language_check->isEnabled());
  const gui::ToolTip* tip = gui::ToolTip::of(tab().rewrite_inline_quests_check);
  ASSERT_NE(tip, nullptr);
  EXPECT_TRUE(tip->text().contains("改写这些任务文件"));
  EXPECT_TRUE(tip->text().contains("还原实例"));
  // The keys' option, beside the rewrite: its tooltip tells the two apart.
  EXPECT_TRUE(tab().quest_language_keys_check->isChecked());
  EXPECT_EQ(tab().quest_language_keys_check->parentWidget(), tab().rewrite_inline_quests_check->parentWidget());
  const gui::ToolTip* keys_tip = gui::ToolTip::of(tab().quest_language_keys_check);
  ASSERT_NE(keys_tip, nullptr);
  for (const char* said : {"跟随游戏语言", "汉化旧版任务书（改写任务文件）", "kubejs/assets/varnel_quests/lang/en_us.json"})
    EXPECT_TRUE(keys_tip->text().contains(QString::fromUtf8(said))) << said;
}

TEST_F(MainControlTest, SourceOptionsBesideThePacksAreOnByDefaultAndStored) {
  open_window();
  EXPECT_TRUE(tab().translate_books_check->isChecked());
  EXPECT_TRUE(tab().carry_community_files_check->isChecked());
  EXPECT_EQ(tab().carry_community_files_check->text(), "采用汉化包中的书籍与贴图");
  // Both boxes are on by default, so the test turns them off. A stored true could not be told
  // apart from a missing entry that falls back to the default.
  tab().translate_books_check->setChecked(false);
  tab().carry_community_files_check->setChecked(false);
  EXPECT_EQ(saved_config().at("translate_books"), json::Value(false));
  EXPECT_EQ(saved_config().at("carry_community_files"), json::Value(false));
  open_window();
  EXPECT_FALSE(tab().translate_books_check->isChecked());
  EXPECT_FALSE(tab().carry_community_files_check->isChecked());
}

// "还原实例" is enabled only when there is something to undo; it lists what
// will be undone and asks, No being the default; on yes, every change
// Varnel recorded is undone.
TEST_F(MainControlTest, RestoreButtonListsWhatItUndoesAndAsksWithNoAsDefault) {
  RecordingPrompter prompts;
  const fs::path inst = work_.path() / "instance";
  const fs::path plain = work_.path() / "plain";
  fs::create_directories(plain / "mods");
  write_file(inst / "options.txt", "lang:en_us\n");
  write_file(inst / "config/kept.snbt", "original");
  {
    // Prepares one file for each outcome of a restore: options.txt existed and is changed, the
    // pack is new, and kept.snbt is changed again below. The scope ends the recording before the
    // window looks at the folder.
    instance::InstanceChanges changes(inst);
    ASSERT_TRUE(instance::install_in_options(changes, "pack.zip", true));
    ASSERT_TRUE(changes.write_file("resourcepacks/pack.zip", "zip"));
    ASSERT_TRUE(changes.write_file("config/kept.snbt", "varnel"));
  }
  write_file(inst / "config/kept.snbt", "the player's fix");  // changed since Varnel wrote it
  open_window();

  // Nothing to undo: an empty field, a game folder without a record.
  EXPECT_FALSE(tab().restore_button->isEnabled());
  // The folder exists and even has mods, but nothing was recorded in it, so it offers nothing to
  // undo.
  tab().instance_dir_var->setText(QString::fromStdString(plain.string()));
  EXPECT_FALSE(tab().restore_button->isEnabled());

  tab().instance_dir_var->setText(QString::fromStdString(inst.string()));
  ASSERT_TRUE(tab().restore_button->isEnabled());
  prompts.answer = false;
  tab().restore_button->click();
  ASSERT_EQ(prompts.shown().size(), 1u);
  // This and q refer to an element of the prompter's vector. They may be read only up to the
  // second click, which appends another question and can move the elements.
  const auto& asked = prompts.shown()[0];
  EXPECT_EQ(asked.kind, gui::MessageKind::kQuestion);
  EXPECT_EQ(asked.title, "还原实例");
  EXPECT_EQ(asked.default_answer, gui::DefaultAnswer::kNo);
  const auto native = [](const char* p) { return QDir::toNativeSeparators(QString::fromUtf8(p)); };
  const QString& q = asked.message;
  // Each group is announced with its count and followed by its files, indented and in the
  // platform's notation. The prepared instance has exactly one file in each group.
  EXPECT_TRUE(q.contains("放回原来的文件（1 个）：\n    " + native("options.txt"))) << q.toStdString();
  EXPECT_TRUE(q.contains("删除 Varnel 添加的文件（1 个）：\n    " + native("resourcepacks/pack.zip"))) << q.toStdString();
  EXPECT_TRUE(q.contains("保留不动（Varnel 写入后又被改动过，不会覆盖）（1 个）：\n    " + native("config/kept.snbt")))
      << q.toStdString();
  EXPECT_TRUE(q.contains(QDir::toNativeSeparators(QString::fromStdString(inst.string()))));
  EXPECT_TRUE(fs::exists(inst / ".varnel"));  // "否": nothing happened
  EXPECT_EQ(read_file(inst / "options.txt").find("pack.zip") != std::string::npos, true);

  prompts.answer = true;
  // The second click asks again, so the plan is made from the state of the files at that moment.
  tab().restore_button->click();
  EXPECT_EQ(read_file(inst / "options.txt"), "lang:en_us\n");
  // The file was edited after it was recorded, so neither the version written by the run nor the
  // original may replace it.
  EXPECT_EQ(read_file(inst / "config/kept.snbt"), "the player's fix");
  // The folder came into being only for the added pack, so it has to go along with its last file.
  EXPECT_FALSE(fs::exists(inst / "resourcepacks"));
  EXPECT_FALSE(fs::exists(inst / ".varnel"));
  EXPECT_EQ(tab().status_label->text(),
            "实例已还原：恢复 1 个文件，删除 1 个 Varnel 添加的文件；1 个之后被改动过的文件保持原样。");
  ASSERT_TRUE(spin_until([&] {
    const auto lines = pane_texts(tab());
    // The log line spells the path with the platform's separators, so the expected text converts
    // it in the same way.
    return std::find(lines.begin(), lines.end(), "已删除 Varnel 添加的文件: " +
                                                      QString::fromStdString(fs::path("resourcepacks/pack.zip").make_preferred().string())) != lines.end();
  }));
  // Nothing left to undo.
  EXPECT_FALSE(tab().restore_button->isEnabled());
}

// A damaged record: its own message is shown, nothing is asked or changed.
TEST_F(MainControlTest, RestoreShowsADamagedRecordsMessageInsteadOfAsking) {
  RecordingPrompter prompts;
  const fs::path inst = work_.path() / "instance";
  write_file(inst / "options.txt", "lang:en_us\n");
  {
    instance::InstanceChanges changes(inst);
    ASSERT_TRUE(instance::install_in_options(changes, "pack.zip", false));
  }
  // Replaces the record while the backup of options.txt stays in place. The button therefore has a
  // reason to be enabled, yet no plan can be read.
  write_file(inst / ".varnel/manifest.json", "{ not json");
  open_window();
  tab().instance_dir_var->setText(QString::fromStdString(inst.string()));
  ASSERT_TRUE(tab().restore_button->isEnabled());  // backups are there
  std::string expected;
  try {
    // The expected message comes from the same function the button relies on, so the test stays
    // valid when the wording changes.
    instance::plan_restore(inst);
  } catch (const instance::InstanceError& e) {
    expected = e.what();
  }
  // Had plan_restore() not thrown, the text would be empty and the comparison below would say
  // nothing about a damaged record.
  ASSERT_FALSE(expected.empty());
  tab().restore_button->click();
  ASSERT_EQ(prompts.shown().size(), 1u);
  EXPECT_EQ(prompts.shown()[0].kind, gui::MessageKind::kError);
  EXPECT_EQ(prompts.shown()[0].message.toStdString(), expected);
  EXPECT_TRUE(fs::exists(inst / ".varnel/backup/options.txt"));
}

// Never during a run; after it, again when there is something to undo.
TEST_F(MainControlTest, RestoreButtonIsOffDuringARun) {
  const fs::path inst = work_.path() / "instance";
  write_file(inst / "options.txt", "lang:en_us\n");
  {
    instance::InstanceChanges changes(inst);
    ASSERT_TRUE(changes.write_file("resourcepacks/pack.zip", "zip"));
  }
  open_window();
  tab().instance_dir_var->setText(QString::fromStdString(inst.string()));
  EXPECT_TRUE(tab().restore_button->isEnabled());
  tab()._prepare_ui_for_workflow();
  EXPECT_FALSE(tab().restore_button->isEnabled());
  // The added slash changes the text, so the tab looks at the folder again, but it still names the
  // same instance. Having something to undo must not enable the button while a run is under way.
  tab().instance_dir_var->setText(QString::fromStdString(inst.string()) + "/");  // edits during the run
  EXPECT_FALSE(tab().restore_button->isEnabled());
  // Ending the run judges the button again by the path now in the field, which was edited in the
  // meantime.
  tab()._reset_ui_after_workflow(false);
  EXPECT_TRUE(tab().restore_button->isEnabled());
}

// ---------------------------------------------------------- game folder ----

namespace {

// Converts a path to the separators the fields show, so expected and displayed texts compare equal
// on every platform.
QString native(const fs::path& p) { return QDir::toNativeSeparators(QString::fromStdString(p.string())); }

// The added slash makes the comparison stop at a folder boundary: with /w/.minecraft as dir,
// /w/.minecraft/x is inside and /w/.minecraft-old/x is not. The folder itself does not count as
// inside.
bool inside(const QString& path, const fs::path& dir) {
  const QString d = QDir::cleanPath(QString::fromStdString(dir.string()));
  return QDir::cleanPath(QDir::fromNativeSeparators(path)).startsWith(d + "/");
}

}  // namespace

TEST_F(MainControlTest, GameFolderComesFirstAndSaysWhereLaunchersKeepIt) {
  open_window();
  root_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(root_.get()));
  // The widgets may sit in different containers, so their own y values cannot be compared; mapping
  // all of them to the tab's frame gives them a common origin.
  const auto y = [&](QWidget* w) { return w->mapTo(tab().frame, QPoint(0, 0)).y(); };
  EXPECT_LT(y(tab().instance_dir_var), y(tab().game_info_label));
  EXPECT_LT(y(tab().game_info_label), y(tab().mods_dir_var));
  EXPECT_LT(y(tab().mods_dir_var), y(tab().packs_listbox));
  EXPECT_LT(y(tab().packs_listbox), y(tab().output_dir_var));
  EXPECT_LT(y(tab().output_dir_var), y(tab().rewrite_inline_quests_check));

  QLabel* label = nullptr;
  for (QLabel* l : tab().frame->findChildren<QLabel*>())
    if (l->text() == "游戏文件夹（版本/实例）:") label = l;
  ASSERT_NE(label, nullptr);
  // horizontalAdvance() is the width the text needs in the label's font.
  EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()));  // not cut
  const gui::ToolTip* tip = gui::ToolTip::of(label);
  ASSERT_NE(tip, nullptr);
  for (const char* launcher : {"HMCL", "PCL", "Prism", "CurseForge", "versions", ".minecraft"})
    EXPECT_TRUE(tip->text().contains(launcher)) << launcher;

  EXPECT_EQ(tab().rewrite_inline_quests_check->text(), "汉化旧版任务书（改写任务文件）");
  EXPECT_EQ(tab().quest_language_keys_check->text(), "汉化旧版任务书（语言键，随游戏语言切换）");
}

// Typed or chosen, the game folder fills the Mods folder (from the folder
// that holds the game's files: a Prism root gives its .minecraft) and
// proposes an output folder outside it; whatever the user typed last wins.
TEST_F(MainControlTest, GameFolderFillsTheModsAndOutputFoldersAndTheLastTypedWins) {
  ScopedHome home(work_.path() / "home");
  const fs::path hmcl = work_.path() / ".minecraft/versions/ATM10";
  const fs::path prism = work_.path() / "PrismLauncher/instances/天空整合包";
  // Never created on disk: a path typed into the Mods field is kept whether or not it exists.
  const fs::path own_mods = work_.path() / "my mods";
  fs::create_directories(hmcl / "mods");
  fs::create_directories(prism / ".minecraft/mods");
  write_file(prism / "mmc-pack.json", R"({"components":[{"uid":"net.minecraft","version":"1.21.1"}]})");
  open_window();
  QLineEdit* game = tab().instance_dir_var;
  QLineEdit* mods = tab().mods_dir_var;
  QLineEdit* out = tab().output_dir_var;

  game->setText(native(hmcl));
  // Read right after setText(), without spinning, so the fields have to be filled while the edit
  // is being handled.
  EXPECT_EQ(mods->text(), native(hmcl / "mods"));
  EXPECT_TRUE(out->text().endsWith("ATM10 汉化")) << out->text().toStdString();
  EXPECT_FALSE(inside(out->text(), work_.path() / ".minecraft")) << out->text().toStdString();
  EXPECT_EQ(SettingsStore::instance().settings().mods_dir, native(hmcl / "mods").toStdString());

  // A Prism instance root: its .minecraft holds the game; the proposal follows.
  game->setText(native(prism));
  EXPECT_EQ(mods->text(), native(prism / ".minecraft/mods"));
  EXPECT_EQ(out->text(), gui::TabMainControl::default_output_for(prism / ".minecraft"));
  // The folder that holds the game is called .minecraft here, yet the proposal bears the name of
  // the instance folder around it.
  EXPECT_TRUE(out->text().endsWith("天空整合包 汉化")) << out->text().toStdString();
  EXPECT_FALSE(inside(out->text(), work_.path() / "PrismLauncher")) << out->text().toStdString();
  EXPECT_EQ(game->text(), native(prism));  // the field keeps what was typed
  EXPECT_EQ(*tab().game_folder(), prism / ".minecraft");
  EXPECT_TRUE(tab().game_info_label->text().startsWith("使用其中的 .minecraft 文件夹"))
      << tab().game_info_label->text().toStdString();

  // The user's own Mods and output folders, typed after: kept, the game folder too.
  mods->setText(native(own_mods));
  // From this edit on the output folder belongs to the user, and no later game folder may propose
  // another.
  out->setText(native(work_.path() / "packs"));
  EXPECT_EQ(game->text(), native(prism));
  EXPECT_EQ(mods->text(), native(own_mods));

  // The game folder typed again wins over the Mods folder typed before it;
  // the user's output folder stays.
  game->setText(native(hmcl));
  EXPECT_EQ(mods->text(), native(hmcl / "mods"));
  EXPECT_EQ(out->text(), native(work_.path() / "packs"));

  // Half typed: not a game folder yet, so the Mods folder it filled is emptied.
  game->setText(native(hmcl.parent_path() / "AT"));
  // The Mods text had come from the game folder and not from the user, so a stale path must not
  // stay behind while the new one is incomplete.
  EXPECT_EQ(mods->text(), "");
  game->setText(native(hmcl));
  EXPECT_EQ(mods->text(), native(hmcl / "mods"));
  // Clearing the game folder leaves the others as they are.
  game->clear();
  EXPECT_EQ(mods->text(), native(hmcl / "mods"));
  EXPECT_EQ(out->text(), native(work_.path() / "packs"));
  const AppConfig stored = saved_config();
  EXPECT_EQ(stored.at("mods_dir").as_string(), native(hmcl / "mods").toStdString());
  EXPECT_EQ(stored.at("instance_dir").as_string(), "");
}

// The version found in the game folder and where it came from, read off
// the GUI thread; a folder that is no game folder says so.
TEST_F(MainControlTest, GameFolderShowsTheVersionFoundAndWhereItCameFrom) {
  const fs::path prism = work_.path() / "Prism/instances/Pack";
  fs::create_directories(prism / ".minecraft/mods");
  // The loader stands before the game on purpose: taking the first version in the list would give
  // 21.1.77 instead of 1.21.1.
  write_file(prism / "mmc-pack.json",
             R"({"components":[{"uid":"net.neoforged","version":"21.1.77"},{"uid":"net.minecraft","version":"1.21.1"}]})");
  const fs::path empty = work_.path() / "empty";
  fs::create_directories(empty);
  open_window();
  QLabel* info = tab().game_info_label;
  EXPECT_TRUE(info->text().startsWith("未填写")) << info->text().toStdString();

  tab().instance_dir_var->setText(native(prism));
  // The source text is taken from the detection itself, so the test does not fix its wording; the
  // version is checked separately against a literal.
  const std::optional<GameVersion> expected = detect_game_version(prism / ".minecraft");
  ASSERT_TRUE(expected);
  EXPECT_EQ(expected->version, "1.21.1");
  ASSERT_TRUE(spin_until([&] { return info->text().contains("1.21.1"); })) << info->text().toStdString();
  EXPECT_EQ(info->text(), "使用其中的 .minecraft 文件夹；游戏版本 1.21.1（来自 " +
                              QString::fromStdString(expected->source) + "）；资源包格式 34");

  tab().instance_dir_var->setText(native(empty));
  EXPECT_TRUE(info->text().contains("不像游戏文件夹")) << info->text().toStdString();
  tab().instance_dir_var->setText(native(work_.path() / "missing"));
  EXPECT_EQ(info->text(), "文件夹不存在。");
  // An answer for the earlier text never overwrites the line.
  QTest::qWait(0);
  QCoreApplication::processEvents();
  EXPECT_EQ(info->text(), "文件夹不存在。");
}

// With only the game folder filled, the start fills the Mods folder and the
// output folder from it instead of refusing.
TEST_F(MainControlTest, StartWithOnlyTheGameFolderDerivesTheModsFolder) {
  ScopedHome home(work_.path() / "home");
  const fs::path prism = work_.path() / "Prism/instances/Pack";
  fs::create_directories(prism / ".minecraft/mods");
  {
    AppConfig c = load_config();
    c.set("instance_dir", prism.string());  // stored, e.g. by the command line
    save_config(c);
  }
  open_window();
  // Opening the window with a stored game folder does not fill the Mods field. This makes the
  // start below responsible for it.
  EXPECT_EQ(tab().mods_dir_var->text(), "");
  tab().start_workflow(PackSettings{{"pack_format", 15}});
  ASSERT_TRUE(spin_until([&] { return tab().start_button->isEnabled(); }));
  EXPECT_EQ(tab().mods_dir_var->text(), native(prism / ".minecraft/mods"));
  EXPECT_EQ(tab().output_dir_var->text(), gui::TabMainControl::default_output_for(prism / ".minecraft"));
  // It started: the empty Mods folder fails inside the run, not at the start check.
  EXPECT_FALSE(tab().status_label->text().startsWith("启动失败")) << tab().status_label->text().toStdString();
  // The derived folder is also stored, so the next window shows the same path that the run used.
  EXPECT_EQ(saved_config().at("mods_dir").as_string(), native(prism / ".minecraft/mods").toStdString());
}

// ------------------------------------------------------------ coverage ----

namespace {
RunReport coverage_sample() {
  RunReport report;
  // The keys are the sum of the three counts, so the share in Chinese is own plus ai over that
  // sum. For mekanism that is 10 of 40, or 25%.
  auto row = [&](const char* name, std::size_t own, std::size_t ai, std::size_t left, bool unreadable = false) {
    NamespaceCoverage ns;
    ns.name = name;
    ns.format = "json";
    ns.english_unreadable = unreadable;
    ns.counts.from_mod_chinese = own;
    ns.counts.from_ai = ai;
    ns.counts.ai_batch_failed = left;
    ns.counts.keys = own + ai + left;
    report.namespaces.push_back(ns);
  };
  row("create", 90, 10, 0);      // 100%
  row("mekanism", 10, 0, 30);    // 25%
  row("ae2", 0, 50, 50);         // 50%
  // No keys at all, so there is no share to work out; the table shows "—" for it and sorts it
  // before the worst share.
  row("phonemod", 0, 0, 0, true);
  return report;
}

// Returns the rows as the user sees them, in the present sort order and without those the filter
// has hidden. Every visible row needs an item in the column.
QStringList column(QTableWidget* table, int col) {
  QStringList out;
  for (int r = 0; r < table->rowCount(); ++r)
    if (!table->isRowHidden(r)) out << table->item(r, col)->text();
  return out;
}
}  // namespace

TEST_F(MainControlTest, CoverageViewIsHiddenUntilARunAndSortsAndFilters) {
  open_window();
  root_->show();
  // isVisible() is false for everything on a notebook page that is not in front, so without this
  // the checks on visibility would fail whatever the view did.
  window_->notebook->setCurrentWidget(coverage().frame);
  EXPECT_FALSE(coverage().coverage_group->isVisible());
  EXPECT_TRUE(coverage().empty_label->isVisible());
  EXPECT_EQ(coverage().coverage_table->rowCount(), 0);

  coverage().show_coverage(coverage_sample(), QString());
  EXPECT_TRUE(coverage().coverage_group->isVisible());
  EXPECT_FALSE(coverage().empty_label->isVisible());
  EXPECT_FALSE(coverage().instance_label->isVisible());  // a run without an instance
  EXPECT_EQ(coverage().coverage_group->title(), "覆盖率");
  QTableWidget* table = coverage().coverage_table;
  using C = gui::TabCoverage;
  // Worst covered first: the unreadable one, then by share.
  EXPECT_EQ(column(table, C::kCoverageName), (QStringList{"phonemod", "mekanism", "ae2", "create"}));
  EXPECT_EQ(column(table, C::kCoveragePercent), (QStringList{"—", "25.0%", "50.0%", "100.0%"}));
  // Sorted by number, not by text: 40 < 100.
  table->sortItems(C::kCoverageKeys, Qt::AscendingOrder);
  EXPECT_EQ(column(table, C::kCoverageKeys), (QStringList{"0", "40", "100", "100"}));
  table->sortItems(C::kCoverageName, Qt::AscendingOrder);
  EXPECT_EQ(column(table, C::kCoverageName), (QStringList{"ae2", "create", "mekanism", "phonemod"}));

  // The filter ignores case: "ME" finds mekanism, the only one of the four names that contains
  // these letters.
  coverage().coverage_filter->setText("ME");
  EXPECT_EQ(column(table, C::kCoverageName), (QStringList{"mekanism"}));
  coverage().coverage_filter->setText("");
  EXPECT_EQ(column(table, C::kCoverageName).size(), 4);

  // No page written (write_report off): nothing to open.
  EXPECT_FALSE(coverage().open_report_button->isEnabled());
  EXPECT_EQ(coverage().open_report_button->text(), "打开报告");
}

// The books column: a mod's book files in Chinese out of those a pack can
// give, "—" without books; the line below the table sums up every book.
TEST_F(MainControlTest, CoverageViewShowsEachModsBooks) {
  open_window();
  root_->show();
  window_->notebook->setCurrentWidget(coverage().frame);
  RunReport report = coverage_sample();
  BookCounts guide;
  // The five files are 2 community, 1 AI, 1 English and 1 that cannot be replaced; the stale one
  // is no sixth file. The last kind leaves the total, so the cell reads 2 + 1 of 5 - 1, which is
  // 3/4.
  guide.files = 5;
  guide.from_community = 2;
  guide.from_ai = 1;
  guide.english = 1;
  guide.not_replaceable = 1;
  guide.stale = 1;
  std::vector<BookCoverage> books = {BookCoverage{"patchouli", "create", "manual", guide, {}}};
  BookCounts keys;
  // All three files use language keys, so this book adds nothing to either side of the share. The
  // mod still shows 3/4, and the three appear only in the summary line.
  keys.files = keys.language_keys = 3;
  books.push_back(BookCoverage{"guideme", "create", "guide", keys, {}});
  report.content = {books_coverage(books)};
  coverage().show_coverage(report, QString());
  using C = gui::TabCoverage;
  QTableWidget* table = coverage().coverage_table;
  table->sortItems(C::kCoverageName, Qt::AscendingOrder);
  // Sorted by name the rows are ae2, create, mekanism and phonemod, which is why create's books
  // are looked up in row 1 here and below.
  EXPECT_EQ(column(table, C::kCoverageBooks), (QStringList{"—", "3/4", "—", "—"}));
  EXPECT_TRUE(table->item(1, C::kCoverageBooks)->toolTip().contains("create:manual (Patchouli)：5 个文件"));
  EXPECT_TRUE(coverage().instance_label->isVisible());
  EXPECT_EQ(coverage().instance_label->text(),
            "指南书 2 本：3/4 个文件有中文（社区汉化 2，AI 翻译 1，保持英文 1，社区汉化已过时 1）；"
            "另有 3 个使用语言键、1 个无法由资源包替换");
  // A mod whose books the pack cannot give in Chinese says why.
  books.erase(books.begin());
  report.content = {books_coverage(books)};
  coverage().show_coverage(report, QString());
  table->sortItems(C::kCoverageName, Qt::AscendingOrder);
  EXPECT_EQ(table->item(1, C::kCoverageBooks)->text(), "语言键");
}

// Any content source's rows land in their mod's cell and its lines under the
// table, with nothing in the window that knows the source.
TEST_F(MainControlTest, CoverageViewShowsAnyContentSource) {
  open_window();
  root_->show();
  window_->notebook->setCurrentWidget(coverage().frame);
  RunReport report = coverage_sample();
  ContentCoverage menus;
  menus.title = "菜单文本";
  CoverageRow title;
  title.ns = "ae2";
  title.name = "title.json";
  title.kind = "菜单";
  title.share_total = 4;
  title.share_chinese = 1;
  title.detail = "4 条文本";
  CoverageRow fixed = title;
  fixed.name = "fixed.json";
  // With a total of zero the row has no part in the share, so the cell stays at 1/4, but it still
  // gets its line in the tooltip. Its own text for this situation is used only when no row of the
  // mod has a share.
  fixed.share_total = fixed.share_chinese = 0;
  fixed.no_share_text = "不可替换";
  CoverageRow loose;  // of no mod: in no cell
  loose.name = "config/menu";
  // These nine would show up in some cell if a row without a namespace were assigned to a mod.
  loose.share_total = 9;
  menus.rows = {title, fixed, loose};
  menus.window_lines = {"菜单文本 2 个文件", "另一行"};
  report.content = {menus};
  coverage().show_coverage(report, QString());
  using C = gui::TabCoverage;
  QTableWidget* table = coverage().coverage_table;
  // The column is named by the source's title, so the window needs no text of its own for it.
  EXPECT_EQ(table->horizontalHeaderItem(C::kCoverageContent)->text(), "菜单文本");
  table->sortItems(C::kCoverageName, Qt::AscendingOrder);
  EXPECT_EQ(column(table, C::kCoverageContent), (QStringList{"1/4", "—", "—", "—"}));
  EXPECT_EQ(table->item(0, C::kCoverageContent)->toolTip(),
            "ae2:title.json (菜单)：4 条文本\nae2:fixed.json (菜单)：4 条文本");
  EXPECT_EQ(coverage().instance_label->text(), "菜单文本 2 个文件\n另一行");
  // Only rows a pack cannot give: why, in place of a share.
  menus.rows = {fixed};
  report.content = {menus};
  coverage().show_coverage(report, QString());
  table->sortItems(C::kCoverageName, Qt::AscendingOrder);
  EXPECT_EQ(table->item(0, C::kCoverageContent)->text(), "不可替换");
}

// Equal shares keep the report's order (more keys first, then the name),
// whatever order the header's own sort left the rows in.
TEST_F(MainControlTest, CoverageTiesFollowTheReportsOrder) {
  open_window();
  root_->show();
  RunReport report;
  for (const auto& [name, keys] : std::vector<std::pair<const char*, std::size_t>>{
           {"waystones", 10}, {"woodwevegot", 30}, {"yoyos", 10}, {"alpha", 5}}) {
    NamespaceCoverage ns;
    ns.name = name;
    ns.format = "json";
    ns.counts.keys = keys;
    // Every key counts as failed, so all four shares are 0% and only the rule for ties can order
    // the rows.
    ns.counts.ai_batch_failed = keys;  // all 0%
    report.namespaces.push_back(ns);
  }
  using C = gui::TabCoverage;
  // 30 keys come first, then the two with 10 in order of name, then 5. The report lists them in a
  // different order, so leaving the rows as given would not pass.
  const QStringList expected{"woodwevegot", "waystones", "yoyos", "alpha"};
  coverage().show_coverage(report, QString());
  EXPECT_EQ(column(coverage().coverage_table, C::kCoverageName), expected);
  // After the user sorted by name (descending), the next run's view is in
  // the report's order again.
  coverage().coverage_table->sortItems(C::kCoverageName, Qt::DescendingOrder);
  coverage().show_coverage(report, QString());
  EXPECT_EQ(column(coverage().coverage_table, C::kCoverageName), expected);
}

#ifndef _WIN32
// A stand-in opener named xdg-open in `bin` that writes each argument it is
// given on a line of its own to `record`.
void install_recording_opener(const fs::path& bin, const fs::path& record) {
  // The quoted "$@" keeps each argument whole, so a path that was split on the way would show up
  // as several lines. The script depends on PATH for nothing, as the callers reduce PATH to this
  // one folder. The record path sits in single quotes and must not contain one itself.
  write_file(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                   record.string() + "'\n");
  // A freshly written file is not executable, and a program lookup passes over files that are not.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
}

// The report page opens in the system's browser with its path as one argument.
TEST_F(MainControlTest, OpenReportPassesThePageAsOneArgument) {
  RecordingPrompter prompts;
  const fs::path bin = work_.path() / "bin";
  const fs::path record = work_.path() / "args.txt";
  install_recording_opener(bin, record);
  // A shell would split this name at the spaces, run the command in it and drop the quotes. It
  // arrives unchanged only when it is passed straight to the program as one argument.
  const fs::path page = work_.path() / "out $(id) 'q'" / "varnel-report.html";
  write_file(page, "<html/>");

  const QByteArray old_path = qgetenv("PATH");
  qputenv("PATH", QByteArray::fromStdString(bin.string()));
  open_window();
  coverage().show_coverage(coverage_sample(), QString::fromStdString(page.string()));
  EXPECT_TRUE(coverage().open_report_button->isEnabled());
  coverage().open_report_button->click();
  // The script's redirection creates the file before anything is written to it, so its existence
  // alone is not enough; the wait also asks for content.
  ASSERT_TRUE(spin_until([&] { return fs::exists(record) && !read_file(record).empty(); }));
  EXPECT_EQ(read_file(record), page.string() + "\n");
  EXPECT_TRUE(prompts.shown().empty());
  qputenv("PATH", old_path);

  // A page that is gone since: an error box, nothing started.
  fs::remove(page);
  // Calls the handler directly. The page existed when the view was filled, so its presence has to
  // be tested again at the moment of opening.
  coverage()._open_report();
  ASSERT_EQ(prompts.shown().size(), 1u);
  EXPECT_EQ(prompts.shown()[0].title, "打开失败");
}

// A stand-in file manager on PATH records its arguments.
TEST_F(MainControlTest, OpenOutputFolderPassesThePathAsOneArgument) {
  RecordingPrompter prompts;
  const fs::path bin = work_.path() / "bin";
  const fs::path record = work_.path() / "args.txt";
  install_recording_opener(bin, record);
  // Besides spaces and quotes, this name has a semicolon and backquotes, either of which would
  // make a shell run a second command.
  const fs::path folder = work_.path() / "out dir; echo $(id) `x` 'q'";
  fs::create_directories(folder);

  const QByteArray old_path = qgetenv("PATH");
  qputenv("PATH", QByteArray::fromStdString(bin.string()));
  open_window();
  tab().output_dir_var->setText(QString::fromStdString(folder.string()));
  tab()._open_output_dir();
  ASSERT_TRUE(spin_until([&] { return fs::exists(record) && !read_file(record).empty(); }));
  EXPECT_EQ(read_file(record), folder.string() + "\n");
  EXPECT_TRUE(prompts.shown().empty());

  // This folder is never created, so no opener can be found and starting one has to fail.
  qputenv("PATH", QByteArray::fromStdString((work_.path() / "empty").string()));
  tab()._open_output_dir();
  // Put back before the assertions, since a failing ASSERT leaves the test at once and would hand
  // the useless PATH on to the tests after it.
  qputenv("PATH", old_path);
  ASSERT_EQ(prompts.shown().size(), 1u);
  EXPECT_EQ(prompts.shown()[0].title, "打开失败");
  EXPECT_TRUE(prompts.shown()[0].message.startsWith("无法打开文件夹："));
  // Longer than the bare prefix, so the box must also give a reason; which one depends on the
  // system and is not checked.
  EXPECT_GT(prompts.shown()[0].message.size(), QString("无法打开文件夹：").size());
}
#endif

}  // namespace
}  // namespace varnel::testing
