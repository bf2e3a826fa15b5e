/*
 * Tests how the view controller factory answers a request for a screen by its number: with a
 * registered maker's screen, a built-in one or none. install() places the factory behind
 * VVSocialScreens, through which the tests ask. The factory is shared by the process, so the test
 * empties its record first and takes its makers out at the end.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialData.h"
#include "share/core/VVSocialScreens.h"
#include "share/ui/VODOauthViewController.h"
#include "share/ui/VODViewControllerFactory.h"
#include "share/ui/VVSocialUIHelper.h"
#include "testkit/MainThreadOnly.h"
#include "ui/NavigationController.h"

namespace {

TEST(VODViewControllerFactory, KindsGetTheirScreensAndAreAllRecorded) {
  auto& factory = VODViewControllerFactory::sharedInstance();
  VODViewControllerFactory::install();
  VODViewControllerFactory::install();  // once is enough
  factory.setViewControllerStack({});
  // Weak, so that remembering the service does not keep it alive.
  std::weak_ptr<VVSocialControllerService> given;
  factory.registerScreen(3, [&](const std::shared_ptr<VVSocialControllerService>& service) {
    given = service;
    auto screen = std::make_shared<ui::ViewController>();
    screen->setTitle("edit");
    return screen;
  });
  // A maker that throws must count as no screen; the exception may not reach the caller.
  factory.registerScreen(9, [](const auto&) -> ui::ViewControllerPtr { throw std::runtime_error("no friends"); });

  const auto service = VVSocialControllerService::create();
  struct Case {
    std::int32_t kind;
    const char* title;  // nullptr: no screen
  };
  const Case cases[] = {{3, "edit"}, {7, nullptr}, {4, nullptr}, {8, nullptr}, {9, nullptr}, {2, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto screen = VVSocialScreens::sharedInstance()->createSocialViewController(c.kind, "orbis", service);
    if (c.title) {
      ASSERT_TRUE(screen);
      EXPECT_EQ(screen->title(), c.title);
    } else if (c.kind == 7) {
      EXPECT_TRUE(std::dynamic_pointer_cast<VODOauthViewController>(screen));
    } else if (c.kind == 2) {
      EXPECT_TRUE(screen) << "the built-in stand-in";
    } else {
      EXPECT_FALSE(screen);
    }
  }
  EXPECT_EQ(given.lock(), service);
  // Requests are recorded in order whether or not a screen came of them, so 9, whose maker threw,
  // is listed too.
  EXPECT_EQ(factory.viewControllerStack(), (std::vector<std::int32_t>{3, 7, 4, 8, 9, 2}));

  // The SDK's bars are styled by the UI helper now: opaque under its screens.
  auto bar = std::make_shared<ui::NavigationBar>(ui::Rect(0, 0, 320, 44));
  bar->setTranslucent(true);
  VVSocialScreens::sharedInstance()->customNavBar(bar);
  EXPECT_FALSE(bar->isTranslucent());
  // The icon sheet is still the built-in one.
  EXPECT_TRUE(VVSocialScreens::sharedInstance()->makeIconActionSheet({"orbis"}, nullptr));
  // A null maker removes the entry. The maker for 3 refers to the local given, so it must be gone
  // before the test returns.
  factory.registerScreen(3, nullptr);
  factory.registerScreen(9, nullptr);
  VVSocialScreens::setSharedInstance(nullptr);
}

// The share screens' makers and their helper belong to the main thread.
TEST(VODViewControllerFactory, CallsFromAnotherThreadAreRefused) {
  testkit::expectMainThreadOnly({
      {"sharedInstance", [] { VODViewControllerFactory::sharedInstance(); }},
      {"shareInstance", [] { VVSocialUIHelper::shareInstance(); }},
  });
}

}  // namespace
