/*
 * Finds Patchouli and GuideME files in mod jars, community packs and the instance's kubejs folder
 * and gathers them in one BookCollection. classify_book_entry turns an entry name into a
 * BookEntryName; read_book_files and read_instance_book_files parse the named files into
 * BookFileRead records, noting a failure in the record's status; the merge functions then file the
 * records by book and relative path and log what was refused. Mod files have to be merged before
 * BookWants is built and before merge_pack_book_files runs, since both go by the English files
 * already collected. Merge order also decides which of several files for one path wins.
 */
#include "core/content/books/books.h"

#include <algorithm>
#include <array>

#include "core/content/guideme/guideme.h"
#include "core/reading/lang_files.h"
#include "core/reading/zip_reader.h"
#include "core/writing/instance.h"
#include "utils/file_utils.h"
#include "utils/logger_setup.h"

namespace varnel {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "_zh_cn", "_ru_ru", "_pt_br": a folder of one language's translations.
bool is_language_folder(std::string_view s) {
  // The shortest name that passes is "_a_b". For "_zh_cn" sep is 3; sep < 2 refuses "__cn", and
  // sep + 1 >= size refuses "_zh_", which has nothing after the second underscore. npos is tested
  // first because npos + 1 would wrap to 0.
  if (s.size() < 4 || s[0] != '_') return false;
  const std::size_t sep = s.find('_', 1);
  if (sep == std::string_view::npos || sep < 2 || sep + 1 >= s.size()) return false;
  for (char c : s.substr(1)) {
    if (!(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// Any other folder directly below a namespace passes as a possible guide, so these names are what
// keeps a stray .md file in them from opening a guide of its own.
bool never_a_guide(std::string_view folder) {
  return folder == "lang" || folder == "patchouli_books" || folder == "textures" || folder == "models";
}

// Joins the half-open range [begin, end). The separator test on `out` works because the pieces are
// never empty; an empty range gives an empty string.
std::string joined_path(const std::string_view* begin, const std::string_view* end) {
  std::string out;
  for (const std::string_view* s = begin; s != end; ++s) {
    if (!out.empty()) out += '/';
    out.append(*s);
  }
  return out;
}

std::string lenient_line(const std::string& file, const json::TextPosition& at) {
  return file + " 不是严格的 JSON（第 " + std::to_string(at.line) + " 行第 " + std::to_string(at.column) +
         " 列），已按宽松规则读取。";
}

std::uint32_t note_archive(std::vector<std::string>& archives, const std::string& archive) {
  const auto it = std::find(archives.begin(), archives.end(), archive);
  if (it != archives.end()) return static_cast<std::uint32_t>(it - archives.begin());
  archives.push_back(archive);
  return static_cast<std::uint32_t>(archives.size() - 1);
}

// Finds the book or creates it on first sight, whatever file came first. A book can therefore
// exist with only a book.json or only Chinese files, which is why translatable and BookWants test
// for English files. The ':' in the key is unambiguous: names with a colon in a segment are marked
// unsafe and never get here.
PatchouliBook& patchouli_book(BookCollection& books, const BookEntryName& name) {
  const std::string key = name.ns + ":" + name.book;
  if (PatchouliBook* book = books.patchouli.find(key)) return *book;
  PatchouliBook book;
  book.ns = name.ns;
  book.id = name.book;
  return books.patchouli.set(key, std::move(book));
}

GuideMeGuide& guide(BookCollection& books, const BookEntryName& name) {
  const std::string key = name.ns + ":" + name.book;
  if (GuideMeGuide* g = books.guides.find(key)) return *g;
  GuideMeGuide g;
  g.ns = name.ns;
  g.folder = name.book;
  return books.guides.set(key, std::move(g));
}

std::string size_line(const std::string& file) { return "书籍文件超过 256 KB，已跳过: " + file; }

}  // namespace

// ------------------------------------------------------------ entry names ----

std::optional<BookEntryName> classify_book_entry(std::string_view name) {
  // Cheap tests before the name is split: a .json file matters only below a patchouli_books
  // folder, while an .md file can be a guide page in almost any folder.
  const bool json = name.ends_with(".json");
  if (!json && !name.ends_with(".md")) return std::nullopt;
  if (json && name.find("/patchouli_books/") == std::string_view::npos) return std::nullopt;

  // The segments, as for language entries: no empty pieces, no ".".
  std::array<std::string_view, 48> seg;
  // Splits without copying; the pieces are views into `name`. For "assets//m/./x.md" they are
  // assets, m and x.md. At the last piece slash becomes name.size(), so pos ends one past it and
  // the loop stops.
  std::size_t n = 0;
  for (std::size_t pos = 0; pos <= name.size();) {
    std::size_t slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view piece = name.substr(pos, slash - pos);
    pos = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (n == seg.size()) return std::nullopt;  // no book file is this deep
    seg[n++] = piece;
  }
  // An unsafe name is not dropped at once. It is returned with its reason if it otherwise looks
  // like a book file, so that the merge can warn about it. `s` is where the real path starts: 1
  // for "C:/assets/...", else 0.
  std::optional<std::string> unsafe;
  std::size_t s = 0;
  if (name.starts_with('/')) unsafe = "是绝对路径";
  if (n > 0 && seg[0].size() == 2 && seg[0][1] == ':' && is_ascii_letter(seg[0][0])) {
    unsafe = "含有盘符";
    s = 1;
  }
  // At least root, namespace, folder and one more segment; the accesses up to seg[s + 3] below
  // rely on this.
  if (n < s + 4 || (seg[s] != "assets" && seg[s] != "data")) return std::nullopt;
  for (std::size_t i = s; i < n && !unsafe; ++i) {
    if (seg[i] == "..") unsafe = "含有 ..";
    else if (seg[i].find(':') != std::string_view::npos) unsafe = "含有冒号";
  }

  BookEntryName out;
  out.root = seg[s] == "assets" ? patchouli::Root::kAssets : patchouli::Root::kData;
  out.ns = std::string(seg[s + 1]);
  const std::string_view folder = seg[s + 2];
  if (json) {
    if (folder != "patchouli_books") return std::nullopt;
    // An unsafe result carries only root, namespace, path and reason here; book and type are not
    // filled in. Users have to check `unsafe` before they look at those.
    if (unsafe) {
      out.path = joined_path(&seg[s + 3], &seg[n]);
      out.unsafe = std::move(unsafe);
      return out;
    }
    if (n < s + 5) return std::nullopt;
    out.book = std::string(seg[s + 3]);
    // With s = 0, "assets/m/patchouli_books/guide/book.json" has exactly five segments. Content
    // needs seven or more: the language folder, then categories or entries, then a file.
    if (n == s + 5) {
      if (seg[s + 4] != "book.json") return std::nullopt;
      out.type = BookEntryType::kPatchouliBookJson;
      out.path = "book.json";
      return out;
    }
    const std::string_view language = seg[s + 4];
    if (language != "en_us" && language != "zh_cn") return std::nullopt;
    if (n < s + 7 || (seg[s + 5] != "categories" && seg[s + 5] != "entries")) return std::nullopt;
    out.type = BookEntryType::kPatchouliFile;
    out.chinese = language == "zh_cn";
    // The path leaves out the language folder: both en_us/entries/a/b.json and
    // zh_cn/entries/a/b.json give "entries/a/b.json". This shared path is the key that matches a
    // translation with its English file.
    out.path = joined_path(&seg[s + 5], &seg[n]);
    return out;
  }

  // A GuideME page.
  if (out.root != patchouli::Root::kAssets || never_a_guide(folder)) return std::nullopt;
  out.type = BookEntryType::kGuidePage;
  if (unsafe) {
    out.path = joined_path(&seg[s + 2], &seg[n]);
    out.unsafe = std::move(unsafe);
    return out;
  }
  std::size_t rest = s + 3;
  // A guide below "guides" takes two more folders into its name: "assets/m/guides/x/y/index.md"
  // gives book "guides/x/y" and path "index.md". Elsewhere the one folder is the whole name.
  if (folder == "guides") {
    if (n < s + 6) return std::nullopt;
    out.book = joined_path(&seg[s + 2], &seg[s + 5]);
    rest = s + 5;
  } else {
    out.book = std::string(folder);
  }
  if (rest + 1 < n && is_language_folder(seg[rest])) {
    // Pages in other languages are refused here; otherwise "_ru_ru/index.md" would be collected as
    // an English page with that path.
    if (seg[rest] != "_zh_cn") return std::nullopt;
    out.chinese = true;
    ++rest;
  }
  if (rest >= n) return std::nullopt;
  out.path = joined_path(&seg[rest], &seg[n]);
  return out;
}

// ------------------------------------------------------------- collected ----

bool PatchouliBook::translatable(std::optional<int> pack_format) const {
  if (english.empty()) return false;
  return patchouli::read_from_resource_packs(patchouli::Root::kAssets, flags, pack_format);
}

// The reverse of classify_book_entry for a Chinese file: `path` starts with categories/ or
// entries/, and the result is under assets/ whatever root the book.json came from.
std::string patchouli_target_path(const PatchouliBook& book, std::string_view path) {
  return "assets/" + book.ns + "/patchouli_books/" + book.id + "/zh_cn/" + std::string(path);
}

// The folder may itself have several parts, as in "guides/x/y"; the language folder goes between
// it and the page's path.
std::string guide_target_path(const GuideMeGuide& g, std::string_view path) {
  return "assets/" + g.ns + "/" + g.folder + "/_zh_cn/" + std::string(path);
}

// ---------------------------------------------------------------- reading ----

namespace {

// Parses one book file's bytes into `f` as far as stage 1 needs it; a file
// that does not parse is recorded in `f`, never thrown.
void parse_book_file(BookFileRead& f, std::string_view bytes, bool keep_bytes) {
  // The content kinds are parsed here only to learn whether they can be read; what is kept is the
  // raw bytes. Those are stored last, so a file that throws while parsing leaves `bytes` unfilled.
  // A book.json keeps its flags and shown texts instead of its bytes.
  const BookEntryName& name = f.name;
  const bool book_json = name.type == BookEntryType::kPatchouliBookJson;
  try {
    if (book_json) {
      const patchouli::ParsedFile parsed = patchouli::parse_file(bytes);
      f.lenient_at = parsed.lenient_at;
      f.flags = patchouli::book_flags(parsed.value);
      f.shown_texts = patchouli::book_json_texts(parsed.value);
    } else if (name.type == BookEntryType::kPatchouliFile) {
      f.lenient_at = patchouli::parse_file(bytes).lenient_at;
    } else {
      (void)guideme::Page(std::string(bytes));
    }
    if (!book_json && keep_bytes) f.bytes = std::string(bytes);
  } catch (const LangFileError& err) {
    f.status = BookFileRead::Status::kFailed;
    f.error = err.what();
  } catch (const guideme::PageError& err) {
    f.status = BookFileRead::Status::kFailed;
    f.error = err.what();
  }
}

}  // namespace

// Each pair holds an index into reader.entries() and the name classified from that entry. The
// result has one record per pair in the same order, including those that were refused or failed.
std::vector<BookFileRead> read_book_files(ZipReader& reader,
                                          const std::vector<std::pair<std::size_t, BookEntryName>>& entries,
                                          bool community) {
  std::vector<BookFileRead> out;
  out.reserve(entries.size());
  for (const auto& [index, name] : entries) {
    const ZipEntryInfo& e = reader.entries()[index];
    BookFileRead& f = out.emplace_back();
    f.name = name;
    f.entry = std::string(e.name);
    if (name.unsafe) {
      f.status = BookFileRead::Status::kUnsafe;
      continue;
    }
    const bool book_json = name.type == BookEntryType::kPatchouliBookJson;
    // A mod's data/ contents cannot be replaced by a pack: noting them is enough.
    if (!community && !book_json && name.root == patchouli::Root::kData) continue;
    // Goes by the size the archive states for the entry, so an oversized file is turned away
    // before its data is read.
    if (e.uncompressed_size > kMaxBookFileSize) {
      f.status = BookFileRead::Status::kTooLarge;
      continue;
    }
    try {
      const EntryBytes data = reader.read(index, kMaxBookFileSize);
      // The mods' own Chinese files only need to be there and readable.
      parse_book_file(f, data.view(), community || !name.chinese);
    } catch (const ZipEntryDataError& err) {
      f.status = BookFileRead::Status::kFailed;
      f.error = std::string("读取数据失败: ") + err.what();
    } catch (const ZipArchiveError& err) {
      f.status = BookFileRead::Status::kFailed;
      f.error = err.what();
    } catch (const ZipUnsupportedError& err) {
      f.status = BookFileRead::Status::kFailed;
      f.error = err.what();
    }
  }
  return out;
}

// The counterpart of read_book_files for loose files. It keeps the bytes of Chinese and data/
// contents too, and takes the name relative to kubejs/ for classifying but the path with "kubejs/"
// for the record.
std::vector<BookFileRead> read_instance_book_files(const std::filesystem::path& instance_dir) {
  std::vector<BookFileRead> out;
  std::vector<std::string> names;  // below kubejs/, "/" between folders, in byte order
  for (const char* top : {"assets", "data"})
    for (const std::string& f : files_below(instance_dir / "kubejs" / top, true)) names.push_back(std::string(top) + "/" + f);
  for (const std::string& relative : names) {
    std::optional<BookEntryName> name = classify_book_entry(relative);
    if (!name) continue;
    BookFileRead& f = out.emplace_back();
    f.name = std::move(*name);
    f.entry = "kubejs/" + relative;
    if (f.name.unsafe) {
      f.status = BookFileRead::Status::kUnsafe;
      continue;
    }
    // A link out of the instance is refused (with its WARNING).
    const std::optional<std::string> safe = instance::safe_relative(instance_dir, f.entry);
    if (!safe) {
      // The record was added before the check, so it is taken out again. `f` refers to the removed
      // element from here on and must not be used.
      out.pop_back();
      continue;
    }
    const std::filesystem::path file = instance_dir / path_from_text(*safe);
    std::error_code ec;
    // On an error file_size returns the largest possible value, which would pass as too large; the
    // ec test, evaluated after the call, leaves such a file to the read below.
    if (std::filesystem::file_size(file, ec) > kMaxBookFileSize && !ec) {
      f.status = BookFileRead::Status::kTooLarge;
      continue;
    }
    try {
      parse_book_file(f, read_whole_file(file), true);
    } catch (const std::exception& err) {
      f.status = BookFileRead::Status::kFailed;
      f.error = err.what();
    }
  }
  return out;
}

// Called archive by archive: without pack_own the first file for a path stays, so the order of the
// calls decides between jars. The pack's own files replace what is there and have to be merged
// after the jars, or a jar's file could no longer lose to them.
void merge_mod_book_files(BookCollection& books, const std::string& display_name, const std::string& archive,
                          std::vector<BookFileRead>&& files, std::vector<UnreadableFile>& unreadable, bool pack_own) {
  for (BookFileRead& f : files) {
    // The pack's own files are named by their path in the instance.
    const std::string file = pack_own ? f.entry : display_name + "!/" + f.entry;
    const auto unreadable_file = [&](const std::string& reason) {
      unreadable.push_back(pack_own ? UnreadableFile{f.entry, "kubejs", reason}
                                    : UnreadableFile{archive + "!/" + f.entry, "mod", reason});
    };
    if (f.status == BookFileRead::Status::kUnsafe) {
      log::warning("书籍文件路径不安全（" + *f.name.unsafe + "），已跳过: " + file);
      continue;
    }
    const BookEntryName& name = f.name;
    if (name.type == BookEntryType::kPatchouliBookJson) {
      PatchouliBook& book = patchouli_book(books, name);
      // One book.json describes the whole book, so the first archive's stays even when it was
      // unreadable; only the pack's own one is taken over it.
      if (book.has_book_json && !pack_own) continue;
      note_archive(book.archives, archive);
      book.has_book_json = true;
      book.book_json_root = name.root;
      if (f.status == BookFileRead::Status::kRead) {
        if (f.lenient_at) log::warning(lenient_line(file, *f.lenient_at));
        book.flags = f.flags;
        book.shown_texts = std::move(f.shown_texts);
        continue;
      }
      const std::string reason = f.status == BookFileRead::Status::kTooLarge ? "文件超过 256 KB" : f.error;
      log::warning("无法读取 book.json，按 1.20 起的资源包书籍处理（无任何标志）: " + file + " - " + reason);
      book.book_json_unreadable = true;
      unreadable_file(reason);
      continue;
    }

    // A content file: which list it goes to.
    const bool patchouli_file = name.type == BookEntryType::kPatchouliFile;
    if (patchouli_file && name.root == patchouli::Root::kData && name.chinese) continue;  // never replaced anyway
    PatchouliBook* book = nullptr;
    GuideMeGuide* g = nullptr;
    OrderedMap<BookFile>* into = nullptr;
    std::vector<std::string>* archives = nullptr;
    if (patchouli_file) {
      book = &patchouli_book(books, name);
      // Contents from data/ are kept apart from `english`, so translatable, BookWants and
      // merge_pack_book_files do not see them; book_summary_line still counts them.
      into = name.root == patchouli::Root::kData ? &book->data_english
             : name.chinese                      ? &book->mod_chinese
                                                 : &book->english;
      archives = &book->archives;
    } else {
      g = &guide(books, name);
      into = name.chinese ? &g->mod_chinese : &g->english;
      archives = &g->archives;
    }
    if (BookFile* earlier = into->find(name.path)) {
      if (!pack_own) continue;  // an archive before this one gave it
      // The pack's own file wins over the jars'. Where its English differs
      // from theirs, a jar's Chinese for it was made for other English.
      if (!name.chinese && into != (book ? &book->data_english : nullptr)) {
        // The same English in the pack changes nothing: the earlier entry keeps its archive index,
        // and the Chinese that belongs to it stays valid.
        if (f.status == BookFileRead::Status::kRead && earlier->bytes == f.bytes) continue;
        (book ? book->mod_chinese : g->mod_chinese).erase(name.path);
      }
    }
    if (f.status != BookFileRead::Status::kRead) {
      const bool too_large = f.status == BookFileRead::Status::kTooLarge;
      const std::string reason = too_large ? "文件超过 256 KB" : f.error;
      if (too_large) log::warning(size_line(file));
      else if (name.chinese) log::warning("模组自带的书籍译文无法读取，已忽略: " + file + " - " + reason);
      else log::warning("书籍文件无法读取，保留英文: " + file + " - " + reason);
      unreadable_file(reason);
      // A Chinese file that cannot be read counts as missing; an English one
      // stays in the book (it is shown in English).
      if (name.chinese) continue;
      // Empty bytes with the last field true mark an English file that is present but unreadable.
      // Its path still counts as English, so a community file for it can be accepted.
      into->set(name.path, BookFile{{}, note_archive(*archives, archive), true});
      continue;
    }
    if (f.lenient_at) log::warning(lenient_line(file, *f.lenient_at));
    into->set(name.path, BookFile{std::move(f.bytes), note_archive(*archives, archive), false});
  }
}

// Takes the keys of books with English files at this moment; a book merged later is not wanted
// until a new BookWants is built.
BookWants::BookWants(const BookCollection& books) {
  for (const auto& [key, book] : books.patchouli)
    if (!book.english.empty()) patchouli_.insert(std::string(key));
  for (const auto& [key, g] : books.guides)
    if (!g.english.empty()) guides_.insert(std::string(key));
}

// Works at the level of books, not files: a Chinese file of a known book is wanted even if no
// English file has its path. merge_pack_book_files makes that finer check.
bool BookWants::operator()(const BookEntryName& name) const {
  if (name.unsafe) return true;  // refused with a WARNING when merged
  if (!name.chinese || name.root != patchouli::Root::kAssets) return false;
  if (name.type == BookEntryType::kPatchouliFile) return patchouli_.count(name.ns + ":" + name.book) > 0;
  if (name.type == BookEntryType::kGuidePage) return guides_.count(name.ns + ":" + name.book) > 0;
  return false;
}

// Expects files chosen with BookWants, since it does not look at `chinese` or `root` itself: an
// en_us file with a matching path would be stored as a translation. Packs have to be merged from
// the bottom of the user's list to the top, each as one run, because only the front candidate is
// compared with the pack's path.
std::size_t merge_pack_book_files(BookCollection& books, const std::string& zip_name, const std::string& pack_path,
                                  std::vector<BookFileRead>&& files, std::vector<UnreadableFile>* unreadable) {
  std::size_t taken = 0;
  for (BookFileRead& f : files) {
    const std::string file = zip_name + "!/" + f.entry;
    if (f.status == BookFileRead::Status::kUnsafe) {
      log::warning("书籍文件路径不安全（" + *f.name.unsafe + "），已跳过: " + file);
      continue;
    }
    const std::string key = f.name.ns + ":" + f.name.book;
    OrderedMap<BookFile>* english = nullptr;
    OrderedMap<std::vector<CommunityBookFile>>* community = nullptr;
    if (f.name.type == BookEntryType::kPatchouliFile) {
      if (PatchouliBook* book = books.patchouli.find(key)) english = &book->english, community = &book->community;
    } else if (f.name.type == BookEntryType::kGuidePage) {
      if (GuideMeGuide* g = books.guides.find(key)) english = &g->english, community = &g->community;
    }
    // Also drops book.json files, for which neither pointer was set. Being placed before the
    // status test, it keeps files for mods that are not installed out of the warnings and the
    // unreadable list.
    if (!english || !english->contains(f.name.path)) continue;  // nothing in the mods it could replace
    if (f.status != BookFileRead::Status::kRead) {
      const bool too_large = f.status == BookFileRead::Status::kTooLarge;
      const std::string reason = too_large ? "文件超过 256 KB" : f.error;
      log::warning(too_large ? size_line(file) : "社区汉化包中的书籍文件无法读取，已跳过: " + file + " - " + reason);
      if (unreadable) unreadable->push_back(UnreadableFile{pack_path + "!/" + f.entry, "community", reason});
      continue;
    }
    if (f.lenient_at) log::warning(lenient_line(file, *f.lenient_at));
    // Merging pack B and then pack A gives {A, B}, so A is tried first. A second file from A for
    // the same path overwrites A's bytes and leaves B behind it.
    std::vector<CommunityBookFile>& candidates = (*community)[f.name.path];
    // A later file of the same pack replaces an earlier one; a pack merged
    // later is higher in the user's list and goes first.
    if (!candidates.empty() && candidates.front().pack == pack_path) candidates.front().bytes = std::move(f.bytes);
    else candidates.insert(candidates.begin(), CommunityBookFile{pack_path, std::move(f.bytes)});
    // Counts accepted files, not paths: a file that replaces an earlier one of the same pack is
    // counted again.
    ++taken;
  }
  return taken;
}

std::optional<std::string> book_summary_line(const BookCollection& books) {
  if (books.empty()) return std::nullopt;
  std::size_t files = 0, pages = 0;
  for (const auto& [key, book] : books.patchouli) files += book.english.size() + book.data_english.size();
  for (const auto& [key, g] : books.guides) pages += g.english.size();
  return "从Mods中找到 " + std::to_string(books.patchouli.size()) + " 本 Patchouli 书籍（" + std::to_string(files) +
         " 个英文文件）和 " + std::to_string(books.guides.size()) + " 个 GuideME 指南（" + std::to_string(pages) +
         " 个英文页面）。";
}

}  // namespace varnel
