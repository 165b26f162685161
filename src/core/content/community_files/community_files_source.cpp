#include "core/content/community_files/community_files_source.h"

#include <algorithm>
#include <map>
#include <utility>

#include "core/content/books/books.h"
#include "core/reading/lang_files.h"
#include "core/reading/zip_reader.h"
#include "utils/logger_setup.h"
#include "utils/sha256.h"
#include "utils/text.h"

namespace varnel {

namespace {

constexpr std::string_view kStaleReason = "社区汉化包所附的英文与模组当前的英文不同";

bool equals_ci(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

// The counterpart of a marker in the other language, keeping each letter's
// case ("zh_CN" -> "en_US").
std::string swapped_case_like(std::string_view marker, std::string_view other) {
  std::string out(other);
  for (std::size_t i = 0; i < out.size() && i < marker.size(); ++i)
    if (marker[i] >= 'A' && marker[i] <= 'Z' && out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 32);
  return out;
}

// Runs for every entry of every mod jar: no copy of the name.
bool mentions_a_language(std::string_view name) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i + 5 <= name.size(); ++i) {
    if (name[i + 2] != '_') continue;
    const char a = lower(name[i]), b = lower(name[i + 1]), c = lower(name[i + 3]), d = lower(name[i + 4]);
    if ((a == 'z' && b == 'h' && c == 'c' && d == 'n') || (a == 'e' && b == 'n' && c == 'u' && d == 's')) return true;
  }
  return false;
}

// The entry's path with empty and "." pieces dropped; nothing when it could
// write outside the pack (absolute, a drive, "..", ':').
std::optional<std::string> safe_path(std::string_view entry_name) {
  if (entry_name.starts_with('/')) return std::nullopt;
  std::string out;
  for (std::string_view s : entry_segments(entry_name)) {
    if (s == ".." || s.find(':') != std::string_view::npos) return std::nullopt;
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

// "assets/<ns>/..." with something below the namespace, and not its lang/ folder.
std::optional<std::string_view> asset_namespace(std::string_view path) {
  if (!path.starts_with("assets/")) return std::nullopt;
  const std::size_t ns_end = path.find('/', 7);
  if (ns_end == std::string_view::npos || ns_end == 7 || ns_end + 1 >= path.size()) return std::nullopt;
  if (path.substr(ns_end + 1).starts_with("lang/")) return std::nullopt;
  return path.substr(7, ns_end - 7);
}

// The fingerprint two English files are compared by: line ends do not count.
std::string fingerprint(std::string_view bytes) {
  std::string kept;
  kept.reserve(bytes.size());
  for (char c : bytes)
    if (c != '\r') kept += c;
  return sha256_hex(kept);
}

struct FileRead {
  std::string entry;  // as named in the archive
  std::string path;   // safe, normalized; empty when refused
  LanguageMark mark;
  std::string bytes;        // a file that may be carried
  std::string fingerprint;  // an English file
  std::string error;        // could not be read; empty: read
};

struct FilesRead : ArchiveRead {
  std::vector<FileRead> files;
};

}  // namespace

LanguageMark language_mark(std::string_view path) {
  LanguageMark mark;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    const bool last = end == path.size();
    // A folder named for the language, GuideME's "_zh_cn" folder, or a file
    // whose name before the extension is the language.
    std::string_view marker;
    bool guideme_folder = false;
    if (!last && (equals_ci(seg, "zh_cn") || equals_ci(seg, "en_us"))) {
      marker = seg;
    } else if (!last && equals_ci(seg, "_zh_cn")) {
      marker = seg;
      guideme_folder = true;
    } else if (last && seg.size() > 6 && seg[5] == '.' &&
               (equals_ci(seg.substr(0, 5), "zh_cn") || equals_ci(seg.substr(0, 5), "en_us"))) {
      marker = seg.substr(0, 5);
    }
    if (!marker.empty()) {
      if (equals_ci(marker.substr(guideme_folder ? 1 : 0), "en_us")) {
        mark.kind = LanguageMark::Kind::english;
        return mark;
      }
      mark.kind = LanguageMark::Kind::chinese;
      if (guideme_folder) {
        // GuideME keeps the English pages at the guide's root.
        mark.english_path = std::string(path.substr(0, start)) + std::string(last ? "" : path.substr(end + 1));
      } else {
        mark.english_path = std::string(path.substr(0, start)) + swapped_case_like(marker, "en_us") +
                            std::string(path.substr(start + marker.size()));
      }
      return mark;
    }
    if (last) break;
    start = end + 1;
  }
  return mark;
}

bool CommunityFilesSource::claims(std::string_view entry_name, ArchiveKind kind) const {
  // Patchouli books and GuideME guides are the books source's, also when
  // the user leaves the books alone. A Markdown file below a folder that
  // names a language ("doc/zh_cn/a.md") is no GuideME page, whatever its
  // folder looks like.
  if (const std::optional<BookEntryName> book = classify_book_entry(entry_name)) {
    if (book->type != BookEntryType::kGuidePage || book->chinese) return false;
    if (language_mark(entry_name).kind == LanguageMark::Kind::none) return false;
  }
  if (kind == ArchiveKind::mod) {
    // Only what tells whether a community file still fits: the mods' files
    // marked English or Chinese.
    return entry_name.starts_with("assets/") && mentions_a_language(entry_name) &&
           asset_namespace(entry_name).has_value();
  }
  const std::optional<std::string_view> ns = asset_namespace(entry_name);
  return ns && namespaces_.contains(std::string(*ns));
}

std::unique_ptr<ArchiveRead> CommunityFilesSource::read(ZipReader& reader, const std::vector<std::size_t>& entries,
                                                        ArchiveKind kind) const {
  auto out = std::make_unique<FilesRead>();
  for (const std::size_t i : entries) {
    const ZipEntryInfo& e = reader.entries()[i];
    FileRead f;
    f.entry = std::string(e.name);
    const std::optional<std::string> path = safe_path(e.name);
    if (!path) {
      f.error = "路径不安全";
      out->files.push_back(std::move(f));
      continue;
    }
    f.path = *path;
    f.mark = language_mark(f.path);
    const bool english = f.mark.kind == LanguageMark::Kind::english;
    if (kind == ArchiveKind::mod) {
      if (f.mark.kind == LanguageMark::Kind::none) continue;
      // A mod's Chinese file only needs its name.
      if (!english) {
        out->files.push_back(std::move(f));
        continue;
      }
    }
    try {
      const EntryBytes bytes = reader.read(i, kMaxCommunityFileSize);
      if (english) f.fingerprint = fingerprint(bytes.view());
      else f.bytes.assign(bytes.view());
    } catch (const std::exception& err) {
      f.error = err.what();
    }
    out->files.push_back(std::move(f));
  }
  return out;
}

void CommunityFilesSource::mods_read(const ModsRead& mods, std::vector<UnreadableFile>&) {
  namespaces_.clear();
  namespaces_.insert(mods.namespaces.begin(), mods.namespaces.end());
}

void CommunityFilesSource::merge(std::unique_ptr<ArchiveRead> read, const ArchiveName& archive,
                                 std::vector<UnreadableFile>& unreadable) {
  auto* files = dynamic_cast<FilesRead*>(read.get());
  if (!files) return;
  if (archive.kind == ArchiveKind::mod) {
    // The first archive in search order has the file the game shows.
    for (FileRead& f : files->files) {
      if (!f.error.empty()) continue;
      if (f.mark.kind == LanguageMark::Kind::english) mod_english_.try_emplace(f.path, std::move(f.fingerprint));
      else mod_chinese_.insert(f.path);
    }
    return;
  }
  // The English this pack's translations were made for.
  std::unordered_map<std::string_view, std::string_view> pack_english;
  for (const FileRead& f : files->files)
    if (f.error.empty() && f.mark.kind == LanguageMark::Kind::english) pack_english.emplace(f.path, f.fingerprint);
  std::size_t taken = 0;
  for (FileRead& f : files->files) {
    if (!f.error.empty()) {
      log::warning("无法读取社区汉化包中的文件，已跳过: " + archive.display + "!/" + f.entry + " - " + f.error);
      unreadable.push_back(UnreadableFile{archive.label + "!/" + f.entry, "community", f.error});
      continue;
    }
    if (f.mark.kind == LanguageMark::Kind::english) continue;
    if (f.mark.kind == LanguageMark::Kind::chinese) {
      // The mod's own Chinese file comes first, as for language keys.
      if (mod_chinese_.contains(f.path)) continue;
      const auto theirs = pack_english.find(f.mark.english_path);
      const auto ours = mod_english_.find(f.mark.english_path);
      if (theirs != pack_english.end() && ours != mod_english_.end() && theirs->second != ours->second) {
        stale_.push_back({f.path, archive.label});
        continue;
      }
    }
    // Packs come bottom of the list first: this one is above those before.
    std::erase_if(stale_, [&](const Stale& s) { return s.path == f.path; });
    carried_[f.path] = Carried{std::move(f.bytes), archive.label};
    ++taken;
  }
  if (taken > 0)
    log::info("从 " + archive.display + " 加载了 " + std::to_string(taken) + " 个其他汉化文件（书籍、贴图等）。");
}

std::vector<PackFile> CommunityFilesSource::pack_files() {
  std::vector<PackFile> out;
  out.reserve(carried_.size());
  for (auto& [path, file] : carried_) out.push_back(PackFile{path, std::move(file.bytes)});
  std::sort(out.begin(), out.end(), [](const PackFile& a, const PackFile& b) { return a.path < b.path; });
  if (!out.empty() || !stale_.empty()) {
    std::string line = "社区汉化包中的其他文件：写入资源包 " + std::to_string(out.size()) + " 个";
    if (!stale_.empty()) line += "，英文已改变未采用 " + std::to_string(stale_.size()) + " 个";
    log::info(line + "。");
  }
  return out;
}

ContentCoverage CommunityFilesSource::coverage() const {
  ContentCoverage out;
  out.id = "community_files";
  out.title = "社区汉化包中的其他文件";
  out.row_label = "命名空间";
  out.columns = {{"files", "写入资源包"}, {"stale", "英文已改变"}};
  struct Counts {
    std::size_t files = 0, stale = 0;
    std::vector<CoverageStaleFile> stale_files;
  };
  std::map<std::string, Counts> by_ns;
  auto ns_of = [](const std::string& path) { return std::string(asset_namespace(path).value_or("")); };
  for (const auto& [path, file] : carried_) ++by_ns[ns_of(path)].files;
  for (const Stale& s : stale_) {
    Counts& c = by_ns[ns_of(s.path)];
    ++c.stale;
    c.stale_files.push_back({s.path, s.pack, std::string(kStaleReason)});
  }
  Counts total;
  for (auto& [ns, c] : by_ns) {
    CoverageRow row;
    row.ns = ns;
    row.name = "社区文件";
    row.values = {c.files, c.stale};
    row.share_total = c.files + c.stale;
    row.share_chinese = c.files;
    row.detail = counts_text({{"写入资源包", c.files}, {"英文已改变", c.stale}});
    row.stale_files = std::move(c.stale_files);
    total.files += c.files;
    total.stale += c.stale;
    out.rows.push_back(std::move(row));
  }
  if (out.rows.empty()) return out;
  if (out.rows.size() > 1) {
    CoverageRow t;
    t.name = "合计";
    t.values = {total.files, total.stale};
    t.share_total = total.files + total.stale;
    t.share_chinese = total.files;
    out.totals = std::move(t);
  }
  out.notes.push_back(
      "社区汉化包中语言文件以外的文件（其他格式的书籍、手册、贴图等）按汉化包的优先级原样写入资源包；"
      "汉化包同时带有英文原文、而该英文与模组当前的英文不同的文件不采用。");
  std::string line = "社区汉化包中的其他文件: 写入资源包 " + std::to_string(total.files) + " 个";
  if (total.stale) line += ", 英文已改变未采用 " + std::to_string(total.stale) + " 个";
  out.summary_line = line;
  out.window_lines.push_back("社区汉化包中的其他文件：" +
                             counts_text({{"写入资源包", total.files}, {"英文已改变未采用", total.stale}}));
  return out;
}

}  // namespace varnel
