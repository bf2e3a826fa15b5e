#pragma once

// A refresh control that refreshes while a task runs: only a running task begins
// refreshing and is observed (its resume notice begins refreshing, its suspend and complete
// notices end it, acted on asynchronously on the main queue); any other task ends
// refreshing at once and is not observed. A null task only ends the observation. Main
// thread only.

#include <memory>
#include <vector>

#include "ns/NotificationCenter.h"
#include "ns/url/URLSessionTask.h"
#include "ui/Indicators.h"

class HCRefreshControlNotificationObserver : public std::enable_shared_from_this<HCRefreshControlNotificationObserver> {
public:
  explicit HCRefreshControlNotificationObserver(std::weak_ptr<ui::RefreshControl> control)
      : refreshControl_(std::move(control)) {}
  ~HCRefreshControlNotificationObserver();
  HCRefreshControlNotificationObserver(const HCRefreshControlNotificationObserver&) = delete;
  HCRefreshControlNotificationObserver& operator=(const HCRefreshControlNotificationObserver&) = delete;

  std::shared_ptr<ui::RefreshControl> refreshControl() const { return refreshControl_.lock(); }
  void setRefreshingWithStateOfTask(const std::shared_ptr<ns::URLSessionTask>& task);

private:
  void stopObserving();

  const std::weak_ptr<ui::RefreshControl> refreshControl_;
  std::vector<std::shared_ptr<ns::NotificationObserver>> observations_;
};

void setRefreshingWithStateOfTask(const std::shared_ptr<ui::RefreshControl>& control,
                                  const std::shared_ptr<ns::URLSessionTask>& task);
