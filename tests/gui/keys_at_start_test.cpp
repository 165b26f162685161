// The API keys at the window's start: read in the background, so the window
// never waits for the credential store; the keys box says so until they are
// in; a run started before then waits for them; and the keys of an older
// config.json are never lost on the way into the credential store.
//
// The KeysAtStart tests use a credential store in memory that answers when
// the test lets it. The others run against the platform credential store and
// only in the settings that tests/CMakeLists.txt registers them for
// (VARNEL_KEYRING_SCENARIO, as in tests/keychain): "real" (the private keyring
// of scripts/run-tests.sh), "none" (no session bus) and "silent" (a secret
// service that never answers).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTimer>

#include "fake_ai_server.h"
#include "fake_keyring.h"
#include "gui/custom_widgets.h"
#include "gui/tab_ai_service.h"
#include "utils/config_manager.h"
#include "utils/json.h"
#include "utils/keychain_store.h"
#include "window_fixture.h"
#include "zip_builder.h"

#include "gui_test_support.h"

namespace varnel::testing {
namespace {

namespace fs = std::filesystem;
using varnel::gui::testing::start_driven_program;
using namespace std::chrono_literals;

// config.json as an older version left it: the keys in the file, a Mods
// folder with one text to translate, and a loopback endpoint.
void write_old_config(const fs::path& dir, const std::string& endpoint) {
  ZipBuilder()
      .add("assets/alpha/lang/en_us.json", R"({"item.alpha.apple": "Apple"})")
      .write(dir / "Mods" / "alpha-1.0.jar");
  json::Object c;
  c.set("api_keys", json::Array{"file-key-1", "file-key-2"});
  c.set("api_endpoint", endpoint);
  c.set("model", "test-model");
  c.set("prompt", "{input_texts}");
  c.set("ai_max_retries", 1);
  c.set("ai_retry_interval", 0);
  c.set("mods_dir", (dir / "Mods").string());
  c.set("output_dir", (dir / "out").string());
  write_file(dir / "config.json", json::to_pretty_text(json::Value(std::move(c)), "\n"));
}

json::Object config_file(const fs::path& dir) {
  return json::parse(read_file(dir / "config.json")).as_object();
}

const json::Value kFileKeys(json::Array{"file-key-1", "file-key-2"});

// The bearer credentials of the chat requests the server saw.
std::vector<std::string> keys_used(const FakeAiServer& server) {
  std::vector<std::string> keys;
  for (const RecordedRequest& r : server.chat_requests()) keys.push_back(r.header("authorization").value_or(""));
  return keys;
}

class KeysTest : public WindowTest {
 protected:
  void TearDown() override {
    // A read still under way must not finish inside the next test.
    if (keyring_) keyring_->release();
    wait_for_keys();
    WindowTest::TearDown();
    install_credential_store(nullptr);
  }

  // Presses the start button and answers the run dialog with "current".
  void start_run() {
    QTimer::singleShot(0, [] {
      QWidget* d = QApplication::activeModalWidget();
      ASSERT_NE(d, nullptr);
      d->findChild<QPushButton*>("ok_button")->click();
    });
    tab().start_button->click();
  }

  bool run_finished() {
    return spin_until([&] {
      const auto lines = pane_texts(tab());
      return tab().start_button->isEnabled() && !lines.empty() &&
             (lines.back() == "流程执行完毕！资源包已生成" || lines.back() == "流程因错误中断");
    }, 120s);
  }

  gui::TabAiService& service_tab() { return *window_->ai_service_tab; }

  std::shared_ptr<FakeKeyring> keyring_;
};

using KeysAtStart = KeysTest;

TEST_F(KeysAtStart, TheWindowDoesNotWaitAndARunStartedBeforeTheKeysWaitsForThem) {
  FakeAiServer server;
  server.set_handler(FakeAiServer::translating([](const std::string& t) { return "译" + t; }));
  write_old_config(work_.path(), server.base_url());
  keyring_ = std::make_shared<FakeKeyring>();
  keyring_->value = "entry-key";
  keyring_->held = true;  // the credential store has not answered yet
  install_credential_store(keyring_);
  read_keys_in_background();

  open_window();
  root_->show();
  EXPECT_TRUE(service_tab().keys_loading());
  EXPECT_TRUE(service_tab().api_keys_text->isReadOnly());
  EXPECT_EQ(service_tab().api_keys_text->placeholderText(), "正在读取密钥…");
  EXPECT_EQ(service_tab().api_keys_text->real_text(), "");

  start_run();
  EXPECT_FALSE(tab().start_button->isEnabled());
  EXPECT_EQ(tab().status_label->text(), "正在读取密钥…");
  QTest::qWait(50);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(tab().status_label->text(), "正在读取密钥…");
  EXPECT_EQ(config_file(work_.path()).at("api_keys"), kFileKeys);  // not yet safe elsewhere

  keyring_->release();
  ASSERT_TRUE(run_finished()) << tab().status_label->text().toStdString();
  EXPECT_EQ(tab().status_label->text(), "流程执行完毕！");
  EXPECT_EQ(keys_used(server), std::vector<std::string>{"Bearer entry-key"});
  EXPECT_FALSE(service_tab().keys_loading());
  EXPECT_FALSE(service_tab().api_keys_text->isReadOnly());
  EXPECT_EQ(service_tab().api_keys_text->real_text(), "entry-key");
  // The credential store holds keys, so the old file's copy is dropped.
  EXPECT_FALSE(config_file(work_.path()).contains("api_keys"));
  EXPECT_NE(read_file(work_.path() / "out/assets/alpha/lang/zh_cn.json").find("译Apple"), std::string::npos);
}

TEST_F(KeysAtStart, ARunThatEndsUpWithoutKeysSaysSoInTheStatusLine) {
  FakeAiServer server;
  write_old_config(work_.path(), server.base_url());
  json::Object c = config_file(work_.path());
  c.erase("api_keys");
  // A public endpoint: one on this computer would run without a key.
  c.set("api_endpoint", "https://api.example.com/v1");
  write_file(work_.path() / "config.json", json::to_pretty_text(json::Value(std::move(c)), "\n"));
  keyring_ = std::make_shared<FakeKeyring>();
  keyring_->held = true;
  install_credential_store(keyring_);
  read_keys_in_background();
  open_window();

  start_run();
  keyring_->release();
  ASSERT_TRUE(run_finished()) << tab().status_label->text().toStdString();
  EXPECT_EQ(tab().status_label->text(), "流程执行完毕！（未设置 API 密钥，已跳过 AI 翻译）");
  const auto lines = pane_texts(tab());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "未提供API密钥或没有待翻译内容，跳过AI翻译阶段。"), lines.end());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(KeysAtStart, ARunOnAModelServerOnThisComputerTranslatesWithoutAKey) {
  FakeAiServer server;
  server.set_handler(FakeAiServer::translating([](const std::string& t) { return "译" + t; }));
  write_old_config(work_.path(), server.base_url());
  json::Object c = config_file(work_.path());
  c.erase("api_keys");
  write_file(work_.path() / "config.json", json::to_pretty_text(json::Value(std::move(c)), "\n"));
  keyring_ = std::make_shared<FakeKeyring>();
  keyring_->held = true;
  install_credential_store(keyring_);
  read_keys_in_background();
  open_window();

  start_run();
  keyring_->release();
  ASSERT_TRUE(run_finished()) << tab().status_label->text().toStdString();
  EXPECT_EQ(tab().status_label->text(), "流程执行完毕！");
  ASSERT_FALSE(server.chat_requests().empty());
  for (const auto& r : server.chat_requests()) EXPECT_FALSE(r.header("authorization"));
  EXPECT_NE(read_file(work_.path() / "out/assets/alpha/lang/zh_cn.json").find("译Apple"), std::string::npos);
}

// ---- against the platform credential store ----

std::string scenario() {
  const char* v = std::getenv("VARNEL_KEYRING_SCENARIO");
  return v ? v : "";
}

#define REQUIRE_SCENARIO(name)                                                              \
  do {                                                                                      \
    if (scenario() != name) GTEST_SKIP() << "runs only with VARNEL_KEYRING_SCENARIO=" name; \
  } while (0)

// A service name no other run and no real installation uses.
std::string fresh_service() {
  static std::random_device rd;
  return "varnel-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
}

#ifdef VARNEL_GUI_EXE
// Starts the real program in dir, waits until it shows the keys, closes it
// without any edit; returns its output.
std::string open_and_close_program(const fs::path& dir) {
  write_file(dir / "driver.txt", "wait-window\nwait-keys\nclose\n");
  QProcess program;
  start_driven_program(program, dir);
  EXPECT_TRUE(program.waitForStarted(30000));
  const bool ended = program.waitForFinished(120000);
  const std::string output = program.readAll().toStdString();
  if (!ended) program.kill();
  EXPECT_TRUE(ended) << output;
  EXPECT_EQ(program.exitCode(), 0) << output;
  EXPECT_NE(output.find("done: close"), std::string::npos) << output;
  return output;
}

// No credential store to move them to: the program started and closed
// without edits leaves the old file's keys where they are.
void check_program_keeps_the_file_keys(const fs::path& dir) {
  write_old_config(dir, "http://127.0.0.1:9/v1");
  open_and_close_program(dir);
  EXPECT_EQ(config_file(dir).at("api_keys"), kFileKeys);
}
#endif  // VARNEL_GUI_EXE

using KeysNoSessionBus = KeysTest;
using KeysSilentService = KeysTest;

#ifdef VARNEL_GUI_EXE
TEST_F(KeysNoSessionBus, ProgramStartedAndClosedKeepsTheFileKeys) {
  REQUIRE_SCENARIO("none");
  check_program_keeps_the_file_keys(work_.path());
}

TEST_F(KeysSilentService, ProgramStartedAndClosedKeepsTheFileKeys) {
  REQUIRE_SCENARIO("silent");
  check_program_keeps_the_file_keys(work_.path());
}
#endif  // VARNEL_GUI_EXE

TEST_F(KeysSilentService, ARunStartedAtOnceWaitsAndUsesTheFileKeys) {
  REQUIRE_SCENARIO("silent");
  FakeAiServer server;
  server.set_handler(FakeAiServer::translating([](const std::string& t) { return "译" + t; }));
  write_old_config(work_.path(), server.base_url());
  install_keychain_credential_store(fresh_service());
  read_keys_in_background();
  open_window();
  root_->show();

  start_run();
  ASSERT_TRUE(run_finished()) << tab().status_label->text().toStdString();
  EXPECT_EQ(tab().status_label->text(), "流程执行完毕！");
  EXPECT_EQ(keys_used(server), std::vector<std::string>{"Bearer file-key-1"});
  EXPECT_EQ(service_tab().api_keys_text->real_text(), "file-key-1\nfile-key-2");
  EXPECT_EQ(config_file(work_.path()).at("api_keys"), kFileKeys);
}

using KeysRealKeyring = KeysTest;

TEST_F(KeysRealKeyring, WindowStartedAndClosedMovesTheFileKeysIntoTheKeyring) {
  REQUIRE_SCENARIO("real");
  if (std::getenv("VARNEL_TEST_KEYRING") == nullptr)
    GTEST_SKIP() << "no test keyring: run through scripts/run-tests.sh (make test)";
  const std::string service = fresh_service();
  write_old_config(work_.path(), "http://127.0.0.1:9/v1");
  install_keychain_credential_store(service);
  read_keys_in_background();
  open_window();
  ASSERT_TRUE(spin_until([&] { return !service_tab().keys_loading(); }));
  root_.reset();  // closed without edits

  KeychainCredentialStore keyring(service);
  EXPECT_EQ(keyring.read(), "file-key-1\nfile-key-2");
  EXPECT_FALSE(config_file(work_.path()).contains("api_keys"));
  keyring.remove();
}

}  // namespace
}  // namespace varnel::testing
