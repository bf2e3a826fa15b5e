#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/KeyValueObserving.h"
#include "ns/Object.h"
#include "ns/url/ReplyLimits.h"
#include "ns/url/URLRequest.h"
#include "ns/url/URLResponse.h"

namespace ns {

class URLSession;

// The notices a task posts when resume() finds it not running and when suspend() finds it
// not suspended, once installStateNotices() has been called (the HTTP clients call it when
// they are loaded).
inline constexpr const char* URLSessionTaskResumeNotice = "com.httpclient.networking.nsurlsessiontask.resume";
inline constexpr const char* URLSessionTaskSuspendNotice = "com.httpclient.networking.nsurlsessiontask.suspend";

// One load run by a URL session: a data task (the body is handed over in pieces, or whole
// to a completion handler), an upload task (a data task whose body comes from bytes, a
// file or a stream) or a download task (the body goes to a temporary file).
//
// Life: a task is made suspended. resume() starts it (running); suspend() pauses it
// (nothing is sent or read, and its idle time-out does not run); cancel() ends it with
// URLErrorCancelled (-999) in URLErrorDomain: the state becomes canceling at once and
// completed when the delegate learns of it. A task completes exactly once; cancel() after
// that does nothing. Completed tasks stay completed.
//
// Observation: "state", "countOfBytesReceived", "countOfBytesExpectedToReceive",
// "countOfBytesSent", "countOfBytesExpectedToSend", "response", "error", "taskDescription"
// and "priority" are observable (KeyValueObserving). The counters and the response change
// on the session's delegate queue, right before the delegate callback that reports them;
// "state" changes on the thread that calls resume/suspend/cancel and, when the task
// completes, on the delegate queue.
//
// Threading: every member may be called from any thread.
class URLSessionTask : public Object, public KeyValueObserving, public std::enable_shared_from_this<URLSessionTask> {
public:
  enum class State : long {
    Running = 0,
    Suspended = 1,
    Canceling = 2,
    Completed = 3,
  };
  static constexpr std::int64_t TransferSizeUnknown = -1;
  static constexpr float DefaultPriority = 0.5f;
  static constexpr float LowPriority = 0.25f;
  static constexpr float HighPriority = 0.75f;

  ~URLSessionTask() override;
  URLSessionTask(const URLSessionTask&) = delete;
  URLSessionTask& operator=(const URLSessionTask&) = delete;

  // Unique in the process (and so in its session); never 0.
  std::uint64_t taskIdentifier() const;
  // nullopt for a download task made from resume data.
  std::optional<URLRequest> originalRequest() const;
  // The request being loaded (after redirects).
  std::optional<URLRequest> currentRequest() const;
  // Null until the response head is known.
  std::shared_ptr<URLResponse> response() const;
  std::optional<std::string> taskDescription() const;
  void setTaskDescription(std::optional<std::string> description);
  State state() const;
  // The failure the task completed with; empty otherwise.
  Error error() const;
  float priority() const;
  void setPriority(float priority);

  std::int64_t countOfBytesReceived() const;
  std::int64_t countOfBytesSent() const;
  std::int64_t countOfBytesExpectedToSend() const;
  std::int64_t countOfBytesExpectedToReceive() const;

  void resume();
  void suspend();
  void cancel();

  // Bounds the load for a client that keeps the reply whole: past either limit the task
  // completes with the limit's error (see ReplyLimits). Taken when the task first resumes.
  void setReplyLimits(ReplyLimits limits);

  Value valueForKey(const std::string& key) const override;
  std::string className() const override;
  std::string description() const override;

  // The process's one observer of resume() and suspend(): called on the calling thread,
  // after the task's own operation, when resume() found the task not running (resumed =
  // true) or suspend() found it not suspended (resumed = false). Only the first
  // installation takes effect; later ones return false.
  using StateObserver = void (*)(const std::shared_ptr<URLSessionTask>& task, bool resumed);
  [[nodiscard]] static bool installStateObserver(StateObserver observer);
  // Installs the observer that posts URLSessionTaskResumeNotice / URLSessionTaskSuspendNotice
  // on the default notification centre with the task as object (unless an observer is
  // installed already, which then stays).
  static void installStateNotices();

  struct Impl;

protected:
  enum class Kind { Data, Upload, Download };
  // The state is made (and let go of) with the task, in the same allocation, by the session.
  URLSessionTask(Impl& impl, Kind kind, std::shared_ptr<URLSession> session);
  Impl* const impl_;

private:
  friend class URLSession;
  friend class URLSessionTaskLoadClient;
};

class URLSessionDataTask : public URLSessionTask {
public:
  std::string className() const override { return "NSURLSessionDataTask"; }

protected:
  using URLSessionTask::URLSessionTask;

private:
  friend class URLSession;
};

class URLSessionUploadTask : public URLSessionDataTask {
public:
  std::string className() const override { return "NSURLSessionUploadTask"; }

private:
  friend class URLSession;
  using URLSessionDataTask::URLSessionDataTask;
};

class URLSessionDownloadTask : public URLSessionTask {
public:
  // Cancels the task and hands over data from which a new download task can go on where
  // this one stopped (nullopt when the download cannot be resumed: nothing received yet,
  // or already completed). The handler runs on the delegate queue.
  void cancelByProducingResumeData(std::function<void(std::optional<Data>)> completionHandler);

  std::string className() const override { return "NSURLSessionDownloadTask"; }

private:
  friend class URLSession;
  using URLSessionTask::URLSessionTask;
};

}  // namespace ns
