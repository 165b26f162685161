// Records the log lines written while it lives, for tests that check them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::testing {

struct LogLine {
  std::string level;    // DEBUG, INFO, WARNING, ERROR or CRITICAL
  std::string message;  // the finished message text
  bool operator==(const LogLine&) const = default;
};

// Attaches a capturing sink to the process-wide logger in its constructor and
// removes it in its destructor. Thread-safe: lines may be logged from any thread.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, in logging order.
  std::vector<LogLine> lines() const;
  // Lines of one level ("INFO", "WARNING", ...), in logging order.
  std::vector<std::string> messages(std::string_view level) const;
  // Every line as "LEVEL message", in logging order (handy for whole-log asserts).
  std::vector<std::string> texts() const;
  // True when some line of this level has exactly this message.
  bool has(std::string_view level, std::string_view message) const;
  // True when some line's message contains the fragment (any level).
  bool contains(std::string_view fragment) const;
  void clear();

  class Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace varnel::testing
