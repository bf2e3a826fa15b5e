/*
 * Lets a test drive the share SDK without a network or real screens, and check what it asked for.
 * A ScopedShareParts creates one log, hands it to five fakes and installs them as the shared
 * instances, so calls to different parts appear in one sequence. Requests whose completion is kept
 * wait in public vectors, and the test answers them by invoking the entries. The controller
 * service and login handler fakes are not installed; a test makes them itself and passes them in.
 */
#pragma once

// Stand-ins for the share SDK's parts that the content model and the platforms call
// (data managers, user manager, counters, cipher, handler hub, controller service, a
// platform's login handler). They keep what they are given in memory, record what they are
// asked in one log, and hold service requests until a test answers them.
// ScopedShareParts installs them for one test and brings the built-in parts back after it.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "share/core/VODDataManagerSet.h"
#include "share/core/VODUserManager.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialCryptor.h"
#include "share/core/VVSocialData.h"
#include "share/core/VVSocialOpAnalytics.h"
#include "share/core/VVSocialSnsHandler.h"
#include "ui/ViewController.h"

namespace share_test {

// Calls in the order the fakes received them, as "operation argument".
using CallLog = std::vector<std::string>;

// What the SDK's console log printed while `action` ran (the log switched on).
inline std::string loggedBy(const std::function<void()>& action) {
  // Switched on before the capture starts, so anything openLog itself prints stays out of the
  // result.
  VVSocialData::openLog(true);
  ::testing::internal::CaptureStdout();
  // Output of work that the action only queues, and that runs after it returns, is not captured.
  action();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Leaves the log off even if it was on before the call.
  VVSocialData::openLog(false);
  return out;
}

// Builds an answer for a held request; without data the entity carries an empty ns::Value.
inline VVSocialResponseEntityPtr response(std::int32_t code, ns::Value data = ns::Value()) {
  auto entity = std::make_shared<VVSocialResponseEntity>();
  entity->setResponseCode(code);
  entity->setData(std::move(data));
  return entity;
}

// One manager per content identifier, writing into the log it shares with the other fakes.
class FakeDataManager : public VODDataManager {
public:
  FakeDataManager(std::string identifier, std::shared_ptr<CallLog> log)
      : identifier_(std::move(identifier)), log_(std::move(log)) {}

  const std::string& identifier() const override { return identifier_; }
  const std::optional<std::string>& title() const override { return title_; }
  void setTitle(std::optional<std::string> title) override { title_ = std::move(title); }
  VODBarEntityPtr barEntity() override {
    // Made on first request and then kept, so changes to the entity persist; after setBarEntity
    // with null, the next call makes a fresh one.
    if (!bar_) bar_ = std::make_shared<VODBarEntity>();
    return bar_;
  }
  void setBarEntity(VODBarEntityPtr entity) override { bar_ = std::move(entity); }
  void requestBarInfo(VVSocialResponseCompletion completion) override {
    log_->push_back("requestBarInfo " + identifier_);
    // Not answered here: the caller stays in its waiting state until the test invokes this entry.
    barRequests.push_back(std::move(completion));
  }
  // Only logged; the completion is dropped, so code that waits for it gets no answer.
  void postOpAnalyticsWithDictionary(const ns::Dictionary& dictionary, VVSocialResponseCompletion) override {
    log_->push_back("postOpAnalytics " + ns::Value(dictionary).description());
  }

  std::vector<VVSocialResponseCompletion> barRequests;

private:
  std::string identifier_;
  std::optional<std::string> title_;
  VODBarEntityPtr bar_;
  std::shared_ptr<CallLog> log_;
};

// Keeps the managers by identifier and remembers which one is current.
class FakeDataManagerSet : public VODDataManagerSet {
public:
  explicit FakeDataManagerSet(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  std::string appkey() const override { return appkey_; }
  void setAppkey(const std::string& appkey) override {
    // Logged on each call, even when the key is unchanged, so a test can count repeated settings.
    log_->push_back("setAppkey " + appkey);
    appkey_ = appkey;
  }
  const std::optional<std::string>& cocos2dxVersion() const override { return version_; }
  void setCocos2dxVersion(std::optional<std::string> version) override { version_ = std::move(version); }
  const std::optional<std::string>& sdkType() const override { return sdkType_; }
  void setSdkType(std::optional<std::string> type) override { sdkType_ = std::move(type); }
  const std::string& currentDataHash() const override { return current_; }
  void setDataManagerWithHash(const std::string& identifier) override {
    current_ = identifier;
    // An identifier seen before keeps its manager: setting "a", "b" and "a" again leaves two
    // managers, and the title and held requests of "a" are still there.
    if (!managers_.count(identifier)) managers_[identifier] = std::make_shared<FakeDataManager>(identifier, log_);
  }
  // Null until setDataManagerWithHash has created a manager for the current identifier.
  VODDataManagerPtr dataManager() override { return manager(current_); }
  VODDataManagerPtr getDataManager(const std::string& identifier) override {
    // Makes the identifier current but creates nothing: for an unknown "x" the result is null and
    // currentDataHash is "x" from then on.
    current_ = identifier;
    return dataManager();
  }

  // Looks a manager up without changing the current one, and returns the fake's own type so that a
  // test can reach barRequests.
  std::shared_ptr<FakeDataManager> manager(const std::string& identifier) const {
    const auto it = managers_.find(identifier);
    return it == managers_.end() ? nullptr : it->second;
  }

private:
  std::shared_ptr<CallLog> log_;
  std::string appkey_;
  std::optional<std::string> version_, sdkType_;
  std::string current_;
  std::map<std::string, std::shared_ptr<FakeDataManager>> managers_;
};

// Answers the user id and accounts from public fields that the test fills in beforehand.
class FakeUserManager : public VODUserManager {
public:
  explicit FakeUserManager(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  std::optional<std::string> uid() override { return uid_; }
  VVSocialAccountDictionary snsAccountDictionary() override { return accounts; }
  // Logged without keeping the completion, unlike requestAppInfo below, so this request cannot be
  // answered.
  void requestSnsAccount(VVSocialResponseCompletion) override { log_->push_back("requestSnsAccount"); }
  void requestAppInfo(VVSocialResponseCompletion completion) override {
    log_->push_back("requestAppInfo");
    appInfoRequests.push_back(std::move(completion));
  }

  std::optional<std::string> uid_;
  VVSocialAccountDictionary accounts;
  std::vector<VVSocialResponseCompletion> appInfoRequests;

private:
  std::shared_ptr<CallLog> log_;
};

class FakeOpAnalytics : public VVSocialOpAnalytics {
public:
  explicit FakeOpAnalytics(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void count(const std::string& key, const Text& snsName) override {
    // Key "1" alone gives "count 1"; with the platform "sina" it gives "count 1 sina".
    log_->push_back("count " + key + (snsName ? " " + *snsName : std::string()));
  }

private:
  std::shared_ptr<CallLog> log_;
};

class FakeCryptor : public VVSocialCryptor {
public:
  explicit FakeCryptor(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void updateKey(const std::string& appKey) override {
    log_->push_back("updateAESKey " + appKey);
    // The built-in key update still runs, so code under test works with the real cipher and not a
    // stub.
    VVSocialCryptor::updateKey(appKey);
  }

private:
  std::shared_ptr<CallLog> log_;
};

// Records what is asked of the handler hub without opening screens or other applications for
// clicks.
class FakeSnsHandler : public VVSocialSnsHandler {
public:
  explicit FakeSnsHandler(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  Text appkey() const override { return appkey_; }
  void setAppkey(const std::string& appkey) override {
    // The "hub" prefix tells this apart from the data manager set's entry: calls("setAppkey")
    // finds only the latter.
    log_->push_back("hub setAppkey " + appkey);
    appkey_ = appkey;
  }
  ns::Dictionary appInfo() override { return appInfo_; }
  void setAppInfo(const ns::Dictionary& appInfo) override { appInfo_ = appInfo; }
  void requestAppInfo(VVSocialResponseCompletion completion) override {
    // Goes to whichever user manager is installed. With ScopedShareParts the log shows
    // "requestAppInfo" and the completion lands in users->appInfoRequests.
    VODUserManager::shareInstance()->requestAppInfo(std::move(completion));
  }
  void handleClickHandler(const VVSocialControllerServicePtr&, const std::string& platformName,
                          const Text& sourceOpType) override {
    // A missing source is written as "nil", giving for example "handleClickHandler sina nil".
    log_->push_back("handleClickHandler " + platformName + " " + sourceOpType.value_or("nil"));
  }
  void clickHandlerWithSnsName(const std::string& platformName, const ui::ViewControllerPtr&,
                               const VVSocialControllerServicePtr&) override {
    log_->push_back("clickHandlerWithSnsName " + platformName);
  }
  void postOpWithSnsName(const std::string& platformName) override {
    log_->push_back("postOpWithSnsName " + platformName);
  }
  std::shared_ptr<VVSocialSnsHandlerDelegate> currentSnsHandler() const override { return current_.lock(); }
  // Kept weakly, so the test must hold the handler itself; once it is gone, currentSnsHandler
  // returns null.
  void setCurrentSnsHandler(const std::shared_ptr<VVSocialSnsHandlerDelegate>& handler) override { current_ = handler; }
  std::int64_t sinaType() const override { return sinaType_; }

  std::int64_t sinaType_ = 0;

private:
  std::shared_ptr<CallLog> log_;
  Text appkey_;
  ns::Dictionary appInfo_;
  std::weak_ptr<VVSocialSnsHandlerDelegate> current_;
};

// Makes a plain screen per request, titled "<kind or operation>:<platform>:<source>".
class FakeControllerService : public VVSocialControllerService {
public:
  // This service has no content record; code under test gets null here.
  std::shared_ptr<VVSocialData> socialData() const override { return nullptr; }
  std::shared_ptr<VVSocialUIDelegate> socialUIDelegate() const override { return delegate_.lock(); }
  // Also weak: the delegate has to be owned by the test for as long as it should be called.
  void setSocialUIDelegate(const std::shared_ptr<VVSocialUIDelegate>& delegate) override { delegate_ = delegate; }
  Text currentSnsPlatformName() const override { return currentName; }
  std::int32_t nextViewController() const override { return next_; }
  void setNextViewController(std::int32_t kind) override { next_ = kind; }
  ui::ViewControllerPtr getSocialViewController(std::int32_t kind, const std::string& platformName) override {
    // Kind 3 with "sina" gives the title "3:sina"; the two methods below put a word in front and
    // add the source.
    return screen(std::to_string(kind) + ":" + platformName);
  }
  ui::ViewControllerPtr getSocialShareEditControllerInternal(const std::string& platformName,
                                                             const Text& source) override {
    return screen("edit:" + platformName + ":" + source.value_or("nil"));
  }
  ui::ViewControllerPtr getSocialOauthControllerInternal(const std::string& platformName, const Text& source) override {
    return screen("oauth:" + platformName + ":" + source.value_or("nil"));
  }

  Text currentName;

private:
  ui::ViewControllerPtr screen(const std::string& title) {
    // A new controller for each request, so two equal requests give equal titles but different
    // objects.
    auto controller = std::make_shared<ui::ViewController>();
    controller->setTitle(title);
    return controller;
  }

  std::weak_ptr<VVSocialUIDelegate> delegate_;
  std::int32_t next_ = 3;
};

// A platform's login handler: says whether its application is there, records logins.
class FakeLoginHandler : public VVSocialSnsHandlerDelegate {
public:
  // Both checks pass by default; a test clears installed or scheme to try the case where one
  // fails.
  bool isClientInstall(const std::string&) override { return installed; }
  bool checkUrlSchema() override { return scheme; }
  void loginWithController(const ui::ViewControllerPtr&, VVSocialResponseCompletion completion,
                           const std::string& snsName) override {
    // The two vectors grow together, so logins[i] names the platform whose answer completions[i]
    // expects.
    logins.push_back(snsName);
    completions.push_back(std::move(completion));
  }

  bool installed = true;
  bool scheme = true;
  std::vector<std::string> logins;
  std::vector<VVSocialResponseCompletion> completions;
};

// Installs the fakes for the SDK; the built-in parts return afterwards.
class ScopedShareParts {
public:
  // Two of these must not overlap: the destructor installs null, not the instances found here, so
  // the end of an inner one would also take away the outer one's fakes.
  ScopedShareParts()
      : log(std::make_shared<CallLog>()),
        dataManagers(std::make_shared<FakeDataManagerSet>(log)),
        users(std::make_shared<FakeUserManager>(log)),
        counters(std::make_shared<FakeOpAnalytics>(log)),
        cryptor(std::make_shared<FakeCryptor>(log)),
        hub(std::make_shared<FakeSnsHandler>(log)) {
    VODDataManagerSet::setShareInstance(dataManagers);
    VODUserManager::setShareInstance(users);
    VVSocialOpAnalytics::setShareInstance(counters);
    VVSocialCryptor::setSharedInstance(cryptor);
    VVSocialSnsHandler::setShareInstance(hub);
  }
  ~ScopedShareParts() {
    VODDataManagerSet::setShareInstance(nullptr);
    VODUserManager::setShareInstance(nullptr);
    VVSocialOpAnalytics::setShareInstance(nullptr);
    VVSocialCryptor::setSharedInstance(nullptr);
    VVSocialSnsHandler::setShareInstance(nullptr);
  }
  // A copy's destructor would uninstall the fakes while the first object still relies on them.
  ScopedShareParts(const ScopedShareParts&) = delete;
  ScopedShareParts& operator=(const ScopedShareParts&) = delete;

  // The log entries that start with `prefix`.
  std::vector<std::string> calls(const std::string& prefix = {}) const {
    std::vector<std::string> out;
    for (const auto& call : *log) {
      // True only for a match at position 0. The default empty prefix matches each entry, and
      // "count 1" would also match "count 12".
      if (call.rfind(prefix, 0) == 0) out.push_back(call);
    }
    return out;
  }

  // Has to stay the first member: members are initialised in the order of declaration, and the
  // fakes below receive this pointer in their constructors.
  std::shared_ptr<CallLog> log;
  std::shared_ptr<FakeDataManagerSet> dataManagers;
  std::shared_ptr<FakeUserManager> users;
  std::shared_ptr<FakeOpAnalytics> counters;
  std::shared_ptr<FakeCryptor> cryptor;
  std::shared_ptr<FakeSnsHandler> hub;
};

}  // namespace share_test
