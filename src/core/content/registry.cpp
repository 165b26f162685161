#include "core/content/registry.h"

#include "core/content/books/books_source.h"
#include "core/content/community_files/community_files_source.h"
#include "core/content/menus/menus_source.h"
#include "core/content/quests/quests_source.h"

namespace varnel {

const std::vector<ContentSourceEntry>& content_source_entries() {
  static const std::vector<ContentSourceEntry> entries = {
      {"books", [](const Settings& s) { return s.translate_books; },
       [](const Settings&) -> std::unique_ptr<ContentSource> { return std::make_unique<BooksSource>(); }},
      // Without a community pack there is nothing to carry, and the mods'
      // English files it would compare against need not be read.
      {"community_files", [](const Settings& s) { return s.carry_community_files && !s.community_pack_paths.empty(); },
       [](const Settings&) -> std::unique_ptr<ContentSource> { return std::make_unique<CommunityFilesSource>(); }},
      // The quest book lives in the instance: a run without one has none,
      // and the report still says so.
      {"quests", [](const Settings&) { return true; },
       [](const Settings& s) -> std::unique_ptr<ContentSource> {
         return std::make_unique<QuestsSource>(QuestOptions::from(s));
       }},
      // Menu texts are what a player reads first: no setting switches them
      // off (the files written are undone by the restore like any other).
      {"menus", [](const Settings&) { return true; },
       [](const Settings&) -> std::unique_ptr<ContentSource> { return std::make_unique<MenusSource>(); }},
  };
  return entries;
}

ContentSources::ContentSources(const Settings& settings) {
  for (const ContentSourceEntry& e : content_source_entries()) {
    all_.push_back(e.make(settings));
    if (e.enabled(settings)) active_.push_back(all_.back().get());
  }
}

std::vector<ContentCoverage> ContentSources::coverage() const {
  std::vector<ContentCoverage> out;
  out.reserve(all_.size());
  for (const auto& s : all_) out.push_back(s->coverage());
  return out;
}

}  // namespace varnel
