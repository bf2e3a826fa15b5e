/*
 * Keeps a refresh control in step with one task at a time, through an observer object stored per
 * control. The free function finds or creates that observer and hands it the task. The observer
 * drops its earlier observations, applies the task's present state and, for a running task,
 * registers the two helpers for later changes.
 */
#include "httpclient/UIRefreshControlHCNetworking.h"

#include "httpclient/HCTaskStateObservation.h"
#include "httpclient/HCViewAttachments.h"

namespace {

void hc_beginRefreshing(ui::RefreshControl& control) { control.beginRefreshing(); }
void hc_endRefreshing(ui::RefreshControl& control) { control.endRefreshing(); }

}  // namespace

HCRefreshControlNotificationObserver::~HCRefreshControlNotificationObserver() { stopObserving(); }

void HCRefreshControlNotificationObserver::stopObserving() { hc_stopObservingTaskState(observations_); }

void HCRefreshControlNotificationObserver::setRefreshingWithStateOfTask(
    const std::shared_ptr<ns::URLSessionTask>& task) {
  // Comes before the null check, so that a null task still ends the previous observation.
  stopObserving();
  if (!task) return;
  auto control = refreshControl();
  if (task->state() != ns::URLSessionTask::State::Running) {
    if (control) control->endRefreshing();
    return;
  }
  if (control) control->beginRefreshing();
  observations_ = hc_observeTaskState(refreshControl_, task, &hc_beginRefreshing, &hc_endRefreshing);
}

void setRefreshingWithStateOfTask(const std::shared_ptr<ui::RefreshControl>& control,
                                  const std::shared_ptr<ns::URLSessionTask>& task) {
  static auto* observers = new HCViewAttachments<std::shared_ptr<HCRefreshControlNotificationObserver>>();
  auto& observer = observers->of(*control);
  // Reusing the observer makes a new task replace the earlier one instead of being followed beside
  // it.
  if (!observer) observer = std::make_shared<HCRefreshControlNotificationObserver>(control);
  observer->setRefreshingWithStateOfTask(task);
}
