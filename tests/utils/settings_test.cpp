// The settings table: every key's default, what a wrong value does, its
// option; records written by earlier versions; the run record.
#include "utils/settings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "log_capture.h"
#include "utils/config_manager.h"

namespace varnel {
namespace {

using testing::LogCapture;

json::Value typed_value(const Settings& s, const SettingSpec& spec) {
  json::Object record;
  settings_into_record(s, record);
  return record.at(spec.key);
}

// One row per key: a value that fits (and what it reads as), one of the
// wrong type, one out of range or not among the choices (when the key has a
// range), the option that sets it and its argument.
struct KeyCase {
  std::string key;
  json::Value good;
  json::Value wrong_type;
  std::optional<json::Value> out_of_range;
  std::optional<std::string> option_argument;  // for options that take one
  json::Value from_option;                     // what the option sets
};

std::vector<KeyCase> key_cases() {
  json::Array two{"a", "b"};
  json::Object pack{{"pack_format", 15}};
  return {
      {"api_keys", two, "key", {}, {}, {}},
      {"model", "gemini-x", 5, {}, "m-1", "m-1"},
      {"model_list", two, json::Array{json::Value(1)}, {}, {}, {}},
      {"prompt", "p {input_texts}", true, {}, {}, {}},
      {"api_endpoint", "http://localhost:1/v1", json::Array{}, {}, "https://e/v1", "https://e/v1"},
      {"use_grounding", true, "yes", {}, {}, true},
      {"ai_batch_size", 120, "many", 0, "200", 200},
      {"ai_max_threads", 8, 2.5, 17, "3", 3},
      {"ai_max_retries", 0, "3", 101, "1", 1},
      {"ai_retry_interval", 0.5, "2", 61, "1.5", 1.5},
      {"max_batch_chars", 0, "6000", 200001, "8000", 8000},
      {"mods_dir", "/m", 1, {}, "/mods", "/mods"},
      {"output_dir", "/o", nullptr, {}, "/out", "/out"},
      {"community_pack_paths", two, "a.zip", {}, "x.zip", json::Array{"x.zip"}},
      {"pack_settings_presets", json::Object{{"p", pack}}, json::Array{}, {}, {}, {}},
      {"last_pack_settings", pack, "15", {}, {}, {}},
      {"write_report", false, "yes", {}, {}, false},
      {"check_format_codes", false, 0, {}, {}, false},
      {"max_rate_limit_wait", 10, "60", -1, {}, {}},
      {"requests_per_minute", 120, false, -5, "30", 30},
      {"lenient_language_files", false, "no", {}, {}, false},
      {"scan_nested_jars", false, 1, {}, {}, false},
      {"merge_shared_namespaces", false, "false", {}, {}, false},
      {"translate_books", false, "off", {}, {}, false},
      {"carry_community_files", false, "off", {}, {}, false},
      {"translation_memory_mode", "off", 1, "always", "reuse_same_model", "reuse_same_model"},
      {"translation_memory_path", "/tm.db", json::Object{}, {}, "/x.db", "/x.db"},
      {"use_glossary", false, "no", {}, {}, false},
      {"glossary_path", "/g.txt", 3, {}, "terms.txt", "terms.txt"},
      {"glossary_max_terms", 10, "40", 501, "5", 5},
      {"game_assets_dir", "/games/.minecraft", false, {}, "/mc", "/mc"},
      {"instance_dir", "/games/pack", 3, {}, "/inst", "/inst"},
      {"rewrite_inline_quests", true, "true", {}, {}, true},
      {"quest_language_keys", true, "yes", {}, {}, true},
      {"install_pack", true, 1, {}, {}, true},
      {"set_game_language", true, "zh_cn", {}, {}, true},
      {"config_version", 1, "1", -1, {}, {}},
  };
}

TEST(SettingsTable, EveryKeyHasItsDefaultItsChecksAndItsOption) {
  const std::vector<KeyCase> cases = key_cases();
  // The table and this test list the same keys.
  std::set<std::string> tested, table;
  for (const KeyCase& c : cases) tested.insert(c.key);
  for (const SettingSpec& spec : settings_table()) table.insert(std::string(spec.key));
  EXPECT_EQ(tested, table);

  const Settings defaults = default_settings();
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.key);
    const SettingSpec* spec = find_setting(c.key);
    ASSERT_NE(spec, nullptr);
    // The default reads back as itself.
    EXPECT_EQ(typed_value(defaults, *spec), spec->default_value);

    // A value that fits is taken, without a word.
    {
      LogCapture log;
      const Settings s = settings_from_record(json::Object{{c.key, c.good}});
      EXPECT_EQ(typed_value(s, *spec), c.good);
      EXPECT_TRUE(log.lines().empty());
    }
    // A wrong type, or a value out of range: the default, with one WARNING
    // naming the key and the value.
    std::vector<json::Value> bad{c.wrong_type};
    if (c.out_of_range) bad.push_back(*c.out_of_range);
    for (const json::Value& v : bad) {
      LogCapture log;
      const Settings s = settings_from_record(json::Object{{c.key, v}});
      EXPECT_EQ(typed_value(s, *spec), spec->default_value);
      const auto warnings = log.messages("WARNING");
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].rfind("配置项 " + c.key + " 的值 " + json::to_compact_text(v) + " 无效（应为", 0), 0u)
          << warnings[0];
      // Long defaults (the prompt, the presets) are shown cut short.
      const std::string shown = json::to_compact_text(spec->default_value);
      EXPECT_NE(warnings[0].find("已使用默认值 " + (shown.size() < 60 ? shown : shown.substr(0, 10))), std::string::npos)
          << warnings[0];
    }

    // Its option sets the same member.
    if (spec->option != OptionKind::kNone) {
      Settings s = defaults;
      std::vector<std::string_view> seen;
      apply_option(*spec, c.option_argument, s, seen);
      EXPECT_EQ(typed_value(s, *spec), c.from_option) << spec->option_name;
      EXPECT_EQ(find_option(spec->option_name), spec);
      if (c.out_of_range && c.option_argument) {
        Settings t = defaults;
        const std::string arg = json::to_compact_text(*c.out_of_range);
        const std::string shown = c.out_of_range->is_string() ? c.out_of_range->as_string() : arg;
        EXPECT_THROW(apply_option(*spec, shown, t, seen), OptionError) << shown;
      }
    }
  }
}

TEST(SettingsTable, OptionsHelpListsEveryOptionOfTheTable) {
  const std::string help = options_help();
  for (const SettingSpec& spec : settings_table()) {
    if (spec.option == OptionKind::kNone) continue;
    EXPECT_NE(help.find("  " + std::string(spec.option_name)), std::string::npos) << spec.option_name;
  }
  EXPECT_NE(help.find("--batch-size N"), std::string::npos);
}

TEST(SettingsTable, OptionErrorsNameTheOption) {
  const struct {
    const char* option;
    std::optional<std::string> value;
    const char* says;
  } cases[] = {
      {"--threads", "many", "--threads 需要一个整数，得到的是 'many'"},
      {"--retry-interval", "soon", "--retry-interval 需要一个数字，得到的是 'soon'"},
      {"--batch-size", "0", "--batch-size 需要1 到 1000 之间的整数，得到的是 '0'"},
      {"--memory-mode", "always", "--memory-mode 只接受 reuse、reuse_same_model 或 off，得到的是 'always'"},
      {"--grounding", "yes", "--grounding 不接受参数值"},
      {"--model", std::nullopt, "--model 缺少参数值"},
  };
  for (const auto& c : cases) {
    Settings s = default_settings();
    std::vector<std::string_view> seen;
    try {
      apply_option(*find_option(c.option), c.value, s, seen);
      ADD_FAILURE() << c.option << " must fail";
    } catch (const OptionError& e) {
      EXPECT_EQ(e.message, c.says);
    }
  }
}

TEST(SettingsTable, ARepeatedOptionStartsAFreshListInTheOrderGiven) {
  Settings s = default_settings();
  s.community_pack_paths = {"stored.zip"};
  std::vector<std::string_view> seen;
  const SettingSpec& spec = *find_option("--community");
  apply_option(spec, "top.zip", s, seen);
  apply_option(spec, "lower.zip", s, seen);
  EXPECT_EQ(s.community_pack_paths, (std::vector<std::string>{"top.zip", "lower.zip"}));
}

// Records as earlier versions wrote them read to the same values; only the
// retired default model is mended, once.
TEST(SettingsTable, RecordsOfEarlierVersionsLoadToTheSameValues) {
  const std::string first_version = R"json({
    "model": "gemini-1.5-flash-latest",
    "model_list": ["gemini-1.5-pro", "gemini-1.5-flash-latest"],
    "prompt": "翻译 {input_texts}",
    "api_endpoint": "",
    "use_grounding": false,
    "ai_batch_size": 50,
    "ai_max_threads": 4,
    "ai_max_retries": 3,
    "ai_retry_interval": 2,
    "mods_dir": "/pack/mods",
    "output_dir": "/pack/out",
    "community_pack_paths": ["/packs/a.zip"],
    "pack_settings_presets": {"默认预案": {"pack_format_key": "1.20 - 1.20.1 (Format 15)", "pack_format": 15,
                                          "pack_description": "d", "pack_icon_path": ""}},
    "last_pack_settings": {"pack_format": 15, "pack_description": "d"},
    "api_keys": ["key-in-file"],
    "my_own_note": "kept"
  })json";
  json::Object record = json::parse(first_version).as_object();
  ASSERT_TRUE(migrate(record));
  EXPECT_EQ(record.at("model").as_string(), "gemini-flash-latest");
  EXPECT_EQ(record.at("config_version").as_integer(), kConfigVersion);
  EXPECT_FALSE(migrate(record));  // once

  LogCapture log;
  const Settings s = settings_from_record(record);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(s.model_list, (std::vector<std::string>{"gemini-1.5-pro", "gemini-1.5-flash-latest"}));
  EXPECT_EQ(s.prompt, "翻译 {input_texts}");
  EXPECT_EQ(s.ai_batch_size, 50);
  EXPECT_EQ(s.ai_retry_interval, 2.0);
  EXPECT_EQ(s.mods_dir, "/pack/mods");
  EXPECT_EQ(s.community_pack_paths, std::vector<std::string>{"/packs/a.zip"});
  EXPECT_EQ(s.api_keys, std::vector<std::string>{"key-in-file"});
  EXPECT_EQ(s.last_pack_settings.size(), 2u);  // not filled in: the pack tab shows its own defaults
  // Keys added by later versions take their defaults.
  EXPECT_TRUE(s.write_report);
  EXPECT_TRUE(s.merge_shared_namespaces);
  EXPECT_EQ(s.translation_memory_mode, "reuse");

  // Written back: stored numbers keep their text, unknown members stay where they were.
  json::Object written = record;
  settings_into_record(s, written);
  EXPECT_EQ(json::to_compact_text(written.at("ai_retry_interval")), "2");
  EXPECT_EQ(written.at("my_own_note").as_string(), "kept");
  EXPECT_EQ(written.entry(0).first, "model");

  // A model set by hand is never touched, whatever its age.
  json::Object chosen{{"model", "gemini-1.5-pro"}};
  migrate(chosen);
  EXPECT_EQ(chosen.at("model").as_string(), "gemini-1.5-pro");
}

// Every layout an earlier version wrote reads to the values it held, each
// key it lacks at its default.
TEST(SettingsTable, EachEarlierLayoutLoadsToTheExpectedSettings) {
  const struct {
    const char* label;
    const char* file;
    std::string model;           // after migrate()
    long long batch;
    bool write_report;
    std::string memory_mode;
  } layouts[] = {
      {"the first versions (fifteen keys)",
       R"({"model": "gemini-1.5-flash-latest", "ai_batch_size": 50, "mods_dir": "/m"})", "gemini-flash-latest", 50,
       true, "reuse"},
      {"with the report and reading switches",
       R"({"model": "gemini-flash-latest", "ai_batch_size": 64, "write_report": false,
           "lenient_language_files": false, "scan_nested_jars": true, "check_format_codes": true,
           "max_rate_limit_wait": 30, "requests_per_minute": 0})",
       "gemini-flash-latest", 64, false, "reuse"},
      {"with the translation memory",
       R"({"model": "my-model", "ai_batch_size": 50, "translation_memory_mode": "off",
           "translation_memory_path": "", "merge_shared_namespaces": true})",
       "my-model", 50, true, "off"},
  };
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.label);
    json::Object record = json::parse(l.file).as_object();
    migrate(record);
    LogCapture log;
    const Settings s = settings_from_record(record);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(s.model, l.model);
    EXPECT_EQ(s.ai_batch_size, l.batch);
    EXPECT_EQ(s.write_report, l.write_report);
    EXPECT_EQ(s.translation_memory_mode, l.memory_mode);
    EXPECT_EQ(s.max_batch_chars, 6000);  // keys of later versions: their defaults
    EXPECT_TRUE(s.use_glossary);
    EXPECT_EQ(s.config_version, kConfigVersion);
  }
}

TEST(SettingsTable, TheDefaultRecordIsTheFirstStartsConfig) {
  EXPECT_EQ(DEFAULT_CONFIG(), default_config_record());
  EXPECT_EQ(settings_from_record(DEFAULT_CONFIG()), default_settings());
}

}  // namespace
}  // namespace varnel
