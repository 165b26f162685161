// Helpers shared by the configuration-store suites (tests/utils and
// tests/keychain): a capturing log sink and the exact default config.json.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "log_capture.h"
#include "utils/text.h"

namespace varnel::config_test {

// Records "LEVEL message" for every line logged while it lives (the shared
// LogCapture, seen as text lines).
class CapturedLog {
 public:
  std::vector<std::string> lines() const { return capture_.texts(); }
  // The lines of one level ("WARNING"), messages only.
  std::vector<std::string> messages(std::string_view level) const { return capture_.messages(level); }
  // Every line but DEBUG ones, as "LEVEL message".
  std::vector<std::string> visible() const {
    std::vector<std::string> out;
    for (const auto& line : lines())
      if (line.rfind("DEBUG ", 0) != 0) out.push_back(line);
    return out;
  }
  void clear() { capture_.clear(); }

 private:
  testing::LogCapture capture_;
};

// Text written with "\n" line breaks, as the platform writes it.
inline std::string with_platform_eol(std::string_view lf_text) {
  std::string out;
  for (char c : lf_text) {
    if (c == '\n')
      out += text::kLineEnding;
    else
      out += c;
  }
  return out;
}

// config.json as a first start writes it (line breaks as "\n").
inline constexpr std::string_view kDefaultConfigFile = R"json({
    "model": "gemini-flash-latest",
    "model_list": [],
    "prompt": "你是一名精通《我的世界》(Minecraft) 游戏模组的专业汉化者。\n请将输入JSON数组中的每一个英文短语或句子精确地翻译成简体中文。\n\n核心翻译规则：\n- **精准翻译**: 必须保持原文的技术术语、游戏机制和语气。\n- **格式保留**: 必须完整保留原文中的所有格式化代码（例如 %s, %d, §a, \n 等）。\n\n你的回复必须只包含一个JSON数组，数组元素为翻译后的字符串。\n\n输入: {input_texts}",
    "api_endpoint": "",
    "use_grounding": false,
    "ai_batch_size": 200,
    "ai_max_threads": 4,
    "ai_max_retries": 3,
    "ai_retry_interval": 2,
    "max_batch_chars": 6000,
    "mods_dir": "",
    "output_dir": "",
    "community_pack_paths": [],
    "pack_settings_presets": {
        "默认预案": {
            "pack_format_key": "1.20 - 1.20.1 (Format 15)",
            "pack_format": 15,
            "pack_description": "一个由Varnel生成的汉化包",
            "pack_icon_path": ""
        }
    },
    "last_pack_settings": {
        "pack_format_key": "1.20 - 1.20.1 (Format 15)",
        "pack_format": 15,
        "pack_description": "一个由Varnel生成的汉化包",
        "pack_icon_path": ""
    },
    "write_report": true,
    "check_format_codes": true,
    "max_rate_limit_wait": 60,
    "requests_per_minute": 0,
    "lenient_language_files": true,
    "scan_nested_jars": true,
    "merge_shared_namespaces": true,
    "translate_books": true,
    "carry_community_files": true,
    "translation_memory_mode": "reuse",
    "translation_memory_path": "",
    "use_glossary": true,
    "glossary_path": "",
    "glossary_max_terms": 40,
    "game_assets_dir": "",
    "instance_dir": "",
    "rewrite_inline_quests": false,
    "quest_language_keys": false,
    "install_pack": false,
    "set_game_language": false,
    "config_version": 1
})json";

inline const std::string kMissingFileLine = "INFO 未找到配置文件，正在创建默认的 config.json...";
inline const std::string kIllFormedLine = "ERROR 配置文件格式错误或损坏，将加载默认配置并覆盖旧文件。";

}  // namespace varnel::config_test
