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

  // Keeps what the payload (the reply's "data") tells, by action: the bar counters (3),
  // the accounts (10), the friends of the platform named "displayName" (12). Payloads of
  // the wrong shape change nothing.
  void saveObjects(const ns::Value& payload, const ns::Dictionary& parameters);
  // Lets the keyed unarchiver read the archived entities back.
  static void registerArchivedClasses();
  // A new result record: code "st" (a number or a numeric text; 0 otherwise), message
  // "msg" (a text), data "data", response type config(); it becomes the current data
  // manager's result. A null reply (one that did not decipher or parse) gives code 0.
  VVSocialResponseEntityPtr makeResponse(const ns::Value& reply);

private:
  VODEntityFactory() = default;
  void makeSocialBarDataFromDictionary(const ns::Value& payload);
  void makeAccountDicFromDictionry(const ns::Value& payload);
  void makeFriendDicFromDictioanry(const ns::Value& payload, const std::string& platformName);
  std::int32_t config_ = 0;
};
