#include "share/core/VVSocialOfflineParts.h"

#include <map>

#include "dispatch/Queue.h"
#include "share/core/VODCacheManager.h"
#include "share/core/VODDataManagerSet.h"
#include "share/core/VODUserManager.h"
#include "share/core/VVSocialData.h"
#include "share/core/VVSocialOpAnalytics.h"

namespace {

// Service actions these parts are asked for.
constexpr std::int32_t kActionComment = 0;
constexpr std::int32_t kActionLike = 1;
constexpr std::int32_t kActionCommentList = 2;
constexpr std::int32_t kActionShare = 5;
constexpr std::int32_t kActionBind = 6;
constexpr std::int32_t kActionUnbind = 7;
constexpr std::int32_t kActionUnOauth = 8;
constexpr std::int32_t kActionSnsInformation = 11;
constexpr std::int32_t kActionFriends = 12;
constexpr std::int32_t kActionFollow = 13;
constexpr std::int32_t kActionAddAccount = 15;
constexpr std::int32_t kActionTokenValid = 17;
constexpr std::int32_t kActionInverseFlow = 20;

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

class OfflineDataManager : public VODDataManager {
public:
  explicit OfflineDataManager(std::string identifier) : identifier_(std::move(identifier)) {}

  const std::string& identifier() const override { return identifier_; }
  const std::optional<std::string>& title() const override { return title_; }
  void setTitle(std::optional<std::string> title) override { title_ = std::move(title); }
  VODBarEntityPtr barEntity() override {
    if (!barEntity_) barEntity_ = std::make_shared<VODBarEntity>();
    return barEntity_;
  }
  void setBarEntity(VODBarEntityPtr entity) override { barEntity_ = std::move(entity); }
  const VVSocialResponseCompletion& completion() const override { return completion_; }
  void setCompletion(VVSocialResponseCompletion completion) override { completion_ = std::move(completion); }
  std::shared_ptr<VVSocialDataDelegate> socialDelegate() const override { return socialDelegate_.lock(); }
  void setSocialDelegate(const std::shared_ptr<VVSocialDataDelegate>& delegate) override { socialDelegate_ = delegate; }
  void requestAddlikeOrDislike(bool, VVSocialResponseCompletion completion) override {
    failUnreachable(std::move(completion), kActionLike);
  }
  void requestCommentList(std::int64_t, VVSocialResponseCompletion completion) override {
    failUnreachable(std::move(completion), kActionCommentList);
  }
  void postCommentForDeveloperWithContent(const std::optional<std::string>&,
                                          VVSocialResponseCompletion completion) override {
    failUnreachable(std::move(completion), kActionComment);
  }
  void postCommentWithContent(const std::optional<std::string>&, const ns::Value&, const std::optional<std::string>&,
                              const ns::Value&, const ns::Dictionary&, VVSocialResponseCompletion completion) override {
    failUnreachable(std::move(completion), kActionComment);
  }
  void postSNSWithTypes(const std::vector<std::string>&, const std::optional<std::string>&, const ns::Value&,
                        const ns::Value&, const VVSocialUrlResourcePtr&, VVSocialResponseCompletion completion,
                        const std::optional<std::string>&) override {
    failUnreachable(std::move(completion), kActionShare);
  }
  void getInverseFlowsWithPlatForm(const std::optional<std::string>&, const std::optional<std::string>&,
                                   VVSocialResponseCompletion completion) override {
    failUnreachable(std::move(completion), kActionInverseFlow);
  }
  void cancelAllJobs() override {}

private:
  std::string identifier_;
  std::optional<std::string> title_;
  VODBarEntityPtr barEntity_;
  VVSocialResponseCompletion completion_;
  std::weak_ptr<VVSocialDataDelegate> socialDelegate_;
};

class OfflineDataManagerSet : public VODDataManagerSet {
public:
  std::string appkey() const override { return appkey_; }
  void setAppkey(const std::string& appkey) override { appkey_ = appkey; }
  const std::optional<std::string>& cocos2dxVersion() const override { return cocos2dxVersion_; }
  void setCocos2dxVersion(std::optional<std::string> version) override { cocos2dxVersion_ = std::move(version); }
  const std::optional<std::string>& sdkType() const override { return sdkType_; }
  void setSdkType(std::optional<std::string> type) override { sdkType_ = std::move(type); }
  const std::string& currentDataHash() const override { return current_; }
  void setDataManagerWithHash(const std::string& identifier) override {
    current_ = identifier;
    auto& manager = managers_[identifier];
    if (!manager) manager = std::make_shared<OfflineDataManager>(identifier);
  }
  VODDataManagerPtr dataManager() override {
    const auto it = managers_.find(current_);
    return it == managers_.end() ? nullptr : it->second;
  }
  VODDataManagerPtr getDataManager(const std::string& identifier) override {
    current_ = identifier;
    return dataManager();
  }

private:
  std::string appkey_;
  std::optional<std::string> cocos2dxVersion_;
  std::optional<std::string> sdkType_;
  std::string current_;
  std::map<std::string, VODDataManagerPtr> managers_;
};

class OfflineUserManager : public VODUserManager {
public:
  std::optional<std::string> uid() override { return std::nullopt; }
  VVSocialAccountDictionary snsAccountDictionary() override { return accounts_; }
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
  VVSocialAccountDictionary accounts_;
};

class OfflineOpAnalytics : public VVSocialOpAnalytics {
public:
  void count(const std::string&, const Text&) override {}
};

class OfflineCacheManager : public VODCacheManager {
public:
  void setCacheData(const ns::Value& value, const std::string& key) override { values_[key] = value; }
  ns::Value cacheData(const std::string& key) override {
    const auto it = values_.find(key);
    return it == values_.end() ? ns::Value() : it->second;
  }

private:
  std::map<std::string, ns::Value> values_;
};

}  // namespace

std::shared_ptr<VODDataManagerSet> makeOfflineDataManagerSet() { return std::make_shared<OfflineDataManagerSet>(); }
std::shared_ptr<VODUserManager> makeOfflineUserManager() { return std::make_shared<OfflineUserManager>(); }
std::shared_ptr<VVSocialOpAnalytics> makeOfflineOpAnalytics() { return std::make_shared<OfflineOpAnalytics>(); }
std::shared_ptr<VODCacheManager> makeOfflineCacheManager() { return std::make_shared<OfflineCacheManager>(); }
