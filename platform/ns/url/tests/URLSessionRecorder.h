/*
 * Lets a test answer a session's questions and read back what happened. The session calls the
 * overrides on its own threads; they store events, thread ids, body bytes and the last error under
 * one mutex, and the accessors hand copies to the test. The answer functions are plain members
 * read without that mutex, so they must be set or cleared while no callback can run. A test
 * normally sets the answers, resumes a task, calls waitForCompletion and then reads the results.
 */
#pragma once

// A session delegate for tests that records every callback (with the thread it ran on)
// and answers the questions as the test sets it up.

#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ns/url/URLSession.h"
#include "testkit/Eventually.h"

namespace urltest {

// One recorder may serve several tasks in turn: events, body and the completion count add up over
// all of them, while the error, the challenge and the byte totals hold the latest value only.
class Recorder : public ns::URLSessionDataDelegate, public ns::URLSessionDownloadDelegate {
public:
  // Answers; an unset one leaves the callback unimplemented (returns false).
  std::function<std::optional<ns::URLRequest>(const ns::HTTPURLResponse&, const ns::URLRequest&)> redirect;
  using ChallengeAnswer = std::pair<ns::URLSessionAuthChallengeDisposition, std::shared_ptr<ns::URLCredential>>;
  std::function<ChallengeAnswer(const ns::URLAuthenticationChallenge&)> taskChallenge;
  std::function<ChallengeAnswer(const ns::URLAuthenticationChallenge&)> sessionChallenge;
  // A fixed value rather than a function, so every response gets the same answer.
  std::optional<ns::URLSessionResponseDisposition> responseDisposition;
  std::function<std::shared_ptr<ns::InputStream>()> newBodyStream;
  // Called inside didFinishDownloadingToURL with the file's location.
  std::function<void(const ns::URL&)> onDownloadFile;
  // Runs after the bytes are stored and the mutex is released, so it may call the accessors or
  // cancel the task.
  std::function<void(const ns::Data&)> onData;

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::string body() const {
    std::lock_guard lock(mutex_);
    return body_;
  }
  int completions() const {
    std::lock_guard lock(mutex_);
    return completions_;
  }
  // A later task that succeeds replaces an earlier failure with an empty error, so read it before
  // the next task completes.
  ns::Error error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }
  std::shared_ptr<ns::URLAuthenticationChallenge> lastChallenge() const {
    std::lock_guard lock(mutex_);
    return challenge_;
  }
  // Does not line up with events() by index: upload progress and repeated data callbacks add a
  // thread but no event.
  std::vector<pid_t> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  bool invalidated() const {
    std::lock_guard lock(mutex_);
    return invalidated_;
  }
  std::int64_t totalSent() const {
    std::lock_guard lock(mutex_);
    return totalSent_;
  }
  // Counts completions since the recorder was made, not since the call: to wait for a second task,
  // pass 2.
  bool waitForCompletion(int n = 1) const {
    return testkit::eventually([&] { return completions() >= n; });
  }

  // ns::URLSessionDelegate
  void didBecomeInvalidWithError(const std::shared_ptr<ns::URLSession>&, const ns::Error&) override {
    // record() takes the mutex itself, and the mutex is not recursive, so this call has to come
    // before the lock below.
    record("invalid");
    std::lock_guard lock(mutex_);
    invalidated_ = true;
  }
  bool didReceiveChallenge(const std::shared_ptr<ns::URLSession>&,
                           const std::shared_ptr<ns::URLAuthenticationChallenge>& challenge,
                           ns::URLSessionChallengeCompletion completion) override {
    record("session-challenge " + challenge->protectionSpace()->authenticationMethod());
    {
      // The lock ends with this block, so the answer function and the completion below run without
      // it and may lead back into the recorder.
      std::lock_guard lock(mutex_);
      challenge_ = challenge;
    }
    // The question is already in events() by now, so a test can see that it was asked even when it
    // is left unanswered.
    if (!sessionChallenge) return false;
    const auto answer = sessionChallenge(*challenge);
    completion(answer.first, answer.second);
    return true;
  }
  // ns::URLSessionTaskDelegate
  bool willPerformHTTPRedirection(const std::shared_ptr<ns::URLSession>&, const std::shared_ptr<ns::URLSessionTask>&,
                                  const std::shared_ptr<ns::HTTPURLResponse>& response, const ns::URLRequest& request,
                                  std::function<void(std::optional<ns::URLRequest>)> completion) override {
    record("redirect " + std::to_string(response->statusCode()) + " " + request.url()->absoluteString());
    if (!redirect) return false;
    // An empty optional from the answer refuses the redirect, and the redirect response itself
    // becomes the result.
    completion(redirect(*response, request));
    return true;
  }
  bool didReceiveChallenge(const std::shared_ptr<ns::URLSession>&, const std::shared_ptr<ns::URLSessionTask>&,
                           const std::shared_ptr<ns::URLAuthenticationChallenge>& challenge,
                           ns::URLSessionChallengeCompletion completion) override {
    // The failure count ends the event, so the first question ends in 0 and the one after a
    // rejected credential in 1.
    record("task-challenge " + challenge->protectionSpace()->authenticationMethod() + " " +
           std::to_string(challenge->previousFailureCount()));
    {
      std::lock_guard lock(mutex_);
      challenge_ = challenge;
    }
    if (!taskChallenge) return false;
    const auto answer = taskChallenge(*challenge);
    completion(answer.first, answer.second);
    return true;
  }
  bool needNewBodyStream(const std::shared_ptr<ns::URLSession>&, const std::shared_ptr<ns::URLSessionTask>&,
                         std::function<void(std::shared_ptr<ns::InputStream>)> completion) override {
    record("new-body-stream");
    if (!newBodyStream) return false;
    completion(newBodyStream());
    return true;
  }
  void didSendBodyData(const std::shared_ptr<ns::URLSession>&, const std::shared_ptr<ns::URLSessionTask>&, std::int64_t,
                       std::int64_t total, std::int64_t) override {
    // The total is a running sum for the task, so it is stored, not added. No event is recorded,
    // since the number of progress calls varies.
    std::lock_guard lock(mutex_);
    threads_.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
    totalSent_ = total;
  }
  void didCompleteWithError(const std::shared_ptr<ns::URLSession>&, const std::shared_ptr<ns::URLSessionTask>& task,
                            const ns::Error& error) override {
    record(error ? "complete " + std::to_string(error.code()) : "complete");
    std::lock_guard lock(mutex_);
    error_ = error;
    // Raised last, after the event and the error are stored: whoever sees the new count also finds
    // both of them.
    ++completions_;
  }
  // ns::URLSessionDataDelegate
  bool didReceiveResponse(const std::shared_ptr<ns::URLSession>&, const std::shared_ptr<ns::URLSessionDataTask>&,
                          const std::shared_ptr<ns::URLResponse>& response,
                          std::function<void(ns::URLSessionResponseDisposition)> completion) override {
    // A response that is not HTTP, such as one for a file URL, is recorded as status 0.
    const auto* http = dynamic_cast<const ns::HTTPURLResponse*>(response.get());
    record("response " + std::to_string(http ? http->statusCode() : 0));
    if (!responseDisposition) return false;
    completion(*responseDisposition);
    return true;
  }
  void didReceiveData(const std::shared_ptr<ns::URLSession>&, const std::shared_ptr<ns::URLSessionDataTask>&,
                      const ns::Data& data) override {
    {
      std::lock_guard lock(mutex_);
      // A run of data callbacks counts as one event, because how a body is split depends on
      // timing. The pieces "abc" and "def" give one "data" and the body "abcdef".
      if (events_.empty() || events_.back() != "data") events_.push_back("data");
      threads_.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
      body_.append(data.view());
    }
    if (onData) onData(data);
  }
  // ns::URLSessionDownloadDelegate
  void didFinishDownloadingToURL(const std::shared_ptr<ns::URLSession>&,
                                 const std::shared_ptr<ns::URLSessionDownloadTask>&, const ns::URL& location) override {
    record("downloaded");
    if (onDownloadFile) onDownloadFile(location);
  }
  void didWriteData(const std::shared_ptr<ns::URLSession>&, const std::shared_ptr<ns::URLSessionDownloadTask>&,
                    std::int64_t, std::int64_t total, std::int64_t) override {
    std::lock_guard lock(mutex_);
    // rfind with position 0 tests for a prefix, so a run of progress callbacks leaves a single
    // "wrote".
    if (events_.empty() || events_.back().rfind("wrote", 0) != 0) events_.push_back("wrote");
    written_ = total;
  }
  void didResumeAtOffset(const std::shared_ptr<ns::URLSession>&, const std::shared_ptr<ns::URLSessionDownloadTask>&,
                         std::int64_t offset, std::int64_t) override {
    record("resumed-at " + std::to_string(offset));
  }

  std::int64_t written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }

private:
  // Callers must not hold the mutex. The thread id is taken here, on the thread that runs the
  // callback.
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    threads_.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<pid_t> threads_;
  std::string body_;
  int completions_ = 0;
  ns::Error error_;
  std::shared_ptr<ns::URLAuthenticationChallenge> challenge_;
  bool invalidated_ = false;
  std::int64_t totalSent_ = 0;
  std::int64_t written_ = 0;
};

}  // namespace urltest
