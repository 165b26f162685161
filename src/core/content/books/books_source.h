// The guide books of the mods as a content source: Patchouli books and
// GuideME guides in the mod jars, the community packs' Chinese files for
// them, each file planned (the mod's Chinese, a fitting community file, or
// the AI), and the translated files written into the pack. One source for
// both formats: they share the plan, the community files' rules and one
// table of the report.
#pragma once

#include <optional>

#include "core/content/books/book_plan.h"
#include "core/content/books/books.h"
#include "core/content/content_source.h"

namespace varnel {

class BooksSource : public ContentSource {
 public:
  bool claims(std::string_view entry_name, ArchiveKind kind) const override;
  std::unique_ptr<ArchiveRead> read(ZipReader& reader, const std::vector<std::size_t>& entries,
                                    ArchiveKind kind) const override;
  void merge(std::unique_ptr<ArchiveRead> read, const ArchiveName& archive,
             std::vector<UnreadableFile>& unreadable) override;
  // Logs what the mods hold and fixes which books a pack's files may be for.
  void mods_read(const ModsRead& mods) override;
  void plan(const ContentPlanContext& context) override;
  void queue_texts(ContentQueue& queue) override;
  // Also logs what the pack carries of the books.
  void take_answers(ContentQueue& queue) override;
  std::vector<PackFile> pack_files() override { return std::move(files_); }
  ContentCoverage coverage() const override { return books_coverage(plan_.coverage()); }

  // What stage 1 collected (until plan() lets it go).
  const BookCollection& collection() const { return books_; }
  const BookPlan& book_plan() const { return plan_; }

 private:
  BookCollection books_;
  std::optional<BookWants> wants_;  // fixed by mods_read(); nothing: no book a pack can add to
  BookPlan plan_;
  std::vector<PackFile> files_;
};

}  // namespace varnel
