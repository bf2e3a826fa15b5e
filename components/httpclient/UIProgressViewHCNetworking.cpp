/*
 * Turns key-value changes of a URL session task into updates of a progress view. Both entry points
 * store the animation choice for their direction in a per-view table and then call follow(), which
 * observes the task's byte count and its state. The ratio is computed on whichever thread reports
 * the change, then applied on the main queue, where the table is read. A change to the completed
 * state ends both observations.
 */
#include "httpclient/UIProgressViewHCNetworking.h"

#include <vector>

#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "httpclient/HCViewAttachments.h"

namespace {

// Upload and download have a flag each, so one view can follow both and animate them differently.
struct AnimationFlags {
  bool upload = false;
  bool download = false;
};

// Allocated once and never destroyed, so a block still queued while the process exits finds a live
// table.
HCViewAttachments<AnimationFlags>& flags() {
  static auto* table = new HCViewAttachments<AnimationFlags>();
  return *table;
}

// The observations of one call, ended together when the task completes.
struct Observations {
  dispatch::Mutex mutex;
  std::vector<std::shared_ptr<ns::KeyValueObservation>> list GUARDED_BY(mutex);

  // The list is emptied under the lock but invalidated after its release, so nothing invalidate()
  // does can meet a held mutex. A second call finds the list empty and does nothing.
  void end() {
    std::vector<std::shared_ptr<ns::KeyValueObservation>> ending;
    {
      dispatch::MutexLock lock(mutex);
      ending.swap(list);
    }
    for (const auto& observation : ending) observation->invalidate();
  }
};

void follow(const std::shared_ptr<ui::ProgressView>& view, const std::shared_ptr<ns::URLSessionTask>& task,
            bool upload) {
  const std::string bytesKey = upload ? "countOfBytesSent" : "countOfBytesReceived";
  auto observations = std::make_shared<Observations>();
  std::weak_ptr<ui::ProgressView> weakView = view;
  // Changes come on whatever thread the task is updated on.
  auto onChange = [weakView, observations, upload, bytesKey](ns::KeyValueObserving& object, const std::string& key,
                                                             const ns::KeyValueChange&) {
    auto* task = dynamic_cast<ns::URLSessionTask*>(&object);
    if (!task) return;
    if (key == bytesKey) {
      const std::int64_t expected = upload ? task->countOfBytesExpectedToSend() : task->countOfBytesExpectedToReceive();
      // A total of 0 would divide by zero, and a negative one would give a negative progress.
      if (expected <= 0) return;
      const std::int64_t done = upload ? task->countOfBytesSent() : task->countOfBytesReceived();
      // Both counts are converted before dividing: 256 of 1024 bytes gives 0.25, where integer
      // division would stay at 0 until the end.
      const float progress = static_cast<float>(done) / static_cast<float>(expected);
      dispatch::Queue::main().async([weakView, progress, upload] {
        auto view = weakView.lock();
        if (!view) return;
        // Looked up when the block runs, so a later call for this view and direction also decides
        // the animation of updates already queued.
        const AnimationFlags& animated = flags().of(*view);
        view->setProgress(progress, upload ? animated.upload : animated.download);
      });
    } else if (key == "state" && task->state() == ns::URLSessionTask::State::Completed) {
      observations->end();
    }
  };
  std::vector<std::shared_ptr<ns::KeyValueObservation>> made = {
      task->addObserver("state", ns::KeyValueObservingOptions::None, onChange),
      task->addObserver(bytesKey, ns::KeyValueObservingOptions::None, onChange),
  };
  {
    dispatch::MutexLock lock(observations->mutex);
    // A completion reported before this point finds the list still empty and ends nothing; the
    // state check below makes up for it.
    observations->list = std::move(made);
  }
  // Completed before the observations were in place: nothing more will come.
  if (task->state() == ns::URLSessionTask::State::Completed) observations->end();
}

}  // namespace

void setProgressWithUploadProgressOfTask(const std::shared_ptr<ui::ProgressView>& view,
                                         const std::shared_ptr<ns::URLSessionTask>& task, bool animated) {
  flags().of(*view).upload = animated;
  follow(view, task, true);
}

void setProgressWithDownloadProgressOfTask(const std::shared_ptr<ui::ProgressView>& view,
                                           const std::shared_ptr<ns::URLSessionTask>& task, bool animated) {
  flags().of(*view).download = animated;
  follow(view, task, false);
}
