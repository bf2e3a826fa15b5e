#pragma once

// The device identifier the statistics part reports: the device-wide SharedUDID store that
// the share SDK and the usage analytics use too (one user default, 100 slot pasteboards),
// read with the statistics part's own rule for the application's unique id: only the
// top-level "SharedUDID_appUID" default, else a new id for each computation. The first
// result is kept for the process. Any thread.

#include <string>

#include "ns/Error.h"
#include "udid/SharedUDID.h"

class KTStatSharedUDID {
public:
  static std::string value() { return valueWithError(nullptr); }
  // Forty "0" characters when opted out; the error (domain "org.SharedUDID") says how the
  // identifier was found: 0 retrieved, 1 opted out, 2 the slots disagree with the record.
  [[nodiscard]] static std::string valueWithError(ns::Error* error) {
    return SharedUDID::valueWithError(error, VVSharedUDIDAppUIDSource::TopLevelOnly);
  }
  static void setOptOut(bool optOut) { SharedUDID::setOptOut(optOut); }
  static std::string _generateFreshSharedUDID() { return SharedUDID::_generateFreshSharedUDID(); }
};
