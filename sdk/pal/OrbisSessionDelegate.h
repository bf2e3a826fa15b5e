#pragma once

// What the Pal SDK's login and session report to the application. Every callback comes on
// the main thread. Optional operations whose absence makes the SDK fall back to another
// return false (or nullopt) by default: "not implemented".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Value.h"
#include "pal/APIBase.h"
#include "pal/OrbisApiInterface.h"

class OrbisOAuth;
namespace ui {
class ViewController;
}

class OrbisLoginDelegate {
public:
  virtual ~OrbisLoginDelegate() = default;
  virtual void orbisDidLogin() = 0;
  virtual void orbisDidNotLogin(bool cancelled) = 0;
  virtual void orbisDidNotNetWork() = 0;
  // A non-null answer replaces the permissions asked for.
  virtual std::optional<std::vector<std::string>> getAuthorizedPermissions(const std::vector<std::string>& permissions,
                                                                           const ns::Value& extraParams) {
    return std::nullopt;
  }
};

class OrbisWebViewDelegate {
public:
  virtual ~OrbisWebViewDelegate() = default;
  virtual std::optional<bool> orbisWebViewShouldAutorotateToInterfaceOrientation(int orientation) {
    return std::nullopt;
  }
  virtual std::optional<unsigned> orbisWebViewSupportedInterfaceOrientationsWithWebkit() { return std::nullopt; }
  virtual std::optional<bool> orbisWebViewShouldAutorotateWithWebkit() { return std::nullopt; }
};

class OrbisSessionDelegate : public OrbisLoginDelegate, public OrbisApiInterfaceDelegate, public OrbisWebViewDelegate {
public:
  void orbisDidLogin() override {}
  void orbisDidNotLogin(bool cancelled) override {}
  void orbisDidNotNetWork() override {}

  virtual void orbisDidLogout() {}
  // Incremental and re-authorisation. The questions are asked only of a delegate that also
  // takes orbisDidUpdate (handlesUpdates); nullopt: not implemented. Failure reasons: 1 the
  // login failed, 2 the user cancelled, 3 no network.
  virtual bool handlesUpdates() const { return false; }
  virtual void orbisDidUpdate(OrbisOAuth& oauth) {}
  virtual void orbisFailedUpdate(int reason) {}
  virtual std::optional<bool> orbisNeedPerformIncrAuth(OrbisOAuth& oauth, const std::vector<std::string>& permissions) {
    return std::nullopt;
  }
  virtual std::optional<bool> orbisNeedPerformReAuth(OrbisOAuth& oauth) { return std::nullopt; }

  // Answers of the requests shown by PalSpace or the local page; false: not implemented, and
  // the answer goes to responseDidReceived with the message's name instead.
  virtual bool sendStoryResponse(const std::shared_ptr<APIResponse>& response) { return false; }
  virtual bool appInvitationResponse(const std::shared_ptr<APIResponse>& response) { return false; }
  virtual bool appChallengeResponse(const std::shared_ptr<APIResponse>& response) { return false; }
  virtual bool appGiftRequestResponse(const std::shared_ptr<APIResponse>& response) { return false; }
  virtual void responseDidReceived(const std::shared_ptr<APIResponse>& response, const std::string& message) {}
  // Whether responseDidReceived is implemented: the page answers reach only such a delegate.
  virtual bool handlesResponses() const { return false; }
  // The SDK closes a screen it showed (the head-picture editor).
  virtual void orbisOAuthDoCloseViewController(OrbisOAuth& oauth,
                                               const std::shared_ptr<ui::ViewController>& controller) {}
  // Replies of the login object's open-API operations, one per operation.
  virtual void getUserInfoResponse(const std::shared_ptr<APIResponse>& response) {}
  virtual void getListAlbumResponse(const std::shared_ptr<APIResponse>& response) {}
  virtual void getListPhotoResponse(const std::shared_ptr<APIResponse>& response) {}
  virtual void checkPageFansResponse(const std::shared_ptr<APIResponse>& response) {}
  virtual void addShareResponse(const std::shared_ptr<APIResponse>& response) {}
  virtual void addAlbumResponse(const std::shared_ptr<APIResponse>& response) {}
  virtual void uploadPicResponse(const std::shared_ptr<APIResponse>& response) {}
  virtual void addOneBlogResponse(const std::shared_ptr<APIResponse>& response) {}
  virtual void addTopicResponse(const std::shared_ptr<APIResponse>& response) {}
  virtual void setUserHeadpicResponse(const std::shared_ptr<APIResponse>& response) {}
  virtual void getVipInfoResponse(const std::shared_ptr<APIResponse>& response) {}
  virtual void getVipRichInfoResponse(const std::shared_ptr<APIResponse>& response) {}
  virtual void matchNickTipsResponse(const std::shared_ptr<APIResponse>& response) {}
  virtual void getIntimateFriendsResponse(const std::shared_ptr<APIResponse>& response) {}
  // Upload progress of uploadPicWithParams and of the head picture.
  virtual void orbisOAuthDidSendBodyData(std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                         std::int64_t totalBytesExpectedToWrite, const ns::Value& userData) {}
};
