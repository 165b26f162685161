// The AI service tab: masked keys, endpoint, saving on every key release or
// change, and no saves while showing stored values.
#include <QLayout>
#include <QLineEdit>
#include <QTest>

#include "gui/custom_widgets.h"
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

TEST_F(AiServiceTabTest, EveryKeystrokeIsStoredAndKeysNeverReachTheFileOrTheScreen) {
  prepare_config({{"model", "kept-model"}, {"mods_dir", "/mods"}, {"custom_member", 7}});
  TabAiService* tab = build();
  SaveCounter saves;
  QTest::keyClicks(tab->api_keys_text, QStringLiteral("k1"));
  EXPECT_EQ(saves.count(), 2);
  EXPECT_EQ(stored().at("api_keys"), json::Value(strings({"k1"})));
  QTest::keyClick(tab->api_keys_text, Qt::Key_Return);
  QTest::keyClicks(tab->api_keys_text, QStringLiteral("k2"));
  EXPECT_EQ(saves.count(), 5);
  EXPECT_EQ(stored().at("api_keys"), json::Value(strings({"k1", "k2"})));
  EXPECT_FALSE(tab->api_keys_text->toPlainText().contains(QLatin1Char('k')));

  QTest::keyClicks(tab->api_endpoint_entry, QStringLiteral("http://h"));
  EXPECT_EQ(saves.count(), 5 + 8);
  EXPECT_EQ(stored().at("api_endpoint"), json::Value("http://h"));

  const std::string file = read_whole_file(CONFIG_FILE_PATH);
  EXPECT_EQ(file.find("k1"), std::string::npos);
  const json::Object on_disk = read_config_file();
  EXPECT_FALSE(on_disk.contains("api_keys"));
  EXPECT_EQ(on_disk.at("model"), json::Value("kept-model"));
  EXPECT_EQ(on_disk.at("mods_dir"), json::Value("/mods"));
  EXPECT_EQ(on_disk.at("custom_member"), json::Value(7));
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

TEST_F(AiServiceTabTest, EndpointOfSpacesIsStoredEmptyAndShiftAloneSavesOnce) {
  prepare_config({{"api_keys", strings({"a"})}, {"api_endpoint", "x"}});
  TabAiService* tab = build();
  SaveCounter saves;
  tab->api_endpoint_entry->setText(QStringLiteral("   "));
  EXPECT_EQ(saves.count(), 1);
  EXPECT_EQ(stored().at("api_endpoint"), json::Value(""));
  EXPECT_EQ(tab->api_endpoint_entry->text(), QStringLiteral("   "));

  QTest::keyRelease(tab->api_keys_text, Qt::Key_Shift);
  EXPECT_EQ(saves.count(), 2);
  EXPECT_EQ(stored().at("api_keys"), json::Value(strings({"a"})));

  const json::Object record = tab->get_and_save_settings();
  EXPECT_EQ(record.size(), 2u);
  EXPECT_EQ(record.entry(0).first, "api_keys");
  EXPECT_EQ(record.entry(1).first, "api_endpoint");
}

}  // namespace
}  // namespace varnel::gui
