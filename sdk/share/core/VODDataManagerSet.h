#pragma once

// Every content identifier's data manager, which of them is current, the application key
// and two optional SDK markers reported at the next application key.
//
// An interface: shareInstance() answers the installed implementation; the built-in one
// keeps the application key also in the settings file and sends its managers' requests to
// the share service. Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "share/core/VODDataManager.h"

class VODDataManagerSet {
public:
  virtual ~VODDataManagerSet();

  static std::shared_ptr<VODDataManagerSet> shareInstance();
  // Puts `set` in place for the whole SDK; null brings back a fresh built-in one.
  static void setShareInstance(std::shared_ptr<VODDataManagerSet> set);

  // The empty text until the application sets one.
  virtual std::string appkey() const = 0;
  virtual void setAppkey(const std::string& appkey) = 0;
  virtual const std::optional<std::string>& cocos2dxVersion() const = 0;
  virtual void setCocos2dxVersion(std::optional<std::string> version) = 0;
  virtual const std::optional<std::string>& sdkType() const = 0;
  virtual void setSdkType(std::optional<std::string> type) = 0;

  virtual const std::string& currentDataHash() const = 0;
  // Makes the identifier current, with a new manager when it has none.
  virtual void setDataManagerWithHash(const std::string& identifier) = 0;
  // The current identifier's manager, or null.
  virtual VODDataManagerPtr dataManager() = 0;
  // Makes the identifier current and answers its manager, or null when it has none.
  virtual VODDataManagerPtr getDataManager(const std::string& identifier) = 0;
};

// The built-in set.
std::shared_ptr<VODDataManagerSet> makeDataManagerSet();
