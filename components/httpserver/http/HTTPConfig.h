#pragma once

#include <memory>
#include <optional>
#include <string>

#include "dispatch/Queue.h"

class HTTPServer;

// What a server hands to every connection it makes: the server itself, the directory that
// connections serve and the queue they run on. Read-only once made; safe to read from any
// thread.
class HTTPConfig {
public:
  // Keeps both as given; no queue.
  HTTPConfig(std::weak_ptr<HTTPServer> server, std::optional<std::string> documentRoot);
  // Standardizes the root (tilde expanded; ".", "..", repeated and trailing separators
  // removed) and makes it end in exactly one "/". A missing or empty root stays missing: an
  // empty text would otherwise standardize to "/", the whole file system. A null queue means
  // that each connection makes its own.
  HTTPConfig(std::weak_ptr<HTTPServer> server, std::optional<std::string> documentRoot, dispatch::Queue queue);

  // The server, while it lives; connections must not outlive it.
  std::shared_ptr<HTTPServer> server() const { return server_.lock(); }
  const std::optional<std::string>& documentRoot() const { return documentRoot_; }
  const dispatch::Queue& queue() const { return queue_; }

  // The root as the three-argument constructor stores it.
  static std::optional<std::string> standardizedDocumentRoot(const std::optional<std::string>& root);

private:
  std::weak_ptr<HTTPServer> server_;
  std::optional<std::string> documentRoot_;
  dispatch::Queue queue_;
};
