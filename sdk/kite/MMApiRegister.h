#pragma once

// The application's registration with Kite: the record Kite reads on the persistent named
// pasteboard "kite_register" (a binary property list {<app id>: entry}), where this
// application only ever replaces its own entry, and the start of the SDK's statistics part.
//
// Entry: "appIcon" (the icon file's bytes), "appIdentifier", "appName", "firstLaunchTime"
// (kept from the earlier entry), "laststLaunchTime", "appID", "appDescriptionSDK" (1 to
// 1024 characters) and "appSupportContentFlag"; times are whole seconds since 1970 as text.
//
// Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ns/Notification.h"
#include "ns/Value.h"

namespace ui {
class Pasteboard;
}

// The largest registry read. Each application's entry is a few hundred bytes of text and its
// icon file (some kilobytes); room for some dozens of them. Any application can fill the
// pasteboard and every launch reads and rewrites it, so what is larger is no registry: it is
// refused unread and replaced by this application's entry.
inline constexpr std::uint64_t MMApiRegisterMaxLength = std::uint64_t{1} << 20;

class MMApiRegister : public std::enable_shared_from_this<MMApiRegister> {
public:
  // The process-wide instance, which observes the application's moves into the background.
  static std::shared_ptr<MMApiRegister> shareInstance();

  // Starts statistics, then writes the entry; false when the pasteboard cannot be had or
  // the registry cannot be encoded (statistics are started all the same).
  [[nodiscard]] static bool registerApp(const std::string& appid, std::uint64_t flag);
  [[nodiscard]] static bool registerApp(const std::string& appid, const std::optional<std::string>& appdesc,
                                        std::uint64_t flag);

  static std::string getRegisterPasteboardName();  // "kite_register"
  // The registry on the pasteboard; nullopt when there is none, it is larger than
  // MMApiRegisterMaxLength or it is not a dictionary.
  static std::optional<ns::Dictionary> getRegisterDictionary(const ui::Pasteboard& pasteboard);
  // The path of the icon file for this screen, from the bundle's "CFBundleIconFiles" or
  // "CFBundleIconFile"; nullopt without a bundle.
  static std::optional<std::string> getIconString();
  // A new entry (icon, identifier, name, times, app id) without description and flag.
  static ns::Dictionary buildAppDictionary(const std::string& appid, const ns::Dictionary* oldAppDictionary);

  // Starts statistics with the app id; the background observation is added once.
  void startSTAT(const std::string& appid);
  void DidEnterBackground(const ns::Notification& notification);

private:
  bool observing_ = false;
};
