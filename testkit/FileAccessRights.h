#pragma once

// File permissions in tests: what a tree lets other users do, and a thread that meets
// permissions as any user would even when the tests run as root.

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

namespace testkit {

// Every file and folder below root (links are not followed) whose mode lets the group or
// others in at all, one line each ("0644 relative/path"); the folders named in `skipped`
// (relative to root) are not looked at. `looked` counts what was.
inline std::string openToOthers(const std::string& root, const std::set<std::string>& skipped, std::size_t* looked) {
  namespace fs = std::filesystem;
  std::string open;
  std::size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    if (skipped.count(name)) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    ++count;
    if (st.st_mode & 077) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      open += std::string(mode) + " " + name + "\n";
    }
  }
  if (looked) *looked = count;
  return open;
}

// Takes away the calling thread's power to bypass file permissions (root's CAP_DAC_OVERRIDE
// and CAP_DAC_READ_SEARCH) while it lives, so that a test run as root meets a mode-000 file
// as any user would. Capabilities belong to a thread: other threads keep theirs.

class WithoutFileAccessOverride {
public:
  WithoutFileAccessOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutFileAccessOverride() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  WithoutFileAccessOverride(const WithoutFileAccessOverride&) = delete;
  WithoutFileAccessOverride& operator=(const WithoutFileAccessOverride&) = delete;

private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

}  // namespace testkit
