#pragma once

// What the shell asks of the messaging SDKs (Kite, Pal) and the share SDK: whether the
// messaging applications are installed, the share SDK's launch set-up, the message kinds
// of its default data, posting to one platform, and replies opened by other applications.
//
// The share SDK plugs its own implementation in with setShared. Until one is plugged in,
// this built-in one answers as those SDKs do before any share has been set up: Kite is
// installed only once an application id has been registered (setKTAppId) and the platform
// can open "kite://app/<id>/", Pal only when it can open "mpal://"; no platform is known,
// so a post returns without calling its completion. Opened URLs already go to the share
// SDK, which hands them to the platform handler waiting for an answer.
//
// Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/URL.h"
#include "ui/Image.h"
#include "ui/ViewController.h"

class SocialServices {
public:
  // The share SDK's platform names.
  static constexpr const char* kShareToKiteSession = "ktsession";
  static constexpr const char* kShareToKiteTimeline = "kttimeline";
  static constexpr const char* kShareToPal = "pal";
  static constexpr const char* kShareToPalSpace = "palspace";

  // The share's outcome: 200 is success.
  using Completion = std::function<void(std::int32_t responseCode)>;

  virtual ~SocialServices() = default;

  // The one in force (the built-in one until another is set); null restores the built-in one.
  static std::shared_ptr<SocialServices> shared();
  static void setShared(std::shared_ptr<SocialServices> services);

  // --- Messaging SDKs ---
  virtual bool isKTAppInstalled();
  virtual bool isPalInstalled();

  // --- Share SDK set-up at launch ---
  virtual void setAppKey(const std::string& appKey) {}
  // Registers the Kite application id, after which isKTAppInstalled may answer YES.
  virtual void setKTAppId(const std::string& appId, const std::string& appSecret, const std::string& url);
  virtual void setPalWithAppId(const std::string& appId, const std::string& appKey, const std::string& url) {}
  // None: the SDK's default list.
  virtual void hiddenNotInstallPlatforms(const std::optional<std::vector<std::string>>& platforms) {}

  // --- The default share data's message kinds ---
  // Kite: 2 a picture, 3 the application. Pal: 1 a picture, 0 a news link.
  virtual void setKtMessageType(std::int64_t type) { ktMessageType_ = type; }
  virtual void setPalMessageType(std::int64_t type) { palMessageType_ = type; }
  std::int64_t ktMessageType() const { return ktMessageType_; }
  std::int64_t palMessageType() const { return palMessageType_; }

  // Posts the text and picture to the platforms (one name: through that platform's client
  // application) with `presenter` presenting whatever the SDK shows; the completion gets the
  // outcome on the main thread. A platform the SDK does not know: nothing happens.
  virtual void postSNSWithTypes(const std::vector<std::string>& platforms, const std::string& content,
                                const ui::ImagePtr& image, const ui::ViewControllerPtr& presenter,
                                Completion completion) {}

  // A URL another application opened this one with (a Kite or Pal reply): true when the
  // share waiting for it took it.
  virtual bool handleOpenURL(const ns::URL& url);

private:
  std::optional<std::string> ktAppId_;
  std::int64_t ktMessageType_ = 0;
  std::int64_t palMessageType_ = 0;
};
