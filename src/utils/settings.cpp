/*
 * Drives everything the program does with settings from one table: defaults, checking, the config
 * record, command line options and their help. Each row points at a member of Settings, and
 * std::visit on that pointer gives the C++ type by which typed() accepts or refuses a JSON value;
 * reading, checking and option parsing all go through it by way of assign(). A record is read over
 * the defaults and written back only where it differs from the settings. migrate() works on the
 * record itself, so it has to run before settings_from_record(), which fills a missing
 * config_version with the current one.
 */
#include "utils/settings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "utils/config_manager.h"
#include "utils/logger_setup.h"
#include "utils/text.h"

namespace varnel {

namespace {

// Used for both the first preset and last_pack_settings, so the two start out equal.
json::Object default_pack_settings() {
  return {
      {"pack_format_key", "1.20 - 1.20.1 (Format 15)"},
      {"pack_format", 15},
      {"pack_description", "一个由Varnel生成的汉化包"},
      {"pack_icon_path", ""},
  };
}

using T = SettingType;
using O = OptionKind;

// A new setting needs a row here and the member it points at; the functions below then pick it up
// by looping over the table. Keys and option names must be unique, because the lookups return the
// first match. Ranges are tested for numbers only and choices for text only.
std::vector<SettingSpec> make_table() {
  std::vector<SettingSpec> t;
  auto row = [&t](SettingSpec s) { t.push_back(std::move(s)); };
  // The order is that of config.json, which earlier versions wrote in this order.
  row({.key = "api_keys", .type = T::kTextList, .member = &Settings::api_keys, .default_value = json::Array{},
       .help = "API 密钥，按轮换顺序；保存在系统凭据存储中，不写入 config.json", .in_file = false});
  // The provider's moving alias for its current Flash model, so a first
  // start does not hold a dated id that is shut down a year later.
  row({.key = "model", .type = T::kText, .member = &Settings::model, .default_value = "gemini-flash-latest",
       .help = "翻译使用的模型名称（不带 models/ 前缀）；点击右侧按钮获取可用的模型列表", .label = "AI 模型", .option = O::kValue, .option_name = "--model",
       .option_value = "NAME", .option_help = "模型名称 / model name"});
  row({.key = "model_list", .type = T::kTextList, .member = &Settings::model_list, .default_value = json::Array{},
       .help = "上次获取到的模型列表"});
  // Trimmed so that line breaks around the constant's text do not become part of the default
  // prompt.
  row({.key = "prompt", .type = T::kText, .member = &Settings::prompt,
       .default_value = std::string(text::trim(DEFAULT_PROMPT)), .help = "提示词模板，{input_texts} 处填入一批文本", .label = "AI 翻译提示词 (Prompt)"});
  // With no choices listed typed() accepts any text, so the empty string is a valid value here and
  // not an error.
  row({.key = "api_endpoint", .type = T::kText, .member = &Settings::api_endpoint, .default_value = "",
       .help = "自定义 OpenAI 兼容端点；空为 Google 官方", .option = O::kValue, .option_name = "--endpoint",
       .option_value = "URL", .option_help = "自定义 OpenAI 兼容端点（空为 Google 官方）/ custom endpoint"});
  // kSetTrue only ever stores true: the option can switch grounding on for a run, but cannot
  // switch off a true that came from the record.
  row({.key = "use_grounding", .type = T::kBool, .member = &Settings::use_grounding, .default_value = false,
       .help = "允许模型在翻译前用 Google 搜索相关信息，提高对新模组、特殊物品名的翻译质量，但会稍稍增加翻译时间",
       .label = "启用接地翻译模式 (联网搜索，提高对新术语的准确性)", .option = O::kSetTrue, .option_name = "--grounding",
       .option_help = "启用接地翻译 / let the model use the search tool"});
  // 200 short texts fit a modern model's answer; with the character bound a
  // batch of long texts stays small. Files of earlier versions keep the 50
  // they hold.
  row({.key = "ai_batch_size", .type = T::kInteger, .member = &Settings::ai_batch_size, .default_value = 200,
       .min = 1, .max = 1000,
       .help = "每次请求最多发送的文本数；回答在模型的输出上限处被截断后，之后的批次从放得下的数量开始",
       .label = "翻译批处理大小", .option = O::kValue, .option_name = "--batch-size",
       .option_value = "N", .option_help = "每批文本数 / texts per request"});
  row({.key = "ai_max_threads", .type = T::kInteger, .member = &Settings::ai_max_threads, .default_value = 4,
       .min = 1, .max = 16, .help = "同时翻译的线程数（同时发出的请求数）", .label = "最大并发线程数", .option = O::kValue, .option_name = "--threads",
       .option_value = "N", .option_help = "并发线程数 / worker threads"});
  // The lower bound is 0, not 1, because 0 is the value for no limit. The row has no option_help,
  // so options_help() prints the help text instead.
  row({.key = "ai_max_retries", .type = T::kInteger, .member = &Settings::ai_max_retries, .default_value = 3,
       .min = 0, .max = 100, .help = "每批最多尝试次数（含第一次），0 为不限", .label = "每批最多尝试次数",
       .option = O::kValue, .option_name = "--retries", .option_value = "N"});
  // kNumber, so a fraction such as 0.5 is accepted both from the record and from the command line;
  // the kInteger rows refuse it.
  row({.key = "ai_retry_interval", .type = T::kNumber, .member = &Settings::ai_retry_interval, .default_value = 2,
       .min = 0, .max = 60, .help = "一次尝试失败后，等待多少秒再试", .label = "重试间隔(秒)", .option = O::kValue, .option_name = "--retry-interval",
       .option_value = "S", .option_help = "失败后等待秒数 / seconds to wait after a failure"});
  row({.key = "max_batch_chars", .type = T::kInteger, .member = &Settings::max_batch_chars,
       .default_value = 6000, .min = 0, .max = 200000, .help = "每批英文原文的最多字符数（与批处理大小同时限制），0 为不限；更长的单条文本单独发送",
       .label = "条，最多字符",
       .option = O::kValue, .option_name = "--max-batch-chars", .option_value = "N",
       .option_help = "每批原文最多字符数，0 为不限 / characters of source text per request, 0 = no bound"});
  row({.key = "mods_dir", .type = T::kText, .member = &Settings::mods_dir, .default_value = "",
       .help = "Mods 文件夹", .option = O::kValue, .option_name = "--mods", .option_value = "DIR",
       .option_help = "Mods 文件夹 / the Mods folder"});
  row({.key = "output_dir", .type = T::kText, .member = &Settings::output_dir, .default_value = "",
       .help = "资源包的输出文件夹", .option = O::kValue, .option_name = "--output", .option_value = "DIR",
       .option_help = "输出文件夹 / the output folder"});
  // kRepeated works only with a text list member: apply_option() looks for exactly that member
  // type and throws for another.
  row({.key = "community_pack_paths", .type = T::kTextList, .member = &Settings::community_pack_paths,
       .default_value = json::Array{}, .help = "社区汉化包，优先级从高到低", .option = O::kRepeated,
       .option_name = "--community", .option_value = "ZIP",
       .option_help = "社区汉化包，可重复；先给出的优先级最高 / community pack, repeatable; the first given wins"});
  row({.key = "pack_settings_presets", .type = T::kObject, .member = &Settings::pack_settings_presets,
       .default_value = json::Object{{"默认预案", default_pack_settings()}}, .help = "资源包元数据的预案"});
  row({.key = "last_pack_settings", .type = T::kObject, .member = &Settings::last_pack_settings,
       .default_value = default_pack_settings(), .help = "资源包设置选项卡上次显示的元数据"});
  // On by default, so its option is the negative one: kSetFalse makes --no-report store false. The
  // other rows that default to true and have an option follow the same pattern.
  row({.key = "write_report", .type = T::kBool, .member = &Settings::write_report, .default_value = true,
       .help = "在 pack.mcmeta 旁写覆盖率报告 (varnel-report.json/.html)", .option = O::kSetFalse,
       .option_name = "--no-report",
       .option_help = "不在资源包旁写覆盖率报告 / do not write the coverage report beside pack.mcmeta"});
  row({.key = "check_format_codes", .type = T::kBool, .member = &Settings::check_format_codes,
       .default_value = true, .help = "检查每条译文是否保留原文的格式代码", .option = O::kSetFalse,
       .option_name = "--no-format-check",
       .option_help = "不检查译文的格式代码 (%s、§a ...) / do not check answers' format codes"});
  row({.key = "max_rate_limit_wait", .type = T::kNumber, .member = &Settings::max_rate_limit_wait,
       .default_value = 60, .min = 0, .max = 3600, .help = "429/503 回答所要求的等待的上限（秒）"});
  row({.key = "requests_per_minute", .type = T::kNumber, .member = &Settings::requests_per_minute,
       .default_value = 0, .min = 0, .max = 100000, .help = "整次运行每分钟最多请求数，0 为不限",
       .option = O::kValue, .option_name = "--requests-per-minute", .option_value = "N",
       .option_help = "每分钟最多请求数，0 为不限 / requests per minute, 0 = no limit"});
  row({.key = "lenient_language_files", .type = T::kBool, .member = &Settings::lenient_language_files,
       .default_value = true, .help = "严格 JSON 读取失败的语言文件按宽松规则再读一次", .option = O::kSetFalse,
       .option_name = "--strict-language-files",
       .option_help = "只按严格 JSON 读取 JSON 语言文件，不再宽松重读 / read JSON language files strictly"});
  row({.key = "scan_nested_jars", .type = T::kBool, .member = &Settings::scan_nested_jars, .default_value = true,
       .help = "扫描模组内嵌的 JAR", .option = O::kSetFalse, .option_name = "--no-nested-jars",
       .option_help = "不扫描模组内嵌的 JAR (META-INF/jarjar, META-INF/jars) / do not scan nested jars"});
  row({.key = "merge_shared_namespaces", .type = T::kBool, .member = &Settings::merge_shared_namespaces,
       .default_value = true, .help = "合并每个 JAR 中同一命名空间的英文", .option = O::kSetFalse,
       .option_name = "--first-english-only",
       .option_help = "每个命名空间只读第一个 JAR 的英文文件（旧规则）/ read only the first jar's English file"});
  row({.key = "translate_books", .type = T::kBool, .member = &Settings::translate_books, .default_value = true,
       .help = "翻译模组的指南书（Patchouli 与 GuideME）", .label = "翻译指南书",
       .tip = "同时翻译模组的指南书：Patchouli 手册的分类与条目、GuideME 的页面 (AE2 等)。\n"
              "模组自带中文的文件不动；社区汉化包中与当前英文仍相符的文件直接采用，\n"
              "其余交给 AI 翻译，译文写入资源包。",
       .option = O::kSetFalse, .option_name = "--no-books",
       .option_help = "不翻译指南书（Patchouli、GuideME）/ leave the guide books alone"});
  row({.key = "carry_community_files", .type = T::kBool, .member = &Settings::carry_community_files,
       .default_value = true,
       .help = "把社区汉化包中语言文件以外的文件（其他格式的书籍与手册、贴图等）原样写入资源包",
       .label = "采用汉化包中的书籍与贴图",
       .tip = "社区汉化包除语言文件外还带有其他文件：Patchouli、GuideME 以外格式的书籍与手册\n"
              "（匠魂、沉浸工程等）、带文字的贴图等。勾选后，模组中存在的命名空间下的这些文件按汉化包的\n"
              "优先级原样写入资源包；汉化包附带的英文原文与模组当前英文不同的文件视为过时，不采用。",
       .option = O::kSetFalse, .option_name = "--no-community-files",
       .option_help = "不采用社区汉化包中语言文件以外的文件 / leave out the packs' other files (books, textures)"});
  // The match with the choices is exact, including case: "Reuse" is refused. expected_text() lists
  // the choices in this order in messages.
  row({.key = "translation_memory_mode", .type = T::kText, .member = &Settings::translation_memory_mode,
       .default_value = "reuse", .choices = {"reuse", "reuse_same_model", "off"},
       .help = "翻译记忆保存每条 AI 译文，之后的运行直接取用，不再发送给 AI；“只复用当前模型与提示词的译文”在更换模型或提示词后重新翻译",
       .label = "使用方式",
       .option = O::kValue, .option_name = "--memory-mode", .option_value = "MODE",
       .option_help = "reuse（默认）、reuse_same_model（只用当前模型与提示词的译文）或 off / how the memory is used"});
  row({.key = "translation_memory_path", .type = T::kText, .member = &Settings::translation_memory_path,
       .default_value = "", .help = "翻译记忆文件；空为当前目录的 translation_memory.db", .option = O::kValue,
       .option_name = "--memory", .option_value = "PATH",
       .option_help = "翻译记忆文件（默认为当前目录的 translation_memory.db）/ translation memory file"});
  row({.key = "use_glossary", .type = T::kBool, .member = &Settings::use_glossary, .default_value = true,
       .help = "物品、方块等名称先翻译；每批附上其中出现的术语的译法（游戏自带汉化、模组自带汉化、社区汉化、术语表文件与本次 AI 译出的名称），使同一名称在各处译法一致",
       .label = "使用术语表（先译名称，统一译名）", .option = O::kSetFalse,
       .option_name = "--no-glossary", .option_help = "不使用术语表 / send no glossary with the batches"});
  row({.key = "glossary_path", .type = T::kText, .member = &Settings::glossary_path, .default_value = "",
       .help = "用户术语表文件：UTF-8 文本，每行“英文<Tab>中文”，# 开头为注释；这里的译法优先于其他一切译法",
       .label = "术语表文件", .option = O::kValue,
       .option_name = "--glossary", .option_value = "FILE",
       .option_help = "用户术语表（每行 英文<Tab>中文）/ user glossary, English<Tab>Chinese per line"});
  row({.key = "glossary_max_terms", .type = T::kInteger, .member = &Settings::glossary_max_terms,
       .default_value = 40, .min = 0, .max = 500,
       .help = "每批最多附上的术语条数（只附上这批文本中出现的术语，越具体的越优先）", .label = "每批最多", .option = O::kValue,
       .option_name = "--glossary-max-terms", .option_value = "N",
       .option_help = "每批最多附上的术语条数 / most glossary terms per request"});
  // Read only: nothing is ever written into the game's folders.
  row({.key = "game_assets_dir", .type = T::kText, .member = &Settings::game_assets_dir, .default_value = "",
       .help = "游戏文件夹（含 versions/ 与 assets/，如 .minecraft）：从中读取游戏自带的英文与简体中文名称作为术语；"
               "空为从实例文件夹或 Mods 文件夹所在的实例中寻找",
       .option = O::kValue, .option_name = "--game-assets", .option_value = "DIR",
       .option_help = "游戏文件夹（含 versions/ 与 assets/），读取游戏自带汉化作为术语 "
                      "/ the game folder to read the game's own Chinese names from"});
  // The game instance (the folder a launcher makes: mods/, config/, kubejs/,
  // resourcepacks/, options.txt). Every change Varnel makes in it is backed up
  // below .varnel/ and undone by varnel-cli --instance DIR --restore.
  row({.key = "instance_dir", .type = T::kText, .member = &Settings::instance_dir, .default_value = "",
       .help = "游戏实例文件夹（含 mods/、config/、kubejs/）；空为只生成资源包", .option = O::kValue,
       .option_name = "--instance", .option_value = "DIR",
       .option_help = "游戏实例文件夹：读取 KubeJS 文本，写入任务书译文；未给出 --mods 时使用 DIR/mods "
                      "/ the game instance folder"});
  // Independent of quest_language_keys as far as the table goes: both can be true in one Settings,
  // so code that reads them has to settle which one applies.
  row({.key = "rewrite_inline_quests", .type = T::kBool, .member = &Settings::rewrite_inline_quests,
       .default_value = false, .help = "改写旧版任务书（1.20.1 及更早）任务文件中的文本",
       .label = "汉化旧版任务书（改写任务文件）",
       .tip = "1.20.1 及更早的任务书 (FTB Quests) 没有语言文件：任务的标题、描述直接写在 "
              "config/ftbquests/quests 下的任务文件里。\n"
              "勾选后 Varnel 会改写这些任务文件，把其中的英文换成中文（改动前先把原文件备份到游戏文件夹的 .varnel/），"
              "点击“还原实例”即可把任务文件恢复原样。不勾选则不动这些文件。\n"
              "新版任务书的中文写在单独的语言文件 lang/zh_cn.snbt 中，不受此项影响，总会写入。",
       .option = O::kSetTrue,
       .option_name = "--rewrite-inline-quests",
       .option_help = "改写旧版任务书的任务文件（原文件先备份）/ rewrite the quest files of older quest books"});
  row({.key = "quest_language_keys", .type = T::kBool, .member = &Settings::quest_language_keys,
       .default_value = false, .help = "旧版任务书（1.20.1 及更早）的文本改为语言键：任务书随游戏语言切换",
       .label = "汉化旧版任务书（语言键，随游戏语言切换）",
       .tip = "1.20.1 及更早的任务书把文本直接写在任务文件里，只有一种语言。\n"
              "勾选后 Varnel 把任务文件中的每段文本换成一个语言键：英文写入实例的 kubejs/assets/varnel_quests/lang/en_us.json"
              "（未安装 KubeJS 时写入资源包），中文写入资源包。\n"
              "这样任务书跟随游戏语言：游戏选简体中文时显示中文，切回英文时显示英文；中文在资源包里，只要启用本资源包就一直有效。\n"
              "“汉化旧版任务书（改写任务文件）”则把中文直接写进任务文件本身：任务书从此只有中文，"
              "不随游戏语言切换，也不需要资源包。\n"
              "两项都勾选时按语言键汉化。改动前原文件都先备份，点击“还原实例”即可恢复原样。",
       .option = O::kSetTrue,
       .option_name = "--quest-language-keys",
       .option_help = "旧版任务书的文本改为语言键，随游戏语言切换（原文件先备份）"
                      "/ turn the texts of older quest books into language keys"});
  row({.key = "install_pack", .type = T::kBool, .member = &Settings::install_pack, .default_value = false,
       .help = "把资源包打包放进实例的 resourcepacks/ 并在 options.txt 中启用", .label = "安装资源包并启用",
       .tip = "把生成的资源包打成一个 zip 放进游戏文件夹的 resourcepacks/，\n"
              "并在 options.txt 中把它放在已启用资源包的最上层。\n"
              "游戏运行时请勿安装：游戏退出时会重写 options.txt。可用“还原实例”撤销。",
       .option = O::kSetTrue,
       .option_name = "--install",
       .option_help = "把资源包作为 zip 装进实例并在 options.txt 中启用 / install and switch on the pack"});
  // Nothing here ties this to install_pack; it can be true while install_pack is false.
  row({.key = "set_game_language", .type = T::kBool, .member = &Settings::set_game_language,
       .default_value = false, .help = "安装资源包时同时把游戏语言设为简体中文",
       .label = "同时把游戏语言设为简体中文",
       .tip = "安装资源包时在 options.txt 中写入 lang:zh_cn。可用“还原实例”撤销。", .option = O::kSetTrue,
       .option_name = "--set-game-language",
       .option_help = "与 --install 一起：把游戏语言设为简体中文 (lang:zh_cn) / with --install: set lang:zh_cn"});
  // A fresh default record carries the current version, so migrate() leaves it alone.
  row({.key = "config_version", .type = T::kInteger, .member = &Settings::config_version,
       .default_value = static_cast<long long>(kConfigVersion), .min = 0, .max = 1e9,
       .help = "config.json 的格式版本"});
  return t;
}

// Keeps a long value, such as a whole prompt, from filling the warning. The dots are added only
// when the prefix is shorter than the full text, that is, when something was cut.
std::string shown_value(const json::Value& v) {
  std::string s = json::to_compact_text(v);
  return std::string(text::prefix_chars(s, 80)) + (text::prefix_chars(s, 80).size() < s.size() ? "..." : "");
}

// Bounds are passed as double, but a whole one should read as "1000", without decimals or an
// exponent. Below 1e15 the cast to long long fits and is exact; other values, such as 2.5, go to
// the JSON writer.
std::string number_text(double d) {
  if (std::floor(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
  return json::to_compact_text(json::Value(d));
}

// Returns only the phrase that names the accepted values, because callers put different words
// before it: 应为, 需要 or 只接受.
std::string expected_text(const SettingSpec& spec) {
  switch (spec.type) {
    case T::kBool: return "true 或 false";
    case T::kInteger: return number_text(spec.min) + " 到 " + number_text(spec.max) + " 之间的整数";
    case T::kNumber: return number_text(spec.min) + " 到 " + number_text(spec.max) + " 之间的数";
    case T::kText: {
      if (spec.choices.empty()) return "文本";
      std::string out;
      for (std::size_t i = 0; i < spec.choices.size(); ++i) {
        // The last choice is joined with 或 and the earlier ones with 、, so three choices read
        // "reuse、reuse_same_model 或 off". A single choice gets no separator.
        if (i) out += i + 1 == spec.choices.size() ? " 或 " : "、";
        out += spec.choices[i];
      }
      return out;
    }
    case T::kTextList: return "文本列表";
    case T::kObject: return "对象";
  }
  return {};
}

// The value as the member's type, or nothing when it does not fit.
template <class M>
std::optional<M> typed(const SettingSpec& spec, const json::Value& v) {
  // The branch follows the member's type, not spec.type, so a row must keep the two in step;
  // otherwise expected_text() would describe a different rule from the one applied here. Nothing
  // is converted between kinds: the number 1 or the text "true" is no bool.
  if constexpr (std::is_same_v<M, bool>) {
    if (v.is_bool()) return v.as_bool();
  } else if constexpr (std::is_same_v<M, long long>) {
    // A number written as text, such as "50", is refused here; apply_option() therefore parses its
    // text into a number first.
    if (!v.is_number()) return std::nullopt;
    std::optional<long long> i = v.as_integer();
    // Reached when the number has no integer form. A fraction such as 50.5 fails the floor test
    // and stays refused. The 9e15 limit lies just under 2^53, so the cast is in range and exact.
    if (!i) {
      // "50.0" is the whole number 50.
      if (auto d = v.as_double(); d && std::isfinite(*d) && std::floor(*d) == *d && std::fabs(*d) < 9e15)
        i = static_cast<long long>(*d);
    }
    // The range is tested after both ways of getting the integer, so 50.0 and 50 meet the same
    // bounds. Both ends are included: for ai_batch_size 1 and 1000 pass, while 0 falls through to
    // the final nullopt.
    if (i && *i >= spec.min && *i <= spec.max) return i;
  } else if constexpr (std::is_same_v<M, double>) {
    if (!v.is_number()) return std::nullopt;
    // Both bounds are included here too, and an infinite or NaN value is refused before they are
    // compared.
    if (auto d = v.as_double(); d && std::isfinite(*d) && *d >= spec.min && *d <= spec.max) return d;
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (const std::string* s = v.if_string()) {
      if (spec.choices.empty() || std::find(spec.choices.begin(), spec.choices.end(), *s) != spec.choices.end())
        return *s;
    }
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    // An empty array is a valid, empty list.
    if (const json::Array* a = v.if_array()) {
      std::vector<std::string> out;
      for (const json::Value& e : *a) {
        const std::string* s = e.if_string();
        // One element that is not text refuses the whole list; skipping it would silently shorten
        // what the user stored.
        if (!s) return std::nullopt;
        out.push_back(*s);
      }
      return out;
    }
  } else if constexpr (std::is_same_v<M, json::Object>) {
    // Only the kind is checked. Whatever the object holds is copied as it stands, so code that
    // reads a preset must cope with missing or odd fields.
    if (const json::Object* o = v.if_object()) return *o;
  }
  return std::nullopt;
}

// The reverse of typed(), without checks. A text list is built element by element, while the other
// member types go straight into a json::Value.
template <class M>
json::Value to_json(const M& m) {
  if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    json::Array a;
    for (const std::string& s : m) a.emplace_back(s);
    return json::Value(std::move(a));
  } else {
    return json::Value(m);
  }
}

// Sets the member from the value; false when it does not fit.
bool assign(const SettingSpec& spec, const json::Value& v, Settings& s) {
  // The lambda is compiled once for each member type the variant can hold, and M is the type
  // behind the pointer. The member is written only after typed() has succeeded, so on false it
  // keeps its old value; settings_from_record() relies on this to keep the default.
  return std::visit(
      [&](auto member) {
        using M = std::remove_reference_t<decltype(s.*member)>;
        if (std::optional<M> value = typed<M>(spec, v)) {
          s.*member = std::move(*value);
          return true;
        }
        return false;
      },
      spec.member);
}

json::Value value_of(const SettingSpec& spec, const Settings& s) {
  return std::visit([&](auto member) { return to_json(s.*member); }, spec.member);
}

// Whether the record's stored value already says what the member holds.
bool stored_equals(const SettingSpec& spec, const json::Value& stored, const Settings& s) {
  // Compares converted values, not JSON text: a stored 50.0 equals a member of 50. A stored value
  // that does not fit yields no value and counts as different, so settings_into_record() replaces
  // it.
  return std::visit(
      [&](auto member) {
        using M = std::remove_reference_t<decltype(s.*member)>;
        std::optional<M> v = typed<M>(spec, stored);
        return v && *v == s.*member;
      },
      spec.member);
}

}  // namespace

// Built on the first call, which C++ makes safe when several threads arrive at once. The vector is
// const afterwards, so pointers handed out by the lookups stay valid for as long as the table
// exists.
const std::vector<SettingSpec>& settings_table() {
  static const std::vector<SettingSpec> table = make_table();
  return table;
}

// Returns null for an unknown key, so callers have to test the result.
const SettingSpec* find_setting(std::string_view key) {
  for (const SettingSpec& s : settings_table())
    if (s.key == key) return &s;
  return nullptr;
}

// Rows without an option are passed over before names are compared, so an empty name cannot match
// one of them.
const SettingSpec* find_option(std::string_view option_name) {
  for (const SettingSpec& s : settings_table())
    if (s.option != OptionKind::kNone && s.option_name == option_name) return &s;
  return nullptr;
}

Settings default_settings() {
  Settings s;
  // Defaults pass the same checks as values from a record, but the result is not looked at: a
  // default outside its own range or choices would leave the member as Settings initializes it.
  for (const SettingSpec& spec : settings_table()) assign(spec, spec.default_value, s);
  return s;
}

// Includes every row, also those with in_file set to false such as api_keys; code that writes the
// record to config.json has to leave those out itself.
json::Object default_config_record() {
  json::Object o;
  for (const SettingSpec& spec : settings_table()) o.set(spec.key, spec.default_value);
  return o;
}

// Tries the value on a throwaway Settings, so the answer agrees with what settings_from_record()
// would accept. No value means it fits; for 0 in ai_batch_size the text is "应为1 到 1000 之间的整数".
std::optional<std::string> setting_value_problem(const SettingSpec& spec, const json::Value& value) {
  Settings scratch;
  if (assign(spec, value, scratch)) return std::nullopt;
  return "应为" + expected_text(spec);
}

// Never fails as a whole: each bad value costs only its own setting. With ai_batch_size stored as
// 0 the result keeps 200 and one line reports it. Keys that are not in the table are ignored.
Settings settings_from_record(const json::Object& record, std::vector<std::string>* problems) {
  Settings s = default_settings();
  for (const SettingSpec& spec : settings_table()) {
    const json::Value* v = record.find(spec.key);
    // A missing key is normal and passes silently, leaving the default in place; only a value that
    // is present and does not fit goes on to the message.
    if (!v || assign(spec, *v, s)) continue;
    std::string line = "配置项 " + std::string(spec.key) + " 的值 " + shown_value(*v) + " 无效（应为" +
                       expected_text(spec) + "），已使用默认值 " + shown_value(spec.default_value) + "。";
    // With a list given, the caller gets the messages and nothing is logged; with null each one is
    // logged as a warning.
    if (problems) problems->push_back(std::move(line));
    else log::warning(line);
  }
  return s;
}

// Updates the record in place rather than building a new one, so keys the table does not know
// survive a save.
void settings_into_record(const Settings& settings, json::Object& record) {
  for (const SettingSpec& spec : settings_table()) {
    const json::Value* stored = record.find(spec.key);
    // An equal value is left as it was written, so a 50.0 typed by hand is not turned into 50. A
    // missing or unfit value is replaced by what the settings hold.
    if (stored && stored_equals(spec, *stored, settings)) continue;
    record.set(spec.key, value_of(spec, settings));
  }
}

// Returns true when the record was changed and needs saving, which includes the case where only
// the version number was added.
bool migrate(json::Object& record) {
  long long version = 0;
  // A version that is missing, not a number or without an integer form counts as 0, so such a
  // record goes through every step.
  if (const json::Value* v = record.find("config_version"); v && v->is_number())
    version = v->as_integer().value_or(0);
  // Also stops for a record with a higher version than this program knows, whose version number is
  // thus not lowered.
  if (version >= kConfigVersion) return false;
  // Each step is guarded by the version it starts from. A later step needs its own test on version
  // below this one, so that an old record runs through them in order.
  if (version < 1) {
    // The first versions' default model, which the service has retired: a
    // record still holding it was never set by hand to anything else.
    if (const json::Value* m = record.find("model"); m && m->is_string() && m->as_string() == "gemini-1.5-flash-latest")
      record.set("model", "gemini-flash-latest");
  }
  // Stored even if no step changed a value; without it the old default would be replaced again at
  // the next load, also after the user had chosen it on purpose.
  record.set("config_version", kConfigVersion);
  return true;
}

// ---------------------------------------------------------- command line ----

void apply_option(const SettingSpec& spec, const std::optional<std::string>& value, Settings& settings,
                  std::vector<std::string_view>& repeated_seen) {
  // Every throw below comes before settings is touched, so a refused option leaves the settings as
  // they were. Options are applied on top of the values already there, which is how they override
  // the record.
  const std::string name(spec.option_name);
  const bool flag = spec.option == OptionKind::kSetTrue || spec.option == OptionKind::kSetFalse;
  if (flag) {
    if (value) throw OptionError{name + " 不接受参数值"};
    // The value comes from the option's kind alone: --grounding stores true, --no-books stores
    // false.
    assign(spec, json::Value(spec.option == OptionKind::kSetTrue), settings);
    return;
  }
  if (!value) throw OptionError{name + " 缺少参数值"};
  json::Value v;
  switch (spec.type) {
    case T::kInteger:
    case T::kNumber: {
      const std::string t(text::trim(*value));
      char* end = nullptr;
      // For empty text strtod is not called and end stays null, which makes the next test fail; an
      // empty value is therefore reported as no number instead of being read as 0.
      const double d = t.empty() ? 0 : std::strtod(t.c_str(), &end);
      // The end test demands that the whole text was used, so "8x" is refused, and isfinite
      // refuses "inf" and "nan", which strtod accepts. "2.5" passes for kNumber only. The range is
      // not tested here: "20" for --threads passes and is refused by assign() further down, since
      // the maximum is 16.
      const bool whole = end && *end == '\0' && std::isfinite(d) && (spec.type == T::kNumber || std::floor(d) == d);
      if (!whole)
        throw OptionError{name + (spec.type == T::kInteger ? " 需要一个整数" : " 需要一个数字") + "，得到的是 '" +
                          *value + "'"};
      v = spec.type == T::kInteger ? json::Value(static_cast<long long>(d)) : json::Value(d);
      break;
    }
    default:
      // Other kinds take the text untrimmed, so spaces in a path are kept.
      v = json::Value(*value);
  }
  if (spec.option == OptionKind::kRepeated) {
    auto* list = std::get_if<std::vector<std::string> Settings::*>(&spec.member);
    if (!list) throw OptionError{name + " 不能重复"};
    // The first use in a run drops the list that came from the record, and later uses append. With
    // a.zip stored, --community b.zip --community c.zip gives b.zip, c.zip. The caller must pass
    // the same repeated_seen, empty at the start, for all options of one command line.
    if (std::find(repeated_seen.begin(), repeated_seen.end(), spec.key) == repeated_seen.end()) {
      repeated_seen.push_back(spec.key);
      (settings.*(*list)).clear();
    }
    (settings.*(*list)).push_back(*value);
    // Returns before assign(), which would refuse the single text for a list member.
    return;
  }
  if (!assign(spec, v, settings)) {
    // A row with choices gets its own wording, as its expected text is a list of words and not a
    // kind of value.
    if (!spec.choices.empty()) throw OptionError{name + " 只接受 " + expected_text(spec) + "，得到的是 '" + *value + "'"};
    throw OptionError{name + " 需要" + expected_text(spec) + "，得到的是 '" + *value + "'"};
  }
}

// Lists the options in table order, so moving a row also moves its line in the help.
std::string options_help() {
  std::string out;
  for (const SettingSpec& spec : settings_table()) {
    if (spec.option == OptionKind::kNone) continue;
    std::string head = "  " + std::string(spec.option_name);
    if (!spec.option_value.empty()) head += " " + std::string(spec.option_value);
    // The general help text stands in when a row has no text of its own for the command line.
    const std::string_view help = spec.option_help.empty() ? spec.help : spec.option_help;
    constexpr std::size_t kColumn = 25;
    // At least one space must remain before the help column. "  --model NAME" has 14 characters
    // and is padded with 11 spaces; "  --requests-per-minute N" has 25, so its help starts on the
    // next line, indented to the same column. The test also keeps the subtraction below from
    // wrapping around.
    if (head.size() + 1 > kColumn) {
      out += head + "\n" + std::string(kColumn, ' ');
    } else {
      out += head + std::string(kColumn - head.size(), ' ');
    }
    out += std::string(help) + "\n";
  }
  return out;
}

// ------------------------------------------------------------------ run ----

}  // namespace varnel
