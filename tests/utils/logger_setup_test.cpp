#include "utils/logger_setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_support.h"
#include "utils/text.h"

using namespace varnel;
namespace vt = varnel::testing;
namespace fs = std::filesystem;

namespace {

struct GuiRecord {
  std::string message;
  std::string level;
};

// Runs setup_logging in a fresh working directory and collects what the GUI
// sink receives; detaches every sink again at the end.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = std::make_unique<vt::ScopedWorkDir>();
  }
  void TearDown() override {
    log::root()->sinks().clear();
    work_.reset();
  }
  void setup_with_gui() {
    setup_logging([this](const std::string& m, const std::string& l) { gui_.push_back({m, l}); });
  }
  std::string log_file() { return vt::read_file("Varnel.log"); }

  std::unique_ptr<vt::ScopedWorkDir> work_;
  std::vector<GuiRecord> gui_;
};

}  // namespace

TEST_F(LoggingTest, RecordsGoToEachSinkInItsOwnFormat) {
  ::testing::internal::CaptureStdout();
  setup_with_gui();
  log::debug("调试信息");
  const int info_line = __LINE__ + 1;
  log::info("普通信息 %s {} {0}");
  log::warning("警告");
  log::error("错误");
  log::critical("严重");
  const std::string console = ::testing::internal::GetCapturedStdout();

  // File: date time - LEVEL(8) - [root:line] - message, DEBUG included.
  const std::string file = log_file();
  // Lines end as text files do on this system.
  const std::string eol(text::kLineEnding);
  const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";
  EXPECT_TRUE(std::regex_search(file, std::regex(stamp + R"( - DEBUG    - \[root:\d+\] - 调试信息)" + eol)));
  EXPECT_TRUE(std::regex_search(
      file, std::regex(stamp + " - INFO     - \\[root:" + std::to_string(info_line) +
                       "\\] - 普通信息 %s \\{\\} \\{0\\}" + eol)));
  EXPECT_TRUE(std::regex_search(file, std::regex(R"( - WARNING  - \[root:\d+\] - 警告)" + eol)));
  EXPECT_TRUE(std::regex_search(file, std::regex(R"( - ERROR    - \[root:\d+\] - 错误)" + eol)));
  EXPECT_TRUE(std::regex_search(file, std::regex(R"( - CRITICAL - \[root:\d+\] - 严重)" + eol + "$")));
  // The set-up line opens the file's records of this start.
  EXPECT_TRUE(std::regex_search(
      file, std::regex("^" + stamp + R"( - INFO     - \[root:\d+\] - 日志系统初始化完成。日志将同时输出到控制台、GUI和 Varnel.log 文件。)" + eol)));

  // Console: time - LEVEL(8) - message, INFO and up.
  EXPECT_EQ(console.find("调试信息"), std::string::npos);
  EXPECT_TRUE(std::regex_search(console, std::regex(R"((^|\n)\d{2}:\d{2}:\d{2} - INFO     - 普通信息 %s \{\} \{0\}\n)")));
  EXPECT_TRUE(std::regex_search(console, std::regex(R"(\d{2}:\d{2}:\d{2} - CRITICAL - 严重\n)")));

  // GUI: the message alone with its level name, INFO and up.
  ASSERT_EQ(gui_.size(), 5u);
  EXPECT_EQ(gui_[0].message, "日志系统初始化完成。日志将同时输出到控制台、GUI和 Varnel.log 文件。");
  EXPECT_EQ(gui_[1].message, "普通信息 %s {} {0}");
  EXPECT_EQ(gui_[1].level, "INFO");
  EXPECT_EQ(gui_[2].level, "WARNING");
  EXPECT_EQ(gui_[3].level, "ERROR");
  EXPECT_EQ(gui_[4].level, "CRITICAL");
}

TEST_F(LoggingTest, ExceptionDetailsFollowTheLineInEverySink) {
  setup_with_gui();
  try {
    throw std::runtime_error("磁盘已满");
  } catch (...) {
    log::critical("工作流执行出错: 磁盘已满", std::current_exception());
  }
  ASSERT_FALSE(gui_.empty());
  EXPECT_EQ(gui_.back().level, "CRITICAL");
  EXPECT_EQ(gui_.back().message, "工作流执行出错: 磁盘已满\nstd::runtime_error: 磁盘已满");
  EXPECT_NE(log_file().find("] - 工作流执行出错: 磁盘已满\nstd::runtime_error: 磁盘已满" + std::string(text::kLineEnding)),
            std::string::npos);
}

TEST_F(LoggingTest, NestedCausesAreListedBeforeTheException) {
  std::exception_ptr exc;
  try {
    try {
      throw std::runtime_error("内部");
    } catch (...) {
      std::throw_with_nested(std::logic_error("外部"));
    }
  } catch (...) {
    exc = std::current_exception();
  }
  const std::string details = log::exception_details(exc);
  EXPECT_LT(details.find("内部"), details.find("外部"));
}

TEST_F(LoggingTest, RepeatedSetupReplacesTheSinks) {
  setup_with_gui();
  setup_with_gui();
  EXPECT_EQ(log::root()->sinks().size(), 3u);
  setup_logging();
  EXPECT_EQ(log::root()->sinks().size(), 2u);
  EXPECT_NE(log_file().rfind("日志系统初始化完成。日志将同时输出到控制台、GUI和 Varnel.log 文件。"), std::string::npos);
}

TEST_F(LoggingTest, RotatesBeforeARecordWouldReachFiveMiB) {
  // Three old files exist; the oldest must be dropped and the rest moved up.
  vt::write_file("Varnel.log.1", "one");
  vt::write_file("Varnel.log.2", "two");
  vt::write_file("Varnel.log.3", "three");
  setup_logging();
  const auto size_after_setup = fs::file_size("Varnel.log");
  // Fill the file to just below the limit, then log a record that would cross it.
  {
    std::string filler(kLogRotateBytes - size_after_setup - 10, 'x');
    std::FILE* f = std::fopen("Varnel.log", "ab");
    std::fwrite(filler.data(), 1, filler.size(), f);
    std::fclose(f);
  }
  setup_logging();  // reopens and learns the current size
  // The set-up line itself crosses the limit, so it opens the new file.
  EXPECT_EQ(vt::read_file("Varnel.log.3"), "two");
  EXPECT_EQ(vt::read_file("Varnel.log.2"), "one");
  EXPECT_EQ(fs::file_size("Varnel.log.1"), kLogRotateBytes - 10);
  const std::string current = log_file();
  EXPECT_NE(current.find("日志系统初始化完成"), std::string::npos);
  EXPECT_LT(current.size(), 1000u);
}

TEST_F(LoggingTest, RecordIsDroppedWhileTheFileCannotBeRotated) {
  // A non-empty folder where the old file must go makes the rotation fail.
  fs::create_directories("small.log.1/blocker");
  auto sink = std::make_shared<RotatingFileSink>("small.log", 200, 1);
  spdlog::logger logger("root", sink);
  logger.set_level(spdlog::level::debug);
  auto write = [&logger](const std::string& m) {
    logger.log(spdlog::source_loc{"x.cpp", 7, "f"}, spdlog::level::info, spdlog::string_view_t(m));
  };
  write("first");
  const std::string before = vt::read_file("small.log");
  ASSERT_NE(before.find("first"), std::string::npos);

  write("big " + std::string(300, 'y'));  // would cross the limit: dropped, file not grown
  EXPECT_EQ(vt::read_file("small.log"), before);

  fs::remove_all("small.log.1");
  write("next " + std::string(300, 'z'));  // the rotation is tried again and succeeds
  EXPECT_EQ(vt::read_file("small.log.1"), before);
  const std::string current = vt::read_file("small.log");
  EXPECT_NE(current.find("next zzz"), std::string::npos);
  EXPECT_EQ(current.find("big yyy"), std::string::npos);
}

TEST_F(LoggingTest, AFailedRotationKeepsTheOldFiles) {
  vt::write_file("small.log.1", "one");
  vt::write_file("small.log.2", "two");
  // The current file cannot be moved away (a folder blocks its way), as when
  // another program holds it open.
  fs::create_directories("small.log.rotating/blocker");
  auto sink = std::make_shared<RotatingFileSink>("small.log", 200, 2);
  spdlog::logger logger("root", sink);
  for (int i = 0; i < 3; ++i)
    logger.log(spdlog::source_loc{"x.cpp", 7, "f"}, spdlog::level::info,
               spdlog::string_view_t(std::string(300, 'y')));
  EXPECT_EQ(vt::read_file("small.log.1"), "one");
  EXPECT_EQ(vt::read_file("small.log.2"), "two");
}

TEST_F(LoggingTest, UnwritableLogFileDoesNotStopTheOtherSinks) {
  fs::create_directory("Varnel.log");  // a folder where the file should be
  ::testing::internal::CaptureStdout();
  setup_with_gui();
  log::info("仍然可见");
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("仍然可见"), std::string::npos);
  ASSERT_FALSE(gui_.empty());
  EXPECT_EQ(gui_.back().message, "仍然可见");
}

TEST_F(LoggingTest, RecordsFromManyThreadsAreWrittenWhole) {
  setup_logging();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log::debug("线程" + std::to_string(t) + "-" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  const std::string file = log_file();
  std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} - DEBUG    - \[root:\d+\] - 线程\d-\d+)" +
                  std::string(text::kLineEnding));
  auto begin = std::sregex_iterator(file.begin(), file.end(), line);
  EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 800);
}

TEST_F(LoggingTest, RecordsBeforeSetupReachNoSink) {
  log::root()->sinks().clear();
  log::info("设置之前的记录");
  log::error("设置之前的错误", std::make_exception_ptr(std::runtime_error("x")));
  setup_with_gui();
  EXPECT_EQ(log_file().find("设置之前"), std::string::npos);
  ASSERT_EQ(gui_.size(), 1u);  // only the set-up line
}
