#pragma once

// What the Pal share half tells the application's delegate. Every method is optional.

#include <memory>

#include "ns/Value.h"

class PalBaseReq;
class PalBaseResp;

class PalApiInterfaceDelegate {
public:
  virtual ~PalApiInterfaceDelegate() = default;
  // Pal opened the application with a request.
  virtual void onReq(const std::shared_ptr<PalBaseReq>& request) {}
  // Pal's outcome of a share.
  virtual void onResp(const std::shared_ptr<PalBaseResp>& response) {}
  // Pal number -> "YES" / "NO", the answer of an online-status query.
  virtual void isOnlineResponse(const ns::Dictionary& online) {}
};
