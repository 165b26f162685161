// What a batch does after each attempt: a pure function of how the attempt
// ended and where the batch stands, so every rule can be read in one place
// and tested from a table.
#pragma once

#include <cstdint>
#include <string_view>

#include "services/ai/answer_reader.h"

namespace varnel::ai {

enum class Step : std::uint8_t {
  done,        // the batch is answered
  retry,       // move to the next key, wait the retry interval, try again
  retry_held,  // move to the next key, wait out the rate-limit hold, try again
  next_key,    // the key is set aside: try the next key at once; the attempt does not count
  fall_back,   // try again at once without grounding: no limit test, no key change, no wait
  give_up,     // the attempts are used up: the texts still waiting keep their English
  stop,        // nothing more may be sent: the texts still waiting end as not sent
};

std::string_view step_name(Step step);

struct RetryState {
  Outcome outcome = Outcome::ok;
  int attempt = 1;         // the attempt that just ended, from 1
  int max_retries = 3;     // attempts in all, the first included; 0 = no limit
  bool grounding = false;  // the attempt offered the model the search tool
  // After quota_daily or key_rejected: some key is still usable.
  bool keys_left = true;
  // The run has been stopped (the cancel token is tripped).
  bool cancelled = false;
};

// The rules, in this order: an accepted answer is done, even after a stop; a
// stopped run, an aborted request or an unknown model stops; a spent or
// rejected key moves on at once to the next key (or stops when none is left);
// a refusal of tools while grounding falls back; then the attempt limit;
// then a rate limit waits out its hold; anything else retries.
Step next_step(const RetryState& state);

}  // namespace varnel::ai
