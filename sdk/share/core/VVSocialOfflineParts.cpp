#include "share/core/VVSocialOfflineParts.h"

#include <map>

#include "dispatch/Queue.h"
#include "share/core/VODDataManagerSet.h"
#include "share/core/VODUserManager.h"
#include "share/core/VVSocialData.h"
#include "share/core/VVSocialOpAnalytics.h"
#include "share/core/VVSocialSnsHandler.h"

namespace {

// Service actions these parts are asked for.
constexpr std::int32_t kActionBar = 3;
constexpr std::int32_t kActionProfile = 10;
constexpr std::int32_t kActionAppInfo = 16;
constexpr std::int32_t kActionOpAnalytics = 18;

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
  void requestBarInfo(VVSocialResponseCompletion completion) override {
    failUnreachable(std::move(completion), kActionBar);
  }
  void postOpAnalyticsWithDictionary(const ns::Dictionary&, VVSocialResponseCompletion completion) override {
    failUnreachable(std::move(completion), kActionOpAnalytics);
  }

private:
  std::string identifier_;
  std::optional<std::string> title_;
  VODBarEntityPtr barEntity_;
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
  VVSocialAccountDictionary snsAccountDictionary() override { return {}; }
  void requestSnsAccount(VVSocialResponseCompletion completion) override {
    failUnreachable(std::move(completion), kActionProfile);
  }
  void requestAppInfo(VVSocialResponseCompletion completion) override {
    failUnreachable(std::move(completion), kActionAppInfo);
  }
};

class OfflineOpAnalytics : public VVSocialOpAnalytics {
public:
  void count(const std::string&, const Text&) override {}
};

class OfflineSnsHandler : public VVSocialSnsHandler {
public:
  Text appkey() const override { return appkey_; }
  void setAppkey(const std::string& appkey) override { appkey_ = appkey; }
  ns::Dictionary appInfo() override { return appInfo_; }
  void setAppInfo(const ns::Dictionary& appInfo) override { appInfo_ = appInfo; }
  void requestAppInfo(VVSocialResponseCompletion completion) override {
    VODUserManager::shareInstance()->requestAppInfo(std::move(completion));
  }
  void handleClickHandler(const VVSocialControllerServicePtr& controllerService, const std::string& platformName,
                          const Text& sourceOpType) override {
    if (controllerService) {
      if (auto delegate = controllerService->socialUIDelegate())
        delegate->didSelectSocialPlatform(platformName, controllerService->socialData());
    }
    VVSocialOpAnalytics::postSocialAnalyticsFromSourceOpType("3", sourceOpType, platformName);
  }
  void clickHandlerWithSnsName(const std::string&, const ui::ViewControllerPtr&,
                               const VVSocialControllerServicePtr&) override {}
  void postOpWithSnsName(const std::string& platformName) override {
    VVSocialOpAnalytics::postSocialAnalytics("3", platformName);
  }
  std::shared_ptr<VVSocialSnsHandlerDelegate> currentSnsHandler() const override { return current_.lock(); }
  void setCurrentSnsHandler(const std::shared_ptr<VVSocialSnsHandlerDelegate>& handler) override { current_ = handler; }
  std::int64_t sinaType() const override { return 0; }

private:
  Text appkey_;
  ns::Dictionary appInfo_;
  std::weak_ptr<VVSocialSnsHandlerDelegate> current_;
};

}  // namespace

std::shared_ptr<VODDataManagerSet> makeOfflineDataManagerSet() { return std::make_shared<OfflineDataManagerSet>(); }
std::shared_ptr<VODUserManager> makeOfflineUserManager() { return std::make_shared<OfflineUserManager>(); }
std::shared_ptr<VVSocialOpAnalytics> makeOfflineOpAnalytics() { return std::make_shared<OfflineOpAnalytics>(); }
std::shared_ptr<VVSocialSnsHandler> makeOfflineSnsHandler() { return std::make_shared<OfflineSnsHandler>(); }
