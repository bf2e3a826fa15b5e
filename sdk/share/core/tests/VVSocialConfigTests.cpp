/*
 * Checks the SDK's settings: which platforms are hidden or shown, which orientations the screens
 * allow and how a theme styles the title bar. It also covers the effects of the first use and the
 * rule that the entry points refuse calls from other threads. The settings and the platform
 * registry outlive a single test, so tests put back the lists, orientations and theme they change.
 * Most checks set a value through the public settings and read the effect from the internal object
 * or from a controller.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ns/RunLoop.h"
#include "share/core/VODCacheManager.h"
#include "share/core/VODDataManagerSet.h"
#include "share/core/VODEntityFactory.h"
#include "share/core/VODProtocol.h"
#include "share/core/VODUserManager.h"
#include "share/core/VVSocialClassRegistry.h"
#include "share/core/VVSocialConfig.h"
#include "share/core/VVSocialConfigInternal.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialCryptor.h"
#include "share/core/VVSocialDataService.h"
#include "share/core/VVSocialFacebookSnsHandler.h"
#include "share/core/VVSocialJob.h"
#include "share/core/VVSocialJobFactory.h"
#include "share/core/VVSocialMailHandler.h"
#include "share/core/VVSocialNavigationController.h"
#include "share/core/VVSocialSnsHandler.h"
#include "share/core/VVSocialSnsPlatformInternal.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "share/core/VVSocialSnsService.h"
#include "share/core/VVSocialStartUp.h"
#include "share/core/VVSocialToast.h"
#include "testkit/ConsoleLogCapture.h"
#include "testkit/MainThreadOnly.h"
#include "testkit/TempDevice.h"
#include "testkit/share/ShareCoreFakes.h"
#include "ui/Label.h"

namespace {

using share_test::loggedBy;
using share_test::ScopedShareParts;
using Names = std::vector<std::string>;

// The name must belong to a registered platform, since the lookup's result is used without a
// check.
bool hidden(const char* name) {
  return VVSocialSnsPlatformManager::sharedInstance().registeredPlatform(name)->platformInternal()->isHidden();
}

// Puts the lists and the visibility of every registered platform back (the Kite and Pal
// records too, when an earlier test registered them).
class ListsScope {
public:
  // Collects the default names and seven more, skips those without a registered record and notes
  // each flag before anything is changed. Then it empties both lists, so that the test starts from
  // the same state whatever ran before.
  ListsScope() {
    auto& registry = VVSocialSnsPlatformManager::sharedInstance();
    Names names(std::begin(VVSocialDefaultHiddenPlatforms), std::end(VVSocialDefaultHiddenPlatforms));
    for (const char* name : {"orbis", "renren", "douban", "email", "sms", "facebook", "twitter"}) names.push_back(name);
    for (const auto& name : names) {
      if (const auto platform = registry.registeredPlatform(name))
        visibility_.emplace_back(platform->platformInternal(), platform->platformInternal()->isHidden());
    }
    VVSocialConfigInternal::shareInstance().setHiddenSnsPlatforms(Names());
    VVSocialConfigInternal::shareInstance().setShowSnsPlatforms(Names());
  }
  // The flags are put back one by one because emptying the hidden list does not make a platform
  // visible again.
  ~ListsScope() {
    auto& config = VVSocialConfigInternal::shareInstance();
    config.setHiddenSnsPlatforms(Names());
    config.setShowSnsPlatforms(Names());
    for (const auto& [internal, hidden] : visibility_) internal->setIsHidden(hidden);
  }

private:
  // Holds the platform records themselves, so the flags can be put back without looking the names
  // up again.
  std::vector<std::pair<std::shared_ptr<VVSocialSnsPlatformInternal>, bool>> visibility_;
};

TEST(VVSocialConfig, HidingAndShowingTouchOnlyTheListedRegisteredPlatforms) {
  // Must come before the first check, which relies on both lists being empty.
  ListsScope scope;
  // While the lists are the empty defaults a missing application's platform is not hidden,
  // and not shown either.
  for (const char* name : {"pal", "ktsession", "sina"}) {
    EXPECT_FALSE(VVSocialConfigInternal::hiddenTheNotInstalledPlatform(name));
    EXPECT_FALSE(VVSocialConfigInternal::showTheNotInstalledPlatform(name));
  }

  // Nothing given: the 13 default names.
  VVSocialConfig::hiddenNotInstallPlatforms(std::nullopt);
  // No list means the built-in names, unlike an empty list, which hides nothing. orbis and email
  // are not among those names, so they stay visible.
  EXPECT_EQ(VVSocialConfigInternal::shareInstance().hiddenSnsPlatforms()->size(), 13u);
  EXPECT_TRUE(hidden("palspace"));
  EXPECT_FALSE(hidden("orbis"));
  EXPECT_FALSE(hidden("email"));
  EXPECT_TRUE(VVSocialConfigInternal::hiddenTheNotInstalledPlatform("instagram"));
  EXPECT_FALSE(VVSocialConfigInternal::hiddenTheNotInstalledPlatform("sina"));

  // A given list replaces it.
  VVSocialConfig::hiddenNotInstallPlatforms(Names{"orbis", "ktsession"});
  // The new list takes the place of the old one for the question "is it listed", but the flags set
  // by the old list remain. palspace is therefore no longer listed and still hidden.
  EXPECT_TRUE(hidden("orbis"));
  EXPECT_TRUE(VVSocialConfigInternal::hiddenTheNotInstalledPlatform("ktsession"));
  EXPECT_FALSE(VVSocialConfigInternal::hiddenTheNotInstalledPlatform("palspace"));
  EXPECT_TRUE(hidden("palspace")) << "un-listing does not show a platform again";

  // Showing un-hides the listed platforms and keeps its own list.
  VVSocialConfig::showNotInstallPlatforms({"palspace", "pal"});
  EXPECT_FALSE(hidden("palspace"));
  // orbis is not in the show list, so the flag it got from the hidden list stays.
  EXPECT_TRUE(hidden("orbis"));
  EXPECT_TRUE(VVSocialConfigInternal::showTheNotInstalledPlatform("pal"));
  EXPECT_FALSE(VVSocialConfigInternal::showTheNotInstalledPlatform("orbis"));
  // No show list at all shows every platform.
  VVSocialConfigInternal::shareInstance().setShowSnsPlatforms(std::nullopt);
  // An absent show list and an empty one are opposites: with the empty list at the start of the
  // test nothing was shown, and with no list even an unknown name is.
  EXPECT_TRUE(VVSocialConfigInternal::showTheNotInstalledPlatform("anything"));
}

TEST(VVSocialConfig, TheScreensTurnWithinTheConfiguredOrientations) {
  testkit::TempDevice device;
  ScopedShareParts parts;
  auto& config = VVSocialConfigInternal::shareInstance();
  // The settings outlive this test, so the mask is kept here and put back at the end.
  const std::uint64_t saved = config.socialInterfaceOrientations();
  // A phone: portrait (bit 1) only.
  EXPECT_EQ(saved, 2u);
  const auto navigation = std::make_shared<VVSocialNavigationController>(std::make_shared<ui::ViewController>());
  EXPECT_TRUE(navigation->shouldAutorotate());
  EXPECT_EQ(navigation->supportedInterfaceOrientations(), 2u);

  // turns is the expected answer for an orientation number under the given mask.
  struct Case {
    std::uint64_t mask;
    std::int64_t orientation;
    bool turns;
  };
  // Orientation n is allowed when bit n of the mask is set. Mask 30 is 2 + 4 + 8 + 16, the bits 1
  // to 4, so 3 turns (8 is in it) and 5 does not (32 is not). The values -1 and 64 have no bit in
  // a 64-bit mask and must be refused without being used as a shift.
  const Case cases[] = {
      {2, 1, true},  {2, 2, false},  {2, 0, false},   {30, 3, true},
      {30, 4, true}, {30, 5, false}, {30, -1, false}, {30, 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mask) + " " + std::to_string(c.orientation));
    VVSocialConfig::setSupportedInterfaceOrientations(c.mask);
    std::string log =
        loggedBy([&] { EXPECT_EQ(config.shouldAutorotateToInterfaceOrientation(c.orientation), c.turns); });
    EXPECT_NE(log.find("mask is "), std::string::npos);
    // The controller was created before the loop and still reports the new mask, so it asks the
    // settings each time and keeps no copy.
    EXPECT_EQ(navigation->supportedInterfaceOrientations(), c.mask);
  }
  // One count for each of the eight rows, refused ones included. The controller's own answers
  // above have not added to it.
  EXPECT_EQ(parts.calls("count 30").size(), std::size(cases));
  config.setSocialInterfaceOrientations(saved);
}

TEST(VVSocialConfig, ThemesStyleTheTitleAndButtons) {
  auto& config = VVSocialConfigInternal::shareInstance();
  // Runs the configured callback on a new item and close button and returns what it made of them.
  // The other arguments are null, so the callback has to cope with that. The label is null when
  // the title view was not replaced by one, which the callers assert.
  const auto styledTitle = [&] {
    auto item = std::make_shared<ui::NavigationItem>();
    item->setTitle("分享");
    auto close = ui::Button::buttonWithType(ui::ButtonType::Custom);
    config.navigationbarConfig()(nullptr, close, nullptr, nullptr, nullptr, item);
    return std::make_pair(std::dynamic_pointer_cast<ui::Label>(item->titleView()), close);
  };

  // No theme has been set in this test yet; the checks expect the light one to be in force.
  const auto [light, lightClose] = styledTitle();
  ASSERT_TRUE(light);
  EXPECT_EQ(light->text(), "分享");
  EXPECT_EQ(light->font()->pointSize(), 18);
  // An unset title and an empty one count as the same here.
  EXPECT_EQ(lightClose->titleForState(ui::ControlStateNormal).value_or(""), "")
      << "the light theme leaves buttons alone";

  // The helper asks for the callback again on each call, so this second run uses the dark theme's.
  VVSocialConfig::setTheme(0);
  const auto [dark, darkClose] = styledTitle();
  ASSERT_TRUE(dark);
  EXPECT_EQ(dark->font()->pointSize(), 18);
  EXPECT_EQ(darkClose->titleForState(ui::ControlStateNormal).value_or(""), "关 闭");
  EXPECT_TRUE(config.gridViewConfig());
  // Puts the light theme back for the tests that follow.
  VVSocialConfig::setTheme(1);
  EXPECT_EQ(config.socialTheme(), 1);
}

TEST(VVSocialConfig, TheSdkStartsAtItsFirstUse) {
  // No navigation controller of the process keeps the keyboard up once the SDK is in use.
  VVSocialConfigInternal::shareInstance();
  // A plain controller of the UI library and not the SDK's own class, because the effect is meant
  // to reach the whole process.
  const auto navigation = std::make_shared<ui::NavigationController>(std::make_shared<ui::ViewController>());
  // The form sheet is the telling case: UIKit by default keeps the keyboard up in this style, so
  // false here shows that the SDK's behaviour is in place.
  navigation->setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
  EXPECT_FALSE(navigation->disablesAutomaticKeyboardDismissal());

  // There are no system framework bundles here: the loads fail, and the social one says so
  // on the console even with the SDK's log off.
  testkit::ConsoleLogCapture console;
  VVSocialStartUp::loadSystemFrameworks();
  const std::string expected = "SDK can share to facebook and twitter, need to use social framework in iOS 6.0!";
  // The console text may arrive after the call has returned, so it is polled while the loop runs,
  // and whatever was captured is printed if the message does not come.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return console.text().find(expected) != std::string::npos; },
                                           std::chrono::seconds(30)))
      << console.text();
}

// The SDK's faces (its settings, the door to its screens, the share requests) and the
// managers behind them belong to the main thread.
TEST(VVSocialConfig, CallsFromAnotherThreadAreRefused) {
  // These objects are made here, on the main thread, so that in the rows below only the call under
  // test runs on the other thread.
  auto service = std::make_shared<VVSocialDataService>(std::make_shared<VVSocialData>("off-main"));
  const auto callback = *ns::URL::URLWithString("kt51c0ffee://platformId=kite");
  auto manager = VODDataManager::currentDataManager();
  auto user = VODUserManager::shareInstance();
  auto job = std::make_shared<VVSocialJob>();
  auto toast = VVSocialToast::makeText("off the main thread");
  // Each row pairs a call with the name of the place expected to refuse it. Parts reached through
  // a slot share the slot's name, for reading as well as for replacing, so "VVSocialPartSlot"
  // appears several times. A new main-thread entry point needs a row of its own here to be
  // covered.
  testkit::expectMainThreadOnly({
      {"setTheme", [] { VVSocialConfig::setTheme(0); }},
      {"handleOpenURL", [&] { (void)VVSocialSnsService::handleOpenURL(callback); }},
      {"postSNSWithTypes",
       [&] { service->postSNSWithTypes({"sms"}, "text", ns::Value(), ns::Value(), nullptr, [](const auto&) {}); }},
      // The managers behind the faces: every part is reached through its slot.
      {"VVSocialPartSlot", [] { VODCacheManager::shareInstance(); }},
      {"VVSocialPartSlot", [] { VODUserManager::setShareInstance(nullptr); }},
      {"VVSocialPartSlot", [] { VVSocialCryptor::sharedInstance(); }},
      {"VVSocialPartSlot", [] { VODDataManagerSet::shareInstance(); }},
      {"sharedInstance", [] { VVSocialSnsPlatformManager::sharedInstance(); }},
      {"registerClass", [] { VVSocialClassRegistry<VVSocialSnsHandler>::registerClass("Off", nullptr); }},
      {"create", [&] { VVSocialControllerService::create(service->socialData()); }},
      // The singletons held outside the slots, and the work the managers start.
      {"sharedInstance", [] { VODProtocol::sharedInstance(); }},
      {"sharedInstance", [] { VODEntityFactory::sharedInstance(); }},
      {"sharedInstance", [] { VVSocialJobFactory::sharedInstance(); }},
      {"shareInstance", [] { VVSocialConfigInternal::shareInstance(); }},
      {"shareInstance", [] { VVSocialMailHandler::shareInstance(); }},
      {"shareInstance", [] { VVSocialFacebookSnsHandler::shareInstance(); }},
      {"doActionWithType", [&] { manager->doActionWithType(3, {}); }},
      {"uid", [&] { user->uid(); }},
      {"cancel", [&] { job->cancel(); }},
      {"show", [&] { toast->show(); }},
  });
}

}  // namespace
