#include "log_capture.h"

#include <algorithm>

#include <spdlog/sinks/base_sink.h>

#include "utils/logger_setup.h"

namespace varnel::testing {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({std::string(log::level_name(msg.level)),
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;  // guarded by base_sink's mutex_
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  log::root()->sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  auto& sinks = log::root()->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<LogLine> LogCapture::lines() const { return sink_->snapshot(); }

std::vector<std::string> LogCapture::messages(std::string_view level) const {
  std::vector<std::string> out;
  for (auto& line : sink_->snapshot())
    if (line.level == level) out.push_back(std::move(line.message));
  return out;
}

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> out;
  for (const auto& line : sink_->snapshot()) out.push_back(line.level + " " + line.message);
  return out;
}

bool LogCapture::has(std::string_view level, std::string_view message) const {
  for (const auto& line : sink_->snapshot())
    if (line.level == level && line.message == message) return true;
  return false;
}

bool LogCapture::contains(std::string_view fragment) const {
  for (const auto& line : sink_->snapshot())
    if (line.message.find(fragment) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() { sink_->reset(); }

}  // namespace varnel::testing
