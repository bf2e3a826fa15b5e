#pragma once

// A fresh directory under the system's temporary directory for one test, removed with its
// contents when the object goes away.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace testkit {

class ScratchDirectory {
public:
  explicit ScratchDirectory(const std::string& prefix = "test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }
  // The path of an entry inside (which need not exist).
  std::string path(const std::string& name) const { return name.empty() ? path_ : path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return path(name); }

  // Writes a file inside, creating the directories on its way; returns its path.
  std::string file(const std::string& name, const std::string& contents) const {
    const std::filesystem::path full = path(name);
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("cannot write " + full.string());
    return full.string();
  }
  // Creates a directory inside (and its parents); returns its path.
  std::string dir(const std::string& name) const {
    std::filesystem::create_directories(path(name));
    return path(name);
  }

private:
  std::string path_;
};

// Bytes 0..n-1 of a recognisable pattern of capital letters.
inline std::string patternBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 251) % 26);
  return s;
}

}  // namespace testkit
