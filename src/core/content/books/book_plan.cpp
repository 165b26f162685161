#include "core/content/books/book_plan.h"

#include <exception>
#include <utility>

#include "core/content/patchouli/patchouli.h"
#include "utils/text.h"

namespace varnel {

namespace {

// How the book texts are named in the AI stage's log lines and glossary.
constexpr std::string_view kBookTable = "books";

std::string number(std::size_t n) { return std::to_string(n); }

}  // namespace

void BookCounts::add(const BookCounts& o) {
  files += o.files;
  from_mod += o.from_mod;
  from_community += o.from_community;
  from_ai += o.from_ai;
  english += o.english;
  not_replaceable += o.not_replaceable;
  language_keys += o.language_keys;
  stale += o.stale;
  texts += o.texts;
  texts_translated += o.texts_translated;
}

BookPlan::BookPlan(const BookCollection& books, std::optional<int> pack_format, std::size_t max_part_chars) {
  for (const auto& [key, book] : books.patchouli) plan_patchouli(book, pack_format);
  for (const auto& [key, guide] : books.guides) plan_guide(guide, max_part_chars);
}

void BookPlan::add_unit(std::string key, std::string english, FormatCheck check, std::string member) {
  units_.push_back(Unit{std::move(key), std::move(english), check, ContentQueue::kNone, std::move(member)});
}

bool BookPlan::took_community_file(
    const std::vector<CommunityBookFile>* candidates, std::size_t row, std::string_view path, std::string target,
    const std::function<std::optional<std::string>(const std::string&)>& stale_reason) {
  if (!candidates) return false;
  bool stale = false;
  for (const CommunityBookFile& candidate : *candidates) {
    std::optional<std::string> reason;
    try {
      reason = stale_reason(candidate.bytes);
    } catch (const std::exception& e) {
      reason = e.what();
    }
    if (!reason) {
      taken_.push_back(PackFile{std::move(target), candidate.bytes});
      ++coverage_[row].counts.from_community;
      return true;
    }
    stale = true;
    coverage_[row].stale_files.push_back(StaleBookFile{std::string(path), candidate.pack, *reason});
  }
  if (stale) ++coverage_[row].counts.stale;
  return false;
}

void BookPlan::plan_patchouli(const PatchouliBook& book, std::optional<int> pack_format) {
  coverage_.push_back(BookCoverage{"patchouli", book.ns, book.id, {}, {}});
  const std::size_t row = coverage_.size() - 1;
  BookCounts& c = coverage_[row].counts;
  c.files = book.english.size() + book.data_english.size();
  if (book.flags.i18n) {
    // Its texts are language keys: the language files already carry them.
    c.language_keys = c.files;
    return;
  }
  c.not_replaceable = book.data_english.size();
  if (!book.translatable(pack_format)) {
    c.not_replaceable += book.english.size();
    return;
  }
  for (const auto& [path, file] : book.english) {
    if (book.mod_chinese.contains(path)) {
      ++c.from_mod;
      continue;
    }
    const std::optional<patchouli::FileKind> kind = patchouli::file_kind(path);
    if (file.unreadable || !kind || *kind == patchouli::FileKind::kTemplate) {
      ++c.english;
      continue;
    }
    patchouli::ParsedFile english;
    try {
      english = patchouli::parse_file(file.bytes);
    } catch (const std::exception&) {
      ++c.english;  // stage 1 read it; a file that no longer parses stays English
      continue;
    }
    if (took_community_file(book.community.find(path), row, path, patchouli_target_path(book, path),
                            [&](const std::string& bytes) {
                              return patchouli::stale_reason(english.value, patchouli::parse_file(bytes).value, *kind);
                            }))
      continue;
    Job job;
    job.row = row;
    job.target = patchouli_target_path(book, path);
    job.file_kind = *kind;
    job.first_unit = units_.size();
    const std::string prefix = "patchouli:" + book.ns + ":" + book.id + "/" + std::string(path) + "#";
    for (patchouli::TextMember& m : patchouli::text_members(english.value, *kind)) {
      if (text::is_blank(m.text)) continue;
      add_unit(prefix + m.path, std::move(m.text), &patchouli::format_difference, m.path);
    }
    job.units = units_.size() - job.first_unit;
    c.texts += job.units;
    job.file = std::move(english.value);
    jobs_.push_back(std::move(job));
  }
}

void BookPlan::plan_guide(const GuideMeGuide& guide, std::size_t max_part_chars) {
  coverage_.push_back(BookCoverage{"guideme", guide.ns, guide.folder, {}, {}});
  const std::size_t row = coverage_.size() - 1;
  BookCounts& c = coverage_[row].counts;
  c.files = guide.english.size();
  for (const auto& [path, file] : guide.english) {
    if (guide.mod_chinese.contains(path)) {
      ++c.from_mod;
      continue;
    }
    std::optional<guideme::Page> english;
    if (!file.unreadable) {
      try {
        english.emplace(file.bytes);
      } catch (const std::exception&) {
      }
    }
    if (!english) {
      ++c.english;
      continue;
    }
    if (took_community_file(
            guide.community.find(path), row, path, guide_target_path(guide, path),
            [&](const std::string& bytes) { return guideme::stale_reason(*english, guideme::Page(bytes), path); }))
      continue;
    Job job;
    job.row = row;
    job.target = guide_target_path(guide, path);
    job.guide = true;
    job.first_unit = units_.size();
    const std::string prefix = "guideme:" + guide.ns + ":" + guide.folder + "/" + std::string(path) + "#";
    if (english->title() && !text::is_blank(*english->title())) {
      job.has_title = true;
      add_unit(prefix + "title", *english->title(), &guideme::format_difference);
    }
    job.split = guideme::split_body(english->body(), max_part_chars);
    for (std::size_t i = 0; i < job.split.parts.size(); ++i)
      add_unit(prefix + "part" + number(i), job.split.parts[i], &guideme::format_difference);
    job.units = units_.size() - job.first_unit;
    c.texts += job.units;
    job.page = std::move(english);
    jobs_.push_back(std::move(job));
  }
}

void BookPlan::queue_texts(ContentQueue& queue) {
  // The texts move into the queue: the units keep only what files() needs.
  for (Unit& u : units_)
    u.handle = queue.add(kBookTable, std::exchange(u.key, {}), std::exchange(u.english, {}), u.check);
}

std::vector<PackFile> BookPlan::files(const ContentQueue& queue) {
  std::vector<PackFile> out = std::move(taken_);
  taken_.clear();
  // The answer of unit u, when it came back translated.
  const auto answer = [&](std::size_t u) -> const std::string* {
    const ContentQueue::Handle h = units_[u].handle;
    return h < queue.size() && queue.translated(h) ? &queue.text(h) : nullptr;
  };
  for (Job& job : jobs_) {
    BookCounts& c = coverage_[job.row].counts;
    std::size_t done = 0;
    try {
      if (job.guide) {
        std::optional<std::string> title;
        std::vector<std::string> parts = job.split.parts;
        // The title's unit (when the page has one) comes first, then one per part.
        const std::size_t first_part = job.has_title ? 1 : 0;
        for (std::size_t k = 0; k < job.units; ++k) {
          const std::string* a = answer(job.first_unit + k);
          if (!a) continue;
          ++done;
          if (k < first_part) title = *a;
          else parts[k - first_part] = *a;
        }
        if (done) out.push_back(PackFile{job.target, job.page->translated(title, guideme::join_body(job.split, parts))});
      } else {
        OrderedMap<std::string> translations;
        for (std::size_t k = 0; k < job.units; ++k) {
          const std::size_t u = job.first_unit + k;
          if (const std::string* a = answer(u)) {
            ++done;
            translations.set(units_[u].member, *a);
          }
        }
        if (done)
          out.push_back(PackFile{
              job.target, patchouli::file_text(patchouli::with_translations(std::move(job.file), job.file_kind,
                                                                            translations))});
      }
    } catch (const std::exception&) {
      done = 0;  // a text that cannot be written (not UTF-8): the file stays English
    }
    c.texts_translated += done;
    if (done) ++c.from_ai;
    else ++c.english;
  }
  jobs_.clear();
  return out;
}

std::optional<std::string> BookPlan::summary_line() const {
  if (coverage_.empty()) return std::nullopt;
  BookCounts t;
  for (const BookCoverage& row : coverage_) t.add(row.counts);
  std::string line = "指南书：" + number(coverage_.size()) + " 本，共 " + number(t.files) + " 个文件；模组自带 " +
                     number(t.from_mod) + "，社区汉化 " + number(t.from_community) + "，AI 翻译 " + number(t.from_ai) +
                     "，保持英文 " + number(t.english) + "，无法由资源包替换 " + number(t.not_replaceable) +
                     "，使用语言键 " + number(t.language_keys);
  if (t.stale) line += "；社区汉化已过时 " + number(t.stale) + " 个";
  return line + "。";
}

}  // namespace varnel
