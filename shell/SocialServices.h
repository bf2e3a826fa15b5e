#pragma once

// What the shell asks of the messaging SDKs (Kite, Pal) and the share SDK: whether the
// messaging applications are installed, the share SDK's launch set-up, the message kinds
// of its default data, posting to one platform, and replies opened by other applications.
//
// This class calls the real SDKs: the Kite SDK and the Pal SDK answer whether their
// applications are installed, the share SDK takes the launch set-up (its Kite handler
// registers the application with the Kite SDK, its Pal handler adds the Pal platform) and the
// posts, and opened URLs go to the share SDK, which hands them to the platform handler waiting
// for an answer. Tests put a subclass in its place with setShared.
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
  // How far above the screen's bottom edge the centre of a share's answer sits: above the
  // tab bar (54 points), with a box's height to spare.
  static constexpr double kFinishToastRise = 96;
  static constexpr const char* kShareToPal = "pal";
  static constexpr const char* kShareToPalSpace = "palspace";

  // The share's outcome: 200 is success.
  using Completion = std::function<void(std::int32_t responseCode)>;

  virtual ~SocialServices() = default;

  // The one in force (this class until another is set); null restores this class.
  static std::shared_ptr<SocialServices> shared();
  static void setShared(std::shared_ptr<SocialServices> services);

  // --- Messaging SDKs ---
  virtual bool isKTAppInstalled();
  virtual bool isPalInstalled();

  // --- Share SDK set-up at launch ---
  virtual void setAppKey(const std::string& appKey);
  // Registers the Kite application id, after which isKTAppInstalled may answer YES.
  virtual void setKTAppId(const std::string& appId, const std::string& appSecret, const std::string& url);
  // Sets up the share SDK's Pal handler, which adds the Pal platform.
  virtual void setPalWithAppId(const std::string& appId, const std::string& appKey, const std::string& url);
  // None: the SDK's default list.
  virtual void hiddenNotInstallPlatforms(const std::optional<std::vector<std::string>>& platforms);
  // Where the share SDK's answers ("发送成功", "分享成功") show on a screen of `screen`: low,
  // clear of the navigation bar's title and of the tab bar, rather than the SDK's top place
  // over the title.
  void placeFinishToasts(const ui::Rect& screen);

  // --- The default share data's message kinds ---
  // Kite: 2 a picture, 3 the application. Pal: 1 a picture, 0 a news link.
  virtual void setKtMessageType(std::int64_t type);
  virtual void setPalMessageType(std::int64_t type);
  std::int64_t ktMessageType() const { return ktMessageType_; }
  std::int64_t palMessageType() const { return palMessageType_; }

  // Posts the text and picture to the platforms (one name: through that platform's client
  // application) with `presenter` presenting whatever the SDK shows; the completion gets the
  // outcome on the main thread, once. A platform the SDK has no handler for fails (510).
  virtual void postSNSWithTypes(const std::vector<std::string>& platforms, const std::string& content,
                                const ui::ImagePtr& image, const ui::ViewControllerPtr& presenter,
                                Completion completion);

  // A URL another application opened this one with (a Kite or Pal reply): true when the
  // share waiting for it took it.
  [[nodiscard]] virtual bool handleOpenURL(const ns::URL& url);

private:
  std::int64_t ktMessageType_ = 0;
  std::int64_t palMessageType_ = 0;
};
