#pragma once

// Hands out one wrapper per pasteboard name, of the kind asked for the first time; the
// wrappers live as long as the process. Thread-safe.

#include <memory>
#include <string>
#include <vector>

#include "dispatch/Mutex.h"
#include "pal/PalPasteboard.h"

class PalPasteboardMgr {
public:
  static PalPasteboardMgr& instance();

  // nullptr for an empty name, or when the name's wrapper is of the other kind.
  std::shared_ptr<PalObjectPasteboard> getObjectPasteboardByName(const std::string& name);
  std::shared_ptr<PalArrayPasteboard> getArrayPasteboardByName(const std::string& name);

private:
  template <class T>
  std::shared_ptr<T> wrapper(const std::string& name);

  dispatch::Mutex mutex_;
  std::vector<std::shared_ptr<PalPasteboard>> boards_ GUARDED_BY(mutex_);
};
