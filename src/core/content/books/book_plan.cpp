#include "core/content/books/book_plan.h"

#include <cstdio>
#include <exception>
#include <initializer_list>
#include <utility>

#include "core/content/patchouli/patchouli.h"
#include "utils/text.h"

namespace varnel {

namespace {

// How the book texts are named in the AI stage's log lines and glossary.
constexpr std::string_view kBookTable = "books";

std::string number(std::size_t n) { return std::to_string(n); }

}  // namespace

namespace {

// Every count of a book, once: its name in the report's JSON, its label on
// the page, and whether the page's table shows it and the first report
// version has it. The sums, the rows, the columns and the old JSON member
// all come from this list.
struct BookField {
  const char* key;
  const char* label;
  std::size_t BookCounts::*member;
  bool on_page;
  bool in_first_version;
};
constexpr BookField kBookFields[] = {
    {"files", "文件", &BookCounts::files, true, true},
    {"from_mod", "模组自带", &BookCounts::from_mod, true, true},
    {"from_community", "社区汉化", &BookCounts::from_community, true, true},
    {"stale_community", "社区汉化已过时", &BookCounts::stale, true, true},
    {"from_ai", "AI 翻译", &BookCounts::from_ai, true, true},
    {"english", "保持英文", &BookCounts::english, true, true},
    {"not_replaceable", "无法由资源包替换", &BookCounts::not_replaceable, true, true},
    {"language_keys", "使用语言键", &BookCounts::language_keys, true, true},
    {"texts", "文本", &BookCounts::texts, false, true},
    {"texts_translated", "已翻译文本", &BookCounts::texts_translated, false, true},
    {"texts_left_english", "已写入文件中的英文文本", &BookCounts::texts_left_english, true, false},
};

}  // namespace

void BookCounts::add(const BookCounts& o) {
  for (const BookField& f : kBookFields) this->*f.member += o.*f.member;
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
      // A book with "i18n" looks its texts up as language keys; the
      // language files carry those. Its literal texts are shown as they are
      // (and Patchouli reads a zh_cn file of the book whatever "i18n" says),
      // so they are translated like any book's.
      if (book.flags.i18n && patchouli::looks_like_language_key(m.text)) continue;
      add_unit(prefix + m.path, std::move(m.text), &patchouli::format_difference, m.path);
    }
    job.units = units_.size() - job.first_unit;
    if (job.units == 0 && book.flags.i18n) {
      ++c.language_keys;  // nothing but keys: the language files give it in Chinese
      continue;
    }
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
    if (done) c.texts_left_english += job.units - done;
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

namespace {

// Files of language-key books and contents only the mod can give are not
// the pack's to translate: they count neither for nor against a mod.
std::size_t replaceable_files(const BookCounts& c) { return c.files - c.language_keys - c.not_replaceable; }
std::size_t chinese_files(const BookCounts& c) { return c.from_mod + c.from_community + c.from_ai; }

CoverageRow book_row(const BookCounts& c) {
  CoverageRow row;
  for (const BookField& f : kBookFields) row.values.push_back(c.*f.member);
  row.share_total = replaceable_files(c);
  row.share_chinese = chinese_files(c);
  row.no_share_text = c.language_keys ? "语言键" : "无法替换";
  const std::string parts = counts_text({{"模组自带", c.from_mod},
                                         {"社区汉化", c.from_community},
                                         {"AI 翻译", c.from_ai},
                                         {"保持英文", c.english},
                                         {"无法由资源包替换", c.not_replaceable},
                                         {"使用语言键", c.language_keys},
                                         {"社区汉化已过时", c.stale},
                                         {"已写入文件中保持英文的文本", c.texts_left_english}});
  row.detail = number(c.files) + " 个文件" + (parts.empty() ? std::string() : "：" + parts);
  return row;
}

json::Object book_counts_object(const BookCounts& c) {
  json::Object o;
  for (const BookField& f : kBookFields)
    if (f.in_first_version) o.set(f.key, c.*f.member);
  return o;
}

}  // namespace

ContentCoverage books_coverage(const std::vector<BookCoverage>& books) {
  ContentCoverage out;
  out.id = "books";
  out.title = "指南书";
  out.row_label = "书";
  for (const BookField& f : kBookFields) out.columns.push_back({f.key, f.label, f.on_page});
  BookCounts t;
  json::Array v1_rows;
  for (const BookCoverage& b : books) {
    t.add(b.counts);
    CoverageRow row = book_row(b.counts);
    row.ns = b.ns;
    row.name = b.book;
    row.kind = b.kind == "guideme" ? "GuideME" : "Patchouli";
    json::Object o;
    o.set("kind", b.kind);
    o.set("namespace", b.ns);
    o.set("book", b.book);
    for (auto& [name, value] : book_counts_object(b.counts)) o.set(name, std::move(value));
    json::Array stale;
    for (const StaleBookFile& f : b.stale_files) {
      row.stale_files.push_back({f.path, f.pack, f.reason});
      json::Object s;
      s.set("path", f.path);
      s.set("pack", f.pack);
      s.set("reason", f.reason);
      stale.emplace_back(std::move(s));
    }
    o.set("stale_files", std::move(stale));
    v1_rows.emplace_back(std::move(o));
    out.rows.push_back(std::move(row));
  }
  json::Object v1;
  v1.set("totals", book_counts_object(t));
  v1.set("books", std::move(v1_rows));
  out.v1_member = "books";
  out.v1_value = json::Value(std::move(v1));
  if (books.empty()) return out;

  out.totals = book_row(t);
  char line[512];
  std::snprintf(line, sizeof line,
                "指南书: %zu 本, 共 %zu 个文件; 模组自带 %zu, 社区汉化包 %zu, AI 翻译 %zu, 保留英文 %zu, "
                "无法由资源包替换 %zu, 使用语言键 %zu",
                books.size(), t.files, t.from_mod, t.from_community, t.from_ai, t.english, t.not_replaceable,
                t.language_keys);
  out.summary_line = line;
  // A file with one translated text is written and counted as translated;
  // the lines that stayed English in it must not go unmentioned.
  if (t.texts_left_english)
    out.summary_line += "; 已写入的文件中仍有 " + number(t.texts_left_english) + " 段英文文本";
  const std::string parts = counts_text({{"模组自带", t.from_mod},
                                         {"社区汉化", t.from_community},
                                         {"AI 翻译", t.from_ai},
                                         {"保持英文", t.english},
                                         {"社区汉化已过时", t.stale}});
  std::string window = "指南书 " + number(books.size()) + " 本：" + number(chinese_files(t)) + "/" +
                       number(replaceable_files(t)) + " 个文件有中文";
  if (!parts.empty()) window += "（" + parts + "）";
  std::string others;
  if (t.language_keys) others += number(t.language_keys) + " 个使用语言键";
  if (t.not_replaceable) others += (others.empty() ? "" : "、") + number(t.not_replaceable) + " 个无法由资源包替换";
  if (!others.empty()) window += "；另有 " + others;
  if (t.texts_left_english) window += "；已写入的文件中仍有 " + number(t.texts_left_english) + " 段文本保持英文";
  out.window_lines.push_back(std::move(window));
  return out;
}

}  // namespace varnel
