// The settings of the running program, held in memory: read from config.json
// and the credential store once, changed in memory, written back some time
// after the last change (the window waits about a second), before a run
// starts and when the window closes. Typing in a field therefore costs no
// file write and no credential-store round trip per keystroke.
//
// The store is used from one thread (the window's); saves may run on a
// thread of their own, from a copy taken on that thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "utils/json.h"
#include "utils/settings.h"

namespace varnel {

class SettingsStore {
 public:
  // The program's one store.
  static SettingsStore& instance();

  SettingsStore() = default;
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // Reads config.json (creating it on a first start) and the stored keys,
  // brings an older layout up to date (migrate; the change is saved like any
  // other) and reads the typed settings, with a WARNING for each value of the
  // wrong type or out of range. Changes not yet saved are dropped.
  void reload();
  // reload() unless the settings in memory are those of the config.json in
  // the working folder now (same file, unchanged since it was read or
  // written here). Cheap: one stat of the file.
  void load_if_stale();

  const Settings& settings() const { return settings_; }
  // The record as it would be saved: config.json's members (unknown keys
  // kept, in their order) with the settings applied, plus api_keys.
  json::Object record() const;

  // Changes the settings in memory; when anything changed, marks them dirty
  // and tells the change listener (the window's save timer).
  void update(const std::function<void(Settings&)>& change);
  // Takes the keys the credential store answered with (read in the
  // background at start), without marking anything dirty.
  void take_stored_keys();
  bool dirty() const { return dirty_; }

  // The WARNINGs of the last reload about values that did not fit, held back
  // while the log had nowhere to go (the window reads its settings before it
  // sets up logging); logged now.
  void log_held_warnings();

  // Called after every change that marked the settings dirty.
  void set_change_listener(std::function<void()> listener);

  // Writes the settings now, if dirty: config.json (crash-safe) and, when
  // they changed, the keys. Waits for a save under way first.
  void save();
  // The same on the store's saving thread; returns at once. A newer save
  // replaces one that has not started yet.
  void save_in_background();
  // Blocks until no background save is waiting or under way.
  void wait_for_saves();

 private:
  struct FileId {
    std::filesystem::path path;
    std::filesystem::file_time_type mtime{};
    std::uintmax_t size = 0;
    bool operator==(const FileId&) const = default;
  };
  static std::optional<FileId> current_file_id();
  void write(const json::Object& record);
  void saver_loop();

  json::Object record_;  // as read, without the settings applied
  Settings settings_;
  bool loaded_ = false;
  bool dirty_ = false;
  std::optional<FileId> file_;  // config.json as last read or written here
  std::function<void()> listener_;
  std::vector<std::string> held_warnings_;

  std::mutex save_mutex_;  // guards the four below and file_ while saving
  std::condition_variable save_cv_;
  std::optional<json::Object> queued_;  // the next background save
  bool saving_ = false;
  bool stopping_ = false;
  std::thread saver_;
};

}  // namespace varnel
