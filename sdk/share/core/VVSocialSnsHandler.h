#pragma once

// The hub of the platform handlers. It remembers the one handler that has sent the user to
// another application, so that the URL that application answers with reaches that handler
// (once); finds the handler of a platform by name; turns a platform's reply into the result
// the share's UI delegate receives; uploads an account after a login; counts platform taps
// and records finished shares; checks the application's own URL schemes; and keeps the
// application information the share service returns (per-platform keys). Its class
// operations are the image and text tools the handlers build their messages with.
//
// The Kite and Pal handlers are found through VVSocialClassRegistry<VVSocialSnsHandlerDelegate>
// under their class names. The mail and Facebook handlers are built in; a class registered
// under their names stands in for them until it is taken out again.
//
// One instance for the process (tests may put a fresh one in place). Main thread only,
// except the pure image and text tools, which any thread may call.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ns/Error.h"
#include "ns/URL.h"
#include "ns/Value.h"
#include "share/core/VVSocialAccountEntity.h"
#include "share/core/VVSocialResponseEntity.h"
#include "share/core/VVSocialSnsHandlerDelegate.h"
#include "share/core/VVSocialUIDelegate.h"
#include "ui/Image.h"
#include "ui/ViewController.h"

class VVSocialControllerService;
class VVSocialData;
class VVSocialToast;

// The string-encoding number of UTF-8, the one the byte cut supports.
inline constexpr std::uint64_t VVSocialSnsHandlerUTF8Encoding = 4;

class VVSocialSnsHandler {
public:
  using Text = std::optional<std::string>;
  using ControllerServicePtr = std::shared_ptr<VVSocialControllerService>;

  VVSocialSnsHandler() = default;
  virtual ~VVSocialSnsHandler();
  VVSocialSnsHandler(const VVSocialSnsHandler&) = delete;
  VVSocialSnsHandler& operator=(const VVSocialSnsHandler&) = delete;

  static std::shared_ptr<VVSocialSnsHandler> shareInstance();
  // Puts `hub` in place for the whole SDK; null brings back a fresh one.
  static void setShareInstance(std::shared_ptr<VVSocialSnsHandler> hub);

  // --- Tools ---
  // The image reduced to fit `size` (pixels), keeping its aspect ratio, as a new bitmap of
  // scale 1; an image smaller on both sides is answered as it is (never enlarged).
  static ui::ImagePtr scaleImage(const ui::ImagePtr& image, ui::Size size);
  // JPEG bytes, quality 0.8, of the scaled image.
  static std::optional<ns::Data> scaleAndComplessImage(const ui::ImagePtr& image, ui::Size size);
  // The text cut to at most `bytesLength` bytes in the encoding, never inside a character;
  // none for a missing or empty text. A budget of 0, a text that fits, or an encoding other
  // than UTF-8 leaves the text as it is.
  static Text subString(const Text& text, std::uint64_t encoding, std::size_t bytesLength);
  // The picture to share to the platform: the platform record's image address or else the
  // content's (when it is a picture address), else the record's picture, else the content's.
  // A picture by address is loaded off the main thread (a load that fails or stalls yields
  // nothing, so the pictures given directly stand in). The picture (an image, image bytes or
  // null) reaches the completion on the main queue, always later than the call.
  static void getShareImage(const std::shared_ptr<VVSocialData>& data, const std::string& snsType,
                            std::function<void(const ns::Value& image)> completion);

  // --- Handlers ---
  // Gives a URL another application opened this one with to the handler that waits for an
  // answer, and forgets that handler (a handler that must see more sets itself again).
  // False when none waits.
  [[nodiscard]] bool handleOpenURL(const ns::URL& url);
  // The handler that waits for another application's answer (held weakly).
  std::shared_ptr<VVSocialSnsHandlerDelegate> currentSnsHandler() const { return currentSnsHandler_.lock(); }
  void setCurrentSnsHandler(const std::shared_ptr<VVSocialSnsHandlerDelegate>& handler) {
    currentSnsHandler_ = handler;
  }
  // "ktsession" and "kttimeline": the Kite handler; "email", "sms": the mail handler;
  // "facebook", "twitter": the Facebook handler; "pal": the Pal handler; null otherwise
  // (and while that handler's class is not registered).
  std::shared_ptr<VVSocialSnsHandlerDelegate> getSocialSnsHandler(const std::string& platformName) const;
  // Hands a click to the platform's handler; nothing when it has none.
  void clickHandlerWithSnsName(const std::string& platformName, const ui::ViewControllerPtr& controller,
                               const ControllerServicePtr& controllerService);
  // Tells the controller service's UI delegate that a platform was chosen.
  void handleClickHandler(const ControllerServicePtr& controllerService, const std::string& platformName);
  // The same, then counts operation "3" with the source and the platform.
  void handleClickHandler(const ControllerServicePtr& controllerService, const std::string& platformName,
                          const Text& sourceOpType);
  // Hands a platform's result to the delegate as a share result (type 5, screen kind 3, data
  // {platform: ""}); nothing without a delegate.
  void handleUIDelegate(const std::shared_ptr<VVSocialUIDelegate>& delegate, const std::string& snsName,
                        std::int32_t responseCode, const Text& errorString, const std::optional<ns::Error>& error,
                        const ns::Value& context);

  // --- Counters and records ---
  // Counts operation "3" for the platform.
  void postOpWithSnsName(const std::string& platformName);
  // Records a confirmed share with the share service (the default data service's share with
  // source "3").
  void postOpWithText(const Text& text, const std::string& snsName);
  // Sends a login's account to the service and stores it; on failure an alert, and the
  // completion (when given) gets code 5051. On success with a completion the accounts are
  // fetched again and the completion gets {platform: {usid, accessToken, username}}.
  void upLoadSnsAccount(const VVSocialAccountEntityPtr& account, VVSocialResponseCompletion completion);

  // --- Application information ---
  // Asks the share service for it (through the user manager).
  void requestAppInfo(VVSocialResponseCompletion completion);
  // Platform name -> {"key": the platform's application key, ...}: loaded from the variable
  // cache while empty; empty when unknown.
  ns::Dictionary appInfo();
  // Keeps it and writes it to the variable cache.
  void setAppInfo(const ns::Dictionary& appInfo);

  // --- URL schemes of the application (its Info property list's CFBundleURLTypes) ---
  // Whether a declared scheme begins with the prefix.
  bool searchForURLSchemeWithPrefix(const std::string& prefix);
  // That scheme followed by "://"; the last URL type with a match wins, and within a type
  // its first matching scheme. None (with a notice in the console log) when nothing matches.
  Text getUrlSchemeWithPrefix(const std::string& prefix);
  // The same over the given URL types.
  Text searchForURLSchemeWithPrefix(const std::string& prefix, const ns::Value& urlTypes);
  // Whether a URL type of that name is declared.
  bool searchForURLSchemeWithURLName(const std::string& name);

  // --- Fields ---
  const Text& appkey() const { return appkey_; }
  void setAppkey(const std::string& appkey) { appkey_ = appkey; }
  const Text& palAppId() const { return palAppId_; }
  void setPalAppId(Text appId) { palAppId_ = std::move(appId); }
  // 1: Sina logs in through its handler even when its application check fails.
  std::int64_t sinaType() const { return sinaType_; }
  void setSinaType(std::int64_t type) { sinaType_ = type; }
  const std::shared_ptr<VVSocialToast>& toast() const { return toast_; }
  void setToast(std::shared_ptr<VVSocialToast> toast) { toast_ = std::move(toast); }
  // Takes the toast off the screen.
  void removeMaskView();

private:
  std::optional<ns::Dictionary> appInfo_;
  std::shared_ptr<VVSocialToast> toast_;
  std::weak_ptr<VVSocialSnsHandlerDelegate> currentSnsHandler_;
  Text palAppId_;
  Text appkey_;
  std::int64_t sinaType_ = 0;
};
