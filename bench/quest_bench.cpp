// Times the quest book at the size of a large modpack: a language file of
// about 1.4 MB (the size of the biggest packs' en_us.snbt) and an inline
// chapter file of about 0.3 MB, each parsed, written back (checked byte for
// byte) and run through the whole quest path (reading the book, cutting it
// into units, putting translations back, writing the Chinese files).
//
//   quest_bench [--quests N]   (N quests in the language file, default 1500)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/content/quests/quests.h"
#include "test_support.h"
#include "utils/snbt.h"

using namespace varnel;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string hex_id(std::size_t i) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(i * 2654435761u + 0x1F00000000000000ull));
  return buf;
}

// A sentence of quest prose with the usual codes in it.
std::string prose(std::size_t i, std::size_t words) {
  static const char* kWords[] = {"the", "machine", "&6Copper&r", "needs", "power", "from", "a", "&bGenerator&r",
                                 "and", "will", "process", "ores", "into", "dust", "faster", "than", "before"};
  std::string out = "&aStep " + std::to_string(i) + "&r:";
  for (std::size_t w = 0; w < words; ++w) {
    out += ' ';
    out += kWords[(i + w * 7) % (sizeof kWords / sizeof *kWords)];
  }
  return out + ".";
}

// A language file in the mod's style: per quest a title, a subtitle and a
// description of a few lines (some with \n, a page break, an image).
std::string lang_file(std::size_t quests) {
  std::string out = "{\n";
  for (std::size_t q = 0; q < quests; ++q) {
    const std::string id = hex_id(q);
    out += "\tquest." + id + ".quest_desc: [\n";
    out += "\t\t\"" + prose(q, 40) + "\\\\n\\\\n" + prose(q + 1, 30) + "\"\n";
    out += "\t\t\"\"\n";
    if (q % 3 == 0) out += "\t\t\"{@pagebreak}\"\n\t\t\"{image:pack:textures/quests/" + std::to_string(q) +
                           ".png width:150 height:100 align:center}\"\n";
    out += "\t\t\"" + prose(q + 2, 25) + "\"\n";
    out += "\t]\n";
    out += "\tquest." + id + ".quest_subtitle: \"" + prose(q, 4) + "\"\n";
    out += "\tquest." + id + ".title: \"&lQuest " + std::to_string(q) + "\"\n";
    out += "\ttask." + hex_id(q + 100000) + ".title: \"Collect " + std::to_string(q % 64 + 1) + " items\"\n";
  }
  return out + "}\n";
}

// An inline chapter of the older layout with `quests` quests.
std::string chapter_file(std::size_t quests) {
  std::string out = "{\n\tdefault_hide_dependency_lines: false\n\tfilename: \"big_chapter\"\n\tid: \"4B9D26E0087CD163\"\n"
                    "\tquest_links: [ ]\n\tquests: [\n";
  for (std::size_t q = 0; q < quests; ++q) {
    out += "\t\t{\n";
    if (q > 0) out += "\t\t\tdependencies: [\"" + hex_id(q - 1) + "\"]\n";
    out += "\t\t\tdescription: [\n\t\t\t\t\"" + prose(q, 30) + "\"\n\t\t\t\t\"\"\n\t\t\t\t\"" + prose(q + 3, 20) + "\"\n\t\t\t]\n";
    out += "\t\t\tid: \"" + hex_id(q) + "\"\n";
    out += "\t\t\trewards: [{\n\t\t\t\tid: \"" + hex_id(q + 7) + "\"\n\t\t\t\ttable_id: 7197061527498167330L\n"
           "\t\t\t\ttype: \"random\"\n\t\t\t}]\n";
    out += "\t\t\ttasks: [{\n\t\t\t\tid: \"" + hex_id(q + 9) + "\"\n\t\t\t\titem: { count: 1, id: \"minecraft:stone\" }\n"
           "\t\t\t\ttype: \"item\"\n\t\t\t}]\n";
    out += "\t\t\ttitle: \"" + prose(q, 3) + "\"\n\t\t\tx: " + std::to_string(q % 20) + ".5d\n\t\t\ty: -1.0d\n\t\t}\n";
  }
  return out + "\t]\n\ttitle: \"&7Big Chapter\"\n}\n";
}

void time_file(const char* name, const std::string& text) {
  Clock::time_point start = Clock::now();
  const snbt::Document doc = snbt::parse(text);
  const double parse = seconds_since(start);
  start = Clock::now();
  const std::string back = snbt::write(doc);
  const double write = seconds_since(start);
  std::printf("%-22s %8.2f MB  parse %7.1f ms  write %6.1f ms  written back byte for byte: %s\n", name,
              static_cast<double>(text.size()) / 1e6, parse * 1e3, write * 1e3, back == text ? "yes" : "NO");
  if (back != text) std::exit(1);
}

void time_book(const char* name, const std::filesystem::path& dir) {
  const Clock::time_point start = Clock::now();
  const std::clock_t cpu = std::clock();
  const quests::QuestBook book = quests::read_quest_book(dir, quests::disk_reader(dir));
  const double read = seconds_since(start);
  const auto units = quests::text_units(book);
  std::vector<std::string> translations;
  translations.reserve(units.size());
  for (const auto& u : units) translations.push_back("【" + u.english + "】");
  const auto texts = quests::assemble(book, units, translations);
  const auto writes = quests::files_to_write(book, texts);
  std::size_t bytes = 0;
  for (const auto& w : writes) bytes += w.bytes.size();
  std::printf("%-22s %zu fields, %zu units -> %zu files (%.2f MB): read %.1f ms, all %.1f ms (%.1f ms CPU)\n", name,
              book.fields.size(), units.size(), writes.size(), static_cast<double>(bytes) / 1e6, read * 1e3,
              seconds_since(start) * 1e3, static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t quests = 1500;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--quests") {
      quests = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: quest_bench [--quests N]\n");
      return 2;
    }
  }
  const std::string lang = lang_file(quests);
  const std::string chapter = chapter_file(quests / 3);
  time_file("lang/en_us.snbt", lang);
  time_file("chapters/big.snbt", chapter);

  testing::TempDir newer, older;
  testing::write_file(newer / "config/ftbquests/quests/lang/en_us.snbt", lang);
  testing::write_file(older / "config/ftbquests/quests/chapters/big.snbt", chapter);
  time_book("language-file book", newer.path());
  time_book("inline book", older.path());
  return 0;
}
