/*
 * Links a task and its two progress objects in both directions, and compiles the session manager
 * templates for this client's traits. Control requests go from a progress object to the task,
 * while byte counts go from the task to the progress object, whose fraction change then calls the
 * caller's closure. The class registration and the task notices are set up during static
 * initialization through a comma expression that ends in true.
 */
#include "httpclient/HCURLSessionManager.h"

#include "httpclient/HCURLSessionManagerTemplateImpl.h"

namespace {

// Every task of a process that holds this client posts its resume and suspend notices from
// load on, whether or not a manager is ever made.
const bool kHCURLSessionManagerRegistered =
    (ns::KeyedUnarchiver::registerClass<HCURLSessionManager>("HCURLSessionManager"),
     ns::URLSessionTask::installStateNotices(), true);

}  // namespace

// Task and both progress objects must be non-null, as they are dereferenced unchecked. The caller
// must keep the returned observations for as long as it wants updates.
std::vector<std::shared_ptr<ns::KeyValueObservation>> HCBindTaskProgress(
    const std::shared_ptr<ns::URLSessionTask>& task, const std::shared_ptr<ns::Progress>& uploadProgress,
    const std::shared_ptr<ns::Progress>& downloadProgress,
    std::function<void(const std::shared_ptr<ns::Progress>&, bool download)> fractionChanged) {
  std::vector<std::shared_ptr<ns::KeyValueObservation>> observations;
  // Held weakly so that a progress object's handlers don't keep the task alive; once it is gone,
  // they do nothing.
  const std::weak_ptr<ns::URLSessionTask> weakTask = task;
  for (const auto& progress : {uploadProgress, downloadProgress}) {
    progress->setCancellable(true);
    progress->setCancellationHandler([weakTask] {
      if (auto strong = weakTask.lock()) strong->cancel();
    });
    progress->setPausable(true);
    progress->setPausingHandler([weakTask] {
      if (auto strong = weakTask.lock()) strong->suspend();
    });
    progress->setResumingHandler([weakTask] {
      if (auto strong = weakTask.lock()) strong->resume();
    });
  }
  // Counters of the task become the progress objects' counts; the progress objects' own
  // changes reach the caller's closures.
  const std::pair<const char*, std::pair<ns::Progress*, bool>> counters[] = {
      {"countOfBytesReceived", {downloadProgress.get(), false}},
      {"countOfBytesExpectedToReceive", {downloadProgress.get(), true}},
      {"countOfBytesSent", {uploadProgress.get(), false}},
      {"countOfBytesExpectedToSend", {uploadProgress.get(), true}},
  };
  // With 512 bytes received of 2048 expected, the download object gets completed 512 and total
  // 2048, a fraction of 0.25.
  for (const auto& [key, target] : counters) {
    ns::Progress* progress = target.first;
    const bool total = target.second;
    // The closure holds a raw progress pointer, so both progress objects must outlive these
    // observations.
    observations.push_back(task->addObserver(
        key, ns::KeyValueObservingOptions::New,
        [progress, total](ns::KeyValueObserving&, const std::string&, const ns::KeyValueChange& change) {
          // A change without a new value leaves the count as it was.
          if (!change.newValue) return;
          const std::int64_t value = change.newValue->integerValue();
          if (total) {
            progress->setTotalUnitCount(value);
          } else {
            progress->setCompletedUnitCount(value);
          }
        }));
  }
  auto observeFraction = [&](const std::shared_ptr<ns::Progress>& progress, bool download) {
    // A strong capture here would let the progress object's own observer keep it alive.
    std::weak_ptr<ns::Progress> weakProgress = progress;
    observations.push_back(
        progress->addObserver("fractionCompleted", ns::KeyValueObservingOptions::New,
                              [fractionChanged, weakProgress, download](ns::KeyValueObserving&, const std::string&,
                                                                        const ns::KeyValueChange&) {
                                if (auto strong = weakProgress.lock()) fractionChanged(strong, download);
                              }));
  };
  observeFraction(downloadProgress, true);
  observeFraction(uploadProgress, false);
  return observations;
}

// The header declares these instantiations extern, so other units link to the definitions emitted
// here.
template class HCURLSessionManagerTaskDelegateT<HCURLSessionManagerTraits>;
template class HCURLSessionManagerT<HCURLSessionManagerTraits>;
