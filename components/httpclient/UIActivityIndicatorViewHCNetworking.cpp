/*
 * Ties an activity indicator to a task by keeping one observer per view in a table that lives as
 * long as the process. The free function finds or makes the observer, which drops its old
 * subscriptions, copies the task's present state to the indicator and then subscribes to later
 * changes.
 */
#include "httpclient/UIActivityIndicatorViewHCNetworking.h"

#include "httpclient/HCTaskStateObservation.h"
#include "httpclient/HCViewAttachments.h"

namespace {

void hc_startAnimating(ui::ActivityIndicatorView& view) { view.startAnimating(); }
void hc_stopAnimating(ui::ActivityIndicatorView& view) { view.stopAnimating(); }

}  // namespace

HCActivityIndicatorViewNotificationObserver::~HCActivityIndicatorViewNotificationObserver() { stopObserving(); }

void HCActivityIndicatorViewNotificationObserver::stopObserving() { hc_stopObservingTaskState(observations_); }

void HCActivityIndicatorViewNotificationObserver::setAnimatingWithStateOfTask(
    const std::shared_ptr<ns::URLSessionTask>& task) {
  stopObserving();
  // Returning here leaves the indicator as it was: one that is spinning keeps spinning.
  if (!task || task->state() == ns::URLSessionTask::State::Completed) return;
  if (auto view = activityIndicatorView()) {
    if (task->state() == ns::URLSessionTask::State::Running) {
      view->startAnimating();
    } else {
      view->stopAnimating();
    }
  }
  observations_ = hc_observeTaskState(activityIndicatorView_, task, &hc_startAnimating, &hc_stopAnimating);
}

void setAnimatingWithStateOfTask(const std::shared_ptr<ui::ActivityIndicatorView>& view,
                                 const std::shared_ptr<ns::URLSessionTask>& task) {
  static auto* observers = new HCViewAttachments<std::shared_ptr<HCActivityIndicatorViewNotificationObserver>>();
  auto& observer = observers->of(*view);
  // The table starts each view with a null pointer. The observer holds the view weakly, so the
  // entry does not keep it alive.
  if (!observer) observer = std::make_shared<HCActivityIndicatorViewNotificationObserver>(view);
  observer->setAnimatingWithStateOfTask(task);
}
