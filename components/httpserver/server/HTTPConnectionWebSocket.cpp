// HTTPConnection: handing the socket over to a WebSocket for an upgrade request.

#include "httpserver/server/HTTPConnection.h"
#include "httpserver/server/HTTPServer.h"
#include "httpserver/server/WebSocket.h"
#include "logging/LHLog.h"

std::shared_ptr<WebSocket> HTTPConnection::webSocketForURI(const std::string&) { return nullptr; }

void HTTPConnection::handOverToWebSocket(const std::string& uri) {
  // The WebSocket makes its calls on the socket its own way.
  if (asyncSocket_) asyncSocket_->setCallsAreLastActs(false);
  const std::shared_ptr<WebSocket> webSocket = webSocketForURI(uri);
  if (!webSocket) {
    handleResourceNotFound();
    return;
  }
  // Listed before it starts, so that its death notice always finds it in the list.
  if (std::shared_ptr<HTTPServer> server = config_ ? config_->server() : nullptr) server->addWebSocket(webSocket);
  webSocket->start();
  if (!asyncSocket_) return;
  if (asyncSocket_->delegate().get() == static_cast<DispatchSocketDelegate*>(this)) {
    LHLogWarn(LHLogLevelWarn, 80, "%@[%p]: WebSocket forgot to set itself as socket delegate", "HTTPConnection",
              static_cast<const void*>(this));
    asyncSocket_->disconnect();
    return;
  }
  // The socket is the WebSocket's now: this connection ends without closing it.
  asyncSocket_.reset();
  die();
}
