// The one process-wide logger and its three sinks: the rotating "Varnel.log",
// the console (standard output) and the window's log pane (GuiHandler).
//
// Every component logs finished Chinese message texts through varnel::log::*.
// The calls work from any thread, also before setup_logging() has attached
// any sink (records then go nowhere).
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace varnel {

// (message text, level name): receives every record of level INFO or above as
// finished text, on the logging thread; must return at once.
using GuiLogCallback = std::function<void(const std::string& message, const std::string& level)>;

namespace log {

using Loc = std::source_location;

void debug(std::string_view msg, Loc loc = Loc::current());
void info(std::string_view msg, Loc loc = Loc::current());
void warning(std::string_view msg, Loc loc = Loc::current());
void error(std::string_view msg, Loc loc = Loc::current());
void critical(std::string_view msg, Loc loc = Loc::current());
// With the exception being handled attached: every sink shows the message,
// a line break, then the exception's kind and message (nested ones too).
void error(std::string_view msg, const std::exception_ptr& exc, Loc loc = Loc::current());
void critical(std::string_view msg, const std::exception_ptr& exc, Loc loc = Loc::current());

// The text appended after a line break for an attached exception.
std::string exception_details(const std::exception_ptr& exc);

// The underlying spdlog logger, named "root".
std::shared_ptr<spdlog::logger> root();

// Upper-case level name: DEBUG, INFO, WARNING, ERROR, CRITICAL.
std::string_view level_name(spdlog::level::level_enum level);

}  // namespace log

// Size at which "Varnel.log" is moved to "Varnel.log.1".
inline constexpr std::uintmax_t kLogRotateBytes = 5'242'880;

// The file sink: "%(asctime)s - %(levelname)-8s - [root:%(lineno)d] - %(message)s"
// with the date "%Y-%m-%d %H:%M:%S"; rotated before a record would make the
// file reach max_bytes, into name.1, name.2, name.3 (3 the oldest). A file
// that cannot be opened, written or rotated drops that record and is tried
// again at the next one.
class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(std::filesystem::path path, std::uintmax_t max_bytes = kLogRotateBytes,
                            int backups = 3);
  ~RotatingFileSink() override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  bool ensure_open();
  bool rotate();

  std::filesystem::path path_;
  std::uintmax_t max_bytes_;
  int backups_;
  std::FILE* file_ = nullptr;
  std::uintmax_t size_ = 0;
};

// The console sink: "%(asctime)s - %(levelname)-8s - %(message)s", time "%H:%M:%S".
class ConsoleSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;
};

// The window's sink: hands "%(message)s" (plus exception details) and the
// level name to the callback.
class GuiHandler : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit GuiHandler(GuiLogCallback callback);
  GuiLogCallback callback;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}
};

// When a terminal shows a redrawn progress line (varnel-cli), console records
// first clear that line so the two never run together. Off by default.
void set_console_clears_line(bool on);

// Attaches the file sink (DEBUG+), the console sink (INFO+) and, when a
// callback is given, a GuiHandler (INFO+), replacing any sinks attached
// before, then logs the set-up line.
void setup_logging(GuiLogCallback gui_callback = nullptr);

// Flushes every sink (before a fast process exit); safe while threads still log.
void flush_logging();

}  // namespace varnel
