#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "ns/ConsoleLog.h"
#include "testkit/Eventually.h"
#include "testkit/ScratchDirectory.h"

namespace cachetest {

using TempDir = testkit::ScratchDirectory;
using testkit::eventually;

// Captures console log lines written while it lives.
class LogCapture {
public:
  LogCapture() : dir_(), file_(dir_ / "log.txt") {
    fd_ = ::open(file_.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0644);
    previous_ = ns::setConsoleLogDescriptor(fd_);
  }
  ~LogCapture() {
    ns::setConsoleLogDescriptor(previous_);
    ::close(fd_);
  }
  std::string text() const {
    std::ifstream in(file_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

private:
  TempDir dir_;
  std::string file_;
  int fd_ = -1;
  int previous_ = -1;
};

// A second, independent connection to a manifest for checks behind the storage's back.
class RawDB {
public:
  explicit RawDB(const std::string& file) { sqlite3_open(file.c_str(), &db_); }
  ~RawDB() { sqlite3_close(db_); }
  int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  // First column of the first row as text; "<null>" for NULL, "<none>" without rows.
  std::string scalar(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return "<error>";
    std::string out = "<none>";
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      auto t = sqlite3_column_text(stmt, 0);
      out = t ? reinterpret_cast<const char*>(t) : "<null>";
    }
    sqlite3_finalize(stmt);
    return out;
  }
  sqlite3* handle() { return db_; }

private:
  sqlite3* db_ = nullptr;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace cachetest
