// A run's work on the game instance (the folder a launcher makes: mods/,
// config/, kubejs/, resourcepacks/, options.txt): the instance's files as
// the content sources read and write them, and the pack installed as one
// zip and switched on in options.txt. Every file goes through the
// instance's record of changes (instance.h): its original is backed up
// below .varnel/ first, and `varnel-cli --instance DIR --restore` (or the
// window's "还原实例") puts it back.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/content/content_source.h"
#include "core/writing/instance.h"
#include "core/types.h"
#include "utils/settings.h"

namespace varnel {

struct InstanceOptions {
  std::filesystem::path dir;  // empty: the run has no instance
  bool install_pack = false;
  bool set_game_language = false;  // with install_pack: lang:zh_cn in options.txt

  // From instance_dir, install_pack and set_game_language.
  static InstanceOptions from(const Settings& settings);
};

// The file name the installed pack takes in resourcepacks/: the output
// folder's own name with ".zip" ("Varnel-zh_cn.zip" for a folder without a
// usable name, such as a drive's root).
std::string pack_zip_name(const std::filesystem::path& output_dir);

class InstanceStage : public InstanceFiles {
 public:
  // Reads the instance's record of earlier changes. Throws
  // instance::InstanceError when the folder is missing or the record cannot
  // be read.
  explicit InstanceStage(InstanceOptions options);

  const InstanceOptions& options() const { return options_; }

  // The instance's files for the content sources.
  const std::filesystem::path& dir() const override { return options_.dir; }
  std::optional<std::string> read_original(const std::string& relative) const override {
    return changes_.read_original(relative);
  }
  std::optional<std::string> read_current(const std::string& relative) const override {
    return changes_.read_current(relative);
  }
  bool wrote(const std::string& relative) const override { return changes_.wrote(relative); }
  // Through the record; false when the path is refused (WARNING logged).
  bool write(const std::string& relative, std::string_view bytes) override;
  std::optional<std::string> read_state(std::string_view name) const override {
    return changes_.read_state_file(name);
  }
  void write_state(std::string_view name, std::string_view text) override { changes_.write_state_file(name, text); }

  // Writes the pack's files (below output_dir, as the builder lists them) as
  // resourcepacks/<pack_zip_name> and puts it last in options.txt's
  // resourcePacks, on top of the others (WARNING when the game seems to be
  // running). Throws instance::InstanceError, ZipWriteError or
  // std::system_error (a pack file that cannot be read).
  void install_pack(const std::filesystem::path& output_dir, const std::vector<std::string>& pack_files);

  // The files this run wrote (or found holding what it would write), below
  // the instance folder, in writing order; the installed zip's path.
  const std::vector<std::string>& written() const { return written_; }
  const std::string& installed_pack() const { return installed_; }

  // The run's closing lines: each file written into the instance and how to
  // undo it. Nothing when no file was written.
  void log_summary() const;

 private:
  InstanceOptions options_;
  instance::InstanceChanges changes_;
  std::vector<std::string> written_;
  std::string installed_;
};

}  // namespace varnel
