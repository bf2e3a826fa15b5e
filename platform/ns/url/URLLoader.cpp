#include "ns/url/URLLoader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <queue>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dispatch/Check.h"
#include "dispatch/Futex.h"
#include "dispatch/Mutex.h"
#include "dispatch/PlatformThread.h"
#include "ns/Exception.h"

// Invariants:
//  - Every libcurl call on a multi or easy handle, and every Pool::State change, happens on
//    with `engine` held. Other threads only post() closures (which may run at once on the
//    posting thread when the engine is free).
//  - A transfer whose easy handle is in a multi is in `running` under that handle (which
//    keeps it alive), with its host's entry. A transfer waiting for its host slot is in its
//    host's `waiting` list (which does not keep it alive) and not in `running`.
//  - A host's `running` count is the number of its transfers in `running`; a host's entry
//    is only erased while that is zero, so `running` can point at it.
//  - A socket libcurl watches has one SocketEntry, given to libcurl with curl_multi_assign
//    and registered in the epoll set with the entry's slot and generation as its data.
//    Slots are reused, never freed while the loader lives, and a retired entry's generation
//    moves on at once: a registration can outlive its socket (libcurl closed it while a
//    process forked at that moment still held it until it executed), a batch of events can
//    hold an entry retired meanwhile, and neither may reach an entry that now serves
//    another socket. Events of an older generation are ignored.
//  - A kept-alive connection's socket that libcurl stops watching between transfers stays
//    in the epoll set, parked (its pool's `parked` map, by number): libcurl reuses it for
//    the next transfer, and the two epoll calls and their identity checks would otherwise
//    be paid per request. A parked socket that becomes readable (the server closed it) is
//    taken out of the set; one libcurl closes leaves the set by itself. When libcurl asks
//    about that number again, the socket's identity tells whether it is the parked one,
//    unless the engine opened that socket itself and hears of its closing (`heard`): libcurl
//    opens and closes its sockets through the engine's callbacks, and a parked socket closed
//    that way leaves its number with it, so a parked entry still there is the same socket.
//    Should a socket ever close without the engine held (`unheardClose`), the identities are
//    checked again from then on.
//  - `deadlines` is a heap of (instant, transfer) on the process clock. Entries go stale
//    when a transfer moves its deadline or ends; popping one asks the transfer again, and
//    those of ended transfers are dropped whenever the heap has doubled (Deadlines::compact).
//  - The engine's next turn (libcurl's timers, the deadlines) is kept on a kernel timer in
//    the epoll set, armed by whoever lets go of the engine: a thread that ran its work
//    inline sets the timer rather than waking the loader thread to look again. `armedAt`
//    is when it fires (nullopt once it has fired); it is only moved earlier, and a turn that
//    finds nothing due simply arms it again. Only an instant added since it was set (a
//    libcurl timer sooner than it, a deadline, a change of the process clock's offset) can
//    need an earlier turn: `sooner` says one may have been.

namespace ns::loading {

namespace {

// Idle connections a pool keeps at least, and easy handles it keeps at least for reuse (both
// grow with the pool's per-host limit, so a burst of that many transfers finds them again).
constexpr long kIdleConnections = 32;
constexpr long kSpareHandles = 16;
constexpr long kMostSpareHandles = 128;

struct SocketIdentity {
  std::uint64_t inode = 0;
  std::uint32_t devMajor = 0, devMinor = 0;
  bool operator==(const SocketIdentity&) const = default;
};

// libcurl can report a socket's removal after it has closed it (a transfer stopped while
// connecting), when the number may already be another thread's descriptor. The open socket
// is told apart by its inode. A raw system call: this looks at whatever the number holds now,
// which must not count as using another thread's descriptor.
std::optional<SocketIdentity> identify(curl_socket_t fd) {
  struct statx st;  // filled in whole by the kernel
  if (::syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_INO, &st) != 0) return std::nullopt;
  return SocketIdentity{st.stx_ino, st.stx_dev_major, st.stx_dev_minor};
}

struct SocketEntry {
  Pool::State* pool = nullptr;
  curl_socket_t fd = -1;
  std::optional<SocketIdentity> identity;
  std::uint32_t events = 0;  // as registered
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;
  bool heard = false;  // opened by the engine, which hears of its closing
  bool registered = false;
  bool parked = false;
  bool live = false;
};

// The epoll data of a socket's registration; the wake-up descriptor and the timer have their
// own (no slot reaches these numbers).
std::uint64_t tagOf(const SocketEntry& entry) { return (std::uint64_t{entry.slot} << 32) | entry.generation; }
constexpr std::uint64_t kWakeTag = ~std::uint64_t{0};
constexpr std::uint64_t kTimerTag = ~std::uint64_t{0} - 1;

}  // namespace

struct Pool::State {
  CURLM* multi = nullptr;
  // The pool's DNS cache, which its easy handles share instead of the multi's: libcurl
  // prunes the cache after every transfer by walking all of its buckets, and a share's
  // table is a third the size of a multi's. The same handles use it, for the same time.
  CURLSH* share = nullptr;
  // Taken for the count of handles using the share, which libcurl keeps under the share's
  // own lock: a load dropped before it finished cleans its handle up without the engine.
  dispatch::Mutex shareMutex;
  long maxPerHost = 1;
  std::optional<std::chrono::steady_clock::time_point> curlDeadline;
  struct SpareEasy {
    CURL* easy;
    bool configured;  // see Loader::giveBackEasyHandle
  };
  std::vector<SpareEasy> spareEasy;
  // By descriptor number (nullptr: none parked there); numbers are small and reused.
  std::vector<SocketEntry*> parked;
};

// A pool's own: its transfers by host. Touched only with the engine held.
struct Pool::Limits {
  long maxPerHost = 1;
  struct Host {
    long running = 0;
    std::deque<std::weak_ptr<Transfer>> waiting;
  };
  using Hosts = std::unordered_map<std::string, Host>;
  Hosts hosts;
};

struct Loader::Impl {
  int epollFd = -1;
  int wakeFd = -1;
  int timerFd = -1;
  int watchdogFd = -1;  // fires while the loader thread runs a client's code too long

  // Held by the thread that drives libcurl: the loader thread, or a thread that posted
  // work while the engine was free and runs it itself.
  dispatch::Mutex engine;
  std::atomic<std::thread::id> driver;
  // The processor the holder took the engine on, and how long the loader thread spins for
  // it (takeEngine).
  std::atomic<int> driverCpu{-1};
  std::atomic<int> engineSpins;

  dispatch::Mutex mutex;
  std::vector<Loader::Work> posted GUARDED_BY(mutex);
  // False while the engine's holder has yet to look at `posted` again before letting go:
  // work posted then needs neither the engine nor a wake-up. Set by the holder's last look
  // (with `mutex` held), cleared by the next holder's first (without: whatever a poster
  // reads then is safe, as the holder's last look comes after).
  std::atomic<bool> letting{true};
  // Whether `posted` holds work: a turn with nothing posted looks without taking `mutex`
  // (what is posted meanwhile, its last look finds). Written with `mutex` held.
  std::atomic<bool> anyPosted{false};

  // Which thread waits on the epoll set: the loader thread, except while it runs a
  // client's code after a turn (afterTurn) and the stand-by thread, woken by the watchdog,
  // serves instead. Never both: each hands over only after finishing its batch of events.
  dispatch::Mutex roleMutex;
  dispatch::CondVar roleChanged;
  bool standbyServing GUARDED_BY(roleMutex) = false;
  // Work a client's code run after a turn handed on (asyncAfterClientCode), for the loader
  // thread to run or submit once that code has returned.
  struct HandedOn {
    dispatch::Queue queue;
    std::function<void()> fn;
  };
  std::deque<HandedOn> handedOn GUARDED_BY(roleMutex);
  // The loader thread has taken the first of handedOn and not yet started or submitted it:
  // the stand-by thread waits for that before it submits the rest, which must follow it.
  // Set with roleMutex held, cleared without it (endHandingOn).
  static constexpr std::uint32_t kHandingOn = 1, kHandingOnAwaited = 2;
  std::atomic<std::uint32_t> handingOn{0};
  void endHandingOn();
  // The stand-by thread, roleMutex held: waits until the loader thread has handed the item on.
  void awaitHandingOn();
  // The watchdog is armed only while the engine has something to serve during the loader
  // thread's absence (a transfer running), or work handed on waits for the thread: for a
  // lone request finishing that hands nothing on, the client's code runs without the two
  // timer calls, and roleMutex is only taken after it.
  // `away` is the loader thread's absence and `busy` the engine's state at its last
  // let-go: the loader stores away then loads busy, a holder letting go stores busy then
  // loads away, so at least one of them sees the other and arms. `away` is set without
  // roleMutex (after `awaySince`) and cleared with it held, so a check made under the lock
  // after the loader thread came back sees it cleared.
  // Its kernel timer is not disarmed when the loader thread comes back, and is set again
  // only after it has fired: an earlier absence's instant stays, so a completion that hands
  // work on costs no timer call while requests follow each other. It can fire early, never
  // late: the stand-by thread then sets it for the current absence, if that needs it; idle,
  // it fires once more and finds nothing to do.
  bool watchdogNeeded GUARDED_BY(roleMutex) = false;  // by the current absence
  bool watchdogArmed GUARDED_BY(roleMutex) = false;   // set and not yet fired
  std::atomic<std::int64_t> awaySince{0};             // steady-clock nanoseconds
  std::atomic<bool> away{false};
  std::atomic<bool> busy{false};
  // The loader thread waits for the engine (woken, say, by an answer that a poster holding
  // the engine may be reading already): it takes the engine next, and what is kept for
  // after a turn then runs on it without a thread of its own woken.
  std::atomic<bool> loaderWaiting{false};

  // Engine state: touched only with `engine` held.
  std::vector<Pool::State*> pools GUARDED_BY(engine);
  struct RunningTransfer {
    std::shared_ptr<Transfer> transfer;
    Pool::Limits::Hosts::value_type* host;
  };
  // By easy handle, which a finished transfer's message names.
  using Running = std::unordered_map<CURL*, RunningTransfer>;
  Running running GUARDED_BY(engine);
  // Nodes of `running` kept for the next transfers: none allocates its own.
  std::vector<Running::node_type> spareRunning GUARDED_BY(engine);
  std::deque<SocketEntry> entries GUARDED_BY(engine);  // the slots; addresses stay
  // By descriptor number: sockets libcurl opened through onOpenSocket and has not closed.
  std::vector<bool> opened GUARDED_BY(engine);
  std::atomic<bool> unheardClose{false};
  std::vector<std::uint32_t> freeSlots GUARDED_BY(engine);
  std::vector<Loader::Work> turnEnd GUARDED_BY(engine);
  std::vector<Loader::AfterTurnWork> afterTurn GUARDED_BY(engine);
  // The batches being run, kept with their storage: swapped with `posted` and `turnEnd`,
  // so neither allocates again for the next turn's work.
  std::vector<Loader::Work> postedBatch GUARDED_BY(engine);
  std::vector<Loader::Work> turnEndBatch GUARDED_BY(engine);
  struct Deadline {
    Clock::time_point when;
    std::weak_ptr<Transfer> transfer;
    bool operator>(const Deadline& o) const { return when > o.when; }
  };
  struct Deadlines : std::priority_queue<Deadline, std::vector<Deadline>, std::greater<Deadline>> {
    // Drops the entries of transfers that have ended, which would otherwise stay until
    // their instant (a minute for the usual idle time-out) and keep the transfers' memory.
    void compact();
    // Stale entries tolerated before the first compaction.
    static constexpr std::size_t kSlack = 256;
    std::size_t compactAt = kSlack;
  };
  Deadlines deadlines GUARDED_BY(engine);
  std::optional<std::chrono::steady_clock::time_point> armedAt GUARDED_BY(engine);
  bool sooner GUARDED_BY(engine) = false;
  std::atomic<bool> clockChanged{false};  // set by the clock's subscriber, any thread

  // The loader thread; the stand-by thread.
  void run();
  void standBy();
  // One wait on the epoll set and the turn it brings; swaps what waits for afterTurn into
  // `work` (empty when called; its storage goes back for the next turns). The wait sleeps at
  // once: an answer is a server's turn-around away (tens of microseconds even over loopback),
  // and polling for it only takes processor time from the thread sending the next request.
  void serveOnce(std::vector<Loader::AfterTurnWork>& work);
  // The loader thread, engine free: runs what a turn left for it, under the watchdog.
  void runAfterTurn(std::vector<Loader::AfterTurnWork>& work);
  void wake();
  void takeEngine() ACQUIRE(engine);
  // Runs posted work, due timers and deadlines until nothing is left (engine held).
  void drive() REQUIRES(engine);
  // A poster that took the engine: drives it and lets go.
  void driveHere() RELEASE(engine);
  void runPosted() REQUIRES(engine);
  // The steady-clock instant the engine next needs a turn, or nullopt.
  std::optional<std::chrono::steady_clock::time_point> nextTurn() const REQUIRES(engine);
  void socketEvent(SocketEntry& entry, std::uint32_t events) REQUIRES(engine);
  void parkedEvent(SocketEntry& entry) REQUIRES(engine);
  // Takes the entry out of the epoll set if its number still holds its socket.
  void unregister(SocketEntry& entry);
  SocketEntry* makeEntry(Pool::State* pool, curl_socket_t fd, std::optional<SocketIdentity> identity) REQUIRES(engine);
  void retire(SocketEntry* entry) REQUIRES(engine);
  // The live entry an event's data names, or nullptr for a stale registration.
  SocketEntry* entryFor(std::uint64_t tag) REQUIRES(engine);
  // The parked entry of the socket libcurl asks about again, or nullptr.
  SocketEntry* unpark(Pool::State& pool, curl_socket_t fd) REQUIRES(engine);
  void checkCurlTimers() REQUIRES(engine);
  void checkDeadlines() REQUIRES(engine);
  void readInfo(Pool::State& pool) REQUIRES(engine);
  // Sets the kernel timer for the next turn, when that is sooner than it fires now.
  void armTimer() REQUIRES(engine);
  // Letting go of the engine: arms the next turn's timer, and the watchdog if the engine
  // has work while the loader thread is away.
  void letGo() REQUIRES(engine);
  void armWatchdog() REQUIRES(roleMutex);
  void add(const std::shared_ptr<Transfer>& transfer, Pool::Limits::Hosts::value_type& host) REQUIRES(engine);
  // Takes a transfer out of `running`.
  RunningTransfer takeRunning(Running::iterator it) REQUIRES(engine);
  void releaseSlot(Pool::Limits& pool, Pool::Limits::Hosts::value_type& host) REQUIRES(engine);
  void openPool(Pool::State* state) REQUIRES(engine);
  void retirePool(Pool::State* state) REQUIRES(engine);

  static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void* socketp);
  static int onTimer(CURLM*, long timeoutMs, void* userp);
  static curl_socket_t onOpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address);
  // Sets a handle's socket callbacks (after its making, or a reset), for the pool's sockets.
  static void watchSockets(Pool::State& pool, CURL* easy);
  static int onCloseSocket(void* clientp, curl_socket_t fd);
  static void onShareLock(CURL*, curl_lock_data data, curl_lock_access, void* userp);
  static void onShareUnlock(CURL*, curl_lock_data data, void* userp);
};

namespace {

Loader::Impl* theImpl = nullptr;

// libcurl's global setup (and OpenSSL's under it) runs as the program starts, on its first
// thread. Left to the first request, it could run on a worker while the process exits, after
// OpenSSL has been torn down, and crash there.
const bool curlReady = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;

// Spins for the engine before sleeping on it: a few microseconds at most, and fewer while
// spins keep ending without it; never so few that a holder about to let go is missed (and
// with it the chance to restore the whole spin).
constexpr int kEngineSpins = 256;
constexpr int kLeastEngineSpins = 64;

// Hosts a pool remembers while no request to them runs.
constexpr std::size_t kIdleHostsKept = 32;

// Bookkeeping nodes of finished transfers kept for new ones.
constexpr std::size_t kSpareRunningNodes = 256;

// How long the stand-by thread waits, spinning, for the loader thread to start the item it is
// handing on before it sleeps on it.
constexpr auto kSpinFor = std::chrono::microseconds(5);

// Longer than this, a client's code run on the loader thread has the stand-by thread serve.
constexpr auto kAwayLimit = std::chrono::milliseconds(1);

thread_local bool tlsLoaderThread = false;
// Set while the thread holds the engine for a turn of its own (serveOnce): only then does
// the loader thread run what is kept for after the turn. The loader thread also drives the
// engine in a post() of its own (from a client's code, or as what it ran lets go of a pool),
// and nothing runs work kept there until its next wake-up.
thread_local bool tlsServingTurn = false;
// Set while the loader thread runs a client's code after a turn, and the work that code
// handed on (asyncAfterClientCode).
thread_local bool tlsInClientCode = false;

// A TLS write to a peer that has gone raises SIGPIPE on the writing thread; blocked here,
// the write fails with EPIPE instead of ending the process.
void startThread(const char* name, void (Loader::Impl::*body)(), Loader::Impl* impl) {
  dispatch::startThread("ns::loading::Loader", [name, body, impl] {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    pthread_setname_np(pthread_self(), name);
    (impl->*body)();
  });
}

// Sets a one-shot kernel timer: `at` from now, or at that instant of the monotonic clock.
void setTimer(int fd, std::chrono::nanoseconds at, bool absolute = false) {
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(at.count() / 1000000000);
  spec.it_value.tv_nsec = static_cast<long>(at.count() % 1000000000);
  ::timerfd_settime(fd, absolute ? TFD_TIMER_ABSTIME : 0, &spec, nullptr);
}

}  // namespace

// ---- libcurl's callbacks ----

int Loader::Impl::onSocket(CURL*, curl_socket_t fd, int what, void* userp, void* socketp) {
  auto* pool = static_cast<Pool::State*>(userp);
  auto* entry = static_cast<SocketEntry*>(socketp);
  Impl* impl = theImpl;
  impl->engine.assertHeld();  // libcurl calls back from inside a call the engine's holder made
  if (what == CURL_POLL_REMOVE) {
    if (!entry) return 0;
    // libcurl forgets the socket right after this call, and the entry assigned to it.
    // Only a socket waiting to read is parked: one waiting to write would report at once.
    if (entry->registered && entry->events == EPOLLIN && entry->identity) {
      if (static_cast<std::size_t>(fd) >= pool->parked.size()) pool->parked.resize(static_cast<std::size_t>(fd) + 1);
      SocketEntry*& place = pool->parked[static_cast<std::size_t>(fd)];
      if (place) impl->retire(place);  // its socket is gone: the number is this one's now
      place = entry;
      entry->parked = true;
      return 0;
    }
    impl->unregister(*entry);
    impl->retire(entry);
    return 0;
  }
  // Should a libcurl keep an entry past the socket's removal, a retired or parked one is
  // looked up again.
  if (entry && (!entry->live || entry->parked || entry->fd != fd || entry->pool != pool)) entry = nullptr;
  if (!entry) {
    entry = impl->unpark(*pool, fd);
    if (!entry) {
      entry = impl->makeEntry(pool, fd, identify(fd));
      entry->heard = static_cast<std::size_t>(fd) < impl->opened.size() && impl->opened[static_cast<std::size_t>(fd)];
    }
    curl_multi_assign(pool->multi, fd, entry);
  }
  epoll_event ev{};
  ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  ev.data.u64 = tagOf(*entry);
  if (entry->registered) {
    if (ev.events != entry->events) ::epoll_ctl(impl->epollFd, EPOLL_CTL_MOD, fd, &ev);
  } else {
    // A descriptor number libcurl reuses may still be in the set from a socket it closed
    // without telling (it tells before closing, but be safe).
    if (::epoll_ctl(impl->epollFd, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST)
      ::epoll_ctl(impl->epollFd, EPOLL_CTL_MOD, fd, &ev);
    entry->registered = true;
  }
  entry->events = ev.events;
  return 0;
}

void Loader::Impl::unregister(SocketEntry& entry) {
  // A socket libcurl already closed has left the set by itself.
  if (entry.registered && (!entry.identity || identify(entry.fd) == entry.identity))
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, entry.fd, nullptr);
  entry.registered = false;
}

SocketEntry* Loader::Impl::makeEntry(Pool::State* pool, curl_socket_t fd, std::optional<SocketIdentity> identity) {
  SocketEntry* entry;
  if (freeSlots.empty()) {
    entry = &entries.emplace_back();
    entry->slot = static_cast<std::uint32_t>(entries.size() - 1);
  } else {
    entry = &entries[freeSlots.back()];
    freeSlots.pop_back();
  }
  entry->pool = pool;
  entry->fd = fd;
  entry->identity = identity;
  entry->heard = false;
  entry->events = 0;
  entry->registered = entry->parked = false;
  entry->live = true;
  return entry;
}

void Loader::Impl::retire(SocketEntry* entry) {
  entry->live = false;
  ++entry->generation;
  freeSlots.push_back(entry->slot);
}

SocketEntry* Loader::Impl::entryFor(std::uint64_t tag) {
  const auto slot = static_cast<std::size_t>(tag >> 32);
  if (slot >= entries.size()) return nullptr;
  SocketEntry& entry = entries[slot];
  return entry.live && entry.generation == static_cast<std::uint32_t>(tag) ? &entry : nullptr;
}

SocketEntry* Loader::Impl::unpark(Pool::State& pool, curl_socket_t fd) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= pool.parked.size()) return nullptr;
  SocketEntry* entry = std::exchange(pool.parked[static_cast<std::size_t>(fd)], nullptr);
  if (!entry) return nullptr;
  if (entry->heard && !unheardClose.load(std::memory_order_relaxed)) {
    entry->parked = false;
    return entry;
  }
  const auto now = identify(fd);
  if (!now || now != entry->identity) {
    // libcurl closed the parked socket (which left the set with it) and this is a new one.
    retire(entry);
    SocketEntry* fresh = makeEntry(&pool, fd, now);
    fresh->heard = static_cast<std::size_t>(fd) < opened.size() && opened[static_cast<std::size_t>(fd)];
    return fresh;
  }
  entry->parked = false;
  return entry;
}

void Loader::Impl::parkedEvent(SocketEntry& entry) {
  // The server closed the idle connection, or sent what it should not have: libcurl finds
  // out when it next uses the connection; until then the socket must not report again.
  unregister(entry);
}

int Loader::Impl::onTimer(CURLM*, long timeoutMs, void* userp) {
  auto* pool = static_cast<Pool::State*>(userp);
  if (timeoutMs < 0) {
    pool->curlDeadline.reset();
    return 0;
  }
  pool->curlDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  Impl* impl = theImpl;
  impl->engine.assertHeld();  // libcurl calls back from inside a call the engine's holder made
  if (!impl->armedAt || *pool->curlDeadline < *impl->armedAt) impl->sooner = true;
  return 0;
}

curl_socket_t Loader::Impl::onOpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  Impl* impl = theImpl;
  if (fd < 0) return CURL_SOCKET_BAD;
  if (impl->driver.load() == std::this_thread::get_id()) {
    impl->engine.assertHeld();
    if (static_cast<std::size_t>(fd) >= impl->opened.size()) impl->opened.resize(static_cast<std::size_t>(fd) + 1);
    impl->opened[static_cast<std::size_t>(fd)] = true;
  }
  return fd;
}

void Loader::Impl::watchSockets(Pool::State& pool, CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpenSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::onCloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &pool);
}

int Loader::Impl::onCloseSocket(void* clientp, curl_socket_t fd) {
  Impl* impl = theImpl;
  if (impl->driver.load() != std::this_thread::get_id()) {
    // Not within a call the engine's holder made: parked entries can no longer be trusted
    // without a look at their socket.
    impl->unheardClose.store(true);
    return ::close(fd);
  }
  impl->engine.assertHeld();
  const auto at = static_cast<std::size_t>(fd);
  if (at < impl->opened.size()) impl->opened[at] = false;
  auto* pool = static_cast<Pool::State*>(clientp);
  if (pool && at < pool->parked.size()) {
    if (SocketEntry* entry = std::exchange(pool->parked[at], nullptr)) {
      // Still this socket: it leaves the set now, whoever else may hold it.
      if (entry->registered) ::epoll_ctl(impl->epollFd, EPOLL_CTL_DEL, fd, nullptr);
      entry->registered = false;
      impl->retire(entry);
    }
  }
  return ::close(fd);
}

// The DNS cache needs no lock: it is only touched with the engine held. libcurl takes and
// lets go of the share's lock in two calls, which the analysis cannot pair.
void Loader::Impl::onShareLock(CURL*, curl_lock_data data, curl_lock_access, void* userp) NO_THREAD_SAFETY_ANALYSIS {
  if (data == CURL_LOCK_DATA_SHARE) static_cast<Pool::State*>(userp)->shareMutex.lock();
}

void Loader::Impl::onShareUnlock(CURL*, curl_lock_data data, void* userp) NO_THREAD_SAFETY_ANALYSIS {
  if (data == CURL_LOCK_DATA_SHARE) static_cast<Pool::State*>(userp)->shareMutex.unlock();
}

// ---- pools ----

void Loader::Impl::openPool(Pool::State* state) {
  state->share = curl_share_init();
  curl_share_setopt(state->share, CURLSHOPT_LOCKFUNC, &Impl::onShareLock);
  curl_share_setopt(state->share, CURLSHOPT_UNLOCKFUNC, &Impl::onShareUnlock);
  curl_share_setopt(state->share, CURLSHOPT_USERDATA, state);
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  state->multi = curl_multi_init();
  curl_multi_setopt(state->multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
  curl_multi_setopt(state->multi, CURLMOPT_SOCKETDATA, state);
  curl_multi_setopt(state->multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
  curl_multi_setopt(state->multi, CURLMOPT_TIMERDATA, state);
  // libcurl's default keeps four idle connections per handle in the multi, which shrinks as
  // finished transfers leave it: the last of a burst of transfers would close the others'
  // connections, and the next burst would connect again.
  curl_multi_setopt(state->multi, CURLMOPT_MAXCONNECTS, std::max(kIdleConnections, 2 * state->maxPerHost));
  pools.push_back(state);
}

void Loader::Impl::retirePool(Pool::State* state) {
  std::erase(pools, state);
  // Loads hold their pool, so none runs here any more; idle connections close now, and
  // their sockets leave the epoll set with them.
  for (const Pool::State::SpareEasy& spare : state->spareEasy) curl_easy_cleanup(spare.easy);
  if (state->multi) curl_multi_cleanup(state->multi);
  // Loads clean up a handle they still hold before they let go of their pool, so none uses
  // the share now; should one still, the share stays, and the state with its lock.
  const bool shareInUse = state->share && curl_share_cleanup(state->share) == CURLSHE_IN_USE;
  for (SocketEntry* entry : state->parked)
    if (entry) retire(entry);
  if (!shareInUse) delete state;
}

Pool::Pool(long maxPerHost, std::shared_ptr<State> state)
    : maxPerHost_(maxPerHost), state_(std::move(state)), limits_(new Limits()) {
  limits_->maxPerHost = maxPerHost_;
}

Pool::~Pool() {
  Limits* limits = limits_;
  Loader::shared().post([limits] {
    theImpl->engine.assertHeld();
    delete limits;
  });
}

std::shared_ptr<Pool> Pool::make(long maxPerHost) {
  if (maxPerHost <= 0) maxPerHost = 1;
  // The connections go with the last pool on them.
  std::shared_ptr<State> state(new State(), [](State* gone) {
    Loader::shared().post([gone] {
      theImpl->engine.assertHeld();
      theImpl->retirePool(gone);
    });
  });
  state->maxPerHost = maxPerHost;
  // The libcurl handles are made by the first transfer (takeEasyHandle): a session made per
  // request keeps a pool for https it may never use.
  return std::shared_ptr<Pool>(new Pool(maxPerHost, std::move(state)));
}

std::shared_ptr<Pool> Pool::sharing(const Pool& connectionsOf) {
  return std::shared_ptr<Pool>(new Pool(connectionsOf.maxPerHost_, connectionsOf.state_));
}

const std::shared_ptr<Pool>& Pool::shared() {
  static const auto* pool = new std::shared_ptr<Pool>(make(6));
  return *pool;
}

// ---- the loader ----

Loader& Loader::shared() {
  static Loader* loader = new Loader();
  return *loader;
}

Loader::Loader() : impl_(new Impl()) {
  theImpl = impl_;
  if (!curlReady) curl_global_init(CURL_GLOBAL_ALL);
  impl_->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  ::epoll_ctl(impl_->epollFd, EPOLL_CTL_ADD, impl_->wakeFd, &ev);
  impl_->timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  ev.data.u64 = kTimerTag;
  ::epoll_ctl(impl_->epollFd, EPOLL_CTL_ADD, impl_->timerFd, &ev);
  impl_->watchdogFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  impl_->engineSpins.store(kEngineSpins);
  // Deadlines on the manual clock move only when a test advances it.
  Clock::subscribe([impl = impl_] {
    impl->clockChanged.store(true);
    impl->wake();
  });
  startThread("ns.urlloader", &Impl::run, impl_);
  startThread("ns.urlloader.2", &Impl::standBy, impl_);
}

// Work runs on the posting thread when the engine is free and has no transfer to serve: a
// request goes out, or an answer takes effect, without waking the loader thread. Otherwise
// the engine's holder (or the loader thread, woken) runs it, in the order posted.
void Loader::post(Work fn) {
  // The engine free, the work posted before this and this are taken in the same look that
  // adds this (runPosted finds the batch taken).
  if (!impl_->busy.load(std::memory_order_relaxed) && !isCurrent() && impl_->engine.try_lock()) {
    {
      dispatch::MutexLock lock(impl_->mutex);
      DCHECK(impl_->postedBatch.empty());
      impl_->postedBatch.swap(impl_->posted);
      impl_->postedBatch.push_back(std::move(fn));
      impl_->anyPosted.store(false, std::memory_order_relaxed);
      impl_->letting.store(false, std::memory_order_relaxed);
    }
    impl_->driveHere();
    return;
  }
  bool letting;
  {
    dispatch::MutexLock lock(impl_->mutex);
    impl_->posted.push_back(std::move(fn));
    impl_->anyPosted.store(true, std::memory_order_relaxed);
    letting = impl_->letting.load(std::memory_order_relaxed);
  }
  if (!letting || isCurrent()) return;  // the holder runs it before it lets go
  // While transfers run, the loader thread is there to serve them: a burst of posts (tasks
  // started one after another) goes to it in one batch, and the poster does not hold the
  // engine against the replies arriving meanwhile. The loader thread away in a client's
  // code, or no transfer running, the poster runs the work itself at once.
  if ((impl_->busy.load(std::memory_order_relaxed) && !impl_->away.load(std::memory_order_relaxed)) ||
      !impl_->engine.try_lock()) {
    impl_->wake();
    return;
  }
  impl_->driveHere();
}

bool Loader::isCurrent() const { return std::this_thread::get_id() == impl_->driver.load(); }

void* Loader::takeEasyHandle(Pool& pool, bool& configured) {
  DCHECK(isCurrent());
  impl_->engine.assertHeld();
  if (!pool.state_->multi) impl_->openPool(pool.state_.get());
  std::vector<Pool::State::SpareEasy>& spares = pool.state_->spareEasy;
  if (spares.empty()) {
    configured = false;
    CURL* easy = curl_easy_init();
    // A reset keeps the share.
    curl_easy_setopt(easy, CURLOPT_SHARE, pool.state_->share);
    Impl::watchSockets(*pool.state_, easy);
    return easy;
  }
  const Pool::State::SpareEasy spare = spares.back();
  spares.pop_back();
  configured = spare.configured;
  return spare.easy;
}

void Loader::resetEasyHandle(Pool& pool, void* easy) {
  DCHECK(isCurrent());
  curl_easy_reset(static_cast<CURL*>(easy));
  Impl::watchSockets(*pool.state_, static_cast<CURL*>(easy));
}

void Loader::giveBackEasyHandle(Pool& pool, void* easy, bool configured) {
  DCHECK(isCurrent());
  const auto keep = static_cast<std::size_t>(std::clamp(pool.maxPerHost(), kSpareHandles, kMostSpareHandles));
  std::vector<Pool::State::SpareEasy>& spares = pool.state_->spareEasy;
  if (spares.size() >= keep) {
    curl_easy_cleanup(static_cast<CURL*>(easy));
    return;
  }
  if (!configured) resetEasyHandle(pool, easy);
  spares.push_back({static_cast<CURL*>(easy), configured});
}

bool Loader::afterTurn(AfterTurnWork fn) {
  DCHECK(isCurrent());
  impl_->engine.assertHeld();
  const bool loaderTurn = tlsLoaderThread && tlsServingTurn;
  // Set only between the loader thread's wake-up and its taking the engine, which this
  // thread holds: the loader thread's turn comes next.
  const bool loaderNext = !tlsLoaderThread && impl_->loaderWaiting.load(std::memory_order_relaxed);
  if (!loaderTurn && !loaderNext) return false;
  impl_->afterTurn.push_back(std::move(fn));
  return true;
}

bool Loader::asyncAfterClientCode(const dispatch::Queue& queue, std::function<void()>& fn) {
  if (!tlsInClientCode) return false;
  Impl* impl = theImpl;
  dispatch::MutexLock lock(impl->roleMutex);
  // Past the limit already: the caller submits it, as what was kept before has been.
  if (impl->standbyServing) return false;
  impl->handedOn.push_back({queue, std::move(fn)});
  // The client's code may yet wait for what it handed on: should it stay past the limit, the
  // stand-by thread submits that work.
  impl->armWatchdog();
  return true;
}

void Loader::atTurnEnd(Work fn) {
  DCHECK(isCurrent());
  impl_->engine.assertHeld();
  impl_->turnEnd.push_back(std::move(fn));
}

void Loader::start(const std::shared_ptr<Transfer>& transfer) {
  DCHECK(isCurrent());
  impl_->engine.assertHeld();
  Pool::Limits& pool = *transfer->pool()->limits_;
  auto& host = *pool.hosts.try_emplace(transfer->hostKey()).first;
  if (host.second.running >= pool.maxPerHost) {
    host.second.waiting.push_back(transfer);
    return;
  }
  ++host.second.running;
  impl_->add(transfer, host);
}

void Loader::stop(Transfer& transfer) {
  DCHECK(isCurrent());
  impl_->engine.assertHeld();
  const Pool& owner = *transfer.pool();
  Pool::Limits& pool = *owner.limits_;
  CURL* easy = transfer.easyHandle();
  auto it = easy ? impl_->running.find(easy) : impl_->running.end();
  if (it != impl_->running.end()) {
    DCHECK(it->second.transfer.get() == &transfer);
    const Impl::RunningTransfer keep = impl_->takeRunning(it);
    curl_multi_remove_handle(owner.state_->multi, easy);
    impl_->releaseSlot(pool, *keep.host);
    return;
  }
  auto hostIt = pool.hosts.find(transfer.hostKey());
  if (hostIt == pool.hosts.end()) return;
  std::erase_if(hostIt->second.waiting, [&](const std::weak_ptr<Transfer>& w) {
    auto t = w.lock();
    return !t || t.get() == &transfer;
  });
}

void Loader::deadlineChanged(const std::shared_ptr<Transfer>& transfer) {
  DCHECK(isCurrent());
  impl_->engine.assertHeld();
  if (auto when = transfer->deadline()) {
    impl_->deadlines.push({*when, transfer});
    impl_->sooner = true;
  }
  if (impl_->deadlines.size() > impl_->deadlines.compactAt) impl_->deadlines.compact();
  // A new earliest deadline needs nothing more: the engine's holder arms the timer for it
  // when it lets go.
}

void Loader::Impl::add(const std::shared_ptr<Transfer>& transfer, Pool::Limits::Hosts::value_type& host) {
  CURL* easy = transfer->easyHandle();
  if (spareRunning.empty()) {
    running.emplace(easy, RunningTransfer{transfer, &host});
  } else {
    Running::node_type node = std::move(spareRunning.back());
    spareRunning.pop_back();
    node.key() = easy;
    node.mapped() = RunningTransfer{transfer, &host};
    running.insert(std::move(node));
  }
  Pool::State& pool = *transfer->pool()->state_;
  curl_multi_add_handle(pool.multi, easy);
  transfer->transferDidStart();
}

void Loader::Impl::releaseSlot(Pool::Limits& pool, Pool::Limits::Hosts::value_type& entry) {
  Pool::Limits::Host& host = entry.second;
  --host.running;
  while (!host.waiting.empty() && host.running < pool.maxPerHost) {
    std::shared_ptr<Transfer> next = host.waiting.front().lock();
    host.waiting.pop_front();
    if (!next) continue;
    ++host.running;
    add(next, entry);
  }
  // An idle host keeps its entry (a request to it would make the entry and its queue again)
  // while the pool talks to few hosts.
  if (host.running == 0 && host.waiting.empty() && pool.hosts.size() > kIdleHostsKept)
    pool.hosts.erase(pool.hosts.find(entry.first));
}

void Loader::Impl::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wakeFd, &one, sizeof one);
}

void Loader::Impl::runPosted() {
  letting.store(false, std::memory_order_relaxed);
  if (postedBatch.empty()) {  // else post() took it, with the engine
    if (!anyPosted.load(std::memory_order_relaxed)) return;
    dispatch::MutexLock lock(mutex);
    postedBatch.swap(posted);
    anyPosted.store(false, std::memory_order_relaxed);
  }
  for (auto& fn : postedBatch) {
    try {
      fn();
    } catch (...) {
      exceptionEscaped("ns::loading::Loader", "posted work");
    }
  }
  postedBatch.clear();
}

void Loader::Impl::driveHere() {
  driver = std::this_thread::get_id();
  driverCpu.store(::sched_getcpu(), std::memory_order_relaxed);
  drive();
  letGo();
  driver = std::thread::id();
  engine.unlock();
}

void Loader::Impl::drive() {
  for (;;) {
    runPosted();
    checkCurlTimers();
    checkDeadlines();
    turnEndBatch.swap(turnEnd);
    for (auto& fn : turnEndBatch) {
      try {
        fn();
      } catch (...) {
        exceptionEscaped("ns::loading::Loader", "work at the end of a turn");
      }
    }
    turnEndBatch.clear();
    dispatch::MutexLock lock(mutex);
    if (posted.empty() && turnEnd.empty()) {
      letting.store(true, std::memory_order_relaxed);
      return;
    }
  }
}

void Loader::Impl::socketEvent(SocketEntry& entry, std::uint32_t events) {
  int flags = 0;
  if (events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) flags |= CURL_CSELECT_IN;
  if (events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
  if (events & EPOLLERR) flags |= CURL_CSELECT_ERR;
  int stillRunning = 0;
  curl_multi_socket_action(entry.pool->multi, entry.fd, flags, &stillRunning);
  readInfo(*entry.pool);
}

Loader::Impl::RunningTransfer Loader::Impl::takeRunning(Running::iterator it) {
  Running::node_type node = running.extract(it);
  RunningTransfer taken = std::move(node.mapped());
  if (spareRunning.size() < kSpareRunningNodes) spareRunning.push_back(std::move(node));
  return taken;
}

void Loader::Impl::checkCurlTimers() {
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < pools.size(); ++i) {
    Pool::State* pool = pools[i];
    if (!pool->curlDeadline || *pool->curlDeadline > now) continue;
    pool->curlDeadline.reset();
    int stillRunning = 0;
    curl_multi_socket_action(pool->multi, CURL_SOCKET_TIMEOUT, 0, &stillRunning);
    // libcurl reports its earliest timer only when that changes, and reports it in whole
    // milliseconds rounded down: a turn taken for it may come before libcurl counts it due,
    // and then nothing tells again of the timer, still pending, that the turn did not
    // serve (the transfers waiting on it would wait for their time-outs). Asked again.
    if (!pool->curlDeadline) {
      long timeoutMs = -1;
      curl_multi_timeout(pool->multi, &timeoutMs);
      if (timeoutMs >= 0) {
        pool->curlDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        if (!armedAt || *pool->curlDeadline < *armedAt) sooner = true;
      }
    }
    readInfo(*pool);
  }
}

void Loader::Impl::readInfo(Pool::State& pool) {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(pool.multi, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode result = msg->data.result;
    auto it = running.find(easy);
    if (it == running.end()) {
      curl_multi_remove_handle(pool.multi, easy);
      continue;
    }
    const RunningTransfer taken = takeRunning(it);
    curl_multi_remove_handle(pool.multi, easy);
    releaseSlot(*taken.transfer->pool()->limits_, *taken.host);
    try {
      taken.transfer->transferDidComplete(result);
    } catch (...) {
      exceptionEscaped("ns::loading::Loader", "a transfer's completion");
    }
  }
}

void Loader::Impl::checkDeadlines() {
  if (deadlines.empty()) return;
  const Clock::time_point now = Clock::now();
  while (!deadlines.empty() && deadlines.top().when <= now) {
    std::shared_ptr<Transfer> transfer = deadlines.top().transfer.lock();
    deadlines.pop();
    if (!transfer) continue;
    const auto when = transfer->deadline();
    if (!when) continue;
    if (*when <= now) {
      try {
        transfer->deadlineDidPass();
      } catch (...) {
        exceptionEscaped("ns::loading::Loader", "a time-out");
      }
    } else {
      deadlines.push({*when, transfer});
      sooner = true;
    }
  }
}

void Loader::Impl::Deadlines::compact() {
  std::erase_if(c, [](const Deadline& d) { return d.transfer.expired(); });
  std::make_heap(c.begin(), c.end(), comp);
  // Scans stay in proportion to the pushes between them.
  compactAt = std::max(kSlack, 2 * c.size());
}

std::optional<std::chrono::steady_clock::time_point> Loader::Impl::nextTurn() const {
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const Pool::State* pool : pools)
    if (pool->curlDeadline && (!next || *pool->curlDeadline < *next)) next = pool->curlDeadline;
  // With the manual clock, process-clock deadlines are checked when the clock moves.
  if (!deadlines.empty() && !Clock::isManual()) {
    // As real time: the process clock runs ahead of the kernel's once a manual clock that
    // was advanced has been taken away.
    const auto when = std::chrono::steady_clock::now() + (deadlines.top().when - Clock::now());
    if (!next || when < *next) next = when;
  }
  return next;
}

void Loader::Impl::armTimer() {
  if (armedAt && !sooner && !(clockChanged.load(std::memory_order_relaxed) && clockChanged.exchange(false))) return;
  sooner = false;
  const auto next = nextTurn();
  if (!next || (armedAt && *armedAt <= *next)) return;
  armedAt = next;
  // steady_clock is the kernel's monotonic clock; an instant already past fires at once (zero
  // would disarm the timer).
  setTimer(timerFd,
           std::max(std::chrono::nanoseconds(1),
                    std::chrono::duration_cast<std::chrono::nanoseconds>(next->time_since_epoch())),
           true);
}

void Loader::Impl::letGo() {
  armTimer();
  // Without transfers the engine's timer only serves stale deadlines and libcurl's
  // housekeeping, which can wait for the loader thread.
  const bool needed = !running.empty();
  busy.store(needed);
  if (!needed || !away.load()) return;
  dispatch::MutexLock lock(roleMutex);
  if (away.load()) armWatchdog();
}

void Loader::Impl::armWatchdog() {
  watchdogNeeded = true;
  // Set for an earlier absence, it fires no later than this one's limit.
  if (watchdogArmed) return;
  watchdogArmed = true;
  setTimer(watchdogFd, std::chrono::nanoseconds(awaySince.load()) + kAwayLimit, true);
}

void Loader::Impl::takeEngine() {
  // A thread that ran its work inline may still hold the engine for a few microseconds
  // after sending a request whose answer is already here: waiting that out beats sleeping
  // in the kernel and being woken.
  // The spin watches the holder's mark rather than the lock, so it does not pull the lock's
  // cache line away from its holder.
  // A holder that was last on this processor cannot let go while this thread spins (it waits
  // for the processor, or was preempted by this wake-up), nor can one that lost its processor
  // to other programs on a crowded machine: spins that end without the engine shorten the
  // next ones, and one that gets it restores them.
  if (tlsLoaderThread) loaderWaiting.store(true, std::memory_order_relaxed);
  if (driver.load(std::memory_order_relaxed) != std::thread::id() &&
      driverCpu.load(std::memory_order_relaxed) != ::sched_getcpu()) {
    const int budget = engineSpins.load(std::memory_order_relaxed);
    int spin = 0;
    while (spin < budget && driver.load(std::memory_order_relaxed) != std::thread::id()) {
      dispatch::cpuRelax();
      ++spin;
    }
    engineSpins.store(spin < budget ? kEngineSpins : std::max(budget / 2, kLeastEngineSpins),
                      std::memory_order_relaxed);
  }
  engine.lock();
  loaderWaiting.store(false, std::memory_order_relaxed);
}

void Loader::Impl::serveOnce(std::vector<Loader::AfterTurnWork>& work) {
  constexpr int kMaxEvents = 64;
  epoll_event events[kMaxEvents];
  const int n = std::max(::epoll_wait(epollFd, events, kMaxEvents, -1), 0);
  takeEngine();
  driver = std::this_thread::get_id();
  driverCpu.store(::sched_getcpu(), std::memory_order_relaxed);
  tlsServingTurn = true;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t tag = events[i].data.u64;
    if (tag == kWakeTag || tag == kTimerTag) {
      std::uint64_t count;
      [[maybe_unused]] const auto r = ::read(tag == kTimerTag ? timerFd : wakeFd, &count, sizeof count);
      if (tag == kTimerTag) armedAt.reset();
      continue;
    }
    SocketEntry* entry = entryFor(tag);
    if (!entry) continue;
    if (entry->parked) {
      parkedEvent(*entry);
      continue;
    }
    socketEvent(*entry, events[i].events);
  }
  drive();
  letGo();
  // The stand-by thread leaves what was kept for the loader thread to it.
  if (tlsLoaderThread) work.swap(afterTurn);
  tlsServingTurn = false;
  driver = std::thread::id();
  engine.unlock();
}

void Loader::Impl::run() {
  tlsLoaderThread = true;
  std::vector<Loader::AfterTurnWork> work;
  for (;;) {
    serveOnce(work);
    if (work.empty()) continue;
    runAfterTurn(work);
    work.clear();
  }
}

void Loader::Impl::runAfterTurn(std::vector<Loader::AfterTurnWork>& work) {
  // The others first: they only hand their work on, and must not wait for the one that
  // runs here.
  for (std::size_t i = 1; i < work.size(); ++i) {
    try {
      work[i](false);
    } catch (...) {
      exceptionEscaped("ns::loading::Loader", "work after a turn");
    }
  }
  awaySince.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count(),
      std::memory_order_relaxed);
  away.store(true);
  if (busy.load()) {
    dispatch::MutexLock lock(roleMutex);
    armWatchdog();
  }
  tlsInClientCode = true;
  try {
    work[0](true);
  } catch (...) {
    exceptionEscaped("ns::loading::Loader", "work after a turn");
  }
  // What the client's code handed on: each runs here, in the order handed on, when its
  // queue can take it now (a worker woken for it would only run it the same), so a finished
  // load's last hops (a serializer, a completion) cost no further thread. Still away: past
  // the limit, the stand-by thread serves the engine and submits what is still waiting.
  for (;;) {
    HandedOn next;
    {
      dispatch::MutexLock lock(roleMutex);
      if (handedOn.empty()) break;
      next = std::move(handedOn.front());
      handedOn.pop_front();
      handingOn.store(kHandingOn, std::memory_order_relaxed);
    }
    try {
      const bool ranHere = next.queue.runHereIfIdle([&] {
        endHandingOn();
        next.fn();
      });
      if (!ranHere) next.queue.async(std::move(next.fn));
    } catch (...) {
      exceptionEscaped("ns::loading::Loader", "work handed on after a turn");
    }
    endHandingOn();
  }
  tlsInClientCode = false;
  dispatch::MutexLock lock(roleMutex);
  away.store(false);
  watchdogNeeded = false;  // the timer stays set: its firing finds nothing to do
  if (standbyServing) {
    wake();  // ends the stand-by thread's wait, and with it its service
    roleChanged.wait(lock, [this]() REQUIRES(roleMutex) { return !standbyServing; });
  }
}

void Loader::Impl::endHandingOn() {
  if (handingOn.exchange(0, std::memory_order_release) == kHandingOnAwaited) dispatch::futexWake(handingOn);
}

void Loader::Impl::awaitHandingOn() {
  // The loader thread is between taking the item and starting it: a moment, unless it has
  // lost its processor, and then the stand-by thread sleeps until it is done.
  if (dispatch::spinFor(kSpinFor, [this] { return handingOn.load(std::memory_order_acquire) == 0; })) return;
  for (std::uint32_t state = handingOn.load(std::memory_order_acquire); state != 0;
       state = handingOn.load(std::memory_order_acquire)) {
    if (state == kHandingOn && !handingOn.compare_exchange_weak(state, kHandingOnAwaited, std::memory_order_acquire))
      continue;
    dispatch::futexWait(handingOn, kHandingOnAwaited);
  }
}

void Loader::Impl::standBy() {
  std::vector<Loader::AfterTurnWork> none;  // afterTurn keeps nothing on this thread
  for (;;) {
    std::uint64_t count;
    if (::read(watchdogFd, &count, sizeof count) < 0) continue;
    std::deque<HandedOn> submit;
    {
      dispatch::MutexLock lock(roleMutex);
      watchdogArmed = false;
      if (!away.load() || !watchdogNeeded) continue;
      // Set for an earlier absence: this one's limit is still ahead.
      if (std::chrono::steady_clock::now().time_since_epoch() <
          std::chrono::nanoseconds(awaySince.load()) + kAwayLimit) {
        armWatchdog();
        continue;
      }
      // Counted as set while the service lasts, so that turns meanwhile do not set it again.
      watchdogArmed = true;
      // What is kept goes out in the order handed on: after the one the loader thread is
      // handing on (a moment that does not wait), and before anything the client's code
      // submits itself once this is set (asyncAfterClientCode then declines, under this lock).
      awaitHandingOn();
      standbyServing = true;
      submit.swap(handedOn);
      for (HandedOn& next : submit) {
        try {
          next.queue.async(std::move(next.fn));
        } catch (...) {
          exceptionEscaped("ns::loading::Loader", "work handed on after a turn");
        }
      }
    }
    submit.clear();  // what the work held goes outside the lock
    for (;;) {
      // Not the loader thread: whatever its turns leave for afterTurn goes the usual way.
      serveOnce(none);
      DCHECK(none.empty());
      dispatch::MutexLock lock(roleMutex);
      if (!away.load()) {
        standbyServing = false;
        watchdogArmed = false;
        roleChanged.notifyAll();
        break;
      }
    }
  }
}

}  // namespace ns::loading
