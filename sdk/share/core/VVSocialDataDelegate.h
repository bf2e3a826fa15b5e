#pragma once

// Told of every response a data manager gets for its content (set through the data
// service). Main thread.

#include "share/core/VVSocialResponseEntity.h"

class VVSocialDataDelegate {
public:
  virtual ~VVSocialDataDelegate() = default;
  virtual void didFinishGetVVSocialDataResponse(const VVSocialResponseEntityPtr& response) = 0;
};
