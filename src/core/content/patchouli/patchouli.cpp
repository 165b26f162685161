/*
 * Reads Patchouli guide book JSON, lists the texts in it that get translated, writes translations
 * back into the same places and judges whether an existing translation still fits. for_each_text
 * is the one walk that decides which members are text and what path names each; text_members,
 * with_translations and stale_reason all go through it, so a path listed by the first finds the
 * same member in the second. The formatting code functions work on single strings and know nothing
 * of the JSON. The functions share no state and return their results by value.
 */
#include "core/content/patchouli/patchouli.h"

#include "core/format_codes.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/reading/lang_files.h"
#include "utils/text.h"

namespace varnel::patchouli {

namespace {

// A book's own page types are written "patchouli:text" or just "text"; a
// type of any other namespace is a mod's own page (or a template).
std::string_view own_page_type(const json::Value& page) {
  // The result is a view into the string inside `page`, so it holds only while that member is left
  // alone. A missing type, a type that is no string and a foreign one such as "mymod:text" all
  // give an empty view, which matches none of the types is_page_text asks for, leaving only text
  // and title.
  const json::Object* object = page.if_object();
  const json::Value* type = object ? object->find("type") : nullptr;
  const std::string* name = type ? type->if_string() : nullptr;
  if (!name) return {};
  std::string_view t = *name;
  constexpr std::string_view kPrefix = "patchouli:";
  if (t.starts_with(kPrefix)) return t.substr(kPrefix.size());
  if (t.find(':') != std::string_view::npos) return {};
  return t;
}

// Whether a member of a page of this type is read by the player: text and
// title on every page, name on multiblock and entity pages, link_text on
// link pages.
bool is_page_text(std::string_view type, std::string_view member) {
  if (member == "text" || member == "title") return true;
  if (member == "name") return type == "multiblock" || type == "entity";
  if (member == "link_text") return type == "link";
  return false;
}

// Calls visit(path, value) for every text member of the file, in document
// order; `value` is a string. V is json::Value or const json::Value.
template <class V, class Visit>
void for_each_text(V& file, FileKind kind, Visit&& visit) {
  if (kind == FileKind::kTemplate || !file.is_object()) return;
  for (auto& [name, value] : file.as_object()) {
    if (kind == FileKind::kCategory) {
      if ((name == "name" || name == "description") && value.is_string()) visit(std::string(name), value);
      continue;
    }
    if (name == "name" && value.is_string()) {
      visit(std::string(name), value);
    } else if (name == "pages" && value.is_array()) {
      auto& pages = value.as_array();
      for (std::size_t i = 0; i < pages.size(); ++i) {
        // The index counts skipped elements too, so "pages[2].text" means the third element
        // whatever the others hold. first_difference builds the same spelling for its own paths;
        // the two must change together.
        const std::string at = "pages[" + std::to_string(i) + "]";
        auto& page = pages[i];
        if (page.is_string()) {
          visit(at, page);  // a bare string is a text page
          continue;
        }
        if (!page.is_object()) continue;
        const std::string_view type = own_page_type(page);
        for (auto& [member, member_value] : page.as_object()) {
          // The visitor may overwrite the member's value during this loop. `type`, a view into the
          // page's "type" string, stays valid because is_page_text accepts no member of that name.
          if (member_value.is_string() && is_page_text(type, member)) visit(at + "." + std::string(member), member_value);
        }
      }
    }
  }
}

std::string member_path(const std::string& parent, std::string_view name) {
  return parent.empty() ? std::string(name) : parent + "." + std::string(name);
}

// The first difference between the English and the Chinese value at `path`,
// text members (`texts`) only required to be text in the Chinese file.
std::optional<std::string> first_difference(const json::Value& en, const json::Value& zh, const std::string& path,
                                            const std::set<std::string>& texts) {
  // Comes before the kind of the English value is looked at, so a text never reaches the value
  // comparison at the end. The paths come from the English file alone; a text missing altogether
  // from the Chinese one is reported a level up, by its parent object or array.
  if (texts.count(path)) {
    if (zh.is_string()) return std::nullopt;
    return "译文的 " + path + " 不是文本";
  }
  if (const json::Object* en_object = en.if_object()) {
    const json::Object* zh_object = zh.if_object();
    if (!zh_object) return "成员 " + (path.empty() ? std::string("(顶层)") : path) + " 的类型不同";
    for (const auto& [name, value] : *en_object) {
      const json::Value* other = zh_object->find(name);
      if (!other) return "译文缺少成员 " + member_path(path, name);
      if (auto d = first_difference(value, *other, member_path(path, name), texts)) return d;
    }
    // The loop above shows that each English member exists in the Chinese file; this one catches
    // the reverse, a member the English file does not have.
    for (const auto& [name, value] : *zh_object) {
      if (!en_object->contains(name)) return "译文多出成员 " + member_path(path, name);
    }
    return std::nullopt;
  }
  if (const json::Array* en_array = en.if_array()) {
    const json::Array* zh_array = zh.if_array();
    if (!zh_array) return "成员 " + path + " 的类型不同";
    if (en_array->size() != zh_array->size())
      return path + " 的元素个数不同（英文 " + std::to_string(en_array->size()) + "，译文 " +
             std::to_string(zh_array->size()) + "）";
    for (std::size_t i = 0; i < en_array->size(); ++i) {
      if (auto d = first_difference((*en_array)[i], (*zh_array)[i], path + "[" + std::to_string(i) + "]", texts))
        return d;
    }
    return std::nullopt;
  }
  // Numbers that do not compare equal as they stand get a second try as doubles, so 1 against 1.0
  // passes. When either has no double value, the pair counts as different.
  if (en.is_number() && zh.is_number()) {
    if (en == zh) return std::nullopt;
    const auto a = en.as_double(), b = zh.as_double();
    if (a && b && *a == *b) return std::nullopt;
  } else if (en == zh) {
    return std::nullopt;
  }
  return "成员 " + path + " 的值不同";
}


bool is_true(const json::Object& object, std::string_view name) {
  const json::Value* v = object.find(name);
  if (!v) return false;
  // A real boolean decides at once. Of the other kinds only a string can still give true, in any
  // letter case ("TRUE" too); a number such as 1 ends as false.
  if (v->is_bool()) return v->as_bool();
  // The game's reader takes "true" in quotes for a flag as well.
  if (const std::string* s = v->if_string()) return text::ascii_lower(*s) == "true";
  return false;
}

}  // namespace

BookFlags book_flags(const json::Value& book_json) {
  const json::Object* object = book_json.if_object();
  if (!object) return {};
  return BookFlags{is_true(*object, "i18n"), is_true(*object, "use_resource_pack")};
}

std::vector<std::string> book_json_texts(const json::Value& book_json) {
  std::vector<std::string> out;
  const json::Object* object = book_json.if_object();
  if (!object) return out;
  for (const char* member : {"name", "landing_text", "subtitle"}) {
    const json::Value* v = object->find(member);
    if (v && v->is_string() && !v->as_string().empty()) out.push_back(v->as_string());
  }
  return out;
}

BookFlags read_book_flags(std::string_view bytes) { return book_flags(parse_file(bytes).value); }

bool read_from_resource_packs(Root where, const BookFlags& flags, std::optional<int> pack_format) {
  // Contents under data/ are settled before the format is looked at. For assets/ the flag matters
  // only in formats 7 to 14: format 9 without use_resource_pack gives false, format 15 gives true
  // either way.
  if (where == Root::kData) return false;
  if (!pack_format) return true;
  const int f = *pack_format;
  if (f <= 3) return true;   // 1.12.2
  if (f <= 6) return false;  // 1.14 - 1.16: contents from data/ only
  if (f < 15) return flags.use_resource_pack;  // 1.17 - 1.19
  return true;               // 1.20 on
}

std::optional<FileKind> file_kind(std::string_view path) {
  // Only what stands before the first slash counts, so "entries/a/b.json" is an entry, while
  // "entries.json" (no slash) and "/entries/a.json" (empty first folder) have no kind. Case
  // matters.
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view folder = path.substr(0, slash);
  if (folder == "categories") return FileKind::kCategory;
  if (folder == "entries") return FileKind::kEntry;
  if (folder == "templates") return FileKind::kTemplate;
  return std::nullopt;
}

ParsedFile parse_file(std::string_view bytes) {
  JsonLangRead read = read_json_lang(bytes, true);
  return ParsedFile{json::Value(std::move(read.table)), read.lenient_at};
}

std::vector<TextMember> text_members(const json::Value& file, FileKind kind) {
  std::vector<TextMember> out;
  for_each_text(file, kind, [&](std::string path, const json::Value& value) {
    out.push_back(TextMember{std::move(path), value.as_string()});
  });
  return out;
}

json::Value with_translations(json::Value file, FileKind kind, const OrderedMap<std::string>& translations) {
  // The walk assigns to values that exist and adds or removes no member, so the order of members
  // is kept and the loops over them stay valid. An empty translation still replaces the text; only
  // a path absent from the map leaves it as it was.
  for_each_text(file, kind, [&](const std::string& path, json::Value& value) {
    if (const std::string* t = translations.find(path)) value = json::Value(*t);
  });
  return file;
}

std::string file_text(const json::Value& file) { return json::to_pretty_text(file, text::kLineEnding, 2); }

std::optional<std::string> stale_reason(const json::Value& english, const json::Value& chinese, FileKind kind) {
  // With English {"name": "A", "sortnum": 1} the set holds just "name", so a Chinese file with
  // another name fits, but one with sortnum 2 is reported as having a different value there.
  std::set<std::string> texts;
  for_each_text(english, kind, [&](std::string path, const json::Value&) { texts.insert(std::move(path)); });
  return first_difference(english, chinese, "", texts);
}

// Scans from left to right and steps past each code whole, so its inside is not searched again:
// "a/$(br)b/$" gives "$(br)" and then "/$".
std::vector<std::string> formatting_codes(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    if (s.compare(i, 2, "$(") == 0) {
      // Up to the next ")"; a "(" first means no code starts here.
      const std::size_t close = s.find_first_of("()", i + 2);
      if (close != std::string_view::npos && s[close] == ')') {
        out.emplace_back(s.substr(i, close + 1 - i));
        i = close + 1;
      } else {
        // Skips the "$(" alone, so what follows is still searched: "$(a$(br)" gives one code,
        // "$(br)".
        i += 2;
      }
    } else if (s.compare(i, 2, "/$") == 0 && s.compare(i + 1, 2, "$(") != 0) {
      out.emplace_back("/$");
      i += 2;
    } else if (s.compare(i, 4, "<br>") == 0) {
      out.emplace_back("<br>");
      i += 4;
    } else {
      ++i;
    }
  }
  return out;
}

std::optional<std::string> format_difference(std::string_view english, std::string_view translation) {
  const std::vector<std::string> en = formatting_codes(english), tr = formatting_codes(translation);
  if (en == tr) return std::nullopt;
  // Sorted copies tell a missing or extra code from a mere change of order, while the messages
  // list the codes as they stand in each text. "$(br)$()" against "$()$(br)" differs in order
  // only.
  std::vector<std::string> en_sorted = en, tr_sorted = tr;
  std::sort(en_sorted.begin(), en_sorted.end());
  std::sort(tr_sorted.begin(), tr_sorted.end());
  if (en_sorted != tr_sorted) return "格式代码: 原文 [" + code_list_text(en) + "]，译文 [" + code_list_text(tr) + "]";
  return "格式代码顺序: 原文 [" + code_list_text(en) + "]，译文 [" + code_list_text(tr) + "]";
}

bool looks_like_language_key(std::string_view text) {
  if (text.empty() || text.find('.') == std::string_view::npos) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' ||
                    c == ':' || c == '/';
    if (!ok) return false;
  }
  // A lower-case word ending a sentence, such as "done.", has a dot and passes the character
  // check; the dot at its edge is what rules it out.
  return text.front() != '.' && text.back() != '.';
}

}  // namespace varnel::patchouli
