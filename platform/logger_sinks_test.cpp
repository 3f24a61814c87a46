/*
 * Runs the sinks against real files and a pipe, then reads back what arrived. The file tests cover
 * level filtering, permissions, appending, concurrent writers and a failed open; the rest cover
 * the pipe, the time prefix and level names. Messages are compared after cutting off the
 * 20-character time prefix, because the time itself varies from run to run.
 */
#include "platform/logger_sinks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/logger_testing.h"

namespace wayfold::platform {
namespace {

using platform::testing::HasTimePrefix;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TempDir() {
  char tmpl[] = "/tmp/wayfold-logger-XXXXXX";
  // mkdtemp fills in the X characters in place, so tmpl must be a writable array; the returned
  // pointer is copied into the string before tmpl goes away.
  return ::mkdtemp(tmpl);
}

TEST(LoggerSinksTest, LevelsFilterAndLinesCarryTime) {
  const std::string dir = TempDir();
  const std::string path = dir + "/log.txt";
  auto r = NewFileLogger(path);
  ASSERT_TRUE(r.ok()) << r.err.text();
  auto log = r.value;
  log->SetLevel(LogLevel::kWarn);
  log->Errorln("e");
  log->Warnf("w {}", 1);
  log->Infoln("i");
  log->Debugln("d");
  // Passes the warn limit because it has no level, and its own line feed must not be doubled, or
  // an empty line would fail the prefix check below.
  log->Println("always\n");
  log->SetLevel(LogLevel::kTrace);
  log->Traceln("t");
  // The logger is still open here; its lines are readable because they were written without
  // buffering.
  const std::string text = ReadFile(path);
  std::istringstream in(text);
  std::vector<std::string> msgs;
  for (std::string l; std::getline(in, l);) {
    ASSERT_TRUE(HasTimePrefix(l)) << l;
    msgs.push_back(l.substr(20));
  }
  EXPECT_EQ(msgs, (std::vector<std::string>{"e", "w 1", "always", "t"}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        // The process mask can only be read by setting it, so it is set to 0 and put back at once.
        // With a mask of 022 the expected mode stays 0644.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  // A second logger on the same file appends.
  auto again = NewFileLogger(path);
  ASSERT_TRUE(again.ok());
  again.value->Infoln("more");
  // The old text must still be the beginning of the file, which rules out truncation and
  // overwriting.
  EXPECT_EQ(ReadFile(path).substr(0, text.size()), text);
  EXPECT_NE(ReadFile(path).find(" more\n"), std::string::npos);
}

TEST(LoggerSinksTest, LinesFromManyThreadsNeverInterleave) {
  const std::string path = TempDir() + "/threads.log";
  auto r = NewFileLogger(path);
  ASSERT_TRUE(r.ok());
  auto log = r.value;
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it; log is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        log->Infof("thread {} line {} {}", t, i, std::string(200, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(ReadFile(path));
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) {
    ASSERT_TRUE(HasTimePrefix(l)) << l;
    // The last 201 characters are the space and the 200 x's; a line cut into by another thread
    // would break this tail or the count of 4000.
    ASSERT_EQ(l.substr(l.size() - 201), " " + std::string(200, 'x')) << l;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LoggerSinksTest, FileInMissingDirectoryFails) {
  auto r = NewFileLogger("/nonexistent-dir-wayfold/x.log");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.err.text(), "open /nonexistent-dir-wayfold/x.log: No such file or directory");
}

TEST(LoggerSinksTest, DescriptorLoggerWritesWholeLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto log = NewDescriptorLogger(fds[1]);
  log->Infoln("hello");
  log->Debugln("hidden");  // info is the first level
  char buf[256];
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  const std::string got(buf, static_cast<std::size_t>(n));
  // 20 characters of prefix plus "hello" and its line feed; the hidden debug line would make it
  // longer.
  EXPECT_EQ(got.size(), 20u + 6u);
  EXPECT_EQ(got.substr(20), "hello\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(LoggerSinksTest, TimePrefixIsLocalTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(LogTimePrefix(1136214245), "2006/01/02 15:04:05 ");
  ::setenv("TZ", "EST5", 1);
  ::tzset();
  // EST5 is five hours behind UTC with no daylight saving rule, so hour 15 becomes 10. tzset is
  // needed after each change for the C library to take up the new TZ.
  EXPECT_EQ(LogTimePrefix(1136214245), "2006/01/02 10:04:05 ");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(LoggerSinksTest, LevelNames) {
  EXPECT_EQ(ParseLogLevel("DEBUG"), LogLevel::kDebug);
  EXPECT_EQ(ParseLogLevel("error"), LogLevel::kError);
  EXPECT_EQ(ParseLogLevel("Warn"), LogLevel::kWarn);
  EXPECT_EQ(ParseLogLevel("trace"), LogLevel::kTrace);
  EXPECT_EQ(ParseLogLevel("info"), LogLevel::kInfo);
  EXPECT_FALSE(ParseLogLevel("verbose"));
  EXPECT_FALSE(ParseLogLevel(""));
}

}  // namespace
}  // namespace wayfold::platform
