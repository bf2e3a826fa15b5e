#pragma once

// The frame of a benchmark's hand-written peer server, the floor that ours is compared with:
// a listening socket on a loopback port and one thread running a plain epoll loop until the
// object goes away. The loop accepts every client (non-blocking, TCP_NODELAY) and calls
// onReadable with a client's descriptor whenever it has bytes; a false answer drops the
// client from the loop. Clients are closed when the peer goes away.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

class EpollPeer {
public:
  explicit EpollPeer(std::function<bool(int fd)> onReadable) : onReadable_(std::move(onReadable)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~EpollPeer() {
    const std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
    ::close(stopFd_);
    ::close(listenFd_);
  }
  EpollPeer(const EpollPeer&) = delete;
  EpollPeer& operator=(const EpollPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // The loop's thread, whose CPU time is the peer's (SideCpu::ofThreads).
  pid_t threadId() const {
    tid_.wait(0);
    return tid_.load();
  }

private:
  void run() {
    tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    tid_.notify_all();
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listenFd_;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listenFd_, &ev);
    ev.data.fd = stopFd_;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, stopFd_, &ev);
    std::vector<int> clients;
    for (bool running = true; running;) {
      epoll_event events[16];
      const int n = ::epoll_wait(ep, events, 16, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == stopFd_) {
          running = false;
        } else if (fd == listenFd_) {
          const int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) continue;
          const int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          clients.push_back(c);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        } else if (!onReadable_(fd)) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        }
      }
    }
    for (int c : clients) ::close(c);
    ::close(ep);
  }

  std::function<bool(int fd)> onReadable_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

}  // namespace bench
