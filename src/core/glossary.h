// One name, one translation: the glossary of a run. Terms come from the
// names the run already has trusted Chinese for (the mods' own zh_cn files and
// the community packs), from the user's glossary file, and from the names the
// AI service translated earlier in the same run. Each batch sent to the
// service carries the terms its texts mention, so a tooltip, a guide page or a
// quest line calls an item what the item list calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace varnel {

// Whether a key's text is the name of something the game shows in lists: keys
// starting with item., block., entity., effect., enchantment., fluid., biome.,
// itemGroup. or tile. (`lang_format`: also every key ending in .name, as
// .lang files name things).
bool is_name_key(std::string_view key, bool lang_format);

// Whether an English text can be a term: one to five words, and no format
// codes or placeholders (%s, §6, {0}, $(item), <b>).
bool is_term_english(std::string_view english);

enum class TermSource : std::uint8_t {
  user,     // the user's glossary file: wins over everything
  trusted,  // a mod's own Chinese or a community pack's
  ai,       // a name the AI service translated earlier in this run
};

struct Term {
  std::string english;
  std::string chinese;
  TermSource source = TermSource::trusted;
};

// A trusted name: its English and Chinese, and where the Chinese came from
// (0: the mod's own file; 1, 2, ...: the community packs, top of the list first).
struct TermCandidate {
  std::string_view english;
  std::string_view chinese;
  int rank = 0;
};

class Glossary {
 public:
  // The terms of the trusted names. The same English (compared without
  // regard to letter case) with different Chinese: the Chinese most names
  // use wins; a tie goes to the better rank (the mod's own, then the higher
  // community pack), then to the one met first.
  void add_trusted(const std::vector<TermCandidate>& candidates);

  // The user's glossary file: UTF-8 text, one term a line, English, a tab,
  // Chinese; a line starting with "#" is a comment, blank lines are passed
  // over. A line without a tab (or with an empty side) is skipped with a
  // WARNING naming the file and the line number. User terms replace any
  // other term of the same English. Returns how many terms were taken.
  std::size_t add_user_file(std::string_view text, const std::string& file_name);

  // A name the AI service translated: taken unless the glossary already has
  // a term for that English (user and trusted terms stay).
  void add_ai_term(std::string_view english, std::string_view chinese);

  // The terms whose English occurs in the texts, at word boundaries and
  // without regard to letter case; where terms overlap, the longer one (in
  // words) wins and the shorter one inside it is not counted there. At most
  // `max_terms`, those found in the most texts first (then the longer, then
  // in alphabetical order).
  std::vector<const Term*> terms_for(const std::vector<std::string>& texts, std::size_t max_terms) const;

  std::size_t size() const { return terms_.size(); }
  std::size_t count(TermSource source) const;
  const Term* find(std::string_view english) const;

 private:
  // Adds or replaces the term of an English text; returns it.
  Term& put(std::string_view english, std::string_view chinese, TermSource source);

  std::vector<Term> terms_;
  // The lower-case words of each term, and the terms by their first word.
  std::vector<std::vector<std::string>> words_;
  std::unordered_map<std::string, std::size_t> by_english_;  // lower-case English -> index
  std::unordered_map<std::string, std::vector<std::size_t>> by_first_word_;
};

// The lower-case ASCII words of a text: runs of letters and digits (an
// apostrophe between letters belongs to the word: "o'lantern").
std::vector<std::string> term_words(std::string_view text);

}  // namespace varnel
