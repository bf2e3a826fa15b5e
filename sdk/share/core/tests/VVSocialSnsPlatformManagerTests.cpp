/*
 * Checks the table of share platforms, the order in which they are offered, and what happens when
 * a user taps one. Descriptors are made by name, registered in one manager for the whole process,
 * and looked up by name, number or index; the offered order is kept separately in the
 * configuration. The click tests take a platform's click handler from its descriptor and call it
 * with a controller and a service, then follow the navigation stack, the delegates and the counted
 * events. Time runs on a manual clock, so animations and delays pass only when a test advances it.
 * Because manager and configuration outlive a test, changes are undone by scope objects and the
 * fixture.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ns/Bundle.h"
#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "share/core/VVSocialClassRegistry.h"
#include "share/core/VVSocialConfig.h"
#include "share/core/VVSocialConfigInternal.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialData.h"
#include "share/core/VVSocialSnsPlatformInternal.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "testkit/share/ShareCoreFakes.h"
#include "ui/Image.h"
#include "ui/NavigationController.h"
#include "ui/Window.h"

namespace {

using share_test::FakeLoginHandler;
using share_test::loggedBy;
using share_test::response;
using share_test::ScopedShareParts;

// One manager serves the whole process, so a platform registered in one test can still be found in
// the next.
VVSocialSnsPlatformManager& registry() { return VVSocialSnsPlatformManager::sharedInstance(); }

// Puts the configured order back after a test changed it.
class OrderScope {
public:
  // Takes the order at construction, so the scope has to be opened before the test sets its own.
  OrderScope() : saved_(VVSocialConfigInternal::shareInstance().snsPlatformNames()) {}
  // Runs also when an ASSERT leaves the test early. It restores the names alone, not platforms
  // registered meanwhile.
  ~OrderScope() { VVSocialConfigInternal::shareInstance().setSnsPlatformNames(saved_); }

private:
  ns::Array saved_;
};

// A row fixes everything makeSnsPlatform derives from a bare name, including which parts must be
// missing.
TEST(VVSocialSnsPlatformManager, TheSdkPlatformsCarryTheirNumbersTextsAndIcons) {
  struct Case {
    const char* name;
    std::int32_t type;
    const char* display;
    const char* login;  // nullptr: none
    const char* big;
    const char* small;
    const char* off;  // nullptr: none
    // The web login page's return path. A null one also means no web authorisation and no base
    // URL.
    const char* callback;
    bool needLogin;
  };
  // "palspace" has a web login and yet does not need one before sharing, so needLogin cannot be
  // derived from the callback. "ktfavorite" uses its large icon for the small one and has no off
  // state. The small Facebook and Twitter names carry their extension.
  const Case cases[] = {
      {"palspace", 10, "Pal空间", "Pal空间", "VOD_palspace_icon", "VOD_palspace_on", "VOD_palspace_off",
       "/palspace/main", false},
      {"orbis", 11, "Orbis微博", "Orbis微博", "VOD_orbis_icon", "VOD_orbis_on", "VOD_orbis_off", "/tenc2/main", true},
      {"renren", 12, "人人网", "人人网", "VOD_renren_icon", "VOD_renren_on", "VOD_renren_off", "/renr2/main", true},
      {"douban", 13, "豆瓣", "豆瓣", "VOD_douban_icon", "VOD_douban_on", "VOD_douban_off", "/douban/main", true},
      {"ktsession", 14, "Kite好友", nullptr, "VOD_kite_session_icon", "VOD_kite_on", "VOD_kite_off", nullptr, false},
      {"kttimeline", 15, "Kite动态", nullptr, "VOD_kite_timeline_icon", "VOD_kite_timeline_on", "VOD_kite_timeline_off",
       nullptr, false},
      {"ktfavorite", 16, "Kite收藏", nullptr, "VOD_kite_favorite_icon", "VOD_kite_favorite_icon", nullptr, nullptr,
       false},
      {"email", 17, "邮件", "邮箱账号", "VOD_email_icon", "VOD_email_on", "VOD_email_off", nullptr, false},
      {"sms", 18, "短信", "手机号", "VOD_sms_icon", "VOD_sms_on", "VOD_sms_off", nullptr, false},
      {"pal", 19, "Pal", nullptr, "VOD_pal_icon", "VOD_pal_on", "VOD_pal_off", nullptr, false},
      {"facebook", 20, "Facebook", nullptr, "VOD_facebook_icon", "VOD_facebook_on.png", "VOD_facebook_off.png", nullptr,
       false},
      {"twitter", 21, "Twitter", nullptr, "VOD_twitter_icon", "VOD_twitter_on.png", "VOD_twitter_off.png", nullptr,
       false},
  };
  // The application's bundle, with the SDK's string table and pictures.
  ns::Bundle::setMainBundlePath(APP_BUNDLE_SOURCE_DIR);
  const std::string prefix = "VVSocialSDKResourcesNew.bundle/SnsPlatform/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto platform = VVSocialSnsPlatformManager::makeSnsPlatform(c.name);
    EXPECT_EQ(platform->shareToType(), c.type);
    EXPECT_EQ(platform->displayName(), c.display);
    EXPECT_EQ(platform->loginName(), c.login ? std::optional<std::string>(c.login) : std::nullopt);
    EXPECT_EQ(platform->bigImageName(), prefix + c.big);
    EXPECT_EQ(platform->smallImageName(), prefix + c.small);
    EXPECT_EQ(platform->smallImageOffName(), c.off ? std::optional<std::string>(prefix + c.off) : std::nullopt);
    // The names are optional strings, so a platform without an off picture yields an empty entry,
    // which is skipped.
    for (const auto& image : {platform->bigImageName(), platform->smallImageName(), platform->smallImageOffName()}) {
      if (image) {
        // Loads the file as well, so a correct name for a picture that is not in the bundle fails
        // too.
        EXPECT_NE(ui::Image::imageNamed(*image), nullptr) << *image;
      }
    }
    EXPECT_EQ(platform->haveWebViewAuth(), c.callback != nullptr);
    EXPECT_EQ(platform->oauthCallBackPath(), c.callback ? std::optional<std::string>(c.callback) : std::nullopt);
    EXPECT_EQ(platform->oauthBaseURLString(), c.callback ? std::optional<std::string>("share/auth") : std::nullopt);
    EXPECT_EQ(platform->needLogin(), c.needLogin);
  }
  // Kite's and Pal's come with their handlers; the others are there from the start.
  for (const char* name : {"palspace", "orbis", "renren", "douban", "email", "sms", "facebook", "twitter"})
    EXPECT_NE(registry().registeredPlatform(name), nullptr) << name;
  // An unknown name still gives a descriptor, with number 0 and no texts, which an application can
  // then fill in.
  const auto bare = VVSocialSnsPlatformManager::makeSnsPlatform("line");
  EXPECT_EQ(bare->shareToType(), 0);
  EXPECT_FALSE(bare->displayName());
  // Puts the path back for later tests. No ASSERT stands above, so a failed check still gets here.
  ns::Bundle::setMainBundlePath("");
}

// Each lookup has a fixed way to say "nothing", 0 for a number and no value or null for the rest,
// and the log line depends on which lookup was asked.
TEST(VVSocialSnsPlatformManager, LookupsAnswerNothingForUnknownNamesAndSaySo) {
  OrderScope order;
  // The index lookups follow the offered order, so the test sets its own instead of relying on
  // what earlier tests left.
  VVSocialConfigInternal::shareInstance().setSnsPlatformNames(
      {"sina", "orbis", "palspace", "renren", "douban", "email", "sms", "facebook", "twitter"});
  struct Case {
    const char* name;
    // Answers of different types are turned into text so that one table can hold them all.
    std::function<std::string()> lookup;  // the answer as text, "-" for none
    const char* answer;
    const char* log;  // nullptr: silent
  };
  const auto text = [](const std::optional<std::string>& s) { return s.value_or("-"); };
  // Index lookups count only names with web authorisation: "sina" leads the order but has no
  // descriptor, so index 0 is "orbis", and index 4 is already past the end because "email" and
  // those after it have no web login. "loginAccount" is unknown too but logs nothing, and the
  // internal type lookup stays quiet where the public one complains.
  const Case cases[] = {
      {"type of orbis", [] { return std::to_string(VVSocialSnsPlatformManager::getSnsPlatformType("orbis")); }, "11",
       nullptr},
      {"type of sina", [] { return std::to_string(VVSocialSnsPlatformManager::getSnsPlatformType("sina")); }, "0",
       "VVSocial----socialSnsString error!"},
      {"name of 12", [&] { return text(VVSocialSnsPlatformManager::getSnsPlatformString(12)); }, "renren", nullptr},
      {"name of 99", [&] { return text(VVSocialSnsPlatformManager::getSnsPlatformString(99)); }, "-",
       "VVSocial----socialSnsType error!"},
      {"loginAccount", [] { return VVSocialSnsPlatformManager::getSocialPlatformWithName("loginAccount") ? "+" : "-"; },
       "-", nullptr},
      {"unknown name", [] { return VVSocialSnsPlatformManager::getSocialPlatformWithName("myspace") ? "+" : "-"; }, "-",
       "VVSocial----myspace, Error: displayName error!"},
      // The web-authorised names in order: orbis, palspace, renren, douban.
      {"index 0", [&] { return text(VVSocialSnsPlatformManager::getSnsPlatformStringFromIndex(0)); }, "orbis", nullptr},
      {"index 3", [&] { return text(VVSocialSnsPlatformManager::getSnsPlatformStringFromIndex(3)); }, "douban",
       nullptr},
      {"index 4", [&] { return text(VVSocialSnsPlatformManager::getSnsPlatformStringFromIndex(4)); }, "-",
       "VVSocial----sns index error!"},
      {"index -1", [&] { return text(VVSocialSnsPlatformManager::getSnsPlatformStringFromIndex(-1)); }, "-",
       "VVSocial----sns index error!"},
      {"quiet type of sina",
       [] { return std::to_string(VVSocialSnsPlatformManagerInternal::getSnsPlatformType("sina")); }, "0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer;
    // The lookup runs inside the capture and its answer leaves through the reference.
    const std::string log = loggedBy([&] { answer = c.lookup(); });
    EXPECT_EQ(answer, c.answer);
    if (c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    } else {
      // Silent means an entirely empty log, not just the absence of one message.
      EXPECT_EQ(log, "");
    }
  }
  EXPECT_EQ(registry().getSnsPlatformWithIndex(99), nullptr);
  EXPECT_EQ(registry().getSnsPlatformWithType(13)->platformName(), "douban");
  // "sina" is offered in the order but has no descriptor.
  EXPECT_EQ(registry().allSnsValuesArray().front(), "sina");
}

// Inserting platforms both registers them and places their names in the offered order, and the
// place depends on how long that order already is.
TEST(VVSocialSnsPlatformManager, KiteAndPalTakeTheirPlacesInTheOrder) {
  ScopedShareParts parts;
  OrderScope order;
  // New descriptors for each use, as each set-up would bring its own.
  const auto kite = [] {
    return std::vector<VVSocialSnsPlatformPtr>{VVSocialSnsPlatformManager::makeSnsPlatform("ktsession"),
                                               VVSocialSnsPlatformManager::makeSnsPlatform("kttimeline"),
                                               VVSocialSnsPlatformManager::makeSnsPlatform("ktfavorite")};
  };
  struct Case {
    const char* name;
    // May hold nested arrays, which stand for groups of platforms.
    ns::Array start;
    bool addKite, addPal;
    std::vector<std::string> order;
  };
  // With three or more names Kite's three start at index 2, behind "sina" and "orbis"; with two
  // names they go to the front. In the default order "pal" then lands at index 6, right behind
  // "palspace". In the short orders it goes before the last name: five names after Kite in the
  // second row put it at index 4, and three names put it at index 2. An order that already holds
  // the names stays as it is.
  const Case cases[] = {
      {"default order, Kite then Pal",
       {"sina", "orbis", "palspace", "renren", "douban", "email", "sms", "facebook", "twitter"},
       true,
       true,
       {"sina", "orbis", "ktsession", "kttimeline", "ktfavorite", "palspace", "pal", "renren", "douban", "email", "sms",
        "facebook", "twitter"}},
      {"two names", {"sina", "orbis"}, true, true, {"ktsession", "kttimeline", "ktfavorite", "sina", "pal", "orbis"}},
      {"groups are flattened",
       {ns::Value::array({"sina", "orbis"}), "palspace"},
       true,
       false,
       {"sina", "orbis", "ktsession", "kttimeline", "ktfavorite", "palspace"}},
      {"Pal alone in a short order", {"sina", "orbis", "email"}, false, true, {"sina", "orbis", "pal", "email"}},
      {"Pal in an empty order", {}, false, true, {"pal"}},
      {"set up twice",
       {"sina", "orbis", "ktsession", "kttimeline", "ktfavorite", "palspace", "pal", "renren"},
       true,
       true,
       {"sina", "orbis", "ktsession", "kttimeline", "ktfavorite", "palspace", "pal", "renren"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VVSocialConfigInternal::shareInstance().setSnsPlatformNames(c.start);
    // Kite goes in before Pal, because the place of "pal" depends on the names already there.
    if (c.addKite) registry().insertKitePlatforms(kite());
    if (c.addPal) registry().insertPalPlatform(VVSocialSnsPlatformManager::makeSnsPlatform("pal"));
    EXPECT_EQ(registry().allSnsValuesArray(), c.order);
  }
  // Registered once, whatever the number of set-ups.
  EXPECT_EQ(VVSocialSnsPlatformManager::getSnsPlatformType("ktsession"), 14);
  EXPECT_EQ(VVSocialSnsPlatformManager::getSnsPlatformType("pal"), 19);
  // Each insertion counted the added platforms ("32") and the new order ("29").
  EXPECT_FALSE(parts.calls("count 32").empty());
  EXPECT_FALSE(parts.calls("count 29").empty());
}

// Platforms without a number get the next free one when they are added, while a number chosen by
// the application is kept.
TEST(VVSocialConfig, CustomPlatformsGetNumbersThatNeverRepeat) {
  ScopedShareParts parts;
  // The registry is the process's: names of its own for each run of the test.
  static int runs = 0;
  // Added to each name, so that a repeated run in the same process does not meet its own earlier
  // registrations.
  const std::string run = std::to_string(++runs);
  const auto custom = [&](const std::string& name) { return std::make_shared<VVSocialSnsPlatform>(name + run); };
  const auto first = custom("custom-a");
  VVSocialConfig::addSocialSnsPlatform({first});
  const auto second = custom("custom-b");
  const auto numbered = custom("custom-c");
  numbered->setShareToType(90);
  // The null entry is logged and skipped, and the entries after it are still added.
  std::string log = loggedBy([&] { VVSocialConfig::addSocialSnsPlatform({nullptr, second, numbered}); });
  // A lower bound and not an exact number, since other custom platforms may already have been
  // added in this process.
  EXPECT_GE(first->shareToType(), 34);
  // Consecutive, so the null entry used up no number.
  EXPECT_EQ(second->shareToType(), first->shareToType() + 1);
  EXPECT_EQ(numbered->shareToType(), 90);
  EXPECT_NE(log.find("you must set a VVSocialSnsPlatform in snsPlatformArray!"), std::string::npos) << log;
  EXPECT_EQ(registry().getSnsPlatformWithType(second->shareToType()), second);

  // A name already registered keeps its descriptor.
  const auto again = custom("custom-a");
  VVSocialConfig::addSocialSnsPlatform({again});
  EXPECT_EQ(registry().registeredPlatform("custom-a" + run), first);
  // The rejected duplicate is left untouched and used up no number either.
  EXPECT_EQ(again->shareToType(), 0);
}

// A window showing a navigation controller, the presenting side of a click.
class PlatformClickTest : public ::testing::Test {
protected:
  // Builds the chain a click needs: a visible window, a navigation controller in it and a root
  // controller to present from. The service starts with the recording delegate as the
  // application's.
  PlatformClickTest() {
    window_ = std::make_shared<ui::Window>(ui::Rect(0, 0, 320, 480));
    root_ = std::make_shared<ui::ViewController>();
    root_->setTitle("root");
    navigation_ = std::make_shared<ui::NavigationController>(root_);
    window_->setRootViewController(navigation_);
    window_->makeKeyAndVisible();
    service_ = VVSocialControllerService::create();
    service_->setSocialUIDelegate(delegate_);
  }
  // The platforms belong to the process, so delegates, completions and share status set by a click
  // would leak into the next test. The three names are registered from the start, so the lookup
  // finds them.
  ~PlatformClickTest() override {
    window_->setHidden(true);
    VVSocialClassRegistry<VVSocialSnsHandlerDelegate>::registerClass("VVSocialMailHandler", nullptr);
    for (const char* name : {"orbis", "palspace", "facebook"}) {
      const auto internal = registry().registeredPlatform(name)->platformInternal();
      internal->setSocialLoginDelegate(nullptr);
      internal->setSocialUIDelegate(nullptr);
      internal->setLoginCompletion(nullptr);
      internal->setShareStatus("0");
    }
  }

  // Finishes what the main loop has due (animations, delayed calls).
  static void settle(double seconds = 0) {
    // The clock moves first and the loop runs afterwards, so whatever falls due within the
    // interval is carried out. With 0 just the work already due runs.
    if (seconds > 0) ns::Clock::advance(seconds);
    EXPECT_TRUE(ns::RunLoop::main().runUntilIdle());
  }
  // Titles tell the screens apart: "3:orbis" is the edit screen for that platform, "7:orbis" its
  // login page.
  std::string top() { return navigation_->topViewController()->title(); }
  // The presented screen, inside the SDK's navigation controller.
  std::string presented() const {
    const auto p = navigation_->presentedViewController();
    // The SDK wraps a presented screen in a navigation controller of its own, so the title wanted
    // is that of the first controller inside. A bare controller answers for itself, and "-" means
    // nothing is presented.
    const auto wrapper = std::dynamic_pointer_cast<ui::NavigationController>(p);
    if (wrapper) return wrapper->viewControllers().front()->title();
    return p ? p->title() : "-";
  }
  // Puts an account straight into the fake user service, so that the platform counts as logged in
  // without any login running.
  void signIn(const char* platform) {
    auto account = std::make_shared<VVSocialAccountEntity>(platform);
    account->setUsid("user-1");
    parts_.users->accounts[platform] = account;
  }

  // Records what reaches the application's UI delegate.
  struct RecordingDelegate : VVSocialUIDelegate {
    // Keeps the entity itself, so tests can compare it with the one they sent.
    void didFinishGetVVSocialDataInViewController(const VVSocialResponseEntityPtr& r) override { results.push_back(r); }
    void didSelectSocialPlatform(const std::string& name, const std::shared_ptr<VVSocialData>&) override {
      selected.push_back(name);
    }
    std::vector<VVSocialResponseEntityPtr> results;
    std::vector<std::string> selected;
  };

  // Members are built in this order and destroyed in reverse, so the manual clock and the share
  // parts are in place before the window and the service and outlive them.
  ns::Clock::ManualScope clock_;
  ScopedShareParts parts_;
  std::shared_ptr<ui::Window> window_;
  ui::ViewControllerPtr root_;
  std::shared_ptr<ui::NavigationController> navigation_;
  VVSocialControllerServicePtr service_;
  // Initialised here so that it exists when the constructor's body hands it to the service.
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

// The token decides between edit screen and login page, and the present flag decides between
// presenting and pushing. The four cases cover every combination.
TEST_F(PlatformClickTest, AClickOpensTheEditScreenAtOnceOnlyWithAValidToken) {
  struct Case {
    const char* name;
    bool token;
    bool present;
    const char* pushed;     // the navigation's top afterwards
    const char* presented;  // the presented screen afterwards
  };
  const Case cases[] = {
      {"token, presented", true, true, "root", "3:orbis"},
      {"token, pushed", true, false, "3:orbis", "-"},
      {"no token, presented", false, true, "root", "7:orbis"},
      {"no token, pushed", false, false, "7:orbis", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parts_.users->accounts.clear();
    if (c.token) signIn("orbis");
    // Cleared for each case, so that exactly one counted click is expected below.
    parts_.log->clear();
    const auto orbis = registry().getSnsPlatformWithName("orbis");
    orbis->snsClickHandler()(root_, service_, c.present);
    settle(1);
    EXPECT_EQ(top(), c.pushed);
    EXPECT_EQ(presented(), c.presented);
    // A click to share sets 1; a plain login sets 0, as a later test checks.
    EXPECT_EQ(VVSocialConfigInternal::shareInstance().palType(), 1);
    // The space at the end keeps "count 3+4" out of the match.
    EXPECT_EQ(parts_.calls("count 3 "), std::vector<std::string>{"count 3 orbis"});
    EXPECT_EQ(delegate_->selected.back(), "orbis");
    if (c.token) {
      // With a token nothing stands between the service and the application's delegate.
      EXPECT_EQ(service_->socialUIDelegate(), delegate_);
    } else {
      // The platform waits for the login between the service and the application.
      EXPECT_EQ(service_->socialUIDelegate(), orbis->platformInternal());
      EXPECT_EQ(service_->nextViewController(), VVSocialViewControllerTypeNone);
      EXPECT_EQ(orbis->platformInternal()->shareStatus(), "1");
      EXPECT_EQ(parts_.calls("count 3+4"), std::vector<std::string>{"count 3+4 orbis"});
    }
    // Takes back whichever way the screen was shown, so the next case starts again from the root.
    if (navigation_->presentedViewController()) navigation_->dismissViewControllerAnimated(false);
    navigation_->popToRootViewControllerAnimated(false);
    // After a case without a token the platform still holds the delegate's place, so it is given
    // back by hand.
    service_->setSocialUIDelegate(delegate_);
    settle(1);
  }
}

// Results are handed to the platform directly, in place of a real login page. What happens next
// depends on the screen they come from and on the response code.
TEST_F(PlatformClickTest, ALoginResultLeadsToTheEditScreenOrToTheApplication) {
  const auto orbis = registry().getSnsPlatformWithName("orbis");
  const auto internal = orbis->platformInternal();
  orbis->snsClickHandler()(root_, service_, false);
  settle(1);
  ASSERT_EQ(top(), "7:orbis");

  // A refused login goes to the application's delegate, after the delay.
  auto refused = response(VVSocialResponseCodeCancel);
  // Marks the result as one from the login page; a result from the edit screen takes another path,
  // shown at the end.
  refused->setViewControllerType(VVSocialViewControllerTypeOauth);
  internal->didFinishGetVVSocialDataInViewController(refused);
  // Nothing may arrive at 0.4 seconds and the result must be there at 0.6, which places the delay
  // between the two.
  settle(0.4);
  EXPECT_TRUE(delegate_->results.empty());
  settle(0.2);
  ASSERT_EQ(delegate_->results.size(), 1u);
  // The same object, not a copy or a new response.
  EXPECT_EQ(delegate_->results.front(), refused);

  // The completion runs once: a second result finds none.
  internal->performLoginCompletion(refused);
  EXPECT_EQ(delegate_->results.size(), 1u);

  // After a successful login the edit screen follows and the delegate is given back.
  orbis->snsClickHandler()(root_, service_, false);
  settle(1);
  // No real login runs, so the account is put in place by hand before the success is reported.
  signIn("orbis");
  auto success = response(VVSocialResponseCodeSuccess);
  success->setViewControllerType(VVSocialViewControllerTypeOauth);
  internal->didFinishGetVVSocialDataInViewController(success);
  settle(1);
  EXPECT_EQ(top(), "3:orbis");
  // The platform steps aside once the login is over, so later results reach the application
  // without it.
  EXPECT_EQ(service_->socialUIDelegate(), delegate_);

  // A share edit result goes straight on to the application.
  auto shared = response(VVSocialResponseCodeSuccess);
  shared->setViewControllerType(VVSocialViewControllerTypeShareEdit);
  internal->didFinishGetVVSocialDataInViewController(shared);
  // Checked without settling: this result is passed on within the call and does not wait for the
  // login delay.
  EXPECT_EQ(delegate_->results.back(), shared);
}

// The platform's share status tells whether the login page was opened by a share click. Only then
// does closing it lead on to the edit screen.
TEST_F(PlatformClickTest, ClosingTheAuthorisationPageAfterAShareClickOpensTheEditScreen) {
  const auto internal = registry().getSnsPlatformWithName("renren")->platformInternal();
  service_->setCurrentSnsPlatformName("renren");
  signIn("renren");
  internal->setShareStatus("0");
  // With status "0" the login was asked for on its own, so the call returns false and opens
  // nothing, although the user is signed in.
  EXPECT_EQ(internal->closeOauthWebViewController(navigation_, service_), false);

  internal->setShareStatus("1");
  // Must never run: the closing page opens the edit screen itself, and running the completion as
  // well would answer the same login twice.
  internal->setLoginCompletion([](const VVSocialResponseEntityPtr&) { FAIL() << "the page took over"; });
  EXPECT_EQ(internal->closeOauthWebViewController(navigation_, service_), true);
  settle(1);
  EXPECT_EQ(top(), "3:renren");
  // The status is reset and the completion dropped, so a result arriving later cannot start the
  // share again.
  EXPECT_EQ(internal->shareStatus(), "0");
  EXPECT_FALSE(internal->loginCompletion());
  EXPECT_EQ(parts_.calls("count 7+9"), std::vector<std::string>{"count 7+9"});
}

// Platforms that need no login skip both the login page and the edit screen and pass the click to
// the handler registered for them.
TEST_F(PlatformClickTest, PlatformsWithoutLoginGoToTheirHandlers) {
  const auto mail = std::make_shared<FakeLoginHandler>();
  VVSocialClassRegistry<VVSocialSnsHandlerDelegate>::registerClass("VVSocialMailHandler", mail);
  registry().getSnsPlatformWithName("palspace")->snsClickHandler()(root_, service_, true);
  registry().getSnsPlatformWithName("email")->snsClickHandler()(root_, service_, true);
  // Both taps are counted; the palspace one is told to the delegate (its handler, which
  // comes with the Pal set-up, is not there), the e-mail one goes to the mail handler.
  EXPECT_EQ(parts_.calls("count 3 "), (std::vector<std::string>{"count 3 palspace", "count 3 email"}));
  EXPECT_EQ(delegate_->selected, std::vector<std::string>{"palspace"});
  EXPECT_EQ(mail->clicks, std::vector<std::string>{"email"});
  // The handler gets the very service the click came with, so it can reach the content and the
  // delegate.
  EXPECT_EQ(mail->services.front(), service_);
  settle(1);
  // The present flag was true, yet the SDK shows no screen of its own here.
  EXPECT_EQ(presented(), "-");
}

// A login tries the platform's application first, then the web page, and does nothing when there
// is neither.
TEST_F(PlatformClickTest, ALoginGoesThroughThePlatformsApplicationWhenItCanTakeIt) {
  const auto orbis = registry().getSnsPlatformWithName("orbis");
  auto handler = std::make_shared<FakeLoginHandler>();
  // The login delegate is set on the platform itself, not in the class registry, and is removed
  // again by the fixture.
  orbis->platformInternal()->setSocialLoginDelegate(handler);
  int completed = 0;
  const auto completion = [&](const VVSocialResponseEntityPtr&) { ++completed; };

  orbis->loginClickHandler()(root_, service_, true, completion);
  settle(1);
  EXPECT_EQ(handler->logins, std::vector<std::string>{"orbis"});
  // The handler is now the waiting one, so the URL with which the application answers will reach
  // it.
  EXPECT_EQ(parts_.hub->currentSnsHandler(), handler);
  EXPECT_EQ(presented(), "-");
  EXPECT_EQ(VVSocialConfigInternal::shareInstance().palType(), 0);
  // The completion handed to the handler must lead to the caller's own.
  handler->completions.front()(response(200));
  EXPECT_EQ(completed, 1);

  // Without the application the web page logs the user in.
  handler->installed = false;
  orbis->loginClickHandler()(root_, service_, true, completion);
  settle(1);
  // Still the one login from before, so the handler was asked about its application but not told
  // to log in.
  EXPECT_EQ(handler->logins.size(), 1u);
  EXPECT_EQ(presented(), "7:orbis");
  EXPECT_EQ(parts_.calls("count 4+7"), std::vector<std::string>{"count 4+7 orbis"});
  navigation_->dismissViewControllerAnimated(false);
  settle(1);

  // Neither an application nor a web page: nothing happens.
  registry().getSnsPlatformWithName("facebook")->loginClickHandler()(root_, service_, true, completion);
  settle(1);
  EXPECT_EQ(presented(), "-");
  // Checked next to the presented screen, because a page could also have been pushed.
  EXPECT_EQ(top(), "root");
}

}  // namespace
