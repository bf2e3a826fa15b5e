/*
 * Supplies a user manager that holds account state in its own members and fails its service
 * requests with a network error, and an analytics counter that ignores events. Each request
 * override hands its completion and an action number to failUnreachable, which delivers the
 * failure on the main queue. The two factory functions at the end return the classes as their base
 * types.
 */
#include "share/core/VVSocialOfflineParts.h"

#include <map>

#include "dispatch/Queue.h"
#include "share/core/VODUserManager.h"
#include "share/core/VVSocialData.h"
#include "share/core/VVSocialOpAnalytics.h"

namespace {

// Service actions these parts are asked for.
constexpr std::int32_t kActionBind = 6;
// These numbers become the response type, so a completion shared by several requests can tell
// which one failed.
constexpr std::int32_t kActionUnbind = 7;
constexpr std::int32_t kActionUnOauth = 8;
constexpr std::int32_t kActionSnsInformation = 11;
constexpr std::int32_t kActionFriends = 12;
constexpr std::int32_t kActionFollow = 13;
constexpr std::int32_t kActionAddAccount = 15;
constexpr std::int32_t kActionTokenValid = 17;

// The completion is queued, not called directly, so the requesting call returns before it runs,
// even on the main thread. An empty completion queues nothing.
void failUnreachable(VVSocialResponseCompletion completion, std::int32_t action) {
  if (!completion) return;
  dispatch::Queue::main().async([completion = std::move(completion), action] {
    auto response = std::make_shared<VVSocialResponseEntity>();
    response->setResponseCode(VVSocialResponseCodeNetworkError);
    response->setResponseType(action);
    response->setMessage("network error, you can get details in error");
    response->setError(ns::Error::withDescription(ns::URLErrorDomain, ns::URLErrorCannotConnectToHost,
                                                  "The share service is not available."));
    completion(response);
  });
}

// The setters replace values in memory and nothing is saved, so the state ends with the object.
// Requests ignore their arguments and leave the state alone: after a failed unbind, the accounts
// are as they were. There is no locking.
class OfflineUserManager : public VODUserManager {
public:
  std::optional<std::string> uid() override { return uid_; }
  void setUid(const std::optional<std::string>& uid) override { uid_ = uid; }
  VVSocialAccountDictionary snsAccountDictionary() override { return accounts_; }
  ns::Dictionary commentShareAccountDic() override { return commentShare_; }
  void setCommentShareAccountDic(const ns::Dictionary& usids) override { commentShare_ = usids; }
  void setSnsAccountDictionary(const VVSocialAccountDictionary& accounts) override { accounts_ = accounts; }
  void requestAddSnsAccount(const VVSocialAccountEntityPtr&, VVSocialResponseCompletion completion) override {
    failUnreachable(std::move(completion), kActionAddAccount);
  }
  void requestIsTokenValid(const std::vector<std::string>&, VVSocialResponseCompletion completion) override {
    failUnreachable(std::move(completion), kActionTokenValid);
  }
  void requestSnsInformation(const std::string&, VVSocialResponseCompletion completion) override {
    failUnreachable(std::move(completion), kActionSnsInformation);
  }
  void requestBindingSNSWithTye(const std::string&, VVSocialResponseCompletion completion) override {
    failUnreachable(std::move(completion), kActionBind);
  }
  void requestUnBindingSNS(VVSocialResponseCompletion completion) override {
    failUnreachable(std::move(completion), kActionUnbind);
  }
  void requestUnOauthToPlatform(const std::string&, VVSocialResponseCompletion completion) override {
    failUnreachable(std::move(completion), kActionUnOauth);
  }
  void requestGetFriends(const std::string&, VVSocialResponseCompletion completion) override {
    failUnreachable(std::move(completion), kActionFriends);
  }
  void requestAddFollow(const std::string&, const std::vector<std::string>&,
                        VVSocialResponseCompletion completion) override {
    failUnreachable(std::move(completion), kActionFollow);
  }

private:
  // Stays empty until setUid is called.
  std::optional<std::string> uid_;
  VVSocialAccountDictionary accounts_;
  ns::Dictionary commentShare_;
};

// Overriding count drops each event before the base class can tally, save or report it. The static
// posting functions go through the shared instance's count, so installing this object silences
// them too.
class OfflineOpAnalytics : public VVSocialOpAnalytics {
public:
  void count(const std::string&, const Text&) override {}
};

}  // namespace

// Each call makes a new object with empty state; accounts set on an earlier one do not carry over.
std::shared_ptr<VODUserManager> makeOfflineUserManager() { return std::make_shared<OfflineUserManager>(); }
std::shared_ptr<VVSocialOpAnalytics> makeOfflineOpAnalytics() { return std::make_shared<OfflineOpAnalytics>(); }
