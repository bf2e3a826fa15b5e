/*
 * Formats console lines and writes them to one process-wide descriptor. logLine() bounds and masks
 * the text before logLoggableLine() adds the prefix and writes it out, so callers of the latter
 * must have done that step themselves.
 */
#include "ns/ConsoleLog.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "ns/Loggable.h"

namespace ns {
namespace {

std::atomic<int> gConsoleFd{STDERR_FILENO};

std::string processName() {
  std::string name = program_invocation_short_name ? program_invocation_short_name : "";
  return name.empty() ? std::string("process") : name;
}

}  // namespace

// Closes neither descriptor; both remain the caller's to manage.
int setConsoleLogDescriptor(int fd) { return gConsoleFd.exchange(fd); }

std::string boundedForLog(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[cut] is the first byte left out; while it is a UTF-8 continuation byte the cut moves
  // back. "abcé" (5 bytes) with limit 4 becomes "abc … (5 bytes)".
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += " … (";
  out += std::to_string(text.size());
  out += " bytes)";
  return out;
}

namespace {

// The longest note boundedForLog() adds: " … (" and a size of up to 20 digits and " bytes)".
constexpr std::size_t kCutNoteRoom = 40;

}  // namespace

// Texts up to 4096 + 40 bytes pass unchanged; otherwise one already cut would be cut again and its
// note would give the wrong size.
void boundLogArguments(std::span<FormatArg> args) {
  for (FormatArg& arg : args) {
    if (arg.kind() == FormatArg::Kind::String && arg.stringValue().size() > kLogTextLimit + kCutNoteRoom) {
      arg = FormatArg(boundedForLog(arg.stringValue()));
    }
  }
}

void logLine(std::string_view text) { logLoggableLine(loggableText(text, kLogLineLimit)); }

void logLoggableLine(std::string_view shown) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char stamp[64];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(stamp + n, sizeof stamp - n, ".%03ld", static_cast<long>(tv.tv_usec / 1000));

  // Never destroyed: worker threads may still log while the process exits.
  static const std::string& name = *new std::string(processName());
  std::string line;
  line.reserve(shown.size() + 64);
  line += stamp;
  line += ' ';
  line += name;
  line += '[';
  line += std::to_string(getpid());
  line += ':';
  line += std::to_string(static_cast<long>(syscall(SYS_gettid)));
  line += "] ";
  line += shown;
  if (line.empty() || line.back() != '\n') line += '\n';

  int fd = gConsoleFd.load();
  const char* p = line.data();
  std::size_t left = line.size();
  // Continues after a partial or interrupted write; on another error the rest of the line is
  // dropped silently.
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace ns
