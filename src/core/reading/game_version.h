// The game version of an instance, read the way the launchers record it,
// and the instance folder a launcher folder stands for.
//
// Where the version comes from, first found wins:
//   1. CurseForge: minecraftinstance.json in the instance folder
//      ("gameVersion", else "baseModLoader.minecraftVersion");
//   2. Prism Launcher / MultiMC: mmc-pack.json in the instance root (the
//      instance folder itself or its parent, when the game files sit in
//      .minecraft/ or minecraft/ below it): the "net.minecraft" component;
//   3. the official launcher, HMCL and PCL: the version JSON
//      .minecraft/versions/<name>/<name>.json, with the instance folder being
//      versions/<name>/ (HMCL's and PCL's version isolation) or .minecraft/
//      itself when it has exactly one version. "inheritsFrom" is followed to
//      the vanilla version; a JSON without it names the game by HMCL's
//      "patches" ("game"), PCL's "clientVersion", or its "id" when that reads
//      as a release;
//   4. failing those, what the mods declare: Fabric and Quilt's
//      depends.minecraft, Forge's and NeoForge's dependency on "minecraft"
//      in META-INF/mods.toml or neoforge.mods.toml; the lowest release of
//      each declaration counts as one vote and the most voted release wins.
// Launcher files that do not read are skipped (DEBUG log), never an error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace varnel {

struct GameVersion {
  std::string version;  // "1.21.1"
  std::string source;   // where it was read, in Chinese, e.g. "Prism 实例文件 mmc-pack.json"
};

// The game version of the instance (see above); nothing when no source names one.
std::optional<GameVersion> detect_game_version(const std::filesystem::path& instance_dir);

// The folder that holds the game's files (mods/, config/, options.txt) for
// a folder a player may point at: the folder itself when it has mods/ or
// options.txt; else its .minecraft/ or minecraft/ (a Prism or MultiMC
// instance root). Nothing when `dir` is none of these (then it is used as given).
std::optional<std::filesystem::path> game_folder_of(const std::filesystem::path& dir);

}  // namespace varnel
