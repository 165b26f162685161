// Stage 1 speed on a Mods folder shaped like real modpacks: many entries per
// jar (median ~235, mean ~625, 15% above 1,000, the largest ~21,000), small
// language files (median 4 KB, 90% below 50 KB, the largest 0.5 MB), .lang
// and JSON, jars in sub-folders, and two community packs of ~1,000 language
// files each (~22 MB of text between them, most of it for mods the folder
// does not hold). Fixed seed, warm page cache. For each folder size it times:
//
//   limit    reading each jar's end record and central directory and
//            inflating only its language entries, parsing nothing: on one
//            thread and on all hardware threads;
//   stage 1  DataAggregator::run;
//   whole    a run without AI (stages 1, 2 and 4 into a temporary folder),
//            in a child process, whose peak RSS is compared with the same
//            run on an empty Mods folder.
//
// Stage 1 is timed with guide books read (the default) and without: on these
// folders, whose jars carry no books, reading them must cost next to
// nothing. A second folder (--books-jars, 250 by default; 0: none) has the
// same shape plus guide books of the real shape: one jar in six with a
// Patchouli book (tens of entries, pages of 200 - 1,500 characters), one in
// twenty with a GuideME guide, and the community packs carrying Chinese
// files for half of them.
//
//   stage1_bench [--jars N[,N...]] [--seed S] [--runs R] [--keep] [--books-jars N]
//   stage1_bench --generate-only DIR [--jars N] [--seed S] [--books]
//   stage1_bench --dir DIR [--runs R]     (an existing DIR/mods and DIR/packs/*.zip)
//   stage1_bench --whole-run DIR OUT [FD] (internal: one run without AI; its peak RSS to FD)

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/content/books/books.h"
#include "core/content/books/books_source.h"
#include "core/reading/data_aggregator.h"
#include "core/reading/lang_files.h"
#include "core/reading/zip_reader.h"
#include "core/orchestrator.h"
#include "utils/file_utils.h"
#include "zip_builder.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using varnel::testing::ZipBuilder;
using varnel::testing::ZipMethod;

namespace {

struct Options {
  std::vector<int> jars = {250, 1000};
  unsigned seed = 20240601;
  int runs = 5;
  bool keep = false;
  int books_jars = 250;  // the folder with guide books; 0: none
  bool books = false;    // --generate-only: with guide books
  std::string generate_only, existing_dir;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: stage1_bench [--jars N[,N...]] [--seed S] [--runs R] [--keep] [--books-jars N]\n"
               "       stage1_bench --generate-only DIR [--jars N] [--seed S] [--books]\n"
               "       stage1_bench --dir DIR [--runs R]\n");
  std::exit(2);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ---------------------------------------------------------------- content ----

const char* const kWords[] = {"iron", "gold", "copper", "block", "ingot", "gear", "plate", "machine", "energy",
                              "fluid", "tank", "pipe", "crystal", "magic", "wand", "rune", "altar", "seed",
                              "crop", "tree", "sapling", "ore", "dust", "nugget", "sword", "pickaxe", "armor",
                              "helmet", "boots", "generator", "furnace", "chest", "portal", "essence", "shard"};
const char* const kHan[] = {"铁", "金", "铜", "块", "锭", "齿轮", "板", "机器", "能量", "流体", "储罐", "管道",
                            "水晶", "魔法", "法杖", "符文", "祭坛", "种子", "作物", "树", "树苗", "矿石", "粉"};

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::size_t uniform(std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  double lognormal(double median, double sigma) {
    return std::lognormal_distribution<double>(std::log(median), sigma)(rng_);
  }
  // Entries per jar: median 235, mean ~625, ~15% above 1,000.
  std::size_t entry_count() { return std::clamp<std::size_t>(static_cast<std::size_t>(lognormal(235, 1.4)), 8, 20907); }
  // Bytes of a language file: median 4 KB, 90% below 50 KB, at most 0.5 MB.
  std::size_t lang_size() { return std::clamp<std::size_t>(static_cast<std::size_t>(lognormal(4000, 1.97)), 200, 512000); }

  std::string word() { return kWords[uniform(0, std::size(kWords) - 1)]; }
  std::string chinese_text() {
    std::string s;
    for (std::size_t k = uniform(1, 6); k > 0; --k) s += kHan[uniform(0, std::size(kHan) - 1)];
    return s;
  }

  // Keys and English texts of one namespace, about `bytes` of JSON.
  std::vector<std::pair<std::string, std::string>> table(const std::string& ns, std::size_t bytes) {
    std::vector<std::pair<std::string, std::string>> out;
    static const char* const kinds[] = {"item", "block", "tooltip", "gui", "entity", "advancement"};
    for (std::size_t i = 0, size = 2; size < bytes; ++i) {
      std::string key = std::string(kinds[uniform(0, 5)]) + "." + ns + "." + word() + "_" + std::to_string(i);
      std::string text = word();
      text[0] = static_cast<char>(text[0] - 'a' + 'A');
      for (std::size_t k = uniform(0, 6); k > 0; --k) text += " " + word();
      size += key.size() + text.size() + 12;
      out.emplace_back(std::move(key), std::move(text));
    }
    return out;
  }

  // Small class-file-like bytes (never read by the scan; only their
  // directory records matter).
  std::string class_bytes() {
    std::string s = "\xCA\xFE\xBA\xBE";
    for (std::size_t k = uniform(40, 200); k > 0; --k) s += static_cast<char>(rng_());
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

std::string json_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
  varnel::LangDict d;
  d.reserve(pairs.size());
  for (const auto& [k, v] : pairs) d.set(k, varnel::json::Value(v));
  return varnel::json_lang_text(d);
}

std::string lang_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string s = "# English\n";
  for (const auto& [k, v] : pairs) s += k + "=" + v + "\n";
  return s;
}


// ------------------------------------------------------------ guide books ----

// Prose of `chars` characters with the formatting a Patchouli page holds.
std::string patchouli_text(Generator& g, std::size_t chars) {
  std::string s;
  while (s.size() < chars) {
    if (!s.empty()) s += ' ';
    const std::size_t kind = g.uniform(0, 19);
    if (kind == 0) s += "$(item)" + g.word() + "$()";
    else if (kind == 1) s += "$(l:basics/" + g.word() + ")" + g.word() + "$(/l)";
    else if (kind == 2) s += "$(br2)";
    else if (kind == 3) s += "$(thing)" + g.word() + "$()";
    else s += g.word();
  }
  return s + ".";
}

std::string json_text(const varnel::json::Value& v) { return varnel::json::to_pretty_text(v, "\n", 2); }

// One Patchouli entry: 2 - 6 pages of 200 - 1,500 characters.
varnel::json::Object patchouli_entry(Generator& g, const std::string& modid, std::size_t n) {
  using varnel::json::Value;
  varnel::json::Array pages;
  for (std::size_t p = g.uniform(2, 6); p > 0; --p) {
    varnel::json::Object page;
    switch (g.uniform(0, 3)) {
      case 0:
        page.set("type", Value("patchouli:crafting"));
        page.set("recipe", Value(modid + ":" + g.word() + std::to_string(p)));
        break;
      case 1:
        page.set("type", Value("patchouli:spotlight"));
        page.set("item", Value(modid + ":" + g.word()));
        break;
      default:
        page.set("type", Value("patchouli:text"));
        if (g.chance(0.3)) page.set("title", Value(g.word() + " " + g.word()));
    }
    page.set("text", Value(patchouli_text(g, g.uniform(200, 1500))));
    pages.emplace_back(std::move(page));
  }
  varnel::json::Object entry;
  entry.set("name", Value(g.word() + " " + g.word() + " " + std::to_string(n)));
  entry.set("icon", Value(modid + ":" + g.word()));
  entry.set("category", Value(modid + ":c" + std::to_string(n % 5)));
  entry.set("sortnum", Value(static_cast<int>(n)));
  entry.set("pages", Value(std::move(pages)));
  return entry;
}

// A GuideME page of 200 - 1,500 characters of Markdown with tags and links.
std::string guide_page(Generator& g, const std::string& modid, std::size_t n) {
  std::string s = "---\nnavigation:\n  parent: index.md\n  title: " + g.word() + " " + std::to_string(n) +
                  "\n  icon: " + g.word() + "\nitem_ids:\n- " + modid + ":" + g.word() + "\n---\n\n# " + g.word() + "\n\n";
  const std::size_t chars = g.uniform(200, 1500);
  while (s.size() < chars) {
    for (std::size_t w = g.uniform(20, 60); w > 0; --w) {
      const std::size_t kind = g.uniform(0, 14);
      if (kind == 0) s += "<ItemLink id=\"" + g.word() + "\" /> ";
      else if (kind == 1) s += "[" + g.word() + "](" + g.word() + ".md) ";
      else s += g.word() + " ";
    }
    s += "\n\n";
  }
  return s + "<RecipeFor id=\"" + g.word() + "\" />\n";
}

// A Patchouli book or a GuideME guide in one in six / one in twenty jars;
// the community packs get Chinese files (same structure) for half of them.
void add_books(Generator& g, ZipBuilder& jar, const std::string& modid,
               std::vector<std::vector<std::pair<std::string, std::string>>>& packs) {
  using varnel::json::Value;
  if (g.chance(1.0 / 6)) {
    const std::string book = "assets/" + modid + "/patchouli_books/guide/";
    varnel::json::Object declaration{{"name", Value("Guide")}, {"landing_text", Value("Welcome.")},
                                     {"use_resource_pack", Value(true)}};
    jar.add("data/" + modid + "/patchouli_books/guide/book.json", json_text(Value(declaration)));
    const bool translated = g.chance(0.5);
    for (std::size_t c = 0; c < 5; ++c) {
      varnel::json::Object category{{"name", Value(g.word())}, {"description", Value(patchouli_text(g, 120))},
                                    {"icon", Value(modid + ":" + g.word())}, {"sortnum", Value(static_cast<int>(c))}};
      const std::string path = "categories/c" + std::to_string(c) + ".json";
      jar.add(book + "en_us/" + path, json_text(Value(category)));
      if (translated) packs[c % 2].emplace_back(book + "zh_cn/" + path, json_text(Value(category)));
    }
    for (std::size_t e = g.uniform(20, 60); e > 0; --e) {
      const std::string path = "entries/c" + std::to_string(e % 5) + "/e" + std::to_string(e) + ".json";
      const std::string text = json_text(Value(patchouli_entry(g, modid, e)));
      jar.add(book + "en_us/" + path, text);
      if (translated) packs[e % 2].emplace_back(book + "zh_cn/" + path, text);
    }
  } else if (g.chance(1.0 / 16)) {
    const std::string guide = "assets/" + modid + "/" + modid + "guide/";
    const bool translated = g.chance(0.5);
    for (std::size_t p = g.uniform(20, 60); p > 0; --p) {
      const std::string path = (p % 3 ? "items/" : "") + g.word() + std::to_string(p) + ".md";
      const std::string text = guide_page(g, modid, p);
      jar.add(guide + path, text);
      if (translated) packs[p % 2].emplace_back(guide + "_zh_cn/" + path, text);
    }
  }
}

void generate(const fs::path& root, int jars, unsigned seed, bool books = false) {
  Generator g(seed);
  // Books come from their own stream, so the rest of the folder is the same
  // with and without them.
  Generator gb(seed ^ 0xB00Cu);
  std::vector<std::vector<std::pair<std::string, std::string>>> book_packs(2);
  const fs::path mods = root / "mods";
  fs::create_directories(mods);
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> pack_tables;
  for (int j = 0; j < jars; ++j) {
    const std::string modid = g.word() + g.word() + std::to_string(j);
    fs::path folder = mods;
    if (j % 17 == 5) folder /= "libs";
    if (j % 29 == 7) folder /= "client/extra";
    ZipBuilder jar;
    jar.add("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n");
    // The largest jar of a real pack holds ~21,000 entries.
    const std::size_t entries = j == jars / 2 ? 20907 : g.entry_count();
    const bool old_style = g.chance(0.1);
    const int namespaces = g.chance(0.15) ? 2 : 1;
    std::size_t lang_entries = 0;
    for (int n = 0; n < namespaces; ++n) {
      const std::string ns = n == 0 ? modid : modid + "_compat";
      const auto english = g.table(ns, g.lang_size());
      const std::string dir = "assets/" + ns + "/lang/";
      jar.add(dir + (old_style ? "en_us.lang" : "en_us.json"), old_style ? lang_of(english) : json_of(english));
      ++lang_entries;
      if (g.chance(0.3)) {  // another locale, passed over
        jar.add(dir + (old_style ? "de_de.lang" : "de_de.json"), old_style ? lang_of(english) : json_of(english));
        ++lang_entries;
      }
      std::vector<std::pair<std::string, std::string>> chinese;
      for (const auto& [k, v] : english)
        if (g.chance(0.5)) chinese.emplace_back(k, g.chinese_text());
      if (g.chance(0.3)) {
        jar.add(dir + (old_style ? "zh_cn.lang" : "zh_cn.json"), old_style ? lang_of(chinese) : json_of(chinese));
        ++lang_entries;
      } else if (g.chance(0.6)) {
        pack_tables.emplace_back(ns, std::move(chinese));
      }
    }
    for (std::size_t c = lang_entries + 1; c < entries; ++c) {
      if (c % 9 == 0) {
        jar.add("assets/" + modid + "/textures/item/t" + std::to_string(c) + ".png", g.class_bytes(), ZipMethod::kStore);
      } else {
        jar.add("com/example/" + modid + "/" + g.word() + "/C" + std::to_string(c) + ".class", g.class_bytes(),
                ZipMethod::kStore);
      }
    }
    if (books) add_books(gb, jar, modid, book_packs);
    jar.write(folder / (modid + "-1." + std::to_string(j % 20) + ".jar"));
  }
  // Two community packs sharing the namespaces the mods left untranslated.
  // Real packs translate far more mods than one modpack holds: ~2,000
  // language files and ~25 MB of text between them, most of it for mods
  // that are not in the folder (a fifth of those in both packs).
  constexpr std::size_t kPackFiles = 2000;
  std::vector<std::vector<std::pair<std::string, std::string>>> packs(2);
  for (std::size_t t = 0; t < pack_tables.size(); ++t)
    packs[t % 2].emplace_back("assets/" + pack_tables[t].first + "/lang/zh_cn.json", json_of(pack_tables[t].second));
  for (std::size_t t = 0; packs[0].size() + packs[1].size() < kPackFiles; ++t) {
    const std::string ns = g.word() + g.word() + "x" + std::to_string(t);
    // Mean ~12 KB a file.
    const std::size_t bytes = std::clamp<std::size_t>(static_cast<std::size_t>(g.lognormal(6000, 1.2)), 200, 512000);
    auto table = g.table(ns, bytes);
    for (auto& [key, text] : table) text = g.chinese_text();
    const std::string name = "assets/" + ns + "/lang/zh_cn.json";
    packs[t % 2].emplace_back(name, json_of(table));
    if (g.chance(0.2)) packs[(t + 1) % 2].emplace_back(name, json_of(table));
  }
  for (std::size_t p = 0; p < packs.size(); ++p) {
    ZipBuilder pack;
    pack.add("pack.mcmeta", R"({"pack": {"pack_format": 15, "description": "community"}})");
    for (const auto& [name, text] : packs[p]) pack.add(name, text);
    for (const auto& [name, text] : book_packs[p]) pack.add(name, text);
    pack.write(root / "packs" / ("community-" + std::to_string(p + 1) + ".zip"));
  }
}

// ------------------------------------------------------------- the limit ----

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const unsigned char* p) { return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16; }

struct LimitCounts {
  std::size_t entries = 0, language_entries = 0;
  std::uint64_t language_bytes = 0;
};

// Case-insensitive for ASCII, without copying the name: the limit should
// spend nothing stage 1 could avoid.
bool contains_lower(std::string_view name, std::string_view pattern) {
  for (std::size_t i = 0; i + pattern.size() <= name.size(); ++i) {
    std::size_t k = 0;
    for (; k < pattern.size(); ++k) {
      char c = name[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != pattern[k]) break;
    }
    if (k == pattern.size()) return true;
  }
  return false;
}

bool is_language_name(std::string_view name, bool pack) {
  if (pack) return name.size() >= 10 && name.substr(name.size() - 10) == "zh_cn.json";
  return contains_lower(name, "lang/en_us.") || contains_lower(name, "lang/zh_cn.");
}

// What stage 1 cannot avoid for one archive: the end record and directory,
// and inflating its language entries (deflate or stored, as generated here).
void read_limit(const fs::path& path, bool pack, LimitCounts& counts) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path.string());
  const auto size = static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END));
  const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 0xFFFF));
  std::vector<unsigned char> tail(tail_size);
  if (::pread(fd, tail.data(), tail_size, static_cast<off_t>(size - tail_size)) != static_cast<ssize_t>(tail_size))
    throw std::runtime_error("read");
  std::size_t eocd = tail_size - 22;
  while (le32(&tail[eocd]) != 0x06054b50) --eocd;
  const std::size_t count = le16(&tail[eocd + 10]);
  const std::uint64_t cd_size = le32(&tail[eocd + 12]), cd_offset = le32(&tail[eocd + 16]);
  std::vector<unsigned char> cd_buf;
  const unsigned char* cd;
  if (cd_offset >= size - tail_size) {
    cd = &tail[cd_offset - (size - tail_size)];
  } else {
    cd_buf.resize(cd_size);
    if (::pread(fd, cd_buf.data(), cd_size, static_cast<off_t>(cd_offset)) != static_cast<ssize_t>(cd_size))
      throw std::runtime_error("read");
    cd = cd_buf.data();
  }
  std::vector<unsigned char> packed, out;
  for (std::size_t i = 0, pos = 0; i < count; ++i) {
    const unsigned char* h = cd + pos;
    const std::size_t name_len = le16(h + 28);
    const std::string_view name(reinterpret_cast<const char*>(h + 46), name_len);
    pos += 46 + name_len + le16(h + 30) + le16(h + 32);
    ++counts.entries;
    if (!is_language_name(name, pack)) continue;
    const std::uint32_t method = le16(h + 10), comp = le32(h + 20), plain = le32(h + 24), local = le32(h + 42);
    packed.resize(30 + name_len + 64 + comp);
    const ssize_t got = ::pread(fd, packed.data(), packed.size(), local);
    const std::size_t data_at = 30 + le16(&packed[26]) + le16(&packed[28]);
    if (got < static_cast<ssize_t>(data_at + comp)) throw std::runtime_error("short read");
    out.resize(plain);
    if (method == 8) {
      uLongf out_len = plain;
      z_stream zs{};
      inflateInit2(&zs, -MAX_WBITS);
      zs.next_in = &packed[data_at];
      zs.avail_in = comp;
      zs.next_out = out.data();
      zs.avail_out = plain;
      if (inflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("inflate");
      inflateEnd(&zs);
      (void)out_len;
    } else {
      std::copy_n(&packed[data_at], comp, out.data());
    }
    ++counts.language_entries;
    counts.language_bytes += plain;
  }
  ::close(fd);
}

double time_limit(const std::vector<fs::path>& archives, std::size_t mod_count, unsigned threads,
                  LimitCounts& counts) {
  std::atomic<std::size_t> next{0};
  std::vector<LimitCounts> per(threads);
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (std::size_t i = next++; i < archives.size(); i = next++) read_limit(archives[i], i >= mod_count, per[t]);
    });
  }
  for (auto& th : pool) th.join();
  const double s = seconds_since(t0);
  counts = {};
  for (const auto& c : per) {
    counts.entries += c.entries;
    counts.language_entries += c.language_entries;
    counts.language_bytes += c.language_bytes;
  }
  return s;
}

// ------------------------------------------------------------- whole run ----

// The peak resident size of this process since its exec, in kB.
long own_peak_rss_kb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

int whole_run(const fs::path& root, const fs::path& out, int report_fd) {
  std::vector<std::string> packs;
  if (fs::is_directory(root / "packs"))
    for (const auto& e : fs::directory_iterator(root / "packs")) packs.push_back(varnel::path_text(e.path()));
  std::sort(packs.begin(), packs.end());
  varnel::RunOptions options;
  options.settings.mods_dir = varnel::path_text(root / "mods");
  options.settings.community_pack_paths = std::move(packs);
  options.settings.translation_memory_mode = "off";
  options.settings.output_dir = varnel::path_text(out);
  options.settings.write_report = false;
  options.pack = varnel::PackSettings{{"pack_format", varnel::json::Value(15)}};
  const bool ok = varnel::Orchestrator(options, nullptr).run_workflow().finished();
  if (report_fd >= 0) {
    const std::string peak = std::to_string(own_peak_rss_kb());
    if (::write(report_fd, peak.data(), peak.size()) < 0) return 1;
  }
  return ok ? 0 : 1;
}

struct ChildRun {
  double seconds;
  long peak_rss_kb;
};

// One run without AI in a fresh process, which reports its own peak RSS
// through a pipe. (The rusage of a forked child would not do: its peak
// starts from this large process's size at the fork.) A run on an empty Mods
// folder ends as a failure (nothing to translate); only its memory counts.
ChildRun spawn_whole_run(const fs::path& root, const fs::path& out, bool must_succeed = true) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const std::string fd_text = std::to_string(fds[1]);
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::execl("/proc/self/exe", "stage1_bench", "--whole-run", root.c_str(), out.c_str(), fd_text.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double s = seconds_since(t0);
  char buf[32] = {};
  const ssize_t got = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  if (!WIFEXITED(status) || (must_succeed && WEXITSTATUS(status) != 0)) throw std::runtime_error("whole run failed");
  if (got <= 0) throw std::runtime_error("whole run reported no peak size");
  return {s, std::atol(buf)};
}

// What any whole run must spend on writing the pack, whatever its code:
// the bytes of the pack just written, already in memory, written again as
// temporaries on `threads` threads (each flushed when `flush`) and renamed
// into a fresh folder. No formatting, no tables.
double time_plain_writes(const fs::path& pack, const fs::path& into, unsigned threads, bool flush) {
  std::vector<std::pair<fs::path, std::string>> files;
  for (const auto& e : fs::recursive_directory_iterator(pack))
    if (e.is_regular_file()) files.emplace_back(into / fs::relative(e.path(), pack), varnel::read_whole_file(e.path()));
  fs::remove_all(into);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto t0 = Clock::now();
  const auto work = [&] {
    for (std::size_t i = next++; i < files.size(); i = next++) {
      std::error_code ec;
      fs::create_directories(files[i].first.parent_path(), ec);
      const std::string target = files[i].first.string(), tmp = target + ".tmp";
      const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, files[i].second.data(), files[i].second.size()) < 0 || (flush && ::fsync(fd) != 0))
        failed = true;
      if (fd >= 0) ::close(fd);
      if (::rename(tmp.c_str(), target.c_str()) != 0) failed = true;
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  const double s = seconds_since(t0);
  fs::remove_all(into);
  if (failed) throw std::runtime_error("writing " + into.string() + " failed");
  return s;
}

// Stage 1 as a run reads it: with the guide books (the books source, as
// the default settings have it) or language files only.
struct Stage1 {
  std::unique_ptr<varnel::BooksSource> books;
  varnel::AggregationResult result;
};
Stage1 read_stage1(const fs::path& mods, const std::vector<fs::path>& packs, bool with_books) {
  Stage1 out;
  varnel::DataAggregator aggregator(mods, packs);
  if (with_books) {
    out.books = std::make_unique<varnel::BooksSource>();
    aggregator.content_sources = {out.books.get()};
  }
  out.result = aggregator.run();
  return out;
}

// ---------------------------------------------------------------- report ----

void bench_folder(const fs::path& root, int runs) {
  const fs::path mods = root / "mods";
  std::vector<fs::path> archives = varnel::find_files_in_dir(mods, "*.jar");
  const std::size_t mod_count = archives.size();
  std::vector<fs::path> packs;
  if (fs::is_directory(root / "packs"))
    for (const auto& e : fs::directory_iterator(root / "packs")) packs.push_back(e.path());
  std::sort(packs.begin(), packs.end());
  archives.insert(archives.end(), packs.begin(), packs.end());
  std::uintmax_t folder_bytes = 0;
  for (const auto& a : archives) folder_bytes += fs::file_size(a);

  const fs::path empty_root = root / "empty";
  fs::create_directories(empty_root / "mods");
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  LimitCounts counts;
  time_limit(archives, mod_count, hw, counts);  // warms the page cache
  std::vector<double> limit1, limit_all, stage1, stage1_no_books, whole, empty_run, plain_writes, flushed_writes;
  long peak = 0, empty_peak = 0;
  std::size_t english_keys = 0;
  for (int r = 0; r < runs; ++r) {
    limit1.push_back(time_limit(archives, mod_count, 1, counts));
    limit_all.push_back(time_limit(archives, mod_count, hw, counts));
    {
      // Both, in turns (which goes first alternates too), so that the
      // machine's drift and what ran just before hit both alike.
      for (int k = 0; k < 2; ++k) {
        const bool books = (k == 0) == (r % 2 == 1);
        const auto t0 = Clock::now();
        varnel::AggregationResult result = read_stage1(mods, packs, books).result;
        (books ? stage1 : stage1_no_books).push_back(seconds_since(t0));
        english_keys = 0;
        for (const auto& [ns, d] : result.master_english_dicts) english_keys += d.size();
      }
    }
    fs::remove_all(root / "out");
    const ChildRun run = spawn_whole_run(root, root / "out");
    whole.push_back(run.seconds);
    peak = std::max(peak, run.peak_rss_kb);
    const ChildRun empty = spawn_whole_run(empty_root, empty_root / "out", false);
    empty_peak = std::max(empty_peak, empty.peak_rss_kb);
    empty_run.push_back(empty.seconds);
    plain_writes.push_back(time_plain_writes(root / "out", root / "floor-out", hw, false));
    flushed_writes.push_back(time_plain_writes(root / "out", root / "floor-out", 8, true));
  }
  fs::remove_all(root / "out");

  const double mb = 1024.0 * 1024.0;
  const double l1 = median(limit1), la = median(limit_all), s1 = median(stage1), w = median(whole);
  const double n = static_cast<double>(archives.size());
  std::printf("folder:             %s\n", varnel::path_text(root).c_str());
  std::printf("archives:           %zu jars + %zu packs, %.1f MB, %zu ZIP entries (%.0f per archive)\n", mod_count,
              packs.size(), folder_bytes / mb, counts.entries, static_cast<double>(counts.entries) / n);
  std::printf("language entries:   %zu, %.1f MB of text; %zu English keys\n", counts.language_entries,
              counts.language_bytes / mb, english_keys);
  std::printf("medians of %d runs, %u hardware threads:\n", runs, hw);
  std::printf("  limit, 1 thread:      %7.3f s\n", l1);
  std::printf("  limit, %u threads:     %7.3f s\n", hw, la);
  std::printf("  stage 1:              %7.3f s  = %.2f x limit(all), %.0f archives/s, %.0f entries/s\n", s1, s1 / la,
              n / s1, static_cast<double>(counts.entries) / s1);
  const double s1_off = median(stage1_no_books);
  std::printf("  stage 1, books off:   %7.3f s  (reading guide books costs %+.1f%%; the jars hold none)\n", s1_off,
              100.0 * (s1 - s1_off) / s1_off);
  // What reading books adds when no jar holds one is the test of each entry
  // name, timed here on its own (wall times on a shared machine vary more
  // than that): the folder's own names, and names of the data files real
  // jars are full of (models, recipes, loot tables: JSON, and so looked at
  // more closely).
  {
    std::vector<std::string> names;
    for (const fs::path& a : archives) {
      varnel::ZipReader reader(a);
      for (const auto& e : reader.entries()) names.emplace_back(e.name);
    }
    const auto per_name_ns = [](const std::vector<std::string>& list) {
      std::size_t found = 0;
      const auto t0 = Clock::now();
      for (int k = 0; k < 5; ++k)
        for (const std::string& n : list) found += varnel::classify_book_entry(n).has_value();
      if (found == static_cast<std::size_t>(-1)) std::printf("?");
      return 1e9 * seconds_since(t0) / (5.0 * static_cast<double>(list.size()));
    };
    std::vector<std::string> data_names;
    for (std::size_t i = 0; i < 100000; ++i) {
      const std::string id = "mod" + std::to_string(i % 97) + "/" + kWords[i % std::size(kWords)] + std::to_string(i);
      static const char* const kinds[] = {"data/%s.json", "assets/%s/models/block/x.json", "data/%s/recipes/r.json",
                                          "assets/%s/blockstates/b.json", "data/%s/loot_tables/blocks/l.json"};
      char buf[256];
      std::snprintf(buf, sizeof buf, kinds[i % 5], id.c_str());
      data_names.emplace_back(buf);
    }
    const double own = per_name_ns(names), data = per_name_ns(data_names);
    std::printf("  book test of a name:  %5.1f ns (this folder's %zu names: %.1f ms = %.2f%% of stage 1); "
                "%.1f ns for a JSON data file's name\n",
                own, names.size(), own * static_cast<double>(names.size()) / 1e6,
                100.0 * own * static_cast<double>(names.size()) / 1e9 / s1, data);
  }
  std::printf("  whole run, no AI:     %7.3f s  = %.2f x limit(all), %.2f ms per jar (process start included)\n", w,
              w / la, 1000.0 * w / static_cast<double>(mod_count));
  std::printf("  peak RSS above empty: %7.1f MB = %.2f x the language text\n", (peak - empty_peak) / 1024.0,
              (peak - empty_peak) * 1024.0 / static_cast<double>(counts.language_bytes));
  // The least a whole run can cost here, whatever its code: the limit, a
  // process that starts and ends (the empty-folder run), and writing the
  // pack's bytes (without and with the flush that keeps them crash-safe).
  const double e = median(empty_run), pw = median(plain_writes), fw = median(flushed_writes);
  std::printf("  empty run:            %7.3f s  (process start, settings, exit)\n", e);
  std::printf("  writing the pack:     %7.3f s  unflushed, %.3f s flushed on 8 threads (same bytes and files)\n", pw,
              fw);
  std::printf("  floor of a whole run: %7.3f s  = %.2f x limit(all) (limit + empty run + unflushed writes); "
              "whole run = %.2f x that floor\n",
              la + e + pw, (la + e + pw) / la, w / (la + e + pw));
}

// Stage 1 on a folder whose jars carry guide books, with and without reading them.
void bench_books(const fs::path& root, int runs) {
  const fs::path mods = root / "mods";
  std::vector<fs::path> packs;
  for (const auto& e : fs::directory_iterator(root / "packs")) packs.push_back(e.path());
  std::sort(packs.begin(), packs.end());
  read_stage1(mods, packs, true);  // warms the page cache
  std::vector<double> on, off;
  std::size_t books = 0, guides = 0, files = 0, pages = 0, community = 0, bytes = 0;
  for (int r = 0; r < runs; ++r) {
    if (r % 2 == 0) {
      const auto t0 = Clock::now();
      read_stage1(mods, packs, false);
      off.push_back(seconds_since(t0));
    }
    const auto t0 = Clock::now();
    const Stage1 run = read_stage1(mods, packs, true);
    on.push_back(seconds_since(t0));
    const varnel::BookCollection& collected = run.books->collection();
    if (r % 2 == 1) {
      const auto t1 = Clock::now();
      read_stage1(mods, packs, false);
      off.push_back(seconds_since(t1));
    }
    books = collected.patchouli.size();
    guides = collected.guides.size();
    files = pages = community = bytes = 0;
    for (const auto& [id, book] : collected.patchouli) {
      files += book.english.size();
      for (const auto& [path, f] : book.english) bytes += f.bytes.size();
      for (const auto& [path, c] : book.community) community += c.size();
    }
    for (const auto& [id, guide] : collected.guides) {
      pages += guide.english.size();
      for (const auto& [path, f] : guide.english) bytes += f.bytes.size();
      for (const auto& [path, c] : guide.community) community += c.size();
    }
  }
  const double s_on = median(on), s_off = median(off);
  std::printf("guide books:        %zu Patchouli books (%zu files), %zu GuideME guides (%zu pages), %.1f MB of English;"
              " %zu community files for them\n",
              books, files, guides, pages, static_cast<double>(bytes) / (1024.0 * 1024.0), community);
  std::printf("medians of %d runs:\n", runs);
  std::printf("  stage 1, books off:   %7.3f s\n", s_off);
  std::printf("  stage 1, books on:    %7.3f s  (%+.1f%%)\n", s_on, 100.0 * (s_on - s_off) / s_off);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string whole_root, whole_out;
  int whole_fd = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--jars") {
      o.jars.clear();
      std::string list = value();
      for (std::size_t pos = 0; pos <= list.size();) {
        std::size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        o.jars.push_back(std::stoi(list.substr(pos, comma - pos)));
        pos = comma + 1;
      }
    } else if (a == "--seed") o.seed = static_cast<unsigned>(std::stoul(value()));
    else if (a == "--runs") o.runs = std::max(1, std::stoi(value()));
    else if (a == "--keep") o.keep = true;
    else if (a == "--books-jars") o.books_jars = std::max(0, std::stoi(value()));
    else if (a == "--books") o.books = true;
    else if (a == "--generate-only") o.generate_only = value();
    else if (a == "--dir") o.existing_dir = value();
    else if (a == "--whole-run") {
      whole_root = value();
      whole_out = value();
      // An optional descriptor to report the peak size to (set by the parent).
      if (i + 1 < argc && argv[i + 1][0] != '-') whole_fd = std::stoi(argv[++i]);
    } else usage();
  }
  try {
    if (!whole_root.empty()) return whole_run(whole_root, whole_out, whole_fd);
    if (!o.existing_dir.empty()) {
      bench_folder(o.existing_dir, o.runs);
      return 0;
    }
    if (!o.generate_only.empty()) {
      generate(o.generate_only, o.jars.front(), o.seed, o.books);
      return 0;
    }
    for (int jars : o.jars) {
      const fs::path root = fs::temp_directory_path() / ("varnel-stage1-bench-" + std::to_string(jars) + "-" +
                                                         std::to_string(::getpid()));
      const auto t0 = Clock::now();
      generate(root, jars, o.seed);
      std::printf("== %d jars (generated in %.1f s)\n", jars, seconds_since(t0));
      bench_folder(root, o.runs);
      if (o.keep) {
        std::printf("kept:               %s\n", varnel::path_text(root).c_str());
      } else {
        std::error_code ec;
        fs::remove_all(root, ec);
      }
      std::printf("\n");
    }
    if (o.books_jars > 0) {
      const fs::path root = fs::temp_directory_path() / ("varnel-stage1-bench-books-" + std::to_string(o.books_jars) +
                                                         "-" + std::to_string(::getpid()));
      const auto t0 = Clock::now();
      generate(root, o.books_jars, o.seed, true);
      std::printf("== %d jars with guide books (generated in %.1f s)\n", o.books_jars, seconds_since(t0));
      bench_books(root, o.runs);
      if (o.keep) {
        std::printf("kept:               %s\n", varnel::path_text(root).c_str());
      } else {
        std::error_code ec;
        fs::remove_all(root, ec);
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stage1_bench: %s\n", e.what());
    return 1;
  }
}
