#pragma once

// The share SDK's request facade on one content object.
//
// Its main operation posts content to platforms. A share to one platform whose own
// application (or composer) shares is a client share: the platform's record may override
// the text, picture and address, the content object carries them while the share runs, the
// platform's click closure gets a fresh controller service, and the platform's result (which
// arrives through that controller service's UI delegate) puts the content back and completes
// the share. Any other share is a direct share, performed by the share service with the
// user's stored authorisation (after a login when there is none and a controller to show it
// on). The comment, like, account, authorisation, friends and follow requests go to the
// content's data manager or to the user manager; each counts its operation.
//
// Every share calls its completion exactly once, on the main thread: a platform nobody
// registered, an empty platform list, a missing optional module or a failed inverse-flow
// lookup complete with code 510; a client share that a newer one replaces before its result
// completes with 5052 (its content put back first), and its late result is dropped.
//
// Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Value.h"
#include "share/core/VVSocialData.h"
#include "share/core/VVSocialResponseEntity.h"
#include "share/core/VVSocialUIDelegate.h"
#include "share/core/VVSocialUrlResource.h"
#include "ui/ViewController.h"

class VODDataManager;
class VVSocialDataDelegate;

// A share described by its parts (the dictionary forms' keys).
struct VVSocialShareParameters {
  // "snsType": the platform name (the dictionary share only).
  std::string snsType;
  std::optional<std::string> content;
  // An image, image bytes or null.
  ns::Value image;
  VVSocialUrlResourcePtr urlResource;
  // A location object or null.
  ns::Value location;
  // The controller that shows a login first (the dictionary share only).
  ui::ViewControllerPtr controller;
  VVSocialResponseCompletion completion;
  std::optional<std::string> sourceOpType;
};

class VVSocialDataService : public VVSocialUIDelegate, public std::enable_shared_from_this<VVSocialDataService> {
public:
  using Text = std::optional<std::string>;
  using Names = std::vector<std::string>;

  // On the default content object.
  VVSocialDataService();
  explicit VVSocialDataService(VVSocialDataPtr socialData);
  // Clears its data manager's completion.
  ~VVSocialDataService() override;

  // The service on the default content object, made once and kept for the process.
  static std::shared_ptr<VVSocialDataService> defaultDataService();

  const VVSocialDataPtr& socialData() const { return socialData_; }
  // The data manager's delegate, told of every response.
  std::shared_ptr<VVSocialDataDelegate> socialDataDelegate() const;
  void setVVSocialDelegate(const std::shared_ptr<VVSocialDataDelegate>& delegate);

  // --- Shares ---
  // Several platforms (or none) go to the direct share; one platform, see above.
  void postSNSWithTypes(const Names& types, const Text& content, const ns::Value& image, const ns::Value& location,
                        const VVSocialUrlResourcePtr& urlResource, const ui::ViewControllerPtr& presentedController,
                        VVSocialResponseCompletion completion);
  // The direct share, without a controller.
  void postSNSWithTypes(const Names& types, const Text& content, const ns::Value& image, const ns::Value& location,
                        const VVSocialUrlResourcePtr& urlResource, VVSocialResponseCompletion completion);
  // The share of `share.snsType` with the SDK's own toasts for its result (then the
  // caller's completion).
  void postSnsWithDictionary(VVSocialShareParameters share);
  void postSNSWithTypesInternal(const Names& types, const Text& content, const ns::Value& image,
                                const ns::Value& location, const VVSocialUrlResourcePtr& urlResource,
                                VVSocialResponseCompletion completion, const Text& sourceOpType);
  void postSNSWithTypesInternal(const Names& types, const VVSocialShareParameters& contentDictionary);
  // Whether the share service shares to the platform of that number itself: orbis, renren
  // and douban; Facebook and Twitter only with their optional modules.
  static bool canDirectShare(std::int32_t shareToType);
  // The result of a client share: the content is put back and the share completes.
  void didFinishGetVVSocialDataInViewController(const VVSocialResponseEntityPtr& response) override;
  // The address to share for a web page: asked of the share service when the configuration
  // says so, else the address itself under "new" and "url".
  void getInverseFlowsWithPlatForm(const std::string& platformName, const Text& webUrl,
                                   VVSocialResponseCompletion completion);

  // --- Requests (each counts its operation; the Internal forms do not) ---
  void requestSocialDataWithCompletion(VVSocialResponseCompletion completion);
  void requestSocialDataWithCompletionInternal(VVSocialResponseCompletion completion);
  void postAddLikeOrCancelWithCompletion(VVSocialResponseCompletion completion);
  void postAddLikeOrCancelWithCompletionInternal(VVSocialResponseCompletion completion);
  void postCommentWithContent(const Text& content, VVSocialResponseCompletion completion);
  void postCommentWithContentInternal(const Text& content, VVSocialResponseCompletion completion);
  void postCommentWithContent(const Text& content, const ns::Value& image, const Text& templateText,
                              const ns::Value& location, const ns::Dictionary& usids,
                              VVSocialResponseCompletion completion);
  void postCommentWithContentInternal(const Text& content, const ns::Value& image, const Text& templateText,
                                      const ns::Value& location, const ns::Dictionary& usids,
                                      VVSocialResponseCompletion completion);
  void requestCommentList(std::int64_t lastCommentTime, VVSocialResponseCompletion completion);
  void requestCommentListInternal(std::int64_t lastCommentTime, VVSocialResponseCompletion completion);
  void requestSocialAccountWithCompletion(VVSocialResponseCompletion completion);
  void requestSocialAccountWithCompletionInternal(VVSocialResponseCompletion completion);
  void requestUnOauthWithType(const std::string& platformName, VVSocialResponseCompletion completion);
  void requestUnOauthWithTypeInternal(const std::string& platformName, VVSocialResponseCompletion completion);
  void requestBindToSnsWithType(const std::string& platformName, VVSocialResponseCompletion completion);
  void requestBindToSnsWithTypeInternal(const std::string& platformName, VVSocialResponseCompletion completion);
  void requestUnBindToSnsWithCompletion(VVSocialResponseCompletion completion);
  void requestUnBindToSnsWithCompletionInternal(VVSocialResponseCompletion completion);
  void requestSnsInformation(const std::string& platformName, VVSocialResponseCompletion completion);
  void requestSnsInformationInternal(const std::string& platformName, VVSocialResponseCompletion completion);
  void requestSnsFriends(const std::string& platformName, VVSocialResponseCompletion completion);
  void requestSnsFriendsInternal(const std::string& platformName, VVSocialResponseCompletion completion);
  void requestAddFollow(const std::string& platformName, const Names& followedUsids,
                        VVSocialResponseCompletion completion);
  void requestAddFollowInternal(const std::string& platformName, const Names& followedUsids,
                                VVSocialResponseCompletion completion);
  void requestIsTokenValid(const Names& platformNames, VVSocialResponseCompletion completion);

  // The user manager's accounts.
  VVSocialAccountDictionary getVVSocialAccount() const;
  // Cancels the current data manager's service requests not yet sent (their callers get
  // code 5052); the one in flight still ends with the service's reply.
  void cancelAllRequestInQueueInternal();

private:
  struct ClientShare;
  class ClientShareRelay;

  std::shared_ptr<VODDataManager> dataManager() const;
  // Stores the completion as the data manager's, as most requests do first.
  void keepCompletion(const VVSocialResponseCompletion& completion) const;
  void startClientShare(const std::string& name, const Text& content, const ns::Value& image,
                        const VVSocialUrlResourcePtr& urlResource, const ui::ViewControllerPtr& presentedController,
                        VVSocialResponseCompletion completion);
  void finishClientShare(std::uint64_t id, const VVSocialResponseEntityPtr& response);
  // Puts back the content the pending share replaced and forgets the share.
  std::shared_ptr<ClientShare> takePendingShare();
  void shareWithModule(const std::string& name, const ns::Value& image, const VVSocialUrlResourcePtr& urlResource,
                       VVSocialResponseCompletion completion);

  VVSocialDataPtr socialData_;
  std::shared_ptr<ClientShare> pending_;
  std::uint64_t nextShareId_ = 1;
};
