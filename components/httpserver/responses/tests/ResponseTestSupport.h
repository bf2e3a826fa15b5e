#pragma once

// What the response tests share: a scratch directory of real files, and a connection stand-in
// that pulls a response's body on its own serial queue the way the server's connection does
// (pieces of a fixed size, waiting for responseHasAvailableData when a read gives nothing).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "dispatch/Queue.h"
#include "httpserver/http/HTTPResponse.h"
#include "httpserver/http/HTTPResponseOwner.h"
#include "testkit/Eventually.h"
#include "testkit/ScratchDirectory.h"

namespace responsetest {

using ScratchDir = testkit::ScratchDirectory;
using testkit::eventually;
using testkit::patternBytes;

class TestConnection : public HTTPResponseOwner, public std::enable_shared_from_this<TestConnection> {
public:
  explicit TestConnection(std::size_t pieceLength, dispatch::Queue queue = dispatch::Queue::serial("HTTPConnection"))
      : pieceLength_(pieceLength), queue_(std::move(queue)) {}

  // Starts pulling the response's whole body on the connection queue.
  void send(std::shared_ptr<HTTPResponse> response) {
    auto self = shared_from_this();
    queue_.async([self, response] {
      self->response_ = response;
      self->pull();
    });
  }

  void responseHasAvailableData(const std::shared_ptr<HTTPResponse>& sender) override {
    ++announcements_;
    auto self = shared_from_this();
    queue_.async([self, sender] {
      if (sender == self->response_ && !self->finished_) self->pull();
    });
  }

  void responseDidAbort(const std::shared_ptr<HTTPResponse>& sender) override {
    ++abortNotices_;
    auto self = shared_from_this();
    queue_.async([self, sender] {
      if (sender != self->response_) return;
      self->aborted_ = true;
      self->finish();
    });
  }

  // Waits until the body is complete or the response aborted; false on time-out.
  bool wait(std::chrono::seconds deadline = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, deadline, [&] { return doneFlag_; });
  }

  // Read these only after wait() returned true.
  const std::string& body() const { return body_; }
  const std::vector<std::size_t>& pieces() const { return pieces_; }
  bool aborted() const { return aborted_; }
  // Counted for every sender as the notices arrive, for tests that drive a response by hand.
  int announcements() const { return announcements_; }
  int abortNotices() const { return abortNotices_; }
  const dispatch::Queue& queue() const { return queue_; }

private:
  void pull() {
    while (!finished_) {
      if (response_->isDone()) {
        finish();
        return;
      }
      ns::Data piece = response_->readDataOfLength(pieceLength_);
      if (piece.empty()) {
        if (response_->isDone()) finish();
        return;  // the response announces more data later
      }
      body_.append(piece.view());
      pieces_.push_back(piece.length());
    }
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    response_->connectionDidClose();
    std::lock_guard lock(mutex_);
    doneFlag_ = true;
    done_.notify_all();
  }

  const std::size_t pieceLength_;
  dispatch::Queue queue_;
  std::shared_ptr<HTTPResponse> response_;
  std::string body_;
  std::vector<std::size_t> pieces_;
  bool finished_ = false;
  bool aborted_ = false;
  std::atomic<int> announcements_{0};
  std::atomic<int> abortNotices_{0};

  std::mutex mutex_;
  std::condition_variable done_;
  bool doneFlag_ = false;
};

// Open descriptors of this process that refer to `path`.
inline int openDescriptorsOf(const std::string& path) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code readError;
    auto target = std::filesystem::read_symlink(entry.path(), readError);
    if (!readError && target == path) ++count;
  }
  return count;
}

// Puts an open directory in the place of each descriptor of this process that refers to
// `path` (canonical), so that reading the file fails as on a failing disk; the count replaced.
inline int makeDescriptorsUnreadable(const std::string& path) {
  const int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return 0;
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code readError;
    auto target = std::filesystem::read_symlink(entry.path(), readError);
    if (!readError && target == path) found.push_back(std::stoi(entry.path().filename().string()));
  }
  int count = 0;
  for (int fd : found) count += ::dup3(directory, fd, O_CLOEXEC) == fd ? 1 : 0;
  ::close(directory);
  return count;
}

}  // namespace responsetest
