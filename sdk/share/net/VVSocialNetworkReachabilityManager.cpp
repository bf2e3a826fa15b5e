/*
 * Creates reachability managers and runs their monitoring. Flags reported by the target become a
 * status, which deliver() hands to the manager and postChange() announces. Address managers also
 * take one initial reading on a background queue and return to the main queue with it. Both paths
 * hold the manager weakly, so monitoring does not keep it alive, and the notice is posted even if
 * it is gone.
 */
#include "share/net/VVSocialNetworkReachabilityManager.h"

#include "dispatch/Queue.h"
#include "httpclient/HCNetworkReachabilityManagerTemplateImpl.h"
#include "share/net/VVSocialNetworkingStrings.h"

std::string VVSocialNetworkReachabilityTraits::localizedString(const std::string& text) {
  return VVSocialLocalizedString(text);
}

template class HCNetworkReachabilityManagerBase<VVSocialNetworkReachabilityTraits>;

std::shared_ptr<VVSocialNetworkReachabilityManager> VVSocialNetworkReachabilityManager::sharedManager() {
  // Never destroyed: report closures on worker threads may still reach it at exit.
  static auto* shared = [] {
    const sockaddr_in zero = HCReachabilityZeroAddress();
    return new std::shared_ptr<VVSocialNetworkReachabilityManager>(
        managerForAddress(reinterpret_cast<const sockaddr*>(&zero)));
  }();
  return *shared;
}

std::shared_ptr<VVSocialNetworkReachabilityManager> VVSocialNetworkReachabilityManager::managerForDomain(
    const std::string& domain) {
  return std::make_shared<VVSocialNetworkReachabilityManager>(sc::NetworkReachability::createWithName(domain),
                                                              VVSocialNetworkReachabilityForName);
}

std::shared_ptr<VVSocialNetworkReachabilityManager> VVSocialNetworkReachabilityManager::managerForAddress(
    const sockaddr* address) {
  // A null address gives a null target, for which startMonitoring() returns early.
  return std::make_shared<VVSocialNetworkReachabilityManager>(
      address ? sc::NetworkReachability::createWithAddress(address) : nullptr, VVSocialNetworkReachabilityForAddress);
}

VVSocialNetworkReachabilityManager::VVSocialNetworkReachabilityManager(
    std::shared_ptr<sc::NetworkReachability> reachability, VVSocialNetworkReachabilityAssociation association)
    : HCNetworkReachabilityManagerBase(std::move(reachability)), association_(association) {}

// Stopping first keeps a repeated start from leaving two registrations. The manager must be owned
// by a shared_ptr: otherwise the weak pointer is empty and no status reaches it.
void VVSocialNetworkReachabilityManager::startMonitoring() {
  stopMonitoring();
  if (!reachability_) return;
  const std::weak_ptr<VVSocialNetworkReachabilityManager> weak = weak_from_this();
  // Reports arrive on the main run loop: the status changes at once, the notice follows.
  scheduleOnMainRunLoop([weak](sc::SCNetworkReachabilityFlags flags) {
    const auto status = statusForFlags(flags);
    if (auto self = weak.lock()) self->deliver(status);
    dispatch::Queue::main().async([status] { postChange(status); });
  });
  // A host-name target waits for its first report.
  if (networkReachabilityAssociation() == VVSocialNetworkReachabilityForName) return;
  // The block shares ownership of the target, so the reading can finish after the manager is
  // destroyed. It runs in the background because looking up flags may block.
  auto target = reachability_;
  dispatch::Queue::global(dispatch::QoS::Background).async([weak, target] {
    sc::SCNetworkReachabilityFlags flags = 0;
    // A failed reading counts as no flags set, so a status is still delivered.
    if (!target->getFlags(&flags)) flags = 0;
    const auto status = statusForFlags(flags);
    dispatch::Queue::main().async([weak, status] {
      if (auto self = weak.lock()) self->deliver(status);
      postChange(status);
    });
  });
}
