#pragma once

// Trust policies: what a certificate chain must satisfy besides leading to an anchor.
// The basic X.509 policy checks the chain alone (signatures, validity dates, CA
// constraints); the SSL policy also checks that the leaf may serve TLS for that side and,
// when a host name is given, that the leaf names it (a DNS name with wildcards as TLS
// allows them, or an IP address literal, matched against the subject alternative names).

#include <memory>
#include <optional>
#include <string>

namespace sec {

class Policy {
public:
  static std::shared_ptr<Policy> createBasicX509();
  // server true: the chain is a server's (checked by a client). A host name of nullopt or
  // empty checks no name.
  static std::shared_ptr<Policy> createSSL(bool server, std::optional<std::string> hostname);

  bool isSSL() const { return ssl_; }
  bool isServer() const { return server_; }
  const std::optional<std::string>& hostname() const { return hostname_; }

private:
  Policy(bool ssl, bool server, std::optional<std::string> hostname)
      : ssl_(ssl), server_(server), hostname_(std::move(hostname)) {}

  bool ssl_;
  bool server_;
  std::optional<std::string> hostname_;
};

}  // namespace sec
