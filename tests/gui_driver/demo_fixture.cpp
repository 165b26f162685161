// Prepares a working folder for a demonstration run of the window and serves
// a loopback AI endpoint for it (used by scripts/screenshot-run.sh):
//
//   varnel-demo-fixture <folder>
//
// writes <folder>/Mods (mod jars), <folder>/packs/社区汉化包.zip (a community
// pack), <folder>/config.json (folders, pack list, API key and the endpoint),
// prints "ready" and answers chat completions until its standard input closes.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "fake_ai_server.h"
#include "test_support.h"
#include "utils/json.h"
#include "zip_builder.h"

namespace fs = std::filesystem;
using namespace varnel;
using namespace varnel::testing;

namespace {

// A few words the "service" knows; anything else gets a marker in front.
std::string translate(const std::string& english) {
  static const std::pair<const char*, const char*> words[] = {
      {"Copper Gear", "铜齿轮"},        {"Brass Casing", "黄铜机壳"},  {"Mechanical Press", "动力压机"},
      {"Cooking Pot", "厨锅"},          {"Tomato Sauce", "番茄酱"},    {"Rice Bowl", "米饭"},
      {"Stone Bricks", "石砖"},         {"Iron Lantern", "铁灯笼"},    {"Ancient Altar", "远古祭坛"},
      {"Shift for details", "按住Shift查看详情"}, {"Magic Wand", "魔杖"}, {"Mana Pool", "魔力池"},
  };
  for (const auto& [en, zh] : words)
    if (english == en) return zh;
  return "【译】" + english;
}

FakeResponse answer(const RecordedRequest& request) {
  if (request.is_models()) return FakeResponse::models({"demo-model", "demo-model-pro"});
  std::vector<std::string> texts = FakeAiServer::batch_of(request);
  for (auto& t : texts) t = translate(t);
  // A little time per batch, so the bar visibly moves.
  return FakeResponse::chat_texts(texts).after(std::chrono::milliseconds(400));
}

void make_folder(const fs::path& dir, const std::string& endpoint) {
  const fs::path mods = dir / "Mods";
  ZipBuilder()
      .add("assets/create/lang/en_us.json",
           R"({"item.create.copper_gear": "Copper Gear", "item.create.brass_casing": "Brass Casing",
               "block.create.mechanical_press": "Mechanical Press", "tooltip.create.hold_shift": "Shift for details"})")
      .write(mods / "create-0.5.1.jar");
  ZipBuilder()
      .add("assets/farmersdelight/lang/en_us.json",
           R"({"block.farmersdelight.cooking_pot": "Cooking Pot", "item.farmersdelight.tomato_sauce": "Tomato Sauce",
               "item.farmersdelight.rice_bowl": "Rice Bowl"})")
      .add("assets/farmersdelight/lang/zh_cn.json", R"({"block.farmersdelight.cooking_pot": "厨锅"})")
      .write(mods / "farmersdelight-1.2.4.jar");
  ZipBuilder()
      .add("assets/oldmagic/lang/en_us.lang", "item.oldmagic.wand.name=Magic Wand\ntile.oldmagic.pool.name=Mana Pool\n")
      .write(mods / "legacy" / "oldmagic-1.12.2.jar");
  std::string many = "{";
  for (int i = 1; i <= 60; ++i) {
    if (i > 1) many += ",";
    many += "\"block.decor.stone_" + std::to_string(i) + "\": \"Stone Bricks\"";
  }
  many += R"(, "block.decor.lantern": "Iron Lantern", "block.decor.altar": "Ancient Altar"})";
  ZipBuilder().add("assets/decor/lang/en_us.json", many).write(mods / "decor-3.0.jar");

  ZipBuilder()
      .add("assets/create/lang/zh_cn.json", R"({"item.create.brass_casing": "黄铜机壳"})")
      .write(dir / "packs" / "社区汉化包.zip");

  json::Object config{
      {"api_keys", json::Array{"demo-key-0001"}},
      {"api_endpoint", endpoint},
      {"model", "demo-model"},
      {"ai_batch_size", 10},
      {"ai_max_threads", 2},
      {"mods_dir", mods.string()},
      {"output_dir", (dir / "输出").string()},
      {"community_pack_paths", json::Array{(dir / "packs" / "社区汉化包.zip").string()}},
  };
  write_file(dir / "config.json", json::to_pretty_text(json::Value(std::move(config)), "\n"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: varnel-demo-fixture <folder>\n");
    return 2;
  }
  FakeAiServer server;
  server.set_handler(answer);
  make_folder(argv[1], server.base_url());
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
