// The options a test run starts from: the program's own defaults (the
// settings table's), with the translation memory off so that no test writes
// translation_memory.db into the working folder; a test that is about the
// memory turns it on with a file in its temporary folder.
#pragma once

#include "core/run_options.h"

namespace varnel::testing {

inline RunOptions test_run_options() {
  RunOptions o;
  o.settings.translation_memory_mode = "off";
  return o;
}

}  // namespace varnel::testing
