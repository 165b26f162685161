// The AI parameters tab: what it shows, what each edit stores, the number
// boxes, the prompt box and the background model-list fetch.
#include <future>

#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "fake_ai_server.h"
#include "gui/custom_widgets.h"
#include "gui/tab_ai_parameters.h"
#include "services/translation_memory.h"
#include "gui_test_support.h"
#include "utils/settings.h"
#include "utils/text.h"

namespace varnel::gui {
namespace {

using testing::GuiTest;
using testing::read_config_file;
using testing::SaveCounter;
using testing::turn_wheel;
using varnel::testing::FakeAiServer;
using varnel::testing::FakeResponse;

// Builds a JSON array of strings in the order given. Empty strings are kept as entries, which the
// test without a usable key depends on when it stores {"", ""}.
json::Array strings(std::initializer_list<const char*> items) {
  json::Array out;
  for (const char* s : items) out.emplace_back(s);
  return out;
}

// Fixture for the tab's tests. It builds tabs inside the window of GuiTest and ends each test with
// no fetch still running and no replaced fetcher left behind.
class AiParametersTabTest : public GuiTest {
 protected:
  // The order matters. Fetches run in the background, so they must end first; results they posted
  // are then delivered while the base class's members, such as the recording prompter, still
  // exist. The fetcher is static and shared by all tabs, so it is reset last, or one test's fake
  // would answer in the next test.
  ~AiParametersTabTest() override {
    wait_until([] { return TabAiParameters::running_fetches() == 0; });
    QCoreApplication::processEvents();
    TabAiParameters::set_model_fetcher(nullptr);
  }
  // The tab is built under window_, and no test deletes the returned pointer. A second call builds
  // another tab from the configuration as it is then, which is how tests see what a later start
  // would show.
  TabAiParameters* build() { return new TabAiParameters(&window_); }
  // Presses the fetch button and waits until the button is back.
  void fetch(TabAiParameters* tab) {
    // The click must already have disabled the button when it returns, otherwise the wait below
    // would be satisfied at once. A failed ASSERT leaves only this helper, not the test that
    // called it.
    QTest::mouseClick(tab->fetch_models_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until([tab] { return tab->fetch_models_button->isEnabled(); }));
  }
};

TEST_F(AiParametersTabTest, FirstStartShowsTheDefaultsAndSavesNothing) {
  // The file is created before the counter exists, so this write is not counted and a count of 0
  // speaks for the tab alone.
  load_config();  // creates the default file
  SaveCounter saves;
  TabAiParameters* tab = build();
  EXPECT_EQ(saves.count(), 0);
  // The default model list is empty, so there is nothing to choose from, yet the stored model's
  // name is still shown in the disabled menu.
  EXPECT_FALSE(tab->model_option_menu->isEnabled());
  EXPECT_EQ(tab->model_option_menu->shown_text(), QStringLiteral("gemini-flash-latest"));
  EXPECT_FALSE(tab->use_grounding_check->isChecked());
  EXPECT_EQ(tab->ai_batch_size_spin->text(), QStringLiteral("200"));
  EXPECT_EQ(tab->ai_max_threads_spin->text(), QStringLiteral("4"));
  EXPECT_EQ(tab->ai_max_retries_spin->text(), QStringLiteral("3"));
  EXPECT_EQ(tab->ai_retry_interval_spin->text(), QStringLiteral("2"));
  const QString prompt = tab->prompt_text->toPlainText();
  // The box shows the default without its outer white space. This line compares with the constant
  // itself, so it would follow a changed constant; the fixed length on the next line would not.
  EXPECT_EQ(prompt, QString::fromStdString(std::string(text::trim(DEFAULT_PROMPT))));
  EXPECT_EQ(prompt.size(), 214);
  // Filling the box while the tab is built must not count as an edit by the user.
  EXPECT_FALSE(tab->prompt_text->document()->isModified());
  EXPECT_EQ(tab->fetch_models_button->text(), QStringLiteral("获取模型列表"));
  EXPECT_EQ(saves.count(), 0);
}

// A stored value of the wrong type or out of range shows the default (the
// settings table says so once, with a WARNING naming it, when it is read).
// Every setting on the tab is labelled and explained by its row of the
// settings table: the window cannot say something the setting does not do
// (the retries box counts attempts, 0 for no limit).
TEST_F(AiParametersTabTest, LabelsAndTooltipsAreTheSettingsTablesOwn) {
  TabAiParameters* tab = build();
  // A string_view need not end in a zero byte, so its length is passed along with the pointer.
  const auto utf8 = [](std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); };
  // The label before each box: the first of the box's cell.
  const auto label_beside = [](QWidget* box) -> QLabel* {
    // Only direct children count, so a label nested deeper in the cell cannot be taken for the
    // box's own. A cell without labels gives null, which the loop below reports as a failure for
    // that key.
    const QList<QLabel*> labels = box->parentWidget()->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
    return labels.isEmpty() ? nullptr : labels.front();
  };
  const std::pair<NumberSpinBox*, const char*> boxes[] = {{tab->ai_batch_size_spin, "ai_batch_size"},
                                                           {tab->ai_max_threads_spin, "ai_max_threads"},
                                                           {tab->ai_max_retries_spin, "ai_max_retries"},
                                                           {tab->ai_retry_interval_spin, "ai_retry_interval"}};
  for (const auto& [box, key] : boxes) {
    // Each key listed above must name a row of the settings table, because the row is used without
    // a further check.
    const SettingSpec* spec = find_setting(key);
    QLabel* label = label_beside(box);
    ASSERT_NE(label, nullptr) << key;
    EXPECT_EQ(label->text(), utf8(spec->label) + ":") << key;
    ASSERT_NE(ToolTip::of(label), nullptr) << key;
    EXPECT_EQ(ToolTip::of(label)->text(), utf8(spec->help)) << key;
  }
  // The loop compares the window with the table, so it would accept any wording the table has.
  // These two literals fix the wording for the retries box, where the first attempt is included
  // and 0 means no limit.
  EXPECT_EQ(label_beside(tab->ai_max_retries_spin)->text(), QStringLiteral("每批最多尝试次数:"));
  EXPECT_EQ(ToolTip::of(label_beside(tab->ai_max_retries_spin))->text(),
            QStringLiteral("每批最多尝试次数（含第一次），0 为不限"));
  const std::pair<QCheckBox*, const char*> checks[] = {{tab->use_grounding_check, "use_grounding"},
                                                        {tab->use_glossary_check, "use_glossary"}};
  for (const auto& [check, key] : checks) {
    EXPECT_EQ(check->text(), utf8(find_setting(key)->label)) << key;
    ASSERT_NE(ToolTip::of(check), nullptr) << key;
    EXPECT_EQ(ToolTip::of(check)->text(), utf8(find_setting(key)->help)) << key;
  }
  // The labels of the other settings on the tab, each with its tooltip.
  for (const char* key : {"model", "max_batch_chars", "translation_memory_mode", "glossary_path", "glossary_max_terms"}) {
    // The flag is needed because the inner loop skips labels that do not match. Without it, a key
    // whose label is absent from the tab would pass with nothing checked.
    bool found = false;
    for (QLabel* l : tab->frame->findChildren<QLabel*>()) {
      if (l->text() != utf8(find_setting(key)->label) + ":") continue;
      found = true;
      ASSERT_NE(ToolTip::of(l), nullptr) << key;
      EXPECT_EQ(ToolTip::of(l)->text(), utf8(find_setting(key)->help)) << key;
    }
    EXPECT_TRUE(found) << key;
  }
}

TEST_F(AiParametersTabTest, StoredNumbersThatAreNoWholeNumberInRangeShowTheDefault) {
  // Each value breaks the rule differently: 1e300 and -1e300 lie far outside any integer range,
  // 7.9 has a fraction, and "5" is a string although its digits would be a valid interval. None is
  // clamped, rounded or converted; each box shows its default instead.
  prepare_config({{"ai_batch_size", json::parse("1e300")},
                  {"ai_max_threads", json::parse("-1e300")},
                  {"ai_max_retries", json::parse("7.9")},
                  {"ai_retry_interval", "5"}});
  TabAiParameters* tab = build();
  EXPECT_EQ(tab->ai_batch_size_spin->text(), QStringLiteral("200"));
  EXPECT_EQ(tab->ai_max_threads_spin->text(), QStringLiteral("4"));
  EXPECT_EQ(tab->ai_max_retries_spin->text(), QStringLiteral("3"));
  EXPECT_EQ(tab->ai_retry_interval_spin->text(), QStringLiteral("2"));
}

TEST_F(AiParametersTabTest, ShownModelFollowsTheStoredModelThenTheListThenThePlaceholder) {
  // First stage: with neither a model nor a list, the menu has no text of its own and falls back
  // to the placeholder.
  prepare_config({{"model", ""}, {"model_list", json::Array{}}});
  TabAiParameters* tab = build();
  EXPECT_EQ(tab->model_option_menu->shown_text(), QString());
  EXPECT_EQ(tab->model_option_menu->placeholder(), QStringLiteral("请先获取模型"));
  EXPECT_FALSE(tab->model_option_menu->isEnabled());
  // The placeholder is only a hint for the eye. Saving in this state must store an empty model,
  // not the placeholder's words as a model name.
  EXPECT_EQ(tab->get_and_save_settings().at("model"), json::Value(""));
  EXPECT_EQ(stored().at("model"), json::Value(""));

  // Second stage: a list arrives while no model is stored, so its first entry is shown and the
  // menu can be used.
  tab->_update_model_options({QStringLiteral("m-a"), QStringLiteral("m-b")});
  EXPECT_EQ(tab->model_option_menu->shown_text(), QStringLiteral("m-a"));
  EXPECT_TRUE(tab->model_option_menu->isEnabled());

  // Third stage: the stored model is in neither entry of the list {x, y}, and it is still the one
  // shown. The list only supplies the choices.
  prepare_config({{"model", "stored-model"}, {"model_list", strings({"x", "y"})}});
  TabAiParameters* again = build();
  EXPECT_EQ(again->model_option_menu->shown_text(), QStringLiteral("stored-model"));
  EXPECT_EQ(again->model_option_menu->choices(), QStringList({"x", "y"}));
  EXPECT_TRUE(again->model_option_menu->isEnabled());
}

TEST_F(AiParametersTabTest, EachEditStoresTheEightKeysOnly) {
  // mods_dir and api_endpoint are not edited on this tab. They are here to show that its saves
  // leave other settings alone.
  prepare_config({{"model_list", strings({"m1", "m2"})}, {"model", "m1"}, {"mods_dir", "/m"},
                  {"api_endpoint", "kept"}});
  TabAiParameters* tab = build();
  SaveCounter saves;

  tab->use_grounding_check->setChecked(true);
  EXPECT_EQ(stored().at("use_grounding"), json::Value(true));

  // Index 1 is the second entry of {m1, m2}. The signal is emitted by hand, so no popup has to be
  // opened to make the choice.
  emit tab->model_option_menu->activated(1);
  EXPECT_EQ(stored().at("model"), json::Value("m2"));
  EXPECT_EQ(saves.count(), 0);  // held in memory, written a moment later

  const json::Object record = tab->get_and_save_settings();
  std::vector<std::string> keys;
  for (const auto& [k, v] : record) keys.emplace_back(k);
  // Comparing whole vectors checks the order as well as the names. The glossary and translation
  // memory settings are shown on the same tab but are not part of this record.
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "model_list", "prompt", "use_grounding",
                                            "ai_batch_size", "ai_max_threads", "ai_max_retries",
                                            "ai_retry_interval"}));
  EXPECT_EQ(record.at("model_list"), json::Value(strings({"m1", "m2"})));
  // Read from the file rather than from memory. The record has neither of these keys, so a save
  // that wrote the record alone would lose them.
  const json::Object file = read_config_file();
  EXPECT_EQ(file.at("mods_dir"), json::Value("/m"));
  EXPECT_EQ(file.at("api_endpoint"), json::Value("kept"));
}

TEST_F(AiParametersTabTest, NumberBoxesStoreEveryKeystrokeWithinTheirRange) {
  TabAiParameters* tab = build();
  NumberSpinBox* batch = tab->ai_batch_size_spin;
  // Emptying the box also clears the way for the typing below: the digits would otherwise be added
  // to the old number. The former value 200 stays stored in the meantime.
  batch->set_text(QString());  // a non-number: stores nothing
  EXPECT_EQ(stored().at("ai_batch_size"), json::Value(200));
  // The box passes through 5, 50, 500 and 5000. Only the last is above the range, and it is stored
  // as 1000 rather than ignored, unlike text that is no number.
  QTest::keyClicks(batch, QStringLiteral("5000"));  // above the range of 1..1000: its end
  EXPECT_EQ(stored().at("ai_batch_size"), json::Value(1000));

  NumberSpinBox* interval = tab->ai_retry_interval_spin;
  interval->set_text(QString());
  QTest::keyClicks(interval, QStringLiteral("7.9"));  // "7", "7." and "7.9" all read 7
  EXPECT_EQ(stored().at("ai_retry_interval"), json::Value(7));
  // The box now holds "7.9x". An edit that cannot be read is passed over silently, so the 7 from
  // the keystroke before stays stored.
  QTest::keyClicks(interval, QStringLiteral("x"));  // not a number: nothing stored
  EXPECT_EQ(stored().at("ai_retry_interval"), json::Value(7));
  // An explicit save is stricter than a keystroke: with "7.9x" still in the box it must throw, and
  // the message must name the field by its label. Reaching ADD_FAILURE means nothing was thrown.
  try {
    tab->get_and_save_settings();
    ADD_FAILURE() << "a non-number must fail";
  } catch (const SettingsInputError& e) {
    EXPECT_NE(std::string(e.what()).find("重试间隔(秒)"), std::string::npos) << e.what();
  }
  // Removing the "x" leaves "7.9", which reads as 7 again.
  QTest::keyClick(interval, Qt::Key_Backspace);
  EXPECT_EQ(stored().at("ai_retry_interval"), json::Value(7));

  // Arrow keys step within the range, each step stored.
  NumberSpinBox* threads = tab->ai_max_threads_spin;
  // 16 is the upper end of the range, so Up has nowhere to go and 16 stays, while Down gives 15.
  threads->set_number(16);
  QTest::keyClick(threads, Qt::Key_Up);
  EXPECT_EQ(stored().at("ai_max_threads"), json::Value(16));
  QTest::keyClick(threads, Qt::Key_Down);
  EXPECT_EQ(stored().at("ai_max_threads"), json::Value(15));
}

TEST_F(AiParametersTabTest, WheelOverTheModelBoxAndNumberBoxesChangesNothing) {
  // The middle entry of the list is the stored one, so a wheel step in either direction would have
  // a neighbour to move to.
  prepare_config({{"model_list", strings({"a", "b", "c"})}, {"model", "b"}});
  TabAiParameters* tab = build();
  SaveCounter saves;
  turn_wheel(tab->model_option_menu, -1);
  turn_wheel(tab->model_option_menu, 1);
  for (NumberSpinBox* spin : {tab->ai_batch_size_spin, tab->ai_max_threads_spin,
                              tab->ai_max_retries_spin, tab->ai_retry_interval_spin}) {
    turn_wheel(spin, 2);
  }
  EXPECT_EQ(tab->model_option_menu->shown_text(), QStringLiteral("b"));
  EXPECT_EQ(tab->ai_batch_size_spin->text(), QStringLiteral("200"));
  EXPECT_EQ(saves.count(), 0);
}

TEST_F(AiParametersTabTest, PromptEditsAreSavedAndRestoreInsertsTheUntrimmedDefault) {
  prepare_config({{"prompt", "old {input_texts}"}});
  TabAiParameters* tab = build();
  SaveCounter saves;
  // The cursor of a freshly filled box is at the start, so without this move the typed text would
  // land in front of the prompt.
  tab->prompt_text->moveCursor(QTextCursor::End);
  // Two spaces at the end are trimmed away before storing, so the stored prompt is the same as
  // before. The "!" typed next turns them into inner spaces, and from then on they are stored.
  QTest::keyClicks(tab->prompt_text, QStringLiteral("  "));
  EXPECT_EQ(saves.count(), 0);
  EXPECT_EQ(stored().at("prompt"), json::Value("old {input_texts}"));  // trimmed
  QTest::keyClicks(tab->prompt_text, QStringLiteral("!"));
  EXPECT_EQ(stored().at("prompt"), json::Value("old {input_texts}  !"));
  EXPECT_FALSE(tab->prompt_text->document()->isModified());
  // Shift+Enter breaks the line like Enter; a no-break space stays one.
  QTest::keyClick(tab->prompt_text, Qt::Key_Return, Qt::ShiftModifier);
  // QTextDocument::toPlainText() gives an ordinary space for U+00A0, so the expectation below
  // fails if the prompt is stored from that text unchanged.
  QTest::keyClicks(tab->prompt_text, QStringLiteral("\u00a0x"));
  EXPECT_EQ(stored().at("prompt"), json::Value("old {input_texts}  !\n\u00a0x"));

  // Restoring puts the constant into the box as it is, with its leading line break, but stores it
  // trimmed. A tab built afterwards therefore shows the trimmed form.
  QTest::mouseClick(tab->restore_prompt_button, Qt::LeftButton);
  EXPECT_EQ(tab->prompt_text->toPlainText(), QString::fromStdString(DEFAULT_PROMPT));
  EXPECT_TRUE(tab->prompt_text->toPlainText().startsWith(QLatin1Char('\n')));
  EXPECT_EQ(stored().at("prompt"), json::Value(std::string(text::trim(DEFAULT_PROMPT))));

  TabAiParameters* again = build();
  EXPECT_EQ(again->prompt_text->toPlainText(),
            QString::fromStdString(std::string(text::trim(DEFAULT_PROMPT))));
}

TEST_F(AiParametersTabTest, FetchWithoutAKeyShowsAnErrorAndLeavesTheButton) {
  // The list has two entries but no usable key, so checking its size alone would not be enough.
  // The endpoint is left at its default; a server on this computer would need no key.
  prepare_config({{"api_keys", strings({"", ""})}});
  TabAiParameters* tab = build();
  QTest::mouseClick(tab->fetch_models_button, Qt::LeftButton);
  ASSERT_EQ(prompter_.messages.size(), 1u);
  EXPECT_EQ(prompter_.messages[0].kind, MessageKind::kError);
  EXPECT_EQ(prompter_.messages[0].title, QStringLiteral("操作失败"));
  EXPECT_EQ(prompter_.messages[0].text,
            QStringLiteral("请先在“AI 服务”选项卡中输入至少一个有效的API密钥"));
  EXPECT_TRUE(tab->fetch_models_button->isEnabled());
  EXPECT_EQ(tab->fetch_models_button->text(), QStringLiteral("获取模型列表"));
  // The refusal comes before any background work is started, so there is no thread to wait for.
  EXPECT_EQ(TabAiParameters::running_fetches(), 0);
}

TEST_F(AiParametersTabTest, AModelServerOnThisComputerListsItsModelsWithoutAKey) {
  FakeAiServer server;
  server.enqueue(FakeResponse::models({"llama3"}));
  prepare_config({{"api_keys", json::Array{}}, {"api_endpoint", server.base_url()}});
  TabAiParameters* tab = build();
  QTest::mouseClick(tab->fetch_models_button, Qt::LeftButton);
  ASSERT_TRUE(wait_until([tab] { return tab->fetch_models_button->isEnabled(); }));
  ASSERT_EQ(server.request_count(), 1u);
  // Without a key the header must be absent altogether, not sent with an empty token.
  EXPECT_FALSE(server.requests()[0].header("authorization"));
  EXPECT_EQ(tab->current_model_list, QStringList{QStringLiteral("llama3")});
  ASSERT_EQ(prompter_.messages.size(), 1u);
  EXPECT_EQ(prompter_.messages[0].kind, MessageKind::kInfo);
}

TEST_F(AiParametersTabTest, SuccessfulFetchFromTheServerFillsTheListAndStoresIt) {
  FakeAiServer server;
  // Two names carry the prefix "models/", which the tab's list no longer has: "models/gemini-x"
  // becomes "gemini-x". The checks below ask for size and membership because the order is not
  // fixed here.
  server.enqueue(FakeResponse::models({"models/gemini-x", "models/gemini-y", "other"}));
  prepare_config({{"api_keys", strings({"key-1"})}, {"api_endpoint", server.base_url()},
                  {"model", "not-offered"}});
  TabAiParameters* tab = build();
  QString button_text_during_message;
  // Records the button's text at the moment the message appears, which shows afterwards whether
  // the message came before or after the button was restored.
  prompter_.on_message = [&](const auto&) {
    button_text_during_message = tab->fetch_models_button->text();
  };
  QTest::mouseClick(tab->fetch_models_button, Qt::LeftButton);
  EXPECT_FALSE(tab->fetch_models_button->isEnabled());
  EXPECT_EQ(tab->fetch_models_button->text(), QStringLiteral("获取中..."));
  ASSERT_TRUE(wait_until([tab] { return tab->fetch_models_button->isEnabled(); }));

  EXPECT_EQ(tab->fetch_models_button->text(), QStringLiteral("获取模型列表"));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer key-1");
  ASSERT_EQ(tab->current_model_list.size(), 3);
  EXPECT_TRUE(tab->current_model_list.contains(QStringLiteral("gemini-x")));
  EXPECT_TRUE(tab->model_option_menu->isEnabled());
  // The stored model is missing from the fetched list, yet it remains selected and stored. A fetch
  // must not change the user's model on its own.
  EXPECT_EQ(tab->model_option_menu->shown_text(), QStringLiteral("not-offered"));
  json::Array expected;
  // The expected array is taken from the tab's own list, so the stored list must match it in order
  // as well as in content.
  for (const QString& m : tab->current_model_list) expected.emplace_back(m.toStdString());
  EXPECT_EQ(stored().at("model_list"), json::Value(expected));
  EXPECT_EQ(stored().at("model"), json::Value("not-offered"));
  ASSERT_EQ(prompter_.messages.size(), 1u);
  EXPECT_EQ(prompter_.messages[0].kind, MessageKind::kInfo);
  EXPECT_EQ(prompter_.messages[0].title, QStringLiteral("成功"));
  EXPECT_EQ(prompter_.messages[0].text, QStringLiteral("成功获取 3 个模型！列表已保存"));
  // The result is handled before the button comes back.
  EXPECT_EQ(button_text_during_message, QStringLiteral("获取中..."));
}

TEST_F(AiParametersTabTest, EmptyFetchKeepsTheFormerListAndShowsFailure) {
  FakeAiServer server;
  server.enqueue(FakeResponse::models({}));
  // With no model stored, the menu shows the first entry of the list. It would change if the empty
  // answer replaced the former list, so "kept-a" below shows that it did not.
  prepare_config({{"api_keys", strings({"key-1"})}, {"api_endpoint", server.base_url()},
                  {"model", ""}, {"model_list", strings({"kept-a", "kept-b"})}});
  TabAiParameters* tab = build();
  SaveCounter saves;
  fetch(tab);
  ASSERT_EQ(prompter_.messages.size(), 1u);
  EXPECT_EQ(prompter_.messages[0].kind, MessageKind::kError);
  EXPECT_EQ(prompter_.messages[0].title, QStringLiteral("失败"));
  EXPECT_EQ(prompter_.messages[0].text,
            QStringLiteral("未能获取到任何可用模型\n请检查密钥、网络或服务器地址"));
  EXPECT_EQ(tab->current_model_list, QStringList({"kept-a", "kept-b"}));
  EXPECT_EQ(tab->model_option_menu->shown_text(), QStringLiteral("kept-a"));
  EXPECT_EQ(tab->fetch_models_button->text(), QStringLiteral("获取模型列表"));
  EXPECT_EQ(saves.count(), 0);
}

TEST_F(AiParametersTabTest, AFetchWhoseListCannotBeStoredReportsNoSuccess) {
  prepare_config({{"api_keys", strings({"key-1"})}});
  TabAiParameters::set_model_fetcher([](const auto&, const auto&) {
    return std::vector<std::string>{"gemini-a", "gemini-b"};
  });
  TabAiParameters* tab = build();
  // The tab saves its settings as one record, and an unreadable number makes the whole save fail.
  // The fetched names therefore reach the tab's list but not the configuration, and the success
  // message, which says the list was saved, must not appear.
  tab->ai_batch_size_spin->set_text(QStringLiteral("x"));  // no number: nothing can be stored
  SaveCounter saves;
  fetch(tab);
  EXPECT_EQ(tab->current_model_list, QStringList({"gemini-a", "gemini-b"}));
  EXPECT_EQ(saves.count(), 0);
  EXPECT_EQ(stored().at("model_list"), json::Value(json::Array{}));
  EXPECT_TRUE(prompter_.messages.empty());
}

TEST_F(AiParametersTabTest, AFetchThatFailsBeforeAListExistsOnlyBringsTheButtonBack) {
  prepare_config({{"api_keys", strings({"key-1"})}});
  // As when the keys were emptied between the click and the thread's load:
  // the translator refuses them.
  TabAiParameters::set_model_fetcher([](const auto&, const auto&) -> std::vector<std::string> {
    // Thrown inside the fetch, in place of a returned list. It is treated differently from an
    // empty answer: that one shows an error message, this one shows none and only restores the
    // button.
    throw std::runtime_error("至少需要一个有效的API密钥");
  });
  TabAiParameters* tab = build();
  SaveCounter saves;
  fetch(tab);
  EXPECT_TRUE(prompter_.messages.empty());
  EXPECT_EQ(tab->fetch_models_button->text(), QStringLiteral("获取模型列表"));
  EXPECT_EQ(saves.count(), 0);
}

TEST_F(AiParametersTabTest, ResultsPostedAfterTheTabIsGoneDoNothing) {
  prepare_config({{"api_keys", strings({"key-1"})}});
  // The promise is a gate that holds the fetch until the tab has been deleted, so the order under
  // test does not depend on timing. A shared_future is used because the fetcher keeps its own
  // copy, which a plain future does not allow.
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  TabAiParameters::set_model_fetcher([released](const auto&, const auto&) {
    released.wait();
    return std::vector<std::string>{"late-model"};
  });
  TabAiParameters* tab = build();
  QTest::mouseClick(tab->fetch_models_button, Qt::LeftButton);
  // The fetch must be counted as soon as the click returns, even if its thread has hardly started.
  // The fixture's destructor relies on this count to know when it may go on.
  ASSERT_EQ(TabAiParameters::running_fetches(), 1);
  // The tab pointer must not be used from here on. The fetch is still blocked and will finish with
  // nobody left to receive its result.
  delete tab->frame;  // the window closes
  SaveCounter saves;
  go.set_value();
  ASSERT_TRUE(wait_until([] { return TabAiParameters::running_fetches() == 0; }));
  // Delivers whatever the finished fetch may still have queued, so the checks below also cover a
  // result that arrives late.
  QCoreApplication::processEvents();
  EXPECT_TRUE(prompter_.messages.empty());
  EXPECT_EQ(saves.count(), 0);
  EXPECT_EQ(stored().at("model_list"), json::Value(json::Array{}));
}

}  // namespace
}  // namespace varnel::gui

namespace varnel::gui {
namespace {

TEST_F(AiParametersTabTest, ExtraHeightIsSharedEquallyByThePerformanceSlotAndThePrompt) {
  TabAiParameters* tab = build();
  window_.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
  // Two steps up from the number box: first the cell that holds it and its label, then the group
  // of all the performance settings.
  QWidget* perf = tab->ai_batch_size_spin->parentWidget()->parentWidget();
  QWidget* prompt = tab->prompt_text->parentWidget();
  const auto layout_at = [&](int height) {
    // Sets the frame's height directly, then activates the outer layout before the inner one, so
    // the positions are final when they are read. The y values are relative to each widget's own
    // parent.
    tab->frame->setGeometry(0, 0, 800, height);
    QCoreApplication::processEvents();
    tab->frame->layout()->activate();
    perf->parentWidget()->layout()->activate();
    return std::tuple{perf->y(), perf->height(), prompt->y(), prompt->height()};
  };
  const int natural = tab->frame->sizeHint().height();
  const auto [perf_y, perf_h, prompt_y, prompt_h] = layout_at(natural + 40);
  // 200 pixels more than the first layout, so each of the two parts should gain 100. The tolerance
  // of 1 in the checks allows for rounding when a height is halved.
  const auto [perf_y2, perf_h2, prompt_y2, prompt_h2] = layout_at(natural + 240);
  EXPECT_NEAR(prompt_h, prompt->sizeHint().height() + 20, 1);  // half of the 40 extra
  EXPECT_EQ(perf_h, perf->sizeHint().height());
  EXPECT_EQ(perf_h2, perf_h);                  // natural height
  EXPECT_NEAR(perf_y2 - perf_y, 50, 1);        // in the middle of a slot grown by 100
  EXPECT_NEAR(prompt_y2 - prompt_y, 100, 1);
  EXPECT_NEAR(prompt_h2 - prompt_h, 100, 1);   // the other 100
}

TEST_F(AiParametersTabTest, TheMemoryGroupSavesItsModeShowsTheCountAndClearsAfterAYes) {
  // The configured file, with three stored texts.
  const std::filesystem::path file = work_.path() / "memory" / "tm.db";
  // The folder must exist before the memory file is opened inside it.
  std::filesystem::create_directories(file.parent_path());
  TranslationMemory::open(file)->store_batch({{"A", "甲"}, {"B", "乙"}, {"C", "丙"}},
                                             TranslationOrigin{"m", "", ""});
  // The path points the tab at the file filled above instead of the default one, so the 3 in the
  // label can only come from there.
  prepare_config({{"translation_memory_path", json::Value(file.string())},
                  {"translation_memory_mode", "off"}});
  SaveCounter saves;
  TabAiParameters* tab = build();
  EXPECT_EQ(saves.count(), 0);
  EXPECT_EQ(tab->memory_mode_menu->shown_text(), QStringLiteral("关闭"));
  EXPECT_EQ(tab->memory_count_label->text(), QStringLiteral("已保存 3 条"));

  // Choosing a mode stores it, and only it.
  emit tab->memory_mode_menu->activated(1);
  EXPECT_EQ(stored().at("translation_memory_mode"), json::Value("reuse_same_model"));
  EXPECT_EQ(stored().at("translation_memory_path"), json::Value(file.string()));

  // "No" keeps everything; "Yes" empties the memory.
  prompter_.question_answers = {false, true};
  QTest::mouseClick(tab->clear_memory_button, Qt::LeftButton);
  // The file is opened afresh for each count, so the stored texts themselves are checked and not
  // only the label.
  EXPECT_EQ(TranslationMemory::open(file)->count(), 3u);
  EXPECT_EQ(tab->memory_count_label->text(), QStringLiteral("已保存 3 条"));
  QTest::mouseClick(tab->clear_memory_button, Qt::LeftButton);
  EXPECT_EQ(TranslationMemory::open(file)->count(), 0u);
  EXPECT_EQ(tab->memory_count_label->text(), QStringLiteral("已保存 0 条"));
  // Two clicks give two questions and nothing more: clearing is confirmed by the changed label,
  // not by another message.
  ASSERT_EQ(prompter_.messages.size(), 2u);
  EXPECT_EQ(prompter_.messages[0].kind, MessageKind::kQuestion);
  EXPECT_EQ(prompter_.messages[0].title, QStringLiteral("清空翻译记忆"));
}

TEST_F(AiParametersTabTest, WithoutAMemoryFileTheGroupShowsTheDefaultModeAndCreatesNothing) {
  load_config();
  TabAiParameters* tab = build();
  EXPECT_EQ(tab->memory_mode_menu->shown_text(), QStringLiteral("复用已有译文"));
  EXPECT_EQ(tab->memory_count_label->text(), QStringLiteral("已保存 0 条"));
  EXPECT_EQ(tab->clear_memory_button->text(), QStringLiteral("清空翻译记忆…"));
  // Showing a count of 0 must not bring the memory file into being; looking at the tab leaves the
  // folder as it was.
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "translation_memory.db"));
}

}  // namespace
}  // namespace varnel::gui
