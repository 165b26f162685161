// Every content source the run knows, in the order stage 1 offers them an
// archive entry and the report lists them. A new kind of text is one folder
// below content/, one line in registry.cpp and, when the user may switch it
// off, one row in the settings table.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/content/content_source.h"
#include "utils/settings.h"

namespace varnel {

struct ContentSourceEntry {
  std::string_view id;  // as the report's JSON names the source's part
  // Whether a run with these settings uses the source (its setting).
  bool (*enabled)(const Settings& settings);
  std::unique_ptr<ContentSource> (*make)(const Settings& settings);
};

// The registry, in its order.
const std::vector<ContentSourceEntry>& content_source_entries();

// The sources of one run: every registered one is made; those its setting
// switches off take no part in the stages and report that they found
// nothing (so the report keeps every source's part).
class ContentSources {
 public:
  explicit ContentSources(const Settings& settings);

  // The sources switched on, in the registry's order.
  const std::vector<ContentSource*>& active() const { return active_; }
  // Every source's part of the report, in the registry's order.
  std::vector<ContentCoverage> coverage() const;

 private:
  std::vector<std::unique_ptr<ContentSource>> all_;
  std::vector<ContentSource*> active_;
};

}  // namespace varnel
