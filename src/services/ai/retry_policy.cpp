/*
 * Picks a batch's next step from the state its last attempt left. The tests in next_step run top
 * to bottom and the first match wins, so moving one changes the outcome.
 */
#include "services/ai/retry_policy.h"

namespace varnel::ai {

std::string_view step_name(Step step) {
  switch (step) {
    case Step::done: return "done";
    case Step::retry: return "retry";
    case Step::retry_held: return "retry_held";
    case Step::next_key: return "next_key";
    case Step::fall_back: return "fall_back";
    case Step::give_up: return "give_up";
    case Step::stop: return "stop";
  }
  return "?";
}

Step next_step(const RetryState& s) {
  if (s.outcome == Outcome::ok) return Step::done;
  if (s.cancelled || s.outcome == Outcome::cancelled || s.outcome == Outcome::unknown_model) return Step::stop;
  // Comes before the attempt limit, so a spent key on the last attempt still moves on.
  if (s.outcome == Outcome::quota_daily || s.outcome == Outcome::key_rejected)
    return s.keys_left ? Step::next_key : Step::stop;
  if (s.outcome == Outcome::tools_unsupported && s.grounding) return Step::fall_back;
  // With max_retries = 3, attempts 1 and 2 pass and attempt 3 gives up.
  if (s.max_retries != 0 && s.attempt >= s.max_retries) return Step::give_up;
  if (s.outcome == Outcome::rate_limited) return Step::retry_held;
  return Step::retry;
}

}  // namespace varnel::ai
