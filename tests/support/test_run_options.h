// The options a test run starts from: the program's own defaults (the
// settings table's), with the translation memory off so that no test writes
// translation_memory.db into the working folder; a test that is about the
// memory turns it on with a file in its temporary folder.
#pragma once

#include <string>
#include <vector>

#include "core/run_options.h"
#include "utils/json.h"

namespace varnel::testing {

inline RunOptions test_run_options() {
  RunOptions o;
  o.settings.translation_memory_mode = "off";
  return o;
}

// A list of texts from a JSON array of texts (as config.json holds them).
inline std::vector<std::string> texts(const json::Value& array) {
  std::vector<std::string> out;
  for (const json::Value& v : array.as_array()) out.push_back(v.as_string());
  return out;
}

}  // namespace varnel::testing
