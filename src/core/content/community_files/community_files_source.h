// The community packs' files that are neither language files nor guide
// books of the formats the books source plans (which stay the books
// source's, also when books are switched off): book folders of every other format (Mantle
// and Tinkers' books, Immersive Engineering's manual, Lavender, ...),
// translated textures and the like, for the namespaces the mods have. They
// are carried into the pack as they are, the top of the user's list first.
//
// A file marked Chinese by its path (a folder "zh_cn" or "_zh_cn", or a file
// named "zh_cn.<ext>") has an English counterpart at the same path with
// "en_us" (or, for "_zh_cn", without that folder). Where the community pack
// also holds that English file and the mods hold it too, a community English
// that differs from the mods' (line ends aside) means the translation was
// made for other English: the file is stale, left out and reported, and the
// next pack down the list may still give a fitting one. A Chinese file the
// mods ship themselves is never replaced. Files marked English are only
// compared, never carried.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/content/content_source.h"
#include "core/types.h"

namespace varnel {

// A file carried from a community pack is at most this large (textures of a
// few MB are the largest real ones).
inline constexpr std::uint64_t kMaxCommunityFileSize = 16ull << 20;

// How a path marks its language, and the path of its English counterpart.
struct LanguageMark {
  enum class Kind { none, english, chinese };
  Kind kind = Kind::none;
  // The English counterpart of a Chinese file; empty for other kinds.
  std::string english_path;
};
LanguageMark language_mark(std::string_view path);

class CommunityFilesSource : public ContentSource {
 public:
  bool claims(std::string_view entry_name, ArchiveKind kind) const override;
  std::unique_ptr<ArchiveRead> read(ZipReader& reader, const std::vector<std::size_t>& entries,
                                    ArchiveKind kind) const override;
  void merge(std::unique_ptr<ArchiveRead> read, const ArchiveName& archive,
             std::vector<UnreadableFile>& unreadable) override;
  void mods_read(const ModsRead& mods) override;
  // In path order; the files are moved out.
  std::vector<PackFile> pack_files() override;
  ContentCoverage coverage() const override;

 private:
  struct Carried {
    std::string bytes;
    std::string pack;
  };
  struct Stale {
    std::string path;
    std::string pack;
  };
  // The mods' English files by path (first in search order): a fingerprint
  // of their bytes with line ends dropped.
  std::unordered_map<std::string, std::string> mod_english_;
  std::unordered_set<std::string> mod_chinese_;  // Chinese files the mods ship
  std::unordered_set<std::string> namespaces_;   // fixed by mods_read()
  std::unordered_map<std::string, Carried> carried_;
  std::vector<Stale> stale_;
};

}  // namespace varnel
