// varnel-cli: the headless entry for modpack authors and scripts. One run of
// the same workflow the window starts, with settings from the command line
// and, for everything not given there, from config.json and the credential
// store, as the window would use them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#define NOMINMAX
#include <windows.h>
#include <shellapi.h>
#include <io.h>
#define VARNEL_ISATTY _isatty
#define VARNEL_FILENO _fileno
#else
#include <csignal>
#include <unistd.h>
#define VARNEL_ISATTY isatty
#define VARNEL_FILENO fileno
#endif

#include "core/writing/instance.h"
#include "core/orchestrator.h"
#include "core/reading/game_version.h"
#include "core/writing/pack_formats.h"
#include "services/translation_memory.h"
#include "utils/config_manager.h"
#include "utils/file_utils.h"
#include "utils/logger_setup.h"
#include "utils/settings.h"
#include "utils/text.h"

#ifdef VARNEL_WITH_KEYCHAIN
#include "utils/keychain_store.h"
#elif defined(_WIN32)
#include "utils/windows_credential_store.h"
#endif

namespace {

using namespace varnel;

// The options that are settings come from the settings table (options_help);
// these are the command line's own.
constexpr const char* kUsageHead = R"(用法: varnel-cli --mods DIR --output DIR [选项]
      varnel-cli --instance DIR --output DIR [选项]
      varnel-cli --instance DIR --restore

把整合包的 Mods 文件夹生成为简体中文 (zh_cn) 资源包。给出游戏实例文件夹 (--instance) 时
还读取其 KubeJS 文本，写入任务书译文，并可把资源包装进实例 (--install)；Varnel 对实例的
每处更改都先备份到 DIR/.varnel/，用 --restore 全部撤销。未在命令行给出的设置取自
当前目录的 config.json 与系统凭据存储（与窗口程序相同）。

Usage: varnel-cli --mods DIR --output DIR [options]
       varnel-cli --instance DIR --output DIR [options]
       varnel-cli --instance DIR --restore

)";

constexpr const char* kUsageOwnOptions = R"(  --game-version V       目标游戏版本（如 1.21.4），决定 pack_format
                         target game release (e.g. 1.21.4); sets the pack format
  --pack-format N        pack.mcmeta 中的 pack_format（优先于 --game-version）
                         the pack format number itself (wins over --game-version)
  --description TEXT     资源包描述 / pack description
  --icon PNG             资源包图标 / pack icon
  --no-ai                不调用 AI，只用模组自带汉化、社区汉化与翻译记忆
  --report-json PATH     另将覆盖率报告 (JSON) 写到 PATH，例如 CI 制品
                         also write the JSON coverage report to PATH
  --api-keys-file FILE   API 密钥文件，每行一个 / one API key per line
  --restore              与 --instance 一起：撤销 Varnel 对实例的全部更改后退出
                         with --instance: undo every change Varnel made to the instance
  --help                 显示本帮助 / show this help
  --version              显示版本 / show the version
)";

constexpr const char* kUsageTail = R"(
API 密钥不从命令行参数读取（其他用户可以看到进程参数）：依次取自 --api-keys-file、
环境变量 VARNEL_API_KEYS（以换行或逗号分隔）、系统凭据存储。本机或局域网上的模型服务
（如 http://localhost:11434/v1）不需要密钥。
API keys never come from a command-line value: they come from --api-keys-file,
the environment variable VARNEL_API_KEYS (separated by line feeds or commas), or
the credential store. A model server on this computer or the local network needs none.

退出码 / exit status: 0 成功 success, 1 失败 failure, 2 用法错误 usage error,
3 资源包已生成但 AI 翻译未完成：AI 阶段提前停止（配额用完、密钥被拒、模型不存在、设置无法使用、
  AI 服务无法连接或回答的不是 JSON），或有批次失败、文本保留英文
  / pack written, but the AI stage stopped early or some batches failed (texts left in English),
130 按 Ctrl+C 停止，未写资源包，已完成的译文保存在翻译记忆中 / stopped by Ctrl+C, no pack written.
)";

std::string usage() { return std::string(kUsageHead) + options_help() + kUsageOwnOptions + kUsageTail; }

struct UsageError {
  std::string message;
};

// An option of the settings table as given, applied once config.json is read.
struct SettingOption {
  const SettingSpec* spec;
  std::optional<std::string> value;
};

struct Options {
  std::vector<SettingOption> settings;  // in the order given
  std::optional<std::string> description, icon, keys_file, report_json, game_version;
  std::optional<long long> pack_format;
  bool no_ai = false;
  bool restore = false;
  bool help = false;
  bool version = false;
};

long long parse_integer(const std::string& option, const std::string& value) {
  try {
    std::size_t used = 0;
    long long v = std::stoll(value, &used);
    if (used == value.size()) return v;
  } catch (...) {
  }
  throw UsageError{option + " 需要一个整数，得到的是 '" + value + "'"};
}

Options parse_args(int argc, char** argv) {
  Options o;
  // Each setting option is tried on the defaults at once, so a bad value is
  // a usage error before anything else happens.
  Settings scratch = default_settings();
  std::vector<std::string_view> scratch_lists;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inline_value;
    if (arg.rfind("--", 0) == 0) {
      if (auto eq = arg.find('='); eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        arg.resize(eq);
      }
    }
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= argc) throw UsageError{arg + " 缺少参数值"};
      return argv[++i];
    };
    auto flag = [&] {
      if (inline_value) throw UsageError{arg + " 不接受参数值"};
    };
    if (const SettingSpec* spec = find_option(arg)) {
      const bool takes_value = spec->option == OptionKind::kValue || spec->option == OptionKind::kRepeated;
      SettingOption opt{spec, takes_value ? std::optional<std::string>(value()) : inline_value};
      try {
        apply_option(*spec, opt.value, scratch, scratch_lists);
      } catch (const OptionError& e) {
        throw UsageError{e.message};
      }
      o.settings.push_back(std::move(opt));
    }
    else if (arg == "--help" || arg == "-h") { flag(); o.help = true; }
    else if (arg == "--version") { flag(); o.version = true; }
    else if (arg == "--pack-format") o.pack_format = parse_integer(arg, value());
    else if (arg == "--game-version") o.game_version = value();
    else if (arg == "--description") o.description = value();
    else if (arg == "--icon") o.icon = value();
    else if (arg == "--no-ai") { flag(); o.no_ai = true; }
    else if (arg == "--restore") { flag(); o.restore = true; }
    else if (arg == "--report-json") o.report_json = value();
    else if (arg == "--api-keys-file") o.keys_file = value();
    else if (arg == "--api-keys" || arg == "--api-key")
      throw UsageError{"出于安全考虑，API 密钥不能写在命令行上；请使用 --api-keys-file 或环境变量 VARNEL_API_KEYS"};
    else throw UsageError{"未知选项: " + arg};
  }
  return o;
}

// Keys separated by line feeds (and commas, for the environment variable);
// each trimmed, empty ones dropped.
std::vector<std::string> split_keys(std::string_view textv, bool commas) {
  std::vector<std::string> keys;
  std::string current;
  auto flush = [&] {
    std::string_view t = text::trim(current);
    if (!t.empty()) keys.emplace_back(t);
    current.clear();
  };
  for (char c : textv) {
    if (c == '\n' || (commas && c == ',')) flush();
    else current += c;
  }
  flush();
  return keys;
}

// An environment variable's value as UTF-8 ("" when unset).
std::string environment_text(const char* name) {
#ifdef _WIN32
  // getenv would give the value in the ANSI code page.
  const std::wstring wide_name(name, name + std::strlen(name));
  const wchar_t* value = _wgetenv(wide_name.c_str());
  if (value == nullptr || *value == L'\0') return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, value, -1, out.data(), n, nullptr, nullptr);
  return out;
#else
  const char* value = std::getenv(name);
  return value ? value : "";
#endif
}

// The run's settings: config.json (brought up to date, read as the window
// reads it), then the options in the order given, then the keys.
Settings read_settings(const Options& o, const AppConfig& config) {
  json::Object record = config;
  migrate(record);
  Settings s = settings_from_record(record);
  std::vector<std::string_view> lists_seen;
  bool mods_given = false, instance_given = false, language_given = false;
  for (const SettingOption& opt : o.settings) {
    try {
      apply_option(*opt.spec, opt.value, s, lists_seen);
    } catch (const OptionError& e) {
      throw UsageError{e.message};
    }
    mods_given |= opt.spec->key == "mods_dir";
    instance_given |= opt.spec->key == "instance_dir";
    language_given |= opt.spec->key == "set_game_language";
  }
  // The game language is set in options.txt together with the pack; alone
  // it would silently do nothing.
  if (language_given && s.set_game_language && !s.install_pack)
    throw UsageError{"--set-game-language 只能与 --install 一起使用（游戏语言和资源包一起写入 options.txt）"};
  // A launcher's instance root (Prism, MultiMC) holds the game in .minecraft/.
  if (!s.instance_dir.empty())
    try {
      if (const auto game = game_folder_of(path_from_setting("--instance", s.instance_dir)))
        s.instance_dir = path_text(*game);
    } catch (const std::exception& e) {
      throw UsageError{e.what()};
    }
  // An instance keeps its mods in DIR/mods: the default for --mods when the
  // command line names the instance (a Mods folder from config.json may be
  // another pack's), and whenever no Mods folder is set at all.
  if (!s.instance_dir.empty() && !mods_given && (instance_given || s.mods_dir.empty()))
    try {
      s.mods_dir = path_text(path_from_setting("--instance", s.instance_dir) / "mods");
    } catch (const std::exception& e) {
      throw UsageError{e.what()};
    }

  std::vector<std::string> keys;
  if (!o.no_ai) {
    if (o.keys_file) {
      try {
        keys = split_keys(read_whole_file(path_from_setting("--api-keys-file", *o.keys_file)), false);
      } catch (const std::exception& e) {
        throw UsageError{"无法读取 API 密钥文件: " + std::string(e.what())};
      }
    } else if (const std::string env = environment_text("VARNEL_API_KEYS"); !env.empty()) {
      keys = split_keys(env, true);
    } else {
      // As stored by the window's AI service tab (already trimmed and split there).
      keys = s.api_keys;
    }
  } else {
    // No AI at all, also not from a model server that takes no key.
    s.api_endpoint.clear();
  }
  s.api_keys = std::move(keys);
  return s;
}

PackSettings pack_settings_of(const Options& o, const Settings& s) {
  PackSettings pack = s.last_pack_settings;
  if (o.game_version) {
    const PackFormatRow* row = pack_format_row_for_release(*o.game_version);
    if (row == nullptr) {
      throw UsageError{"未知的游戏版本 '" + *o.game_version + "'；已知版本: " + known_releases_text()};
    }
    pack.set("pack_format_key", json::Value(row->label));
    pack.set("pack_format", json::Value(row->pack_format));
  }
  if (o.pack_format) pack.set("pack_format", json::Value(*o.pack_format));
  if (o.description) pack.set("pack_description", json::Value(*o.description));
  if (o.icon) pack.set("pack_icon_path", json::Value(*o.icon));
  return pack;
}

// Shows the reports: a redrawn bar on a terminal, plain lines otherwise.
class ProgressView {
 public:
  explicit ProgressView(bool tty) : tty_(tty) {}

  // A line of its own below the bar (a run that did not finish).
  void line(const std::string& message) {
    end_bar();
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
  }

  void show(const std::string& message, double percent) {
    if (tty_) {
      constexpr int kWidth = 30;
      const int filled = static_cast<int>(percent / 100.0 * kWidth + 0.5);
      std::string bar(static_cast<std::size_t>(filled), '#');
      bar.append(static_cast<std::size_t>(kWidth - filled), '-');
      std::fprintf(stderr, "\r\x1b[2K[%s] %5.1f%%  %s", bar.c_str(), percent, message.c_str());
      bar_shown_ = true;
      if (percent >= 100) end_bar();
    } else {
      std::fprintf(stderr, "[%5.1f%%] %s\n", percent, message.c_str());
    }
    std::fflush(stderr);
  }

 private:
  void end_bar() {
    if (bar_shown_) std::fputc('\n', stderr);
    bar_shown_ = false;
  }
  bool tty_;
  bool bar_shown_ = false;
};

// Ctrl+C and SIGTERM ask the run to stop: nothing more is sent, the requests
// in flight finish into the translation memory, no pack is written, and the
// command ends with 130. A second Ctrl+C ends it at once.
StopFlag g_stop_requested{false};

#ifdef _WIN32
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  if (g_stop_requested.exchange(true)) _exit(130);
  return TRUE;
}

void install_stop_handlers() { SetConsoleCtrlHandler(on_console_event, TRUE); }
#else
extern "C" void on_stop_signal(int) {
  // Only async-signal-safe calls here: an atomic flag and _exit.
  if (g_stop_requested.exchange(true)) _exit(130);
}

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}
#endif

// --instance DIR --restore: undoes every change Varnel recorded in the
// instance and ends: 0 restored (or nothing to restore), 1 a file could not
// be restored (the record is kept for another try), 2 no instance named.
int restore_instance(const Options& o) {
  std::optional<std::string> dir;
  for (const SettingOption& opt : o.settings)
    if (opt.spec->key == "instance_dir") dir = opt.value;
  if (!dir || text::is_blank(*dir)) {
    std::fprintf(stderr, "varnel-cli: --restore 需要用 --instance DIR 指定实例文件夹\n");
    return 2;
  }
  setup_logging();
  int status = 0;
  try {
    std::filesystem::path folder = path_from_setting("--instance", *dir);
    if (const auto game = game_folder_of(folder)) folder = *game;
    const instance::RestoreReport report = instance::restore(folder);
    status = report.failed.empty() ? 0 : 1;
  } catch (const std::exception& e) {
    log::error("无法还原实例: " + std::string(e.what()));
    status = 1;
  }
  flush_logging();
  return status;
}

#ifdef _WIN32
// Windows hands main() its arguments in the ANSI code page, which cannot hold
// every path (Chinese folder names on a non-Chinese system); take the UTF-16
// command line instead and make it UTF-8 like every other text here. The
// console is switched to UTF-8 so the Chinese messages show.
std::vector<std::string> utf8_arguments() {
  SetConsoleOutputCP(CP_UTF8);
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; wide && i < count; ++i) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), n, nullptr, nullptr);
    out.push_back(std::move(arg));
  }
  if (wide) LocalFree(wide);
  return out;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  std::vector<std::string> utf8_args = utf8_arguments();
  std::vector<char*> utf8_argv;
  for (auto& a : utf8_args) utf8_argv.push_back(a.data());
  argc = static_cast<int>(utf8_argv.size());
  argv = utf8_argv.data();
#endif
  Options options;
  try {
    options = parse_args(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "varnel-cli: %s\n请运行 varnel-cli --help 查看用法。\n", e.message.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("varnel-cli %s\n", VARNEL_VERSION);
    return 0;
  }

  if (options.restore) return restore_instance(options);

#ifdef VARNEL_WITH_KEYCHAIN
  install_keychain_credential_store();
#elif defined(_WIN32)
  // No Qt in this build: the same Credential Manager entry, read directly.
  install_windows_credential_store();
#endif
  const bool tty = VARNEL_ISATTY(VARNEL_FILENO(stderr)) != 0;
  set_console_clears_line(tty && VARNEL_ISATTY(VARNEL_FILENO(stdout)) != 0);
  setup_logging();

  RunOptions run;
  std::string mods, output;
  try {
    run.settings = read_settings(options, load_config());
    run.pack = pack_settings_of(options, run.settings);
    // A format chosen on the command line wins over the instance's game version.
    run.pack_format_given = options.game_version || options.pack_format;
    mods = run.settings.mods_dir;
    output = run.settings.output_dir;
  } catch (const UsageError& e) {
    std::fprintf(stderr, "varnel-cli: %s\n", e.message.c_str());
    return 2;
  }
  if (text::is_blank(mods) || text::is_blank(output)) {
    std::fprintf(stderr, "varnel-cli: %s\n请用 --mods 和 --output 指定，或先在窗口程序中设置。\n",
                 "Mods文件夹和输出文件夹路径不能为空！");
    return 2;
  }

  ProgressView view(tty);
  Orchestrator orchestrator(std::move(run),
                            [&](const std::string& message, double percent) { view.show(message, percent); });
  static_assert(StopFlag::is_always_lock_free, "the signal handler sets the flag");
  orchestrator.set_stop_flag(&g_stop_requested);
  install_stop_handlers();
  const RunOutcome outcome = orchestrator.run_workflow();
  if (outcome.finished()) {
    // The bar's last state: full, with the end text.
    view.show(outcome.end_text(), 100);
    const RunSummary& s = outcome.counts;
    std::printf(
        "完成: %zu 个命名空间, 共 %zu 条; 模组自带汉化 %zu, 社区汉化包 %zu, 翻译记忆 %zu, AI 翻译 %zu, 保留英文 %zu\n",
        s.namespaces, s.total_keys, s.from_mod_chinese, s.from_community, s.from_memory, s.translated_by_ai,
        s.left_in_english());
    // A line per content source that has something to say.
    if (const auto& report = orchestrator.report())
      for (const std::string& line : summary_lines(*report)) std::printf("%s\n", line.c_str());
    if (s.left_for_next_run > 0) {
      const std::string why = outcome.reason.empty() ? std::string() : "（" + outcome.reason + "）";
      std::printf("AI 翻译未完成%s: %zu 条文本因批次失败或提前停止保留英文，下次运行会再次翻译它们\n", why.c_str(),
                  s.left_for_next_run);
    }
    // The pack is written either way; 3 tells a script that the AI stage stopped early
    // (daily quota used up, unknown model, a service that never answered) or left
    // texts in English because their batches failed: a later run has texts left to translate.
    int status = outcome.kind == RunOutcome::Kind::finished_with_texts_left ? 3 : 0;
    if (options.report_json && orchestrator.report()) {
      // Asked for by name (a CI artefact): not being able to write it fails
      // the command. Its folder is made when missing, as a CI script expects.
      try {
        const std::filesystem::path target = path_from_setting("--report-json", *options.report_json);
        if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
        write_file_atomically(target, report_json_text(*orchestrator.report()));
      } catch (const std::exception& e) {
        // The error names the file already.
        std::fprintf(stderr, "varnel-cli: 无法写入覆盖率报告: %s\n", e.what());
        status = 1;
      }
    }
    flush_logging();
    return status;
  }
  // Stopped (no pack written) or failed: the reason on a line of its own.
  view.line(outcome.end_text());
  flush_logging();
  return outcome.kind == RunOutcome::Kind::stopped ? 130 : 1;
}
