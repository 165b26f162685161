#include "utils/config_manager.h"

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "utils/credential_store.h"
#include "utils/file_utils.h"
#include "utils/logger_setup.h"
#include "utils/settings.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace varnel {

const std::string DEFAULT_PROMPT =
    "\n你是一名精通《我的世界》(Minecraft) 游戏模组的专业汉化者。\n"
    "请将输入JSON数组中的每一个英文短语或句子精确地翻译成简体中文。\n"
    "\n"
    "核心翻译规则：\n"
    "- **精准翻译**: 必须保持原文的技术术语、游戏机制和语气。\n"
    "- **格式保留**: 必须完整保留原文中的所有格式化代码（例如 %s, %d, §a, \n"
    " 等）。\n"
    "\n"
    "你的回复必须只包含一个JSON数组，数组元素为翻译后的字符串。\n"
    "\n"
    "输入: {input_texts}\n";

namespace {

constexpr std::string_view kApiKeys = "api_keys";


// ---- the API keys' credential-store entry ----

// What the store remembers about the installed credential store. Guarded by
// the one lock of the configuration store.
struct KeysState {
  // The installed store these fields belong to; installing another resets them.
  std::shared_ptr<CredentialStore> installed;
  // Set once the installed store failed: the keys then stay in memory for the
  // rest of the process, and the platform store is not asked again (a store
  // that did not answer would otherwise stall every keystroke's save).
  std::shared_ptr<MemoryCredentialStore> fallback;
  std::string fallback_reason;
  bool warned = false;
  // The entry's text as last read from, or written to and read back from,
  // the installed store: what that store is known to hold. A save that leaves
  // the keys as they are does not rewrite the keyring.
  std::optional<std::string> last_known;
  // A background read of the entry is under way (read_keys_in_background).
  bool pending = false;
  // A save came while the read was under way; its keys step is done when
  // the read has finished.
  bool save_deferred = false;
  std::vector<std::function<void()>> on_known;
  // The reading thread has not yet called on_known (wait_for_keys waits for it).
  bool telling = false;
};

struct ConfigStore {
  std::mutex mutex;
  std::condition_variable keys_known;
  KeysState keys;
};

ConfigStore& store() {
  // Never destroyed: a background read may still finish while the process
  // ends.
  static ConfigStore* const instance = new ConfigStore;
  return *instance;
}

CredentialStore& active_keys_store(KeysState& s) {
  auto installed = credential_store();
  if (installed != s.installed) {
    s = KeysState{};
    s.installed = std::move(installed);
  }
  if (s.fallback) return *s.fallback;
  return *s.installed;
}

bool log_has_sinks() { return !log::root()->sinks().empty(); }

// Says once that the keys will not survive the process. The first load runs
// before the log has any sink, so the warning waits until it can be seen.
void warn_once_if_not_remembered(KeysState& s) {
  if (s.warned) return;
  const CredentialStore& in_use = s.fallback ? *s.fallback : *s.installed;
  if (in_use.persistent() || !log_has_sinks()) return;
  s.warned = true;
  if (s.fallback_reason.empty()) {
    log::warning("没有可用的系统凭据存储，API 密钥只保存在内存中，程序退出后不会被记住。");
  } else {
    log::warning("无法使用系统凭据存储（" + s.fallback_reason +
                 "），API 密钥只保存在内存中，程序退出后不会被记住。");
  }
}

void enter_fallback(KeysState& s, std::string reason) {
  log::debug("系统凭据存储不可用，改为在内存中保存 API 密钥: " + reason);
  s.fallback = std::make_shared<MemoryCredentialStore>();
  s.fallback_reason = std::move(reason);
}

std::optional<std::string> read_keys_entry(KeysState& s) {
  CredentialStore& in_use = active_keys_store(s);
  std::optional<std::string> value;
  try {
    value = in_use.read();
    if (&in_use == s.installed.get()) s.last_known = value;
  } catch (const std::exception& e) {
    enter_fallback(s, e.what());
  }
  warn_once_if_not_remembered(s);
  return value;
}

// True when the installed store outlives the process and is known to hold
// the entry: only then may config.json go without its api_keys.
bool store_holds_keys(const KeysState& s) {
  return !s.fallback && s.installed && s.installed->persistent() && s.last_known.has_value();
}

// Writes the entry and reads it back. Throws CredentialStoreError when the
// store answers with something else.
void write_and_confirm(CredentialStore& store, const std::string& value) {
  store.write(value);
  if (store.read() != value)
    throw CredentialStoreError("系统凭据存储写入后读回的内容不一致");
}

void write_keys_entry(KeysState& s, const std::string& value) {
  CredentialStore& in_use = active_keys_store(s);
  if (&in_use == s.installed.get() && s.last_known == value) {
    warn_once_if_not_remembered(s);
    return;
  }
  try {
    if (in_use.persistent()) {
      write_and_confirm(in_use, value);
    } else {
      in_use.write(value);
    }
    if (&in_use == s.installed.get()) s.last_known = value;
  } catch (const std::exception& e) {
    enter_fallback(s, e.what());
    s.fallback->write(value);
  }
  warn_once_if_not_remembered(s);
}

// The entry's text for a record's api_keys: the keys joined by line feeds.
// A value of another type is kept as well as text allows, so nothing the
// caller handed over ends up in config.json.
std::string keys_entry_text(const json::Value& keys) {
  if (const auto* list = keys.if_array()) {
    std::string joined;
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i) joined += '\n';
      const json::Value& key = (*list)[i];
      if (const auto* s = key.if_string()) {
        joined += *s;
      } else {
        joined += json::to_compact_text(key);
      }
    }
    return joined;
  }
  if (const auto* s = keys.if_string()) return *s;
  if (keys.is_null()) return {};
  return json::to_compact_text(keys);
}

json::Array keys_from_entry(std::string_view entry) {
  json::Array keys;
  if (entry.empty()) return keys;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = entry.find('\n', start);
    keys.emplace_back(entry.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return keys;
}

// ---- config.json ----

// The parsed object, or nothing when the file is ill-formed.
std::optional<AppConfig> parse_config_text(std::string_view bytes) {
  try {
    // Strict: invalid UTF-8 and a leading byte-order mark both fail here.
    json::Value value = json::parse(bytes);
    if (auto* object = value.if_object()) return std::move(*object);
  } catch (const json::ParseError&) {
  }
  return std::nullopt;
}

// The api_keys member that config.json holds now, if it is readable and has one.
std::optional<json::Value> api_keys_in_file() {
  try {
    const fs::path path(CONFIG_FILE_PATH);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    if (auto parsed = parse_config_text(read_whole_file(path)))
      if (const json::Value* keys = parsed->find(kApiKeys)) return *keys;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Writes every key of the record but api_keys. With keep_file_keys, the
// api_keys that the file holds now stay in it as they are (at the record's
// api_keys position): the keys are not yet safe anywhere else.
void write_config_file(const AppConfig& record, bool keep_file_keys) {
  std::optional<json::Value> kept;
  if (keep_file_keys) kept = api_keys_in_file();
  json::Object file_members;
  file_members.reserve(record.size() + 1);
  for (const auto& [key, value] : record) {
    if (key != kApiKeys) {
      file_members.set(key, value);
    } else if (kept) {
      file_members.set(key, *kept);
      kept.reset();
    }
  }
  if (kept) file_members.set(std::string(kApiKeys), *kept);
  write_file_atomically(fs::path(CONFIG_FILE_PATH),
                        json::to_pretty_text(json::Value(std::move(file_members)), text::kLineEnding));
}

void log_save_error(const std::exception& e) {
  log::error("保存配置文件时出错: " + std::string(e.what()));
}

// Writes the defaults as a save would; a failure is logged, never raised.
void write_defaults() {
  try {
    write_config_file(DEFAULT_CONFIG(), false);
  } catch (const std::exception& e) {
    log_save_error(e);
  }
}

// A damaged config.json is moved aside (config.json.bak, .bak.1, ...) before
// the defaults replace it.
void handle_ill_formed_file(const fs::path& path) {
  log::error("配置文件格式错误或损坏，将加载默认配置并覆盖旧文件。");
  try {
    fs::path backup = move_damaged_file_aside(path);
    log::warning("已将损坏的配置文件备份到 " + path_text(fs::absolute(backup)));
  } catch (const std::exception& e) {
    // Without a copy elsewhere, overwriting would lose what the user set.
    log::error("无法备份损坏的配置文件，原文件保持不变: " + std::string(e.what()));
    return;
  }
  write_defaults();
}

}  // namespace

const AppConfig& DEFAULT_CONFIG() {
  static const AppConfig config = default_config_record();
  return config;
}

bool config_file_holds_keys() {
  ConfigStore& cs = store();
  std::lock_guard lock(cs.mutex);
  return api_keys_in_file().has_value();
}

AppConfig load_config() {
  ConfigStore& cs = store();
  std::lock_guard lock(cs.mutex);
  const fs::path path(CONFIG_FILE_PATH);

  AppConfig record;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) {
    log::info("未找到配置文件，正在创建默认的 config.json...");
    write_defaults();
    record = DEFAULT_CONFIG();
  } else {
    std::optional<std::string> bytes;
    try {
      if (st.type() == fs::file_type::directory)
        throw std::system_error(EISDIR, std::generic_category(), path_text(path));
      bytes = read_whole_file(path);
    } catch (const std::exception& e) {
      // The file may be fine and only locked or guarded for now: keep it as it is.
      log::error("读取配置文件时出错: " + std::string(e.what()) + "，本次使用默认配置，文件保持不变。");
      record = DEFAULT_CONFIG();
    }
    if (bytes) {
      if (auto parsed = parse_config_text(*bytes)) {
        record = std::move(*parsed);
        // Shallow fill: a present key keeps its stored value, whatever its type.
        for (const auto& [key, value] : DEFAULT_CONFIG()) {
          if (!record.contains(key)) record.set(key, value);
        }
      } else {
        handle_ill_formed_file(path);
        record = DEFAULT_CONFIG();
      }
    }
  }

  // The entry wins over an api_keys array left in an old file; without an
  // entry the record keeps what it has. While the entry is being read in the
  // background, the record keeps what the file has.
  active_keys_store(cs.keys);
  if (!cs.keys.pending) {
    if (auto entry = read_keys_entry(cs.keys)) record.set(kApiKeys, keys_from_entry(*entry));
  }
  return record;
}

void save_config(const AppConfig& config_data) {
  ConfigStore& cs = store();
  std::lock_guard lock(cs.mutex);
  try {
    KeysState& keys = cs.keys;
    active_keys_store(keys);
    if (keys.pending) {
      // The record's api_keys came from the file, not from the user (the
      // keys box is not editable until the keys are known): nothing to store.
      keys.save_deferred = true;
    } else if (const json::Value* record_keys = config_data.find(kApiKeys)) {
      write_keys_entry(keys, keys_entry_text(*record_keys));
    }
    write_config_file(config_data, !store_holds_keys(keys));
  } catch (const std::exception& e) {
    log_save_error(e);
  }
}

namespace {

// The entry's text for the api_keys list of config.json, if the file has a list.
std::optional<std::string> legacy_keys_text() {
  std::optional<json::Value> keys = api_keys_in_file();
  if (!keys || !keys->is_array()) return std::nullopt;
  return keys_entry_text(*keys);
}

// Removes api_keys from config.json, once the credential store holds the keys.
void drop_keys_from_file() {
  try {
    const fs::path path(CONFIG_FILE_PATH);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return;
    std::optional<AppConfig> parsed = parse_config_text(read_whole_file(path));
    if (!parsed || !parsed->contains(kApiKeys)) return;
    write_config_file(*parsed, false);
  } catch (const std::exception& e) {
    log_save_error(e);
  }
}

// The body of the background read. The credential store is asked without the
// configuration store's lock, so loads and saves go on meanwhile.
void read_keys_entry_in_background(std::shared_ptr<CredentialStore> reading) {
  ConfigStore& cs = store();
  std::optional<std::string> entry;
  std::string failure;
  try {
    entry = reading->read();
  } catch (const std::exception& e) {
    failure = e.what();
  }

  // No entry yet, and a save came meanwhile: that save would have moved the
  // keys of an older config.json into the store, so do it now.
  std::optional<std::string> moved;
  if (failure.empty() && !entry && reading->persistent()) {
    std::optional<std::string> legacy;
    {
      std::lock_guard lock(cs.mutex);
      if (cs.keys.installed == reading && cs.keys.save_deferred) legacy = legacy_keys_text();
    }
    if (legacy) {
      try {
        write_and_confirm(*reading, *legacy);
        moved = std::move(legacy);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
  }

  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(cs.mutex);
    KeysState& s = cs.keys;
    if (s.installed == reading && s.pending) {
      s.pending = false;
      if (!failure.empty()) {
        enter_fallback(s, failure);
      } else {
        s.last_known = moved ? moved : entry;
        if (s.save_deferred && store_holds_keys(s)) drop_keys_from_file();
      }
      s.save_deferred = false;
      warn_once_if_not_remembered(s);
      callbacks = std::move(s.on_known);
      s.on_known.clear();
    }
  }
  for (auto& fn : callbacks) fn();
  {
    std::lock_guard lock(cs.mutex);
    if (cs.keys.installed == reading) cs.keys.telling = false;
  }
  cs.keys_known.notify_all();
}

}  // namespace

void read_keys_in_background() {
  ConfigStore& cs = store();
  std::lock_guard lock(cs.mutex);
  KeysState& s = cs.keys;
  active_keys_store(s);
  if (s.pending) return;
  s.pending = true;
  s.telling = true;
  s.save_deferred = false;
  // Detached: a store that never answers gives up after its own timeout, and
  // the program may end before that without waiting for it.
  std::thread(read_keys_entry_in_background, s.installed).detach();
}

bool keys_pending() {
  ConfigStore& cs = store();
  std::lock_guard lock(cs.mutex);
  active_keys_store(cs.keys);
  return cs.keys.pending;
}

void wait_for_keys() {
  ConfigStore& cs = store();
  std::unique_lock lock(cs.mutex);
  cs.keys_known.wait(lock, [&] {
    active_keys_store(cs.keys);
    return !cs.keys.pending && !cs.keys.telling;
  });
}

void when_keys_known(std::function<void()> fn) {
  ConfigStore& cs = store();
  {
    std::lock_guard lock(cs.mutex);
    active_keys_store(cs.keys);
    if (cs.keys.pending) {
      cs.keys.on_known.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace varnel
