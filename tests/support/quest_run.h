// One run's quest work through the quest source, with the AI stage's part
// played by the test: read through the originals, queue, answer, write into
// the instance.
#pragma once

#include <string>

#include "core/content/content_queue.h"
#include "core/content/quests/quests_source.h"
#include "core/writing/instance_stage.h"

namespace varnel::testing {

enum class Answers {
  bracketed,  // every text comes back in brackets, as from the AI
  english,    // every text stays English (the AI failed)
};

// The AI stage's part for every queued text.
inline void answer_all(ContentQueue& queue, Answers answers) {
  if (answers == Answers::english) return;
  for (ContentQueue::Handle h = 0; h < queue.size(); ++h) {
    const std::string answer = "【" + queue.text(h) + "】";
    queue.record(h, AiOutcome::translated, &answer);
  }
}

inline QuestCoverage quest_run(InstanceStage& stage, bool rewrite_inline_quests, Answers answers) {
  QuestOptions options;
  options.rewrite_inline_quests = rewrite_inline_quests;
  QuestsSource source(options);
  source.read_instance(stage);
  ContentQueue queue;
  source.queue_texts(queue);
  answer_all(queue, answers);
  source.take_answers(queue);
  source.write_instance(stage);
  return source.counts();
}

}  // namespace varnel::testing
