// A translator that answers from a script instead of the network, for tests
// of the AI stage and the orchestrator: batches that finish out of order,
// fail, throw or stop the run, without a socket.
//
//   Orchestrator o(settings, progress, testing::scripted([](const ai::BatchRequest& r) {
//     return ai::BatchResult::translated(...);
//   }));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/translating/ai_stage.h"
#include "services/ai/batch_translator.h"

namespace varnel::testing {

class ScriptedTranslator : public ai::BatchTranslator {
 public:
  using Script = std::function<ai::BatchResult(const ai::BatchRequest&)>;
  explicit ScriptedTranslator(Script script) : script_(std::move(script)) {}
  ai::BatchResult translate(const ai::BatchRequest& request) override { return script_(request); }

 private:
  Script script_;
};

// A factory that gives each run a translator following the script.
inline BatchTranslatorFactory scripted(ScriptedTranslator::Script script) {
  return [script = std::move(script)](const AiStageOptions&) { return std::make_unique<ScriptedTranslator>(script); };
}

// The texts a batch comes back with; every text counts as the service's
// answer, from one request.
using BatchTexts = std::function<std::vector<std::string>(const ai::BatchRequest&)>;

inline BatchTranslatorFactory scripted_texts(BatchTexts texts) {
  return scripted([texts = std::move(texts)](const ai::BatchRequest& request) {
    ai::BatchResult result = ai::BatchResult::translated(texts(request));
    result.requests = 1;
    return result;
  });
}

}  // namespace varnel::testing
