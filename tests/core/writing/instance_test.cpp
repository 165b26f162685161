#include "core/writing/instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "test_support.h"
#include "utils/text.h"

using namespace varnel;
using varnel::testing::file_tree;
using varnel::testing::LogCapture;
using varnel::testing::read_file;
using varnel::testing::TempDir;
using varnel::testing::write_file;

namespace fs = std::filesystem;

namespace {


constexpr std::string_view kOptions =
    "version:3955\r\n"
    "autoJump:false\r\n"
    "resourcePacks:[\"vanilla\",\"file/Old Pack.zip\"]\r\n"
    "incompatibleResourcePacks:[]\r\n"
    "lang:en_us\r\n"
    "key_key.jump:key.keyboard.space\r\n";

}  // namespace

TEST(InstanceOptions, EditingResourcePacksAndLanguage) {
  struct Case {
    std::string_view original;
    bool chinese;
    std::string_view expected;
  };
  const std::string eol(text::kLineEnding);
  const std::string missing = "resourcePacks:[\"vanilla\",\"file/Varnel zh_cn.zip\"]" + eol;
  const std::string missing_lang = missing + "lang:zh_cn" + eol;
  const Case cases[] = {
      // Added as the last entry; CR LF and every other line kept.
      {kOptions, false,
       "version:3955\r\nautoJump:false\r\nresourcePacks:[\"vanilla\",\"file/Old Pack.zip\",\"file/Varnel zh_cn.zip\"]\r\n"
       "incompatibleResourcePacks:[]\r\nlang:en_us\r\nkey_key.jump:key.keyboard.space\r\n"},
      {kOptions, true,
       "version:3955\r\nautoJump:false\r\nresourcePacks:[\"vanilla\",\"file/Old Pack.zip\",\"file/Varnel zh_cn.zip\"]\r\n"
       "incompatibleResourcePacks:[]\r\nlang:zh_cn\r\nkey_key.jump:key.keyboard.space\r\n"},
      // Listed elsewhere: moved to the end, once.
      {"resourcePacks:[\"file/Varnel zh_cn.zip\",\"vanilla\",\"file/Varnel zh_cn.zip\",\"fabric\"]\nlang:en_us\n", false,
       "resourcePacks:[\"vanilla\",\"fabric\",\"file/Varnel zh_cn.zip\"]\nlang:en_us\n"},
      // Last already: the line keeps its bytes, spaces and all.
      {"resourcePacks:[\"vanilla\", \"file/Varnel zh_cn.zip\"]\n", false,
       "resourcePacks:[\"vanilla\", \"file/Varnel zh_cn.zip\"]\n"},
      {"resourcePacks:[]\n", false, "resourcePacks:[\"file/Varnel zh_cn.zip\"]\n"},
      // Lines that are missing are added at the end, in the file's line breaks.
      {"version:3955\r\nautoJump:false", true,
       "version:3955\r\nautoJump:false\r\nresourcePacks:[\"vanilla\",\"file/Varnel zh_cn.zip\"]\r\nlang:zh_cn\r\n"},
      {"", false, missing},
      {"", true, missing_lang},
      // A value the game could not read either is replaced.
      {"resourcePacks:[\"vanilla\",\nlang:en_us\n", false,
       "resourcePacks:[\"vanilla\",\"file/Varnel zh_cn.zip\"]\nlang:en_us\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.original);
    const std::string once = instance::edit_options_text(c.original, "Varnel zh_cn.zip", c.chinese);
    EXPECT_EQ(once, c.expected);
    // A second run leaves the file as the first left it.
    EXPECT_EQ(instance::edit_options_text(once, "Varnel zh_cn.zip", c.chinese), once);
  }
}

// Writes in two runs, then restore: every file byte for byte as before,
// files and folders Varnel added gone, .varnel/ gone.
TEST(InstanceChanges, RestoreGivesBackTheOriginalTree) {
  TempDir dir;
  write_file(dir / "options.txt", kOptions);
  write_file(dir / "config/ftbquests/quests/chapters/a.snbt", "{\n\ttitle: \"A\"\n}\n");
  write_file(dir / "mods/example.jar", std::string("PK\x03\x04 binary \0 bytes", 19));
  fs::create_directories(dir / "resourcepacks");
  const auto before = file_tree(dir.path());

  for (int run = 0; run < 2; ++run) {
    instance::InstanceChanges changes(dir.path());
    ASSERT_TRUE(instance::install_in_options(changes, "Varnel.zip", run == 1));
    const std::string zip = "zip of run " + std::to_string(run);
    ASSERT_TRUE(changes.write_file("resourcepacks/Varnel.zip", zip));
    ASSERT_TRUE(changes.write_file("config/ftbquests/quests/chapters/a.snbt", "{\n\ttitle: \"甲" + zip + "\"\n}\n"));
    ASSERT_TRUE(changes.write_file("config/ftbquests/quests/lang/zh_cn/chapters/a.snbt", "{ }\n"));
  }
  // The first originals were kept, not the first run's output.
  EXPECT_EQ(read_file(dir / ".varnel/backup/options.txt"), kOptions);
  EXPECT_EQ(read_file(dir / ".varnel/backup/config/ftbquests/quests/chapters/a.snbt"), "{\n\ttitle: \"A\"\n}\n");
  EXPECT_FALSE(fs::exists(dir / ".varnel/backup/resourcepacks/Varnel.zip"));
  const std::string options = read_file(dir / "options.txt");
  EXPECT_EQ(options.find("file/Varnel.zip"), options.rfind("file/Varnel.zip"));
  EXPECT_NE(options.find("lang:zh_cn\r\n"), std::string::npos);
  {
    const instance::InstanceChanges changes(dir.path());
    EXPECT_EQ(changes.written_files(),
              (std::vector<std::string>{"options.txt", "resourcepacks/Varnel.zip", "config/ftbquests/quests/chapters/a.snbt",
                                        "config/ftbquests/quests/lang/zh_cn/chapters/a.snbt"}));
  }

  LogCapture log;
  const instance::RestoreReport report = instance::restore(dir.path());
  EXPECT_TRUE(report.kept_changed.empty());
  EXPECT_TRUE(report.failed.empty());
  EXPECT_EQ(report.restored.size(), 2u);
  EXPECT_EQ(report.removed.size(), 2u);
  EXPECT_EQ(file_tree(dir.path()), before);
  EXPECT_TRUE(log.messages("WARNING").empty());

  // Nothing left to restore.
  EXPECT_TRUE(instance::restore(dir.path()).nothing_to_restore);
}

TEST(InstanceChanges, AFileChangedSinceVarnelWroteItIsNeverClobbered) {
  TempDir dir;
  write_file(dir / "notes.txt", "original notes");
  const auto before = file_tree(dir.path());
  {
    instance::InstanceChanges changes(dir.path());
    ASSERT_TRUE(changes.write_file("notes.txt", "varnel notes"));
    ASSERT_TRUE(changes.write_file("kubejs/assets/x/lang/zh_cn.json", "{}"));
    ASSERT_TRUE(changes.write_file("added.txt", "varnel"));
  }
  write_file(dir / "notes.txt", "the player's notes");
  write_file(dir / "kubejs/assets/x/lang/zh_cn.json", "{\"edited\": 1}");
  fs::remove(dir / "added.txt");  // the user deleted a file Varnel added

  const std::vector<instance::RestoreStep> plan = instance::plan_restore(dir.path());
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].action, instance::RestoreAction::kNothing);      // added.txt, gone already
  EXPECT_EQ(plan[1].action, instance::RestoreAction::kKeepChanged);  // zh_cn.json
  EXPECT_EQ(plan[2].action, instance::RestoreAction::kKeepChanged);  // notes.txt
  LogCapture log;
  const instance::RestoreReport report = instance::restore(dir.path());
  EXPECT_EQ(report.kept_changed, (std::vector<std::string>{"kubejs/assets/x/lang/zh_cn.json", "notes.txt"}));
  EXPECT_TRUE(report.failed.empty());
  EXPECT_EQ(log.messages("WARNING").size(), 2u);
  auto expected = before;
  expected["notes.txt"] = "the player's notes";
  // The folders Varnel made stay where they now hold the user's file.
  expected["kubejs"] = expected["kubejs/assets"] = expected["kubejs/assets/x"] = expected["kubejs/assets/x/lang"] = "<dir>";
  expected["kubejs/assets/x/lang/zh_cn.json"] = "{\"edited\": 1}";
  EXPECT_EQ(file_tree(dir.path()), expected);
}

// Two runs with a change by someone else in between, then restore: what
// comes back is the newest version Varnel did not write.
TEST(InstanceChanges, RestoreGivesBackTheNewestVersionVarnelDidNotWrite) {
  struct Case {
    const char* what;
    std::optional<std::string> original;  // before the first run
    std::optional<std::string> between;   // after the first run, by someone else; nothing: deleted
    bool second_run_keeps_it = false;      // the second run writes exactly what it found
  };
  const Case cases[] = {
      {"a modpack update replaces a rewritten chapter", "{ title: \"Old\" }\n", "{ title: \"New chapter\" }\n"},
      {"the author ships a zh_cn file of their own", std::nullopt, "{ \"quest.1.title\": \"作者的\" }\n"},
      {"the player fixes one line of Varnel's file", std::nullopt, "{ \"quest.1.title\": \"玩家改的\" }\n"},
      {"the player deletes Varnel's file", "{ english }\n", std::nullopt},
      // Varnel keeps the player's line as the author's, so its next file is
      // the player's file byte for byte: still the player's to get back.
      {"the player's fix is what Varnel writes next", std::nullopt, "{ \"quest.1.title\": \"玩家改的\" }\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = "config/ftbquests/quests/file.snbt";
    if (c.original) write_file(dir / file, *c.original);
    {
      instance::InstanceChanges changes(dir.path());
      ASSERT_TRUE(changes.write_file(file, "varnel run 1"));
    }
    if (c.between) write_file(dir / file, *c.between);
    else fs::remove(dir / file);
    {
      LogCapture log;
      instance::InstanceChanges changes(dir.path());
      ASSERT_TRUE(changes.write_file(file, c.second_run_keeps_it ? *c.between : std::string("varnel run 2")));
    }
    const instance::RestoreReport report = instance::restore(dir.path());
    EXPECT_TRUE(report.failed.empty());
    if (c.between) EXPECT_EQ(read_file(dir / file), *c.between);
    else EXPECT_FALSE(fs::exists(dir / file));
    EXPECT_FALSE(fs::exists(dir / ".varnel"));
  }
}

TEST(InstanceOptions, UneditingTakesOutOnlyWhatVarnelChanged) {
  struct Case {
    std::string_view current;
    std::string_view lang_set;
    std::optional<std::string> lang_before;
    std::string_view expected;
  };
  const Case cases[] = {
      // The game rewrote the file: guiScale and a key changed; only the pack
      // entry goes and lang returns, CR LF kept.
      {"guiScale:3\r\nresourcePacks:[\"vanilla\",\"file/V.zip\"]\r\nincompatibleResourcePacks:[\"file/V.zip\"]\r\n"
       "lang:zh_cn\r\nkey_key.jump:key.keyboard.j\r\n",
       "zh_cn", "en_us",
       "guiScale:3\r\nresourcePacks:[\"vanilla\"]\r\nincompatibleResourcePacks:[]\r\nlang:en_us\r\n"
       "key_key.jump:key.keyboard.j\r\n"},
      // The player chose another language since: it stays.
      {"resourcePacks:[\"file/V.zip\",\"file/Other.zip\"]\nlang:ja_jp\n", "zh_cn", "en_us",
       "resourcePacks:[\"file/Other.zip\"]\nlang:ja_jp\n"},
      // No lang line before Varnel: it goes again.
      {"resourcePacks:[\"vanilla\",\"file/V.zip\"]\nlang:zh_cn\nfov:0.5", "zh_cn", std::nullopt,
       "resourcePacks:[\"vanilla\"]\nfov:0.5"},
      // Lang untouched by Varnel, entry gone already: nothing changes.
      {"resourcePacks:[\"vanilla\"]\nlang:zh_cn\n", "", std::nullopt, "resourcePacks:[\"vanilla\"]\nlang:zh_cn\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    EXPECT_EQ(instance::unedit_options_text(c.current, "file/V.zip", c.lang_set, c.lang_before), c.expected);
  }
}

// Installed, played (the game rewrites options.txt), installed again,
// played, restored: every setting the player changed stays.
TEST(InstanceChanges, RestoreAfterPlayingKeepsThePlayersSettings) {
  TempDir dir;
  write_file(dir / "options.txt", kOptions);
  {
    instance::InstanceChanges changes(dir.path());
    ASSERT_TRUE(instance::install_in_options(changes, "Varnel.zip", true));
  }
  std::string played = read_file(dir / "options.txt");
  played.replace(played.find("autoJump:false"), 14, "autoJump:true\r\nguiScale:2");
  write_file(dir / "options.txt", played);
  {
    instance::InstanceChanges changes(dir.path());
    ASSERT_TRUE(instance::install_in_options(changes, "Varnel.zip", true));
  }
  played = read_file(dir / "options.txt");
  played.replace(played.find("key.keyboard.space"), 18, "key.keyboard.j");
  write_file(dir / "options.txt", played);

  EXPECT_EQ(instance::plan_restore(dir.path()).at(0).action, instance::RestoreAction::kEditOptions);
  const instance::RestoreReport report = instance::restore(dir.path());
  EXPECT_TRUE(report.failed.empty());
  EXPECT_EQ(read_file(dir / "options.txt"),
            "version:3955\r\nautoJump:true\r\nguiScale:2\r\nresourcePacks:[\"vanilla\",\"file/Old Pack.zip\"]\r\n"
            "incompatibleResourcePacks:[]\r\nlang:en_us\r\nkey_key.jump:key.keyboard.j\r\n");

  // Installed and restored without playing: byte for byte the original.
  {
    instance::InstanceChanges changes(dir.path());
    ASSERT_TRUE(instance::install_in_options(changes, "Varnel.zip", true));
  }
  const std::string before = "version:3955\r\nautoJump:true\r\nguiScale:2\r\nresourcePacks:[\"vanilla\",\"file/Old Pack.zip\"]\r\n"
                             "incompatibleResourcePacks:[]\r\nlang:en_us\r\nkey_key.jump:key.keyboard.j\r\n";
  instance::restore(dir.path());
  EXPECT_EQ(read_file(dir / "options.txt"), before);
}

TEST(InstanceOptions, AnInstallUnderANewNameReplacesTheEarlierEntry) {
  TempDir dir;
  write_file(dir / "options.txt", "resourcePacks:[\"vanilla\"]\n");
  {
    instance::InstanceChanges changes(dir.path());
    ASSERT_TRUE(instance::install_in_options(changes, "Old name.zip", false));
  }
  instance::InstanceChanges changes(dir.path());
  ASSERT_TRUE(instance::install_in_options(changes, "New name.zip", false));
  EXPECT_EQ(read_file(dir / "options.txt"), "resourcePacks:[\"vanilla\",\"file/New name.zip\"]\n");
  instance::restore(dir.path());
  EXPECT_EQ(read_file(dir / "options.txt"), "resourcePacks:[\"vanilla\"]\n");
}

// A record that cannot be trusted stops every write and the restore, with a
// message that names the backups; no backup is ever overwritten.
TEST(InstanceChanges, ADamagedOrMissingRecordNeverCostsAnOriginal) {
  struct Case {
    const char* what;
    std::optional<std::string> manifest;  // nothing: deleted
    const char* message_part;
  };
  const Case cases[] = {
      {"unreadable", std::string("{ not json"), "已损坏"},
      {"deleted", std::nullopt, "不见了"},
      {"a folder outside", std::string(R"({"format":2,"files":[],"created_folders":["../elsewhere"]})"), "../elsewhere"},
      {"an absolute path", std::string(R"({"format":2,"files":[{"path":"/etc/x","existed":false,"written_sha256":"0"}]})"),
       "/etc/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "options.txt", "lang:en_us\n");
    {
      instance::InstanceChanges changes(dir.path());
      ASSERT_TRUE(changes.write_file("options.txt", "lang:zh_cn\n"));
    }
    if (c.manifest) write_file(dir / ".varnel/manifest.json", *c.manifest);
    else fs::remove(dir / ".varnel/manifest.json");
    const auto before = file_tree(dir.path());
    try {
      instance::InstanceChanges changes(dir.path());
      ADD_FAILURE() << "the record was trusted";
    } catch (const instance::InstanceError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
      EXPECT_NE(message.find("backup"), std::string::npos) << message;
    }
    EXPECT_THROW(instance::restore(dir.path()), instance::InstanceError);
    EXPECT_THROW(instance::plan_restore(dir.path()), instance::InstanceError);
    EXPECT_EQ(file_tree(dir.path()), before);
    EXPECT_EQ(read_file(dir / ".varnel/backup/options.txt"), "lang:en_us\n");
  }
}

// After a crash between recording a file and writing it, the file still
// holds its original: restore knows it, and no conflict copy is made.
TEST(InstanceChanges, ARecordedFileThatStillHoldsItsOriginalIsNoConflict) {
  TempDir dir;
  write_file(dir / "options.txt", "lang:en_us\n");
  {
    instance::InstanceChanges changes(dir.path());
    ASSERT_TRUE(changes.write_file("options.txt", "lang:zh_cn\n"));
  }
  write_file(dir / "options.txt", "lang:en_us\n");
  LogCapture log;
  const auto report = instance::restore(dir.path());
  EXPECT_TRUE(report.kept_changed.empty());
  EXPECT_EQ(read_file(dir / "options.txt"), "lang:en_us\n");
  EXPECT_FALSE(fs::exists(dir / ".varnel"));
}

TEST(InstanceChanges, ReadOriginalGivesWhatTheInstanceHadBeforeVarnel) {
  TempDir dir;
  write_file(dir / "a.snbt", "english");
  instance::InstanceChanges changes(dir.path());
  EXPECT_EQ(changes.read_original("a.snbt"), "english");
  ASSERT_TRUE(changes.write_file("a.snbt", "中文"));
  ASSERT_TRUE(changes.write_file("new.snbt", "added"));
  EXPECT_EQ(changes.read_original("a.snbt"), "english");
  EXPECT_EQ(changes.read_current("a.snbt"), "中文");
  EXPECT_EQ(changes.read_original("new.snbt"), std::nullopt);
  EXPECT_EQ(changes.read_original("missing.snbt"), std::nullopt);
  // Changed by the user (or a pack update) since: the new file counts.
  write_file(dir / "a.snbt", "updated english");
  EXPECT_EQ(changes.read_original("a.snbt"), "updated english");
  // Writing the bytes a file holds already changes nothing.
  TempDir other;
  write_file(other / "same.txt", "x");
  instance::InstanceChanges quiet(other.path());
  ASSERT_TRUE(quiet.write_file("same.txt", "x"));
  EXPECT_FALSE(quiet.has_changes());
  EXPECT_FALSE(fs::exists(other / ".varnel"));
}

TEST(InstanceChanges, PathsOutsideTheInstanceAreRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows, and Wine cannot make links to folders";
#endif
  TempDir outside;
  write_file(outside / "victim.txt", "keep me");
  TempDir dir;
  fs::create_directories(dir / "config");
  fs::create_directory_symlink(outside.path(), dir / "config/linked_out");
  fs::create_symlink(outside / "victim.txt", dir / "options.txt");
  fs::create_directory_symlink(dir / "config", dir / "config_alias");  // stays inside
  fs::create_symlink(dir / "nowhere", dir / "dangling.txt");

  instance::InstanceChanges changes(dir.path());
  LogCapture log;
  for (const char* refused : {"../escape.txt", "config/../../escape.txt", "/tmp/abs.txt", ".varnel/manifest.json",
                              "config/linked_out/victim.txt", "config/linked_out/new.txt", "options.txt", "dangling.txt",
                              ""}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(changes.write_file(refused, "pwned"));
    EXPECT_EQ(changes.read_original(refused), std::nullopt);
  }
  EXPECT_EQ(log.messages("WARNING").size(), 18u);
  EXPECT_EQ(read_file(outside / "victim.txt"), "keep me");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_FALSE(changes.has_changes());

  // A link that stays inside is followed; the record names the real file.
  ASSERT_TRUE(changes.write_file("config_alias/inner.txt", "inside"));
  EXPECT_EQ(read_file(dir / "config/inner.txt"), "inside");
  EXPECT_EQ(changes.written_files(), std::vector<std::string>{"config/inner.txt"});
  EXPECT_TRUE(fs::is_symlink(dir / "config_alias"));
}

TEST(InstanceChanges, GameRunningIsJudgedByTheLatestLog) {
  TempDir dir;
  EXPECT_FALSE(instance::game_probably_running(dir.path()));
  write_file(dir / "logs/latest.log", "[main/INFO]: Loading");
  EXPECT_TRUE(instance::game_probably_running(dir.path()));
  fs::last_write_time(dir / "logs/latest.log", fs::file_time_type::clock::now() - std::chrono::minutes(5));
  EXPECT_FALSE(instance::game_probably_running(dir.path()));

  // Installing while the game runs warns that the game may undo it.
  write_file(dir / "logs/latest.log", "[main/INFO]: Running");
  instance::InstanceChanges changes(dir.path());
  LogCapture log;
  ASSERT_TRUE(instance::install_in_options(changes, "p.zip", false));
  ASSERT_EQ(log.messages("WARNING").size(), 1u);
  EXPECT_NE(log.messages("WARNING")[0].find("options.txt"), std::string::npos);
}


// .varnel must be a real folder inside the instance: a link to another
// place would put the record and the backups there.
TEST(InstanceChanges, AVarnelFolderThatIsALinkIsRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows, and Wine cannot make links to folders";
#endif
  TempDir outside, dir;
  write_file(dir / "options.txt", "lang:en_us\n");
  fs::create_directory_symlink(outside.path(), dir / ".varnel");
  EXPECT_THROW(instance::InstanceChanges changes(dir.path()), instance::InstanceError);
  EXPECT_THROW(instance::restore(dir.path()), instance::InstanceError);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(read_file(dir / "options.txt"), "lang:en_us\n");

  // A link further down, on the way to a backup, is refused at the write.
  fs::remove(dir / ".varnel");
  fs::create_directories(dir / ".varnel");
  fs::create_directory_symlink(outside.path(), dir / ".varnel/backup");
  instance::InstanceChanges changes(dir.path());
  EXPECT_THROW(changes.write_file("options.txt", "lang:zh_cn\n"), instance::InstanceError);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(read_file(dir / "options.txt"), "lang:en_us\n");
}

TEST(InstanceChanges, RestoreWarnsWhenTheGameSeemsToBeRunning) {
  TempDir dir;
  {
    instance::InstanceChanges changes(dir.path());
    ASSERT_TRUE(instance::install_in_options(changes, "p.zip", false));
  }
  write_file(dir / "logs/latest.log", "[main/INFO]: Running");
  LogCapture log;
  instance::restore(dir.path());
  ASSERT_EQ(log.messages("WARNING").size(), 1u);
  EXPECT_NE(log.messages("WARNING")[0].find("游戏似乎正在运行"), std::string::npos);
}

// Played between two installs, then restored without playing again: the
// backup of the played file still lists Varnel's pack and language, and
// they come out of it too.
TEST(InstanceChanges, RestoreAfterAReinstallTakesVarnelsEntryOutOfTheBackup) {
  TempDir dir;
  write_file(dir / "options.txt", "guiScale:0\nresourcePacks:[\"vanilla\"]\nlang:en_us\n");
  {
    instance::InstanceChanges changes(dir.path());
    ASSERT_TRUE(instance::install_in_options(changes, "V.zip", true));
  }
  std::string played = read_file(dir / "options.txt");
  played.replace(played.find("guiScale:0"), 10, "guiScale:7");
  write_file(dir / "options.txt", played);
  {
    instance::InstanceChanges changes(dir.path());
    ASSERT_TRUE(instance::install_in_options(changes, "V.zip", true));
  }
  EXPECT_TRUE(instance::restore(dir.path()).failed.empty());
  EXPECT_EQ(read_file(dir / "options.txt"), "guiScale:7\nresourcePacks:[\"vanilla\"]\nlang:en_us\n");
}
