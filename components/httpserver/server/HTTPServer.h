#pragma once

// The local web server: one listening socket, one connection object per accepted client,
// the list of live connections, and optional publication of the service on the local
// network. It serves nothing itself; connections do, each given an HTTPConfig naming this
// server, the document root and the one queue all its connections share.
//
// Threading:
//  - Settings, start(), stop(), the accept callback and publication run on the serial
//    server queue "HTTPServer". Setters store asynchronously there; getters, start() and
//    stop() wait for it, so a getter right after a setter from the same thread sees the new
//    value. Called from the server queue itself (from a setting's own work) they run in
//    place instead of waiting.
//  - All connections of a server, and their sockets, run on one serial queue "HTTPConnection".
//  - Every call into the published service, and its callbacks, run on one process-wide
//    thread that lives for the rest of the process; callers wait for it.
//  - The connection list and the WebSocket list are each guarded by a lock of their own
//    (never both held); every member may be called from any thread.
//
// Make it with create().

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "httpserver/http/HTTPConfig.h"
#include "httpserver/server/HTTPConnection.h"
#include "httpserver/server/WebSocket.h"
#include "httpserver/socket/DispatchSocket.h"
#include "ns/Error.h"
#include "ns/NetService.h"
#include "ns/NotificationCenter.h"
#include "ns/Object.h"
#include "ns/Value.h"

class HTTPServer : public ns::Object,
                   public DispatchSocketDelegate,
                   public ns::NetServiceDelegate,
                   public std::enable_shared_from_this<HTTPServer> {
  struct Passkey {};

public:
  // Makes the connection for an accepted socket; HTTPConnection::create<T> for a derived class.
  using ConnectionClass =
      std::function<std::shared_ptr<HTTPConnection>(std::shared_ptr<DispatchSocket>, std::shared_ptr<HTTPConfig>)>;

  static std::shared_ptr<HTTPServer> create();
  explicit HTTPServer(Passkey);
  // Stops (closing every connection) and withdraws the publication.
  ~HTTPServer() override;
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // ---- Settings ----
  // The directory served; none answers every file request with 404.
  std::optional<std::string> documentRoot();
  void setDocumentRoot(std::optional<std::string> documentRoot);
  ConnectionClass connectionClass();
  void setConnectionClass(ConnectionClass connectionClass);
  // None listens on every interface.
  std::optional<std::string> interface();
  void setInterface(std::optional<std::string> interface);
  // 0 lets the system choose (see listeningPort()).
  std::uint16_t port();
  void setPort(std::uint16_t port);
  // Publication settings: they take effect at the next start(). No type publishes nothing;
  // an empty name publishes under the machine's name.
  std::string domain();
  void setDomain(std::string domain);
  std::string name();
  void setName(std::string name);
  std::optional<std::string> type();
  void setType(std::optional<std::string> type);
  // Also updates a live publication at once.
  std::optional<ns::Dictionary> TXTRecordDictionary();
  void setTXTRecordDictionary(std::optional<ns::Dictionary> dictionary);

  // ---- Running ----
  // Listens; false with the socket's error when it cannot (also when already running).
  [[nodiscard]] bool start(ns::Error* error = nullptr);
  // Stops listening, withdraws the publication and closes every connection.
  void stop();
  // With keepExistingConnections the live connections go on serving.
  void stop(bool keepExistingConnections);
  bool isRunning();
  // The bound port while running, else 0.
  std::uint16_t listeningPort();
  // The name the service is published under; none while nothing is published.
  std::optional<std::string> publishedName();
  // Withdraws and publishes again with the current settings.
  void republishBonjour();

  // The most clients served at once (HTTP connections and WebSockets together); a client
  // beyond it is closed as soon as it is accepted. The default keeps the server well inside
  // the process's descriptor limit.
  std::size_t maxConnections();
  void setMaxConnections(std::size_t maxConnections);
  static std::size_t defaultMaxConnections();
  // Whether the memory a burst of clients freed is handed back to the system (malloc_trim)
  // once the last of them has gone. Off by default: the trim is the whole process's, and a
  // process that holds more than this server (the application: the web engine, the toolkit,
  // the SDKs) pays for it where the server cannot measure it.
  bool releasesMemoryAfterBursts();
  void setReleasesMemoryAfterBursts(bool releases);

  std::size_t numberOfHTTPConnections();
  std::size_t numberOfWebSocketConnections();
  // Keeps a WebSocket that took over a connection's socket until it closes (or the server
  // stops without keeping its connections).
  void addWebSocket(std::shared_ptr<WebSocket> webSocket);

  // A new configuration for a connection: this server, the current root, the shared queue.
  std::shared_ptr<HTTPConfig> config();

  // DispatchSocketDelegate
  // Each client's socket runs on the connection queue: a request is read, answered and
  // written in one turn of that queue, with no hand-off between threads.
  std::optional<dispatch::Queue> newSocketQueueForConnectionFromAddress(const ns::Data& address,
                                                                        const SocketPtr& listener) override;
  void socketDidAcceptNewSocket(const SocketPtr& sock, const SocketPtr& newSocket) override;
  // ns::NetServiceDelegate
  void netServiceDidPublish(ns::NetService& service) override;
  void netServiceDidNotPublish(ns::NetService& service, const ns::Dictionary& errorDict) override;

  std::string className() const override { return "HTTPServer"; }

  // What the server's connections have learnt of the files they serve (see HTTPPathFacts.h).
  const std::shared_ptr<HTTPPathFactsCache>& pathFactsCache() const { return pathFacts_; }

  // Runs fn on the publication thread and waits for it (in place when already there).
  static void performBonjourBlock(const std::function<void()>& fn);

private:
  void setUp();
  // Runs fn on the server queue and waits, or in place when already on it.
  void onServerQueue(const std::function<void()>& fn);
  void publishBonjour();
  void unpublishBonjour();
  void doStop(bool keepExistingConnections);

  dispatch::Queue serverQueue_;
  dispatch::Queue connectionQueue_;
  // Its notices are taken on the connection queue, ahead of the requests that follow them.
  const std::shared_ptr<HTTPPathFactsCache> pathFacts_ = std::make_shared<HTTPPathFactsCache>(connectionQueue_);
  std::shared_ptr<DispatchSocket> asyncSocket_;

  // Server queue only.
  std::optional<std::string> documentRoot_;
  ConnectionClass connectionClass_;
  std::optional<std::string> interface_;
  std::uint16_t port_ = 0;
  std::shared_ptr<ns::NetService> netService_;
  std::string domain_ = "local.";
  std::optional<std::string> type_;
  std::string name_;
  std::optional<ns::Dictionary> txtRecordDictionary_;
  bool isRunning_ = false;
  // Read by the listener's accept filter on the socket queue, which holds no reference to
  // the server (the last one dropped there would stop the server from its socket's queue).
  const std::shared_ptr<std::atomic<std::size_t>> maxConnections_ =
      std::make_shared<std::atomic<std::size_t>>(defaultMaxConnections());

  std::shared_ptr<ns::NotificationObserver> dieObserver_;
  std::shared_ptr<ns::NotificationObserver> webSocketDieObserver_;

  // Shared with the death-notice observers, which must not keep the server itself alive: the
  // last reference dropped on the connection queue would stop the server from there.
  template <class T>
  struct LiveList {
    dispatch::Mutex lock;
    std::vector<std::shared_ptr<T>> items GUARDED_BY(lock);
    // Clients accepted and not yet listed: counted at once, so that a burst of arrivals
    // cannot pass the cap before the server queue has listed any of them. Under the list's
    // lock, so that a client moving from here to the list is counted exactly once.
    std::size_t pending GUARDED_BY(lock) = 0;
    // Counts one more client pending unless `others`, the pending and the listed reach `cap`.
    bool admit(std::size_t others, std::size_t cap);
    // A pending client is listed as `item`, or dropped when it became none.
    void settle(std::shared_ptr<T> item);
    void add(std::shared_ptr<T> item);
    // Whether `item` was listed here (and is no longer).
    bool remove(const std::shared_ptr<ns::Object>& item);
    std::vector<std::shared_ptr<T>> takeAll();
    std::size_t count();
    // The listed and the pending.
    std::size_t live();
  };
  const std::shared_ptr<LiveList<HTTPConnection>> connections_ = std::make_shared<LiveList<HTTPConnection>>();
  const std::shared_ptr<LiveList<WebSocket>> webSockets_ = std::make_shared<LiveList<WebSocket>>();
  // Whether the owner wants the memory a burst freed handed back, and whether a trim is due.
  struct Trim {
    std::atomic<bool> enabled{false};
    std::atomic<bool> scheduled{false};
  };
  const std::shared_ptr<Trim> trim_ = std::make_shared<Trim>();
};
