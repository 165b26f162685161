/*
 * Carries guide books from archive entries to finished pack files, leaving parsing, merging and
 * planning to the helpers of books.h and book_plan.h. Mod archives have to be merged before
 * mods_read(), which derives from them the filter that claims() applies to community packs. plan()
 * then turns the collection into a plan, whose texts go out through queue_texts() and come back in
 * take_answers().
 */
#include "core/content/books/books_source.h"

#include <utility>

#include "core/reading/zip_reader.h"
#include "utils/logger_setup.h"

namespace varnel {

namespace {

struct BookFilesRead : ArchiveRead {
  std::vector<BookFileRead> files;
};

}  // namespace

bool BooksSource::claims(std::string_view entry_name, ArchiveKind kind) const {
  const std::optional<BookEntryName> book = classify_book_entry(entry_name);
  if (!book) return false;
  if (kind == ArchiveKind::mod) return true;
  // Until mods_read() has run, and afterwards when no book can use a pack's files, wants_ is empty
  // and every pack entry is refused.
  return wants_ && (*wants_)(*book);
}

std::unique_ptr<ArchiveRead> BooksSource::read(ZipReader& reader, const std::vector<std::size_t>& entries,
                                               ArchiveKind kind) const {
  std::vector<std::pair<std::size_t, BookEntryName>> named;
  named.reserve(entries.size());
  for (const std::size_t i : entries)
    if (auto book = classify_book_entry(reader.entries()[i].name)) named.emplace_back(i, std::move(*book));
  auto out = std::make_unique<BookFilesRead>();
  out->files = read_book_files(reader, named, kind == ArchiveKind::community_pack);
  return out;
}

void BooksSource::merge(std::unique_ptr<ArchiveRead> read, const ArchiveName& archive,
                        std::vector<UnreadableFile>& unreadable) {
  // A null or foreign result casts to null and is ignored.
  auto* files = dynamic_cast<BookFilesRead*>(read.get());
  if (!files || files->files.empty()) return;
  if (archive.kind == ArchiveKind::mod) {
    merge_mod_book_files(books_, archive.display, archive.label, std::move(files->files), unreadable);
    return;
  }
  const std::size_t taken =
      merge_pack_book_files(books_, archive.display, archive.label, std::move(files->files), &unreadable);
  if (taken > 0) log::info("从 " + archive.display + " 加载了 " + std::to_string(taken) + " 个书籍译文文件。");
}

void BooksSource::mods_read(const ModsRead&) {
  if (auto line = book_summary_line(books_)) log::info(*line);
  wants_.emplace(books_);
  if (wants_->empty()) wants_.reset();
}

void BooksSource::plan(const ContentPlanContext& context) {
  if (books_.empty()) return;
  plan_ = BookPlan(books_, context.pack_format, context.max_part_chars);
  // The collection is dropped once planned, so anything merged later would not reach plan_.
  books_ = {};
}

void BooksSource::queue_texts(ContentQueue& queue) { plan_.queue_texts(queue); }

void BooksSource::take_answers(ContentQueue& queue) {
  files_ = plan_.files(queue);
  if (const auto line = plan_.summary_line()) log::info(*line);
}

}  // namespace varnel
