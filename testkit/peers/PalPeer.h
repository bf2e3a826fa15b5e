#pragma once

// The Pal application (with PalSpace) on the device, as far as the Pal SDK meets it: it
// declares Pal's URL schemes, reads the registrations that applications leave on the shared
// registration pasteboard and the large data of a share, and answers like Pal:
//
//   a share  "mpalapi://share/to_fri?..."  -> records it (with its large data) and opens
//            "<callback_name>://response_from_pal?error=<code>[&error_description=<base64>]"
//   a login  "mpalOpensdkSSoLogin://SSoLogin/<scheme>/<pasteboard>?generalpastboard=<0|1>"
//            -> reads the request dictionary from that pasteboard (the general one under the
//            given type, or the named one under "psappDataType"), leaves the answer there and
//            opens "<scheme>://psapp/SSoLogin/0?generalpastboard=<0|1>"
//   an app-to-app response "orbisapi.palspace.reqContent://kOrbiReqContent/kOrbisRespContent?..."
//            -> reads and records the response its type names on the general pasteboard
// As PalSpace it also sends app-to-app requests (sendOrbisRequest).
//
// Every URL is recorded (application().receivedURLs()). Use from the main thread; answers
// go out while the main run loop runs.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Mutex.h"
#include "ns/Value.h"
#include "pal/OrbisApiReq.h"
#include "pal/PalPluginMetadata.h"
#include "testkit/PeerApplication.h"

namespace testkit {

class PalPeer {
public:
  struct Options {
    std::string bundleIdentifier = "com.orbis.pal";
    std::string name = "Pal";
    // Leave out schemes to play an older Pal (one without "mpalopensdkapiV2" reads no
    // general pasteboard).
    std::vector<std::string> urlSchemes = allSchemes();
    // How to start the program that plays Pal again (PeerApplication).
    std::vector<std::string> launchArguments;
  };

  struct Share {
    std::string url;
    ns::Dictionary query;  // as sent, values percent-decoded
    std::string fileType;
    std::optional<std::string> title, description;  // decoded from Base64
    // The large-data record ("objectlocation" = "pasteboard"), from wherever the share said.
    ns::Value largeData;
  };

  struct Login {
    std::string url;
    std::string callbackScheme;
    bool generalPasteboard = false;
    ns::Value request;  // the request dictionary, null when it could not be read
  };

  struct OrbisResponse {
    std::string url;
    std::string pasteboardType;
    // The decoded response; null when the pasteboard held nothing readable.
    std::shared_ptr<OrbisApiResp> response;
  };

  // Pal's and PalSpace's schemes as the SDK probes them.
  static std::vector<std::string> palSchemes();
  static std::vector<std::string> palSpaceSchemes();
  static std::vector<std::string> allSchemes();

  explicit PalPeer(Options options);
  PalPeer() : PalPeer(Options()) {}
  PalPeer(const PalPeer&) = delete;
  PalPeer& operator=(const PalPeer&) = delete;

  PeerApplication& application() { return *application_; }

  // What Pal reads of the applications on the device.
  std::vector<std::shared_ptr<PalPluginMetadata>> registrations() const;
  // The large-data record on its named pasteboard, or on the general one.
  ns::Value largeData(bool generalPasteboard) const;

  std::vector<Share> shares() const;
  std::vector<Login> logins() const;
  std::vector<OrbisResponse> orbisResponses() const;

  // As PalSpace: leaves the request's archive on the general pasteboard under the MD5 of this
  // peer's bundle id (or under `type`, as given) and opens
  // "<appScheme>://kOrbiReqContent/kOrbisReqContent?kPastboardName=general&kPastboardType=<type>".
  bool sendOrbisRequest(const std::shared_ptr<OrbisApiReq>& req, const std::string& appScheme,
                        std::optional<std::string> type = std::nullopt);

  // Called on the main thread after each URL the peer received and answered.
  void setObserver(std::function<void(const PeerApplication::ReceivedURL&)> observer);

  // The answer to later shares: the error code ("0" success, "-4" cancelled, ...).
  void setShareAnswer(std::string error, std::optional<std::string> description = std::nullopt);
  // The answer to later logins (null: a generated successful login; "user_cancelled" =
  // "YES" for a cancelled one).
  void setLoginAnswer(ns::Value answer);

private:
  struct State;
  void handle(const PeerApplication::ReceivedURL& received);
  void answerShare(const std::string& url, const ns::Dictionary& query);
  void answerLogin(const std::string& url, const std::vector<std::string>& path, const ns::Dictionary& query);
  void receiveOrbisResponse(const std::string& url, const ns::Dictionary& query);

  std::unique_ptr<PeerApplication> application_;
  std::shared_ptr<State> state_;
  std::function<void(const PeerApplication::ReceivedURL&)> observer_;  // main thread
};

}  // namespace testkit
