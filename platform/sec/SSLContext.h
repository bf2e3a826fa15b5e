#pragma once

// A TLS session over a byte transport that the caller supplies: the session never touches
// a descriptor. It reads and writes encrypted bytes only through two callbacks, and hands
// plaintext to and from its caller. This is what a socket drives to run TLS on its own
// descriptor (or what a test drives over memory).
//
//   auto tls = sec::SSLContext::create(sec::kSSLClientSide);
//   tls->setIOFuncs(readEncrypted, writeEncrypted);
//   tls->setPeerDomainName("example.com");
//   while ((status = tls->handshake()) == sec::errSSLWouldBlock) { ...wait for the transport... }
//
// The transport callbacks. read(data, &length) fills up to length bytes and sets length
// to the count it gave; write(data, &length) takes up to length bytes and sets length to
// the count it took. Each returns errSecSuccess when it did all that was asked,
// errSSLWouldBlock when it did part or none of it for now (with the count of that part),
// and errSSLClosedGraceful, errSSLClosedAbort or another failure when the transport has
// ended; the session passes such a failure on as the result of the call that met it.
// Callbacks run synchronously inside handshake(), read(), write() and close(), on the
// caller's thread; an exception from one counts as errSSLInternal.
//
// Steps. Every call may return errSSLWouldBlock: it has done what it could with the bytes
// the transport had and should be repeated when the transport can read or write again.
//  - handshake() runs the handshake as far as the transport allows; errSecSuccess once it
//    has completed (read() and write() also run it when it has not).
//  - read() gives decrypted bytes: errSecSuccess with the bytes it got (it goes back to the
//    transport only while it has none, or to finish a record it has begun; an end it meets
//    after some bytes is reported by the next call), errSSLWouldBlock with none when the
//    transport has none for now, errSSLClosedGraceful once the peer has sent its closing
//    notice, errSSLClosedAbort when the transport ended without one.
//    bufferedReadSize() is the count of decrypted bytes waiting inside the session, which
//    read() gives without touching the transport.
//  - write() always takes all the bytes it is given (encrypting them at once) and sets
//    processed to that count; errSecSuccess when they have all gone to the transport,
//    errSSLWouldBlock when some wait inside the session. write() with no data sends what
//    waits: errSecSuccess means everything taken earlier has gone.
//  - close() sends the closing notice (through the transport, so it can also answer
//    errSSLWouldBlock; calling close() again finishes sending it) and ends the session;
//    closing during the handshake ends it without a notice. abort() ends it at once and
//    drops whatever waits to be sent. Afterwards every call answers errSSLClosedGraceful
//    (closed), errSSLClosedAbort (aborted), or the failure that ended the session.
//
// Server trust. A client checks the server's chain against the system's anchors
// (sec::Trust with the SSL policy for the peer domain name, or no name when none is set)
// and fails the handshake with errSSLXCertChainInvalid, sending the server an alert, when
// it does not hold. With kSSLSessionOptionBreakOnServerAuth the handshake stops instead
// with errSSLPeerAuthCompleted once the chain has arrived: the caller judges
// copyPeerTrust() itself and calls handshake() again to go on (or closes).
//
// Protocol versions. The default range is TLS 1.2 to TLS 1.3. The TLS library refuses
// TLS 1.0 and 1.1 at its normal security level (their handshakes rest on MD5 and SHA-1),
// so a session whose minimum a caller sets to TLS 1.0 or 1.1 runs at the library's lowest
// security level, which lets those versions (and the old ciphers they need) be agreed;
// a minimum of TLS 1.2 or above keeps the normal level. SSL 3.0 is not available at all:
// a minimum of SSL 3.0 means TLS 1.0, and a maximum of SSL 3.0 is refused with
// errSecParam. The getters report the values as set.
//
// Cipher suites are the IANA numbers. setEnabledCiphers() keeps the ones the library
// knows (TLS 1.3 suites and older ones alike; naming no TLS 1.3 suite turns TLS 1.3 off,
// naming only TLS 1.3 suites turns the older versions off) and fails with
// errSSLBadCipherSuite when none is left.
//
// Settings (IO functions, peer name, certificate, versions, ciphers, options) can be
// changed only before the handshake starts: errSecBadReq afterwards. A server needs a
// certificate before it starts: errSSLBadConfiguration otherwise, as for missing IO
// functions. Handshake failures: errSSLNegotiation when the two sides share no version or
// cipher, errSSLPeer... for an alert the peer sent, errSSLProtocol for anything else.
//
// Thread-safety: one thread at a time (the socket's queue); a session keeps no global
// state apart from the library's shared configuration.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sec/Certificate.h"
#include "sec/Identity.h"
#include "sec/Status.h"
#include "sec/Trust.h"

namespace sec {

enum SSLProtocolSide : int { kSSLServerSide = 0, kSSLClientSide = 1 };

enum SSLProtocol : int {
  kSSLProtocolUnknown = 0,
  kSSLProtocol3 = 2,
  kTLSProtocol1 = 4,
  kTLSProtocol11 = 7,
  kTLSProtocol12 = 8,
  kTLSProtocol13 = 10,
};

enum SSLSessionState : int { kSSLIdle = 0, kSSLHandshake = 1, kSSLConnected = 2, kSSLClosed = 3, kSSLAborted = 4 };

enum SSLSessionOption : int { kSSLSessionOptionBreakOnServerAuth = 0 };

using SSLCipherSuite = std::uint16_t;

inline constexpr OSStatus errSSLProtocol = -9800;
inline constexpr OSStatus errSSLNegotiation = -9801;
inline constexpr OSStatus errSSLFatalAlert = -9802;
inline constexpr OSStatus errSSLWouldBlock = -9803;
inline constexpr OSStatus errSSLClosedGraceful = -9805;
inline constexpr OSStatus errSSLClosedAbort = -9806;
inline constexpr OSStatus errSSLXCertChainInvalid = -9807;
inline constexpr OSStatus errSSLBadCert = -9808;
inline constexpr OSStatus errSSLCrypto = -9809;
inline constexpr OSStatus errSSLInternal = -9810;
inline constexpr OSStatus errSSLClosedNoNotify = -9816;
inline constexpr OSStatus errSSLBadCipherSuite = -9818;
inline constexpr OSStatus errSSLPeerUnexpectedMsg = -9819;
inline constexpr OSStatus errSSLPeerBadRecordMac = -9820;
inline constexpr OSStatus errSSLPeerRecordOverflow = -9822;
inline constexpr OSStatus errSSLPeerHandshakeFail = -9824;
inline constexpr OSStatus errSSLPeerBadCert = -9825;
inline constexpr OSStatus errSSLPeerUnsupportedCert = -9826;
inline constexpr OSStatus errSSLPeerCertRevoked = -9827;
inline constexpr OSStatus errSSLPeerCertExpired = -9828;
inline constexpr OSStatus errSSLPeerCertUnknown = -9829;
inline constexpr OSStatus errSSLIllegalParam = -9830;
inline constexpr OSStatus errSSLPeerUnknownCA = -9831;
inline constexpr OSStatus errSSLPeerAccessDenied = -9832;
inline constexpr OSStatus errSSLPeerDecodeError = -9833;
inline constexpr OSStatus errSSLPeerDecryptError = -9834;
inline constexpr OSStatus errSSLPeerProtocolVersion = -9836;
inline constexpr OSStatus errSSLPeerInsufficientSecurity = -9837;
inline constexpr OSStatus errSSLPeerInternalError = -9838;
inline constexpr OSStatus errSSLPeerUserCancelled = -9839;
inline constexpr OSStatus errSSLPeerNoRenegotiation = -9840;
inline constexpr OSStatus errSSLPeerAuthCompleted = -9841;
inline constexpr OSStatus errSSLHostNameMismatch = -9843;
inline constexpr OSStatus errSSLBadConfiguration = -9848;

class SSLContext {
public:
  using ReadFunc = std::function<OSStatus(void* data, std::size_t* length)>;
  using WriteFunc = std::function<OSStatus(const void* data, std::size_t* length)>;

  // nullptr only when the TLS library cannot make a session.
  static std::unique_ptr<SSLContext> create(SSLProtocolSide side);
  ~SSLContext();
  SSLContext(const SSLContext&) = delete;
  SSLContext& operator=(const SSLContext&) = delete;

  SSLProtocolSide side() const;

  [[nodiscard]] OSStatus setIOFuncs(ReadFunc read, WriteFunc write);
  // The name the server's certificate must carry (a DNS name or an address literal), also
  // sent to the server to pick its certificate. Empty clears it.
  [[nodiscard]] OSStatus setPeerDomainName(std::string_view name);
  const std::string& peerDomainName() const;
  // What this side presents: the identity's certificate, then the chain towards its root.
  [[nodiscard]] OSStatus setCertificate(std::shared_ptr<Identity> identity,
                                        std::vector<std::shared_ptr<Certificate>> chain = {});
  [[nodiscard]] OSStatus setProtocolVersionMin(SSLProtocol version);
  [[nodiscard]] OSStatus setProtocolVersionMax(SSLProtocol version);
  SSLProtocol protocolVersionMin() const;
  SSLProtocol protocolVersionMax() const;
  [[nodiscard]] OSStatus setEnabledCiphers(const std::vector<SSLCipherSuite>& ciphers);
  std::vector<SSLCipherSuite> enabledCiphers() const;
  [[nodiscard]] OSStatus setSessionOption(SSLSessionOption option, bool value);

  [[nodiscard]] OSStatus handshake();
  [[nodiscard]] OSStatus read(void* data, std::size_t length, std::size_t* processed);
  [[nodiscard]] OSStatus write(const void* data, std::size_t length, std::size_t* processed);
  std::size_t bufferedReadSize() const;
  [[nodiscard]] OSStatus close();
  void abort();

  SSLSessionState sessionState() const;
  // The peer's chain under the SSL policy for the peer domain name, not yet evaluated;
  // nullptr before the peer has presented one.
  std::shared_ptr<Trust> copyPeerTrust() const;
  // kSSLProtocolUnknown and nullopt until the handshake has completed.
  SSLProtocol negotiatedProtocolVersion() const;
  std::optional<SSLCipherSuite> negotiatedCipher() const;

  struct Impl;

private:
  explicit SSLContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sec
