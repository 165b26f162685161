/*
 * Locates a game version's client jar and asset index on disk, then pairs the English and Chinese
 * names found in them. find_game_files tries the known launcher layouts in a fixed order and
 * returns a GameFiles only when both the jar and the index exist. read_game_names takes that
 * struct and goes from index to hash to object file, then to the jar, and joins the two language
 * tables by key. The searching half reports a missing or malformed file as an empty result, while
 * the reading half throws GameAssetsError. Nothing is cached between calls, so each call reads the
 * disk again.
 */
#include "core/reading/game_assets.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "core/deciding/glossary.h"
#include "core/reading/zip_reader.h"
#include "utils/file_utils.h"
#include "utils/json.h"
#include "utils/sha1.h"
#include "utils/text.h"

namespace varnel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEnglishEntry = "assets/minecraft/lang/en_us.json";
// A key of the index's "objects" table, not a path on disk; unlike the jar entry above it carries
// no "assets/" prefix.
constexpr std::string_view kChineseAsset = "minecraft/lang/zh_cn.json";
// inheritsFrom links followed at most (a loader on a loader on the game).
constexpr int kMaxInheritance = 8;

// The error_code overload turns a missing or inaccessible path into false instead of an exception,
// so the layouts can be probed one after the other.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A JSON file's root object; nothing when it is missing or no JSON object.
std::optional<json::Value> read_json(const fs::path& p) {
  if (!is_file(p)) return std::nullopt;
  try {
    json::Value v = json::parse(read_whole_file(p));
    // A root that is an array or a plain value falls through to the same empty result as a parse
    // error, so callers need not check the type again.
    if (v.is_object()) return v;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// An empty string stands for every failure alike: v is no object, the member is missing, or it is
// no string. Callers therefore test empty() and never learn which it was.
std::string text_member(const json::Value& v, std::string_view name) {
  const json::Object* o = v.if_object();
  const json::Value* m = o ? o->find(name) : nullptr;
  const std::string* s = m ? m->if_string() : nullptr;
  return s ? *s : std::string();
}

// The pointer leads into v and is valid only while v lives unchanged; null means no object or no
// such member.
const json::Value* member(const json::Value& v, std::string_view name) {
  const json::Object* o = v.if_object();
  return o ? o->find(name) : nullptr;
}

// The version files of a game folder, from the named version down the
// inheritsFrom links: (name, parsed file).
std::vector<std::pair<std::string, json::Value>> version_chain(const fs::path& game, const std::string& name) {
  std::vector<std::pair<std::string, json::Value>> chain;
  std::set<std::string> seen;
  std::string current = name;
  // Ends on a version that names no parent, on a name already seen (a loop of links), or once the
  // chain holds kMaxInheritance files. A loader file "L" with inheritsFrom "1.20.1" gives the
  // chain L, 1.20.1.
  while (!current.empty() && seen.insert(current).second && chain.size() < kMaxInheritance) {
    const fs::path dir = game / "versions" / path_from_text(current);
    std::optional<json::Value> file = read_json(dir / path_from_text(current + ".json"));
    // A missing parent only shortens the chain; the files gathered so far are still returned. The
    // chain is empty only when the first version itself cannot be read.
    if (!file) break;
    // The link has to be copied out before the next line moves the parsed file into the chain.
    std::string next = text_member(*file, "inheritsFrom");
    chain.emplace_back(current, std::move(*file));
    current = std::move(next);
  }
  return chain;
}

// The game files of version `name` in a game folder laid out like .minecraft.
std::optional<GameFiles> files_of_version(const fs::path& game, const std::string& name, std::string layout) {
  const auto chain = version_chain(game, name);
  if (chain.empty()) return std::nullopt;
  GameFiles f;
  f.layout = std::move(layout);
  f.objects_dir = game / "assets" / "objects";
  // The client jar: the game's own version first (a loader's version folder
  // may hold a patched copy or none).
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // Walks the chain from its far end, so for L, 1.20.1 the jar of 1.20.1 is tried before that of
    // L. The version recorded is the folder whose jar was found, which may be the loader's.
    const fs::path jar = game / "versions" / path_from_text(it->first) / path_from_text(it->first + ".jar");
    if (is_file(jar)) {
      f.client_jar = jar;
      f.version = it->first;
      break;
    }
  }
  // The asset index: the nearest version file naming one.
  for (const auto& [id, file] : chain) {
    std::string index_id;
    if (const json::Value* index = member(file, "assetIndex")) {
      index_id = text_member(*index, "id");
      f.index_sha1 = text::ascii_lower(text_member(*index, "sha1"));
    }
    // A file without an assetIndex id may still name the index in its plain "assets" member. One
    // with neither leaves the choice to its parent, the next in the chain.
    if (index_id.empty()) index_id = text_member(file, "assets");
    if (index_id.empty()) continue;
    f.asset_index = game / "assets" / "indexes" / path_from_text(index_id + ".json");
    break;
  }
  // The objects folder is not checked here; if it is absent, read_game_names throws when it opens
  // the Chinese object.
  if (f.client_jar.empty() || f.asset_index.empty() || !is_file(f.asset_index)) return std::nullopt;
  return f;
}

// The version a game folder shared by several versions most likely runs: the
// only one, else the most recently changed version file of a mod loader (one
// that inherits from the game), else the most recently changed of all.
std::optional<std::string> likely_version(const fs::path& game) {
  std::error_code ec;
  // Without a versions folder ec is set and the loop below never runs, which ends in the empty
  // result.
  fs::directory_iterator it(game / "versions", ec), end;
  struct Candidate {
    std::string name;
    bool loader = false;
    fs::file_time_type changed;
  };
  std::vector<Candidate> found;
  for (; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    const std::string name = path_text(it->path().filename());
    const fs::path file = it->path() / path_from_text(name + ".json");
    std::optional<json::Value> v = read_json(file);
    if (!v) continue;
    // Kept apart from ec, which the loop condition tests: a file whose time cannot be read must
    // not end the search. Its time is then the smallest possible, so it ranks as the oldest of its
    // kind.
    std::error_code time_ec;
    found.push_back({name, !text_member(*v, "inheritsFrom").empty(), fs::last_write_time(file, time_ec)});
  }
  if (found.empty()) return std::nullopt;
  // The loader flag outranks the time: a loader version changed yesterday beats a plain one
  // changed today. Times are compared only between two candidates of the same kind.
  const auto best = std::max_element(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    if (a.loader != b.loader) return !a.loader;
    return a.changed < b.changed;
  });
  return best->name;
}

// The folder above `dir` that holds mmc-pack.json (the instance, or the
// instance above its .minecraft/ folder).
std::optional<fs::path> prism_instance(const fs::path& dir) {
  if (is_file(dir / "mmc-pack.json")) return dir;
  if (dir.has_parent_path() && is_file(dir.parent_path() / "mmc-pack.json")) return dir.parent_path();
  return std::nullopt;
}

std::string prism_version(const fs::path& instance) {
  std::optional<json::Value> pack = read_json(instance / "mmc-pack.json");
  if (!pack) return {};
  const json::Value* components = member(*pack, "components");
  const json::Array* list = components ? components->if_array() : nullptr;
  if (!list) return {};
  for (const json::Value& c : *list)
    if (text_member(c, "uid") == "net.minecraft") return text_member(c, "version");
  return {};
}

// Does not use version_chain, because this layout keeps no versions/<name>/ folders: the jar's
// path is built from the version number, and the index id comes from the launcher's meta file.
std::optional<GameFiles> prism_files(const fs::path& instance) {
  const std::string version = prism_version(instance);
  if (version.empty()) return std::nullopt;
  // instances/<name>/ → the launcher's root.
  const fs::path root = instance.parent_path().parent_path();
  GameFiles f;
  f.layout = "Prism/MultiMC";
  f.version = version;
  f.objects_dir = root / "assets" / "objects";
  f.client_jar = root / "libraries" / "com" / "mojang" / "minecraft" / path_from_text(version) /
                 path_from_text("minecraft-" + version + "-client.jar");
  if (std::optional<json::Value> meta = read_json(root / "meta" / "net.minecraft" / path_from_text(version + ".json"))) {
    if (const json::Value* index = member(*meta, "assetIndex")) {
      const std::string id = text_member(*index, "id");
      if (!id.empty()) f.asset_index = root / "assets" / "indexes" / path_from_text(id + ".json");
      f.index_sha1 = text::ascii_lower(text_member(*index, "sha1"));
    }
  }
  // Without a readable meta file asset_index is still empty here, so the jar alone is not enough.
  if (!is_file(f.client_jar) || f.asset_index.empty() || !is_file(f.asset_index)) return std::nullopt;
  return f;
}

// The game's version a CurseForge instance names.
std::string curseforge_version(const fs::path& instance) {
  std::optional<json::Value> file = read_json(instance / "minecraftinstance.json");
  if (!file) return {};
  std::string version = text_member(*file, "gameVersion");
  // The top-level gameVersion wins; the mod loader's entry is asked only when that is missing or
  // empty.
  if (version.empty())
    if (const json::Value* loader = member(*file, "baseModLoader")) version = text_member(*loader, "minecraftVersion");
  return version;
}

// The version an instance tells, in whichever layout it has; empty when none.
std::string version_hint(const fs::path& instance) {
  if (instance.empty()) return {};
  // A folder with mmc-pack.json is settled here, even when the pack names no version and the hint
  // comes back empty.
  if (std::optional<fs::path> prism = prism_instance(instance)) return prism_version(*prism);
  if (std::string cf = curseforge_version(instance); !cf.empty()) return cf;
  // Version isolation: the instance is versions/<name>/ itself.
  const std::string name = path_text(instance.filename());
  if (path_text(instance.parent_path().filename()) == "versions" && is_file(instance / path_from_text(name + ".json")))
    return name;
  return {};
}

}  // namespace

std::optional<GameFiles> find_game_files(const fs::path& instance_dir, const fs::path& game_folder) {
  fs::path instance = instance_dir.empty() ? fs::path() : fs::path(instance_dir).lexically_normal();
  // "versions/My Pack/" names the folder "My Pack".
  if (!instance.empty() && !instance.has_filename()) instance = instance.parent_path();
  if (!game_folder.empty()) {
    // A folder named by the user replaces the layout search altogether: if it does not fit, the
    // instance's own launcher is not tried.
    if (!is_dir(game_folder / "versions")) return std::nullopt;
    const std::string hint = version_hint(instance);
    // A hint whose files are not all in this folder is no failure; the guess by likely_version
    // follows.
    if (!hint.empty())
      if (auto f = files_of_version(game_folder, hint, "game_assets_dir")) return f;
    if (std::optional<std::string> v = likely_version(game_folder)) return files_of_version(game_folder, *v, "game_assets_dir");
    return std::nullopt;
  }
  if (instance.empty()) return std::nullopt;
  // From here the first layout recognised decides. Its result is returned even when empty, so the
  // later layouts are not tried for a Prism instance with missing files.
  if (std::optional<fs::path> prism = prism_instance(instance)) return prism_files(*prism);
  if (const std::string cf = curseforge_version(instance); !cf.empty()) {
    // <app>/minecraft/Instances/<name>/ beside <app>/minecraft/Install/.
    return files_of_version(instance.parent_path().parent_path() / "Install", cf, "CurseForge");
  }
  // HMCL and PCL with version isolation: the instance is versions/<name>/.
  if (const std::string name = path_text(instance.filename());
      path_text(instance.parent_path().filename()) == "versions" && is_file(instance / path_from_text(name + ".json")))
    return files_of_version(instance.parent_path().parent_path(), name, "官方启动器/HMCL/PCL");
  // The game folder itself (.minecraft).
  if (is_dir(instance / "versions")) {
    if (std::optional<std::string> v = likely_version(instance)) return files_of_version(instance, *v, "官方启动器/HMCL/PCL");
  }
  return std::nullopt;
}

// The closing dot is part of each prefix, so "block.minecraft.stone" passes and
// "block.minecraftx.stone" does not. Anything may follow the prefix, further dots included.
bool is_game_name_key(std::string_view key) {
  for (std::string_view p : {"block.minecraft.", "item.minecraft.", "entity.minecraft.", "effect.minecraft.",
                             "enchantment.minecraft.", "biome.minecraft.", "color.minecraft."})
    if (key.starts_with(p)) return true;
  return false;
}

std::vector<std::pair<std::string, std::string>> read_game_names(const GameFiles& files) {
  // The Chinese: the asset index names the object, its name is its SHA-1.
  std::string index_text;
  try {
    index_text = read_whole_file(files.asset_index);
  } catch (const std::exception& e) {
    throw GameAssetsError("无法读取资源索引 " + path_text(files.asset_index) + ": " + e.what());
  }
  // The digest is compared as text, which is why it was lower-cased when read. A version file that
  // gave none leaves it empty, and the check is skipped.
  if (!files.index_sha1.empty() && sha1_hex(index_text) != files.index_sha1)
    throw GameAssetsError("资源索引 " + path_text(files.asset_index) + " 的 SHA-1 与版本文件所记不符");
  std::string hash;
  try {
    const json::Value index = json::parse(index_text);
    const json::Value* objects = member(index, "objects");
    const json::Value* entry = objects ? member(*objects, kChineseAsset) : nullptr;
    // The hash is copied out because the parsed index, into which entry points, ends with this
    // block.
    if (entry) hash = text::ascii_lower(text_member(*entry, "hash"));
  } catch (const std::exception& e) {
    throw GameAssetsError("资源索引 " + path_text(files.asset_index) + " 不是有效的 JSON: " + e.what());
  }
  // Also catches an index without the Chinese entry, where hash is still empty. As the hash
  // becomes a path below, exactly 40 hex digits are required before it is used.
  if (hash.size() != 40 || hash.find_first_not_of("0123456789abcdef") != std::string::npos)
    throw GameAssetsError("资源索引 " + path_text(files.asset_index) + " 中没有 " + std::string(kChineseAsset));
  // Objects are filed under the first two digits of their hash: "ab12…" lies at ab/ab12….
  const fs::path object = files.objects_dir / path_from_text(hash.substr(0, 2)) / path_from_text(hash);
  std::string chinese_text;
  try {
    chinese_text = read_whole_file(object);
  } catch (const std::exception& e) {
    throw GameAssetsError("无法读取游戏的简体中文文件 " + path_text(object) + ": " + e.what());
  }
  if (sha1_hex(chinese_text) != hash)
    throw GameAssetsError("游戏的简体中文文件 " + path_text(object) + " 的 SHA-1 与资源索引所记不符（文件已损坏或被替换）");

  // The English: inside the client jar.
  std::string english_text;
  try {
    ZipReader jar(files.client_jar);
    const auto& entries = jar.entries();
    const auto it = std::find_if(entries.begin(), entries.end(), [](const ZipEntryInfo& e) { return e.name == kEnglishEntry; });
    if (it == entries.end())
      throw GameAssetsError("游戏的客户端 " + path_text(files.client_jar) + " 中没有 " + std::string(kEnglishEntry));
    // Copied into a string of its own, since the text is parsed after the reader has been closed.
    english_text = std::string(jar.read(static_cast<std::size_t>(it - entries.begin())).view());
  } catch (const GameAssetsError&) {
    // GameAssetsError is itself a std::exception; without this clause the handler below would wrap
    // the finished message in a second one.
    throw;
  } catch (const std::exception& e) {
    throw GameAssetsError("无法读取游戏的客户端 " + path_text(files.client_jar) + ": " + e.what());
  }

  std::vector<std::pair<std::string, std::string>> names;
  try {
    const json::Value english = json::parse(english_text);
    const json::Value chinese = json::parse(chinese_text);
    const json::Object* en = english.if_object();
    const json::Object* zh = chinese.if_object();
    if (!en || !zh) throw GameAssetsError("游戏的语言文件不是 JSON 对象");
    for (const auto& [key, value] : *en) {
      if (!is_game_name_key(key)) continue;
      const std::string* e = value.if_string();
      const json::Value* z = zh->find(key);
      const std::string* c = z ? z->if_string() : nullptr;
      // A pair needs text on both sides, so a key the Chinese file lacks is dropped without an
      // error. Two keys with the same English both stay, giving repeated pairs.
      if (!e || !c || !reads_like_name(*e)) continue;
      names.emplace_back(*e, *c);
    }
  } catch (const GameAssetsError&) {
    throw;
  } catch (const std::exception& e) {
    throw GameAssetsError(std::string("游戏的语言文件不是有效的 JSON: ") + e.what());
  }
  // May be empty: files that parse but share no usable name key are not an error.
  return names;
}

}  // namespace varnel
