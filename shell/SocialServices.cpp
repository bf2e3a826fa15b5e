#include "shell/SocialServices.h"

#include "dispatch/NoDestructor.h"
#include "share/core/VVSocialSnsService.h"
#include "ui/Application.h"

namespace {

std::shared_ptr<SocialServices>& current() {
  static dispatch::NoDestructor<std::shared_ptr<SocialServices>> services(std::make_shared<SocialServices>());
  return *services;
}

bool canOpen(const std::string& address) {
  auto url = ns::URL::URLWithString(address);
  return url && ui::Application::sharedApplication()->canOpenURL(*url);
}

}  // namespace

std::shared_ptr<SocialServices> SocialServices::shared() { return current(); }

void SocialServices::setShared(std::shared_ptr<SocialServices> services) {
  current() = services ? std::move(services) : std::make_shared<SocialServices>();
}

bool SocialServices::isKTAppInstalled() { return ktAppId_ && canOpen("kite://app/" + *ktAppId_ + "/"); }

bool SocialServices::isPalInstalled() { return canOpen("mpal://"); }

void SocialServices::setKTAppId(const std::string& appId, const std::string&, const std::string&) {
  if (!appId.empty()) ktAppId_ = appId;
}

bool SocialServices::handleOpenURL(const ns::URL& url) { return VVSocialSnsService::handleOpenURL(url); }
