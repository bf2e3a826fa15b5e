/*
 * Describes what an authentication challenge concerns and compares such descriptions. Equality and
 * hashing fold the host's ASCII case alike, so a space can serve as a lookup key. The origin check
 * rebuilds a URL from the stored parts and leaves the comparison to isSameOrigin.
 */
#include "ns/url/URLProtectionSpace.h"

#include <functional>

#include "ns/Format.h"
#include "ns/url/HTTPHeaderFields.h"
#include "ns/url/URLRequest.h"

namespace ns {

URLProtectionSpace::URLProtectionSpace(std::string host, int port, std::optional<std::string> protocol,
                                       std::optional<std::string> realm, std::string authenticationMethod,
                                       std::shared_ptr<sec::Trust> serverTrust)
    : host_(std::move(host)),
      port_(port),
      protocol_(std::move(protocol)),
      realm_(std::move(realm)),
      method_(std::move(authenticationMethod)),
      serverTrust_(std::move(serverTrust)) {}

bool URLProtectionSpace::receivesCredentialSecurely() const {
  // Digest over http answers true by its method alone; Basic needs the protocol to be https, and a
  // missing protocol does not count as that.
  return (protocol_ && *protocol_ == URLProtectionSpaceHTTPS) || method_ == URLAuthenticationMethodHTTPDigest ||
         method_ == URLAuthenticationMethodServerTrust || method_ == URLAuthenticationMethodClientCertificate;
}

bool URLProtectionSpace::isEqual(const Object& other) const {
  const auto* o = dynamic_cast<const URLProtectionSpace*>(&other);
  // An absent realm equals another absent one, but not an empty string.
  return o && equalsIgnoringASCIICase(host_, o->host_) && port_ == o->port_ && protocol_ == o->protocol_ &&
         realm_ == o->realm_ && method_ == o->method_;
}

std::size_t URLProtectionSpace::hash() const {
  // Must agree with isEqual: "Example.COM" and "example.com" hash alike. Leaving out protocol and
  // realm only adds collisions.
  std::string h;
  for (char c : host_) h += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return std::hash<std::string>()(h) ^ static_cast<std::size_t>(port_) * 31 ^ std::hash<std::string>()(method_);
}

std::string URLProtectionSpace::description() const {
  return format("<NSURLProtectionSpace: %p>: Host:%s, Server:%s, Auth-Scheme:%s, Realm:%s, Port:%d",
                static_cast<const void*>(this), host_.c_str(), protocol_ ? protocol_->c_str() : "(null)",
                method_.c_str(), realm_ ? realm_->c_str() : "(null)", port_);
}

bool URLProtectionSpace::isOnOriginOf(const URL& url) const {
  if (!protocol_) return false;
  const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  const auto origin = URL::URLWithString(*protocol_ + "://" + host + ":" + std::to_string(port_) + "/");
  return origin && isSameOrigin(*origin, url);
}

}  // namespace ns
