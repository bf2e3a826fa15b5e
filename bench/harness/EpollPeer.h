#pragma once

// The frame of a benchmark's hand-written peer server, the floor that ours is compared with:
// a listening socket on a loopback port and one thread running a plain epoll loop until the
// object goes away. The loop accepts every client (non-blocking, TCP_NODELAY) and calls
// onReadable with a client's descriptor whenever it has bytes; a false answer drops the
// client from the loop. Clients are closed when the peer goes away.
//
// BasicEpollPeer<State> keeps a State for each client beside its descriptor, reached from the
// epoll event's data pointer (no look-up), and hands it to onReadable(fd, state).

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
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace bench {

struct NoClientState {};

template <class State>
class BasicEpollPeer {
public:
  using OnReadable = std::conditional_t<std::is_same_v<State, NoClientState>, std::function<bool(int fd)>,
                                        std::function<bool(int fd, State& state)>>;

  explicit BasicEpollPeer(OnReadable onReadable) : onReadable_(std::move(onReadable)) {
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
  ~BasicEpollPeer() {
    const std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
    ::close(stopFd_);
    ::close(listenFd_);
  }
  BasicEpollPeer(const BasicEpollPeer&) = delete;
  BasicEpollPeer& operator=(const BasicEpollPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // The loop's thread, whose CPU time is the peer's (SideCpu::ofThreads).
  pid_t threadId() const {
    tid_.wait(0);
    return tid_.load();
  }

private:
  struct Client {
    int fd;
    State state;
  };

  void run() {
    tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    tid_.notify_all();
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &listenFd_;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listenFd_, &ev);
    ev.data.ptr = &stopFd_;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, stopFd_, &ev);
    std::vector<std::unique_ptr<Client>> clients;
    for (bool running = true; running;) {
      epoll_event events[16];
      const int n = ::epoll_wait(ep, events, 16, -1);
      for (int i = 0; i < n; ++i) {
        void* const at = events[i].data.ptr;
        if (at == &stopFd_) {
          running = false;
        } else if (at == &listenFd_) {
          const int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) continue;
          const int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          clients.push_back(std::make_unique<Client>(Client{c, State{}}));
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.ptr = clients.back().get();
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        } else {
          Client& client = *static_cast<Client*>(at);
          bool keep;
          if constexpr (std::is_same_v<State, NoClientState>) {
            keep = onReadable_(client.fd);
          } else {
            keep = onReadable_(client.fd, client.state);
          }
          if (!keep) ::epoll_ctl(ep, EPOLL_CTL_DEL, client.fd, nullptr);
        }
      }
    }
    for (const auto& c : clients) ::close(c->fd);
    ::close(ep);
  }

  OnReadable onReadable_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

using EpollPeer = BasicEpollPeer<NoClientState>;

}  // namespace bench
