// The AI service tab: masked keys, endpoint, every change kept in memory and
// written a moment later, and no saves while showing stored values.
#include <QLayout>
#include <QLineEdit>
#include <QTest>

#include "gui/custom_widgets.h"
#include "gui/settings_saver.h"
#include "gui/tab_ai_service.h"
#include "gui_test_support.h"
#include "utils/file_utils.h"

namespace varnel::gui {
namespace {

using testing::GuiTest;
using testing::read_config_file;
using testing::SaveCounter;

json::Array strings(std::initializer_list<const char*> items) {
  json::Array out;
  for (const char* s : items) out.emplace_back(s);
  return out;
}

class AiServiceTabTest : public GuiTest {
 protected:
  // The tab belongs to its page, which the test window owns.
  TabAiService* build() { return new TabAiService(&window_); }
};

TEST_F(AiServiceTabTest, ShowsStoredKeysMaskedAndSavesNothing) {
  prepare_config({{"api_keys", strings({"AIzaFirstKey", "sk-second"})},
                  {"api_endpoint", "http://127.0.0.1:9/v1"}});
  SaveCounter saves;
  TabAiService* tab = build();
  EXPECT_EQ(saves.count(), 0);
  EXPECT_EQ(tab->api_keys_text->real_text(), QStringLiteral("AIzaFirstKey\nsk-second"));
  const QString visible = tab->api_keys_text->toPlainText();
  EXPECT_EQ(visible, QString(12, QChar(MaskedTextEdit::kBullet)) + QLatin1Char('\n') +
                         QString(9, QChar(MaskedTextEdit::kBullet)));
  EXPECT_EQ(tab->api_endpoint_entry->text(), QStringLiteral("http://127.0.0.1:9/v1"));
  EXPECT_EQ(tab->frame->layout()->contentsMargins(), QMargins(10, 10, 10, 10));
}

// Typing costs no file write per keystroke: the settings change in memory
// and are written once, about a second after the last change.
TEST_F(AiServiceTabTest, KeystrokesAreHeldInMemoryAndWrittenOnceAfterTheLastOne) {
  prepare_config({{"model", "kept-model"}, {"mods_dir", "/mods"}, {"custom_member", 7}});
  TabAiService* tab = build();
  SaveCounter saves;
  const char* kKey = "AIzaSyDummyKey-28characterss";  // 28 keystrokes
  const QString key = QString::fromLatin1(kKey);
  QTest::keyClicks(tab->api_keys_text, key);
  EXPECT_EQ(stored().at("api_keys"), json::Value(strings({kKey})));
  QTest::keyClick(tab->api_keys_text, Qt::Key_Return);
  QTest::keyClicks(tab->api_keys_text, QStringLiteral("k2"));
  EXPECT_EQ(stored().at("api_keys"), json::Value(strings({kKey, "k2"})));
  EXPECT_FALSE(tab->api_keys_text->toPlainText().contains(QLatin1Char('k')));
  QTest::keyClicks(tab->api_endpoint_entry, QStringLiteral("http://h"));
  EXPECT_EQ(stored().at("api_endpoint"), json::Value("http://h"));
  EXPECT_EQ(saves.count(), 0);  // not one write while typing

  ASSERT_TRUE(wait_until([&saves] { return saves.count() > 0; }));
  SettingsStore::instance().wait_for_saves();
  QTest::qWait(settings_saver::kDelayMs / 2);  // no second write follows
  EXPECT_EQ(saves.count(), 1);

  const std::string file = read_whole_file(CONFIG_FILE_PATH);
  EXPECT_EQ(file.find("AIzaSy"), std::string::npos);
  const json::Object on_disk = read_config_file();
  EXPECT_FALSE(on_disk.contains("api_keys"));
  EXPECT_EQ(on_disk.at("api_endpoint"), json::Value("http://h"));
  EXPECT_EQ(on_disk.at("model"), json::Value("kept-model"));
  EXPECT_EQ(on_disk.at("mods_dir"), json::Value("/mods"));
  EXPECT_EQ(on_disk.at("custom_member"), json::Value(7));
  EXPECT_EQ(load_config().at("api_keys"), json::Value(strings({kKey, "k2"})));
}

TEST_F(AiServiceTabTest, KeysAreTrimmedSplitAndKeptInOrder) {
  TabAiService* tab = build();
  const std::pair<QString, json::Array> cases[] = {
      // A key with spaces, an empty line, a key after a space, a line of spaces.
      {QStringLiteral("  key-one  \n\n key-two\n   "), strings({"key-one", "key-two"})},
      {QString(), json::Array{}},
      {QStringLiteral("same\nsame"), strings({"same", "same"})},
      {QStringLiteral("\u3000full-width-space\u3000\r\nnext\t"), strings({"full-width-space", "next"})},
  };
  for (const auto& [text, expected] : cases) {
    tab->api_keys_text->set_real_text(text);
    const json::Object record = tab->get_and_save_settings();
    EXPECT_EQ(record.at("api_keys"), json::Value(expected)) << text.toStdString();
    EXPECT_EQ(stored().at("api_keys"), json::Value(expected));
    EXPECT_EQ(tab->api_keys_text->real_text(), QString(text).remove(QLatin1Char('\r')));
  }
}

TEST_F(AiServiceTabTest, EndpointOfSpacesIsStoredEmptyAndShiftAloneChangesNothing) {
  prepare_config({{"api_keys", strings({"a"})}, {"api_endpoint", "x"}});
  TabAiService* tab = build();
  tab->api_endpoint_entry->setText(QStringLiteral("   "));
  EXPECT_EQ(stored().at("api_endpoint"), json::Value(""));
  EXPECT_EQ(tab->api_endpoint_entry->text(), QStringLiteral("   "));
  EXPECT_TRUE(SettingsStore::instance().dirty());
  settings_saver::flush();

  // Shift alone changes nothing, so nothing is to be written.
  QTest::keyRelease(tab->api_keys_text, Qt::Key_Shift);
  EXPECT_FALSE(SettingsStore::instance().dirty());
  EXPECT_EQ(stored().at("api_keys"), json::Value(strings({"a"})));

  const json::Object record = tab->get_and_save_settings();
  EXPECT_EQ(record.size(), 2u);
  EXPECT_EQ(record.entry(0).first, "api_keys");
  EXPECT_EQ(record.entry(1).first, "api_endpoint");
}

}  // namespace
}  // namespace varnel::gui
