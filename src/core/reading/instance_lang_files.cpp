/*
 * Collects the English and Chinese language files that packmenu and KubeJS supply inside an
 * instance, as raw bytes that are not parsed here. instance_language_packs first asks
 * packmenu_uses_archive where packmenu's texts are, then has archive_pack or folder_pack gather
 * them, and adds the KubeJS folder after that. Both gatherers leave out the skipped namespaces,
 * give files in the same order, and pass paths through instance::safe_relative before reading. A
 * file that fails to read stays in the result with its error text, so the caller can report it.
 */
#include "core/reading/instance_lang_files.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "core/reading/lang_files.h"
#include "core/reading/zip_reader.h"
#include "core/writing/instance.h"
#include "utils/file_utils.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace varnel {

namespace {

// Relative to the instance and written with "/", because these texts serve both as paths and as
// the start of the labels.
constexpr std::string_view kPackmenuFolder = "packmenu/resources";
constexpr std::string_view kPackmenuArchive = "packmenu/resources.zip";
// "lang/en_us.json", "lang/zh_cn.json" below assets/<ns>/.
constexpr std::string_view kLanguageFiles[] = {kEnUsJson, kZhCnJson};

// Looks at the link itself, so a link with a missing target still counts as present and goes on to
// the link check instead of passing for an absent file.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Compares whole names exactly, case included.
void drop_skipped(std::vector<std::string>& namespaces, const std::vector<std::string>& skipped) {
  for (const std::string& own : skipped) std::erase(namespaces, own);
}

// The language files below <instance>/<folder>/assets/.
std::optional<InstanceLangPack> folder_pack(const fs::path& instance_dir, std::string_view folder, std::string name,
                                            std::string source, const std::vector<std::string>& skipped) {
  const std::string assets_label = std::string(folder) + "/assets";
  const fs::path assets = instance_dir / path_from_text(assets_label);
  std::error_code ec;
  // No assets folder means no pack, whereas an empty one gives a pack without files.
  if (!fs::is_directory(assets, ec)) return std::nullopt;
  InstanceLangPack pack{std::move(name), std::move(source), path_text(assets), {}};
  // Namespaces by folder name in byte order, so every system reads them alike.
  std::vector<std::string> namespaces;
  // The error-code forms keep the listing from throwing; an error ends it, and the namespaces
  // found so far are still used.
  for (fs::directory_iterator it(assets, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code ec2;
    // This follows links, so a linked namespace folder is listed too; the check on each file below
    // decides whether it may be read.
    if (it->is_directory(ec2)) namespaces.push_back(path_text(it->path().filename()));
  }
  std::sort(namespaces.begin(), namespaces.end());
  drop_skipped(namespaces, skipped);
  for (const std::string& ns : namespaces) {
    for (const std::string_view file : kLanguageFiles) {
      // `bytes` starts out as nothing and is set only by a successful read, which keeps an empty
      // file distinct from an unreadable one.
      InstanceLangFile f{ns, file == kEnUsJson, assets_label + "/" + ns + "/" + std::string(file), {}, {}};
      if (!exists_no_follow(instance_dir / path_from_text(f.label))) continue;
      // A link out of the instance is refused (with its WARNING).
      const std::optional<std::string> safe = instance::safe_relative(instance_dir, f.label);
      if (!safe) continue;
      try {
        f.bytes = read_whole_file(instance_dir / path_from_text(*safe));
      } catch (const std::exception& e) {
        // The failure stays with this file, and the remaining files are still read.
        f.error = e.what();
      }
      pack.files.push_back(std::move(f));
    }
  }
  return pack;
}

// The language files inside packmenu/resources.zip.
std::optional<InstanceLangPack> archive_pack(const fs::path& instance_dir, const std::vector<std::string>& skipped) {
  const fs::path archive = instance_dir / path_from_text(kPackmenuArchive);
  std::error_code ec;
  if (!fs::is_regular_file(archive, ec)) return std::nullopt;
  InstanceLangPack pack{"packmenu", "packmenu", path_text(archive), {}};
  const std::optional<std::string> safe = instance::safe_relative(instance_dir, kPackmenuArchive);
  // A refused archive gives no pack at all, unlike a refused file in a folder, which is merely
  // left out.
  if (!safe) return std::nullopt;
  try {
    ZipReader zip(instance_dir / path_from_text(*safe));
    // Candidates are gathered by index first and read after sorting, so dropped duplicates and
    // skipped namespaces are never decompressed.
    struct Found {
      std::string ns;
      bool english;
      std::size_t index;
    };
    std::vector<Found> found;
    for (std::size_t i = 0; i < zip.entries().size(); ++i) {
      const std::string_view name = zip.entries()[i].name;
      // assets/<ns>/lang/<file>, exactly: the game's resource paths are case-sensitive.
      if (!name.starts_with("assets/")) continue;
      // 7 is the length of "assets/". For "assets/foo/lang/en_us.json" the slash is then at 3, the
      // namespace is "foo" and the tail is "/lang/en_us.json".
      const std::string_view rest = name.substr(7);
      const std::size_t slash = rest.find('/');
      // Refuses names with nothing after the namespace and names with an empty namespace, such as
      // "assets//lang/en_us.json".
      if (slash == std::string_view::npos || slash == 0) continue;
      const std::string_view ns = rest.substr(0, slash);
      // The tail keeps its leading slash, hence the 1 + in the size test: 16 characters match the
      // 15 of "lang/en_us.json", while a deeper path such as "/x/lang/en_us.json" is too long.
      const std::string_view tail = rest.substr(slash);
      for (const std::string_view file : kLanguageFiles)
        if (tail.size() == 1 + file.size() && tail.ends_with(file))
          found.push_back(Found{std::string(ns), file == kEnUsJson, i});
    }
    // As for a folder: namespaces in byte order, English first; a name the
    // archive holds twice counts once (the first, as the game's reader).
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
      // Duplicates compare equal here, and the stable sort leaves them in directory order, so
      // std::unique keeps the earlier entry. true > false puts English first.
      return a.ns != b.ns ? a.ns < b.ns : a.english > b.english;
    });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const Found& a, const Found& b) { return a.ns == b.ns && a.english == b.english; }),
                found.end());
    for (const Found& f : found) {
      if (std::find(skipped.begin(), skipped.end(), f.ns) != skipped.end()) continue;
      InstanceLangFile file{f.ns, f.english,
                            std::string(kPackmenuArchive) + "!/" + std::string(zip.entries()[f.index].name), {}, {}};
      try {
        file.bytes = std::string(zip.read(f.index).view());
      } catch (const ZipEntryDataError& e) {
        // Damage within one entry is recorded on that file and the loop goes on; the other archive
        // errors reach the outer handler, which discards what was gathered.
        file.error = e.what();
      }
      pack.files.push_back(std::move(file));
    }
  } catch (const std::runtime_error& e) {
    // The archive itself (ZipArchiveError, ZipUnsupportedError; an entry's
    // own data error is that file's, above).
    pack.files.clear();
    // A single entry with no namespace stands for the whole archive, so the pack still reaches the
    // caller and carries the reason.
    pack.files.push_back(InstanceLangFile{{}, true, std::string(kPackmenuArchive), std::nullopt, e.what()});
  }
  return pack;
}

}  // namespace

// The order of the checks matters: without an archive the answer is no whatever the config says,
// and without the folder it is yes before the config is opened. An absent or unreadable config
// leaves the default, the folder.
bool packmenu_uses_archive(const fs::path& instance_dir) {
  std::error_code ec;
  if (!fs::is_regular_file(instance_dir / path_from_text(kPackmenuArchive), ec)) return false;
  if (!fs::is_directory(instance_dir / path_from_text(kPackmenuFolder), ec)) return true;
  // packmenu's config (Forge's old format, kept by its library):
  //   general {
  //       B:"Folder Pack"=true
  //   }
  // The folder is the default.
  const fs::path config = instance_dir / "config" / "packmenu.cfg";
  if (!fs::is_regular_file(config, ec)) return false;
  std::string text;
  try {
    text = read_whole_file(config);
  } catch (const std::exception&) {
    return false;
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    // Splitting at either character handles both line endings; CRLF only adds an empty line, which
    // matches no key.
    const std::size_t end = rest.find_first_of("\r\n");
    const std::string_view line = text::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The key is accepted with or without quotes, but otherwise exactly as spelled, with no space
    // before "=".
    for (const std::string_view key : {std::string_view("B:\"Folder Pack\"="), std::string_view("B:Folder Pack=")}) {
      if (!line.starts_with(key)) continue;
      // The first matching line decides. Only "false", in any letter case, selects the archive;
      // another value or an empty one means the folder.
      return text::ascii_lower(text::trim(line.substr(key.size()))) == "false";
    }
  }
  return false;
}

std::vector<InstanceLangPack> instance_language_packs(const fs::path& instance_dir,
                                                      const std::vector<std::string>& skipped) {
  std::vector<InstanceLangPack> packs;
  // Exactly one packmenu form is read, so its folder and archive never both contribute.
  std::optional<InstanceLangPack> packmenu = packmenu_uses_archive(instance_dir)
                                                 ? archive_pack(instance_dir, skipped)
                                                 : folder_pack(instance_dir, kPackmenuFolder, "packmenu", "packmenu", skipped);
  if (packmenu) packs.push_back(std::move(*packmenu));
  // Comes after packmenu because the position in the list is the rank, lowest first.
  if (auto kubejs = folder_pack(instance_dir, "kubejs", "KubeJS", "kubejs", skipped)) packs.push_back(std::move(*kubejs));
  return packs;
}

}  // namespace varnel
