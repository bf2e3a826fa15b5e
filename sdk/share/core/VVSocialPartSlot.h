#pragma once

// The process-wide slot of a share SDK part that is reached through an interface, so that
// an implementation can be put in its place (the SDK's own, or a test's). Main thread only
// (checked): every use of a part reaches it through here.

#include <memory>

#include "dispatch/MainThreadChecker.h"

template <class Part>
std::shared_ptr<Part>& VVSocialPartSlot() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Never destroyed: parts may still be reached while static destructors run.
  static auto* slot = new std::shared_ptr<Part>();
  return *slot;
}

// The installed part, or one made by makeDefault and installed when there is none.
template <class Part, class Maker>
std::shared_ptr<Part> VVSocialInstalledPart(Maker makeDefault) {
  auto& slot = VVSocialPartSlot<Part>();
  if (!slot) slot = makeDefault();
  return slot;
}
