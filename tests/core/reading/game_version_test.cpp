/*
 * Checks that detect_game_version works out the Minecraft version of an instance folder, and that
 * game_folder_of finds the game folder at or below a given one. Each table row writes small
 * launcher or mod files into a fresh temporary folder and returns the path handed to the detector,
 * which can lie below the files that matter. The loop compares the version and also looks for a
 * piece of text in the reported source, so the right version taken from the wrong place still
 * fails. Where a launcher's record can't be parsed, the ranges declared by the mods take over.
 */
#include "core/reading/game_version.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "test_support.h"
#include "utils/file_utils.h"
#include "zip_builder.h"

using namespace varnel;
using varnel::testing::TempDir;
using varnel::testing::write_file;
using varnel::testing::ZipBuilder;

namespace fs = std::filesystem;

namespace {

// Adds a language file beside the descriptor under test, so the jar has more than one entry and
// the descriptor must be found by name.
void add_jar(const fs::path& mods, const std::string& name, const std::string& entry, const std::string& text) {
  ZipBuilder().add(entry, text).add("assets/x/lang/en_us.json", "{}").write(mods / name);
}

// The forge dependency comes first with a range of its own, so a reader that took the first
// versionRange would answer 47. The two blocks also differ in the spaces around "=", and both
// spellings must be read.
std::string forge_toml(const std::string& range) {
  return "modLoader=\"javafml\"\n[[mods]]\nmodId=\"x\"\n[[dependencies.x]]\n  modId=\"forge\"\n  versionRange=\"[47,)\"\n"
         "[[dependencies.x]]\n  modId = \"minecraft\"\n  mandatory=true\n  versionRange = \"" +
         range + "\"\n  ordering=\"NONE\"\n";
}

}  // namespace

// Each launcher's record, built as the launcher writes it; the instance
// folder is what the player points at.
TEST(GameVersion, ReadFromEachLaunchersFiles) {
  // version is empty when nothing should be found. source_part needs to be only a part of the
  // reported source, so the rest of its wording may change freely.
  struct Case {
    const char* launcher;
    // Lays out the launcher's files below `root` and returns the instance folder.
    std::function<fs::path(const fs::path& root)> lay_out;
    std::optional<std::string> version;
    const char* source_part;
  };
  const Case cases[] = {
      {"CurseForge",
       [](const fs::path& root) {
         write_file(root / "minecraftinstance.json",
                    R"({"name":"ATM9","gameVersion":"1.20.1","baseModLoader":{"minecraftVersion":"1.20.1"}})");
         return root;
       },
       "1.20.1", "minecraftinstance.json"},
      {"CurseForge without gameVersion",
       [](const fs::path& root) {
         // Without gameVersion, the answer comes from minecraftVersion inside baseModLoader. The
         // loader's own 21.1.77 must not be taken for it.
         write_file(root / "minecraftinstance.json", R"({"baseModLoader":{"name":"neoforge-21.1.77","minecraftVersion":"1.21.1"}})");
         return root;
       },
       "1.21.1", "minecraftinstance.json"},
      {"Prism, pointed at .minecraft",
       [](const fs::path& root) {
         write_file(root / "mmc-pack.json",
                    R"({"components":[{"uid":"org.lwjgl3","version":"3.3.3"},{"uid":"net.minecraft","version":"1.21.1"},)"
                    R"({"uid":"net.neoforged","version":"21.1.77"}],"formatVersion":1})");
         fs::create_directories(root / ".minecraft" / "mods");
         // The instance folder is one level below mmc-pack.json, so the detector has to look in
         // the parent too.
         return root / ".minecraft";
       },
       "1.21.1", "mmc-pack.json"},
      {"HMCL with version isolation, inheritsFrom followed",
       [](const fs::path& root) {
         write_file(root / ".minecraft/versions/1.20.1/1.20.1.json", R"({"id":"1.20.1","type":"release"})");
         // The pack's id is no version, which forces the step through inheritsFrom. path_from_text
         // is used because a narrow string with Chinese in it is not read as UTF-8 by the path
         // constructor on every platform.
         write_file(root / path_from_text(".minecraft/versions/我的整合包/我的整合包.json"),
                    R"({"id":"我的整合包","inheritsFrom":"1.20.1","mainClass":"cpw.mods.bootstraplauncher.BootstrapLauncher"})");
         return root / path_from_text(".minecraft/versions/我的整合包");
       },
       "1.20.1", "我的整合包.json"},
      {"HMCL's merged JSON with patches",
       [](const fs::path& root) {
         // The patch with the id "game" gives the version; the neoforge patch must be ignored.
         write_file(root / "versions/Pack/Pack.json",
                    R"({"id":"Pack","patches":[{"id":"game","version":"1.21.1"},{"id":"neoforge","version":"21.1.77"}]})");
         return root / "versions/Pack";
       },
       "1.21.1", "Pack.json"},
      {"PCL's clientVersion",
       [](const fs::path& root) {
         write_file(root / "versions/Pack/Pack.json", R"({"id":"Pack","clientVersion":"1.19.2"})");
         return root / "versions/Pack";
       },
       "1.19.2", "Pack.json"},
      {"the official launcher's .minecraft with one version",
       [](const fs::path& root) {
         write_file(root / "versions/1.20.4/1.20.4.json", R"({"id":"1.20.4"})");
         // Two version folders exist, but the loader's inherits from the other, so both lead to
         // 1.20.4 and the answer is not ambiguous.
         write_file(root / "versions/fabric-loader-0.15.7-1.20.4/fabric-loader-0.15.7-1.20.4.json",
                    R"({"id":"fabric-loader-0.15.7-1.20.4","inheritsFrom":"1.20.4"})");
         return root;
       },
       "1.20.4", "versions/"},
      {"the mods' declarations, most voted",
       [](const fs::path& root) {
         // The expected "3/4" follows from the five jars: a, b and d start at 1.21.1, c starts at
         // 1.21, and the "*" of e names no version and is left out of the count. So 1.21.1 has
         // three of four votes.
         add_jar(root / "mods", "a.jar", "META-INF/neoforge.mods.toml", forge_toml("[1.21.1,1.22)"));
         add_jar(root / "mods", "b.jar", "META-INF/mods.toml", forge_toml("[1.21.1,1.21.2)"));
         add_jar(root / "mods", "c.jar", "fabric.mod.json", R"({"id":"c","depends":{"minecraft":">=1.21 <1.22"}})");
         add_jar(root / "mods", "d.jar", "fabric.mod.json", R"({"id":"d","depends":{"minecraft":"~1.21.1"}})");
         add_jar(root / "mods", "e.jar", "fabric.mod.json", R"({"id":"e","depends":{"minecraft":"*"}})");
         return root;
       },
       "1.21.1", "3/4"},
      {"a damaged launcher file is passed over for the mods",
       [](const fs::path& root) {
         write_file(root / "minecraftinstance.json", "{ broken");
         add_jar(root / "mods", "a.jar", "META-INF/mods.toml", forge_toml("[1.20.1,1.21)"));
         return root;
       },
       "1.20.1", "模组"},
      {"nothing names it", [](const fs::path& root) { return root; }, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.launcher);
    TempDir dir;
    const fs::path instance = c.lay_out(dir.path());
    const std::optional<GameVersion> found = detect_game_version(instance);
    // Must stop on a mismatch: found and c.version are both dereferenced below, and the check for
    // an empty result covers only found.
    ASSERT_EQ(found.has_value(), c.version.has_value());
    if (!found) continue;
    EXPECT_EQ(found->version, *c.version);
    EXPECT_NE(found->source.find(c.source_part), std::string::npos) << found->source;
  }
}

// Three outcomes: nothing recognisable gives nullopt, a .minecraft folder inside gives that child,
// and a folder holding options.txt is itself the game folder.
TEST(GameVersion, TheGameFolderOfALauncherFolder) {
  TempDir dir;
  EXPECT_EQ(game_folder_of(dir.path()), std::nullopt);
  fs::create_directories(dir / "prism/.minecraft/mods");
  EXPECT_EQ(game_folder_of(dir / "prism"), dir / "prism/.minecraft");
  write_file(dir / "hmcl/options.txt", "lang:en_us\n");
  EXPECT_EQ(game_folder_of(dir / "hmcl"), dir / "hmcl");
}
