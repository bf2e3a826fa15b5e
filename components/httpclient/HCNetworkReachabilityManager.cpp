/*
 * Supplies the ways to make a manager, which differ only in the target they wrap, and the
 * monitoring itself. While monitoring, flags come from the run loop callback and from one
 * background read; both go through report, which turns them into a status and moves to the main
 * queue.
 */
#include "httpclient/HCNetworkReachabilityManager.h"

#include "dispatch/Queue.h"
#include "httpclient/HCNetworkReachabilityManagerTemplateImpl.h"
#include "httpclient/HCNetworkingStrings.h"

std::string HCNetworkReachabilityTraits::localizedString(const std::string& text) { return HCLocalizedString(text); }

// The single instantiation of the base for these traits; the header's extern declaration makes
// other sources link to it.
template class HCNetworkReachabilityManagerBase<HCNetworkReachabilityTraits>;

std::shared_ptr<HCNetworkReachabilityManager> HCNetworkReachabilityManager::sharedManager() {
  // Never destroyed: report closures on worker threads may still reach it at exit.
  static auto* shared = new std::shared_ptr<HCNetworkReachabilityManager>(manager());
  return *shared;
}

std::shared_ptr<HCNetworkReachabilityManager> HCNetworkReachabilityManager::manager() {
  const sockaddr_in zero = HCReachabilityZeroAddress();
  return managerForAddress(reinterpret_cast<const sockaddr*>(&zero));
}

std::shared_ptr<HCNetworkReachabilityManager> HCNetworkReachabilityManager::managerForDomain(
    const std::string& domain) {
  return std::make_shared<HCNetworkReachabilityManager>(sc::NetworkReachability::createWithName(domain));
}

// A null address gives a manager without a target, for which startMonitoring returns early.
std::shared_ptr<HCNetworkReachabilityManager> HCNetworkReachabilityManager::managerForAddress(const sockaddr* address) {
  return std::make_shared<HCNetworkReachabilityManager>(address ? sc::NetworkReachability::createWithAddress(address)
                                                                : nullptr);
}

HCNetworkReachabilityManager::HCNetworkReachabilityManager(std::shared_ptr<sc::NetworkReachability> reachability)
    : HCNetworkReachabilityManagerBase(std::move(reachability)) {}

void HCNetworkReachabilityManager::report(const std::weak_ptr<HCNetworkReachabilityManager>& manager,
                                          sc::SCNetworkReachabilityFlags flags) {
  const HCNetworkReachabilityStatus status = statusForFlags(flags);
  // Posting needs no manager, so the notification still goes out when the manager is gone by the
  // time this runs.
  dispatch::Queue::main().async([manager, status] {
    if (auto self = manager.lock()) self->deliver(status);
    postChange(status);
  });
}

void HCNetworkReachabilityManager::startMonitoring() {
  // Takes the target off the run loop first, so that a restart does not schedule it twice.
  stopMonitoring();
  if (!reachability_) return;
  const std::weak_ptr<HCNetworkReachabilityManager> weak = weak_from_this();
  scheduleOnMainRunLoop([weak](sc::SCNetworkReachabilityFlags flags) { report(weak, flags); });
  // The copy keeps the target alive during the read without keeping the manager alive. A failed
  // read reports nothing.
  auto target = reachability_;
  dispatch::Queue::global(dispatch::QoS::Background).async([weak, target] {
    sc::SCNetworkReachabilityFlags flags = 0;
    if (target->getFlags(&flags)) report(weak, flags);
  });
}
