#pragma once

// The single sign-on exchange with the Pal application, and commands to PalSpace.
//
// A login request is a small dictionary (scope, app id, display name, bundle id and the SDK
// information) archived onto a pasteboard: the general one under "com.orbis.<scheme>" when
// Pal reads it, else a new uniquely named one under "psappDataType". Pal is opened with
//   mpalOpensdkSSoLogin://SSoLogin/<scheme>/<type or name>?generalpastboard=<1|0>
// and answers on the application's own scheme "orbis<appid>" with the host "psapp":
//   orbis<appid>://psapp/<anything>/<message type>?generalpastboard=<1|0>
// leaving its answer on the pasteboard of the request. Message type "0" is a login answer,
// "1" a story answer, another integer is ignored, any other name a named message whose
// APIResponse goes to the session delegate.
//
// The registration (scheme, login object, session delegate, pending login delegate and the
// authorisation state) is process-wide and follows the newest login object. The login
// object and the session delegate are not owned; a login delegate given to a started login
// is kept alive until its answer arrives or another login starts.
//
// Main thread only; the process-wide state has no lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Date.h"
#include "ns/URL.h"
#include "ns/Value.h"
#include "pal/OrbisSessionDelegate.h"

inline constexpr const char* OpenApiOwnPasteboardType = "psappDataType";
inline constexpr const char* OpenApiAnswerHost = "psapp";
// The largest answer read from a pasteboard: a login's tokens or the archive of an API's
// response, a JSON reply of some kilobytes. Any application can put one there and name it in
// a URL, so what is larger is refused unread (the answer is then missing).
inline constexpr std::uint64_t OpenApiAnswerMaxLength = std::uint64_t{1} << 20;

// What the exchange needs of the login object (OrbisOAuth).
class OpenApiLoginObject : public OrbisLoginDelegate {
public:
  virtual std::optional<std::string> appId() const = 0;
  virtual std::optional<std::string> accessToken() const = 0;
  virtual std::optional<ns::Date> expirationDate() const = 0;
  virtual std::int32_t authMode() const = 0;
  virtual void setOpenId(std::optional<std::string> openId) = 0;
  virtual void setAccessToken(std::optional<std::string> token) = 0;
  virtual void setExpirationDate(std::optional<ns::Date> date) = 0;
  virtual void setEncryToken(std::optional<std::string> token) = 0;
  // false: the object keeps no pay token (the key then stays among the other fields).
  [[nodiscard]] virtual bool setPayToken(const std::optional<std::string>& token) { return false; }
  virtual void setPassData(ns::Dictionary passData) = 0;
  // URLs of the application's scheme that are not the exchange's.
  [[nodiscard]] virtual bool handleOpenURL(const ns::URL& url) = 0;
  virtual bool oldCanhandleOpenURL(const ns::URL& url) = 0;
};

enum OpenApiAuthorizeState : int {
  OpenApiAuthorizeIdle = 0,
  OpenApiAuthorizePalApp = 1,
  OpenApiAuthorizeWeb = 2,
};

class OpenApi {
public:
  static bool registerApp(const std::string& appId);
  static bool registerApp(const std::string& appId, const std::shared_ptr<OrbisSessionDelegate>& delegate,
                          const std::shared_ptr<OpenApiLoginObject>& oldApi);
  // Withdraws what still points at these objects (either may be null; safe from destructors).
  static void unRegisterApp(const std::string& appId, const OrbisSessionDelegate* delegate,
                            const OpenApiLoginObject* oldApi);
  static void unRegisterAppSessionDelegate(const OrbisSessionDelegate* delegate);
  static void clearParam();
  static void setOrbisAuthorizeState(int state);
  static int orbisAuhorizeState();
  // "orbis" + the app id; empty before registration.
  static const std::string& registeredScheme();

  // Asks Pal for a login; false with the last OAuth error set when it cannot be asked.
  [[nodiscard]] static bool authorizeWithPermission(const std::vector<std::string>& permissions,
                                                    const std::shared_ptr<OrbisLoginDelegate>& delegate, int firstCall);
  [[nodiscard]] static bool sendCommandToPalSpace(const std::string& command, const ns::Dictionary& params);
  [[nodiscard]] static bool shareWithPalSpaceWithData(const ns::Dictionary& data) {
    return sendCommandToPalSpace("1", data);
  }
  [[nodiscard]] static bool openPalSpace();

  // The installed Pal (0 to 6) and PalSpace (0 to 5) versions, by the schemes they declare.
  static int palVersion();
  static int palspaceVersion();
  static bool isPalSpaceInstalled();
  static bool canParseURL(const ns::URL& url);
  static std::string getPalSpaceInstallUrl() { return ""; }
  static std::string getSupportingMaxApiVersion() { return "10.0"; }
  static std::string getApiVersion() { return "1.1"; }

  [[nodiscard]] static bool handleOpenURL(const ns::URL& url);
  static bool canHandleOpenURL(const ns::URL& url);

  // Steps of the exchange, public for tests and fuzzing.
  [[nodiscard]] static bool processMessage(const ns::URL& url);
  [[nodiscard]] static bool openPalWithCommand(int command, const ns::Dictionary& data);
  [[nodiscard]] static bool openPalSpaceWithCommandStr(const std::string& command, const ns::Dictionary& data);
  static bool isSupportGeneralPastboard();
  static bool isPalSpaceSupportGeneralPastboard();
  static std::string getGeneralPastboardNameKey();
  // The pasteboard (or general pasteboard type) of the last request.
  static const std::optional<std::string>& lastPasteboardName();
  // The login request dictionary sent to Pal.
  static ns::Dictionary loginRequest(const std::vector<std::string>& permissions, const std::string& appId,
                                     const std::string& appName, const std::string& bundleId);

private:
  static void processMessage_Auth(const ns::Value& answer);
  static void processMessage_Share(const ns::Value& answer);
  static void processMessage_Other(const ns::Value& answer, const std::string& name);
  [[nodiscard]] static bool openWithPasteboard(const std::string& urlFormatScheme,
                                               const std::vector<std::string>& pathParts, bool general,
                                               const ns::Dictionary& data);
};
