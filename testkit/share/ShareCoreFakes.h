/*
 * Lets a test drive the share SDK step by step without a network, a server or real screens. The
 * SDK reaches the fakes through its shared instances; a fake writes the call to the common log and
 * stores the completion it was given. The fakes call no response completion themselves: the test
 * picks one from the vector it was stored in and calls it, usually with an entity built by
 * response(). As the parts share one log, it also shows the order of calls between them.
 * ScopedShareParts has to exist before the code under test asks for a part.
 */
#pragma once

// Stand-ins for the share SDK's parts that are built elsewhere or later (data managers,
// user manager, counters, cipher, variable cache, the screens, a platform's handler). They
// keep what they are given in memory, record what they are asked in one log, and hold
// service requests until a test answers them. ScopedShareParts installs them (and a fresh
// handler hub) for one test and brings the built-in parts back after it.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "share/core/VODCacheManager.h"
#include "share/core/VODDataManagerSet.h"
#include "share/core/VODUserManager.h"
#include "share/core/VVSocialCache.h"
#include "share/core/VVSocialClassRegistry.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialCryptor.h"
#include "share/core/VVSocialData.h"
#include "share/core/VVSocialOpAnalytics.h"
#include "share/core/VVSocialScreens.h"
#include "share/core/VVSocialSnsHandler.h"
#include "share/core/VVSocialStartUp.h"
#include "ui/ViewController.h"

namespace share_test {

// Calls in the order the fakes received them, as "operation argument".
using CallLog = std::vector<std::string>;

// What the SDK's console log printed while `action` ran (the log switched on).
inline std::string loggedBy(const std::function<void()>& action) {
  // The SDK's start-up logs from a background queue; its lines are not the action's.
  VVSocialStartUp::runOnce();
  VVSocialStartUp::frameworkSearches().wait();
  // The log is switched off again at the end whatever it was before, and Google Test allows one
  // capture of standard output at a time, so calls to loggedBy cannot be nested.
  VVSocialData::openLog(true);
  ::testing::internal::CaptureStdout();
  action();
  const std::string out = ::testing::internal::GetCapturedStdout();
  VVSocialData::openLog(false);
  return out;
}

// Builds what a service would answer; without data the entity carries a null value.
inline VVSocialResponseEntityPtr response(std::int32_t code, ns::Value data = ns::Value()) {
  auto entity = std::make_shared<VVSocialResponseEntity>();
  entity->setResponseCode(code);
  entity->setData(std::move(data));
  return entity;
}

class FakeDataManager : public VODDataManager {
public:
  FakeDataManager(std::string identifier, std::shared_ptr<CallLog> log)
      : identifier_(std::move(identifier)), log_(std::move(log)) {}

  const std::string& identifier() const override { return identifier_; }
  const std::optional<std::string>& title() const override { return title_; }
  void setTitle(std::optional<std::string> title) override { title_ = std::move(title); }
  // Made on first use and then kept, so repeated calls give the same entity. After
  // setBarEntity(nullptr) the next call makes a new one.
  VODBarEntityPtr barEntity() override {
    if (!bar_) bar_ = std::make_shared<VODBarEntity>();
    return bar_;
  }
  void setBarEntity(VODBarEntityPtr entity) override { bar_ = std::move(entity); }
  void requestBarInfo(VVSocialResponseCompletion completion) override {
    log_->push_back("requestBarInfo " + identifier_);
    // Kept apart from `requests`, so a bar request does not shift the positions of the others.
    barRequests.push_back(std::move(completion));
  }
  // The completion is dropped, so this call can be seen only in the log and cannot be answered.
  void postOpAnalyticsWithDictionary(const ns::Dictionary& dictionary, VVSocialResponseCompletion) override {
    log_->push_back("postOpAnalytics " + ns::Value(dictionary).description());
  }
  const VVSocialResponseCompletion& completion() const override { return completion_; }
  void setCompletion(VVSocialResponseCompletion completion) override { completion_ = std::move(completion); }
  std::shared_ptr<VVSocialDataDelegate> socialDelegate() const override { return socialDelegate_.lock(); }
  // Held weakly, as the delegate belongs to the caller; socialDelegate() gives null once it is
  // gone.
  void setSocialDelegate(const std::shared_ptr<VVSocialDataDelegate>& delegate) override { socialDelegate_ = delegate; }
  void setNetWorkDelegate(const std::shared_ptr<VODNetworkDelegate>& delegate) override {
    // The test reads this copy; the base class still gets the delegate and does its own part.
    netWorkDelegate = delegate;
    VODDataManager::setNetWorkDelegate(delegate);
  }
  void requestAddlikeOrDislike(bool like, VVSocialResponseCompletion completion) override {
    // The flag is logged as a digit: a like gives "requestAddlikeOrDislike 1", a dislike ends in
    // 0.
    keep("requestAddlikeOrDislike " + std::to_string(like), std::move(completion));
  }
  void requestCommentList(std::int64_t time, VVSocialResponseCompletion completion) override {
    keep("requestCommentList " + std::to_string(time), std::move(completion));
  }
  void postCommentForDeveloperWithContent(const std::optional<std::string>& content,
                                          VVSocialResponseCompletion completion) override {
    keep("postCommentForDeveloper " + content.value_or("nil"), std::move(completion));
  }
  void postCommentWithContent(const std::optional<std::string>& content, const ns::Value&,
                              const std::optional<std::string>& templateText, const ns::Value&,
                              const ns::Dictionary& usids, VVSocialResponseCompletion completion) override {
    // Content "hi", no template and two usids give "postComment hi nil 2". The two unnamed values
    // are not recorded.
    keep("postComment " + content.value_or("nil") + " " + templateText.value_or("nil") + " " +
             std::to_string(usids.size()),
         std::move(completion));
  }
  void postSNSWithTypes(const std::vector<std::string>& names, const std::optional<std::string>& content,
                        const ns::Value& image, const ns::Value&, const VVSocialUrlResourcePtr& resource,
                        VVSocialResponseCompletion completion, const std::optional<std::string>& from) override {
    // Names a and b with content "hi" and no image, resource or origin give "postSNSWithTypes a,b
    // hi - - nil". A resource without a URL is logged as "-" too.
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : ",") + name;
    keep("postSNSWithTypes " + joined + " " + content.value_or("nil") + " " + (image.isNull() ? "-" : "image") + " " +
             (resource && resource->url() ? *resource->url() : "-") + " " + from.value_or("nil"),
         std::move(completion));
  }
  void getInverseFlowsWithPlatForm(const std::optional<std::string>& name, const std::optional<std::string>& url,
                                   VVSocialResponseCompletion completion) override {
    keep("getInverseFlows " + name.value_or("nil") + " " + url.value_or("nil"), std::move(completion));
  }
  void cancelAllJobs() override { log_->push_back("cancelAllJobs " + identifier_); }

  std::vector<VVSocialResponseCompletion> barRequests;
  // The completions of the other requests, in order.
  std::vector<VVSocialResponseCompletion> requests;
  std::weak_ptr<VODNetworkDelegate> netWorkDelegate;

private:
  // Common path of the requests a test answers later. Even an empty completion is stored, so
  // positions in `requests` match the order of the calls; a test checks it before calling it.
  void keep(std::string call, VVSocialResponseCompletion completion) {
    log_->push_back(std::move(call));
    requests.push_back(std::move(completion));
  }

  std::string identifier_;
  std::optional<std::string> title_;
  VODBarEntityPtr bar_;
  std::shared_ptr<CallLog> log_;
  VVSocialResponseCompletion completion_;
  std::weak_ptr<VVSocialDataDelegate> socialDelegate_;
};

// Keeps one FakeDataManager for each identifier and remembers which is current. Managers are made
// only by setDataManagerWithHash; the lookups give null for an identifier not set that way.
class FakeDataManagerSet : public VODDataManagerSet {
public:
  explicit FakeDataManagerSet(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  std::string appkey() const override { return appkey_; }
  void setAppkey(const std::string& appkey) override {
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
    // An existing manager is kept, so going back to an identifier finds its earlier requests and
    // title again.
    if (!managers_.count(identifier)) managers_[identifier] = std::make_shared<FakeDataManager>(identifier, log_);
  }
  VODDataManagerPtr dataManager() override { return manager(current_); }
  VODDataManagerPtr getDataManager(const std::string& identifier) override {
    // The current identifier changes even when no manager has it. With only "a" set,
    // getDataManager("b") gives null, and so does dataManager() until "a" or "b" is set.
    current_ = identifier;
    return dataManager();
  }

  // Gives the fake's own type, so that a test can reach barRequests and requests, and leaves the
  // current identifier alone.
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

// Answers the plain getters from public members that a test fills in beforehand, and holds the
// requests for it to answer. Answering a request changes nothing here: a test that wants new
// accounts sets them itself or relies on the SDK calling setSnsAccountDictionary.
class FakeUserManager : public VODUserManager {
public:
  explicit FakeUserManager(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  std::optional<std::string> uid() override { return uid_; }
  VVSocialAccountDictionary snsAccountDictionary() override { return accounts; }
  ns::Dictionary commentShareAccountDic() override { return commentShare; }
  void requestSnsAccount(VVSocialResponseCompletion completion) override {
    keep("requestSnsAccount", std::move(completion));
  }
  void requestAppInfo(VVSocialResponseCompletion completion) override {
    // Held in a vector of its own, so that a test's positions in `requests` do not depend on
    // whether the application's information was asked for.
    log_->push_back("requestAppInfo");
    appInfoRequests.push_back(std::move(completion));
  }
  void setSnsAccountDictionary(const VVSocialAccountDictionary& dictionary) override {
    // Logs the number of accounts only; the accounts themselves can be read from `accounts`.
    log_->push_back("setSnsAccountDictionary " + std::to_string(dictionary.size()));
    accounts = dictionary;
  }
  void requestAddSnsAccount(const VVSocialAccountEntityPtr& account, VVSocialResponseCompletion completion) override {
    // The account must not be null, since its platform name is read for the log.
    keep("requestAddSnsAccount " + account->platformName(), std::move(completion));
  }
  void requestIsTokenValid(const std::vector<std::string>& names, VVSocialResponseCompletion completion) override {
    // Only the number of names is logged, so two names give "requestIsTokenValid 2".
    keep("requestIsTokenValid " + std::to_string(names.size()), std::move(completion));
  }
  void requestSnsInformation(const std::string& name, VVSocialResponseCompletion completion) override {
    keep("requestSnsInformation " + name, std::move(completion));
  }
  void requestBindingSNSWithTye(const std::string& name, VVSocialResponseCompletion completion) override {
    keep("requestBindingSNSWithTye " + name, std::move(completion));
  }
  void requestUnBindingSNS(VVSocialResponseCompletion completion) override {
    keep("requestUnBindingSNS", std::move(completion));
  }
  void requestUnOauthToPlatform(const std::string& name, VVSocialResponseCompletion completion) override {
    keep("requestUnOauthToPlatform " + name, std::move(completion));
  }
  void requestGetFriends(const std::string& name, VVSocialResponseCompletion completion) override {
    keep("requestGetFriends " + name, std::move(completion));
  }
  void requestAddFollow(const std::string& name, const std::vector<std::string>& usids,
                        VVSocialResponseCompletion completion) override {
    keep("requestAddFollow " + name + " " + std::to_string(usids.size()), std::move(completion));
  }

  // Empty until a test sets it, which the SDK sees as having no uid.
  std::optional<std::string> uid_;
  VVSocialAccountDictionary accounts;
  ns::Dictionary commentShare;
  std::vector<VVSocialResponseCompletion> appInfoRequests;
  // The completions of the other requests, in order.
  std::vector<VVSocialResponseCompletion> requests;

private:
  void keep(std::string call, VVSocialResponseCompletion completion) {
    log_->push_back(std::move(call));
    requests.push_back(std::move(completion));
  }

  std::shared_ptr<CallLog> log_;
};

class FakeOpAnalytics : public VVSocialOpAnalytics {
public:
  explicit FakeOpAnalytics(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void count(const std::string& key, const Text& snsName) override {
    // Key "k" gives "count k", and with the platform name "s" it gives "count k s".
    log_->push_back("count " + key + (snsName ? " " + *snsName : std::string()));
  }

private:
  std::shared_ptr<CallLog> log_;
};

// Records the key change and leaves the work to the real cryptor it derives from, so what the base
// class does with a key still happens.
class FakeCryptor : public VVSocialCryptor {
public:
  explicit FakeCryptor(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void updateKey(const std::string& appKey) override {
    // The entry is named updateAESKey, not updateKey, so a search of the log has to use that name.
    log_->push_back("updateAESKey " + appKey);
    VVSocialCryptor::updateKey(appKey);
  }

private:
  std::shared_ptr<CallLog> log_;
};

// The screens: each a plain screen titled "<kind>:<platform>", recorded in the log as
// "screen <kind>:<platform>"; icon sheets record their names and taps.
class FakeIconSheet : public VVSocialIconSheet {
public:
  // Inside the initialisers, `names` and `handler` in the parentheses are the parameters, which
  // hide the members of the same names.
  FakeIconSheet(std::vector<std::string> names, VVSocialScreens::IconHandler handler)
      : names(std::move(names)), handler(std::move(handler)), view_(std::make_shared<ui::View>()) {}
  ui::ViewPtr view() override { return view_; }
  void setSnsNames(std::vector<std::string> list) override { names = std::move(list); }
  void setDismissCompletion(std::function<void()> completion) override { dismissed = std::move(completion); }
  void setPresentingViewController(const ui::ViewControllerPtr& controller) override { presenting = controller; }
  void setSocialControllerService(const std::shared_ptr<VVSocialControllerService>& s) override { service = s; }
  void showInView(const ui::ViewPtr& host) override { host->addSubview(view_); }
  void dismiss() override {
    // The view leaves its parent before the callback runs, so the callback already finds the sheet
    // gone. Each call to dismiss runs the callback again.
    view_->removeFromSuperview();
    if (dismissed) dismissed();
  }

  std::vector<std::string> names;
  // Nothing in the fake calls this; a test plays a tap on an icon by calling it.
  VVSocialScreens::IconHandler handler;
  std::function<void()> dismissed;
  // Weak, like the service below, so that a sheet kept by the test does not keep the controller
  // alive.
  std::weak_ptr<ui::ViewController> presenting;
  std::weak_ptr<VVSocialControllerService> service;

private:
  ui::ViewPtr view_;
};

// The share list: keeps the names it is given.
class FakeListScreen : public ui::ViewController, public VVSocialShareListScreen {
public:
  void setAllSnsArray(const ns::Array& list) override { names = list; }
  ns::Array names;
};

class FakeScreens : public VVSocialScreens {
public:
  explicit FakeScreens(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  ui::ViewControllerPtr createSocialViewController(std::int32_t kind, const std::optional<std::string>& name,
                                                   const std::shared_ptr<VVSocialControllerService>&) override {
    // Kind 2 without a platform gives the title "2:nil" and the entry "screen 2:nil".
    const std::string title = std::to_string(kind) + ":" + name.value_or("nil");
    log_->push_back("screen " + title);
    // The request is already logged at this point, so a kind without a screen leaves an entry even
    // though the caller gets null.
    if (kind != 2 && kind != 3 && kind != 7 && kind != 9) return nullptr;
    // Both branches become a pointer to ui::ViewController. A test that wants the names of a list
    // screen has to cast it back to FakeListScreen.
    auto screen = kind == 2 ? std::make_shared<FakeListScreen>() : std::make_shared<ui::ViewController>();
    screen->setTitle(title);
    return screen;
  }
  void customNavBar(const std::shared_ptr<ui::NavigationBar>&) override { log_->push_back("customNavBar"); }
  void customNavButton(const std::shared_ptr<ui::Button>& button, const std::string& title) override {
    // Gives the button a fixed size, so that layout code has something to work with.
    button->setFrame(ui::Rect(0, 0, 50, 30));
    log_->push_back("customNavButton " + title);
  }
  std::shared_ptr<VVSocialIconSheet> makeIconActionSheet(std::vector<std::string> names, IconHandler handler) override {
    // Only the latest sheet is kept; a test that needs an earlier one has to copy the pointer
    // before the next sheet is made.
    lastSheet = std::make_shared<FakeIconSheet>(std::move(names), std::move(handler));
    return lastSheet;
  }

  std::shared_ptr<FakeIconSheet> lastSheet;

private:
  std::shared_ptr<CallLog> log_;
};

// A platform's handler: says whether its application is there, records logins, clicks and
// the URLs it is given.
class FakeLoginHandler : public VVSocialSnsHandlerDelegate {
public:
  bool handleOpenURL(const ns::URL& url) override {
    urls.push_back(url.absoluteString());
    return true;
  }
  void clickHandlerWithSnsName(const std::string& name, const ui::ViewControllerPtr&,
                               const std::shared_ptr<VVSocialControllerService>& service) override {
    clicks.push_back(name);
    services.push_back(service);
  }
  // The platform name is ignored, so one handler registered for several platforms gives the same
  // answer for each.
  bool isClientInstall(const std::string&) override { return installed; }
  bool checkUrlSchema() override { return scheme; }
  void loginWithController(const ui::ViewControllerPtr&, VVSocialResponseCompletion completion,
                           const std::string& snsName) override {
    // The two vectors grow together: logins[n] names the platform whose login completions[n]
    // finishes. Clicks and services pair up in the same way.
    logins.push_back(snsName);
    completions.push_back(std::move(completion));
  }

  bool installed = true;
  bool scheme = true;
  std::vector<std::string> logins;
  std::vector<VVSocialResponseCompletion> completions;
  std::vector<std::string> urls;
  std::vector<std::string> clicks;
  // Shared pointers, so a service lives at least as long as the handler that recorded it.
  std::vector<std::shared_ptr<VVSocialControllerService>> services;
};

// Installs the fakes for the SDK; the built-in parts return afterwards.
class ScopedShareParts {
public:
  // Members are initialised in the order they are declared, and the fakes take the log, so `log`
  // has to stay the first member.
  ScopedShareParts()
      : log(std::make_shared<CallLog>()),
        dataManagers(std::make_shared<FakeDataManagerSet>(log)),
        users(std::make_shared<FakeUserManager>(log)),
        counters(std::make_shared<FakeOpAnalytics>(log)),
        cryptor(std::make_shared<FakeCryptor>(log)),
        screens(std::make_shared<FakeScreens>(log)),
        hub(std::make_shared<VVSocialSnsHandler>()) {
    // Installed only after all the parts are built, so the SDK does not meet a half-made set.
    VODDataManagerSet::setShareInstance(dataManagers);
    VODUserManager::setShareInstance(users);
    VVSocialOpAnalytics::setShareInstance(counters);
    VVSocialCryptor::setSharedInstance(cryptor);
    // There is no fake for this part. Null brings back the built-in one, and clearing the cache
    // below removes what an earlier test left in it.
    VODCacheManager::setShareInstance(nullptr);
    VVSocialCache::currentCache()->clearCache();
    VVSocialScreens::setSharedInstance(screens);
    VVSocialSnsHandler::setShareInstance(hub);
  }
  // As a destructor this also runs when a failed assertion ends the test early, so the next test
  // does not inherit the fakes. A fake the test still points to stays readable.
  ~ScopedShareParts() {
    VODDataManagerSet::setShareInstance(nullptr);
    VODUserManager::setShareInstance(nullptr);
    VVSocialOpAnalytics::setShareInstance(nullptr);
    VVSocialCryptor::setSharedInstance(nullptr);
    VODCacheManager::setShareInstance(nullptr);
    VVSocialCache::currentCache()->clearCache();
    VVSocialScreens::setSharedInstance(nullptr);
    VVSocialSnsHandler::setShareInstance(nullptr);
  }
  // A copy would remove the parts when it is destroyed, while the first object still counts on
  // them.
  ScopedShareParts(const ScopedShareParts&) = delete;
  ScopedShareParts& operator=(const ScopedShareParts&) = delete;

  // The log entries that start with `prefix`.
  std::vector<std::string> calls(const std::string& prefix = {}) const {
    // The result is a copy, so calls made later do not appear in it.
    std::vector<std::string> out;
    for (const auto& call : *log) {
      // rfind from position 0 can match only at the start. "requestSns" finds "requestSnsAccount"
      // but not "requestAddSnsAccount"; "postComment" also finds "postCommentForDeveloper", which
      // a space after the name prevents. An empty prefix matches every entry.
      if (call.rfind(prefix, 0) == 0) out.push_back(call);
    }
    return out;
  }

  std::shared_ptr<CallLog> log;
  std::shared_ptr<FakeDataManagerSet> dataManagers;
  std::shared_ptr<FakeUserManager> users;
  std::shared_ptr<FakeOpAnalytics> counters;
  std::shared_ptr<FakeCryptor> cryptor;
  std::shared_ptr<FakeScreens> screens;
  // A real hub, not a fake: it is new for each test, so handlers registered on it are gone with
  // the test.
  std::shared_ptr<VVSocialSnsHandler> hub;
};

}  // namespace share_test
