#pragma once

// Classes the share SDK finds by name at run time, as their shared instances: the platform
// handlers that live in parts of their own ("VVSocialKiteHandler", "VVSocialPalHandler",
// "VVSocialMailHandler", "VVSocialFacebookSnsHandler") and optional platform modules an
// application may add ("VVSocialFacebookHandler", ...). A name nobody registered is a class
// that does not exist. One table per interface, kept for the process. Main thread only
// (checked).

#include <map>
#include <memory>
#include <string>

#include "dispatch/MainThreadChecker.h"

template <class Interface>
class VVSocialClassRegistry {
public:
  // Null takes the name out.
  static void registerClass(const std::string& className, std::shared_ptr<Interface> sharedInstance) {
    DCHECK_CALLED_ON_MAIN_THREAD();
    if (sharedInstance) {
      table()[className] = std::move(sharedInstance);
    } else {
      table().erase(className);
    }
  }
  // The shared instance of the class, or null when there is no such class.
  static std::shared_ptr<Interface> sharedInstance(const std::string& className) {
    DCHECK_CALLED_ON_MAIN_THREAD();
    const auto it = table().find(className);
    return it == table().end() ? nullptr : it->second;
  }

private:
  static std::map<std::string, std::shared_ptr<Interface>>& table() {
    // Never destroyed: instances may still be reached while static destructors run.
    static auto* classes = new std::map<std::string, std::shared_ptr<Interface>>();
    return *classes;
  }
};
