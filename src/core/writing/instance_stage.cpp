/*
 * Works on one game instance for a single run: content sources write files through it, and the
 * finished pack goes in as one zip that options.txt then lists. All writes end in the change
 * record, whose write_file backs up what it replaces, while a separate list of paths written feeds
 * the closing log. A refused path ends a step quietly with false or an early return, whereas
 * failures throw.
 */
#include "core/writing/instance_stage.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <spdlog/fmt/fmt.h>

#include "utils/file_utils.h"
#include "utils/json.h"
#include "utils/text.h"
#include "utils/logger_setup.h"
#include "utils/zip_writer.h"

namespace fs = std::filesystem;

namespace varnel {

namespace {

// The instance folder, once it is known to be one.
fs::path existing_folder(const fs::path& dir) {
  std::error_code ec;
  // The error_code overload makes an unreadable path count as no folder, so callers get
  // InstanceError instead of a filesystem exception.
  if (!fs::is_directory(dir, ec))
    throw instance::InstanceError(fmt::format("实例文件夹不存在或不是文件夹: {}", path_text(dir)));
  return dir;
}

}  // namespace

InstanceOptions InstanceOptions::from(const Settings& settings) {
  InstanceOptions o;
  if (!settings.instance_dir.empty()) o.dir = path_from_setting("instance_dir", settings.instance_dir);
  o.install_pack = settings.install_pack;
  o.set_game_language = settings.set_game_language;
  return o;
}

std::string pack_zip_name(const fs::path& output_dir) {
  std::error_code ec;
  fs::path p = fs::absolute(output_dir, ec);
  if (ec) p = output_dir;
  p = p.lexically_normal();
  // A trailing slash leaves an empty filename: "/out/pack/" steps up to "/out/pack" and gives
  // "pack.zip". A bare root has no relative part, stays as it is and gets the fallback name below.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();  // "pack/" is "pack"
  const std::string name = path_text(p.filename());
  if (name.empty() || name == "." || name == "..") return "Varnel-zh_cn.zip";
  return name + ".zip";
}

// options_ must stay declared before changes_, because changes_ is built from the folder already
// moved into options_.
InstanceStage::InstanceStage(InstanceOptions options)
    : options_(std::move(options)), changes_(existing_folder(options_.dir)) {}

bool InstanceStage::write(const std::string& relative, std::string_view bytes) {
  if (!changes_.write_file(relative, bytes)) return false;  // refused, with its WARNING
  // A file written twice keeps its first place in the list.
  if (std::find(written_.begin(), written_.end(), relative) == written_.end()) written_.push_back(relative);
  return true;
}

void InstanceStage::install_pack(const fs::path& output_dir, const std::vector<std::string>& pack_files) {
  const std::string name = pack_zip_name(output_dir);
  const std::string relative = "resourcepacks/" + name;
  // A pack of the player's under the same name is theirs: never replaced.
  if (!changes_.wrote(relative) && changes_.read_current(relative))
    throw instance::InstanceError(fmt::format(
        "resourcepacks 文件夹中已有同名资源包 {}，它不是 Varnel 生成的，不会被覆盖。请给输出文件夹换一个名字后再安装。",
        name));
  std::vector<ZipFile> files;
  files.reserve(pack_files.size());
  // Every pack file is read before the zip is written, so a read failure leaves the instance
  // untouched.
  for (const std::string& f : pack_files) files.push_back(ZipFile{f, read_whole_file(output_dir / path_from_text(f))});
  if (!write(relative, zip_archive(files))) return;
  installed_ = relative;
  // An earlier install under another output name: its zip goes (while it
  // still holds what Varnel wrote), and options.txt lists only this one.
  const std::string& previous = changes_.options_record().pack_entry;
  // Without the name comparison, a reinstall under the same name would delete the zip just
  // written. substr(5) drops "file/".
  if (previous.starts_with("file/") && previous != "file/" + name)
    changes_.remove_written_file("resourcepacks/" + previous.substr(5));
  // This edit bypasses write(), so options.txt is added to the list here.
  if (instance::install_in_options(changes_, name, options_.set_game_language) &&
      std::find(written_.begin(), written_.end(), "options.txt") == written_.end())
    written_.push_back("options.txt");
  log::info(fmt::format("资源包已安装为 {}，并已在 options.txt 中启用（位于最上层）{}。",
                        path_text(path_from_text(relative).make_preferred()),
                        options_.set_game_language ? "，游戏语言设为简体中文" : ""));
}

void InstanceStage::log_summary() const {
  if (written_.empty()) return;
  for (const std::string& f : written_)
    log::info("已写入实例文件: " + path_text(path_from_text(f).make_preferred()));
  log::info(fmt::format("原文件已备份到 {}。撤销这些更改: varnel-cli --instance \"{}\" --restore，或窗口中的“还原实例”按钮。",
                        path_text(options_.dir / path_from_text(instance::kStateDir)), path_text(options_.dir)));
}

}  // namespace varnel
