/*
 * Finds the game version of an instance by trying four sources in turn, and finds the folder that
 * holds the game's files. Each from_* reader takes a folder and gives a version with a label of
 * its origin, or nothing, which hands control to the next reader. Three of them read launcher JSON
 * through read_json_object and string_member, so a missing, unreadable or blank value simply
 * counts as no answer. The last one opens the mod jars, reduces each declared range to its lowest
 * release and lets these vote. Nothing is kept between calls.
 */
#include "core/reading/game_version.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <system_error>
#include <vector>

#include <spdlog/fmt/fmt.h>

#include "core/reading/zip_reader.h"
#include "utils/file_utils.h"
#include "utils/json.h"
#include "utils/logger_setup.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace varnel {

namespace {

// A launcher's JSON file, or nothing when it is missing or does not read
// (a launcher file of another version may not be ours to judge).
std::optional<json::Object> read_json_object(const fs::path& p) {
  std::error_code ec;
  // With an error code given, a path that cannot be examined counts as missing instead of
  // throwing.
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  try {
    json::Value v = json::parse_lenient(read_whole_file(p)).value;
    // The object is moved out of the local value; a file whose root is an array or a plain value
    // gives nothing and no log line.
    if (v.is_object()) return std::move(v.as_object());
  } catch (const std::exception& e) {
    log::debug(fmt::format("无法读取启动器文件 {}: {}", path_text(p), e.what()));
  }
  return std::nullopt;
}

// Null stands for an absent key, and callers test for it before use.
const json::Value* member(const json::Object& o, std::string_view key) { return o.find(std::string(key)); }

// Wrong type, blank text and absent key all give nothing, so the callers' fallbacks apply to each
// of them alike. The text comes back trimmed, ready to compare with an exact id.
std::optional<std::string> string_member(const json::Object& o, std::string_view key) {
  const json::Value* v = member(o, key);
  if (v && v->is_string() && !text::is_blank(v->as_string())) return std::string(text::trim(v->as_string()));
  return std::nullopt;
}

// "1.21.1", "1.20": what a release id looks like.
bool looks_like_release(std::string_view s) {
  // Digits and dots only, with at least one dot and none at the end: "1.21" passes, while
  // "24w14a", "1.21-pre1" and "1." do not.
  if (s.size() < 3 || !std::isdigit(static_cast<unsigned char>(s.front()))) return false;
  bool dot = false;
  for (char c : s) {
    if (c == '.') dot = true;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dot && s.back() != '.';
}

// Releases compared part by part as numbers: 1.9 < 1.10.
bool release_less(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  // Runs until both strings are used up, and a part one side lacks stays 0, so "1.20" and "1.20.0"
  // compare equal. Characters are turned into digits unchecked: both arguments must have passed
  // looks_like_release.
  while (i < a.size() || j < b.size()) {
    long x = 0, y = 0;
    while (i < a.size() && a[i] != '.') x = x * 10 + (a[i++] - '0');
    while (j < b.size() && b[j] != '.') y = y * 10 + (b[j++] - '0');
    if (x != y) return x < y;
    // Steps over the dot; at the end of a string the index goes one past its size, which the "<"
    // tests above tolerate.
    ++i, ++j;
  }
  return false;
}

std::optional<GameVersion> from_curseforge(const fs::path& dir) {
  const auto o = read_json_object(dir / "minecraftinstance.json");
  if (!o) return std::nullopt;
  // The loader's field is consulted only when gameVersion is absent, blank or not a string.
  std::optional<std::string> v = string_member(*o, "gameVersion");
  if (!v)
    if (const json::Value* loader = member(*o, "baseModLoader"); loader && loader->is_object())
      v = string_member(loader->as_object(), "minecraftVersion");
  if (!v) return std::nullopt;
  return GameVersion{*v, "CurseForge 实例文件 minecraftinstance.json"};
}

std::optional<GameVersion> from_prism(const fs::path& dir) {
  // The folder itself comes before its parent, and a file without a usable component does not end
  // the search: the parent is still tried.
  for (const fs::path& root : {dir, dir.parent_path()}) {
    const auto o = read_json_object(root / "mmc-pack.json");
    if (!o) continue;
    const json::Value* components = member(*o, "components");
    if (!components || !components->is_array()) continue;
    for (const json::Value& c : components->as_array()) {
      // A component without a uid gives an empty optional, which differs from the text and is
      // skipped too.
      if (!c.is_object() || string_member(c.as_object(), "uid") != "net.minecraft") continue;
      if (auto v = string_member(c.as_object(), "version"))
        return GameVersion{*v, "Prism/MultiMC 实例文件 mmc-pack.json"};
    }
  }
  return std::nullopt;
}

// The game version a launcher's version JSON stands for, following
// inheritsFrom through versions_dir (at most a few steps: a loop in the
// files must not hang the run).
std::optional<std::string> version_of_json(const fs::path& versions_dir, const json::Object& first) {
  json::Object current = first;
  // Round 0 examines the given JSON, so a chain of up to seven parents can still give an answer;
  // anything longer, or a loop, ends in nothing.
  for (int step = 0; step < 8; ++step) {
    if (auto parent = string_member(current, "inheritsFrom")) {
      const auto next = read_json_object(versions_dir / path_from_text(*parent) / path_from_text(*parent + ".json"));
      // A parent whose file is missing can still answer by its name: "1.20.1" is taken as the
      // version, a loader profile's name is not.
      if (!next) return looks_like_release(*parent) ? std::optional<std::string>(*parent) : std::nullopt;
      current = *next;
      continue;
    }
    // HMCL lists the game among its patches.
    if (const json::Value* patches = member(current, "patches"); patches && patches->is_array())
      for (const json::Value& p : patches->as_array())
        if (p.is_object() && string_member(p.as_object(), "id") == "game")
          if (auto v = string_member(p.as_object(), "version")) return v;
    if (auto v = string_member(current, "clientVersion")) return v;  // PCL
    // The id may be a name the player chose, so it comes last and must read as a release;
    // clientVersion above is taken as it stands.
    if (auto id = string_member(current, "id"); id && looks_like_release(*id)) return id;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<GameVersion> from_version_json(const fs::path& dir) {
  // Version isolation: the instance is .minecraft/versions/<name>/.
  const std::string name = path_text(dir.filename());
  // A path ending in a separator has an empty last component, so there is no name to look up.
  if (!name.empty()) {
    const fs::path own = dir / path_from_text(name + ".json");
    // When this file is missing or names no version, control falls through to the versions folder
    // below.
    if (const auto o = read_json_object(own))
      if (auto v = version_of_json(dir.parent_path(), *o))
        return GameVersion{*v, fmt::format("启动器版本文件 {}.json", name)};
  }
  // The .minecraft folder itself, when it holds exactly one version.
  std::error_code ec;
  const fs::path versions = dir / "versions";
  if (!fs::is_directory(versions, ec)) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> found;  // version, file
  for (const auto& entry : fs::directory_iterator(versions, ec)) {
    const std::string n = path_text(entry.path().filename());
    const auto o = read_json_object(entry.path() / path_from_text(n + ".json"));
    // Stray files and folders without a JSON of their own name drop out here.
    if (!o) continue;
    // A modded profile inherits from a vanilla one that is listed beside it:
    // only the profiles nothing else inherits from are candidates.
    if (auto v = version_of_json(versions, *o)) found.emplace_back(*v, n);
  }
  // Sorting brings equal versions together, as std::unique needs, and leaves the smallest folder
  // name first, which the label then shows. For example, "1.20.1" and a "forge" profile inheriting
  // from it both resolve to 1.20.1 and become one entry, labelled with the folder "1.20.1".
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              found.end());
  // Two different versions, say 1.20.1 and 1.21.1, leave no way to tell which one is played, so
  // nothing is returned.
  if (found.size() != 1) return std::nullopt;
  return GameVersion{found.front().first, fmt::format("启动器版本文件 versions/{0}/{0}.json", found.front().second)};
}

// The lowest release a version declaration of a mod allows: "[1.20.1,1.21)",
// "~1.20.1", ">=1.21 <1.22", "1.20.x", "1.21.1". Nothing for "*" and the like.
std::optional<std::string> lowest_release(std::string_view declaration) {
  // Skips brackets and operators up to the first digit, then takes the run of digits and dots:
  // "[1.20.1,1.21)" stops at the comma and gives "1.20.1", and "1.20.x" gives "1.20." and, once
  // the final dot is dropped, "1.20".
  std::size_t i = 0;
  while (i < declaration.size() && !std::isdigit(static_cast<unsigned char>(declaration[i]))) {
    // An open lower end ("(,1.21]") gives no lowest release.
    if (declaration[i] == ',') return std::nullopt;
    ++i;
  }
  std::size_t end = i;
  while (end < declaration.size() &&
         (std::isdigit(static_cast<unsigned char>(declaration[end])) || declaration[end] == '.'))
    ++end;
  std::string v(declaration.substr(i, end - i));
  while (!v.empty() && v.back() == '.') v.pop_back();
  // Rejects a bare major number such as "1" and the empty text left by "*".
  if (!looks_like_release(v)) return std::nullopt;
  return v;
}

// The "minecraft" dependency's versionRange in a mods.toml. A light reading:
// the [[dependencies.<id>]] tables are flat key = "value" lines.
std::optional<std::string> toml_minecraft_range(std::string_view toml) {
  // State of the table being read. It is judged only when the table ends, since modId and
  // versionRange may come in either order.
  bool in_dependency = false, is_minecraft = false;
  std::optional<std::string> range;
  const auto finish = [&]() -> std::optional<std::string> {
    if (in_dependency && is_minecraft && range) return range;
    return std::nullopt;
  };
  std::size_t at = 0;
  // A last line without a newline sets `at` to size + 1, which ends the loop; an empty text gets
  // one harmless round.
  while (at <= toml.size()) {
    std::size_t nl = toml.find('\n', at);
    if (nl == std::string_view::npos) nl = toml.size();
    std::string_view line = text::trim(toml.substr(at, nl - at));
    at = nl + 1;
    if (line.starts_with("[")) {
      // A new header closes the previous table, so its result is checked before the state is
      // reset.
      if (auto r = finish()) return r;
      in_dependency = line.starts_with("[[dependencies");
      is_minecraft = false;
      range.reset();
      continue;
    }
    if (!in_dependency) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = text::trim(line.substr(0, eq));
    std::string_view value = text::trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
      // Cutting at the matching quote also drops a trailing comment. For "[1.20.1,1.21)" in quotes
      // the closing one is at index 14, so 13 characters are kept from index 1; without a closing
      // quote the rest of the line is kept.
      const std::size_t close = value.find(value.front(), 1);
      value = value.substr(1, close == std::string_view::npos ? value.size() - 1 : close - 1);
    }
    if (key == "modId") is_minecraft = value == "minecraft";
    else if (key == "versionRange") range = std::string(value);
  }
  // The last table has no header after it to close it.
  return finish();
}

// Returns the declaration as written, for lowest_release to reduce. Where several alternatives are
// listed, only the first is considered.
std::optional<std::string> fabric_minecraft(std::string_view text) {
  json::Value v;
  try {
    v = json::parse_lenient(text).value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  const json::Object* root = &v.as_object();
  // Quilt keeps its metadata below quilt_loader, with depends as a list.
  if (const json::Value* q = member(*root, "quilt_loader"); q && q->is_object()) {
    const json::Value* depends = member(q->as_object(), "depends");
    if (!depends || !depends->is_array()) return std::nullopt;
    for (const json::Value& d : depends->as_array())
      if (d.is_object() && string_member(d.as_object(), "id") == "minecraft") {
        const json::Value* versions = member(d.as_object(), "versions");
        if (versions && versions->is_string()) return versions->as_string();
        if (versions && versions->is_array() && !versions->as_array().empty() && versions->as_array()[0].is_string())
          return versions->as_array()[0].as_string();
      }
    // Once quilt_loader is present, a top-level depends is not consulted.
    return std::nullopt;
  }
  const json::Value* depends = member(*root, "depends");
  if (!depends || !depends->is_object()) return std::nullopt;
  const json::Value* mc = member(depends->as_object(), "minecraft");
  if (!mc) return std::nullopt;
  if (mc->is_string()) return mc->as_string();
  if (mc->is_array() && !mc->as_array().empty() && mc->as_array()[0].is_string()) return mc->as_array()[0].as_string();
  return std::nullopt;
}

std::optional<GameVersion> from_mods(const fs::path& dir) {
  std::error_code ec;
  const fs::path mods = dir / "mods";
  if (!fs::is_directory(mods, ec)) return std::nullopt;
  std::map<std::string, int> votes;
  for (const auto& entry : fs::directory_iterator(mods, ec)) {
    // The extension is lowered first, so ".JAR" counts as well.
    if (!entry.is_regular_file(ec) || text::ascii_lower(path_text(entry.path().extension())) != ".jar") continue;
    try {
      ZipReader zip(entry.path());
      std::optional<std::string> declared;
      // Stops at the first usable declaration, so a jar carrying metadata for several loaders
      // casts one vote; a metadata file that names no range lets the search go on.
      for (std::size_t i = 0; i < zip.entries().size() && !declared; ++i) {
        const std::string_view name = zip.entries()[i].name;
        if (name == "fabric.mod.json" || name == "quilt.mod.json") {
          // An entry declaring more than 1 MiB is refused before it is decompressed. The bytes
          // last until the end of this statement, which is enough because the parser returns a
          // string of its own.
          declared = fabric_minecraft(zip.read(i, 1u << 20).view());
        } else if (name == "META-INF/mods.toml" || name == "META-INF/neoforge.mods.toml") {
          declared = toml_minecraft_range(zip.read(i, 1u << 20).view());
        }
      }
      if (declared)
        if (auto v = lowest_release(*declared)) ++votes[*v];
    } catch (const std::exception& e) {
      log::debug(fmt::format("读取模组 {} 的游戏版本声明失败: {}", path_text(entry.path()), e.what()));
    }
  }
  if (votes.empty()) return std::nullopt;
  // The most voted; among equals the newest (a mod made for an older release
  // often still runs on a newer one, never the other way round).
  const auto best = std::max_element(votes.begin(), votes.end(), [](const auto& a, const auto& b) {
    // The vote count decides first, the release only between equal counts: with two votes each for
    // 1.9 and 1.10, the winner is 1.10, although the map orders them as text.
    if (a.second != b.second) return a.second < b.second;
    return release_less(a.first, b.first);
  });
  // Counts the jars that cast a vote, not all jars in the folder, so the label reads as winner's
  // votes out of votes cast.
  int total = 0;
  for (const auto& [v, n] : votes) total += n;
  return GameVersion{best->first, fmt::format("模组声明的游戏版本（{}/{} 个模组）", best->second, total)};
}

}  // namespace

// Each source runs only when those before it gave nothing, so the jars are opened only when no
// launcher file answered.
std::optional<GameVersion> detect_game_version(const fs::path& instance_dir) {
  if (auto v = from_curseforge(instance_dir)) return v;
  if (auto v = from_prism(instance_dir)) return v;
  if (auto v = from_version_json(instance_dir)) return v;
  return from_mods(instance_dir);
}

std::optional<fs::path> game_folder_of(const fs::path& dir) {
  // Shared by all checks and never read: a path that cannot be examined counts as not there.
  std::error_code ec;
  const auto holds_game = [&ec](const fs::path& d) {
    return fs::is_directory(d / "mods", ec) || fs::is_regular_file(d / "options.txt", ec);
  };
  // The folder itself wins even when it also has a .minecraft folder below it.
  if (holds_game(dir)) return dir;
  for (const char* sub : {".minecraft", "minecraft"})
    if (holds_game(dir / sub)) return dir / sub;
  return std::nullopt;
}

}  // namespace varnel
