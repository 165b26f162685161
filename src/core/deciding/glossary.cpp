#include "core/deciding/glossary.h"

#include <algorithm>
#include <map>
#include <utility>

#include "utils/logger_setup.h"
#include "utils/text.h"

namespace varnel {

namespace {

constexpr std::string_view kNamePrefixes[] = {"item.",  "block.", "entity.",    "effect.", "enchantment.",
                                              "fluid.", "biome.", "itemGroup.", "tile."};

// How often a word must occur for the run's English to call it common.
constexpr std::size_t kLowerCaseTexts = 3;     // texts writing it in lower case
constexpr std::size_t kShareOfTexts = 100;     // 1 in this many texts...
constexpr std::size_t kMinTextsForShare = 20;  // ...but at least this many
constexpr std::size_t kNamesStarted = 3;       // different names it starts

bool word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

std::string lower(std::string_view s) { return text::ascii_lower(s); }

bool is_cjk(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2FA1F);
}

// The words of a text as written (letter case kept), for telling prose from names.
std::vector<std::string_view> raw_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    const bool in = i < s.size() && word_byte(static_cast<unsigned char>(s[i]));
    if (in && start == std::string_view::npos) start = i;
    if (!in && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    }
  }
  return out;
}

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

bool reads_like_name(std::string_view english) {
  const std::string_view t = text::trim(english);
  const auto chars = std::count_if(t.begin(), t.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  if (!is_term_english(t) || chars > 50) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '!' || c == '?' || c == ';') return false;
    // A full stop, comma or colon ending a word ends a clause; inside a
    // word ("1.5", "Mk.II") it is part of the name.
    if ((c == '.' || c == ',' || c == ':') && (i + 1 == t.size() || t[i + 1] == ' ')) {
      // "Mk. II", "Dr. Who": a short abbreviation before the stop.
      std::size_t start = i;
      while (start > 0 && t[start - 1] != ' ') --start;
      if (c == '.' && i + 1 < t.size() && i - start <= 2) continue;
      return false;
    }
  }
  return true;
}

bool is_name(std::string_view key, std::string_view english, bool lang_format) {
  return is_name_key(key, lang_format) && reads_like_name(english);
}

bool has_cjk(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();)
    if (is_cjk(text::decode_one(s, pos))) return true;
  return false;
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

// ------------------------------------------------------- common words ----

CommonWords::CommonWords(const std::vector<std::string_view>& texts, const std::vector<std::string_view>& names) {
  std::unordered_map<std::string, std::size_t> in_texts, in_lower_case;
  std::unordered_set<std::string> seen;
  for (std::string_view t : texts) {
    seen.clear();
    for (std::string_view w : raw_words(t)) {
      std::string l = lower(w);
      if (!seen.insert(l).second) continue;
      ++in_texts[l];
    }
    // Lower case counts only in prose: a text of a few words is a name or a
    // label whichever way it is written ("iron ingot" in a recipe list).
    const std::vector<std::string_view> words = raw_words(t);
    if (words.size() < 4) continue;
    std::unordered_set<std::string> lower_seen;
    for (std::string_view w : words) {
      if (w.front() < 'a' || w.front() > 'z') continue;
      if (std::any_of(w.begin(), w.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) continue;
      std::string l(w);
      if (lower_seen.insert(l).second) ++in_lower_case[l];
    }
  }
  const std::size_t share = std::max(kMinTextsForShare, texts.size() / kShareOfTexts);
  for (const auto& [w, n] : in_texts)
    if (n >= share) common_.insert(w);
  for (const auto& [w, n] : in_lower_case)
    if (n >= kLowerCaseTexts) common_.insert(w);
  // Words that start several different names: colours, materials, sizes.
  std::unordered_map<std::string, std::unordered_set<std::string>> started;
  for (std::string_view name : names) {
    std::vector<std::string> w = term_words(name);
    if (w.size() < 2) continue;
    started[w.front()].insert(lower(text::trim(name)));
  }
  for (const auto& [w, set] : started)
    if (set.size() >= kNamesStarted) common_.insert(w);
}

// ----------------------------------------------------------- glossary ----

bool Glossary::admissible(std::string_view english, std::string_view chinese, TermSource source) const {
  const std::string_view e = text::trim(english), c = text::trim(chinese);
  if (c.empty() || !has_cjk(c) || lower(c) == lower(e)) return false;
  const std::vector<std::string> words = term_words(e);
  if (words.empty()) return false;
  std::size_t letters = 0;
  bool any_letter = false;
  for (const std::string& w : words) {
    letters += w.size();
    any_letter = any_letter || std::any_of(w.begin(), w.end(), [](char ch) { return !(ch >= '0' && ch <= '9'); });
  }
  if (!any_letter || letters <= 2) return false;
  if (source == TermSource::user || source == TermSource::game) return true;
  return !(words.size() == 1 && common_.is_common(words.front()));
}

void Glossary::put(std::string_view english, std::string_view chinese, TermSource source, std::string_view scope) {
  const std::string key = lower(text::trim(english));
  std::vector<std::size_t>& same = by_english_[key];
  for (std::size_t i : same) {
    Term& t = terms_[i];
    if (t.source == source && t.scope == scope) {
      t.chinese = std::string(text::trim(chinese));
      return;
    }
  }
  const std::size_t index = terms_.size();
  terms_.push_back(Term{std::string(text::trim(english)), std::string(text::trim(chinese)), source, std::string(scope)});
  words_.push_back(term_words(english));
  same.push_back(index);
  if (!words_.back().empty()) by_first_word_[words_.back().front()].push_back(index);
}

bool Glossary::wins_over(std::size_t a, std::size_t b) const {
  const Term &x = terms_[a], &y = terms_[b];
  if (x.source != y.source) return x.source < y.source;
  // A namespace's own term before the one that holds everywhere.
  return !x.scope.empty() && y.scope.empty();
}

void Glossary::add_trusted(const std::vector<TermCandidate>& candidates) {
  struct Choice {
    std::string_view chinese;
    std::size_t count = 0;
    int best_rank = 0;
    std::size_t first = 0;  // where it was first met
  };
  // English (lower case) -> namespace -> its Chinese texts, in the order first met.
  std::map<std::string, std::map<std::string_view, std::vector<Choice>>> groups;
  std::vector<std::string> order;                 // English keys in the order first met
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
    auto& list = it->second[c.namespace_];
    auto found = std::find_if(list.begin(), list.end(), [&](const Choice& e) { return e.chinese == chinese; });
    if (found == list.end()) {
      list.push_back(Choice{chinese, 1, c.rank, i});
    } else {
      ++found->count;
      found->best_rank = std::min(found->best_rank, c.rank);
    }
  }
  for (const std::string& key : order) {
    // Each namespace's Chinese for the name.
    std::vector<std::pair<std::string_view, std::string_view>> chosen;  // namespace, Chinese
    for (const auto& [ns, list] : groups[key]) {
      const auto winner = std::min_element(list.begin(), list.end(), [](const Choice& a, const Choice& b) {
        if (a.count != b.count) return a.count > b.count;
        if (a.best_rank != b.best_rank) return a.best_rank < b.best_rank;
        return a.first < b.first;
      });
      if (admissible(shown[key], winner->chinese, TermSource::trusted)) chosen.emplace_back(ns, winner->chinese);
    }
    if (chosen.empty()) continue;
    const bool agree = std::all_of(chosen.begin(), chosen.end(),
                                   [&](const auto& c) { return c.second == chosen.front().second; });
    // A namespace of its own ("": unknown) holds everywhere; so does a
    // Chinese two namespaces agree on.
    const bool everywhere = agree && (chosen.size() >= 2 || chosen.front().first.empty());
    if (everywhere) {
      put(shown[key], chosen.front().second, TermSource::trusted, {});
    } else {
      for (const auto& [ns, chinese] : chosen) put(shown[key], chinese, TermSource::trusted, ns);
    }
  }
}

std::size_t Glossary::add_game_terms(const std::vector<std::pair<std::string, std::string>>& names) {
  std::size_t taken = 0;
  for (const auto& [english, chinese] : names) {
    if (!is_term_english(english) || !admissible(english, chinese, TermSource::game)) continue;
    put(english, chinese, TermSource::game, {});
    ++taken;
  }
  return taken;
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
    put(english, chinese, TermSource::user, {});
    ++taken;
  }
  return taken;
}

void Glossary::add_ai_term(std::string_view english, std::string_view chinese, std::string_view scope) {
  if (!is_term_english(english) || !admissible(english, chinese, TermSource::ai)) return;
  if (const auto it = by_english_.find(lower(text::trim(english))); it != by_english_.end()) {
    for (std::size_t i : it->second) {
      const Term& t = terms_[i];
      // A term already holding there (or everywhere) stays.
      if (t.scope.empty() || t.scope == scope || scope.empty()) return;
    }
  }
  put(english, chinese, TermSource::ai, scope);
}

const Term* Glossary::find(std::string_view english, std::string_view scope) const {
  const auto it = by_english_.find(lower(text::trim(english)));
  if (it == by_english_.end()) return nullptr;
  std::size_t best = static_cast<std::size_t>(-1);
  bool any_global = false;
  for (std::size_t i : it->second) any_global = any_global || terms_[i].scope.empty();
  for (std::size_t i : it->second) {
    const Term& t = terms_[i];
    const bool holds = scope.empty() ? (t.scope.empty() || !any_global) : (t.scope.empty() || t.scope == scope);
    if (!holds) continue;
    if (best == static_cast<std::size_t>(-1) || wins_over(i, best)) best = i;
  }
  return best == static_cast<std::size_t>(-1) ? nullptr : &terms_[best];
}

std::size_t Glossary::count(TermSource source) const {
  return static_cast<std::size_t>(
      std::count_if(terms_.begin(), terms_.end(), [source](const Term& t) { return t.source == source; }));
}

std::vector<const Term*> Glossary::terms_for(const std::vector<std::string>& texts,
                                             const std::vector<std::vector<std::string_view>>& namespaces,
                                             std::size_t max_terms) const {
  if (terms_.empty() || max_terms == 0) return {};
  static const std::vector<std::string_view> kNone;
  std::unordered_map<std::size_t, std::size_t> found_in;  // term -> texts it was found in
  std::vector<std::size_t> in_this_text;
  for (std::size_t n = 0; n < texts.size(); ++n) {
    const std::vector<std::string_view>& spaces = n < namespaces.size() ? namespaces[n] : kNone;
    const auto holds = [&](std::size_t term) {
      const std::string& scope = terms_[term].scope;
      return scope.empty() || std::find(spaces.begin(), spaces.end(), scope) != spaces.end();
    };
    const std::vector<std::string> words = term_words(texts[n]);
    in_this_text.clear();
    for (std::size_t i = 0; i < words.size();) {
      const auto candidates = by_first_word_.find(words[i]);
      std::size_t best = static_cast<std::size_t>(-1), best_len = 0;
      if (candidates != by_first_word_.end()) {
        for (std::size_t term : candidates->second) {
          const std::vector<std::string>& w = words_[term];
          if (w.size() < best_len || i + w.size() > words.size() || !holds(term)) continue;
          if (!std::equal(w.begin(), w.end(), words.begin() + static_cast<std::ptrdiff_t>(i))) continue;
          if (w.size() == best_len && !wins_over(term, best)) continue;
          best = term;
          best_len = w.size();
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
    const std::size_t wa = words_[a.first].size(), wb = words_[b.first].size();
    if (wa != wb) return wa > wb;
    const std::size_t la = terms_[a.first].english.size(), lb = terms_[b.first].english.size();
    if (la != lb) return la > lb;
    if (a.second != b.second) return a.second < b.second;
    return terms_[a.first].english < terms_[b.first].english;
  });
  if (ranked.size() > max_terms) ranked.resize(max_terms);
  std::vector<const Term*> out;
  out.reserve(ranked.size());
  for (const auto& [term, n] : ranked) out.push_back(&terms_[term]);
  return out;
}

}  // namespace varnel
