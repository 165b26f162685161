/*
 * Changes files inside a game instance so that the changes can be undone. InstanceChanges resolves
 * a path, backs up what the target holds, saves the manifest and only then writes the target; the
 * manifest and the backups live in a state folder inside the instance. restore() compares each
 * recorded file with the hashes in the manifest, picks one action per file, then takes out created
 * folders and, when nothing failed, the state folder. The options.txt functions only turn one text
 * into another; install_in_options() and restore() use them so that the game's other settings
 * survive.
 */
#include "core/writing/instance.h"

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

// The path in the platform's form, for log lines.
std::string shown(std::string_view relative) { return path_text(path_from_text(relative).make_preferred()); }

fs::path state_dir(const fs::path& dir) { return dir / path_from_text(kStateDir); }
fs::path manifest_path(const fs::path& dir) { return state_dir(dir) / path_from_text(kManifestName); }
// The backup tree mirrors the instance: the backup of config/a.txt is backup/config/a.txt in the
// state folder. The path is only built here; callers that write a backup run check_real_folders()
// on it first.
fs::path backup_path(const fs::path& dir, std::string_view relative) {
  return state_dir(dir) / path_from_text(kBackupDir) / path_from_text(relative);
}

// Gives nothing when there is no file, which callers take as "did not exist". A folder at the path
// or a failed read throws instead, so neither is mistaken for an absent file. fs::status follows
// links, so a link to a file is read through.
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

// The error of create_directories is not examined, because a folder that is still missing shows up
// when the write itself fails. Failures become InstanceError, the type restore() catches for each
// file so that it can go on with the next.
void write_bytes(const fs::path& p, std::string_view bytes) {
  try {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    write_file_atomically(p, bytes);
  } catch (const std::system_error& e) {
    throw InstanceError(fmt::format("无法写入 {}: {}", path_text(p), e.what()));
  }
}

// .varnel and every folder below it on the way to `p` must be real folders:
// a link there could send a backup or the record out of the instance.
void check_real_folders(const fs::path& dir, const fs::path& p) {
  // Only the parents of `p` are walked, not `p` itself: for .varnel/backup/config/a.txt these are
  // .varnel, .varnel/backup and .varnel/backup/config. symlink_status is needed here because
  // fs::status would follow a link and report the folder behind it.
  const fs::path rel = p.lexically_relative(dir);
  fs::path at = dir;
  for (const fs::path& part : rel.parent_path()) {
    at /= part;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(at, ec);
    // Below a folder that does not exist there is nothing left to check, and write_bytes() will
    // create the rest as real folders.
    if (ec || !fs::exists(st)) return;
    if (fs::is_symlink(st))
      throw InstanceError(fmt::format("{} 是一个符号链接；Varnel 只把备份和更改记录写进实例内真正的文件夹", path_text(at)));
    if (!fs::is_directory(st)) throw InstanceError(fmt::format("{} 不是文件夹", path_text(at)));
  }
}

// Whether the backup folder holds any file.
bool has_backups(const fs::path& dir) {
  // Folders alone do not count, only a regular file somewhere below. A backup folder that is
  // itself a link is not entered, since symlink_status does not report it as a directory.
  std::error_code ec;
  const fs::path backups = state_dir(dir) / path_from_text(kBackupDir);
  if (!fs::is_directory(fs::symlink_status(backups, ec))) return false;
  for (auto it = fs::recursive_directory_iterator(backups, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) return true;
  return false;
}

// The message for a record that cannot be trusted: what is wrong, where the
// backups are, and how to get the originals back by hand.
std::string damaged_record_message(const fs::path& dir, const std::string& what) {
  return fmt::format(
      "{}。为免覆盖原文件的备份，Varnel 不会再更改这个实例，也无法自动还原。原文件的备份在 {}（与实例中的相对路径相同）："
      "请手动把需要的文件复制回实例，然后删除 {} 文件夹。",
      what, path_text(state_dir(dir) / path_from_text(kBackupDir)), path_text(state_dir(dir)));
}

// A folder path of the record: relative, without "..", not into .varnel.
bool plain_relative(std::string_view relative) {
  // A check of the text alone, without touching the disk. It is stricter than safe_relative(),
  // which drops "." parts: the record holds paths already in their resolved form, so a "." or an
  // empty part (as in "a/") means the record was not written by save_record().
  const fs::path rel = path_from_text(relative);
  if (relative.empty() || rel.has_root_name() || rel.has_root_directory() || rel.is_absolute()) return false;
  for (const fs::path& part : rel)
    if (part == ".." || part == "." || part.empty()) return false;
  return *rel.begin() != path_from_text(kStateDir);
}

// Whether the text of a path is inside `base` (both canonical).
bool inside(const fs::path& base, const fs::path& p) {
  // With the base /g/inst, the path /g/inst/config gives "config" and is inside, /g/other gives
  // "../other" and is not. The base itself gives ".", and paths without a common root give an
  // empty result; both count as outside.
  const fs::path rel = p.lexically_relative(base);
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

}  // namespace

// Turns a caller's path into the one form used as a key in the record: relative to the resolved
// instance folder, with "/" between folders and links followed. Two spellings of a file, such as
// config/a.txt and config/./a.txt, therefore share one record. A refusal is logged and gives
// nothing; it does not throw.
std::optional<std::string> safe_relative(const fs::path& instance_dir, std::string_view relative) {
  const fs::path rel = path_from_text(relative);
  const auto refuse = [&](const std::string& why) -> std::optional<std::string> {
    log::warning(fmt::format("拒绝路径 {}: {}", shown(relative), why));
    return std::nullopt;
  };
  if (relative.empty() || rel.has_root_name() || rel.has_root_directory() || rel.is_absolute())
    return refuse("只接受实例文件夹内的相对路径");
  fs::path clean;
  for (const fs::path& part : rel) {
    if (part == "..") return refuse("路径中不得有 \"..\"");
    if (part == "." || part.empty()) continue;
    clean /= part;
  }
  if (clean.empty()) return refuse("只接受实例文件夹内的相对路径");
  if (*clean.begin() == path_from_text(kStateDir)) return refuse(".varnel 文件夹由 Varnel 自己使用");

  std::error_code ec;
  // The base is resolved as well, because the instance folder may itself be reached through a
  // link; comparing a resolved path with an unresolved base would then put every file outside.
  const fs::path base = fs::weakly_canonical(instance_dir, ec);
  if (ec) return refuse(fmt::format("无法解析实例文件夹: {}", ec.message()));
  const fs::path full = instance_dir / clean;
  // A link that leads nowhere cannot be followed to see where it points.
  if (fs::is_symlink(fs::symlink_status(full, ec)) && !fs::exists(full, ec))
    return refuse("它是一个无法解析的符号链接");
  // weakly_canonical resolves the part of the path that exists and keeps the rest as text, so a
  // file that has yet to be created can be checked too.
  const fs::path real = fs::weakly_canonical(full, ec);
  if (ec) return refuse(fmt::format("无法解析: {}", ec.message()));
  if (!inside(base, real))
    return refuse(fmt::format("符号链接把它引向实例文件夹之外（{}）", path_text(real)));
  // The state folder is tested again on the resolved path: a link elsewhere in the instance may
  // lead into it, which the test on `clean` cannot see.
  const std::string out = generic_path_text(real.lexically_relative(base));
  if (out == kStateDir || out.starts_with(std::string(kStateDir) + "/"))
    return refuse(".varnel 文件夹由 Varnel 自己使用");
  return out;
}

// ------------------------------------------------------ InstanceChanges ----

InstanceChanges::InstanceChanges(fs::path instance_dir) : dir_(std::move(instance_dir)) {
  // Construction succeeds in two situations: the record was read in full, or there is neither a
  // record nor a backup (a first run). Anything else throws, so later writes can rely on the
  // record to know which originals are already backed up.
  check_real_folders(dir_, manifest_path(dir_));
  {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(state_dir(dir_), ec);
    if (fs::is_symlink(st))
      throw InstanceError(damaged_record_message(
          dir_, fmt::format("{} 是一个符号链接，不是实例内真正的文件夹", path_text(state_dir(dir_)))));
  }
  std::optional<std::string> text;
  try {
    text = read_if_file(manifest_path(dir_));
  } catch (const InstanceError& e) {
    throw InstanceError(damaged_record_message(dir_, e.what()));
  }
  if (!text) {
    // Backups without a record must stop the run. Starting with an empty record would treat each
    // file as new, and back_up() would then replace the true originals with whatever the files
    // hold now.
    if (has_backups(dir_))
      throw InstanceError(damaged_record_message(
          dir_, fmt::format("实例的更改记录 {} 不见了，但还有备份", path_text(manifest_path(dir_)))));
    return;
  }
  try {
    const json::Value root = json::parse(*text);
    for (const json::Value& f : root.as_object().at("files").as_array()) {
      const json::Object& o = f.as_object();
      FileRecord r;
      r.path = o.at("path").as_string();
      if (!plain_relative(r.path)) throw std::runtime_error(fmt::format("记录中的路径 {} 不在实例文件夹内", r.path));
      r.existed = o.at("existed").as_bool();
      // Optional because save_record() leaves this hash out for a file that did not exist before;
      // it then stays empty.
      if (const json::Value* h = o.find("original_sha256"); h && h->is_string()) r.original_sha256 = h->as_string();
      r.written_sha256 = o.at("written_sha256").as_string();
      files_.push_back(std::move(r));
    }
    // The folder list and the options are both optional: a record without them loads with no
    // created folders and the default options.
    if (const json::Value* folders = root.as_object().find("created_folders"))
      for (const json::Value& d : folders->as_array()) {
        if (!plain_relative(d.as_string()))
          throw std::runtime_error(fmt::format("记录中的文件夹 {} 不在实例文件夹内", d.as_string()));
        created_folders_.push_back(d.as_string());
      }
    if (const json::Value* opt = root.as_object().find("options"); opt && opt->is_object()) {
      const json::Object& o = opt->as_object();
      if (const json::Value* v = o.find("pack_entry"); v && v->is_string()) options_.pack_entry = v->as_string();
      if (const json::Value* v = o.find("entry_was_listed"); v && v->is_bool()) options_.entry_was_listed = v->as_bool();
      if (const json::Value* v = o.find("lang_set"); v && v->is_string()) options_.lang_set = v->as_string();
      if (const json::Value* v = o.find("lang_before"); v && v->is_string()) options_.lang_before = v->as_string();
    }
  } catch (const std::exception& e) {
    throw InstanceError(damaged_record_message(
        dir_, fmt::format("实例的更改记录 {} 已损坏（{}）", path_text(manifest_path(dir_)), e.what())));
  }
}

// A linear search with an exact comparison, so `path` must be in the form safe_relative() returns.
// The pointer leads into files_ and does not survive a push_back.
InstanceChanges::FileRecord* InstanceChanges::find(std::string_view path) {
  for (FileRecord& r : files_)
    if (r.path == path) return &r;
  return nullptr;
}

const InstanceChanges::FileRecord* InstanceChanges::find(std::string_view path) const {
  return const_cast<InstanceChanges*>(this)->find(path);
}

// Writes the whole record anew each time, through write_bytes(), so the members in memory must
// already describe the change that is about to happen.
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
  root.set("format", 2);
  root.set("files", std::move(files));
  root.set("created_folders", std::move(folders));
  if (!options_.pack_entry.empty() || !options_.lang_set.empty()) {
    json::Object o;
    o.set("pack_entry", options_.pack_entry);
    o.set("entry_was_listed", options_.entry_was_listed);
    o.set("lang_set", options_.lang_set);
    // Left out when there was no language line before, which differs from a line with an empty
    // value: on restore the missing member makes the line disappear, while a value, even an empty
    // one, is written back.
    if (options_.lang_before) o.set("lang_before", *options_.lang_before);
    root.set("options", std::move(o));
  }
  // Repeated before each save, since the folders may have been replaced by a link after the
  // constructor looked at them.
  check_real_folders(dir_, manifest_path(dir_));
  write_bytes(manifest_path(dir_), json::to_pretty_text(root, text::kLineEnding));
}

// Returns false only for a refused path; true also covers a file that already holds the bytes, and
// failures throw. Three cases follow: the content is already there, the file is new to the record,
// or the record knows it and the backup is renewed only if someone else changed the file.
bool InstanceChanges::write_file(std::string_view relative, std::string_view bytes) {
  const std::optional<std::string> rel = safe_relative(dir_, relative);
  if (!rel) return false;
  const fs::path target = dir_ / path_from_text(*rel);
  // Read once and used for the comparison, the hash and the backup, so that all three describe the
  // same bytes.
  const std::optional<std::string> current = read_if_file(target);
  const std::string hash = sha256_hex(bytes);
  FileRecord* record = find(*rel);
  // Record first, then write: after a crash in between, the record names a
  // file that still holds the version backed up, which the next write backs
  // up again and restore recognises.
  const auto back_up = [&](FileRecord& r) {
    r.existed = current.has_value();
    r.original_sha256.clear();
    const fs::path backup = backup_path(dir_, *rel);
    check_real_folders(dir_, backup);
    if (current) {
      r.original_sha256 = sha256_hex(*current);
      write_bytes(backup, *current);
    } else {
      std::error_code ec;
      // The version to return to is now "no file", so a backup from an earlier round has to go.
      // This happens when a player deletes a file Varnel wrote and Varnel writes it again: restore
      // then removes the file instead of bringing back the older one.
      fs::remove(backup, ec);
    }
  };
  // Without a record, a file that already holds these bytes is not Varnel's doing: it stays
  // unrecorded and restore will not touch it.
  if (current && *current == bytes) {
    // Nothing to write. But a file changed since Varnel's last write that
    // now holds what Varnel would write (a player's fix Varnel keeps) is
    // theirs: it is what a restore must give back.
    if (record && record->written_sha256 != hash) {
      back_up(*record);
      record->written_sha256 = hash;
      save_record();
      log::info(fmt::format("实例文件 {} 在 Varnel 上次写入之后被改动过；改动后的版本已备份，还原时会恢复它。",
                            shown(*rel)));
    }
    return true;
  }
  if (!record) {
    // The record joins files_ only after the backup succeeded; if back_up() throws, the list is as
    // it was.
    FileRecord r;
    r.path = *rel;
    back_up(r);
    r.written_sha256 = hash;
    files_.push_back(std::move(r));
  } else {
    // Changed (or deleted) since Varnel last wrote it: by the player, the
    // game or a modpack update. That version is what a restore must give
    // back, not the one from before Varnel's first run.
    const bool changed = !current || sha256_hex(*current) != record->written_sha256;
    // An unchanged file must not be backed up again. Say the original hashed to A and Varnel wrote
    // B: if the file is still B when C is to be written, a new backup would store Varnel's own B
    // over A. Only written_sha256 moves on to C, and the backup stays A.
    if (changed) {
      back_up(*record);
      log::info(fmt::format("实例文件 {} 在 Varnel 上次写入之后被改动过；改动后的版本已备份，还原时会恢复它。",
                            shown(*rel)));
    }
    record->written_sha256 = hash;
  }
  // Folders Varnel creates are recorded, so that restore can remove them.
  fs::path folder;
  // Must run before write_bytes(), which creates the missing folders. For a/b/c.txt with only "a"
  // present, "a/b" is recorded and "a" is not, so restore leaves the player's own folder alone.
  // The search avoids a second entry when a folder was deleted and is created again.
  for (const fs::path& part : path_from_text(*rel).parent_path()) {
    folder /= part;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir_ / folder, ec))) continue;
    const std::string name = generic_path_text(folder);
    if (std::find(created_folders_.begin(), created_folders_.end(), name) == created_folders_.end())
      created_folders_.push_back(name);
  }
  save_record();
  write_bytes(target, bytes);
  log::debug(fmt::format("已写入实例文件 {}", shown(*rel)));
  return true;
}

// Deletes a file only while it still holds exactly what Varnel last wrote; otherwise it returns
// false and leaves it. The record and the backup stay, so a later restore still puts the original
// back if there was one.
bool InstanceChanges::remove_written_file(std::string_view relative) {
  const std::optional<std::string> rel = safe_relative(dir_, relative);
  if (!rel) return false;
  const FileRecord* record = find(*rel);
  if (!record) return false;
  const fs::path target = dir_ / path_from_text(*rel);
  const std::optional<std::string> current = read_if_file(target);
  if (!current || sha256_hex(*current) != record->written_sha256) return false;
  std::error_code ec;
  fs::remove(target, ec);
  if (ec) throw InstanceError(fmt::format("无法删除 {}: {}", path_text(target), ec.message()));
  log::info(fmt::format("已删除 Varnel 之前写入的 {}", shown(*rel)));
  return true;
}

std::optional<std::string> InstanceChanges::read_state_file(std::string_view name) const {
  return read_if_file(state_dir(dir_) / path_from_text(name));
}

void InstanceChanges::write_state_file(std::string_view name, std::string_view bytes) {
  // The name is joined to the state folder as given, without safe_relative(), which refuses that
  // folder. State files are not listed in the record; they go when restore() deletes the folder.
  const fs::path p = state_dir(dir_) / path_from_text(name);
  check_real_folders(dir_, p);
  write_bytes(p, bytes);
}

void InstanceChanges::set_options_record(OptionsRecord record) {
  // Compared before the move, so that repeating an install with the same options does not rewrite
  // the manifest.
  const bool same = record.pack_entry == options_.pack_entry && record.entry_was_listed == options_.entry_was_listed &&
                    record.lang_set == options_.lang_set && record.lang_before == options_.lang_before;
  options_ = std::move(record);
  if (!same) save_record();
}

// Tells whether the file is in the record, not whether it still holds Varnel's bytes: it stays
// true after the file was edited or taken out by remove_written_file().
bool InstanceChanges::wrote(std::string_view relative) const {
  const std::optional<std::string> rel = safe_relative(dir_, relative);
  return rel && find(*rel) != nullptr;
}

std::optional<std::string> InstanceChanges::read_current(std::string_view relative) const {
  const std::optional<std::string> rel = safe_relative(dir_, relative);
  if (!rel) return std::nullopt;
  return read_if_file(dir_ / path_from_text(*rel));
}

// Gives the content as it would be without Varnel. If the file differs from Varnel's last write,
// the current text is someone else's and is returned; if it matches, the backup is returned, or
// nothing when Varnel created the file.
std::optional<std::string> InstanceChanges::read_original(std::string_view relative) const {
  const std::optional<std::string> rel = safe_relative(dir_, relative);
  if (!rel) return std::nullopt;
  std::optional<std::string> current = read_if_file(dir_ / path_from_text(*rel));
  const FileRecord* record = find(*rel);
  if (!record || !current || sha256_hex(*current) != record->written_sha256) return current;
  if (!record->existed) return std::nullopt;
  std::optional<std::string> original = read_if_file(backup_path(dir_, *rel));
  // Returning nothing here would tell the caller that the file never existed, so a lost backup is
  // an error.
  if (!original) throw InstanceError(fmt::format("实例文件 {} 的备份不见了", shown(*rel)));
  return original;
}

std::vector<std::string> InstanceChanges::written_files() const {
  std::vector<std::string> out;
  for (const FileRecord& r : files_) out.push_back(r.path);
  return out;
}

// --------------------------------------------------------------- restore ----

namespace {

constexpr std::string_view kOptionsFile = "options.txt";

struct PlannedStep {
  RestoreStep step;
  // Points into the records of the InstanceChanges the plan was made from, which must outlive the
  // plan and stay unmodified.
  const InstanceChanges::FileRecord* record = nullptr;
  std::optional<std::string> rel;      // checked again: a link may have been put in the way since
  std::optional<std::string> current;  // the file as it is now
};

// Decides what to do with each recorded file without changing anything, the latest record first.
// plan_restore() shows this result and restore() carries it out, so both follow the same rules.
std::vector<PlannedStep> plan(const InstanceChanges& changes) {
  std::vector<PlannedStep> out;
  const fs::path& dir = changes.dir();
  const auto& files = changes.records();
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    PlannedStep p;
    p.step.path = it->path;
    p.record = &*it;
    // When the path is refused now, both `rel` and `current` stay empty; restore() reports such a
    // file as failed before it looks at the action.
    p.rel = safe_relative(dir, it->path);
    if (p.rel) {
      try {
        p.current = read_if_file(dir / path_from_text(*p.rel));
      } catch (const InstanceError&) {
      }
    }
    const std::optional<std::string> hash = p.current ? std::optional<std::string>(sha256_hex(*p.current)) : std::nullopt;
    // Take an original with hash A and Varnel's version B. A file that is B or missing gets A
    // back, one that is A already needs nothing, and one that is C is kept as changed, or edited
    // if it is options.txt. For a file Varnel created, B is removed and a missing one needs
    // nothing.
    if (hash && *hash == it->written_sha256) {
      p.step.action = it->existed ? RestoreAction::kPutBack : RestoreAction::kRemove;
    } else if (!p.current) {
      // Gone since Varnel wrote it: the backup goes back where there is one.
      p.step.action = it->existed ? RestoreAction::kPutBack : RestoreAction::kNothing;
    } else if (it->existed && *hash == it->original_sha256) {
      p.step.action = RestoreAction::kNothing;
    } else if (*p.rel == kOptionsFile && !changes.options_record().pack_entry.empty()) {
      // The game rewrites options.txt itself, so a different hash is normal there. Taking out only
      // Varnel's entries undoes the install without losing the settings saved since.
      p.step.action = RestoreAction::kEditOptions;
    } else {
      p.step.action = RestoreAction::kKeepChanged;
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

// A link at this place counts as state even if it leads nowhere; the constructor then refuses it,
// instead of restore() reporting that there is nothing to do.
bool has_varnel_state(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(state_dir(dir), ec));
}

std::vector<RestoreStep> plan_restore(const fs::path& dir) {
  if (!has_varnel_state(dir)) return {};
  const InstanceChanges changes(dir);  // throws when the record cannot be trusted
  std::vector<RestoreStep> out;
  for (PlannedStep& p : plan(changes)) out.push_back(std::move(p.step));
  return out;
}

// A failure with one file is noted in the report and the others still go ahead. The record is not
// altered along the way, so a second run plans afresh from the files: those already back at their
// original hash, or already removed, need nothing.
RestoreReport restore(const fs::path& dir) {
  RestoreReport report;
  if (!has_varnel_state(dir)) {
    report.nothing_to_restore = true;
    log::info(fmt::format("实例 {} 中没有 Varnel 的更改记录，无需还原。", path_text(dir)));
    return report;
  }
  const InstanceChanges changes(dir);  // reads the record; throws when it cannot be trusted
  if (game_probably_running(dir))
    log::warning(
        "游戏似乎正在运行（logs/latest.log 在一分钟内被写入过）。游戏退出时会重写 options.txt，"
        "还原对它的修改可能会被覆盖；请关闭游戏后再还原一次。");
  std::error_code ec;
  for (PlannedStep& p : plan(changes)) {
    const std::string& path = p.step.path;
    try {
      if (!p.rel) {
        report.failed.push_back(path);
        continue;
      }
      const fs::path target = dir / path_from_text(*p.rel);
      switch (p.step.action) {
        case RestoreAction::kPutBack: {
          const fs::path backup = backup_path(dir, *p.rel);
          check_real_folders(dir, backup);
          const std::optional<std::string> original = read_if_file(backup);
          // The backup is compared with its recorded hash before the target is touched, so a
          // damaged backup leaves the current file in place and counts as failed.
          if (!original || sha256_hex(*original) != p.record->original_sha256)
            throw InstanceError(fmt::format("备份 {} 不见了或已被改动", path_text(backup)));
          std::string back = *original;
          // A backup of options.txt taken after the game rewrote it still
          // lists Varnel's pack and language: those come out of it too.
          if (*p.rel == kOptionsFile && !changes.options_record().pack_entry.empty()) {
            const InstanceChanges::OptionsRecord& o = changes.options_record();
            // An entry that was listed before the first install is passed as empty, which makes
            // unedit_options_text() leave the pack lists alone and deal only with the language.
            back = unedit_options_text(back, o.entry_was_listed ? std::string_view{} : std::string_view(o.pack_entry),
                                       o.lang_set, o.lang_before);
          }
          // An absent file compares unequal to any text, even an empty one, so a deleted file is
          // written again.
          if (p.current != back) write_bytes(target, back);
          report.restored.push_back(*p.rel);
          log::info(fmt::format("已还原原文件: {}", shown(*p.rel)));
          break;
        }
        case RestoreAction::kRemove:
          fs::remove(target, ec);
          if (ec) throw InstanceError(fmt::format("无法删除 {}: {}", path_text(target), ec.message()));
          report.removed.push_back(*p.rel);
          log::info(fmt::format("已删除 Varnel 添加的文件: {}", shown(*p.rel)));
          break;
        case RestoreAction::kEditOptions: {
          const InstanceChanges::OptionsRecord& o = changes.options_record();
          const std::string edited = unedit_options_text(
              *p.current, o.entry_was_listed ? std::string_view{} : std::string_view(o.pack_entry), o.lang_set,
              o.lang_before);
          if (edited != *p.current) write_bytes(target, edited);
          report.restored.push_back(*p.rel);
          log::info(fmt::format("{} 在安装之后被游戏或玩家改动过：只移除了 Varnel 的资源包条目{}，其余设置保持不变。",
                                shown(*p.rel), o.lang_set.empty() ? "" : "并还原了游戏语言"));
          break;
        }
        case RestoreAction::kKeepChanged:
          // Kept files are not failures: they do not stop the state folder, with their backups in
          // it, from being deleted at the end.
          report.kept_changed.push_back(*p.rel);
          log::warning(fmt::format("文件 {} 在 Varnel 上次写入之后被改动过，保留改动后的版本，未还原。", shown(*p.rel)));
          break;
        case RestoreAction::kNothing:
          break;
      }
    } catch (const InstanceError& e) {
      log::error(fmt::format("无法还原实例文件 {}: {}", shown(path), e.what()));
      report.failed.push_back(path);
    }
  }
  // Folders Varnel created, deepest first, when nothing else is in them now.
  // The record's folders were checked when it was read; a link in their way
  // is never followed.
  std::vector<std::string> folders = changes.created_folders();
  // The number of "/" gives the depth: a/b/c (2) comes before a/b (1) and a (0). A parent can only
  // be found empty once its recorded subfolders are gone.
  std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  for (const std::string& folder : folders) {
    const fs::path p = dir / path_from_text(folder);
    if (!safe_relative(dir, folder)) continue;
    // A folder that holds anything else stays. Errors are dropped here: a folder left behind does
    // not make the restore count as failed.
    if (fs::is_directory(fs::symlink_status(p, ec)) && fs::is_empty(p, ec)) fs::remove(p, ec);
  }
  if (report.failed.empty()) {
    // The record and backups go only after a run without failures; until then they are what
    // another attempt works from.
    fs::remove_all(state_dir(dir), ec);
    if (ec) log::warning(fmt::format("无法删除 {}: {}", path_text(state_dir(dir)), ec.message()));
    log::info(fmt::format("实例已还原: 恢复 {} 个文件，删除 {} 个 Varnel 添加的文件，{} 个之后被改动过的文件保持原样。",
                          report.restored.size(), report.removed.size(), report.kept_changed.size()));
  } else {
    log::error(fmt::format("实例未能完全还原: {} 个文件失败；{} 保留，以便再次还原。", report.failed.size(),
                           path_text(state_dir(dir))));
  }
  return report;
}

// ----------------------------------------------------------- options.txt ----

namespace {

// Joining text and eol of all lines gives back the original bytes, so lines that are not edited
// keep their own kind of line break.
struct Line {
  std::string text;  // without its line break
  std::string eol;   // "\n", "\r\n" or "" (the last line without a break)
};

// "a\r\nb" becomes {"a", "\r\n"} and {"b", ""}. An empty text gives no lines, and a final line
// break adds no empty line after it.
std::vector<Line> split_lines(std::string_view s) {
  std::vector<Line> out;
  std::size_t at = 0;
  while (at < s.size()) {
    const std::size_t nl = s.find('\n', at);
    if (nl == std::string_view::npos) {
      out.push_back({std::string(s.substr(at)), ""});
      break;
    }
    // The test nl > at keeps an empty line from looking at the character before its own start,
    // which would belong to the previous line or lie outside the text.
    const bool cr = nl > at && s[nl - 1] == '\r';
    out.push_back({std::string(s.substr(at, nl - at - (cr ? 1 : 0))), cr ? "\r\n" : "\n"});
    at = nl + 1;
  }
  return out;
}

// The elements of a JSON array as written, or nothing when `value` is not a
// JSON array. Strings are also given decoded.
struct Element {
  // Kept as spelled in the file, so that a rebuilt list repeats the other entries without changing
  // their escapes.
  std::string raw;
  std::optional<std::string> string;
};

// Parses the whole value first, so the scan below may assume valid JSON and only has to find where
// elements end. For ["vanilla","a,b",[1,2]] it yields three elements: the comma in the string and
// the one in the inner array do not split.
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
        // Steps over the escaped character, so that \" inside a string does not end it.
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        // At depth 0 this bracket closes the outer array. `i` stays on it, and the outer loop ends
        // there.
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

// Puts the pack's entry last in the resource pack list, once, and sets the language if asked; all
// other lines pass through unchanged. Only the first line of each kind is edited, and a missing
// one is appended.
std::string edit_options_text(std::string_view original, std::string_view pack_zip_name, bool set_chinese,
                              std::string_view replaced_entry) {
  const std::string entry = "file/" + std::string(pack_zip_name);
  std::vector<Line> lines = split_lines(original);
  std::string eol(text::kLineEnding);
  for (const Line& l : lines)
    if (!l.eol.empty()) {
      // Added lines take the first line break found in the file; text::kLineEnding serves only for
      // a text that has none.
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
        log::warning(fmt::format("options.txt 中的 resourcePacks 无法读取（{}），已改写为 {}", value, fresh_packs));
        l.text = fresh_packs;
        continue;
      }
      // With ["vanilla","file/old.zip","file/new.zip"], the entry file/new.zip and the replaced
      // file/old.zip, only "vanilla" is kept, `replaced` is 1, and the line becomes
      // ["vanilla","file/new.zip"]. Elements that are not strings never equal an entry and are
      // kept.
      std::vector<std::string> kept;
      std::size_t replaced = 0;
      for (const Element& e : *elements)
        if (e.string != entry && (replaced_entry.empty() || e.string != replaced_entry)) kept.push_back(e.raw);
        else if (e.string != entry) ++replaced;
      const bool already_last_once =
          replaced == 0 && kept.size() + 1 == elements->size() && elements->back().string == entry;
      // The entry occurs exactly once, at the end, and nothing was replaced: the line keeps its
      // spacing, so a repeated install can produce identical bytes and write_file() has nothing to
      // write.
      if (already_last_once) continue;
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
    // A last line without a break gets one first; otherwise the new setting would be glued onto
    // it.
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

std::optional<std::string> options_value(std::string_view options, std::string_view name) {
  // The colon belongs to the prefix, so that "lang" does not match a longer name that begins the
  // same way. The first matching line wins and its value is returned as written.
  const std::string prefix = std::string(name) + ":";
  for (const Line& l : split_lines(options))
    if (l.text.starts_with(prefix)) return l.text.substr(prefix.size());
  return std::nullopt;
}

// Takes back what edit_options_text() did in a text that may have changed since. An empty `entry`
// leaves the pack lists alone, an empty `lang_set` the language.
std::string unedit_options_text(std::string_view current, std::string_view entry, std::string_view lang_set,
                                const std::optional<std::string>& lang_before) {
  std::vector<Line> lines = split_lines(current);
  std::vector<Line> out;
  out.reserve(lines.size());
  bool lang_done = false;
  for (Line& l : lines) {
    for (std::string_view list : {std::string_view("resourcePacks:"), std::string_view("incompatibleResourcePacks:")}) {
      if (entry.empty() || !l.text.starts_with(list)) continue;
      const std::optional<std::vector<Element>> elements = array_elements(std::string_view(l.text).substr(list.size()));
      // A list that cannot be read is left as it is, whereas edit_options_text() replaces it.
      if (!elements) continue;
      std::string rebuilt(list);
      rebuilt += "[";
      bool first = true, found = false;
      for (const Element& e : *elements) {
        if (e.string == entry) {
          found = true;
          continue;
        }
        if (!first) rebuilt += ",";
        rebuilt += e.raw;
        first = false;
      }
      rebuilt += "]";
      // The line is replaced only if the entry was in it, so a list without it keeps its original
      // spacing.
      if (found) l.text = std::move(rebuilt);
    }
    if (!lang_done && !lang_set.empty() && l.text.starts_with("lang:")) {
      lang_done = true;
      // The language goes back only while it is still the one Varnel set. With zh_cn set over
      // en_us, "lang:zh_cn" becomes "lang:en_us", but a later choice such as "lang:ja_jp" stays.
      if (l.text.substr(5) == lang_set) {
        if (!lang_before) continue;  // there was no lang line: it goes again
        l.text = "lang:" + *lang_before;
      }
    }
    out.push_back(std::move(l));
  }
  // A line taken out at the end leaves the one before it as the last: it
  // keeps its own line break, as the file had it.
  std::string text;
  text.reserve(current.size());
  for (const Line& l : out) text += l.text + l.eol;
  return text;
}

bool install_in_options(InstanceChanges& changes, std::string_view pack_zip_name, bool set_chinese) {
  if (game_probably_running(changes.dir()))
    log::warning(
        "游戏似乎正在运行（logs/latest.log 在一分钟内被写入过）。游戏退出时会重写 options.txt，"
        "这次对它的修改可能会丢失；请关闭游戏后再运行一次。");
  const std::optional<std::string> current = changes.read_current("options.txt");
  InstanceChanges::OptionsRecord record = changes.options_record();
  const std::string entry = "file/" + std::string(pack_zip_name);
  // The entry of an earlier install under another pack name, to be taken out of the list while the
  // new one goes in; empty on a first install or when the name is the same.
  const std::string previous = record.pack_entry != entry ? record.pack_entry : std::string();
  if (record.pack_entry.empty()) {
    // First install: was the entry listed already (by hand, or by an install
    // whose record was removed)? Then restore leaves it listed.
    if (const auto packs = current ? options_value(*current, "resourcePacks") : std::nullopt)
      if (const auto elements = array_elements(*packs))
        for (const Element& e : *elements) record.entry_was_listed |= e.string == entry;
  } else if (!previous.empty()) {
    record.entry_was_listed = false;
  }
  record.pack_entry = entry;
  if (set_chinese) {
    // Example: the first install finds en_us and remembers it. The second finds zh_cn, equal to
    // lang_set, and keeps en_us; without that test it would remember Varnel's own zh_cn. If the
    // player switched to ja_jp in between, that is remembered instead.
    const std::optional<std::string> lang = current ? options_value(*current, "lang") : std::nullopt;
    // The language before Varnel's: what the file says now, unless that is
    // Varnel's own setting from an earlier install.
    if (record.lang_set.empty() || lang != record.lang_set) record.lang_before = lang;
    record.lang_set = "zh_cn";
  }
  // Saved before options.txt is edited, the same order write_file() keeps: the record must know of
  // the entry before the file can contain it.
  changes.set_options_record(record);
  // A missing options.txt is treated as an empty text, so the result consists of just the appended
  // lines.
  const std::string edited = edit_options_text(current.value_or(""), pack_zip_name, set_chinese, previous);
  return changes.write_file("options.txt", edited);
}

// A guess from the age of the game's log, used for warnings and never to refuse work. A missing or
// unreadable log counts as not running.
bool game_probably_running(const fs::path& instance_dir) {
  std::error_code ec;
  const auto written = fs::last_write_time(instance_dir / "logs" / "latest.log", ec);
  if (ec) return false;
  // The file clock is the one last_write_time reports in, so the two times can be compared
  // directly.
  const auto now = fs::file_time_type::clock::now();
  return written > now - std::chrono::minutes(1);
}

}  // namespace varnel::instance
