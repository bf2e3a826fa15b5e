#pragma once

// An activity indicator that animates while a task runs: a running task starts it, a
// suspended or cancelling one stops it, and from then on the task's resume notice starts it
// and its suspend and complete notices stop it (acted on asynchronously on the main queue).
// A completed or null task only ends the observation of the previous one. Main thread only.

#include <memory>
#include <vector>

#include "ns/NotificationCenter.h"
#include "ns/url/URLSessionTask.h"
#include "ui/Indicators.h"

class HCActivityIndicatorViewNotificationObserver
    : public std::enable_shared_from_this<HCActivityIndicatorViewNotificationObserver> {
public:
  explicit HCActivityIndicatorViewNotificationObserver(std::weak_ptr<ui::ActivityIndicatorView> view)
      : activityIndicatorView_(std::move(view)) {}
  ~HCActivityIndicatorViewNotificationObserver();
  HCActivityIndicatorViewNotificationObserver(const HCActivityIndicatorViewNotificationObserver&) = delete;
  HCActivityIndicatorViewNotificationObserver& operator=(const HCActivityIndicatorViewNotificationObserver&) = delete;

  std::shared_ptr<ui::ActivityIndicatorView> activityIndicatorView() const { return activityIndicatorView_.lock(); }
  void setAnimatingWithStateOfTask(const std::shared_ptr<ns::URLSessionTask>& task);

private:
  void stopObserving();

  const std::weak_ptr<ui::ActivityIndicatorView> activityIndicatorView_;
  std::vector<std::shared_ptr<ns::NotificationObserver>> observations_;
};

void setAnimatingWithStateOfTask(const std::shared_ptr<ui::ActivityIndicatorView>& view,
                                 const std::shared_ptr<ns::URLSessionTask>& task);
