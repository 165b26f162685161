/*
 * Writes files into a game instance so that each change can be undone, and edits options.txt on
 * top of that. Every path goes through safe_relative first, and its result is the key under which
 * the record, the backup and the write find the same file. InstanceChanges loads the manifest when
 * constructed and keeps it in memory. write_file saves the backup, then the manifest, then the
 * target, and restore depends on that order after a crash. restore walks the same record backwards
 * and deletes it only when no file failed. install_in_options reads and writes through
 * InstanceChanges, so its edit is undone like any other.
 */
#include "core/instance.h"

#include "utils/sha256.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include <spdlog/fmt/fmt.h>

#include "utils/file_utils.h"
#include "utils/json.h"
#include "utils/logger_setup.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace varnel::instance {

namespace {

constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kBackupDir = "backup";
constexpr std::string_view kConflictSuffix = ".varnel-conflict";

// The path as UTF-8 bytes with "/" between folders on every platform. Recorded paths are compared
// as plain text, so they must all be made in this one form.
std::string generic(const fs::path& p) {
  const std::u8string u = p.generic_u8string();
  return std::string(u.begin(), u.end());
}

// The path in the platform's form, for log lines.
std::string shown(std::string_view relative) { return path_text(path_from_text(relative).make_preferred()); }

fs::path state_dir(const fs::path& dir) { return dir / path_from_text(kStateDir); }
fs::path manifest_path(const fs::path& dir) { return state_dir(dir) / path_from_text(kManifestName); }
// The backup tree mirrors the instance's own folders, so two files with the same name in different
// folders cannot overwrite each other's backup.
fs::path backup_path(const fs::path& dir, std::string_view relative) {
  return state_dir(dir) / path_from_text(kBackupDir) / path_from_text(relative);
}

// Nothing for a missing file, which callers treat as a normal case. A folder or other special file
// throws instead, so that it is not taken for an absent file and written over.
std::optional<std::string> read_if_file(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  if (!fs::is_regular_file(st)) throw InstanceError(fmt::format("{} 不是普通文件", path_text(p)));
  try {
    return read_whole_file(p);
  } catch (const std::system_error& e) {
    throw InstanceError(fmt::format("无法读取 {}: {}", path_text(p), e.what()));
  }
}

// Makes the missing parent folders first, since targets and backups may lie in folders that do not
// exist yet. A system_error becomes an InstanceError, the type restore catches for each file.
void write_bytes(const fs::path& p, std::string_view bytes) {
  try {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    write_file_atomically(p, bytes);
  } catch (const std::system_error& e) {
    throw InstanceError(fmt::format("无法写入 {}: {}", path_text(p), e.what()));
  }
}

// Whether the text of a path is inside `base` (both canonical).
bool inside(const fs::path& base, const fs::path& p) {
  // Compares whole path parts, not text: with base /g, the path /g2/a gives "../g2/a" and is
  // outside, though its text starts with "/g". A result of "." is the base folder itself, which is
  // not a file in it.
  const fs::path rel = p.lexically_relative(base);
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

}  // namespace

std::optional<std::string> safe_relative(const fs::path& instance_dir, std::string_view relative) {
  const fs::path rel = path_from_text(relative);
  const auto refuse = [&](const std::string& why) -> std::optional<std::string> {
    log::warning(fmt::format("拒绝路径 {}: {}", shown(relative), why));
    return std::nullopt;
  };
  if (relative.empty() || rel.has_root_name() || rel.has_root_directory() || rel.is_absolute())
    return refuse("只接受实例文件夹内的相对路径");
  // Rebuilt part by part, so "config/./a.txt" becomes "config/a.txt". Any ".." is refused, even
  // one that would stay inside the instance.
  fs::path clean;
  for (const fs::path& part : rel) {
    if (part == "..") return refuse("路径中不得有 \"..\"");
    if (part == "." || part.empty()) continue;
    clean /= part;
  }
  if (clean.empty()) return refuse("只接受实例文件夹内的相对路径");
  if (*clean.begin() == path_from_text(kStateDir)) return refuse(".varnel 文件夹由 Varnel 自己使用");

  std::error_code ec;
  // The instance folder may itself be reached through a link, so it is resolved too; otherwise a
  // resolved file path would not start with it.
  const fs::path base = fs::weakly_canonical(instance_dir, ec);
  if (ec) return refuse(fmt::format("无法解析实例文件夹: {}", ec.message()));
  const fs::path full = instance_dir / clean;
  // A link that leads nowhere cannot be followed to see where it points.
  if (fs::is_symlink(fs::symlink_status(full, ec)) && !fs::exists(full, ec))
    return refuse("它是一个无法解析的符号链接");
  // weakly_canonical resolves the part of the path that exists and appends the rest, so a file
  // that is yet to be created can be checked as well.
  const fs::path real = fs::weakly_canonical(full, ec);
  if (ec) return refuse(fmt::format("无法解析: {}", ec.message()));
  if (!inside(base, real))
    return refuse(fmt::format("符号链接把它引向实例文件夹之外（{}）", path_text(real)));
  // The path is taken from the resolved file, so two names that lead to one file share one record.
  // The state folder is checked again because a link elsewhere in the instance may lead into it.
  const std::string out = generic(real.lexically_relative(base));
  if (out == kStateDir || out.starts_with(std::string(kStateDir) + "/"))
    return refuse(".varnel 文件夹由 Varnel 自己使用");
  return out;
}

// ------------------------------------------------------ InstanceChanges ----

InstanceChanges::InstanceChanges(fs::path instance_dir) : dir_(std::move(instance_dir)) {
  std::optional<std::string> text;
  try {
    text = read_if_file(manifest_path(dir_));
  } catch (const InstanceError&) {
    throw;
  }
  if (!text) return;
  try {
    const json::Value root = json::parse(*text);
    for (const json::Value& f : root.as_object().at("files").as_array()) {
      const json::Object& o = f.as_object();
      FileRecord r;
      r.path = o.at("path").as_string();
      r.existed = o.at("existed").as_bool();
      // save_record leaves this hash out for files that did not exist, so its absence is normal
      // and the field stays empty.
      if (const json::Value* h = o.find("original_sha256"); h && h->is_string()) r.original_sha256 = h->as_string();
      r.written_sha256 = o.at("written_sha256").as_string();
      files_.push_back(std::move(r));
    }
    if (const json::Value* folders = root.as_object().find("created_folders"))
      for (const json::Value& d : folders->as_array()) created_folders_.push_back(d.as_string());
  } catch (const std::exception& e) {
    // Every parse or type error stops the construction. Going on with an empty record would make
    // the next write back up Varnel's own output as if it were the original.
    throw InstanceError(fmt::format("无法读取实例的更改记录 {}: {}", path_text(manifest_path(dir_)), e.what()));
  }
}

// Compares the text exactly, so the argument must come from safe_relative. The pointer leads into
// files_ and is no longer valid once an entry is added.
InstanceChanges::FileRecord* InstanceChanges::find(std::string_view path) {
  for (FileRecord& r : files_)
    if (r.path == path) return &r;
  return nullptr;
}

const InstanceChanges::FileRecord* InstanceChanges::find(std::string_view path) const {
  return const_cast<InstanceChanges*>(this)->find(path);
}

// Writes the whole manifest anew from memory each time, so files_ and created_folders_ must be up
// to date before the call.
void InstanceChanges::save_record() const {
  json::Array files;
  for (const FileRecord& r : files_) {
    json::Object o;
    o.set("path", r.path);
    o.set("existed", r.existed);
    if (r.existed) o.set("original_sha256", r.original_sha256);
    o.set("written_sha256", r.written_sha256);
    files.push_back(std::move(o));
  }
  json::Array folders;
  for (const std::string& d : created_folders_) folders.push_back(d);
  json::Object root;
  root.set("format", 1);
  root.set("files", std::move(files));
  root.set("created_folders", std::move(folders));
  write_bytes(manifest_path(dir_), json::to_pretty_text(root, text::kLineEnding));
}

bool InstanceChanges::write_file(std::string_view relative, std::string_view bytes) {
  const std::optional<std::string> rel = safe_relative(dir_, relative);
  if (!rel) return false;
  const fs::path target = dir_ / path_from_text(*rel);
  const std::optional<std::string> current = read_if_file(target);
  const std::string hash = sha256_hex(bytes);
  FileRecord* record = find(*rel);
  // The file already holds these bytes. Without a record none is started, so the file does not
  // count as Varnel's and restore leaves it alone; with one, only the hash is brought up to date.
  if (current && *current == bytes) {
    if (record && record->written_sha256 != hash) {
      record->written_sha256 = hash;
      save_record();
    }
    return true;
  }
  // Record first, then write: after a crash in between, the record names a
  // file that still holds its original, which restore recognises.
  if (!record) {
    FileRecord r;
    r.path = *rel;
    r.existed = current.has_value();
    if (current) {
      r.original_sha256 = sha256_hex(*current);
      // The backup is on disk before save_record names it, so a manifest entry for a file that
      // existed does not point to a backup still to be written.
      write_bytes(backup_path(dir_, *rel), *current);
    }
    r.written_sha256 = hash;
    files_.push_back(std::move(r));
  } else {
    // Only the written hash moves on; the first original stays. If a file held A and Varnel writes
    // B and then C, the record holds the hashes of A and C, and restore brings back A.
    record->written_sha256 = hash;
  }
  // Folders Varnel creates are recorded, so that restore can remove them.
  fs::path folder;
  // Checks each folder from the top down: for "a/b/c.txt" first "a", then "a/b". This has to
  // happen before write_bytes creates them, when it can still be seen which ones are new.
  for (const fs::path& part : path_from_text(*rel).parent_path()) {
    folder /= part;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir_ / folder, ec))) continue;
    const std::string name = generic(folder);
    if (std::find(created_folders_.begin(), created_folders_.end(), name) == created_folders_.end())
      created_folders_.push_back(name);
  }
  save_record();
  write_bytes(target, bytes);
  log::debug(fmt::format("已写入实例文件 {}", shown(*rel)));
  return true;
}

std::optional<std::string> InstanceChanges::read_current(std::string_view relative) const {
  const std::optional<std::string> rel = safe_relative(dir_, relative);
  if (!rel) return std::nullopt;
  return read_if_file(dir_ / path_from_text(*rel));
}

std::optional<std::string> InstanceChanges::read_original(std::string_view relative) const {
  const std::optional<std::string> rel = safe_relative(dir_, relative);
  if (!rel) return std::nullopt;
  std::optional<std::string> current = read_if_file(dir_ / path_from_text(*rel));
  const FileRecord* record = find(*rel);
  // Only a file whose hash matches the record is Varnel's output. In every other case the current
  // state is the answer: no record, file deleted, changed since, or still the original after a
  // crash before the write.
  if (!record || !current || sha256_hex(*current) != record->written_sha256) return current;
  if (!record->existed) return std::nullopt;
  std::optional<std::string> original = read_if_file(backup_path(dir_, *rel));
  // Returning the current bytes here would pass Varnel's own output off as the original, so a
  // missing backup is an error.
  if (!original) throw InstanceError(fmt::format("实例文件 {} 的备份不见了", shown(*rel)));
  return original;
}

std::vector<std::string> InstanceChanges::written_files() const {
  std::vector<std::string> out;
  for (const FileRecord& r : files_) out.push_back(r.path);
  return out;
}

// --------------------------------------------------------------- restore ----

RestoreReport restore(const fs::path& dir) {
  RestoreReport report;
  std::error_code ec;
  if (!fs::exists(manifest_path(dir), ec)) {
    report.nothing_to_restore = true;
    log::info(fmt::format("实例 {} 中没有 Varnel 的更改记录，无需还原。", path_text(dir)));
    return report;
  }
  const InstanceChanges changes(dir);  // reads the record
  const auto& files = changes.records();
  // Undone in the reverse of the order in which the files were first written.
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const std::string& path = it->path;
    const bool existed = it->existed;
    const std::string& written = it->written_sha256;
    try {
      // The record holds paths checked when they were written; check again,
      // since a link may have been put in their way since.
      const std::optional<std::string> rel = safe_relative(dir, path);
      if (!rel) {
        report.failed.push_back(path);
        continue;
      }
      const fs::path target = dir / path_from_text(*rel);
      const std::optional<std::string> current = read_if_file(target);
      if (current) {
        const std::string h = sha256_hex(*current);
        // True when a crash came between saving the record and writing the file, or when an
        // earlier restore already put this file back. Such a file needs no conflict copy.
        const bool still_original = existed && h == it->original_sha256;
        if (h != written && !still_original) {
          std::string conflict = *rel + std::string(kConflictSuffix);
          // Looks for a free name, so earlier copies are kept: "a.txt.varnel-conflict" first, then
          // "a.txt.varnel-conflict.1", ".2" and so on. symlink_status makes a dangling link count
          // as taken.
          for (int n = 1; fs::exists(fs::symlink_status(dir / path_from_text(conflict), ec)); ++n)
            conflict = fmt::format("{}{}.{}", *rel, kConflictSuffix, n);
          write_bytes(dir / path_from_text(conflict), *current);
          report.conflicts.push_back(conflict);
          log::warning(fmt::format("文件 {} 在 Varnel 写入之后又被修改过；修改后的版本已保存为 {}，原文件将被还原。",
                                   shown(*rel), shown(conflict)));
        }
      }
      if (existed) {
        const std::optional<std::string> original = read_if_file(backup_path(dir, *rel));
        if (!original) throw InstanceError(fmt::format("备份 {} 不见了", path_text(backup_path(dir, *rel))));
        // Both sides are optionals, so a file deleted in the meantime also differs and is written
        // back, while one that already holds the original is not touched.
        if (current != original) write_bytes(target, *original);
        report.restored.push_back(*rel);
        log::info(fmt::format("已还原原文件: {}", shown(*rel)));
      } else {
        if (current) {
          fs::remove(target, ec);
          if (ec) throw InstanceError(fmt::format("无法删除 {}: {}", path_text(target), ec.message()));
        }
        // A file that was already gone is reported here too, since the wanted state is reached
        // either way.
        report.removed.push_back(*rel);
        log::info(fmt::format("已删除 Varnel 添加的文件: {}", shown(*rel)));
      }
    } catch (const InstanceError& e) {
      // One file's failure is noted and the loop goes on, so the others are still restored.
      log::error(fmt::format("无法还原实例文件 {}: {}", shown(path), e.what()));
      report.failed.push_back(path);
    }
  }
  // Folders Varnel created, deepest first, when nothing else is in them now.
  std::vector<std::string> folders = changes.created_folders();
  // More slashes means deeper: "a/b/c" (2) comes before "a/b" (1) and "a" (0). A parent can only
  // be empty once its subfolders are gone.
  std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  for (const std::string& folder : folders) {
    const fs::path p = dir / path_from_text(folder);
    // symlink_status keeps a link put in the folder's place from being followed. A folder that
    // holds the user's files or a conflict copy is not empty and stays.
    if (fs::is_directory(fs::symlink_status(p, ec)) && fs::is_empty(p, ec)) fs::remove(p, ec);
  }
  if (report.failed.empty()) {
    // The backups and the record live here, so they go only after every file succeeded. Otherwise
    // a later restore would have nothing to work from.
    fs::remove_all(state_dir(dir), ec);
    if (ec) log::warning(fmt::format("无法删除 {}: {}", path_text(state_dir(dir)), ec.message()));
    log::info(fmt::format("实例已还原: 恢复 {} 个文件，删除 {} 个 Varnel 添加的文件，{} 个冲突副本。",
                          report.restored.size(), report.removed.size(), report.conflicts.size()));
  } else {
    log::error(fmt::format("实例未能完全还原: {} 个文件失败；{} 保留，以便再次还原。", report.failed.size(),
                           path_text(state_dir(dir))));
  }
  return report;
}

// ----------------------------------------------------------- options.txt ----

namespace {

struct Line {
  std::string text;  // without its line break
  std::string eol;   // "\n", "\r\n" or "" (the last line without a break)
};

// Joining text and eol of all lines gives back the input exactly. "a\r\nb" becomes {"a", CR LF}
// and {"b", ""}; empty input gives no lines.
std::vector<Line> split_lines(std::string_view s) {
  std::vector<Line> out;
  std::size_t at = 0;
  while (at < s.size()) {
    const std::size_t nl = s.find('\n', at);
    if (nl == std::string_view::npos) {
      out.push_back({std::string(s.substr(at)), ""});
      break;
    }
    // The test nl > at keeps the look back within this line; for an empty first line, nl - 1 would
    // fall before the start of the text.
    const bool cr = nl > at && s[nl - 1] == '\r';
    out.push_back({std::string(s.substr(at, nl - at - (cr ? 1 : 0))), cr ? "\r\n" : "\n"});
    at = nl + 1;
  }
  return out;
}

// The elements of a JSON array as written, or nothing when `value` is not a
// JSON array. Strings are also given decoded.
struct Element {
  std::string raw;
  std::optional<std::string> string;
};

// Parses the whole value first, so the scan below can rely on well-formed JSON and only has to
// find where elements end. For ["a,b",{"x":[1,2]}] it gives two elements, "a,b" and {"x":[1,2]}.
// The raw text is kept so that other packs' entries can be written back as they were spelled.
std::optional<std::vector<Element>> array_elements(std::string_view value) {
  json::Value parsed;
  try {
    parsed = json::parse(value);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
  if (!parsed.is_array()) return std::nullopt;
  std::vector<Element> out;
  std::size_t i = value.find('[') + 1;
  const auto ws = [&] {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\n' || value[i] == '\r')) ++i;
  };
  // Elements one by one: a string literal, or any other value up to the
  // next "," or "]" outside strings and brackets.
  while (true) {
    ws();
    if (i >= value.size() || value[i] == ']') break;
    if (value[i] == ',') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    int depth = 0;
    bool in_string = false;
    for (; i < value.size(); ++i) {
      const char c = value[i];
      if (in_string) {
        // Skips the escaped character, so that \" does not end the string.
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        // A closing bracket at depth 0 belongs to the array itself and ends its last element.
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    std::string raw(text::trim(value.substr(start, i - start)));
    Element e{raw, std::nullopt};
    const json::Value v = json::parse(raw);
    if (v.is_string()) e.string = v.as_string();
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::string edit_options_text(std::string_view original, std::string_view pack_zip_name, bool set_chinese) {
  const std::string entry = "file/" + std::string(pack_zip_name);
  std::vector<Line> lines = split_lines(original);
  std::string eol(text::kLineEnding);
  for (const Line& l : lines)
    if (!l.eol.empty()) {
      // Added lines take the line break of the first line that has one, so a CR LF file stays CR
      // LF; the default serves only when there is none.
      eol = l.eol;
      break;
    }
  const std::string fresh_packs = "resourcePacks:[\"vanilla\"," + json::quoted(entry) + "]";

  bool packs_found = false, lang_found = false;
  for (Line& l : lines) {
    if (!packs_found && l.text.starts_with("resourcePacks:")) {
      packs_found = true;
      const std::string_view value = std::string_view(l.text).substr(std::string_view("resourcePacks:").size());
      const std::optional<std::vector<Element>> elements = array_elements(value);
      if (!elements) {
        // The old value goes into the log because the whole line, with any other packs in it, is
        // replaced.
        log::warning(fmt::format("options.txt 中的 resourcePacks 无法读取（{}），已改写为 {}", value, fresh_packs));
        l.text = fresh_packs;
        continue;
      }
      std::vector<std::string> kept;
      for (const Element& e : *elements)
        if (e.string != entry) kept.push_back(e.raw);
      // True only when the entry occurs exactly once and at the end: ["vanilla","file/p.zip"]
      // keeps 1 of 2 elements and the line stays as it is. With the entry listed twice the sum no
      // longer fits, and the line is rebuilt.
      const bool already_last_once = kept.size() + 1 == elements->size() && elements->back().string == entry;
      if (already_last_once) continue;
      // The other elements keep their order and the entry goes last: ["file/p.zip","vanilla"]
      // becomes ["vanilla","file/p.zip"].
      std::string rebuilt = "resourcePacks:[";
      for (const std::string& raw : kept) rebuilt += raw + ",";
      rebuilt += json::quoted(entry) + "]";
      l.text = std::move(rebuilt);
    } else if (set_chinese && !lang_found && l.text.starts_with("lang:")) {
      lang_found = true;
      l.text = "lang:zh_cn";
    }
  }
  const auto append = [&](std::string text) {
    // A last line without a break gets one first, or the new setting would run on in the same
    // line.
    if (!lines.empty() && lines.back().eol.empty()) lines.back().eol = eol;
    lines.push_back({std::move(text), eol});
  };
  if (!packs_found) append(fresh_packs);
  if (set_chinese && !lang_found) append("lang:zh_cn");
  std::string out;
  out.reserve(original.size() + 64);
  for (const Line& l : lines) out += l.text + l.eol;
  return out;
}

bool install_in_options(InstanceChanges& changes, std::string_view pack_zip_name, bool set_chinese) {
  if (game_probably_running(changes.dir()))
    log::warning(
        "游戏似乎正在运行（logs/latest.log 在一分钟内被写入过）。游戏退出时会重写 options.txt，"
        "这次对它的修改可能会丢失；请关闭游戏后再运行一次。");
  // Starts from the file as it is now, not from the original, so settings the player changed since
  // an earlier run are kept. A missing file counts as empty text.
  const std::optional<std::string> current = changes.read_current("options.txt");
  const std::string edited = edit_options_text(current.value_or(""), pack_zip_name, set_chinese);
  return changes.write_file("options.txt", edited);
}

bool game_probably_running(const fs::path& instance_dir) {
  std::error_code ec;
  const auto written = fs::last_write_time(instance_dir / "logs" / "latest.log", ec);
  // No readable log time, as in an instance that was never started, counts as not running.
  if (ec) return false;
  // Taken from the file clock, since file times can only be compared with times of the same clock.
  const auto now = fs::file_time_type::clock::now();
  return written > now - std::chrono::minutes(1);
}

}  // namespace varnel::instance
