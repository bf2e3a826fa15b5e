#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ns/Object.h"
#include "ns/URL.h"

namespace sec {
class Trust;
}

namespace ns {

// Authentication methods, with the platform's names.
inline constexpr const char* URLAuthenticationMethodDefault = "NSURLAuthenticationMethodDefault";
inline constexpr const char* URLAuthenticationMethodHTTPBasic = "NSURLAuthenticationMethodHTTPBasic";
inline constexpr const char* URLAuthenticationMethodHTTPDigest = "NSURLAuthenticationMethodHTTPDigest";
inline constexpr const char* URLAuthenticationMethodHTMLForm = "NSURLAuthenticationMethodHTMLForm";
inline constexpr const char* URLAuthenticationMethodNTLM = "NSURLAuthenticationMethodNTLM";
inline constexpr const char* URLAuthenticationMethodNegotiate = "NSURLAuthenticationMethodNegotiate";
inline constexpr const char* URLAuthenticationMethodClientCertificate = "NSURLAuthenticationMethodClientCertificate";
inline constexpr const char* URLAuthenticationMethodServerTrust = "NSURLAuthenticationMethodServerTrust";

// Protocols of a protection space.
inline constexpr const char* URLProtectionSpaceHTTP = "http";
inline constexpr const char* URLProtectionSpaceHTTPS = "https";

// What a challenge is about: a server (host, port, protocol), a realm on it, and the
// authentication method. A server-trust space also carries the trust made from the chain
// the server presented. Immutable.
class URLProtectionSpace : public Object {
public:
  URLProtectionSpace(std::string host, int port, std::optional<std::string> protocol, std::optional<std::string> realm,
                     std::string authenticationMethod, std::shared_ptr<sec::Trust> serverTrust = nullptr);

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::optional<std::string>& protocol() const { return protocol_; }
  const std::optional<std::string>& realm() const { return realm_; }
  const std::string& authenticationMethod() const { return method_; }
  // The server's trust, for URLAuthenticationMethodServerTrust; else null.
  const std::shared_ptr<sec::Trust>& serverTrust() const { return serverTrust_; }
  bool receivesCredentialSecurely() const;
  // Whether this space is on `url`'s origin (scheme, host, port): a credential meant for that
  // server answers only such a space, never one met after a redirect to another origin.
  bool isOnOriginOf(const URL& url) const;

  std::string className() const override { return "NSURLProtectionSpace"; }
  // Host (case ignored), port, protocol, realm and method; the trust is not compared.
  bool isEqual(const Object& other) const override;
  std::size_t hash() const override;
  std::string description() const override;

private:
  std::string host_;
  int port_;
  std::optional<std::string> protocol_;
  std::optional<std::string> realm_;
  std::string method_;
  std::shared_ptr<sec::Trust> serverTrust_;
};

}  // namespace ns
