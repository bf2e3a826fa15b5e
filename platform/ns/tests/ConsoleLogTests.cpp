#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "ns/ConsoleLog.h"

namespace {

TEST(ConsoleLog, WritesOneStampedLinePerCall) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int previous = ns::setConsoleLogDescriptor(fds[1]);
  ns::logLine("first");
  ns::logLine("second\n");
  ns::log("url=%@", "app://cb#access_token=SECRET&openid=O");
  ns::setConsoleLogDescriptor(previous);
  ::close(fds[1]);

  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);

  const std::string pid = "[" + std::to_string(::getpid()) + ":";
  const auto first = out.find('\n');
  ASSERT_NE(first, std::string::npos);
  const std::string line1 = out.substr(0, first);
  const auto second = out.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos);
  const std::string line2 = out.substr(first + 1, second - first);
  const std::string line3 = out.substr(second + 1);
  EXPECT_NE(line1.find(pid), std::string::npos) << line1;
  EXPECT_TRUE(line1.ends_with("] first")) << line1;
  EXPECT_TRUE(line2.ends_with("] second\n")) << "a line that ends in a newline gets no second one: " << line2;
  EXPECT_TRUE(line3.ends_with("] url=app://cb#access_token=<hidden>&openid=O\n"))
      << "secrets never reach the log: " << line3;
}

// Outside text in a log line: short text is kept, long text is cut at a character boundary
// and its whole size noted.
TEST(ConsoleLog, BoundedTextKeepsWholeCharactersAndNotesTheSize) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string logged;
  } cases[] = {
      {"short", 8, "short"},
      {"exactly8", 8, "exactly8"},
      {"nine char", 8, "nine cha … (9 bytes)"},
      // "é" is two bytes: a cut inside it keeps the character out.
      {"abcdefgé", 8, "abcdefg … (9 bytes)"},
      {"€€€", 4, "€ … (9 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ns::boundedForLog(c.text, c.limit), c.logged) << c.text;
}

// Lines written through a pipe and read back whole.
std::string capturedLines(const std::function<void()>& write) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The lines may be larger than the pipe holds: read while they are written.
  std::string out;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  });
  const int previous = ns::setConsoleLogDescriptor(fds[1]);
  write();
  ns::setConsoleLogDescriptor(previous);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  return out;
}

// Outside text of any size costs a bounded line: each argument is cut to the text limit and
// a whole line to the line limit before it is read for secrets, and the secrets before the
// cut stay hidden. An argument cut already is not cut again.
TEST(ConsoleLog, LongArgumentsAndLinesAreCutBeforeTheyAreMasked) {
  const std::string body = "{\"access_token\": \"T\", \"n\": \"" + std::string(1 << 20, 'x') + "\"}";
  const std::string bounded = ns::boundedForLog(std::string(1 << 20, 'y'));
  const std::string out = capturedLines([&] {
    ns::log("reply %@ and %@ from %@", body, bounded, std::string_view("peer"));
    ns::logLine("token=" + std::string(1 << 20, 'z'));
  });
  const auto end = out.find('\n');
  ASSERT_NE(end, std::string::npos);
  const std::string first = out.substr(0, end), second = out.substr(end + 1);
  EXPECT_NE(first.find(R"(reply {"access_token": "<hidden>", "n": "xxx)"), std::string::npos) << first.substr(0, 200);
  EXPECT_NE(first.find("x … (" + std::to_string(body.size()) + " bytes) and yyy"), std::string::npos);
  EXPECT_TRUE(first.ends_with("y … (1048576 bytes) from peer")) << first.substr(first.size() - 100);
  EXPECT_LT(first.size(), 2 * ns::kLogTextLimit + 200);
  EXPECT_NE(second.find("] token=<hidden> … (" + std::to_string(6 + (1 << 20)) + " bytes)\n"), std::string::npos)
      << second.substr(0, 200);
}

// Worker threads are never joined: they may still be logging while static destructors run.
// The child is a fresh process (threadsafe style), so the logger's statics are made after the
// handler below is registered, and are destroyed before it runs: the handler holds the process
// in that state while the thread goes on logging.
TEST(ConsoleLogDeathTest, LoggingWhileTheProcessExitsIsSafe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
        // A name too long for the string's inline storage, so that its bytes are on the heap.
        program_invocation_short_name = const_cast<char*>("a-process-name-too-long-to-be-stored-inline");
        ns::setConsoleLogDescriptor(::open("/dev/null", O_WRONLY));
        std::atomic<bool> started{false};
        std::thread([&started] {
          for (;;) {
            ns::logLine("still here");
            started = true;
          }
        }).detach();
        while (!started) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
