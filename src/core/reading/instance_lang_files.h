// The language files of the resource packs an instance itself gives the
// game above the mods: the menu mod packmenu's pack and KubeJS's assets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// One en_us.json or zh_cn.json of such a pack.
struct InstanceLangFile {
  std::string ns;
  bool english = true;                // en_us.json; else zh_cn.json
  std::string label;                  // below the instance, e.g. "kubejs/assets/<ns>/lang/en_us.json" or
                                      // "packmenu/resources.zip!/assets/<ns>/lang/zh_cn.json"
  std::optional<std::string> bytes;   // nothing when it could not be read (`error` says why)
  std::string error;
};

struct InstanceLangPack {
  std::string name;    // in log lines: "packmenu", "KubeJS"
  std::string source;  // of an unreadable file: "packmenu", "kubejs"
  std::string where;   // the folder or archive read, for the log line
  // Namespaces in byte order, a namespace's en_us.json before its zh_cn.json.
  std::vector<InstanceLangFile> files;
};

// The packs the instance has, in the order the game ranks them, lowest
// first: packmenu's pack (the folder packmenu/resources/ or the archive
// packmenu/resources.zip, whichever packmenu loads), then kubejs/assets/.
// Namespaces in `skipped` (files Varnel itself writes there) are left out.
// A file that a link leads out of the instance is refused (logged at
// WARNING); an archive that cannot be read gives one file without bytes
// whose label is the archive.
std::vector<InstanceLangPack> instance_language_packs(const std::filesystem::path& instance_dir,
                                                      const std::vector<std::string>& skipped);

// Whether packmenu loads its pack from packmenu/resources.zip: its config
// (config/packmenu.cfg) turns "Folder Pack" off, or the folder is missing
// and the archive is there (packmenu unpacks it into the folder at the next
// start, so the game shows the archive's texts either way).
bool packmenu_uses_archive(const std::filesystem::path& instance_dir);

}  // namespace varnel
