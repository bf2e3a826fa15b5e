/*
 * Decides which object answers a request for an SDK screen. install() fills a map from kind to
 * maker, then puts an adapter in place as the shared VVSocialScreens and keeps the one it replaces
 * as the fallback. A request made through the shared screens reaches the adapter, which passes it
 * to the factory singleton, which calls the maker or, without one, the fallback. Styling, icon
 * sheet and HUD calls go from the adapter straight to the UI classes.
 */
#include "share/ui/VODViewControllerFactory.h"

#include <exception>

#include "common/VVSocialUtils.h"
#include "dispatch/MainThreadChecker.h"
#include "share/core/VVSocialControllerService.h"
#include "share/ui/VODOauthViewController.h"
#include "share/ui/VODShareListController.h"
#include "share/ui/VVShareEditViewController.h"
#include "share/ui/VVSocialFriendViewController.h"
#include "share/ui/VVSocialIconActionSheet.h"
#include "share/ui/VVSocialUIHelper.h"

namespace {

// Checked before the map is looked at, so a maker registered for another kind, say 5, is stored
// but not called.
bool isScreenKind(std::int32_t kind) { return kind == 2 || kind == 3 || kind == 7 || kind == 9; }

}  // namespace

// The SDK's screens once the factory is installed.
class VODFactoryScreens : public VVSocialScreens {
public:
  ui::ViewControllerPtr createSocialViewController(std::int32_t kind, const std::optional<std::string>& platformName,
                                                   const std::shared_ptr<VVSocialControllerService>& service) override {
    return VODViewControllerFactory::sharedInstance().createSocialViewController(kind, platformName, service);
  }
  void customNavBar(const std::shared_ptr<ui::NavigationBar>& bar) override { VVSocialUIHelper::customNavBar(bar); }
  void customNavButton(const std::shared_ptr<ui::Button>& button, const std::string& title) override {
    VVSocialUIHelper::customNavButton(button, title);
  }
  std::shared_ptr<VVSocialIconSheet> makeIconActionSheet(std::vector<std::string> names, IconHandler handler) override {
    return VVSocialIconActionSheet::initWithItems(std::move(names), std::move(handler));
  }
  void showHUD() override { VVSocialUIHelper::showHUD(); }
  void hideHUD() override { VVSocialUIHelper::hideHUD(); }
};

// Allocated on first use and never freed, so no destructor runs on it at exit.
VODViewControllerFactory& VODViewControllerFactory::sharedInstance() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  static auto* factory = new VODViewControllerFactory();
  return *factory;
}

void VODViewControllerFactory::install() {
  auto& factory = sharedInstance();
  if (!factory.makers_.contains(VVSocialViewControllerTypeOauth)) {
    factory.registerScreen(VVSocialViewControllerTypeOauth,
                           [](const std::shared_ptr<VVSocialControllerService>& service) {
                             auto screen = std::make_shared<VODOauthViewController>();
                             screen->setSocialControllerService(service);
                             return screen;
                           });
  }
  // operator[] adds an empty maker for a missing kind, which registerScreen() then overwrites.
  if (!factory.makers_[VVSocialViewControllerTypeShareEdit]) {
    factory.registerScreen(VVSocialViewControllerTypeShareEdit,
                           [](const std::shared_ptr<VVSocialControllerService>& service) {
                             auto screen = std::make_shared<VVShareEditViewController>();
                             screen->setSocialControllerService(service);
                             return screen;
                           });
  }
  if (!factory.makers_[VVSocialViewControllerTypeFriendList]) {
    factory.registerScreen(VVSocialViewControllerTypeFriendList,
                           [](const std::shared_ptr<VVSocialControllerService>& service) {
                             auto screen = std::make_shared<VVSocialFriendViewController>();
                             screen->setSocialControllerService(service);
                             return screen;
                           });
  }
  if (!factory.makers_[VVSocialViewControllerTypeShareList]) {
    factory.registerScreen(VVSocialViewControllerTypeShareList,
                           [](const std::shared_ptr<VVSocialControllerService>& service) {
                             auto screen = std::make_shared<VODShareListController>();
                             screen->setSocialControllerService(service);
                             return screen;
                           });
  }
  const auto current = VVSocialScreens::sharedInstance();
  // A repeated install() must stop here. Otherwise builtIn_ would become the adapter itself, and a
  // kind without a maker would go from factory to adapter and back without end.
  if (std::dynamic_pointer_cast<VODFactoryScreens>(current)) return;
  factory.builtIn_ = current;
  VVSocialScreens::setSharedInstance(std::make_shared<VODFactoryScreens>());
}

// Replaces an earlier maker for the kind. An empty maker sends the kind to the fallback.
void VODViewControllerFactory::registerScreen(std::int32_t kind, Maker maker) { makers_[kind] = std::move(maker); }

ui::ViewControllerPtr VODViewControllerFactory::createSocialViewController(
    std::int32_t kind, const std::optional<std::string>& platformName,
    const std::shared_ptr<VVSocialControllerService>& service) {
  // Recorded before the kind is checked, so refused kinds and failed attempts are in the list too.
  // The list grows until setViewControllerStack() replaces it.
  viewControllerStack_.push_back(kind);
  if (!isScreenKind(kind)) return nullptr;
  try {
    // A null from the maker is returned as it is, without trying the fallback. Before install()
    // there is no fallback, so a kind without a maker gives null.
    if (const auto it = makers_.find(kind); it != makers_.end() && it->second) return it->second(service);
    return builtIn_ ? builtIn_->createSocialViewController(kind, platformName, service) : nullptr;
  } catch (const std::exception&) {
    VVSocialUtils::outLog("create SocialViewController fail");
    return nullptr;
  }
}
