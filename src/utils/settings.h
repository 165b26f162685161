// Every setting of the program, once: its key in config.json, its type,
// default, allowed range or values, short help, and the varnel-cli option
// that sets it. Everything else comes from this table: the defaults of a first
// start, the fill of missing keys, the typed reading of config.json (the same
// in the window and in varnel-cli), the command line's options and --help,
// and the run record handed to the stages.
//
// To add a setting: add a member to Settings and one row to the table in
// settings.cpp (key, type, default, range, help, option); the window then
// shows it where its tab reads it, and varnel-cli accepts its option.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/json.h"

namespace varnel {

// The typed settings. Members are named after their config.json keys.
struct Settings {
  std::vector<std::string> api_keys;  // held in the credential store, never in the file
  std::string model;
  std::vector<std::string> model_list;
  std::string prompt;
  std::string api_endpoint;
  bool use_grounding = false;
  long long ai_batch_size = 0;
  long long max_batch_chars = 0;
  long long ai_max_threads = 0;
  long long ai_max_retries = 0;
  double ai_retry_interval = 0;
  std::string mods_dir;
  std::string output_dir;
  std::vector<std::string> community_pack_paths;
  json::Object pack_settings_presets;
  json::Object last_pack_settings;
  bool write_report = true;
  bool check_format_codes = true;
  double max_rate_limit_wait = 0;
  double requests_per_minute = 0;
  bool lenient_language_files = true;
  bool scan_nested_jars = true;
  bool merge_shared_namespaces = true;
  bool translate_books = true;
  bool carry_community_files = true;
  std::string translation_memory_mode;
  std::string translation_memory_path;
  bool use_glossary = true;
  std::string glossary_path;
  long long glossary_max_terms = 0;
  std::string game_assets_dir;
  std::string instance_dir;
  bool rewrite_inline_quests = false;
  bool quest_language_keys = false;
  bool install_pack = false;
  bool set_game_language = false;
  long long config_version = 0;

  bool operator==(const Settings&) const = default;
};

// The layout version this program writes; migrate() brings older records to it.
inline constexpr long long kConfigVersion = 1;

enum class SettingType { kBool, kInteger, kNumber, kText, kTextList, kObject };

// How a command-line option sets its setting.
enum class OptionKind {
  kNone,      // no option
  kValue,     // --name VALUE
  kRepeated,  // --name VALUE, repeatable: a text list in the order given
  kSetTrue,   // --name alone sets true
  kSetFalse,  // --name alone sets false
};

using SettingMember =
    std::variant<bool Settings::*, long long Settings::*, double Settings::*, std::string Settings::*,
                 std::vector<std::string> Settings::*, json::Object Settings::*>;

struct SettingSpec {
  std::string_view key;
  SettingType type;
  SettingMember member;
  json::Value default_value;
  // Numbers: the allowed range, both ends included.
  double min = 0;
  double max = 0;
  // Texts: the allowed values; empty: any text.
  std::vector<std::string_view> choices;
  std::string_view help;  // one line, Chinese: the window's tooltip and the --help text
  // The window's label for the setting, without the colon; empty: the
  // window shows no control of its own for it.
  std::string_view label;
  // The window's tooltip when it says more than `help` (several lines);
  // empty: `help`.
  std::string_view tip;
  OptionKind option = OptionKind::kNone;
  std::string_view option_name;   // "--batch-size"
  std::string_view option_value;  // "N", "DIR", ...
  std::string_view option_help;   // the --help text when it differs from `help`
  bool in_file = true;            // false: kept elsewhere (api_keys: the credential store)

  std::string_view window_tip() const { return tip.empty() ? help : tip; }
};

// The table, in the order of config.json.
const std::vector<SettingSpec>& settings_table();
const SettingSpec* find_setting(std::string_view key);
const SettingSpec* find_option(std::string_view option_name);

// Every setting at its default.
Settings default_settings();
// The default record (what a first start writes), every key in the table's order.
json::Object default_config_record();

// A value's problem against its row (wrong type, out of range, not one of the
// choices), as a short Chinese phrase; nothing when it fits.
std::optional<std::string> setting_value_problem(const SettingSpec& spec, const json::Value& value);

// Reads a config record into typed settings. A key that is missing takes its
// default silently; a value of the wrong type or out of range takes the
// default with one WARNING naming the key and the value:
//   "配置项 ai_batch_size 的值 "many" 无效（应为 1 到 1000 之间的整数），已使用默认值 50。"
// Keys outside the table are left alone.
// With `problems`, the WARNING texts are added there instead of logged.
Settings settings_from_record(const json::Object& record, std::vector<std::string>* problems = nullptr);

// Writes the settings into a record: every key of the table whose value
// differs from what the record holds (a stored 2 stays 2, not 2.0); missing
// keys are appended in the table's order; keys outside the table and the
// order of the others are kept.
void settings_into_record(const Settings& settings, json::Object& record);

// Brings a record written by an earlier version to kConfigVersion, in place;
// true when it changed anything. Version 1 replaces the retired default model
// "gemini-1.5-flash-latest" (the default of the first versions, which the
// service no longer knows) by the moving alias "gemini-flash-latest".
bool migrate(json::Object& record);

// ---- the command line ----

// An option that cannot be used (unknown, missing or malformed value).
struct OptionError {
  std::string message;
};

// Applies one option of the table to the settings: `value` is the option's
// argument (absent for a flag). kRepeated options start a fresh list at their
// first use on a command line: `repeated_seen` remembers which did.
// Throws OptionError naming the option.
void apply_option(const SettingSpec& spec, const std::optional<std::string>& value, Settings& settings,
                  std::vector<std::string_view>& repeated_seen);

// The --help lines of the table's options, aligned, in the table's order.
std::string options_help();

}  // namespace varnel
