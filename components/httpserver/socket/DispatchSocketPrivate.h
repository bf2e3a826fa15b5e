#pragma once

// What the files that implement DispatchSocket share: its state and steps (the socket's
// implementation), its configuration bits, and the templates that run work on the socket
// queue and call the delegate.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "dispatch/Clock.h"
#include "dispatch/LastAct.h"
#include "dispatch/Mutex.h"
#include "dispatch/QueueChecker.h"
#include "dispatch/Source.h"
#include "dispatch/Task.h"
#include "httpserver/socket/DispatchFifo.h"
#include "httpserver/socket/DispatchSocket.h"

namespace sec {
class Trust;
}  // namespace sec

class DispatchSocketPreBuffer;
struct DispatchSocketInterfaceAddresses;
struct DispatchReadPacket;
struct DispatchWritePacket;

namespace dispatchsocket {

enum Flags : std::uint32_t {
  kStarted = 1 << 0,
  kConnected = 1 << 1,
  kForbidReadsWrites = 1 << 2,
  kReadsPaused = 1 << 3,
  kWritesPaused = 1 << 4,
  kDisconnectAfterReads = 1 << 5,
  kDisconnectAfterWrites = 1 << 6,
  kSocketCanAcceptBytes = 1 << 7,
  kReadSourceSuspended = 1 << 8,
  kWriteSourceSuspended = 1 << 9,
  kQueuedTLS = 1 << 10,
  kStartingReadTLS = 1 << 11,
  kStartingWriteTLS = 1 << 12,
  kSocketSecure = 1 << 13,
  kSocketHasReadEOF = 1 << 14,
  kReadStreamClosed = 1 << 15,
  // TLS runs with certificate relaxing settings (set when it starts; usingCFStreamForTLS
  // answers it once secure).
  kUsingCFStreamForTLS = 1 << 17,
};

enum Config : std::uint16_t {
  kIPv4Disabled = 1 << 0,
  kIPv6Disabled = 1 << 1,
  kPreferIPv6 = 1 << 2,
  kAllowHalfDuplexConnection = 1 << 3,
};

constexpr std::size_t kPreBufferCapacity = 4096;
// What an unmeasured event is taken to hold: small messages fit in one read, and the
// read-ahead buffer does not grow for them.
constexpr std::uint64_t kReadGuess = kPreBufferCapacity;

constexpr dispatch::Clock::time_point kNoDeadline = dispatch::Clock::time_point::max();

// How long the notice of a write made by writeDataThenRead may wait for the read's result,
// to reach the delegate in the same turn of its queue, when the peer stays quiet.
constexpr auto kHeldWriteNoticeLimit = std::chrono::milliseconds(50);

// When a request with a time-out in seconds (negative: none) that starts now must end.
inline dispatch::Clock::time_point deadlineFor(double timeout) {
  if (timeout < 0.0) return kNoDeadline;
  return dispatch::Clock::now() +
         std::chrono::duration_cast<dispatch::Clock::duration>(std::chrono::duration<double>(timeout));
}

inline bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Held while a listener trades its reserve descriptor for a client to shed, and while a
// connection makes its sources (each duplicates the descriptor): the lowest free number a
// duplicate takes would otherwise be the one the reserve just gave up, and a listener whose
// reserve is gone can shed no one while every descriptor stays in use.
inline dispatch::Mutex& descriptorLock() {
  static auto* lock = new dispatch::Mutex();
  return *lock;
}

// The socket whose work the calling thread is doing on that socket's queue (its read event,
// or a notice to a delegate on the same queue): the calls back into it from there need no
// look-up of the queue's key, which a queue shared by hundreds of sockets keeps under a lock.
inline thread_local const void* socketInTurn = nullptr;

struct SocketInTurnScope {
  explicit SocketInTurnScope(const void* socket) : saved(socket ? std::exchange(socketInTurn, socket) : socketInTurn) {}
  ~SocketInTurnScope() { socketInTurn = saved; }
  SocketInTurnScope(const SocketInTurnScope&) = delete;
  SocketInTurnScope& operator=(const SocketInTurnScope&) = delete;
  const void* saved;
};

// A packet that has ended, if nothing else holds it and it is no TLS marker, lets go of the
// bytes it refers to (a caller may wait for its buffer to be let go before using it again)
// and is kept as `spare`, for the next one to be made in; what else it holds is overwritten
// then.
template <typename Packet>
void keepAsSpare(std::shared_ptr<Packet>& ended, std::shared_ptr<Packet>& spare) {
  if (ended && ended.use_count() == 1 && !ended->isTLSMarker()) {
    ended->releaseBytes();
    spare = std::move(ended);
  }
  ended.reset();
}

// A packet made of `args`, in `spare` when there is one.
template <typename Packet, typename... Args>
std::shared_ptr<Packet> makeInSpare(std::shared_ptr<Packet>& spare, Args&&... args) {
  if (!spare) return std::make_shared<Packet>(std::forward<Args>(args)...);
  *spare = Packet(std::forward<Args>(args)...);
  return std::move(spare);
}

}  // namespace dispatchsocket

// Everything here runs on the socket queue unless it says otherwise. The public operations
// of the socket come here unchanged; the handles it gives out (to queued work, sources and
// timers) are the socket's own, aliased to this part of it.
class DispatchSocket::Impl {
public:
  Impl(DispatchSocket& owner, std::weak_ptr<DispatchSocketDelegate> delegate, dispatch::Queue delegateQueue,
       dispatch::Queue socketQueue);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Share the socket's life: holding one keeps the socket alive.
  std::shared_ptr<Impl> shared_from_this() { return std::shared_ptr<Impl>(owner_.shared_from_this(), this); }
  std::weak_ptr<Impl> weak_from_this() {
    std::shared_ptr<DispatchSocket> owner = owner_.weak_from_this().lock();
    if (!owner) return {};
    return std::shared_ptr<Impl>(std::move(owner), this);
  }
  // The socket itself, for its delegate; null while it is being destroyed.
  std::shared_ptr<DispatchSocket> owner() { return owner_.weak_from_this().lock(); }

  // ---- The socket's public operations (see DispatchSocket.h) ----
  DelegatePtr delegate();
  void setDelegate(std::weak_ptr<DispatchSocketDelegate> delegate);
  void synchronouslySetDelegate(std::weak_ptr<DispatchSocketDelegate> delegate);
  dispatch::Queue delegateQueue();
  void setDelegateQueue(dispatch::Queue queue);
  void synchronouslySetDelegateQueue(dispatch::Queue queue);
  void getDelegate(DelegatePtr* delegate, dispatch::Queue* delegateQueue);
  void setDelegate(std::weak_ptr<DispatchSocketDelegate> delegate, dispatch::Queue delegateQueue);
  void synchronouslySetDelegate(std::weak_ptr<DispatchSocketDelegate> delegate, dispatch::Queue delegateQueue);
  bool isIPv4Enabled();
  void setIPv4Enabled(bool enabled);
  bool isIPv6Enabled();
  void setIPv6Enabled(bool enabled);
  bool isIPv4PreferredOverIPv6();
  void setPreferIPv4OverIPv6(bool preferred);
  bool autoDisconnectOnClosedReadStream();
  void setAutoDisconnectOnClosedReadStream(bool autoDisconnect);
  void setCallsAreLastActs(bool enabled) { callsAreLastActs_.store(enabled, std::memory_order_relaxed); }
  ns::Value userData();
  void setUserData(ns::Value userData);
  void disconnect();
  void disconnectAfterReading();
  void disconnectAfterWriting();
  void disconnectAfterReadingAndWriting();
  bool isDisconnected();
  bool isConnected();
  bool isIPv4();
  bool isIPv6();
  bool isSecure();
  std::optional<std::string> connectedHost();
  std::uint16_t connectedPort();
  std::optional<std::string> localHost();
  std::uint16_t localPort();
  std::optional<ns::Data> connectedAddress();
  std::optional<ns::Data> localAddress();
  void performBlock(const std::function<void()>& fn);
  int socketFD();
  int socket4FD();
  int socket6FD();
  void markSocketQueueTargetQueue(const dispatch::Queue& queue);
  void unmarkSocketQueueTargetQueue(const dispatch::Queue& queue);
  [[nodiscard]] bool acceptOnPort(std::uint16_t port, ns::Error* error);
  [[nodiscard]] bool acceptOnInterface(const std::optional<std::string>& interface, std::uint16_t port,
                                       ns::Error* error);
  void setAcceptFilter(std::function<bool()> filter);
  [[nodiscard]] bool connectToHost(const std::string& host, std::uint16_t port, ns::Error* error);
  [[nodiscard]] bool connectToHost(const std::string& host, std::uint16_t port, double timeout, ns::Error* error);
  [[nodiscard]] bool connectToHost(const std::string& host, std::uint16_t port,
                                   const std::optional<std::string>& interface, double timeout, ns::Error* error);
  [[nodiscard]] bool connectToAddress(const ns::Data& address, ns::Error* error);
  [[nodiscard]] bool connectToAddress(const ns::Data& address, double timeout, ns::Error* error);
  [[nodiscard]] bool connectToAddress(const ns::Data& address, const std::optional<std::string>& interface,
                                      double timeout, ns::Error* error);
  void readDataWithTimeout(double timeout, long tag);
  void readDataWithTimeout(double timeout, std::shared_ptr<ns::MutableData> buffer, std::uint64_t offset, long tag);
  void readDataWithTimeout(double timeout, std::shared_ptr<ns::MutableData> buffer, std::uint64_t offset,
                           std::uint64_t maxLength, long tag);
  void readDataToLength(std::uint64_t length, double timeout, long tag);
  void readDataToLength(std::uint64_t length, double timeout, std::shared_ptr<ns::MutableData> buffer,
                        std::uint64_t offset, long tag);
  void readDataToData(const ns::Data& data, double timeout, long tag);
  void readDataToData(const ns::Data& data, double timeout, std::shared_ptr<ns::MutableData> buffer,
                      std::uint64_t offset, long tag);
  void readDataToData(const ns::Data& data, double timeout, std::uint64_t maxLength, long tag);
  void readDataToData(const ns::Data& data, double timeout, std::shared_ptr<ns::MutableData> buffer,
                      std::uint64_t offset, std::uint64_t maxLength, long tag);
  void unreadData(const ns::Data& data);
  float progressOfReadReturningTag(long* tag, std::uint64_t* done, std::uint64_t* total);
  void startTLS(const ns::Value& settings);
  bool usingCFStreamForTLS();
  bool usingSecureTransportForTLS();
  sec::SSLContext* sslContext();
  bool enableBackgroundingOnSocket();
  bool enableBackgroundingOnSocketWithCaveat();
  void writeData(const ns::Data& data, double timeout, long tag);
  void writeDataThenFileRegion(const ns::Data& data, double dataTimeout, long dataTag, int fd, std::uint64_t offset,
                               std::uint64_t length, std::shared_ptr<const void> owner, double timeout, long tag);
  void writeDataThenRead(const ns::Data& data, double writeTimeout, long writeTag, double readTimeout,
                         std::uint64_t maxReadLength, long readTag);
  void writeFileRegion(int fd, std::uint64_t offset, std::uint64_t length, std::shared_ptr<const void> owner,
                       double timeout, long tag);
  float progressOfWriteReturningTag(long* tag, std::uint64_t* done, std::uint64_t* total);

  // ---- Steps ----
  using ReadPacket = DispatchReadPacket;
  using WritePacket = DispatchWritePacket;
  struct ReadStep;
  using DelegateSocketPtr = std::shared_ptr<DispatchSocket>;

  bool onSocketQueue() const;
  template <class F>
  auto runSync(F&& fn);
  template <class F>
  void runAsync(F&& fn);
  template <class F>
  void notifyDelegate(F&& call);
  void postNotice(dispatch::Task&& notice);
  // A read event's handler: its notices go together at its end (turnNotices_).
  void beginTurnNotices();
  void deliverTurnNotices();
  // Hands what a turn collected to the delegate queue as separate items, and ends collecting.
  void submitTurnNotices();

  static ns::Error badConfigError(const std::string& message);
  static ns::Error badParamError(const std::string& message);
  static ns::Error connectTimeoutError();
  static ns::Error sslError(std::int32_t status);
  static ns::Error gaiError(int code);
  static ns::Error readTimeoutError();
  static ns::Error writeTimeoutError();
  static ns::Error readMaxedOutError();
  static ns::Error connectionClosedError();
  static ns::Error fileRegionEndedError();
  static ns::Error otherError(const std::string& message);
  static ns::Error errnoErrorWithReason(const std::string& reason);

  [[nodiscard]] bool interfaceAddresses(const std::optional<std::string>& interface, std::uint16_t port,
                                        DispatchSocketInterfaceAddresses* addresses, ns::Error* error) const;
  [[nodiscard]] bool doAcceptOnInterface(const std::optional<std::string>& interface, std::uint16_t port,
                                         ns::Error* error);
  dispatch::Source makeAcceptSource(int fd, int* error);
  bool doAccept(int listenFD);
  void adoptAcceptedDescriptor(int fd, bool ipv4) NO_THREAD_SAFETY_ANALYSIS;
  void acceptFailedForLackOfDescriptors(int listenFD);
  void resumeAccepting();
  void closeWithError(const ns::Error& error);
  void closeListeners();
  void maybeClose();
  void endConnectTimeout();

  [[nodiscard]] bool preConnectWithInterface(const std::optional<std::string>& interface, ns::Error* error);
  [[nodiscard]] bool doConnectToHost(const std::string& host, std::uint16_t port,
                                     const std::optional<std::string>& interface, double timeout, ns::Error* error);
  [[nodiscard]] bool doConnectToAddress(const ns::Data& address, const std::optional<std::string>& interface,
                                        double timeout, ns::Error* error);
  void lookupDidSucceed(int index, std::optional<ns::Data> address4, std::optional<ns::Data> address6);
  void lookupDidFail(int index, const ns::Error& error);
  [[nodiscard]] bool connectWithAddress(const std::optional<ns::Data>& address4,
                                        const std::optional<ns::Data>& address6, ns::Error* error);
  void connectSourceFired(int index);
  void didConnect(int index);
  void didNotConnect(int index, const ns::Error& error);
  void startConnectTimeout(double timeout);
  void doConnectTimeout();

  void setupReadAndWriteSourcesForNewlyConnectedSocket(int fd);
  void suspendReadSource();
  void resumeReadSource();
  void suspendWriteSource();
  void resumeWriteSource();
  void readSourceFired();
  void takeReadEvent();
  void noteReadSourceDrained();

  void queueRead(std::shared_ptr<ReadPacket> packet);
  // On the socket queue: whether the socket takes reads and writes now, and the queueing of
  // one that it does (dropped otherwise).
  bool takesReadsWrites() const;
  void enqueueRead(std::shared_ptr<ReadPacket> packet);
  void enqueueWrite(std::shared_ptr<WritePacket> packet);
  void maybeDequeueRead();
  bool dequeueNextRead();
  void doReadData();
  void readLoop();
  void readFromPreBuffer(ReadStep& step);
  void readFromSocket(ReadStep& step);
  void takeReadBytes(ReadStep& step, const std::uint8_t* bytes, std::uint64_t n, bool inPreBuffer);
  void doReadEOF();
  void completeCurrentRead();
  void endCurrentRead();
  void readTimerFired();
  void armReadTimer(dispatch::Clock::time_point deadline);
  void doReadTimeout();
  void doReadTimeoutWithExtension(double extension);

  void queueWrite(std::shared_ptr<WritePacket> packet);
  void maybeDequeueWrite();
  bool dequeueNextWrite();
  void doWriteData();
  void writeLoop();
  void sslWriteStep(WritePacket& packet, std::uint64_t* bytesWritten, bool* waiting, ns::Error* error);
  void completeCurrentWrite();
  void endCurrentWrite();
  void releaseHeldWriteNotice();
  void boundHeldWriteNotice();
  void heldNoticeTimerFired();
  std::shared_ptr<WritePacket> makeWritePacket(const ns::Data& data, double timeout, long tag);
  std::shared_ptr<ReadPacket> makeAvailableReadPacket(std::uint64_t maxLength, double timeout, long tag);
  void writeTimerFired();
  void doWriteTimeout();
  void doWriteTimeoutWithExtension(double extension);

  void maybeStartTLS();
  void sslStartTLS();
  void sslContinueHandshake();
  bool sslTrustsPeer();
  std::int32_t sslReadWithBuffer(void* buffer, std::size_t* length);
  std::int32_t sslWriteWithBuffer(const void* buffer, std::size_t* length);
  void flushSSLBuffers();
  void closeSSLContext();
  std::uint64_t readEstimate() const;

  dispatch::Source makeTimer(void (Impl::*fire)());
  void cancelTimers();
  int connectedFD() const;
  std::optional<ns::Data> addressOf(int fd, bool peer) const;

  // Everything below is touched only on the socket queue, except the queue handles and the
  // key, which are fixed at construction.
  std::uint32_t flags_ GUARDED_BY(socketQueueChecker_) = 0;
  std::uint16_t config_ GUARDED_BY(socketQueueChecker_) = 0;
  std::weak_ptr<DispatchSocketDelegate> delegate_ GUARDED_BY(socketQueueChecker_);
  dispatch::Queue delegateQueue_ GUARDED_BY(socketQueueChecker_);
  int socket4FD_ GUARDED_BY(socketQueueChecker_) = -1;
  int socket6FD_ GUARDED_BY(socketQueueChecker_) = -1;
  int connectIndex_ GUARDED_BY(socketQueueChecker_) = 0;
  std::atomic<std::size_t> pendingLookups_{0};
  dispatch::Queue socketQueue_;
  std::atomic<std::uint32_t> postedRuns_{0};  // runAsync calls posted and not yet run
  std::atomic<bool> callsAreLastActs_{false};
  // Held on the socket queue and on queues marked to stand for it.
  dispatch::QueueChecker socketQueueChecker_{socketQueue_, &isOnSocketQueueOrTargetQueueKey_};
  dispatch::Source accept4Source_ GUARDED_BY(socketQueueChecker_);
  dispatch::Source accept6Source_ GUARDED_BY(socketQueueChecker_);
  dispatch::Source connectTimer_ GUARDED_BY(socketQueueChecker_);
  // Watches a connecting descriptor for the end of its connect; owns the descriptor until
  // the connect has succeeded.
  dispatch::Source connectSource_ GUARDED_BY(socketQueueChecker_);
  std::shared_ptr<bool> connectSourceOwnsFD_ GUARDED_BY(socketQueueChecker_);
  // Local addresses to bind before connecting (raw socket addresses); cleared when an
  // attempt ends.
  std::optional<ns::Data> connectInterface4_ GUARDED_BY(socketQueueChecker_);
  std::optional<ns::Data> connectInterface6_ GUARDED_BY(socketQueueChecker_);
  dispatch::Source readSource_ GUARDED_BY(socketQueueChecker_);
  dispatch::Source writeSource_ GUARDED_BY(socketQueueChecker_);
  dispatch::Source readTimer_ GUARDED_BY(socketQueueChecker_);
  dispatch::Source writeTimer_ GUARDED_BY(socketQueueChecker_);
  DispatchFifo<std::shared_ptr<ReadPacket>> readQueue_ GUARDED_BY(socketQueueChecker_);
  DispatchFifo<std::shared_ptr<WritePacket>> writeQueue_ GUARDED_BY(socketQueueChecker_);
  std::shared_ptr<ReadPacket> currentRead_ GUARDED_BY(socketQueueChecker_);
  std::shared_ptr<WritePacket> currentWrite_ GUARDED_BY(socketQueueChecker_);
  // The last ended packets, emptied, for the next plain write and read to be made in: a
  // response and the read of the next request then take no allocation here.
  std::shared_ptr<ReadPacket> spareRead_ GUARDED_BY(socketQueueChecker_);
  std::shared_ptr<WritePacket> spareWrite_ GUARDED_BY(socketQueueChecker_);
  // Tells a time-out answer for an earlier packet from one for the current packet.
  std::uint64_t packetSerial_ GUARDED_BY(socketQueueChecker_) = 0;
  // The packet each timer is armed for (0: none).
  std::uint64_t readTimerSerial_ GUARDED_BY(socketQueueChecker_) = 0;
  std::uint64_t writeTimerSerial_ GUARDED_BY(socketQueueChecker_) = 0;
  // Where the read timer is armed for; kNoDeadline when it is not (or may not be) armed.
  dispatch::Clock::time_point readTimerDeadline_ GUARDED_BY(socketQueueChecker_) = dispatchsocket::kNoDeadline;
  // A write queued with a read (writeDataThenRead) that completes at once has its notice
  // held (its tag) and sent with the next one, normally the read's: one turn of the
  // delegate's queue per exchange instead of two. Any other notice, a change of delegate
  // or a time-out query sends it first, and heldNoticeTimer_ (real time, so that a test's
  // manual clock does not hold it) within kHeldWriteNoticeLimit.
  bool holdWriteNotice_ GUARDED_BY(socketQueueChecker_) = false;
  // A read event's notices for a delegate whose queue runs its items on the socket queue
  // wait for the end of the event's handler and then go to that queue in one item, run
  // there in the same turn when it is idle (deliverTurnNotices): no submission and drain a
  // notice. `turnNoticesFor_` is the delegate queue they are for; `turnQueueChecked_` the
  // delegate queue last checked for running on the socket queue, and the answer.
  bool collectTurnNotices_ GUARDED_BY(socketQueueChecker_) = false;
  std::vector<dispatch::Task> turnNotices_ GUARDED_BY(socketQueueChecker_);
  std::vector<dispatch::Task> spareTurnNotices_ GUARDED_BY(socketQueueChecker_);
  dispatch::Queue turnNoticesFor_ GUARDED_BY(socketQueueChecker_);
  dispatch::Queue turnQueueChecked_ GUARDED_BY(socketQueueChecker_);
  bool turnQueueRunsHere_ GUARDED_BY(socketQueueChecker_) = false;
  std::optional<long> heldWriteNotice_ GUARDED_BY(socketQueueChecker_);
  dispatch::Source heldNoticeTimer_ GUARDED_BY(socketQueueChecker_);
  bool heldNoticeTimerArmed_ GUARDED_BY(socketQueueChecker_) = false;
  std::uint64_t socketFDBytesAvailable_ GUARDED_BY(socketQueueChecker_) = 0;
  // socketFDBytesAvailable_ is a guess (an event with a read waiting is not measured): the
  // next read from the descriptor takes what it can, and a short one means it is empty.
  bool socketFDBytesAvailableGuessed_ GUARDED_BY(socketQueueChecker_) = false;
  // The last plain read from the descriptor found it empty (would block, a short read, or
  // nothing left after a full one).
  bool socketFDDrained_ GUARDED_BY(socketQueueChecker_) = false;
  std::unique_ptr<DispatchSocketPreBuffer> preBuffer_ GUARDED_BY(socketQueueChecker_);
  // TLS: the session, encrypted bytes read ahead of its requests, the bytes it has taken
  // from the current write but not yet sent, and the closing status last seen by a read.
  std::unique_ptr<sec::SSLContext> sslContext_ GUARDED_BY(socketQueueChecker_);
  std::unique_ptr<DispatchSocketPreBuffer> sslPreBuffer_ GUARDED_BY(socketQueueChecker_);
  std::uint64_t sslWriteCachedLength_ GUARDED_BY(socketQueueChecker_) = 0;
  std::int32_t sslErrCode_ GUARDED_BY(socketQueueChecker_) = 0;
  std::shared_ptr<const ns::Value> tlsSettings_ GUARDED_BY(socketQueueChecker_);
  // A listener's spare descriptor (see acceptFailedForLackOfDescriptors), and whether its
  // accept sources are suspended until a back-off ends.
  int reserveFD_ GUARDED_BY(socketQueueChecker_) = -1;
  bool acceptPaused_ GUARDED_BY(socketQueueChecker_) = false;
  std::function<bool()> acceptFilter_ GUARDED_BY(socketQueueChecker_);
  // Its own address is the queue-specific key, unique per socket.
  const void* isOnSocketQueueOrTargetQueueKey_ = &isOnSocketQueueOrTargetQueueKey_;
  ns::Value userData_ GUARDED_BY(socketQueueChecker_);

  DispatchSocket& owner_;
};

template <class F>
auto DispatchSocket::Impl::runSync(F&& fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    if (onSocketQueue())
      fn();
    else
      socketQueue_.sync(std::function<void()>(std::forward<F>(fn)));
  } else {
    if (onSocketQueue()) return fn();
    return socketQueue_.sync(std::forward<F>(fn));
  }
}

// A call made on the socket queue runs at once, unless calls posted from other threads still
// wait there: those came first, and a write must not overtake them (a close frame its data).
// A posted call is one closure, made once (no closure wrapped in another).
template <class F>
void DispatchSocket::Impl::runAsync(F&& fn) {
  if (onSocketQueue() && postedRuns_.load(std::memory_order_acquire) == 0) {
    fn();
    return;
  }
  postedRuns_.fetch_add(1, std::memory_order_acq_rel);
  // Every caller's fn holds the socket, and with it this Impl.
  auto run = [this, fn = std::forward<F>(fn)]() mutable {
    postedRuns_.fetch_sub(1, std::memory_order_acq_rel);
    fn();
  };
  if (callsAreLastActs_.load(std::memory_order_relaxed))
    dispatch::asyncAsLastAct(socketQueue_, std::move(run));
  else
    socketQueue_.async(std::move(run));
}

// A held write notice goes first, in the same item.
template <class F>
void DispatchSocket::Impl::notifyDelegate(F&& call) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  const std::optional<long> held = std::exchange(heldWriteNotice_, std::nullopt);
  if (!delegateQueue_) return;
  auto delegate = delegate_.lock();
  if (!delegate) return;
  auto self = owner();
  if (!self) return;
  // A notice to a delegate on the socket's own queue runs there (the notice holds the
  // socket): its calls back run in place.
  const void* inTurn = delegateQueue_ == socketQueue_ ? this : nullptr;
  if (held) {
    postNotice(
        [delegate = std::move(delegate), self = std::move(self), tag = *held, inTurn, call = std::forward<F>(call)] {
          dispatchsocket::SocketInTurnScope scope(inTurn);
          delegate->socketDidWriteDataWithTag(self, tag);
          call(*delegate, self);
        });
    return;
  }
  postNotice([delegate = std::move(delegate), self = std::move(self), inTurn, call = std::forward<F>(call)] {
    dispatchsocket::SocketInTurnScope scope(inTurn);
    call(*delegate, self);
  });
}
