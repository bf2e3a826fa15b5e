#include "httpserver/server/HTTPServer.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include "dispatch/Mutex.h"
#include "logging/LHLog.h"
#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"

// Invariants: the fields marked "server queue only" are read and written inside work of
// serverQueue_ (run in place when the caller already is on it). connections_ holds every
// connection accepted and not yet dead or stopped; it is changed from the server queue
// (accept, stop) and from the connection queue (death notices). webSockets_ holds every
// WebSocket handed over and not yet closed or stopped; it is changed from the connection
// queue (hand-over), the server queue (stop) and the WebSockets' queues (death notices).
// Both are changed only under their own lock, and no connection or WebSocket code runs
// while a lock is held.

namespace {

constexpr int kHTTPServerLogLevel = LHLogLevelInfo;
constexpr int kHTTPServerLogContext = 80;
constexpr const char* kHTTPServerThisFile = "HTTPServer";
constexpr std::size_t kDescriptorsPerConnection = 4;
constexpr std::size_t kMaxDefaultConnections = 4096;

#define SERVER_LOG_ERROR(frmt, ...) \
  LHLogError(kHTTPServerLogLevel, kHTTPServerLogContext, frmt __VA_OPT__(, ) __VA_ARGS__)
#define SERVER_LOG_WARN(frmt, ...) \
  LHLogWarn(kHTTPServerLogLevel, kHTTPServerLogContext, frmt __VA_OPT__(, ) __VA_ARGS__)
#define SERVER_LOG_INFO(frmt, ...) \
  LHLogInfo(kHTTPServerLogLevel, kHTTPServerLogContext, frmt __VA_OPT__(, ) __VA_ARGS__)

// The one thread on which every publication of every server runs; it is never ended.
std::shared_ptr<ns::Thread> bonjourThread() {
  static const std::shared_ptr<ns::Thread>& thread = *new std::shared_ptr<ns::Thread>([] {
    auto t = std::make_shared<ns::Thread>([] { ns::RunLoop::current().run(); });
    t->setName("HTTPServer-Bonjour");
    t->start();
    return t;
  }());
  return thread;
}

// How long after the last client has gone the memory its burst freed is handed back.
constexpr double kBurstSettleSeconds = 0.1;

// When the owner asks for it, once the last client (connection or WebSocket) has gone, what the burst freed is
// handed back to the system, off the server's queues; a trim already scheduled for this server
// covers later bursts' ends too. It waits until the burst has settled: the connections'
// sockets and buffers are freed on their queues after the last death notice, and a trim that
// ran ahead of those frees gave back nothing (each thread that had served kept its arena's
// peak, 12 MB after a burst of 640 clients). Clients that came back meanwhile, listed or still
// pending, skip it: their own end trims.
template <class Connections, class WebSockets, class Trim>
void releaseMemoryAfterBurst(std::weak_ptr<Connections> connections, std::weak_ptr<WebSockets> webSockets,
                             std::shared_ptr<Trim> trim) {
#ifdef __GLIBC__
  if (!trim->enabled.load() || trim->scheduled.exchange(true)) return;
  dispatch::after(
      kBurstSettleSeconds, dispatch::Queue::global(dispatch::QoS::Background),
      [connections = std::move(connections), webSockets = std::move(webSockets), trim = std::move(trim)] {
        trim->scheduled.store(false);
        const auto connectionList = connections.lock();
        const auto webSocketList = webSockets.lock();
        if ((connectionList && connectionList->live() != 0) || (webSocketList && webSocketList->live() != 0)) return;
        ::malloc_trim(0);
      });
#else
  (void)connections;
  (void)webSockets;
  (void)trim;
#endif
}

// Once neither list holds a client.
template <class Connections, class WebSockets, class Trim>
void releaseMemoryWhenIdle(std::weak_ptr<Connections> connections, std::weak_ptr<WebSockets> webSockets,
                           std::shared_ptr<Trim> trim) {
  const auto connectionList = connections.lock();
  const auto webSocketList = webSockets.lock();
  if (!connectionList || !webSocketList) return;
  if (connectionList->live() == 0 && webSocketList->live() == 0)
    releaseMemoryAfterBurst(std::move(connections), std::move(webSockets), std::move(trim));
}

}  // namespace

std::shared_ptr<HTTPServer> HTTPServer::create() {
  auto server = std::make_shared<HTTPServer>(Passkey{});
  server->setUp();
  return server;
}

HTTPServer::HTTPServer(Passkey)
    : serverQueue_(dispatch::Queue::serial("HTTPServer")),
      connectionQueue_(dispatch::Queue::serial("HTTPConnection")),
      connectionClass_([](std::shared_ptr<DispatchSocket> socket, std::shared_ptr<HTTPConfig> config) {
        return HTTPConnection::create(std::move(socket), std::move(config));
      }) {}

void HTTPServer::setUp() {
  asyncSocket_ = DispatchSocket::create(weak_from_this(), serverQueue_);
  // Clients beyond the cap are refused as they are accepted, before a socket is made for them.
  asyncSocket_->setAcceptFilter(
      [max = maxConnections_, connections = std::weak_ptr(connections_), webSockets = std::weak_ptr(webSockets_)] {
        auto connectionList = connections.lock();
        auto webSocketList = webSockets.lock();
        if (!connectionList || !webSocketList) return false;
        return connectionList->admit(webSocketList->count(), max->load());
      });
  std::weak_ptr<LiveList<HTTPConnection>> connections = connections_;
  std::weak_ptr<LiveList<WebSocket>> webSockets = webSockets_;
  // Both observers see every server's deaths; a list removes only what it holds.
  auto trimWhenIdle = [connections, webSockets, trim = trim_] { releaseMemoryWhenIdle(connections, webSockets, trim); };
  dieObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
      HTTPConnectionDidDieNotification, nullptr, [connections, trimWhenIdle](const ns::Notification& notification) {
        auto list = connections.lock();
        if (!list || !list->remove(notification.object())) return;
        trimWhenIdle();
      });
  webSocketDieObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
      WebSocketDidDieNotification, nullptr, [webSockets, trimWhenIdle](const ns::Notification& notification) {
        auto list = webSockets.lock();
        if (!list || !list->remove(notification.object())) return;
        trimWhenIdle();
      });
}

HTTPServer::~HTTPServer() {
  if (dieObserver_) ns::NotificationCenter::defaultCenter().removeObserver(dieObserver_);
  if (webSocketDieObserver_) ns::NotificationCenter::defaultCenter().removeObserver(webSocketDieObserver_);
  onServerQueue([this] { doStop(false); });
  if (asyncSocket_) asyncSocket_->setDelegate(std::weak_ptr<DispatchSocketDelegate>(), dispatch::Queue());
}

void HTTPServer::onServerQueue(const std::function<void()>& fn) {
  // Waiting for our own queue from inside it would never return.
  if (serverQueue_.isCurrent()) {
    fn();
  } else {
    serverQueue_.sync(fn);
  }
}

// ---- Settings ----

std::optional<std::string> HTTPServer::documentRoot() {
  std::optional<std::string> result;
  onServerQueue([&] { result = documentRoot_; });
  return result;
}

void HTTPServer::setDocumentRoot(std::optional<std::string> documentRoot) {
  auto self = shared_from_this();
  serverQueue_.async([self, documentRoot = std::move(documentRoot)] { self->documentRoot_ = documentRoot; });
}

HTTPServer::ConnectionClass HTTPServer::connectionClass() {
  ConnectionClass result;
  onServerQueue([&] { result = connectionClass_; });
  return result;
}

void HTTPServer::setConnectionClass(ConnectionClass connectionClass) {
  auto self = shared_from_this();
  serverQueue_.async([self, connectionClass = std::move(connectionClass)] {
    if (connectionClass) self->connectionClass_ = connectionClass;
  });
}

std::optional<std::string> HTTPServer::interface() {
  std::optional<std::string> result;
  onServerQueue([&] { result = interface_; });
  return result;
}

void HTTPServer::setInterface(std::optional<std::string> interface) {
  auto self = shared_from_this();
  serverQueue_.async([self, interface = std::move(interface)] { self->interface_ = interface; });
}

std::uint16_t HTTPServer::port() {
  std::uint16_t result = 0;
  onServerQueue([&] { result = port_; });
  return result;
}

void HTTPServer::setPort(std::uint16_t port) {
  auto self = shared_from_this();
  serverQueue_.async([self, port] { self->port_ = port; });
}

std::string HTTPServer::domain() {
  std::string result;
  onServerQueue([&] { result = domain_; });
  return result;
}

void HTTPServer::setDomain(std::string domain) {
  auto self = shared_from_this();
  serverQueue_.async([self, domain = std::move(domain)] { self->domain_ = domain; });
}

std::string HTTPServer::name() {
  std::string result;
  onServerQueue([&] { result = name_; });
  return result;
}

void HTTPServer::setName(std::string name) {
  auto self = shared_from_this();
  serverQueue_.async([self, name = std::move(name)] { self->name_ = name; });
}

std::optional<std::string> HTTPServer::type() {
  std::optional<std::string> result;
  onServerQueue([&] { result = type_; });
  return result;
}

void HTTPServer::setType(std::optional<std::string> type) {
  auto self = shared_from_this();
  serverQueue_.async([self, type = std::move(type)] { self->type_ = type; });
}

std::optional<ns::Dictionary> HTTPServer::TXTRecordDictionary() {
  std::optional<ns::Dictionary> result;
  onServerQueue([&] { result = txtRecordDictionary_; });
  return result;
}

void HTTPServer::setTXTRecordDictionary(std::optional<ns::Dictionary> dictionary) {
  auto self = shared_from_this();
  serverQueue_.async([self, dictionary = std::move(dictionary)] {
    self->txtRecordDictionary_ = dictionary;
    if (!self->netService_) return;
    std::optional<ns::Data> data;
    if (dictionary) data = ns::NetService::dataFromTXTRecordDictionary(*dictionary);
    auto service = self->netService_;
    performBonjourBlock([&] {
      if (!service->setTXTRecordData(data)) SERVER_LOG_WARN("%@: Failed to update the TXT record", kHTTPServerThisFile);
    });
  });
}

std::shared_ptr<HTTPConfig> HTTPServer::config() {
  std::optional<std::string> root;
  onServerQueue([&] { root = documentRoot_; });
  return std::make_shared<HTTPConfig>(weak_from_this(), std::move(root), connectionQueue_);
}

// ---- Running ----

bool HTTPServer::start(ns::Error* error) {
  bool success = false;
  onServerQueue([&] {
    ns::Error err;
    success = asyncSocket_->acceptOnInterface(interface_, port_, &err);
    if (success) {
      SERVER_LOG_INFO("%@: Started HTTP server on port %hu", kHTTPServerThisFile, asyncSocket_->localPort());
      isRunning_ = true;
      publishBonjour();
    } else {
      SERVER_LOG_ERROR("%@: Failed to start HTTP Server: %@", kHTTPServerThisFile, err);
    }
    if (error) *error = success ? ns::Error() : err;
  });
  return success;
}

void HTTPServer::stop() { stop(false); }

void HTTPServer::stop(bool keepExistingConnections) {
  onServerQueue([&] { doStop(keepExistingConnections); });
}

void HTTPServer::doStop(bool keepExistingConnections) {
  unpublishBonjour();
  asyncSocket_->disconnect();
  isRunning_ = false;
  if (keepExistingConnections) return;
  for (const auto& connection : connections_->takeAll()) connection->stop();
  for (const auto& webSocket : webSockets_->takeAll()) webSocket->stop();
}

bool HTTPServer::isRunning() {
  bool result = false;
  onServerQueue([&] { result = isRunning_; });
  return result;
}

std::uint16_t HTTPServer::listeningPort() {
  std::uint16_t result = 0;
  onServerQueue([&] { result = isRunning_ ? asyncSocket_->localPort() : 0; });
  return result;
}

std::size_t HTTPServer::maxConnections() { return maxConnections_->load(); }

bool HTTPServer::releasesMemoryAfterBursts() { return trim_->enabled.load(); }

void HTTPServer::setReleasesMemoryAfterBursts(bool releases) { trim_->enabled.store(releases); }

void HTTPServer::setMaxConnections(std::size_t maxConnections) {
  maxConnections_->store(std::max<std::size_t>(1, maxConnections));
}

std::size_t HTTPServer::defaultMaxConnections() {
  // A client holds its socket, the descriptors that watch it and, while a file goes out, the
  // file: four at most. An eighth of the limit, and at least 64, stays for the rest of the
  // process.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxDefaultConnections;
  const rlim_t kept = std::max<rlim_t>(64, limit.rlim_cur / 8);
  const rlim_t available = limit.rlim_cur > kept ? limit.rlim_cur - kept : 0;
  return std::clamp<std::size_t>(static_cast<std::size_t>(available / kDescriptorsPerConnection), 1,
                                 kMaxDefaultConnections);
}

std::size_t HTTPServer::numberOfHTTPConnections() { return connections_->count(); }

std::size_t HTTPServer::numberOfWebSocketConnections() { return webSockets_->count(); }

void HTTPServer::addWebSocket(std::shared_ptr<WebSocket> webSocket) {
  if (webSocket) webSockets_->add(std::move(webSocket));
}

std::optional<dispatch::Queue> HTTPServer::newSocketQueueForConnectionFromAddress(const ns::Data&, const SocketPtr&) {
  return connectionQueue_;
}

void HTTPServer::socketDidAcceptNewSocket(const SocketPtr&, const SocketPtr& newSocket) {
  // A response goes out as a head and then body pieces; without this the second small write
  // waits for the client's delayed acknowledgement of the first. On the socket's own queue,
  // ahead of its reads and writes, where its descriptor cannot close meanwhile.
  newSocket->socketQueue().async([newSocket] {
    const int one = 1;
    const int fd = newSocket->socketFD();
    if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  });
  std::shared_ptr<HTTPConnection> connection;
  try {
    connection = connectionClass_(newSocket, config());
  } catch (...) {
    connections_->settle(nullptr);
    throw;
  }
  connections_->settle(connection);
  if (!connection) return;
  // A client that left at once may have ended its connection before it was listed here,
  // where its death notice found nothing to remove: it is taken off again, or it would stay
  // listed for good (counted against the cap, and no trim after any later burst).
  if (connection->hasDied()) {
    if (connections_->remove(connection))
      releaseMemoryWhenIdle(std::weak_ptr(connections_), std::weak_ptr(webSockets_), trim_);
    return;
  }
  connection->start();
}

template <class T>
bool HTTPServer::LiveList<T>::admit(std::size_t others, std::size_t cap) {
  dispatch::MutexLock guard(lock);
  if (others + pending + items.size() >= cap) return false;
  ++pending;
  return true;
}

template <class T>
void HTTPServer::LiveList<T>::settle(std::shared_ptr<T> item) {
  dispatch::MutexLock guard(lock);
  if (pending > 0) --pending;
  if (item) items.push_back(std::move(item));
}

template <class T>
void HTTPServer::LiveList<T>::add(std::shared_ptr<T> item) {
  dispatch::MutexLock guard(lock);
  items.push_back(std::move(item));
}

template <class T>
bool HTTPServer::LiveList<T>::remove(const std::shared_ptr<ns::Object>& object) {
  std::shared_ptr<T> removed;  // released after the lock
  dispatch::MutexLock guard(lock);
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (static_cast<ns::Object*>(it->get()) == object.get()) {
      removed = std::move(*it);
      items.erase(it);
      return true;
    }
  }
  return false;
}

template <class T>
std::vector<std::shared_ptr<T>> HTTPServer::LiveList<T>::takeAll() {
  std::vector<std::shared_ptr<T>> taken;
  dispatch::MutexLock guard(lock);
  taken.swap(items);
  return taken;
}

template <class T>
std::size_t HTTPServer::LiveList<T>::count() {
  dispatch::MutexLock guard(lock);
  return items.size();
}

template <class T>
std::size_t HTTPServer::LiveList<T>::live() {
  dispatch::MutexLock guard(lock);
  return pending + items.size();
}

// ---- Publication ----

void HTTPServer::performBonjourBlock(const std::function<void()>& fn) {
  const std::shared_ptr<ns::Thread> thread = bonjourThread();
  if (ns::Thread::currentThreadId() == thread->threadId()) {
    fn();
    return;
  }
  (void)thread->runLoop()->performAndWait(fn);  // the thread is never ended, so fn always runs
}

void HTTPServer::publishBonjour() {
  if (!type_) return;
  std::optional<ns::Data> txtData;
  if (txtRecordDictionary_) txtData = ns::NetService::dataFromTXTRecordDictionary(*txtRecordDictionary_);
  const std::weak_ptr<ns::NetServiceDelegate> delegate =
      std::static_pointer_cast<ns::NetServiceDelegate>(shared_from_this());
  std::shared_ptr<ns::NetService> service;
  const int port = asyncSocket_->localPort();
  performBonjourBlock([&] {
    service = std::make_shared<ns::NetService>(domain_, *type_, name_, port);
    service->setDelegate(delegate);
    service->publish();
    if (txtData && !service->setTXTRecordData(txtData)) {
      SERVER_LOG_WARN("%@: Failed to set the TXT record", kHTTPServerThisFile);
    }
  });
  netService_ = std::move(service);
}

void HTTPServer::unpublishBonjour() {
  if (!netService_) return;
  std::shared_ptr<ns::NetService> service = std::move(netService_);
  performBonjourBlock([&] {
    service->stop();
    service.reset();
  });
}

std::optional<std::string> HTTPServer::publishedName() {
  std::optional<std::string> result;
  onServerQueue([&] {
    if (!netService_) return;
    auto service = netService_;
    performBonjourBlock([&] { result = service->name(); });
  });
  return result;
}

void HTTPServer::republishBonjour() {
  auto self = shared_from_this();
  serverQueue_.async([self] {
    self->unpublishBonjour();
    self->publishBonjour();
  });
}

void HTTPServer::netServiceDidPublish(ns::NetService& service) {
  SERVER_LOG_INFO("Bonjour Service Published: domain(%@) type(%@) name(%@)", service.domain(), service.type(),
                  service.name());
}

void HTTPServer::netServiceDidNotPublish(ns::NetService& service, const ns::Dictionary& errorDict) {
  SERVER_LOG_WARN("Failed to Publish Service: domain(%@) type(%@) name(%@) - %@", service.domain(), service.type(),
                  service.name(), ns::Value(errorDict));
}
