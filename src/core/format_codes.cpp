#include "core/format_codes.h"

#include <algorithm>
#include <vector>

#include <spdlog/fmt/fmt.h>

#include "utils/text.h"

namespace varnel {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Java format specifiers: %[index$][flags][width][.precision]conversion, and %%.
// The space flag is left out on purpose: "50% of" would otherwise count as
// "% o", and prose percent signs are far more common than that flag.
std::vector<std::string> java_specifiers(std::string_view s) {
  static constexpr std::string_view kConversions = "bBhHsScCdoxXeEfgGaAn%";
  static constexpr std::string_view kFlags = "-#+0,(<";
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    std::size_t j = i + 1;
    std::size_t k = j;
    while (k < s.size() && is_digit(s[k])) ++k;
    if (k > j && k < s.size() && s[k] == '$') j = k + 1;  // argument index
    while (j < s.size() && kFlags.find(s[j]) != std::string_view::npos) ++j;
    while (j < s.size() && is_digit(s[j])) ++j;  // width
    if (j + 1 < s.size() && s[j] == '.' && is_digit(s[j + 1])) {
      ++j;
      while (j < s.size() && is_digit(s[j])) ++j;
    }
    if (j >= s.size()) continue;
    std::size_t end = 0;
    if ((s[j] == 't' || s[j] == 'T') && j + 1 < s.size() && is_ascii_letter(s[j + 1])) {
      end = j + 2;  // date/time conversion
    } else if (kConversions.find(s[j]) != std::string_view::npos) {
      end = j + 1;
    } else {
      continue;
    }
    out.emplace_back(s.substr(i, end - i));
    i = end - 1;
  }
  return out;
}

// The formatting codes after each §, in order (letters in lower case: the
// game reads §A as §a).
std::vector<std::string> section_codes(std::string_view s) {
  static constexpr std::string_view kSection = "\xC2\xA7";
  std::vector<std::string> out;
  for (std::size_t pos = s.find(kSection); pos != std::string_view::npos; pos = s.find(kSection, pos)) {
    pos += kSection.size();
    std::string code = "§";
    if (pos < s.size()) {
      const std::size_t start = pos;
      text::decode_one(s, pos);
      code += text::ascii_lower(s.substr(start, pos - start));
    }
    out.push_back(std::move(code));
  }
  return out;
}

std::size_t line_breaks(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n') ++n;
    else if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') ++n, ++i;
  }
  return n;
}

// {0}, {1,number,#}: MessageFormat-style placeholders.
std::vector<std::string> brace_placeholders(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '{' || i + 1 >= s.size() || !is_digit(s[i + 1])) continue;
    std::size_t j = i + 1;
    while (j < s.size() && is_digit(s[j])) ++j;
    if (j < s.size() && s[j] == ',') j = s.find_first_of("{}", j);
    if (j == std::string_view::npos || j >= s.size() || s[j] != '}') continue;
    out.emplace_back(s.substr(i, j + 1 - i));
    i = j;
  }
  return out;
}

// $(item), $(l:page), $(): book-style macros.
std::vector<std::string> dollar_placeholders(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = s.find("$("); i != std::string_view::npos; i = s.find("$(", i)) {
    const std::size_t close = s.find_first_of("()", i + 2);
    if (close == std::string_view::npos || s[close] != ')') {
      i += 2;
      continue;
    }
    out.emplace_back(s.substr(i, close + 1 - i));
    i = close + 1;
  }
  return out;
}

// <b>, </b>, <br/>, <item:minecraft:stone>: a "<" followed by a letter or "/".
std::vector<std::string> tags(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i + 1)) {
    if (i + 1 >= s.size() || !(is_ascii_letter(s[i + 1]) || s[i + 1] == '/')) continue;
    const std::size_t close = s.find_first_of("<>", i + 1);
    if (close == std::string_view::npos || s[close] != '>') continue;
    out.emplace_back(s.substr(i, close + 1 - i));
    i = close;
  }
  return out;
}

}  // namespace

std::string code_list_text(const std::vector<std::string>& codes) {
  std::string out;
  for (const auto& c : codes) {
    if (!out.empty()) out += ' ';
    out += c;
  }
  return out.empty() ? "无" : out;
}

void CodeDifferences::compare(std::string_view what, std::vector<std::string> english,
                              std::vector<std::string> translation, bool ordered) {
  const auto differ = [&] {
    if (ordered) return english != translation;
    std::vector<std::string> a = english, b = translation;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a != b;
  };
  if (!differ()) return;
  // Shown as they stand in the texts when order matters, sorted otherwise.
  if (!ordered) {
    std::sort(english.begin(), english.end());
    std::sort(translation.begin(), translation.end());
  }
  problems_.push_back(fmt::format("{}: 原文 [{}]，译文 [{}]", what, code_list_text(english), code_list_text(translation)));
}

void CodeDifferences::compare_count(std::string_view what, std::size_t english, std::size_t translation) {
  if (english != translation) problems_.push_back(fmt::format("{}: 原文 {}，译文 {}", what, english, translation));
}

void CodeDifferences::add(const std::optional<std::string>& problem) {
  if (problem) problems_.push_back(*problem);
}

std::optional<std::string> CodeDifferences::text() const {
  if (problems_.empty()) return std::nullopt;
  std::string out;
  for (const auto& p : problems_) {
    if (!out.empty()) out += "；";
    out += p;
  }
  return out;
}

std::optional<std::string> format_code_difference(std::string_view english,
                                                  std::string_view translation) {
  CodeDifferences d;
  d.compare("格式说明符", java_specifiers(english), java_specifiers(translation), false);
  d.compare("§ 格式代码", section_codes(english), section_codes(translation), true);
  d.compare_count("换行数", line_breaks(english), line_breaks(translation));
  d.compare("{n} 占位符", brace_placeholders(english), brace_placeholders(translation), false);
  d.compare("$(...) 占位符", dollar_placeholders(english), dollar_placeholders(translation), false);
  d.compare("<标签>", tags(english), tags(translation), false);
  return d.text();
}

}  // namespace varnel
