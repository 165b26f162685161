#include "core/glossary.h"

#include <algorithm>
#include <map>

#include "utils/logger_setup.h"
#include "utils/text.h"

namespace varnel {

namespace {

constexpr std::string_view kNamePrefixes[] = {"item.",  "block.", "entity.",    "effect.", "enchantment.",
                                              "fluid.", "biome.", "itemGroup.", "tile."};

bool word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

std::string lower(std::string_view s) { return text::ascii_lower(s); }

}  // namespace

bool is_name_key(std::string_view key, bool lang_format) {
  for (std::string_view p : kNamePrefixes)
    if (key.starts_with(p)) return true;
  return lang_format && key.ends_with(".name");
}

bool is_term_english(std::string_view english) {
  const std::string_view t = text::trim(english);
  if (t.empty() || term_words(t).empty()) return false;
  // A name made from format codes or placeholders ("%s Block", "§6Gold") is
  // a template, not a name to hold a translator to.
  if (t.find_first_of("%{}$<>\\\n") != std::string_view::npos || t.find("\xC2\xA7") != std::string_view::npos)
    return false;
  std::size_t words = 0;
  bool in_word = false;
  for (unsigned char c : t) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words <= 5;
}

std::vector<std::string> term_words(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (word_byte(c)) {
      word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (c == '\'' && !word.empty() && i + 1 < s.size() && word_byte(static_cast<unsigned char>(s[i + 1]))) {
      word += '\'';
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

Term& Glossary::put(std::string_view english, std::string_view chinese, TermSource source) {
  const std::string key = lower(text::trim(english));
  if (auto it = by_english_.find(key); it != by_english_.end()) {
    Term& t = terms_[it->second];
    t.chinese = std::string(chinese);
    t.source = source;
    return t;
  }
  const std::size_t index = terms_.size();
  terms_.push_back(Term{std::string(text::trim(english)), std::string(chinese), source});
  words_.push_back(term_words(english));
  by_english_.emplace(key, index);
  if (!words_.back().empty()) by_first_word_[words_.back().front()].push_back(index);
  return terms_.back();
}

void Glossary::add_trusted(const std::vector<TermCandidate>& candidates) {
  struct Choice {
    std::size_t count = 0;
    int best_rank = 0;
    std::size_t first = 0;  // where it was first met
  };
  // English (lower case) -> its Chinese texts, in the order they were first met.
  std::map<std::string, std::vector<std::pair<std::string_view, Choice>>> groups;
  std::vector<std::string> order;        // English keys in the order first met
  std::map<std::string, std::string_view> shown;  // the English as first met
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const TermCandidate& c = candidates[i];
    const std::string_view chinese = text::trim(c.chinese);
    if (!is_term_english(c.english) || chinese.empty()) continue;
    const std::string key = lower(text::trim(c.english));
    auto [it, fresh] = groups.try_emplace(key);
    if (fresh) {
      order.push_back(key);
      shown.emplace(key, text::trim(c.english));
    }
    auto& list = it->second;
    auto found = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == chinese; });
    if (found == list.end()) {
      list.push_back({chinese, Choice{1, c.rank, i}});
    } else {
      ++found->second.count;
      found->second.best_rank = std::min(found->second.best_rank, c.rank);
    }
  }
  for (const std::string& key : order) {
    const auto& list = groups[key];
    const auto winner = std::min_element(list.begin(), list.end(), [](const auto& a, const auto& b) {
      if (a.second.count != b.second.count) return a.second.count > b.second.count;
      if (a.second.best_rank != b.second.best_rank) return a.second.best_rank < b.second.best_rank;
      return a.second.first < b.second.first;
    });
    // A user term already there stays.
    if (const Term* existing = find(shown[key]); existing && existing->source == TermSource::user) continue;
    put(shown[key], winner->first, TermSource::trusted);
  }
}

std::size_t Glossary::add_user_file(std::string_view text, const std::string& file_name) {
  std::size_t taken = 0, line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line_number == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const std::size_t tab = line.find('\t');
    const std::string_view english = tab == std::string_view::npos ? std::string_view() : text::trim(line.substr(0, tab));
    const std::string_view chinese = tab == std::string_view::npos ? std::string_view() : text::trim(line.substr(tab + 1));
    if (english.empty() || chinese.empty() || term_words(english).empty()) {
      log::warning("术语表 " + file_name + " 第 " + std::to_string(line_number) +
                   " 行不是“英文<Tab>中文”的格式，已跳过。");
      continue;
    }
    put(english, chinese, TermSource::user);
    ++taken;
  }
  return taken;
}

void Glossary::add_ai_term(std::string_view english, std::string_view chinese) {
  if (!is_term_english(english) || text::trim(chinese).empty() || find(english)) return;
  put(english, text::trim(chinese), TermSource::ai);
}

const Term* Glossary::find(std::string_view english) const {
  const auto it = by_english_.find(lower(text::trim(english)));
  return it == by_english_.end() ? nullptr : &terms_[it->second];
}

std::size_t Glossary::count(TermSource source) const {
  return static_cast<std::size_t>(
      std::count_if(terms_.begin(), terms_.end(), [source](const Term& t) { return t.source == source; }));
}

std::vector<const Term*> Glossary::terms_for(const std::vector<std::string>& texts, std::size_t max_terms) const {
  if (terms_.empty() || max_terms == 0) return {};
  std::unordered_map<std::size_t, std::size_t> found_in;  // term -> texts it was found in
  std::vector<std::size_t> in_this_text;
  for (const std::string& t : texts) {
    const std::vector<std::string> words = term_words(t);
    in_this_text.clear();
    for (std::size_t i = 0; i < words.size();) {
      const auto candidates = by_first_word_.find(words[i]);
      std::size_t best = static_cast<std::size_t>(-1), best_len = 0;
      if (candidates != by_first_word_.end()) {
        for (std::size_t term : candidates->second) {
          const std::vector<std::string>& w = words_[term];
          if (w.size() <= best_len || i + w.size() > words.size()) continue;
          if (std::equal(w.begin(), w.end(), words.begin() + static_cast<std::ptrdiff_t>(i))) {
            best = term;
            best_len = w.size();
          }
        }
      }
      if (best_len == 0) {
        ++i;
        continue;
      }
      if (std::find(in_this_text.begin(), in_this_text.end(), best) == in_this_text.end()) in_this_text.push_back(best);
      i += best_len;  // the shorter terms inside this one do not count here
    }
    for (std::size_t term : in_this_text) ++found_in[term];
  }
  std::vector<std::pair<std::size_t, std::size_t>> ranked(found_in.begin(), found_in.end());
  std::sort(ranked.begin(), ranked.end(), [this](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    const std::size_t la = words_[a.first].size(), lb = words_[b.first].size();
    if (la != lb) return la > lb;
    return terms_[a.first].english < terms_[b.first].english;
  });
  if (ranked.size() > max_terms) ranked.resize(max_terms);
  std::vector<const Term*> out;
  out.reserve(ranked.size());
  for (const auto& [term, n] : ranked) out.push_back(&terms_[term]);
  return out;
}

}  // namespace varnel
