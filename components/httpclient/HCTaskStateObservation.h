#pragma once

// Observation of one task's resume, suspend and complete notices, each acted on
// asynchronously on the main queue with the observed view, while the view exists.

#include <functional>
#include <memory>
#include <vector>

#include "dispatch/Queue.h"
#include "httpclient/HCURLSessionManager.h"

template <class V>
std::vector<std::shared_ptr<ns::NotificationObserver>> hc_observeTaskState(
    const std::weak_ptr<V>& view, const std::shared_ptr<ns::URLSessionTask>& task, void (*resumed)(V&),
    void (*stopped)(V&)) {
  auto& center = ns::NotificationCenter::defaultCenter();
  auto onMain = [view](void (*act)(V&)) {
    return [view, act](const ns::Notification&) {
      dispatch::Queue::main().async([view, act] {
        if (auto strong = view.lock()) act(*strong);
      });
    };
  };
  return {
      center.addObserver(std::string(HCNetworkingTaskDidResumeNotification), task, onMain(resumed)),
      center.addObserver(std::string(HCNetworkingTaskDidSuspendNotification), task, onMain(stopped)),
      center.addObserver(std::string(HCNetworkingTaskDidCompleteNotification), task, onMain(stopped)),
  };
}

inline void hc_stopObservingTaskState(std::vector<std::shared_ptr<ns::NotificationObserver>>& observations) {
  for (const auto& observation : observations) ns::NotificationCenter::defaultCenter().removeObserver(observation);
  observations.clear();
}
