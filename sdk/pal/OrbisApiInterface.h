#pragma once

// The older app-to-app exchange with Pal and PalSpace. A message (an OrbisApiReq from the
// Orbis application, an OrbisApiResp from this one) travels as a keyed archive with its root
// under "object", left on the general pasteboard under a type that is the MD5 of the sender's
// bundle identifier (32 lower-case hexadecimal digits); the receiver is woken by
//   <receiving scheme>://kOrbiReqContent/<kOrbisReqContent|kOrbisRespContent>
//       ?kPastboardName=<pasteboard>&kPastboardType=<type>
// This application only answers PalSpace; requests are only received. The receiver reads
// the type, clears it, and unarchives it, allowing only the exchange's own record classes.
//
//   OrbisApiInterface::handleOpenURL(url, sessionDelegate);   // a request from PalSpace
//   OrbisApiInterface::sendRespMessageToOrbisApp(resp);       // 0 when sent
//
// Main thread only (pasteboard and URL opening).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Data.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/URL.h"
#include "ns/Value.h"
#include "pal/OrbisApiReq.h"

inline constexpr const char* OrbisApiIdentifier = "orbisApiIdentifier";
inline constexpr const char* OrbisApiPalScheme = "mpal";
inline constexpr const char* OrbisApiPalSpaceScheme = "mpalspace";
inline constexpr const char* OrbisApiPalReceiveScheme = "orbisapi.pal.reqContent";
inline constexpr const char* OrbisApiPalSpaceReceiveScheme = "orbisapi.palspace.reqContent";
inline constexpr const char* OrbisApiHost = "kOrbiReqContent";
inline constexpr const char* OrbisApiReqPath = "kOrbisReqContent";
inline constexpr const char* OrbisApiRespPath = "kOrbisRespContent";
inline constexpr const char* OrbisApiPastboardNameKey = "kPastboardName";
inline constexpr const char* OrbisApiPastboardTypeKey = "kPastboardType";
inline constexpr const char* OrbisApiArchiveRootKey = "object";
inline constexpr const char* OrbisApiDefaultPastboardSource = "kOrbisApiPastBoard";
inline constexpr std::size_t OrbisApiMaxArchiveLength = 10485760;

// Results of sendRespMessageToOrbisApp.
enum OrbisApiSendResult : int {
  OrbisApiSendNoResponse = -1,
  OrbisApiSendOK = 0,  // sent, or nothing to send (the request did not come from PalSpace)
  OrbisApiSendNotInstalled = 1,
  OrbisApiSendNotSupported = 2,
  OrbisApiSendInvalid = 3,  // failed its check, or its archive is over 10 MiB
  OrbisApiSendOpenFailed = 4,
};

class OrbisApiInterfaceDelegate {
public:
  virtual ~OrbisApiInterfaceDelegate() = default;
  // true when the application answers the request itself; nullopt: not implemented.
  virtual std::optional<bool> onOrbisReq(const std::shared_ptr<OrbisApiReq>& req) { return std::nullopt; }
  // Never called: responses arriving here are not handled.
  virtual std::optional<bool> onOrbisResp(const std::shared_ptr<OrbisApiResp>& resp) { return std::nullopt; }
};

class OrbisApiInterface {
public:
  static int sendRespMessageToOrbisApp(const std::shared_ptr<OrbisApiResp>& resp);
  // A request: its delegate may answer it; otherwise a response with code -1 goes back. true
  // for a request, false for a response (not handled) or a URL that does not read.
  [[nodiscard]] static bool handleOpenURL(const ns::URL& url,
                                          const std::shared_ptr<OrbisApiInterfaceDelegate>& delegate);
  // The URL is one of this exchange's on the application's own scheme (the delegate is not used).
  static bool canOpenURL(const ns::URL& url, const std::shared_ptr<OrbisApiInterfaceDelegate>& delegate = nullptr);

  [[nodiscard]] static bool installIphonePalSpace();
  static bool iphonePalSpaceSupportApi();
  static bool isOrbisAppInstall(int platform);
  static bool isOrbisAppSupportOrbisApi(int platform);
  static void openThirdApp(const std::string& appId);
  static int sendRespMessaageToThirdApp(const std::shared_ptr<OrbisApiResp>& resp, const std::string& appId) {
    return OrbisApiSendNotSupported;
  }
  static std::optional<std::string> getOrbisAppInstallUrl(int platform) { return std::nullopt; }
  static void registApp(const std::string& appId) {}
};

class OrbisMessagePack {
public:
  // The archive of a request or response (root under "object"); nullopt for another object.
  static std::optional<ns::Data> dataWithOrbisReqMessage(const std::shared_ptr<ns::Object>& message);
  // Fails only when an item whose class is exactly OrbisBaseMessageObj fails its check.
  static bool messageVaild(const std::shared_ptr<ns::Object>& message);
  // Leaves the archive on the general pasteboard; the URL that announces it (nullopt for a
  // platform other than PalSpace).
  static std::optional<ns::URL> packOrbisRespMessage(const ns::Data& archive, int platform);
  // The general pasteboard's type for this application's messages.
  static std::string pasteboardType();
};

// Reads incoming messages. As the unarchiver's delegate it lets an archived class this
// application lacks be read as the nearest of its ancestors among the exchange's records,
// and as nothing else.
class OrbisMessageParse : public ns::KeyedUnarchiverDelegate {
public:
  // The request or response the URL announces; null when the URL is not one of the exchange's,
  // names a type that is not 32 hexadecimal digits (nothing is read then), or the pasteboard
  // holds nothing readable.
  static ns::Value parseOrbisMessage(const ns::URL& url);
  // The record under "object" in an archive; null (logged) when it does not read.
  static ns::Value objectFromArchive(const ns::Data& archive);

  std::optional<std::string> cannotDecodeObjectOfClassName(ns::KeyedUnarchiver& unarchiver,
                                                           const std::string& className,
                                                           const std::vector<std::string>& classNames) override;
};

// The parts of an exchange URL; the query is not percent-decoded (a later key wins, pieces
// without "=" are skipped).
struct OrbisUrlDecoder {
  std::optional<std::string> scheme;
  std::optional<std::string> host;
  // Without its first character; nullopt when shorter than 2 characters.
  std::optional<std::string> path;
  ns::Dictionary queryItem;

  static OrbisUrlDecoder decoderWithUrl(const ns::URL& url);
};

class OrbisApiUtil {
public:
  static std::optional<std::string> md5(const std::optional<std::string>& text);
  // The "CFBundleURLSchemes" of the first Info.plist URL type whose "CFBundleURLName" is `name`.
  static std::optional<std::vector<std::string>> scheme(const std::string& name);
};
