// One name, one translation: the glossary of a run. Terms come from the
// user's glossary file, from the game's own Chinese (the official names of
// blocks, items, entities, effects, enchantments, biomes and colours), from
// the names the run already has trusted Chinese for (the mods' own zh_cn
// files and the community packs), and from the names the AI service
// translated earlier in the same run. Each batch sent to the service carries
// the terms its texts mention, so a tooltip, a guide page or a quest line
// calls an item what the item list calls it.
//
// A term must help wherever it is sent, so:
//  - a mod's name holds in that mod's namespace only, unless a second
//    namespace gives the same English the same Chinese (then everywhere); the
//    same English with different Chinese in two namespaces stays with each;
//  - no term whose Chinese has no CJK character (or equals its English), no
//    term of one or two letters or of digits only, and no single common
//    English word unless the user or the game gives it (common: judged from
//    how the run's own English uses the word, see CommonWords);
//  - a batch gets the terms found in its texts, the most specific first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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

// Whether a text reads like a name: a term's English (is_term_english) of at
// most 50 characters without sentence punctuation (. ! ? , ; : ending a word).
bool reads_like_name(std::string_view english);

// A name: its key says so (is_name_key) and its text reads like one. Other
// texts under item./block. keys (descriptions, messages) are no names.
bool is_name(std::string_view key, std::string_view english, bool lang_format);

// Whether a text holds a CJK ideograph.
bool has_cjk(std::string_view text);

enum class TermSource : std::uint8_t {
  user,     // the user's glossary file: wins over everything
  game,     // the game's own Chinese: the official names
  trusted,  // a mod's own Chinese or a community pack's
  ai,       // a name the AI service translated earlier in this run
};

struct Term {
  std::string english;
  std::string chinese;
  TermSource source = TermSource::trusted;
  // The namespace the term holds in; empty: every namespace.
  std::string scope;
};

// A trusted name: its English and Chinese, where the Chinese came from (0:
// the mod's own file; 1, 2, ...: the community packs, top of the list first)
// and the namespace of its key (empty: unknown, the term holds everywhere).
struct TermCandidate {
  std::string_view english;
  std::string_view chinese;
  int rank = 0;
  std::string_view namespace_;
};

// How the English of a run uses each word, to tell ordinary English words
// ("can", "light", "still", "orange") from names. A word is common when the
// run's texts write it in lower case in at least 3 texts (running prose, not
// a capitalised name), when it occurs in at least 1% of the texts (at least
// 20), or when it starts at least 3 different names (a colour or a material:
// "Orange Wool", "Orange Bed", "Orange Dye").
class CommonWords {
 public:
  CommonWords() = default;
  // texts: the run's English (texts to translate); names: the English of
  // the run's names.
  CommonWords(const std::vector<std::string_view>& texts, const std::vector<std::string_view>& names);
  bool is_common(std::string_view lower_word) const { return common_.count(std::string(lower_word)) > 0; }
  std::size_t size() const { return common_.size(); }

 private:
  std::unordered_set<std::string> common_;
};

class Glossary {
 public:
  // The judge of single common words for the trusted and AI terms added
  // later; without it no word counts as common.
  void set_common_words(CommonWords words) { common_ = std::move(words); }

  // The terms of the trusted names. In each namespace, the same English
  // (compared without regard to letter case) with different Chinese: the
  // Chinese most names use wins; a tie goes to the better rank (the mod's
  // own, then the higher community pack), then to the one met first. Then
  // across namespaces: one Chinese in two or more namespaces holds
  // everywhere; otherwise each namespace keeps its own. Terms that cannot
  // help (see the top of this file) are left out.
  void add_trusted(const std::vector<TermCandidate>& candidates);

  // The game's own names (English, Chinese): they hold everywhere, below the
  // user's terms only. Returns how many were taken.
  std::size_t add_game_terms(const std::vector<std::pair<std::string, std::string>>& names);

  // The user's glossary file: UTF-8 text, one term a line, English, a tab,
  // Chinese; a line starting with "#" is a comment, blank lines are passed
  // over. A line without a tab (or with an empty side) is skipped with a
  // WARNING naming the file and the line number. User terms hold everywhere
  // and win over every other term of the same English. Returns how many
  // terms were taken.
  std::size_t add_user_file(std::string_view text, const std::string& file_name);

  // A name the AI service translated, in `scope` (empty: everywhere): taken
  // unless a term of that English already holds there, or it cannot help.
  void add_ai_term(std::string_view english, std::string_view chinese, std::string_view scope = {});

  // The terms whose English occurs in the texts, at word boundaries and
  // without regard to letter case, and that hold in the text's namespace
  // (namespaces[i] lists those of texts[i]; a text without namespaces only
  // gets the terms that hold everywhere). Where terms overlap, the longer one
  // (in words) wins and the shorter one inside it is not counted there; where
  // two terms of one English hold, the user's, then the game's, then the
  // namespace's own. At most `max_terms`, the most specific first: more
  // words, then more letters, then found in fewer texts, then by name.
  std::vector<const Term*> terms_for(const std::vector<std::string>& texts,
                                     const std::vector<std::vector<std::string_view>>& namespaces,
                                     std::size_t max_terms) const;
  // The same for texts of unknown namespace.
  std::vector<const Term*> terms_for(const std::vector<std::string>& texts, std::size_t max_terms) const {
    return terms_for(texts, {}, max_terms);
  }

  std::size_t size() const { return terms_.size(); }
  std::size_t count(TermSource source) const;
  // The term of an English text that wins in `scope` (empty: among the terms
  // that hold everywhere, or any when none does); nothing when none holds.
  const Term* find(std::string_view english, std::string_view scope = {}) const;

 private:
  // Whether a term could help at all (see the top of this file).
  bool admissible(std::string_view english, std::string_view chinese, TermSource source) const;
  // Adds a term, or replaces the one of the same English, source and scope.
  void put(std::string_view english, std::string_view chinese, TermSource source, std::string_view scope);
  // Which of two terms of one English wins where both hold.
  bool wins_over(std::size_t a, std::size_t b) const;

  std::vector<Term> terms_;
  CommonWords common_;
  // The lower-case words of each term, and the terms by their first word.
  std::vector<std::vector<std::string>> words_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_english_;  // lower-case English -> terms
  std::unordered_map<std::string, std::vector<std::size_t>> by_first_word_;
};

// The lower-case ASCII words of a text: runs of letters and digits (an
// apostrophe between letters belongs to the word: "o'lantern").
std::vector<std::string> term_words(std::string_view text);

}  // namespace varnel
