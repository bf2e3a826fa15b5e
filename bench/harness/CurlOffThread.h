#pragma once

// libcurl run the way an asynchronous API runs it: the peer of the benchmarks whose callers
// wait for a completion made on another thread.

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "Latch.h"

namespace bench {

// The least an asynchronous API over libcurl can do per GET: the caller starts the transfer
// (and so sends the request) on its own thread, a loader thread sleeping on the sockets reads
// the reply and hands the completion back through a futex, as our session does. Against the
// blocking easy handle it shows what the hand-over between two threads costs by itself.
class OffThreadCurl {
public:
  // Takes the easy handle, set up for its request.
  explicit OffThreadCurl(CURL* easy) : easy_(easy), multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &OffThreadCurl::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &OffThreadCurl::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    loader_ = std::thread([this] { run(); });
  }
  OffThreadCurl(const OffThreadCurl&) = delete;
  OffThreadCurl& operator=(const OffThreadCurl&) = delete;
  ~OffThreadCurl() {
    stop_ = true;
    const std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) != sizeof one) std::abort();
    loader_.join();
    curl_multi_cleanup(multi_);
    curl_easy_cleanup(easy_);
    ::close(wake_);
    ::close(epoll_);
  }
  // The loader thread, whose CPU time is the peer's with the caller's (SideCpu::ofThreads).
  pid_t loaderThreadId() const {
    loaderTid_.wait(0);
    return loaderTid_.load();
  }
  // One transfer, waited for; false when it failed.
  bool perform() {
    latch_.reset(1);
    {
      std::lock_guard lock(mutex_);
      curl_multi_add_handle(multi_, easy_);
      act(CURL_SOCKET_TIMEOUT, 0);
    }
    latch_.wait();
    return ok_;
  }

private:
  static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void* known) {
    auto* gets = static_cast<OffThreadCurl*>(self);
    epoll_event event{};
    event.data.fd = fd;
    event.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(gets->epoll_, EPOLL_CTL_DEL, fd, nullptr);
      curl_multi_assign(gets->multi_, fd, nullptr);
    } else if (known) {
      ::epoll_ctl(gets->epoll_, EPOLL_CTL_MOD, fd, &event);
    } else {
      ::epoll_ctl(gets->epoll_, EPOLL_CTL_ADD, fd, &event);
      curl_multi_assign(gets->multi_, fd, gets);
    }
    return 0;
  }
  // libcurl's timer is one-shot: a deadline from now, fired once by the loader (or -1).
  static int onTimer(CURLM*, long ms, void* self) {
    auto* gets = static_cast<OffThreadCurl*>(self);
    gets->deadlineNs_ = ms < 0 ? -1 : nowNs() + ms * 1'000'000;
    return 0;
  }
  static std::int64_t nowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }
  // Under the lock: drives the multi handle and hands a finished transfer back.
  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      ok_ = msg->data.result == CURLE_OK;
      curl_multi_remove_handle(multi_, msg->easy_handle);
      latch_.countDown();
    }
  }
  void run() {
    loaderTid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    loaderTid_.notify_all();
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake);
    while (!stop_) {
      // Sleeps until a socket reports or libcurl's deadline comes, in whole milliseconds
      // rounded up (at most 50, so that a deadline set meanwhile by the caller is met).
      const std::int64_t deadline = deadlineNs_;
      int timeout = 50;
      if (deadline >= 0)
        timeout = static_cast<int>(std::clamp<std::int64_t>((deadline - nowNs() + 999'999) / 1'000'000, 0, 50));
      epoll_event events[8];
      const int n = timeout == 0 ? 0 : ::epoll_wait(epoll_, events, 8, timeout);
      std::lock_guard lock(mutex_);
      if (n == 0 && deadlineNs_ >= 0 && deadlineNs_ <= nowNs()) {
        deadlineNs_ = -1;  // fired: libcurl sets the next one, if any
        act(CURL_SOCKET_TIMEOUT, 0);
      }
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == wake_) continue;
        act(events[i].data.fd, (events[i].events & EPOLLIN ? CURL_CSELECT_IN : 0) |
                                   (events[i].events & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                                   (events[i].events & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0));
      }
    }
  }

  CURL* const easy_;
  CURLM* const multi_;
  const int epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  const int wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::mutex mutex_;
  std::atomic<std::int64_t> deadlineNs_{-1};  // libcurl's next timeout, monotonic ns; -1: none
  std::atomic<bool> stop_{false};
  bool ok_ = false;
  Latch latch_;
  std::atomic<pid_t> loaderTid_{0};
  std::thread loader_;
};

}  // namespace bench
