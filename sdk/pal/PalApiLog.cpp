/*
 * Writes each log line to standard output and to a file that stays open between calls.
 * PalApiLogMessage builds the text first, then holds one process-wide mutex while it prints,
 * reopens the file if the Documents folder has changed, and appends. openLog cuts an oversized
 * file through cutLog before it opens it, so no stream of this code is open for appending while
 * the file is replaced.
 */
#include "pal/PalApiLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "dispatch/Mutex.h"
#include "ns/FileManager.h"
#include "ns/Loggable.h"
#include "ns/PathUtils.h"

namespace {

struct LogFile {
  dispatch::Mutex mutex;
  std::FILE* file GUARDED_BY(mutex) = nullptr;
  // The Documents folder the open file belongs to, not the path of the file itself; it has a
  // meaning only while file is set.
  std::string path GUARDED_BY(mutex);
};

// Never destroyed: a worker thread may log while the process exits.
LogFile& logFile() {
  static auto* log = new LogFile;
  return *log;
}

// The format must take integers in the order year to milliseconds. It may stop early, as the
// banner's does, since snprintf ignores surplus arguments. With tv_usec 42317 the last value is
// 42, which "%.3d" prints as "042".
std::string timeStamp(const char* separatorFormat) {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char text[64];
  std::snprintf(text, sizeof text, separatorFormat, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 1000));
  return text;
}

// The log's files are the user's alone.
std::FILE* openPrivate(const std::string& path, int flags, const char* mode) {
  const int fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, ns::PrivateFilePermissions);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, mode);
  // Once fdopen succeeds the stream owns the descriptor; when it fails the descriptor is still
  // ours to close.
  if (!file) ::close(fd);
  return file;
}

// Copies the log's last bytes into the temporary file and puts the copy in the log's place
// in one rename, so that at no moment is the log missing; on any failure the log stays
// whole and the copy goes.
void cutLog(const std::string& path, long long size, const std::string& temporary) {
  // O_CREAT sets permissions only on a file it creates, so a copy left by an interrupted cut must
  // go first.
  std::remove(temporary.c_str());
  std::FILE* in = std::fopen(path.c_str(), "rb");
  std::FILE* out = openPrivate(temporary, O_WRONLY | O_TRUNC, "wb");
  // A log of 1500000 bytes is read from 975712 on, which leaves its last 524288. The cut counts
  // bytes, so the copy may begin in the middle of a line.
  bool copied = in && out && std::fseek(in, static_cast<long>(size - PalApiLogKeptSize), SEEK_SET) == 0;
  if (copied) {
    char buffer[16384];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
      if (std::fwrite(buffer, 1, n, out) != n) {
        copied = false;
        break;
      }
    }
    copied = copied && !std::ferror(in);
  }
  if (in) std::fclose(in);
  // Closing writes out what is still buffered, so a full disk may show only here; the rename must
  // wait for this result.
  if (out && std::fclose(out) != 0) copied = false;
  if (!out) return;
  if (!copied || std::rename(temporary.c_str(), path.c_str()) != 0) std::remove(temporary.c_str());
}

std::FILE* openLog(const std::string& documents) {
  const std::string path = ns::path::appendingPathComponent(documents, PalApiLogFileName);
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && info.st_size > PalApiLogMaximumSize) {
    cutLog(path, info.st_size, ns::path::appendingPathComponent(documents, PalApiLogTemporaryFileName));
  }
  std::FILE* file = openPrivate(path, O_RDWR | O_APPEND, "a+");
  if (!file) return nullptr;
  std::fprintf(file, "\n\n\n\n\n********** BEGIN LOG ON %s **********\n",
               timeStamp("%04d-%02d-%02d %02d:%02d:%02d").c_str());
  std::fflush(file);
  return file;
}

}  // namespace

std::string PalApiLogBaseName(std::string_view path) {
  if (path.empty() || path.back() == '/') return {};
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path.substr(0, 63));
}

int PalApiLogMessage(std::string_view sourceFile, int line, std::string_view message) {
  const std::string stamp = timeStamp("%.4d-%.2d-%.2d:%.2d:%.2d:%.2d:%.3d");
  const std::string base = PalApiLogBaseName(sourceFile);
  std::string text = "-PalAPI- ";
  if (!base.empty()) text += base + ":" + std::to_string(line) + " ";
  text += ns::loggableText(message, ns::kLogLineLimit);
  text += '\n';

  LogFile& log = logFile();
  dispatch::MutexLock lock(log.mutex);
  const std::string console = stamp + " " + text;
  std::fwrite(console.data(), 1, console.size(), stdout);
  std::fflush(stdout);

  const std::string documents = ns::searchPathForDirectory(ns::SearchPathDirectory::Documents);
  if (log.file && log.path != documents) {
    std::fclose(log.file);
    log.file = nullptr;
  }
  if (!log.file) {
    log.file = openLog(documents);
    // path is left alone on failure and file stays null, so the next line tries to open again.
    if (!log.file) return -1;
    log.path = documents;
  }
  const std::string entry = stamp + text;
  std::fwrite(entry.data(), 1, entry.size(), log.file);
  // Flushing each line keeps it out of the process's own buffer, where a crash would lose it.
  return std::fflush(log.file) == 0 ? 0 : -1;
}
