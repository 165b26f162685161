/*
 * Builds the three ready-made batch results, each holding one mark and one problem entry per text
 * so callers can index them together.
 */
#include "services/ai/batch_translator.h"

#include <utility>

namespace varnel::ai {

BatchResult BatchResult::failed(const std::vector<std::string>& batch) {
  BatchResult r;
  r.texts = batch;
  r.results.assign(batch.size(), TextResult::batch_failed);
  r.problems.assign(batch.size(), std::string());
  return r;
}

BatchResult BatchResult::translated(std::vector<std::string> texts) {
  BatchResult r;
  r.results.assign(texts.size(), TextResult::translated);
  r.problems.assign(texts.size(), std::string());
  // Moved last, since the two assignments above still need its size.
  r.texts = std::move(texts);
  return r;
}

BatchResult BatchResult::not_sent(const std::vector<std::string>& batch, StopReason reason) {
  // failed() supplies the English texts and empty problems.
  BatchResult r = failed(batch);
  r.results.assign(batch.size(), TextResult::not_sent);
  r.stop = reason;
  return r;
}

}  // namespace varnel::ai
