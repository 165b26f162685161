// Every registered content source walked through a whole run, with the
// loopback AI service: an answer that keeps a text's format codes lands in
// the file the source writes, one that breaks them leaves the English there.
#include "core/content/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/orchestrator.h"
#include "fake_ai_server.h"
#include "test_run_options.h"
#include "test_support.h"
#include "utils/file_utils.h"
#include "zip_builder.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::FakeAiServer;
using testing::TempDir;
using testing::ZipBuilder;

// One text of a source, with two answers the service may give.
struct ContentText {
  std::string english;  // holds format codes
  std::string kept;     // an answer that keeps them
  std::string broken;   // an answer that drops them
  // The file the source writes the text into, below the output folder or
  // the instance.
  std::function<fs::path(const fs::path& out, const fs::path& instance)> file;
};

struct SourceFixture {
  // Puts what the source reads below the Mods folder and the instance;
  // returns the community packs of the run.
  std::function<std::vector<fs::path>(const fs::path& mods, const fs::path& instance)> make;
  // Its texts for the AI service; none for a source that sends nothing.
  std::vector<ContentText> texts;
  // For a source that sends nothing: checks what it wrote.
  std::function<void(const fs::path& out, const fs::path& instance)> check;
};

const std::map<std::string, SourceFixture>& fixtures() {
  static const std::map<std::string, SourceFixture> all = {
      {"books",
       {[](const fs::path& mods, const fs::path&) {
          ZipBuilder()
              .add("assets/mymod/lang/en_us.json", R"({"item.mymod.wand": "Wand"})")
              .add("data/mymod/patchouli_books/guide/book.json", R"({"name": "Guide"})")
              .add("assets/mymod/patchouli_books/guide/en_us/entries/start.json",
                   R"({"name": "Start", "category": "mymod:basics", "pages": ["Hold the $(item)wand$()."]})")
              .add("assets/mymod/manual/charger.md", "# Charger\n\nSee [the tools](tools.md).\n")
              .write(mods / "mymod.jar");
          return std::vector<fs::path>{};
        },
        {{"Hold the $(item)wand$().", "握住$(item)法杖$()。", "握住法杖。",
          [](const fs::path& out, const fs::path&) {
            return out / "assets/mymod/patchouli_books/guide/zh_cn/entries/start.json";
          }},
         {"# Charger\n\nSee [the tools](tools.md).", "# 充能器\n\n见[工具](tools.md)。", "# 充能器\n\n见工具。",
          [](const fs::path& out, const fs::path&) { return out / "assets/mymod/manual/_zh_cn/charger.md"; }}},
        nullptr}},
      {"community_files",
       {[](const fs::path& mods, const fs::path&) {
          ZipBuilder()
              .add("assets/mymod/lang/en_us.json", R"({"item.mymod.wand": "Wand"})")
              .add("assets/mymod/book/en_us/intro.json", R"({"title": "Intro"})")
              .write(mods / "mymod.jar");
          const fs::path pack = mods.parent_path() / "community.zip";
          ZipBuilder()
              .add("assets/mymod/book/en_us/intro.json", R"({"title": "Intro"})")
              .add("assets/mymod/book/zh_cn/intro.json", R"({"title": "介绍"})")
              .write(pack);
          return std::vector<fs::path>{pack};
        },
        {},
        [](const fs::path& out, const fs::path&) {
          EXPECT_EQ(testing::read_file(out / "assets/mymod/book/zh_cn/intro.json"), R"({"title": "介绍"})");
          EXPECT_FALSE(fs::exists(out / "assets/mymod/book/en_us/intro.json"));
        }}},
      {"menus",
       {[](const fs::path& mods, const fs::path& instance) {
          ZipBuilder().add("assets/mymod/lang/en_us.json", R"({"item.mymod.wand": "Wand"})").write(mods / "mymod.jar");
          testing::write_file(instance / "config/fancymenu/custom_locals/pack/en_us.local",
                              "# buttons\nmenu.play = &6Play Now\n");
          // The newest FancyMenu's format.
          // (A key a mod's language file has is the mod's: left out.)
          testing::write_file(instance / "config/fancymenu/custom_locals/pack/en_us.json",
                              R"({"modpack": {"menu": {"quit": "&cQuit Now"}}, "item.mymod.wand": "Stick"})");
          return std::vector<fs::path>{};
        },
        {{"&6Play Now", "&6开始游戏", "开始游戏", [](const fs::path&, const fs::path& instance) {
            return instance / "config/fancymenu/custom_locals/pack/zh_cn.local";
          }},
         {"&cQuit Now", "&c立即退出", "立即退出", [](const fs::path& out, const fs::path&) {
            return out / "assets/varnel_menus/lang/zh_cn.json";
          }}},
        [](const fs::path& out, const fs::path&) {
          const fs::path menus = out / "assets/varnel_menus/lang/zh_cn.json";
          if (fs::exists(menus)) {
            EXPECT_EQ(testing::read_file(menus).find("item.mymod.wand"), std::string::npos);
          }
        }}},
      {"quests",
       {[](const fs::path& mods, const fs::path& instance) {
          ZipBuilder().add("assets/mymod/lang/en_us.json", R"({"item.mymod.wand": "Wand"})").write(mods / "mymod.jar");
          testing::write_file(instance / "config/ftbquests/quests/lang/en_us.snbt",
                              "{\n\tquest.01.title: \"&aGold &rIngot\"\n}\n");
          return std::vector<fs::path>{};
        },
        {{"&aGold &rIngot", "&a金&r锭", "金锭", [](const fs::path&, const fs::path& instance) {
            return instance / "config/ftbquests/quests/lang/zh_cn.snbt";
          }}},
        nullptr}},
  };
  return all;
}

// A source that sends texts: its texts are sent, kept answers land, broken
// ones leave the English. Every source: its own check, its part of the report.
TEST(ContentSources, EveryRegisteredSourceTakesAnswersThatKeepItsCodesAndRefusesThoseThatBreakThem) {
  for (const ContentSourceEntry& entry : content_source_entries()) {
    const std::string id(entry.id);
    SCOPED_TRACE(id);
    // A source without a fixture here is one no test walks through a run.
    ASSERT_TRUE(fixtures().contains(id)) << "no fixture for the content source " << id;
    const SourceFixture& fixture = fixtures().at(id);
    for (const bool keep : {true, false}) {
      SCOPED_TRACE(keep ? "answers keep the codes" : "answers break the codes");
      TempDir dir;
      const fs::path mods = dir / "mods", out = dir / "out", instance = dir / "instance";
      fs::create_directories(mods);
      fs::create_directories(instance);
      const std::vector<fs::path> packs = fixture.make(mods, instance);

      FakeAiServer server;
      server.set_handler(FakeAiServer::translating([&](const std::string& english) {
        for (const ContentText& t : fixture.texts)
          if (t.english == english) return keep ? t.kept : t.broken;
        return "译" + english;
      }));
      RunOptions run = testing::test_run_options();
      run.settings.mods_dir = path_text(mods);
      run.settings.output_dir = path_text(out);
      run.settings.instance_dir = path_text(instance);
      std::vector<std::string> pack_paths;
      for (const fs::path& p : packs) pack_paths.push_back(path_text(p));
      run.settings.community_pack_paths = pack_paths;
      run.settings.api_keys = std::vector<std::string>{"sk-test"};
      run.settings.api_endpoint = server.base_url();
      run.settings.model = "test-model";
      run.settings.prompt = "{input_texts}";
      run.settings.ai_retry_interval = 0;
      run.settings.ai_max_retries = 1;
      run.pack = PackSettings{{"pack_format", json::Value(15)}, {"pack_description", json::Value("测试")}};
      ASSERT_TRUE(entry.enabled(run.settings));
      Orchestrator orchestrator(run, nullptr);
      const RunOutcome outcome = orchestrator.run_workflow();
      ASSERT_TRUE(outcome.finished()) << outcome.end_text();

      for (const ContentText& t : fixture.texts) {
        SCOPED_TRACE(t.english);
        // Every fixture text went to the service.
        bool sent = false;
        for (const auto& r : server.chat_requests())
          for (const std::string& s : FakeAiServer::batch_of(r)) sent = sent || s == t.english;
        EXPECT_TRUE(sent);
        const fs::path file = t.file(out, instance);
        // A file with nothing translated in it is not written at all: the
        // game shows the English.
        if (!keep && !fs::exists(file)) continue;
        ASSERT_TRUE(fs::exists(file)) << path_text(file);
        const std::string written = testing::read_file(file);
        EXPECT_NE(written.find(keep ? t.kept : t.english), std::string::npos) << written;
        if (!keep) {
          EXPECT_EQ(written.find(t.broken), std::string::npos) << written;
        }
      }
      if (fixture.check) fixture.check(out, instance);
      // The report has the source's part.
      ASSERT_TRUE(orchestrator.report());
      bool reported = false;
      for (const ContentCoverage& c : orchestrator.report()->content) reported = reported || c.id == id;
      EXPECT_TRUE(reported);
    }
  }
}

}  // namespace
}  // namespace varnel
