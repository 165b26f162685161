// Makes the Mods folder, community pack and icon of the Windows end-to-end
// run (scripts/test-windows.sh), which both builds' varnel-cli turn into a
// pack that is then compared file by file:
//   varnel-e2e-mods FOLDER
// writes FOLDER/Mods 模组/... (jars at several depths, JSON and .lang tables,
// a mod's own Chinese, a nested jar, every compression method, namespaces
// that Windows cannot hold), FOLDER/社区 汉化.zip and FOLDER/icon.png.
#include <cstdio>
#include <filesystem>
#include <string>

#include "utils/file_utils.h"
#include "zip_builder.h"

using varnel::path_from_text;
using varnel::testing::ZipBuilder;
using varnel::testing::ZipMethod;

namespace {

// A JSON table of n texts, with Chinese, emoji, escapes and format codes.
std::string en_json(const std::string& ns, int n) {
  std::string out = "{\n";
  for (int i = 0; i < n; ++i) {
    out += "  \"item." + ns + ".thing_" + std::to_string(i) + "\": \"Thing " + std::to_string(i) +
           " of %s \\u00a76gold\\u00a7r, line\\nbreak \\\"quoted\\\" 😀\"";
    out += i + 1 < n ? ",\n" : "\n";
  }
  return out + "}\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: varnel-e2e-mods FOLDER\n");
    return 2;
  }
  const std::filesystem::path root = path_from_text(argv[1]);
  const std::filesystem::path mods = root / path_from_text("Mods 模组");

  ZipBuilder()
      .add("assets/alpha/lang/en_us.json", en_json("alpha", 40))
      .add("assets/alpha/lang/zh_cn.json", "{\"item.alpha.thing_0\": \"第零件\", \"item.alpha.thing_1\": \"第一件\"}")
      .add("assets/alpha/textures/item/thing.png", std::string("\x89PNG\r\n\x1a\n", 8))
      // Guide books: a Patchouli book and a GuideME guide, whose community
      // translations go into the pack as the pack holds them.
      .add("data/alpha/patchouli_books/guide/book.json", "{\"name\": \"Guide\"}")
      .add("assets/alpha/patchouli_books/guide/en_us/entries/start.json",
           "{\"name\": \"Start\", \"pages\": [{\"type\": \"patchouli:text\", \"text\": \"Hello $(br)there.\"}]}")
      .add("assets/alpha/patchouli_books/guide/en_us/entries/left.json", "{\"name\": \"Left English\"}")
      .add("assets/alpha/alphaguide/index.md", "---\nnavigation:\n  title: Index\n---\n\nSee [more](more.md).\n")
      .write(mods / "alpha-1.0.jar");
  // A .lang mod (stored, CR LF lines, a value with a carriage return of its own).
  ZipBuilder()
      .add("assets/oldmod/lang/en_us.lang",
           "# comment\r\ntile.oldmod.block.name=Old Block\r\nitem.oldmod.cr.name=Carriage\rReturn\r\n"
           "item.oldmod.eq.name=a = b = c\r\n",
           ZipMethod::kStore)
      .add("assets/oldmod/lang/zh_cn.lang", "tile.oldmod.block.name=旧方块\n", ZipMethod::kBzip2)
      .write(mods / "子文件夹 sub" / "old mod 旧模组.jar");
  // A nested jar (Forge jar-in-jar) and an LZMA entry.
  const std::string inner = ZipBuilder().add("assets/inner/lang/en_us.json", en_json("inner", 5)).bytes();
  ZipBuilder()
      .add("assets/outer/lang/en_us.json", en_json("outer", 12), ZipMethod::kLzma)
      .add("META-INF/jarjar/inner-1.0.jar", inner, ZipMethod::kStore)
      .write(mods / "deep" / "deeper" / "outer.jar");
  // Namespaces that Windows cannot hold: skipped (with a warning) by both builds.
  ZipBuilder()
      .add("assets/con/lang/en_us.json", en_json("con", 2))
      .add("assets/trailing./lang/en_us.json", en_json("trailing", 2))
      .add("assets/fine/lang/en_us.json", en_json("fine", 3))
      .write(mods / "reserved.jar");

  ZipBuilder()
      .add("assets/alpha/lang/zh_cn.json", "{\"item.alpha.thing_2\": \"社区第二件\", \"item.alpha.thing_3\": \"社区 😀\"}")
      .add("assets/fine/lang/zh_cn.json", "{\"item.fine.thing_0\": \"好\"}")
      .add("assets/alpha/patchouli_books/guide/zh_cn/entries/start.json",
           "{\"name\": \"开始\",\r\n \"pages\": [{\"type\": \"patchouli:text\", \"text\": \"你好$(br)。\"}]}")
      .add("assets/alpha/alphaguide/_zh_cn/index.md", "---\nnavigation:\n  title: 索引\n---\n\n见[更多](more.md)。\n")
      .write(root / path_from_text("社区 汉化.zip"));

  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  for (int i = 0; i < 64; ++i) png += static_cast<char>(i * 7);  // binary: any CR or LF must stay as it is
  png += "\r\n\n\r";
  varnel::write_file_atomically(root / "icon.png", png);
  return 0;
}
