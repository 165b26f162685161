// The API keys in the platform credential store, through QtKeychain.
//
// ctest runs this program in three settings (tests/CMakeLists.txt), each
// selecting its own test suite through VARNEL_KEYRING_SCENARIO:
//   real  - the private session bus with an unlocked throw-away keyring that
//           scripts/run-tests.sh starts (it also sets VARNEL_TEST_KEYRING=1);
//   none  - no session bus at all;
//   silent - a session bus whose secret service is started but never answers,
//           as when the keyring daemon waits on an unlock prompt.
// Every run uses a service name of its own, so no real user's entry is touched.
#include "utils/keychain_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <unistd.h>

#include "../utils/config_test_support.h"
#include "test_support.h"
#include "utils/config_manager.h"
#include "utils/credential_store.h"
#include "utils/json.h"
#include "utils/logger_setup.h"

using namespace varnel;
using namespace std::chrono_literals;
using varnel::config_test::CapturedLog;
using varnel::testing::read_file;
using varnel::testing::ScopedWorkDir;
using varnel::testing::write_file;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool in_scenario(const char* name) { return env("VARNEL_KEYRING_SCENARIO") == name; }

#define REQUIRE_SCENARIO(name)                                                          \
  do {                                                                                  \
    if (!in_scenario(name)) GTEST_SKIP() << "runs only with VARNEL_KEYRING_SCENARIO=" name; \
  } while (0)

// A service name no other run and no real installation uses.
std::string fresh_service() {
  static std::random_device rd;
  return "varnel-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
}

json::Array texts(std::initializer_list<const char*> items) {
  json::Array a;
  for (const char* s : items) a.emplace_back(s);
  return a;
}

// What the keyring itself holds, asked through libsecret's command-line tool
// (QtKeychain files the entry under user = entry name, server = service).
std::optional<std::string> secret_tool_lookup(const std::string& service, const std::string& entry) {
  std::string cmd = "timeout 5 secret-tool lookup server '" + service + "' user '" + entry + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  if (status != 0) return std::nullopt;
  return out;
}

class RealKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SCENARIO("real");
    if (env("VARNEL_TEST_KEYRING") != "1")
      GTEST_SKIP() << "no test keyring: run through scripts/run-tests.sh (make test)";
  }
  void TearDown() override {
    install_credential_store(nullptr);
    try {
      KeychainCredentialStore(service).remove();
    } catch (const CredentialStoreError&) {
    }
  }
  const std::string service = fresh_service();
};

TEST_F(RealKeyring, StoresReadsAndReplacesTheEntry) {
  KeychainCredentialStore store(service);
  EXPECT_EQ(store.read(), std::nullopt);

  store.write("key-one\nkey-two");
  EXPECT_EQ(store.read(), "key-one\nkey-two");
  EXPECT_EQ(secret_tool_lookup(service, kKeychainEntry), "key-one\nkey-two");

  store.write("密钥-ü");
  EXPECT_EQ(KeychainCredentialStore(service).read(), "密钥-ü");

  store.write("");  // an empty list: an entry with an empty value, not a missing one
  EXPECT_EQ(store.read(), "");

  store.remove();
  EXPECT_EQ(store.read(), std::nullopt);
}

TEST_F(RealKeyring, SettingsAndKeysSurviveARestart) {
  ScopedWorkDir dir;
  CapturedLog log;
  install_keychain_credential_store(service);

  AppConfig record = load_config();
  EXPECT_EQ(record.at("api_keys"), json::Value(json::Array{}));
  record.set("api_keys", texts({"AIza-first-secret", "AIza-second-secret"}));
  record.set("model", "gemini-2.0-flash");
  save_config(record);

  // A restart: a new store object, and the configuration store's memory of
  // the old one gone. The load runs on a thread without any event loop.
  install_keychain_credential_store(service);
  AppConfig after;
  std::thread([&] { after = load_config(); }).join();
  EXPECT_EQ(after.at("api_keys"), json::Value(texts({"AIza-first-secret", "AIza-second-secret"})));
  EXPECT_EQ(after.at("model").as_string(), "gemini-2.0-flash");

  // Replacing the keys replaces the entry.
  after.set("api_keys", texts({"AIza-third-secret"}));
  save_config(after);
  install_keychain_credential_store(service);
  EXPECT_EQ(load_config().at("api_keys"), json::Value(texts({"AIza-third-secret"})));

  const std::string file = read_file("config.json");
  EXPECT_EQ(file.find("AIza"), std::string::npos);
  EXPECT_EQ(file.find("api_keys"), std::string::npos);
  EXPECT_TRUE(log.messages("WARNING").empty());
  EXPECT_TRUE(log.messages("ERROR").empty());
}

TEST_F(RealKeyring, KeysOfAnOldFileMoveIntoTheKeyring) {
  ScopedWorkDir dir;
  install_keychain_credential_store(service);
  write_file("config.json", R"({"api_keys": ["old-secret"], "model": "m"})");

  AppConfig record = load_config();
  EXPECT_EQ(record.at("api_keys"), json::Value(texts({"old-secret"})));
  save_config(record);

  EXPECT_EQ(read_file("config.json").find("old-secret"), std::string::npos);
  EXPECT_EQ(KeychainCredentialStore(service).read(), "old-secret");

  // From now on the entry wins over whatever a file still says.
  write_file("config.json", R"({"api_keys": ["stale"], "model": "m"})");
  install_keychain_credential_store(service);
  EXPECT_EQ(load_config().at("api_keys"), json::Value(texts({"old-secret"})));
}

// Loads and saves with the keyring out of reach, checking the user-visible
// outcome: keys kept for the process, one warning, keys nowhere on disk or
// on the console.
void check_keys_stay_in_memory(const std::string& warning_fragment) {
  ScopedWorkDir dir;
  setup_logging();  // Varnel.log in the work folder and the console
  CapturedLog log;
  ::testing::internal::CaptureStdout();

  AppConfig record = load_config();
  EXPECT_EQ(record.at("api_keys"), json::Value(json::Array{}));
  record.set("api_keys", texts({"AIza-memory-only-1", "AIza-memory-only-2"}));
  save_config(record);
  AppConfig again = load_config();
  save_config(again);

  flush_logging();
  const std::string console = ::testing::internal::GetCapturedStdout();
  const auto warnings = log.messages("WARNING");
  log::root()->sinks().clear();

  EXPECT_EQ(again.at("api_keys"), json::Value(texts({"AIza-memory-only-1", "AIza-memory-only-2"})));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("无法使用系统凭据存储（", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find(warning_fragment), std::string::npos) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("），API 密钥只保存在内存中，程序退出后不会被记住。")) << warnings[0];
  for (const char* file : {"config.json", "Varnel.log"})
    EXPECT_EQ(read_file(file).find("AIza"), std::string::npos) << file;
  EXPECT_EQ(console.find("AIza"), std::string::npos);
  EXPECT_EQ(read_file("config.json").find("api_keys"), std::string::npos);
}

TEST(NoSessionBus, TheStoreFailsWithAReason) {
  REQUIRE_SCENARIO("none");
  // The first store of the process makes the Qt application object, which
  // must not switch the program to the environment's locale (LC_ALL=C.UTF-8
  // here): number parsing with strtod would change with it.
  const std::string locale_before = std::setlocale(LC_ALL, nullptr);
  KeychainCredentialStore store(fresh_service());
  EXPECT_EQ(std::setlocale(LC_ALL, nullptr), locale_before);
  EXPECT_THROW(store.read(), CredentialStoreError);
  EXPECT_THROW(store.write("k"), CredentialStoreError);
}

TEST(NoSessionBus, KeysAreKeptInMemoryWithOneWarning) {
  REQUIRE_SCENARIO("none");
  install_keychain_credential_store(fresh_service());
  check_keys_stay_in_memory("无法读取系统凭据存储: ");
  install_credential_store(nullptr);
}

TEST(SilentService, EveryCallGivesUpInTime) {
  REQUIRE_SCENARIO("silent");
  KeychainCredentialStore store(fresh_service(), kKeychainEntry, 300ms);
  try {
    store.read();
    ADD_FAILURE() << "a read answered although the service never does";
  } catch (const CredentialStoreError& e) {
    EXPECT_STREQ(e.what(), "系统凭据存储在 300 毫秒内没有响应");
  }
  EXPECT_THROW(store.write("k"), CredentialStoreError);
}

TEST(SilentService, KeysAreKeptInMemoryWithOneWarning) {
  REQUIRE_SCENARIO("silent");
  install_credential_store(std::make_shared<KeychainCredentialStore>(fresh_service(), kKeychainEntry, 300ms));
  check_keys_stay_in_memory("没有响应");
  install_credential_store(nullptr);
}

}  // namespace
