/*
 * Both getters share one template lookup, which scans the list of wrappers by name and appends a
 * new one when none matches.
 */
#include "pal/PalPasteboardMgr.h"

PalPasteboardMgr& PalPasteboardMgr::instance() {
  static auto* manager = new PalPasteboardMgr;
  return *manager;
}

template <class T>
std::shared_ptr<T> PalPasteboardMgr::wrapper(const std::string& name) {
  if (name.empty()) return nullptr;
  // The lock spans search and insertion, so two threads asking for a new name cannot both add one.
  dispatch::MutexLock lock(mutex_);
  for (const auto& board : boards_) {
    if (board->name() == name) return std::dynamic_pointer_cast<T>(board);
  }
  auto board = std::make_shared<T>(name);
  boards_.push_back(board);
  return board;
}

std::shared_ptr<PalObjectPasteboard> PalPasteboardMgr::getObjectPasteboardByName(const std::string& name) {
  return wrapper<PalObjectPasteboard>(name);
}

std::shared_ptr<PalArrayPasteboard> PalPasteboardMgr::getArrayPasteboardByName(const std::string& name) {
  return wrapper<PalArrayPasteboard>(name);
}
