#include "kite/stat/KTStatLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "dispatch/Mutex.h"
#include "ns/ConsoleLog.h"
#include "ns/Date.h"
#include "ns/FileManager.h"
#include "ns/Loggable.h"
#include "ns/PathUtils.h"
#include "ns/TimeZone.h"

namespace {

struct LogFile {
  dispatch::Mutex mutex;
  bool opened GUARDED_BY(mutex) = false;
  int fd GUARDED_BY(mutex) = -1;
};

LogFile& logFile() {
  static auto* file = new LogFile;
  return *file;
}

// A directory in the file's place is somebody's data: it is left alone and only the
// platform log gets the lines.
int openLog() {
  const std::string path = ns::path::appendingPathComponent(ns::homeDirectory(), "Documents/.statLog");
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return -1;
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, ns::PrivateFilePermissions);
}

}  // namespace

void KTStatLogLine(const std::string& message) {
  // Masked once, for both the platform log and the file.
  const std::string line = "[STAT] " + ns::loggableText(message, ns::kLogLineLimit);
  ns::logLoggableLine(line);
  const ns::Date now = ns::Date::now();
  const double shifted = static_cast<double>(ns::TimeZone::systemTimeZone()->secondsFromGMT(now));
  const std::string text = now.addingTimeInterval(shifted).description() + " " + line + "\n";
  LogFile& file = logFile();
  dispatch::MutexLock lock(file.mutex);
  if (!file.opened) {
    file.fd = openLog();
    file.opened = true;
  }
  // Lines are written whole, in UTF-8 whatever their script.
  if (file.fd >= 0) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(file.fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
}

void KTStatLogClose() {
  LogFile& file = logFile();
  dispatch::MutexLock lock(file.mutex);
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  file.opened = false;
}
