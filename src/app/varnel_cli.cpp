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
#include <unistd.h>
#define VARNEL_ISATTY isatty
#define VARNEL_FILENO fileno
#endif

#include "core/orchestrator.h"
#include "core/pack_formats.h"
#include "services/translation_memory.h"
#include "utils/config_manager.h"
#include "utils/file_utils.h"
#include "utils/logger_setup.h"
#include "utils/text.h"

#ifdef VARNEL_WITH_KEYCHAIN
#include "utils/keychain_store.h"
#elif defined(_WIN32)
#include "utils/windows_credential_store.h"
#endif

namespace {

using namespace varnel;

constexpr const char* kUsage = R"(用法: varnel-cli --mods DIR --output DIR [选项]

把整合包的 Mods 文件夹生成为简体中文 (zh_cn) 资源包。未在命令行给出的设置取自
当前目录的 config.json 与系统凭据存储（与窗口程序相同）。

Usage: varnel-cli --mods DIR --output DIR [options]

  --mods DIR             Mods 文件夹 / the Mods folder
  --output DIR           输出文件夹 / the output folder
  --community ZIP        社区汉化包，可重复；先给出的优先级最高
                         community pack, repeatable; the first given wins
  --endpoint URL         自定义 OpenAI 兼容端点（空为 Google 官方）/ custom endpoint
  --model NAME           模型名称 / model name
  --batch-size N         每批文本数 / texts per request
  --threads N            并发线程数 / worker threads
  --retries N            每批最多尝试次数，0 为不限 / attempts per batch, 0 = no limit
  --retry-interval S     失败后等待秒数 / seconds to wait after a failure
  --grounding            启用接地翻译 / let the model use the search tool
  --game-version V       目标游戏版本（如 1.21.4），决定 pack_format
                         target game release (e.g. 1.21.4); sets the pack format
  --pack-format N        pack.mcmeta 中的 pack_format（优先于 --game-version）
                         the pack format number itself (wins over --game-version)
  --description TEXT     资源包描述 / pack description
  --icon PNG             资源包图标 / pack icon
  --no-ai                不调用 AI，只用模组自带与社区汉化
  --no-report            不在资源包旁写覆盖率报告 (varnel-report.json/.html)
                         do not write the coverage report beside pack.mcmeta
  --report-json PATH     另将覆盖率报告 (JSON) 写到 PATH，例如 CI 制品
                         also write the JSON coverage report to PATH
  --strict-language-files
                         只按严格 JSON 读取 JSON 语言文件，不再宽松重读
                         read JSON language files strictly, no lenient retry
  --no-nested-jars       不扫描模组内嵌的 JAR (META-INF/jarjar, META-INF/jars)
                         do not scan jars nested inside mod jars
  --api-keys-file FILE   API 密钥文件，每行一个 / one API key per line
  --memory PATH          翻译记忆文件（默认为当前目录的 translation_memory.db）
                         translation memory file
  --memory-mode MODE     reuse（默认）、reuse_same_model（只用当前模型与提示词的译文）
                         或 off / how the translation memory is used
  --help                 显示本帮助 / show this help
  --version              显示版本 / show the version

API 密钥不从命令行参数读取（其他用户可以看到进程参数）：依次取自 --api-keys-file、
环境变量 VARNEL_API_KEYS（以换行或逗号分隔）、系统凭据存储。
API keys never come from a command-line value: they come from --api-keys-file,
the environment variable VARNEL_API_KEYS (separated by line feeds or commas), or
the credential store.

退出码 / exit status: 0 成功 success, 1 失败 failure, 2 用法错误 usage error,
3 资源包已生成但 AI 阶段提前停止（今日配额用完或模型不存在）/ pack written, AI stage stopped early.
)";

struct UsageError {
  std::string message;
};

struct Options {
  std::optional<std::string> mods, output, endpoint, model, description, icon, keys_file, report_json,
      game_version, memory, memory_mode;
  std::vector<std::string> community;
  std::optional<long long> batch_size, threads, retries, pack_format;
  std::optional<double> retry_interval;
  bool grounding = false;
  bool no_ai = false;
  bool no_report = false;
  bool strict_language_files = false;
  bool no_nested_jars = false;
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

double parse_number(const std::string& option, const std::string& value) {
  try {
    std::size_t used = 0;
    double v = std::stod(value, &used);
    if (used == value.size()) return v;
  } catch (...) {
  }
  throw UsageError{option + " 需要一个数字，得到的是 '" + value + "'"};
}

Options parse_args(int argc, char** argv) {
  Options o;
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
    if (arg == "--help" || arg == "-h") { flag(); o.help = true; }
    else if (arg == "--version") { flag(); o.version = true; }
    else if (arg == "--mods") o.mods = value();
    else if (arg == "--output") o.output = value();
    else if (arg == "--community") o.community.push_back(value());
    else if (arg == "--endpoint") o.endpoint = value();
    else if (arg == "--model") o.model = value();
    else if (arg == "--batch-size") o.batch_size = parse_integer(arg, value());
    else if (arg == "--threads") o.threads = parse_integer(arg, value());
    else if (arg == "--retries") o.retries = parse_integer(arg, value());
    else if (arg == "--retry-interval") o.retry_interval = parse_number(arg, value());
    else if (arg == "--grounding") { flag(); o.grounding = true; }
    else if (arg == "--pack-format") o.pack_format = parse_integer(arg, value());
    else if (arg == "--game-version") o.game_version = value();
    else if (arg == "--description") o.description = value();
    else if (arg == "--icon") o.icon = value();
    else if (arg == "--no-ai") { flag(); o.no_ai = true; }
    else if (arg == "--no-report") { flag(); o.no_report = true; }
    else if (arg == "--report-json") o.report_json = value();
    else if (arg == "--strict-language-files") { flag(); o.strict_language_files = true; }
    else if (arg == "--no-nested-jars") { flag(); o.no_nested_jars = true; }
    else if (arg == "--api-keys-file") o.keys_file = value();
    else if (arg == "--memory") o.memory = value();
    else if (arg == "--memory-mode") {
      o.memory_mode = value();
      if (!parse_translation_memory_mode(*o.memory_mode))
        throw UsageError{"--memory-mode 只接受 reuse、reuse_same_model 或 off，得到的是 '" + *o.memory_mode + "'"};
    }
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

json::Value text_list(const std::vector<std::string>& items) {
  json::Array a;
  for (const auto& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

WorkflowSettings build_settings(const Options& o, const AppConfig& config) {
  WorkflowSettings s;
  // load_config fills every key it knows, so the defaults only matter for a
  // record that did not come from it.
  auto stored = [&](std::string_view key) -> json::Value {
    const json::Value* v = config.find(key);
    return v ? *v : DEFAULT_CONFIG().at(key);
  };
  s.set("mods_dir", o.mods ? json::Value(*o.mods) : stored("mods_dir"));
  s.set("output_dir", o.output ? json::Value(*o.output) : stored("output_dir"));
  s.set("zip_paths", o.community.empty() ? stored("community_pack_paths") : text_list(o.community));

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
    } else if (const json::Value* stored = config.find("api_keys"); stored && stored->is_array()) {
      // As stored by the window's AI service tab (already trimmed and split there).
      for (const auto& k : stored->as_array())
        if (k.is_string()) keys.push_back(k.as_string());
    }
  }
  s.set("api_keys", text_list(keys));
  s.set("api_endpoint", o.endpoint ? json::Value(*o.endpoint) : stored("api_endpoint"));
  s.set("model", o.model ? json::Value(*o.model) : stored("model"));
  s.set("model_list", stored("model_list"));
  s.set("prompt", stored("prompt"));
  s.set("use_grounding", o.grounding ? json::Value(true) : stored("use_grounding"));
  s.set("ai_batch_size", o.batch_size ? json::Value(*o.batch_size) : stored("ai_batch_size"));
  s.set("ai_max_threads", o.threads ? json::Value(*o.threads) : stored("ai_max_threads"));
  s.set("ai_max_retries", o.retries ? json::Value(*o.retries) : stored("ai_max_retries"));
  s.set("ai_retry_interval", o.retry_interval ? json::Value(*o.retry_interval) : stored("ai_retry_interval"));
  s.set("check_format_codes", stored("check_format_codes"));
  s.set("max_rate_limit_wait", stored("max_rate_limit_wait"));
  s.set("requests_per_minute", stored("requests_per_minute"));
  s.set("translation_memory_mode", o.memory_mode ? json::Value(*o.memory_mode) : stored("translation_memory_mode"));
  s.set("translation_memory_path", o.memory ? json::Value(*o.memory) : stored("translation_memory_path"));
  s.set("write_report", o.no_report ? json::Value(false) : stored("write_report"));
  s.set("lenient_language_files",
        o.strict_language_files ? json::Value(false) : stored("lenient_language_files"));
  s.set("scan_nested_jars", o.no_nested_jars ? json::Value(false) : stored("scan_nested_jars"));

  PackSettings pack;
  if (const json::Value* last = config.find("last_pack_settings"); last && last->is_object())
    pack = last->as_object();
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
  s.set("pack_settings", json::Value(std::move(pack)));
  return s;
}

// Shows the reports: a redrawn bar on a terminal, plain lines otherwise.
class ProgressView {
 public:
  explicit ProgressView(bool tty) : tty_(tty) {}

  void show(const std::string& message, double percent) {
    if (percent < 0) {
      end_bar();
      std::fprintf(stderr, "%s\n", message.c_str());
    } else if (tty_) {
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
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("varnel-cli %s\n", VARNEL_VERSION);
    return 0;
  }

#ifdef VARNEL_WITH_KEYCHAIN
  install_keychain_credential_store();
#elif defined(_WIN32)
  // No Qt in this build: the same Credential Manager entry, read directly.
  install_windows_credential_store();
#endif
  const bool tty = VARNEL_ISATTY(VARNEL_FILENO(stderr)) != 0;
  set_console_clears_line(tty && VARNEL_ISATTY(VARNEL_FILENO(stdout)) != 0);
  setup_logging();

  WorkflowSettings settings;
  try {
    settings = build_settings(options, load_config());
  } catch (const UsageError& e) {
    std::fprintf(stderr, "varnel-cli: %s\n", e.message.c_str());
    return 2;
  }
  const std::string mods = settings.at("mods_dir").is_string() ? settings.at("mods_dir").as_string() : "";
  const std::string output = settings.at("output_dir").is_string() ? settings.at("output_dir").as_string() : "";
  if (text::is_blank(mods) || text::is_blank(output)) {
    std::fprintf(stderr, "varnel-cli: %s\n请用 --mods 和 --output 指定，或先在窗口程序中设置。\n",
                 "Mods文件夹和输出文件夹路径不能为空！");
    return 2;
  }

  ProgressView view(tty);
  double last = 0;
  Orchestrator orchestrator(std::move(settings), [&](const std::string& message, double percent) {
    last = percent;
    view.show(message, percent);
  });
  orchestrator.run_workflow();

  if (last == 100) {
    const RunSummary& s = orchestrator.summary();
    std::printf(
        "完成: %zu 个命名空间, 共 %zu 条; 模组自带汉化 %zu, 社区汉化包 %zu, 翻译记忆 %zu, AI 翻译 %zu, 保留英文 %zu\n",
        s.namespaces, s.total_keys, s.from_mod_chinese, s.from_community, s.from_memory, s.translated_by_ai,
        s.left_in_english());
    // The pack is written either way; 3 tells a script that the AI stage stopped early
    // (daily quota used up, unknown model) and a later run has texts left to translate.
    int status = s.ai_stopped_early ? 3 : 0;
    if (options.report_json && orchestrator.report()) {
      // Asked for by name (a CI artefact): not being able to write it fails the command.
      try {
        write_file_atomically(path_from_setting("--report-json", *options.report_json), report_json_text(*orchestrator.report()));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "varnel-cli: 无法写入覆盖率报告 %s: %s\n", options.report_json->c_str(), e.what());
        status = 1;
      }
    }
    flush_logging();
    return status;
  }
  flush_logging();
  return 1;
}
