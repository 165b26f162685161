#include "utils/config_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "config_test_support.h"
#include "fake_keyring.h"
#include "test_support.h"
#include "utils/credential_store.h"
#include "utils/file_utils.h"
#include "utils/json.h"
#include "utils/logger_setup.h"
#include "utils/text.h"

namespace fs = std::filesystem;
using namespace varnel;
using varnel::config_test::CapturedLog;
using varnel::config_test::kDefaultConfigFile;
using varnel::config_test::kIllFormedLine;
using varnel::config_test::kMissingFileLine;
using varnel::config_test::with_platform_eol;
using varnel::testing::FakeKeyring;
using varnel::testing::read_file;
using varnel::testing::ScopedWorkDir;
using varnel::testing::write_file;

namespace {

const std::vector<std::string> kTableKeys = {
    "api_keys",      "model",          "model_list",           "prompt",
    "api_endpoint",  "use_grounding",  "ai_batch_size",        "ai_max_threads",
    "ai_max_retries", "ai_retry_interval", "max_batch_chars",  "mods_dir", "output_dir",
    "community_pack_paths", "pack_settings_presets", "last_pack_settings",
    "write_report", "check_format_codes", "max_rate_limit_wait", "requests_per_minute",
    "lenient_language_files", "scan_nested_jars", "merge_shared_namespaces", "translate_books", "carry_community_files", "translation_memory_mode",
    "translation_memory_path", "use_glossary", "glossary_path", "glossary_max_terms", "game_assets_dir",
    "instance_dir", "rewrite_inline_quests", "quest_language_keys", "install_pack", "set_game_language", "config_version"};

std::vector<std::string> keys_of(const json::Object& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.emplace_back(k);
  return keys;
}

// The record without api_keys, whose place depends on whether the file had it.
AppConfig without_keys(AppConfig record) {
  record.erase("api_keys");
  return record;
}

json::Array texts(std::initializer_list<const char*> items) {
  json::Array a;
  for (const char* s : items) a.emplace_back(s);
  return a;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) text::decode_one(s, pos);
  return n;
}

class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { install_credential_store(keyring); }
  void TearDown() override { install_credential_store(nullptr); }

  std::string config_text() const { return read_file(dir.path() / "config.json"); }
  std::vector<std::string> dir_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(path_text(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
  }

  ScopedWorkDir dir;
  std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
  CapturedLog log;
};

TEST(ConfigDefaults, PromptAndRecordAreExact) {
  EXPECT_EQ(char_count(DEFAULT_PROMPT), 216u);
  EXPECT_EQ(DEFAULT_PROMPT.front(), '\n');
  EXPECT_EQ(DEFAULT_PROMPT.back(), '\n');
  EXPECT_NE(DEFAULT_PROMPT.find("§a, \n 等）"), std::string::npos);

  const AppConfig& d = DEFAULT_CONFIG();
  EXPECT_EQ(keys_of(d), kTableKeys);
  EXPECT_EQ(d.at("prompt").as_string(), DEFAULT_PROMPT.substr(1, DEFAULT_PROMPT.size() - 2));
  EXPECT_EQ(char_count(d.at("prompt").as_string()), 214u);
  EXPECT_EQ(d.at("pack_settings_presets").as_object().at("默认预案"), d.at("last_pack_settings"));
  EXPECT_EQ(d.at("ai_batch_size"), json::Value(200));  // earlier versions: 50
  EXPECT_EQ(d.at("use_grounding"), json::Value(false));
}

TEST_F(ConfigStoreTest, FirstStartWritesTheDefaultsInOrderWithoutApiKeys) {
  AppConfig record = load_config();

  EXPECT_EQ(config_text(), with_platform_eol(kDefaultConfigFile));
  EXPECT_EQ(record, DEFAULT_CONFIG());
  EXPECT_EQ(log.visible(), std::vector<std::string>{kMissingFileLine});
  EXPECT_EQ(dir_entries(), std::vector<std::string>{"config.json"});  // no temporary left
  EXPECT_EQ(keyring->writes, 0);
}

TEST_F(ConfigStoreTest, FirstStartReturnsTheStoredKeys) {
  keyring->value = "k1\nk2";
  AppConfig record = load_config();
  EXPECT_EQ(record.at("api_keys"), json::Value(texts({"k1", "k2"})));
  EXPECT_EQ(keys_of(record), kTableKeys);
  EXPECT_EQ(config_text(), with_platform_eol(kDefaultConfigFile));
}

TEST_F(ConfigStoreTest, PartialFileIsFilledShallowlyAndNotRewritten) {
  const std::string stored =
      R"({"model": "m1", "extra": {"n": 2.50}, "ai_batch_size": "many",)"
      R"( "last_pack_settings": {"pack_format": 4}, "pack_settings_presets": {"mine": {}}})";
  write_file(dir.path() / "config.json", stored);

  AppConfig record = load_config();

  std::vector<std::string> expected_order = {"model", "extra", "ai_batch_size", "last_pack_settings",
                                             "pack_settings_presets"};
  for (const auto& key : kTableKeys)
    if (std::find(expected_order.begin(), expected_order.end(), key) == expected_order.end())
      expected_order.push_back(key);
  EXPECT_EQ(keys_of(record), expected_order);
  EXPECT_EQ(record.at("model").as_string(), "m1");
  EXPECT_EQ(record.at("ai_batch_size").as_string(), "many");  // returned as stored
  EXPECT_EQ(keys_of(record.at("last_pack_settings").as_object()), std::vector<std::string>{"pack_format"});
  EXPECT_EQ(keys_of(record.at("pack_settings_presets").as_object()), std::vector<std::string>{"mine"});
  EXPECT_EQ(record.at("prompt"), DEFAULT_CONFIG().at("prompt"));
  EXPECT_EQ(record.at("api_keys"), json::Value(json::Array{}));

  EXPECT_EQ(config_text(), stored);
  EXPECT_EQ(dir_entries(), std::vector<std::string>{"config.json"});
  EXPECT_TRUE(log.visible().empty());
}

TEST_F(ConfigStoreTest, IllFormedFilesAreBackedUpAndReplaced) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{\"model\": \"m\"}"},
      {"empty file", ""},
      {"top-level array", "[{\"model\": \"m\"}]"},
      {"invalid UTF-8", "{\"model\": \"\xC3\x28\"}"},
      {"cut short", "{\"model\": \"m\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedWorkDir case_dir;
    CapturedLog case_log;
    keyring->value = "kept";
    keyring->writes = 0;
    write_file("config.json", c.bytes);

    AppConfig record = load_config();

    AppConfig expected = DEFAULT_CONFIG();
    expected.set("api_keys", texts({"kept"}));
    EXPECT_EQ(record, expected);
    EXPECT_EQ(read_file("config.json"), with_platform_eol(kDefaultConfigFile));
    EXPECT_EQ(read_file("config.json.bak"), c.bytes);
    EXPECT_EQ(case_log.visible(),
              (std::vector<std::string>{
                  kIllFormedLine,
                  "WARNING 已将损坏的配置文件备份到 " + path_text(fs::absolute("config.json.bak"))}));
    EXPECT_EQ(keyring->writes, 0);  // the default paths leave the keys alone
  }
}

TEST_F(ConfigStoreTest, BackupsNeverReplaceAnEarlierBackup) {
  write_file("config.json.bak", "first damage");
  write_file("config.json", "second damage");
  load_config();
  EXPECT_EQ(read_file("config.json.bak"), "first damage");
  EXPECT_EQ(read_file("config.json.bak.1"), "second damage");

  write_file("config.json", "third damage");
  load_config();
  EXPECT_EQ(read_file("config.json.bak.2"), "third damage");

  // The same damage again is already kept: no further copy.
  write_file("config.json", "second damage");
  load_config();
  EXPECT_EQ(dir_entries(), (std::vector<std::string>{"config.json", "config.json.bak", "config.json.bak.1",
                                                    "config.json.bak.2"}));
  EXPECT_EQ(log.messages("WARNING").back(),
            "已将损坏的配置文件备份到 " + path_text(fs::absolute("config.json.bak.1")));
  EXPECT_EQ(config_text(), with_platform_eol(kDefaultConfigFile));
}

TEST_F(ConfigStoreTest, UnknownMemberSurvivesSavesByDifferentCallers) {
  write_file("config.json", R"({"model": "m", "custom": {"n": 2.50, "list": [1e3]}, "mods_dir": ""})");

  AppConfig a = load_config();  // one tab saves its key
  a.set("model", "m2");
  save_config(a);
  AppConfig b = load_config();  // another tab saves its own
  b.set("mods_dir", "/mods");
  b.set("brand_new", true);
  save_config(b);

  json::Value file = json::parse(config_text());
  const json::Object& o = file.as_object();
  EXPECT_EQ(o.at("model").as_string(), "m2");
  EXPECT_EQ(o.at("mods_dir").as_string(), "/mods");
  EXPECT_EQ(keys_of(o)[1], "custom");
  EXPECT_EQ(keys_of(o).back(), "brand_new");
  EXPECT_FALSE(o.contains("api_keys"));
  EXPECT_NE(config_text().find(with_platform_eol("\"custom\": {\n        \"n\": 2.50,")), std::string::npos);
  EXPECT_EQ(without_keys(load_config()), without_keys(b));
}

TEST_F(ConfigStoreTest, NestedChangesToARecordStayWithTheCaller) {
  AppConfig mine = load_config();
  mine.at("pack_settings_presets").as_object().at("默认预案").as_object().set("pack_format", 99);
  mine.at("community_pack_paths").as_array().emplace_back("x.zip");

  AppConfig again = load_config();
  EXPECT_EQ(again.at("pack_settings_presets").as_object().at("默认预案").as_object().at("pack_format"),
            json::Value(15));
  EXPECT_EQ(without_keys(again), without_keys(DEFAULT_CONFIG()));
  EXPECT_EQ(DEFAULT_CONFIG().at("pack_settings_presets").as_object().at("默认预案").as_object().at("pack_format"),
            json::Value(15));
  EXPECT_EQ(DEFAULT_CONFIG().at("community_pack_paths"), json::Value(json::Array{}));
}

TEST_F(ConfigStoreTest, KeysGoToTheCredentialStoreNeverToTheFile) {
  write_file("config.json", R"({"api_keys": ["old-1", "old-2"], "model": "m"})");

  // No entry yet: the old file's keys are read once...
  AppConfig record = load_config();
  EXPECT_EQ(record.at("api_keys"), json::Value(texts({"old-1", "old-2"})));
  EXPECT_NE(config_text().find("old-1"), std::string::npos);  // a load writes nothing

  // ...and moved into the entry at the next save.
  save_config(record);
  EXPECT_EQ(keyring->value, "old-1\nold-2");
  EXPECT_EQ(config_text().find("api_keys"), std::string::npos);
  EXPECT_EQ(config_text().find("old-1"), std::string::npos);

  // The entry wins over an array in the file.
  write_file("config.json", R"({"api_keys": ["stale"]})");
  EXPECT_EQ(load_config().at("api_keys"), json::Value(texts({"old-1", "old-2"})));

  // An empty list is an empty entry, not a missing one.
  record.set("api_keys", json::Array{});
  save_config(record);
  EXPECT_EQ(keyring->value, "");
  EXPECT_EQ(load_config().at("api_keys"), json::Value(json::Array{}));
  EXPECT_TRUE(log.visible().empty());
}

TEST_F(ConfigStoreTest, UnchangedKeysAreNotRewrittenToTheCredentialStore) {
  keyring->value = "a\nb";
  AppConfig record = load_config();
  record.set("model", "other");
  save_config(record);
  EXPECT_EQ(keyring->writes, 0);
  record.set("api_keys", texts({"c"}));
  save_config(record);
  EXPECT_EQ(keyring->writes, 1);
  EXPECT_EQ(keyring->value, "c");
}

TEST_F(ConfigStoreTest, WithoutAUsableCredentialStoreKeysStayInMemoryAndAWarningSaysSoOnce) {
  keyring->broken = true;
  write_file("config.json", R"({"model": "m"})");

  AppConfig record = load_config();
  EXPECT_EQ(record.at("api_keys"), json::Value(json::Array{}));
  record.set("api_keys", texts({"sk-live-1", "sk-live-2"}));
  save_config(record);
  save_config(load_config());

  EXPECT_EQ(load_config().at("api_keys"), json::Value(texts({"sk-live-1", "sk-live-2"})));
  EXPECT_EQ(config_text().find("sk-live"), std::string::npos);
  EXPECT_EQ(config_text().find("api_keys"), std::string::npos);
  EXPECT_EQ(log.visible(),
            std::vector<std::string>{"WARNING 无法使用系统凭据存储（凭据服务没有响应），API 密钥只保存在内存中，"
                                     "程序退出后不会被记住。"});
  // A store that failed is not asked again (it may take seconds to fail).
  EXPECT_EQ(keyring->reads + keyring->writes, 1);

  // Installing a store starts afresh.
  auto fresh = std::make_shared<MemoryCredentialStore>();
  install_credential_store(fresh);
  log.clear();
  EXPECT_EQ(load_config().at("api_keys"), json::Value(json::Array{}));
  EXPECT_EQ(log.messages("WARNING"),
            std::vector<std::string>{"没有可用的系统凭据存储，API 密钥只保存在内存中，程序退出后不会被记住。"});
}

// The keys of an older config.json are the user's only copy until a
// credential store that outlives the process has them: saves leave them in
// the file, and keys set meanwhile stay in memory, never in the file.
TEST_F(ConfigStoreTest, OldFileKeysStayInTheFileUntilACredentialStoreHoldsThem) {
  const std::pair<const char*, std::function<void(FakeKeyring&)>> cases[] = {
      {"store fails", [](FakeKeyring& k) { k.broken = true; }},
      {"store loses what it is given", [](FakeKeyring& k) { k.loses_writes = true; }},
      {"no store but memory", [](FakeKeyring&) { install_credential_store(nullptr); }},
  };
  for (const auto& [name, set_up] : cases) {
    SCOPED_TRACE(name);
    auto store = std::make_shared<FakeKeyring>();
    install_credential_store(store);
    set_up(*store);
    write_file("config.json", R"({"model": "m", "api_keys": ["old-1", "old-2"], "mods_dir": "/m"})");

    AppConfig record = load_config();
    EXPECT_EQ(record.at("api_keys"), json::Value(texts({"old-1", "old-2"})));
    record.set("output_dir", "/out");
    save_config(record);
    json::Object file = json::parse(config_text()).as_object();
    EXPECT_EQ(keys_of(file).at(1), "api_keys");  // in its place
    EXPECT_EQ(file.at("api_keys"), json::Value(texts({"old-1", "old-2"})));

    // Keys typed now are kept for the process only.
    record = load_config();
    record.set("api_keys", texts({"typed-key"}));
    save_config(record);
    EXPECT_EQ(load_config().at("api_keys"), json::Value(texts({"typed-key"})));
    save_config(load_config());
    EXPECT_EQ(json::parse(config_text()).as_object().at("api_keys"), json::Value(texts({"old-1", "old-2"})));
    EXPECT_EQ(config_text().find("typed-key"), std::string::npos);
    EXPECT_TRUE(log.messages("ERROR").empty());
  }
}

// The window's start: the entry is read on a thread of its own. Until it is
// known, loads give the file's keys without asking the store, and saves leave
// the store and the file's keys alone; then the save made meanwhile moves the
// old file's keys into the store.
TEST_F(ConfigStoreTest, KeysReadInTheBackgroundMoveOldFileKeysOnceTheStoreAnswers) {
  write_file("config.json", R"({"api_keys": ["old-1", "old-2"], "model": "m"})");
  keyring->held = true;
  read_keys_in_background();
  EXPECT_TRUE(keys_pending());
  std::atomic<int> told{0};
  when_keys_known([&] { ++told; });

  AppConfig record = load_config();
  EXPECT_EQ(record.at("api_keys"), json::Value(texts({"old-1", "old-2"})));
  record.set("api_keys", json::Array{});  // ignored: not the user's
  record.set("model", "saved-while-reading");
  save_config(record);
  EXPECT_NE(config_text().find("old-2"), std::string::npos);
  EXPECT_EQ(told, 0);
  {
    std::lock_guard lock(keyring->mutex);
    EXPECT_EQ(keyring->writes, 0);
  }

  keyring->release();
  wait_for_keys();
  EXPECT_FALSE(keys_pending());
  EXPECT_EQ(told, 1);
  EXPECT_EQ(keyring->value, "old-1\nold-2");
  EXPECT_EQ(config_text().find("api_keys"), std::string::npos);
  EXPECT_EQ(json::parse(config_text()).as_object().at("model"), json::Value("saved-while-reading"));
  EXPECT_EQ(load_config().at("api_keys"), json::Value(texts({"old-1", "old-2"})));
  when_keys_known([&] { ++told; });  // known: called at once
  EXPECT_EQ(told, 2);
  EXPECT_TRUE(log.visible().empty());
}

TEST_F(ConfigStoreTest, BackgroundReadThatFailsLeavesTheFileKeysInPlace) {
  write_file("config.json", R"({"api_keys": ["old-1", "old-2"], "model": "m"})");
  keyring->held = true;
  keyring->broken = true;
  read_keys_in_background();
  save_config(load_config());
  keyring->release();
  wait_for_keys();

  AppConfig record = load_config();
  EXPECT_EQ(record.at("api_keys"), json::Value(texts({"old-1", "old-2"})));
  save_config(record);
  EXPECT_EQ(json::parse(config_text()).as_object().at("api_keys"), json::Value(texts({"old-1", "old-2"})));
  EXPECT_EQ(log.messages("WARNING").size(), 1u);
  std::lock_guard lock(keyring->mutex);
  EXPECT_EQ(keyring->reads + keyring->writes, 1);  // not asked again
}

TEST(ConfigStoreWarning, WaitsUntilTheLogHasASink) {
  ScopedWorkDir dir;
  auto keyring = std::make_shared<FakeKeyring>();
  keyring->broken = true;
  install_credential_store(keyring);
  auto& sinks = log::root()->sinks();
  const auto earlier_sinks = sinks;
  sinks.clear();
  AppConfig record = load_config();  // as at the program's start, before the log is set up

  CapturedLog log;
  record.set("api_keys", texts({"k"}));
  save_config(record);
  save_config(record);
  EXPECT_EQ(log.messages("WARNING").size(), 1u);
  install_credential_store(nullptr);
  sinks = earlier_sinks;
}

TEST_F(ConfigStoreTest, UnreadableOrUnwritableConfigIsLoggedAndTheProgramGoesOn) {
  fs::create_directory("config.json");  // fails for every user, root included

  AppConfig record = load_config();
  EXPECT_EQ(record, DEFAULT_CONFIG());
  ASSERT_EQ(log.messages("ERROR").size(), 1u);
  const std::string error = log.messages("ERROR")[0];
  EXPECT_EQ(error.rfind("读取配置文件时出错: config.json: ", 0), 0u) << error;
  EXPECT_TRUE(error.ends_with("，本次使用默认配置，文件保持不变。")) << error;
  EXPECT_TRUE(fs::is_directory("config.json"));

  log.clear();
  record.set("model", "m");
  save_config(record);
  ASSERT_EQ(log.visible().size(), 1u);
  EXPECT_EQ(log.visible()[0].rfind("ERROR 保存配置文件时出错: ", 0), 0u) << log.visible()[0];
  EXPECT_GT(log.visible()[0].size(), std::string("ERROR 保存配置文件时出错: ").size());
  EXPECT_TRUE(fs::is_directory("config.json"));
}

TEST_F(ConfigStoreTest, ReadOnlyFolderLogsTheSaveErrorAndLaterLoadsTryAgain) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX permissions: a read-only folder on Windows still takes new files";
#else
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
#endif
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  load_config();
  load_config();
  auto errors = log.messages("ERROR");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("保存配置文件时出错: ", 0), 0u);
  EXPECT_EQ(log.messages("INFO").size(), 2u);
  fs::permissions(dir.path(), fs::perms::owner_all);
}

TEST_F(ConfigStoreTest, LoadsAndSavesFromSeveralThreadsNeverSeeAPartialFile) {
  load_config();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 40; ++i) {
        AppConfig c = load_config();
        c.set("thread_" + std::to_string(t), i);
        save_config(c);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(log.messages("ERROR").empty());
  EXPECT_TRUE(json::parse(config_text()).is_object());
}

TEST_F(ConfigStoreTest, KeysNeverReachTheLogFileOrTheConsole) {
  const std::string secret = "sk-VERY-SECRET-9f8e7d";
  setup_logging();  // file and console sinks in the work folder (replaces the capture sink)
  ::testing::internal::CaptureStdout();
  keyring->broken = true;
  write_file("config.json", "[not an object]");
  AppConfig record = load_config();
  record.set("api_keys", texts({secret.c_str(), "second"}));
  save_config(record);
  fs::remove("config.json");
  fs::create_directory("config.json");
  save_config(record);  // fails: logs the error
  load_config();
  flush_logging();
  std::string console = ::testing::internal::GetCapturedStdout();
  log::root()->sinks().clear();

  std::string file_log = read_file("Varnel.log");
  EXPECT_NE(file_log.find("保存配置文件时出错"), std::string::npos);
  EXPECT_NE(console.find("不会被记住"), std::string::npos);
  EXPECT_EQ(file_log.find(secret), std::string::npos);
  EXPECT_EQ(console.find(secret), std::string::npos);
  EXPECT_EQ(read_file("config.json.bak").find(secret), std::string::npos);
}

}  // namespace
