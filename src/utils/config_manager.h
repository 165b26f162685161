// The configuration store: config.json in the working directory plus one
// credential-store entry that holds the API keys.
#pragma once

#include <functional>
#include <string>

#include "utils/json.h"

namespace varnel {

// Insertion-ordered map from key to JSON value.
using AppConfig = json::Object;

// Resolved against the working directory at every load and save.
inline constexpr const char* CONFIG_FILE_PATH = "config.json";

// The default prompt template, untrimmed (216 characters; begins and ends
// with a line feed). The default record holds it trimmed.
extern const std::string DEFAULT_PROMPT;

// The default record: every key the program uses, in its fixed order.
const AppConfig& DEFAULT_CONFIG();

// Reads config.json and the stored API keys; never fails (see the source for
// every fallback). Each call returns a record of the caller's own.
AppConfig load_config();

// Writes the record: api_keys to the credential store, everything else to
// config.json. Never throws; failures are logged.
//
// The api_keys list of an older config.json leaves the file only once the
// credential store has confirmed that it holds the keys (a write read back).
// While no such store is in use (none installed, or the installed one failed
// and the keys are kept in memory), a save leaves the file's api_keys as they
// are, and keys set in the record are kept in memory only.
void save_config(const AppConfig& config_data);

// True when config.json holds an api_keys list (written by an older version);
// a save moves them into the credential store once it holds them.
bool config_file_holds_keys();

// ---- reading the API keys in the background (the window's start) ----

// Starts reading the credential-store entry on a thread of its own and returns
// at once, so a slow or silent credential store does not hold up the caller.
// Until the entry is known, load_config gives the api_keys that config.json
// holds (or none) and save_config leaves the credential store and the file's
// api_keys alone; a save made in that time is completed once the entry is
// known (the keys of an older config.json then move into the credential store).
// Does nothing while a read is already under way.
void read_keys_in_background();

// True while the background read has not finished.
bool keys_pending();

// Blocks until the background read has finished (returns at once when none
// is under way).
void wait_for_keys();

// Calls fn once the keys are known: at once on the calling thread when they
// are, otherwise on the reading thread when it finishes. fn must return quickly.
void when_keys_known(std::function<void()> fn);

}  // namespace varnel
