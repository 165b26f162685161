#include "utils/logger_setup.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <typeinfo>

#include "utils/file_utils.h"
#include "utils/text.h"

namespace varnel {

namespace {

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = (status == 0 && out) ? out : name;
  std::free(out);
  return result;
}

void describe(const std::exception_ptr& exc, std::string& out, int depth) {
  if (!exc || depth > 16) return;
  try {
    std::rethrow_exception(exc);
  } catch (const std::exception& e) {
    if (depth > 0) out += "\n以上异常的起因:\n";  // the chain of nested causes
    // Inner causes first, the exception itself last.
    std::string inner;
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      describe(std::current_exception(), inner, depth + 1);
    }
    out += inner;
    if (!inner.empty()) out += "\n";
    out += demangle(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    out += "未知异常";
  }
}

std::string format_time(const spdlog::log_clock::time_point& tp, const char* fmt) {
  std::time_t t = spdlog::log_clock::to_time_t(tp);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

// "%(levelname)-8s"
std::string padded_level(spdlog::level::level_enum level) {
  std::string name(log::level_name(level));
  if (name.size() < 8) name.append(8 - name.size(), ' ');
  return name;
}

void log_at(spdlog::level::level_enum level, std::string_view msg, const log::Loc& loc) {
  auto& logger = *log::root();
  if (!logger.should_log(level)) return;
  logger.log(spdlog::source_loc{loc.file_name(), static_cast<int>(loc.line()), loc.function_name()},
             level, spdlog::string_view_t(msg.data(), msg.size()));
}

void log_with_exception(spdlog::level::level_enum level, std::string_view msg,
                        const std::exception_ptr& exc, const log::Loc& loc) {
  if (!exc) {
    log_at(level, msg, loc);
    return;
  }
  std::string full(msg);
  full += '\n';
  full += log::exception_details(exc);
  log_at(level, full, loc);
}

}  // namespace

// ------------------------------------------------------------- log calls ----

namespace log {

std::shared_ptr<spdlog::logger> root() {
  // Created on first use, so logging works before (and without) setup_logging.
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto l = std::make_shared<spdlog::logger>("root");
    l->set_level(spdlog::level::debug);
    l->flush_on(spdlog::level::trace);  // every record is flushed
    return l;
  }();
  return logger;
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    default: return "CRITICAL";
  }
}

std::string exception_details(const std::exception_ptr& exc) {
  std::string out;
  describe(exc, out, 0);
  return out;
}

void debug(std::string_view msg, Loc loc) { log_at(spdlog::level::debug, msg, loc); }
void info(std::string_view msg, Loc loc) { log_at(spdlog::level::info, msg, loc); }
void warning(std::string_view msg, Loc loc) { log_at(spdlog::level::warn, msg, loc); }
void error(std::string_view msg, Loc loc) { log_at(spdlog::level::err, msg, loc); }
void critical(std::string_view msg, Loc loc) { log_at(spdlog::level::critical, msg, loc); }
void error(std::string_view msg, const std::exception_ptr& exc, Loc loc) {
  log_with_exception(spdlog::level::err, msg, exc, loc);
}
void critical(std::string_view msg, const std::exception_ptr& exc, Loc loc) {
  log_with_exception(spdlog::level::critical, msg, exc, loc);
}

}  // namespace log

// ------------------------------------------------------------ file sink ----

RotatingFileSink::RotatingFileSink(std::filesystem::path path, std::uintmax_t max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
  ensure_open();
}

RotatingFileSink::~RotatingFileSink() {
  if (file_) std::fclose(file_);
}

bool RotatingFileSink::ensure_open() {
  if (file_) return true;
  file_ = open_stdio_file(path_, "ab");
  if (!file_) return false;
  std::error_code ec;
  auto sz = std::filesystem::file_size(path_, ec);
  size_ = ec ? 0 : sz;
  return true;
}

bool RotatingFileSink::rotate() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  namespace fs = std::filesystem;
  const auto backup = [&](int i) {
    fs::path p = path_;
    p += "." + std::to_string(i);
    return p;
  };
  std::error_code ec;
  // Move the current file out of the way first: when that fails (another
  // program holds it open), the old files must not be shifted or dropped,
  // or every retry would eat one of them.
  fs::path moving = path_;
  moving += ".rotating";
  fs::rename(path_, moving, ec);
  if (ec) return false;  // the next record reopens the old file and tries again
  fs::remove(backup(backups_), ec);
  for (int i = backups_ - 1; i >= 1; --i) {
    if (fs::exists(backup(i), ec)) fs::rename(backup(i), backup(i + 1), ec);
  }
  ec.clear();
  fs::rename(moving, backup(1), ec);
  if (ec) {
    // Put it back rather than lose it; rotation is tried again later.
    std::error_code ignored;
    fs::rename(moving, path_, ignored);
    return false;
  }
  file_ = open_stdio_file(path_, "wb");
  size_ = 0;
  return file_ != nullptr;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  std::string line = format_time(msg.time, "%Y-%m-%d %H:%M:%S");
  line += " - ";
  line += padded_level(msg.level);
  line += " - [";
  line.append(msg.logger_name.data(), msg.logger_name.size());
  line += ':';
  line += std::to_string(msg.source.line);
  line += "] - ";
  line.append(msg.payload.data(), msg.payload.size());
  line += text::kLineEnding;

  if (!ensure_open()) return;  // dropped; tried again at the next record
  // A failed rotation drops the record too, rather than letting the file grow
  // past the limit; the next record reopens the file and rotates again.
  if (size_ + line.size() >= max_bytes_ && !rotate()) return;
  if (std::fwrite(line.data(), 1, line.size(), file_) == line.size()) {
    size_ += line.size();
  } else {
    std::clearerr(file_);
  }
  std::fflush(file_);
}

void RotatingFileSink::flush_() {
  if (file_) std::fflush(file_);
}

// --------------------------------------------------------- console sink ----

namespace {
std::atomic<bool> g_console_clears_line{false};
}

void set_console_clears_line(bool on) { g_console_clears_line = on; }

void ConsoleSink::sink_it_(const spdlog::details::log_msg& msg) {
  std::string line = format_time(msg.time, "%H:%M:%S");
  line += " - ";
  line += padded_level(msg.level);
  line += " - ";
  line.append(msg.payload.data(), msg.payload.size());
  line += '\n';  // stdout is a text stream: the platform adds CR where it uses one
  if (g_console_clears_line) line.insert(0, "\r\x1b[2K");
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) std::clearerr(stdout);
  std::fflush(stdout);
}

void ConsoleSink::flush_() { std::fflush(stdout); }

// ------------------------------------------------------------- GUI sink ----

GuiHandler::GuiHandler(GuiLogCallback cb) : callback(std::move(cb)) {}

void GuiHandler::sink_it_(const spdlog::details::log_msg& msg) {
  if (!callback) return;
  callback(std::string(msg.payload.data(), msg.payload.size()), std::string(log::level_name(msg.level)));
}

// --------------------------------------------------------------- set-up ----

void setup_logging(GuiLogCallback gui_callback) {
  auto logger = log::root();
  logger->set_level(spdlog::level::debug);
  auto& sinks = logger->sinks();
  sinks.clear();

  auto file = std::make_shared<RotatingFileSink>("Varnel.log");
  file->set_level(spdlog::level::debug);
  sinks.push_back(file);

  auto console = std::make_shared<ConsoleSink>();
  console->set_level(spdlog::level::info);
  sinks.push_back(console);

  if (gui_callback) {
    auto gui = std::make_shared<GuiHandler>(std::move(gui_callback));
    gui->set_level(spdlog::level::info);
    sinks.push_back(gui);
  }
  log::info("日志系统初始化完成。日志将同时输出到控制台、GUI和 Varnel.log 文件。");
}

void flush_logging() {
  // Only flushes: other threads may still be logging, so the sinks stay attached.
  log::root()->flush();
}

}  // namespace varnel
