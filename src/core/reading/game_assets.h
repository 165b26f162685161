// The game's own English and Simplified Chinese, read from the files a
// launcher keeps, for the most trusted layer of the glossary: the official
// names of blocks, items, entities, effects, enchantments, biomes and colours
// ("Stone" → "石头", "Light Blue" → "淡蓝色").
//
// The English is assets/minecraft/lang/en_us.json inside the game's client
// jar; the Chinese is the object the launcher's asset index names for
// minecraft/lang/zh_cn.json, in the asset store's objects folder (stored
// under its SHA-1, which is checked before use). Where the files are:
//   - the official launcher, HMCL, PCL: a game folder (.minecraft) with
//     versions/<name>/<name>.json (inheritsFrom leads from a mod loader's
//     version to the game's), assets/indexes/<id>.json, assets/objects/ and
//     the client jar versions/<id>/<id>.jar; the instance is the game folder
//     itself or, with version isolation, versions/<name>/;
//   - Prism Launcher, MultiMC: the instance is instances/<name>/ (or its
//     .minecraft/ or minecraft/ folder) with mmc-pack.json naming the game's
//     version; assets/ and libraries/com/mojang/minecraft/<version>/ lie at
//     the launcher's root, the asset index id in meta/net.minecraft/<version>.json;
//   - the CurseForge app: the instance holds minecraftinstance.json naming the
//     game's version, the game folder is the app's Install/ folder beside Instances/;
//   - anything else: a game folder given by the user (game_assets_dir).
// Nothing is written anywhere near the game's files.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel {

// A file of the game that cannot be read, or whose bytes are not what the
// asset index says.
class GameAssetsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The game files of one version, where a launcher keeps them.
struct GameFiles {
  std::filesystem::path client_jar;
  std::filesystem::path asset_index;
  std::filesystem::path objects_dir;
  std::string index_sha1;  // the index's SHA-1 as the version file names it; empty: unknown
  std::string version;     // the game's version ("1.20.1")
  std::string layout;      // the launcher's layout, for messages ("Prism/MultiMC")
};

// The game files for an instance (the folder holding mods/), or in the game
// folder the user named (`game_folder`, laid out like .minecraft; the
// instance then only tells which version, where it can). Nothing when no
// layout fits or a file is missing.
std::optional<GameFiles> find_game_files(const std::filesystem::path& instance_dir,
                                         const std::filesystem::path& game_folder = {});

// Whether a key of the game's language file names something: block., item.,
// entity., effect., enchantment., biome. or color. of the minecraft namespace.
bool is_game_name_key(std::string_view key);

// The game's names: (English, Chinese) of every name key whose English reads
// like a name, in the English file's order. Throws GameAssetsError.
std::vector<std::pair<std::string, std::string>> read_game_names(const GameFiles& files);

}  // namespace varnel
