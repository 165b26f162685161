// The retry rules as a table: every outcome of an attempt, at and below the
// attempt limit, with and without grounding, keys left and a stopped run.
#include "services/ai/retry_policy.h"

#include <gtest/gtest.h>

namespace varnel::ai {
namespace {

TEST(RetryPolicy, EveryOutcomeLeadsToItsStep) {
  struct Row {
    Outcome outcome;
    int attempt;
    int max_retries;
    bool grounding;
    bool keys_left;
    bool cancelled;
    Step expected;
  };
  const Row rows[] = {
      // An accepted answer ends the batch, also when the run was stopped while it was on its way.
      {Outcome::ok, 1, 3, false, true, false, Step::done},
      {Outcome::ok, 3, 3, true, true, true, Step::done},
      // Ordinary failures: retry below the limit, give up at it; 0 means no limit.
      {Outcome::other, 1, 3, false, true, false, Step::retry},
      {Outcome::other, 2, 3, false, true, false, Step::retry},
      {Outcome::other, 3, 3, false, true, false, Step::give_up},
      {Outcome::other, 1, 1, false, true, false, Step::give_up},
      {Outcome::other, 1000, 0, false, true, false, Step::retry},
      {Outcome::transport, 1, 3, false, true, false, Step::retry},
      {Outcome::transport, 3, 3, false, true, false, Step::give_up},
      {Outcome::malformed, 1, 3, false, true, false, Step::retry},
      {Outcome::malformed, 3, 3, false, true, false, Step::give_up},
      {Outcome::format_mismatch, 2, 3, false, true, false, Step::retry},
      {Outcome::format_mismatch, 3, 3, false, true, false, Step::give_up},
      // A cut-off answer is still a malformed one.
      {Outcome::cut_off, 1, 3, false, true, false, Step::retry},
      {Outcome::cut_off, 3, 3, false, true, false, Step::give_up},
      // Rate limits wait out their hold, under the same limit.
      {Outcome::rate_limited, 1, 3, false, true, false, Step::retry_held},
      {Outcome::rate_limited, 7, 0, true, true, false, Step::retry_held},
      {Outcome::rate_limited, 3, 3, false, true, false, Step::give_up},
      // A refusal of tools falls back at once while grounding is on, even at
      // the limit (one more attempt); without grounding it is an ordinary failure.
      {Outcome::tools_unsupported, 1, 3, true, true, false, Step::fall_back},
      {Outcome::tools_unsupported, 1, 1, true, true, false, Step::fall_back},
      {Outcome::tools_unsupported, 1, 3, false, true, false, Step::retry},
      {Outcome::tools_unsupported, 3, 3, false, true, false, Step::give_up},
      // After the fallback on the last attempt, the next failure gives up.
      {Outcome::other, 2, 1, false, true, false, Step::give_up},
      // A spent or rejected key costs no attempt, even at the limit; with no key left the run stops.
      {Outcome::quota_daily, 1, 3, false, true, false, Step::next_key},
      {Outcome::quota_daily, 3, 3, true, true, false, Step::next_key},
      {Outcome::quota_daily, 1, 3, false, false, false, Step::stop},
      {Outcome::key_rejected, 1, 1, false, true, false, Step::next_key},
      {Outcome::key_rejected, 2, 3, false, false, false, Step::stop},
      // An unknown model stops at once, whatever the attempt.
      {Outcome::unknown_model, 1, 0, false, true, false, Step::stop},
      {Outcome::unknown_model, 1, 3, true, true, false, Step::stop},
      // A stopped run sends nothing more, whatever failed.
      {Outcome::cancelled, 1, 3, false, true, true, Step::stop},
      {Outcome::cancelled, 1, 0, false, true, false, Step::stop},
      {Outcome::other, 1, 3, false, true, true, Step::stop},
      {Outcome::rate_limited, 1, 3, false, true, true, Step::stop},
      {Outcome::tools_unsupported, 1, 3, true, true, true, Step::stop},
      {Outcome::quota_daily, 1, 3, false, true, true, Step::stop},
      {Outcome::format_mismatch, 1, 3, false, true, true, Step::stop},
  };
  for (const Row& r : rows) {
    const Step step = next_step({r.outcome, r.attempt, r.max_retries, r.grounding, r.keys_left, r.cancelled});
    EXPECT_EQ(step_name(step), step_name(r.expected))
        << outcome_name(r.outcome) << " attempt " << r.attempt << "/" << r.max_retries
        << (r.grounding ? " grounding" : "") << (r.keys_left ? "" : " no key left")
        << (r.cancelled ? " cancelled" : "");
  }
}

}  // namespace
}  // namespace varnel::ai
