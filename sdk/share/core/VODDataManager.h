#pragma once

// The share service's side of one content identifier: its bar entity (counters, keys and
// content), its title, and the service requests made for it. Each identifier has one
// manager, kept by VODDataManagerSet.
//
// This is the interface the rest of the SDK uses; the set installed in VODDataManagerSet
// provides the managers. Main thread only; completions run on the main thread.

#include <memory>
#include <optional>
#include <string>

#include "ns/Value.h"
#include "share/core/VODBarEntity.h"
#include "share/core/VVSocialResponseEntity.h"

class VODDataManager {
public:
  virtual ~VODDataManager();

  // The current identifier's manager; when there is none, "VVSocialDefault" becomes
  // current (its manager made when new) and that one is answered.
  static std::shared_ptr<VODDataManager> currentDataManager();
  // The set's getDataManager: the identifier becomes current; null when it has no manager.
  static std::shared_ptr<VODDataManager> getDataManager(const std::string& identifier);

  virtual const std::string& identifier() const = 0;
  // Sent with the bar request.
  virtual const std::optional<std::string>& title() const = 0;
  virtual void setTitle(std::optional<std::string> title) = 0;
  // Reading makes an empty entity when the manager has none.
  virtual VODBarEntityPtr barEntity() = 0;
  virtual void setBarEntity(VODBarEntityPtr entity) = 0;

  // The item's counters, entity key and the service's user id (service action 3).
  virtual void requestBarInfo(VVSocialResponseCompletion completion) = 0;
  // The operation counters (service action 18, the dictionary as its "opDic").
  virtual void postOpAnalyticsWithDictionary(const ns::Dictionary& dictionary,
                                             VVSocialResponseCompletion completion) = 0;
};

using VODDataManagerPtr = std::shared_ptr<VODDataManager>;
