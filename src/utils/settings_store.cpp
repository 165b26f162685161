/*
 * Keeps the settings twice: the record as read and the typed settings made from it. Changes touch
 * only the typed ones and set dirty_; a save merges them into a copy of the record and writes
 * that, at once or on the saving thread. The record, the typed settings and dirty_ are used
 * without a lock, so they stay with the owning thread; save_mutex_ covers the queued record, the
 * flags and the file's identity, which the saving thread shares.
 */
#include "utils/settings_store.h"

#include <system_error>
#include <utility>

#include "utils/config_manager.h"
#include "utils/logger_setup.h"

namespace fs = std::filesystem;

namespace varnel {

SettingsStore& SettingsStore::instance() {
  // Never destroyed: the window saves before it closes, and a store torn
  // down while the process ends could race a late caller.
  static SettingsStore* const store = new SettingsStore;
  return *store;
}

SettingsStore::~SettingsStore() {
  {
    // Set under the lock, or the saver could test its condition, miss the flag and then sleep
    // through the notification.
    std::lock_guard lock(save_mutex_);
    stopping_ = true;
  }
  save_cv_.notify_all();
  if (saver_.joinable()) saver_.join();
}

std::optional<SettingsStore::FileId> SettingsStore::current_file_id() {
  std::error_code ec;
  FileId id;
  id.path = fs::absolute(CONFIG_FILE_PATH, ec);
  if (ec) return std::nullopt;
  id.mtime = fs::last_write_time(id.path, ec);
  if (ec) return std::nullopt;
  id.size = fs::file_size(id.path, ec);
  if (ec) return std::nullopt;
  return id;
}

void SettingsStore::reload() {
  // A background save finishing during the read would leave record_ and file_ describing different
  // files.
  wait_for_saves();
  record_ = load_config();
  const bool migrated = migrate(record_);
  held_warnings_.clear();
  settings_ = settings_from_record(record_, &held_warnings_);
  if (!log::root()->sinks().empty()) log_held_warnings();
  loaded_ = true;
  // Keys an older version left in the file move out with the next save.
  dirty_ = migrated || (!keys_pending() && config_file_holds_keys());
  {
    std::lock_guard lock(save_mutex_);
    file_ = current_file_id();
  }
  if (dirty_ && listener_) listener_();
}

void SettingsStore::load_if_stale() {
  if (loaded_) {
    std::optional<FileId> now = current_file_id();
    std::lock_guard lock(save_mutex_);
    if (now && now == file_) return;
    // A save under way makes the file differ only until it is done.
    if (saving_ || queued_) return;
  }
  // Also reached when the file cannot be identified, for example because it is gone.
  reload();
}

void SettingsStore::log_held_warnings() {
  for (const std::string& line : held_warnings_) log::warning(line);
  held_warnings_.clear();
}

json::Object SettingsStore::record() const {
  json::Object r = record_;
  settings_into_record(settings_, r);
  return r;
}

void SettingsStore::update(const std::function<void(Settings&)>& change) {
  if (!loaded_) reload();
  // The change works on a copy, so one that ends with equal values starts no save.
  Settings changed = settings_;
  change(changed);
  if (changed == settings_) return;
  settings_ = std::move(changed);
  dirty_ = true;
  if (listener_) listener_();
}

void SettingsStore::take_stored_keys() {
  const AppConfig fresh = load_config();
  if (const json::Value* keys = fresh.find("api_keys")) {
    record_.set("api_keys", *keys);
    std::vector<std::string> ignored;
    settings_.api_keys = settings_from_record(fresh, &ignored).api_keys;
  }
  // Keys an older version left in the file move out with the next save.
  if (config_file_holds_keys() && !dirty_) {
    dirty_ = true;
    if (listener_) listener_();
  }
}

void SettingsStore::set_change_listener(std::function<void()> listener) { listener_ = std::move(listener); }

void SettingsStore::write(const json::Object& record) {
  save_config(record);
  std::lock_guard lock(save_mutex_);
  file_ = current_file_id();
}

void SettingsStore::save() {
  if (!dirty_) {
    wait_for_saves();
    return;
  }
  json::Object r = record();
  dirty_ = false;
  // A queued older record must land first; written later, it would overwrite this one.
  wait_for_saves();
  write(r);
  record_ = std::move(r);
}

void SettingsStore::save_in_background() {
  if (!dirty_) return;
  json::Object r = record();
  dirty_ = false;
  // From now on further changes build on the queued record, even before it is on disk.
  record_ = r;
  {
    std::lock_guard lock(save_mutex_);
    queued_ = std::move(r);
    if (!saver_.joinable()) saver_ = std::thread([this] { saver_loop(); });
  }
  save_cv_.notify_all();
}

void SettingsStore::wait_for_saves() {
  std::unique_lock lock(save_mutex_);
  save_cv_.wait(lock, [this] { return !queued_ && !saving_; });
}

void SettingsStore::saver_loop() {
  std::unique_lock lock(save_mutex_);
  while (true) {
    save_cv_.wait(lock, [this] { return queued_ || stopping_; });
    // Tested before stopping_, so a record queued before the destructor ran is still written.
    if (!queued_) return;
    json::Object r = std::move(*queued_);
    queued_.reset();
    saving_ = true;
    // Unlocked during the write so the owner can queue the next record; saving_ keeps waiters
    // waiting.
    lock.unlock();
    save_config(r);
    std::optional<FileId> id = current_file_id();
    lock.lock();
    file_ = std::move(id);
    saving_ = false;
    save_cv_.notify_all();
  }
}

}  // namespace varnel
