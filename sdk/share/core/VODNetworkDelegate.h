#pragma once

// Told of every service job a data manager has finished. Optional operation; the default
// does nothing. Main thread.

#include "share/core/VVSocialResponseEntity.h"

class VODNetworkDelegate {
public:
  virtual ~VODNetworkDelegate() = default;
  virtual void didFinishGetResponseInSDK(const VVSocialResponseEntityPtr& response) {}
};
