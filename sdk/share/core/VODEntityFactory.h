#pragma once

// Turns each share service reply into the result record of its request and keeps what the
// reply tells of the item and the user. Main thread only, as the replies.

#include <cstdint>

#include "ns/Value.h"
#include "share/core/VVSocialResponseEntity.h"

class VODEntityFactory {
public:
  static VODEntityFactory& sharedInstance();

  // The action number of the reply being handled.
  std::int32_t config() const { return config_; }
  void setConfig(std::int32_t action) { config_ = action; }

  // Keeps what the payload (the reply's "data") tells, by action.
  void saveObjects(const ns::Value& payload, const ns::Dictionary& parameters);
  // A new result record: code "st" (a number or a numeric text; 0 otherwise), message
  // "msg" (a text), data "data", response type config(); it becomes the current data
  // manager's result. A null reply (one that did not decipher or parse) gives code 0.
  VVSocialResponseEntityPtr makeResponse(const ns::Value& reply);

private:
  VODEntityFactory() = default;
  std::int32_t config_ = 0;
};
