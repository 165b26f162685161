// The game's own English and Chinese, found in each launcher's layout built
// here: a tiny client jar, an asset index and its objects folder.
#include "core/reading/game_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/orchestrator.h"
#include "fake_ai_server.h"
#include "log_capture.h"
#include "test_run_options.h"
#include "test_support.h"
#include "utils/file_utils.h"
#include "utils/sha1.h"
#include "zip_builder.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using testing::ZipBuilder;

// The first four keys are the names read_game_names is expected to return, in this order. The last
// two are there to be left out: the written_book key starts like an item name but has a further
// ".description" part, and gui.done is interface text.
constexpr const char* kEnglish = R"({
  "block.minecraft.stone": "Stone",
  "item.minecraft.iron_ingot": "Iron Ingot",
  "color.minecraft.light_blue": "Light Blue",
  "entity.minecraft.creeper": "Creeper",
  "item.minecraft.written_book.description": "Written by a player, and signed.",
  "gui.done": "Done"
})";
// Has the same keys as kEnglish, so the two tables can be paired key by key. Its exact bytes
// decide the object's file name, because the SHA-1 is computed from this text and not typed in.
constexpr const char* kChinese = R"({
  "block.minecraft.stone": "石头",
  "item.minecraft.iron_ingot": "铁锭",
  "color.minecraft.light_blue": "淡蓝色",
  "entity.minecraft.creeper": "苦力怕",
  "item.minecraft.written_book.description": "由玩家所写并署名。",
  "gui.done": "完成"
})";

// assets/indexes/5.json and the object it names, below `root`; returns the
// index's SHA-1.
std::string write_asset_store(const fs::path& root, const std::string& chinese = kChinese) {
  // Objects are stored by content: the file name is the SHA-1 of the bytes, inside a folder named
  // after its first two hex digits. Computing it here keeps name and content in step when kChinese
  // is edited.
  const std::string hash = sha1_hex(chinese);
  write_file(root / "assets" / "objects" / hash.substr(0, 2) / hash, chinese);
  // The icon entry comes first and has no object on disk, so the reader has to find the language
  // file by its key and not by position. The size is in bytes, which for Chinese text is more than
  // the number of characters.
  const std::string index = R"({"objects":{"icons/icon_16x16.png":{"hash":"0000000000000000000000000000000000000000","size":1},)"
                            R"("minecraft/lang/zh_cn.json":{"hash":")" + hash + R"(","size":)" +
                            std::to_string(chinese.size()) + "}}}";
  write_file(root / "assets" / "indexes" / "5.json", index);
  // The caller puts this hash into its version or meta file, where it must match the index for the
  // names to be read.
  return sha1_hex(index);
}

// The jar carries English only. The Chinese comes from the asset store, so a reader has to bring
// both places together to form one pair.
void write_jar(const fs::path& path) { ZipBuilder().add("assets/minecraft/lang/en_us.json", kEnglish).write(path); }

// A .minecraft folder with the game 1.20.1 and a mod loader's version on it.
void write_game_folder(const fs::path& game, const std::string& index_sha1) {
  // The id "5" leads to assets/indexes/5.json. The hash is a parameter so that a test can also
  // write a version file that disagrees with its index.
  write_file(game / "versions/1.20.1/1.20.1.json",
             R"({"id":"1.20.1","assetIndex":{"id":"5","sha1":")" + index_sha1 + R"("},"assets":"5"})");
  write_jar(game / "versions/1.20.1/1.20.1.jar");
  // The loader's version has neither a jar nor an assetIndex of its own, so both must be reached
  // through inheritsFrom.
  write_file(game / "versions/1.20.1-forge-47.1.0/1.20.1-forge-47.1.0.json",
             R"({"id":"1.20.1-forge-47.1.0","inheritsFrom":"1.20.1"})");
}

// One launcher's folder structure with the result expected from it. build is a plain function
// pointer, so the lambdas in the table can't capture anything and must work from base alone.
struct Layout {
  const char* name;
  // Builds the layout below the folder; returns (instance, game folder given).
  std::pair<fs::path, fs::path> (*build)(const fs::path& base);
  // Compared with GameFiles::layout. Several launchers that share a structure share one text, and
  // the last row expects the name of a setting instead of a launcher.
  const char* layout;
};

const Layout kLayouts[] = {
    {"official launcher: the instance is .minecraft",
     [](const fs::path& base) {
       // The inner call runs first, since its result is an argument: the index must exist before
       // the version file can state its hash.
       write_game_folder(base / ".minecraft", write_asset_store(base / ".minecraft"));
       fs::create_directories(base / ".minecraft/mods");
       return std::pair{base / ".minecraft", fs::path()};
     },
     "官方启动器/HMCL/PCL"},
    {"HMCL/PCL with version isolation: the instance is versions/<name>/",
     [](const fs::path& base) {
       const fs::path game = base / ".minecraft";
       write_game_folder(game, write_asset_store(game));
       // Adds a second step to the chain: My Pack inherits from 1.20.1-forge-47.1.0, which
       // inherits from 1.20.1. Only the last has a jar, and the test still expects the version
       // "1.20.1".
       write_file(game / "versions/My Pack/My Pack.json", R"({"id":"My Pack","inheritsFrom":"1.20.1-forge-47.1.0"})");
       fs::create_directories(game / "versions/My Pack/mods");
       // The trailing slash matters: filename() of such a path is empty, so the version's name
       // can't simply be taken from the last component.
       return std::pair{game / "versions/My Pack/", fs::path()};  // as a folder chooser may give it
     },
     "官方启动器/HMCL/PCL"},
    {"Prism/MultiMC: instances/<name>/.minecraft, assets and libraries at the root",
     [](const fs::path& base) {
       const fs::path root = base / "PrismLauncher";
       const std::string index_sha1 = write_asset_store(root);
       // The loader is listed before the game, so the version has to be picked by the uid
       // net.minecraft and not by position.
       write_file(root / "instances/Pack/mmc-pack.json",
                  R"({"components":[{"uid":"net.minecraftforge","version":"47.1.0"},{"uid":"net.minecraft","version":"1.20.1"}],"formatVersion":1})");
       fs::create_directories(root / "instances/Pack/.minecraft/mods");
       write_jar(root / "libraries/com/mojang/minecraft/1.20.1/minecraft-1.20.1-client.jar");
       // This structure has no versions folder. The index id and its hash come from the meta file
       // of the game's component instead.
       write_file(root / "meta/net.minecraft/1.20.1.json", R"({"assetIndex":{"id":"5","sha1":")" + index_sha1 + R"("}})");
       return std::pair{root / "instances/Pack/.minecraft", fs::path()};
     },
     "Prism/MultiMC"},
    {"CurseForge: Instances/<name>/ beside Install/",
     [](const fs::path& base) {
       const fs::path app = base / "curseforge/minecraft";
       // The instance itself only states the version; the jar and the assets lie in the sibling
       // Install folder, two levels up and down again.
       write_game_folder(app / "Install", write_asset_store(app / "Install"));
       write_file(app / "Instances/Pack/minecraftinstance.json",
                  R"({"name":"Pack","gameVersion":"1.20.1","baseModLoader":{"minecraftVersion":"1.20.1"}})");
       return std::pair{app / "Instances/Pack", fs::path()};
     },
     "CurseForge"},
    {"anything else: the game folder given by the user",
     [](const fs::path& base) {
       write_game_folder(base / "game", write_asset_store(base / "game"));
       fs::create_directories(base / "somewhere/mods");
       // Nothing in the instance points to a launcher, so the files can be found only through the
       // second path, which the other rows leave empty.
       return std::pair{base / "somewhere", base / "game"};
     },
     "game_assets_dir"},
};

TEST(GameAssets, TheGamesNamesAreFoundInEveryLaunchersLayoutAndNothingIsWritten) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    TempDir dir;
    const auto [instance, game_folder] = l.build(dir.path());
    // Taken before the search, so the comparison at the end covers both finding the files and
    // reading them.
    const auto before = testing::file_tree(dir.path());
    const std::optional<GameFiles> files = find_game_files(instance, game_folder);
    // Stops the whole test on failure, because files is dereferenced below.
    ASSERT_TRUE(files);
    EXPECT_EQ(files->layout, l.layout);
    EXPECT_EQ(files->version, "1.20.1");
    const std::vector<std::pair<std::string, std::string>> names = read_game_names(*files);
    // Names only: not the description, not the button.
    EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{
                         {"Stone", "石头"}, {"Iron Ingot", "铁锭"}, {"Light Blue", "淡蓝色"}, {"Creeper", "苦力怕"}}));
    EXPECT_EQ(testing::file_tree(dir.path()), before);
  }
}

TEST(GameAssets, NoLayoutNoFiles) {
  TempDir dir;
  fs::create_directories(dir.path() / "mods");
  EXPECT_FALSE(find_game_files(dir.path()));
  EXPECT_FALSE(find_game_files({}));
  // A game folder without the version's files.
  write_file(dir.path() / "game/versions/1.20.1/1.20.1.json", R"({"id":"1.20.1","assetIndex":{"id":"5"}})");
  // The version file is present, but neither the jar nor the index it refers to, and that must
  // count as nothing found.
  EXPECT_FALSE(find_game_files(dir.path(), dir.path() / "game"));
}

// The object's bytes must give the SHA-1 it is stored under; so must the
// index's where the version file names one.
TEST(GameAssets, AnObjectOrIndexThatFailsItsHashIsNotUsed) {
  {
    TempDir dir;
    const fs::path game = dir.path() / ".minecraft";
    write_game_folder(game, write_asset_store(game));
    const std::string hash = sha1_hex(kChinese);
    // Overwrites the object in place with well-formed JSON, so the failure has to come from the
    // hash and not from parsing. The files are still found; the hash matters only once the names
    // are read.
    write_file(game / "assets/objects" / hash.substr(0, 2) / hash, R"({"block.minecraft.stone": "假的"})");
    const std::optional<GameFiles> files = find_game_files(game);
    ASSERT_TRUE(files);
    try {
      read_game_names(*files);
      ADD_FAILURE() << "a damaged object must not be used";
    } catch (const GameAssetsError& e) {
      EXPECT_NE(std::string(e.what()).find("SHA-1"), std::string::npos) << e.what();
    }
  }
  {
    TempDir dir;
    const fs::path game = dir.path() / ".minecraft";
    write_asset_store(game);
    // Here the store is intact and the version file states a different hash for the index.
    write_game_folder(game, std::string(40, '0'));
    const std::optional<GameFiles> files = find_game_files(game);
    ASSERT_TRUE(files);
    EXPECT_THROW(read_game_names(*files), GameAssetsError);
  }
}

// A run whose Mods folder lies in a game folder: the game's names are the
// glossary's, with the report saying how many and from where.
TEST(GameAssets, ARunSendsTheGamesNamesAsTermsAndReportsThem) {
  testing::LogCapture log;
  TempDir dir;
  const fs::path game = dir.path() / ".minecraft";
  write_game_folder(game, write_asset_store(game));
  // One text holds two of the game's names and the other none, so the glossary of the first
  // request shows which terms were matched.
  ZipBuilder()
      .add("assets/m/lang/en_us.json",
           R"({"tooltip.m.a": "Made of Stone and Light Blue dye", "tooltip.m.b": "Nothing to see"})")
      .write(game / "mods" / "m.jar");
  testing::FakeAiServer server;
  server.set_handler(testing::FakeAiServer::translating([](const std::string& t) { return "译" + t; }));
  RunOptions options = testing::test_run_options();
  options.settings.mods_dir = path_text(game / "mods");
  options.settings.output_dir = path_text(dir.path() / "out");
  options.settings.api_keys = {"key-1"};
  options.settings.api_endpoint = server.base_url();
  options.settings.model = "m";
  options.settings.prompt = "{input_texts}";
  // One text per batch on one thread gives the two requests counted below, one after the other.
  // The glossary check relies on reqs[0] being the one for tooltip.m.a.
  options.settings.ai_batch_size = 1;
  options.settings.ai_max_threads = 1;
  options.settings.use_glossary = true;
  options.pack = json::Object{{"pack_format", 15}};
  const auto before = testing::file_tree(game / "versions");
  Orchestrator o(options, nullptr);
  o.run_workflow();
  ASSERT_TRUE(o.report());
  const std::vector<testing::RecordedRequest> reqs = server.chat_requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::string glossary;
  const json::Value body = json::parse(reqs[0].body);
  for (const json::Value& m : body.as_object().at("messages").as_array())
    if (m.as_object().at("role").as_string() == "system") glossary = m.as_object().at("content").as_string();
  // The leading line break ties the match to the start of a line, so a term that merely ends in
  // the same word would not pass.
  EXPECT_NE(glossary.find("\nLight Blue → 淡蓝色"), std::string::npos) << glossary;
  EXPECT_NE(glossary.find("\nStone → 石头"), std::string::npos) << glossary;
  // Counts the names read from the game, not those sent: Iron Ingot and Creeper are included
  // although neither text mentions them.
  EXPECT_EQ(o.report()->glossary_game_terms, 4u);
  EXPECT_NE(o.report()->game_assets_source.find("1.20.1"), std::string::npos) << o.report()->game_assets_source;
  EXPECT_TRUE(log.has("INFO", "游戏自带汉化：从 " + o.report()->game_assets_source + " 读取名称 4 条。"));
  EXPECT_EQ(testing::file_tree(game / "versions"), before);
}

}  // namespace
}  // namespace varnel
