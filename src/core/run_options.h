// What a run is given: the program's settings as the one settings table
// types them (the window and varnel-cli read config.json into them, the
// command line's options on top), the pack's metadata, and whether its
// format was chosen for this run. Each stage takes its own options struct,
// filled from these settings once, at its start.
#pragma once

#include <stdexcept>

#include "utils/json.h"
#include "utils/settings.h"

namespace varnel {

struct RunOptions {
  Settings settings = default_settings();
  // The pack's metadata: pack_format_key, pack_format, pack_description,
  // pack_icon_path (see PackBuilder).
  json::Object pack;
  // The pack format in `pack` was chosen for this run (varnel-cli's
  // --game-version/--pack-format) and wins over the instance's game version.
  bool pack_format_given = false;
};

// A setting whose value a run cannot work with (a batch size below 1, an
// unknown memory mode): the run fails with this message, naming the setting.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace varnel
