/*
 * Runs a TLS session with OpenSSL over read and write functions that the caller supplies.
 * SSLContext checks arguments and passes the work to Impl, which holds the library's session, the
 * queue of encrypted output and the session state. Settings are accepted only while the session is
 * idle; the first handshake(), read() or write() that gets past the configuration checks ends
 * that. The library reaches the transport through bioRead() and bioWrite(), and statusFor() turns
 * an unfinished or failed library call into a status, ending the session where needed. No lock is
 * taken, so calls on one session must not overlap.
 */
#include "sec/SSLContext.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "dispatch/Check.h"
#include "sec/OpenSSLBridge.h"
#include "sec/Policy.h"

// Invariants: ssl exists for the whole life of the session and its BIO is ours, so every
// encrypted byte passes through readTransport() and out. The BIO never refuses a write:
// what the library writes is queued in out (from outPos on) and sent by flush() as far as
// the transport takes it, which is what lets write() take all it is given. state only moves forward: idle, handshake,
// connected, then closed or aborted; a closed or aborted session never calls the library
// again. transportStatus is the failure the read callback reported last (0 while none).

namespace sec {
namespace {

bool isAddressLiteral(const std::string& name) {
  unsigned char address[16];
  return inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// SSL 3.0 is raised to TLS 1.0, the oldest version offered here. The library's version setters
// take 0 as no bound.
int toLibraryVersion(SSLProtocol version) {
  switch (version) {
    case kSSLProtocol3:
    case kTLSProtocol1:
      return TLS1_VERSION;
    case kTLSProtocol11:
      return TLS1_1_VERSION;
    case kTLSProtocol12:
      return TLS1_2_VERSION;
    case kTLSProtocol13:
      return TLS1_3_VERSION;
    default:
      return 0;
  }
}

SSLProtocol fromLibraryVersion(int version) {
  switch (version) {
    case TLS1_VERSION:
      return kTLSProtocol1;
    case TLS1_1_VERSION:
      return kTLSProtocol11;
    case TLS1_2_VERSION:
      return kTLSProtocol12;
    case TLS1_3_VERSION:
      return kTLSProtocol13;
    default:
      return kSSLProtocolUnknown;
  }
}

bool isKnownVersion(SSLProtocol version) {
  return version == kSSLProtocol3 || version == kTLSProtocol1 || version == kTLSProtocol11 ||
         version == kTLSProtocol12 || version == kTLSProtocol13;
}

OSStatus statusForAlert(int alert) {
  switch (alert) {
    case SSL_AD_UNEXPECTED_MESSAGE:
      return errSSLPeerUnexpectedMsg;
    case SSL_AD_BAD_RECORD_MAC:
      return errSSLPeerBadRecordMac;
    case SSL_AD_RECORD_OVERFLOW:
      return errSSLPeerRecordOverflow;
    case SSL_AD_HANDSHAKE_FAILURE:
      return errSSLPeerHandshakeFail;
    case SSL_AD_BAD_CERTIFICATE:
      return errSSLPeerBadCert;
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
      return errSSLPeerUnsupportedCert;
    case SSL_AD_CERTIFICATE_REVOKED:
      return errSSLPeerCertRevoked;
    case SSL_AD_CERTIFICATE_EXPIRED:
      return errSSLPeerCertExpired;
    case SSL_AD_CERTIFICATE_UNKNOWN:
      return errSSLPeerCertUnknown;
    case SSL_AD_ILLEGAL_PARAMETER:
      return errSSLIllegalParam;
    case SSL_AD_UNKNOWN_CA:
      return errSSLPeerUnknownCA;
    case SSL_AD_ACCESS_DENIED:
      return errSSLPeerAccessDenied;
    case SSL_AD_DECODE_ERROR:
      return errSSLPeerDecodeError;
    case SSL_AD_DECRYPT_ERROR:
      return errSSLPeerDecryptError;
    case SSL_AD_PROTOCOL_VERSION:
      return errSSLPeerProtocolVersion;
    case SSL_AD_INSUFFICIENT_SECURITY:
      return errSSLPeerInsufficientSecurity;
    case SSL_AD_INTERNAL_ERROR:
      return errSSLPeerInternalError;
    case SSL_AD_USER_CANCELLED:
      return errSSLPeerUserCancelled;
    case SSL_AD_NO_RENEGOTIATION:
      return errSSLPeerNoRenegotiation;
    default:
      return errSSLFatalAlert;
  }
}

// Whether the library's last error says the two sides found no version or cipher in common.
bool isNegotiationFailure(unsigned long error) {
  // Reason codes are numbered separately for each part of OpenSSL, so the same number from another
  // part means something else.
  if (ERR_GET_LIB(error) != ERR_LIB_SSL) return false;
  switch (ERR_GET_REASON(error)) {
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_CIPHERS_AVAILABLE:
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_VERSION_TOO_HIGH:
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
    case SSL_R_NO_SHARED_SIGNATURE_ALGORITHMS:
      return true;
    default:
      return false;
  }
}

int certificateVerifyCallback(X509_STORE_CTX* store, void*);
void infoCallback(const SSL* ssl, int where, int value);

// The library's configuration, one per side, shared by every session and never freed
// (sessions on worker threads may outlive static destruction).
SSL_CTX* sharedConfiguration(SSLProtocolSide side) {
  // Built once, on first use, under the language's thread-safe static initialisation. A
  // configuration that cannot be made stays null in the table, and create() then returns nullptr.
  static SSL_CTX* const* table = [] {
    auto make = [](bool server) {
      SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
      if (!ctx) return ctx;
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
      // Cache and tickets are off so that no session is resumed: a resumed handshake carries no
      // certificate and would skip verifyServer().
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
      SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
      if (server) {
        // SSL_OP_NO_TICKET alone still lets a TLS 1.3 server send stateful tickets.
        SSL_CTX_set_num_tickets(ctx, 0);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        // This callback replaces the library's own chain check completely, so verifyServer() alone
        // decides about the server.
        SSL_CTX_set_cert_verify_callback(ctx, certificateVerifyCallback, nullptr);
      }
      SSL_CTX_set_info_callback(ctx, infoCallback);
      return ctx;
    };
    auto* t = new SSL_CTX* [2] { make(true), make(false) };
    ERR_clear_error();
    return t;
  }();
  return table[side == kSSLServerSide ? 0 : 1];
}

BIO_METHOD* transportMethod();

}  // namespace

// The BIO and the library's session both keep a raw pointer to this object, so it must stay at one
// heap address while the unique_ptr to it moves.
struct SSLContext::Impl {
  SSLProtocolSide side;
  SSL* ssl = nullptr;
  SSLSessionState state = kSSLIdle;

  void moveTo(SSLSessionState next) {
    DCHECK(next >= state);  // idle, handshake, connected, then closed, aborted last
    state = next;
  }
  ReadFunc readFunc;
  WriteFunc writeFunc;
  std::string peerName;
  std::shared_ptr<Identity> identity;
  SSLProtocol minVersion = kTLSProtocol12;
  SSLProtocol maxVersion = kTLSProtocol13;
  // Only TLS 1.3 suites are enabled. The minimum is then raised to 1.3, because the library's list
  // of older suites is left as it was.
  bool onlyTLS13 = false;
  // Only suites of the older versions are enabled: TLS 1.3, which could agree none of them,
  // is off whatever the maximum says.
  bool noTLS13 = false;
  bool breakOnServerAuth = false;
  // The library's own level, read by create() before applyVersions() can change it.
  int defaultSecurityLevel = 1;

  std::vector<std::uint8_t> out;
  std::size_t outPos = 0;
  OSStatus transportStatus = 0;
  OSStatus verifyStatus = 0;
  // The failure that ended the session, repeated by later handshake(), read() and write() calls;
  // it stays 0 after an orderly close.
  OSStatus endStatus = 0;
  // -1 stands for none, since 0 is itself an alert number (close notify).
  int receivedAlert = -1;
  bool serverAuthHandedOut = false;
  std::shared_ptr<Trust> peerTrust;

  ~Impl() { SSL_free(ssl); }

  // Must run again after a change to the version bounds or the suite flags: the library keeps the
  // computed results, not these fields.
  void applyVersions() {
    SSL_set_min_proto_version(ssl, onlyTLS13 ? TLS1_3_VERSION : toLibraryVersion(minVersion));
    int max = toLibraryVersion(maxVersion);
    if (noTLS13 && (max == 0 || max > TLS1_2_VERSION)) max = TLS1_2_VERSION;
    SSL_set_max_proto_version(ssl, max);
    // Versions before TLS 1.2 sign with MD5 and SHA-1, which a higher level can refuse, so a
    // minimum below 1.2 drops the level to 0.
    SSL_set_security_level(ssl, minVersion < kTLSProtocol12 ? 0 : defaultSecurityLevel);
  }

  // The BIO's read: bytes from the transport, or a retry when it has none for now.
  int readTransport(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    std::size_t n = static_cast<std::size_t>(length);
    OSStatus status;
    try {
      status = readFunc ? readFunc(data, &n) : errSSLBadConfiguration;
    } catch (...) {
      // An exception must not unwind through the library's C frames.
      status = errSSLInternal;
      n = 0;
    }
    n = std::min(n, static_cast<std::size_t>(length));
    // Bytes win over the status: data delivered along with would-block is passed on, and the
    // callback is asked again when the library wants more. Success without bytes counts as nothing
    // yet, not as the end.
    if (n > 0) return static_cast<int>(n);
    if (status == errSecSuccess || status == errSSLWouldBlock) {
      BIO_set_retry_read(bio);
      return -1;
    }
    transportStatus = status;
    return 0;
  }

  // Sends what waits in out. errSecSuccess when all of it has gone.
  OSStatus flush() {
    while (outPos < out.size()) {
      const std::size_t remaining = out.size() - outPos;
      std::size_t n = remaining;
      OSStatus status;
      try {
        status = writeFunc ? writeFunc(out.data() + outPos, &n) : errSSLBadConfiguration;
      } catch (...) {
        status = errSSLInternal;
        n = 0;
      }
      // The count is taken before the status is judged, so bytes that went out ahead of a
      // would-block are not sent twice.
      outPos += std::min(n, remaining);
      // Success without progress ends the loop too, which would otherwise spin.
      if (status == errSSLWouldBlock || (status == errSecSuccess && n == 0)) break;
      if (status != errSecSuccess) return status;
    }
    if (outPos < out.size()) {
      // Drops the sent part once it exceeds 64 KB and half of the queue. With 70000 of 100000
      // bytes sent, the last 30000 move to the front; with 70000 of 200000 nothing moves. A move
      // thus copies fewer bytes than have already gone out.
      if (outPos > 65536 && outPos * 2 > out.size()) {
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(outPos));
        outPos = 0;
      }
      return errSSLWouldBlock;
    }
    out.clear();
    outPos = 0;
    return errSecSuccess;
  }

  OSStatus fail(OSStatus status) {
    moveTo(kSSLAborted);
    endStatus = status;
    return status;
  }

  // The status for a library call that returned result; flushStatus is how sending what
  // it wrote went.
  OSStatus statusFor(int result, OSStatus flushStatus) {
    // This call and the peek below read the thread's error queue. That is why callers clear it
    // before calling the library, and why it is cleared here only after both.
    const int error = SSL_get_error(ssl, result);
    const unsigned long detail = ERR_peek_last_error();
    ERR_clear_error();
    switch (error) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        // The peer cannot answer what never reached it, so a failed send ends the session instead
        // of leaving the caller to wait.
        if (flushStatus != errSecSuccess && flushStatus != errSSLWouldBlock) return fail(flushStatus);
        return errSSLWouldBlock;
      case SSL_ERROR_WANT_RETRY_VERIFY:
        if (flushStatus != errSecSuccess && flushStatus != errSSLWouldBlock) return fail(flushStatus);
        // The caller now examines copyPeerTrust() and either calls handshake() again to go on or
        // gives the session up.
        return errSSLPeerAuthCompleted;
      case SSL_ERROR_ZERO_RETURN:
        // The peer sent its close notify. endStatus stays 0, so closedStatus() answers
        // errSSLClosedGraceful from here on.
        moveTo(kSSLClosed);
        return errSSLClosedGraceful;
      default:
        // Causes recorded by the callbacks come first, because the library's own error is often
        // just a consequence of them.
        if (transportStatus != 0) return fail(transportStatus);
        if (verifyStatus != 0) return fail(verifyStatus);
        if (receivedAlert >= 0) return fail(statusForAlert(receivedAlert));
        if (isNegotiationFailure(detail)) return fail(errSSLNegotiation);
        if (flushStatus != errSecSuccess && flushStatus != errSSLWouldBlock) return fail(flushStatus);
        return fail(errSSLProtocol);
    }
  }

  // What every call answers once the session has ended: the failure that ended it, or
  // the plain closed statuses.
  OSStatus closedStatus() const {
    if (endStatus != 0) return endStatus;
    return state == kSSLClosed ? errSSLClosedGraceful : errSSLClosedAbort;
  }

  // Takes the handshake one step further; the caller repeats it until it returns errSecSuccess.
  // Once connected it only sends what is still queued. The configuration errors leave the state as
  // it was, so an idle session can still be set up.
  OSStatus handshake() {
    if (state == kSSLClosed || state == kSSLAborted) return closedStatus();
    if (!readFunc || !writeFunc) return errSSLBadConfiguration;
    if (side == kSSLServerSide && !identity) return errSSLBadConfiguration;
    const OSStatus pending = flush();
    if (pending != errSecSuccess && pending != errSSLWouldBlock) return fail(pending);
    if (state == kSSLConnected) return pending;
    moveTo(kSSLHandshake);
    if (pending == errSSLWouldBlock) return pending;
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl);
    const OSStatus flushed = flush();
    if (result == 1) {
      ERR_clear_error();
      // With output still queued the state stays at handshake. The next call sends the rest, and
      // SSL_do_handshake() then returns 1 again at once.
      if (flushed == errSecSuccess) moveTo(kSSLConnected);
      if (flushed == errSecSuccess || flushed == errSSLWouldBlock) return flushed;
      return fail(flushed);
    }
    return statusFor(result, flushed);
  }

  // Answers 1 to accept the server and 0 to refuse it. Without breakOnServerAuth the trust is
  // evaluated here; with it, the first call only stores peerTrust for the caller and the second
  // accepts.
  int verifyServer(X509_STORE_CTX* store) {
    if (serverAuthHandedOut) return 1;  // the caller judged the trust and went on
    peerTrust = Trust::create(openssl::peerChain(store),
                              {Policy::createSSL(true, peerName.empty() ? std::nullopt : std::optional(peerName))});
    if (!peerTrust) {
      verifyStatus = errSSLBadCert;
      return 0;
    }
    if (breakOnServerAuth) {
      // The library suspends the handshake when the callback asks for a retry and answers
      // success; the next step calls it again, and then it lets the handshake go on.
      serverAuthHandedOut = true;
      SSL_set_retry_verify(ssl);
      return 1;
    }
    SecTrustResultType result = kSecTrustResultInvalid;
    if (peerTrust->evaluate(&result) == errSecSuccess &&
        (result == kSecTrustResultProceed || result == kSecTrustResultUnspecified))
      return 1;
    verifyStatus = errSSLXCertChainInvalid;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
    return 0;
  }
};

namespace {

SSLContext::Impl* implOf(const SSL* ssl) { return static_cast<SSLContext::Impl*>(SSL_get_app_data(ssl)); }

int certificateVerifyCallback(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  SSLContext::Impl* impl = ssl ? implOf(ssl) : nullptr;
  if (!impl) return 0;
  try {
    return impl->verifyServer(store);
  } catch (...) {
    impl->verifyStatus = errSSLInternal;
    return 0;
  }
}

void infoCallback(const SSL* ssl, int where, int value) {
  // Both the alert bit and the read bit must be set, which leaves out alerts we send. value is the
  // level in the high byte and the alert number in the low one: 0x0228 is fatal (2) with number
  // 40, handshake failure, while 0x0100, a close notify at warning level, is ignored.
  if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (value >> 8) != SSL3_AL_FATAL) return;
  if (SSLContext::Impl* impl = implOf(ssl)) impl->receivedAlert = value & 0xff;
}

// Queues the library's output and sends what the transport takes at once, so that a
// flight is on its way before the library waits for the answer (on a blocking transport it
// would otherwise wait for ever).
int bioWrite(BIO* bio, const char* data, int length) {
  auto* impl = static_cast<SSLContext::Impl*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  try {
    impl->out.insert(impl->out.end(), data, data + length);
  } catch (...) {
    return -1;
  }
  const OSStatus status = impl->flush();
  if (status != errSecSuccess && status != errSSLWouldBlock) {
    impl->transportStatus = status;
    return -1;
  }
  // The full length is reported even if part of it still waits in out, so the library has no
  // partial write to repeat.
  return length;
}

int bioRead(BIO* bio, char* data, int length) {
  return static_cast<SSLContext::Impl*>(BIO_get_data(bio))->readTransport(bio, data, length);
}

// The library flushes its BIO after a flight and takes 0 as not done, which would stall the
// handshake. Answering 1 is enough, as bioWrite() has already queued the bytes.
long bioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  // A BIO that is not marked as initialised refuses reads and writes.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* transportMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "session transport");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioControl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

}  // namespace

SSLContext::SSLContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SSLContext::~SSLContext() = default;

std::unique_ptr<SSLContext> SSLContext::create(SSLProtocolSide side) {
  if (side != kSSLServerSide && side != kSSLClientSide) return nullptr;
  SSL_CTX* configuration = sharedConfiguration(side);
  auto impl = std::make_unique<Impl>();
  impl->side = side;
  impl->ssl = configuration ? SSL_new(configuration) : nullptr;
  BIO* bio = impl->ssl ? BIO_new(transportMethod()) : nullptr;
  if (!bio) {
    ERR_clear_error();
    return nullptr;
  }
  BIO_set_data(bio, impl.get());
  // The single reference passes to the session, for reading and writing both, and SSL_free()
  // releases it.
  SSL_set_bio(impl->ssl, bio, bio);
  SSL_set_app_data(impl->ssl, impl.get());
  if (side == kSSLServerSide)
    SSL_set_accept_state(impl->ssl);
  else
    SSL_set_connect_state(impl->ssl);
  impl->defaultSecurityLevel = SSL_get_security_level(impl->ssl);
  impl->applyVersions();
  return std::unique_ptr<SSLContext>(new SSLContext(std::move(impl)));
}

SSLProtocolSide SSLContext::side() const { return impl_->side; }

OSStatus SSLContext::setIOFuncs(ReadFunc read, WriteFunc write) {
  if (impl_->state != kSSLIdle) return errSecBadReq;
  if (!read || !write) return errSecParam;
  impl_->readFunc = std::move(read);
  impl_->writeFunc = std::move(write);
  return errSecSuccess;
}

// The name also goes into the SSL policy that the peer's trust is evaluated with; an empty name
// checks none.
OSStatus SSLContext::setPeerDomainName(std::string_view name) {
  if (impl_->state != kSSLIdle) return errSecBadReq;
  impl_->peerName = std::string(name);
  if (impl_->side == kSSLClientSide) {
    // The name goes out for the server to pick its certificate; addresses are not sent.
    const bool sent = impl_->peerName.empty() || isAddressLiteral(impl_->peerName)
                          ? SSL_set_tlsext_host_name(impl_->ssl, nullptr) == 1
                          : SSL_set_tlsext_host_name(impl_->ssl, impl_->peerName.c_str()) == 1;
    ERR_clear_error();
    if (!sent) return errSecParam;
  }
  return errSecSuccess;
}

const std::string& SSLContext::peerDomainName() const { return impl_->peerName; }

OSStatus SSLContext::setCertificate(std::shared_ptr<Identity> identity,
                                    std::vector<std::shared_ptr<Certificate>> chain) {
  if (impl_->state != kSSLIdle) return errSecBadReq;
  if (!identity) return errSecParam;
  SSL* ssl = impl_->ssl;
  // The certificate goes in before the key, which the library compares with it. Clearing the chain
  // lets a second call replace the first one's instead of adding to it.
  bool ok = SSL_use_certificate(ssl, openssl::x509(*identity->certificate())) == 1 &&
            SSL_use_PrivateKey(ssl, openssl::pkey(*identity->privateKey())) == 1 && SSL_check_private_key(ssl) == 1 &&
            SSL_clear_chain_certs(ssl) == 1;
  // The library takes its own reference to each certificate added; null entries are skipped.
  for (const auto& certificate : chain)
    if (ok && certificate) ok = SSL_add1_chain_cert(ssl, openssl::x509(*certificate)) == 1;
  ERR_clear_error();
  if (!ok) return errSecParam;
  impl_->identity = std::move(identity);
  return errSecSuccess;
}

OSStatus SSLContext::setProtocolVersionMin(SSLProtocol version) {
  if (impl_->state != kSSLIdle) return errSecBadReq;
  if (!isKnownVersion(version)) return errSecParam;
  impl_->minVersion = version;
  impl_->applyVersions();
  return errSecSuccess;
}

OSStatus SSLContext::setProtocolVersionMax(SSLProtocol version) {
  if (impl_->state != kSSLIdle) return errSecBadReq;
  // SSL 3.0 passes as a minimum, where it stands for TLS 1.0, but not as a maximum.
  if (!isKnownVersion(version) || version == kSSLProtocol3) return errSecParam;
  impl_->maxVersion = version;
  impl_->applyVersions();
  return errSecSuccess;
}

SSLProtocol SSLContext::protocolVersionMin() const { return impl_->minVersion; }
SSLProtocol SSLContext::protocolVersionMax() const { return impl_->maxVersion; }

OSStatus SSLContext::setEnabledCiphers(const std::vector<SSLCipherSuite>& ciphers) {
  if (impl_->state != kSSLIdle) return errSecBadReq;
  // The library sets TLS 1.3 suites and older ones through separate calls, so the names are sorted
  // into two lists. 0x1301 goes to modern as TLS_AES_128_GCM_SHA256, 0xc02f to older as
  // ECDHE-RSA-AES128-GCM-SHA256. Numbers the library does not know are skipped.
  std::string modern, older;
  for (SSLCipherSuite id : ciphers) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id & 0xff)};
    const SSL_CIPHER* cipher = SSL_CIPHER_find(impl_->ssl, bytes);
    if (!cipher) continue;
    // TLS 1.3 suites are the 0x13xx numbers, set apart from the older ones.
    std::string& list = (SSL_CIPHER_get_protocol_id(cipher) >> 8) == 0x13 ? modern : older;
    list += (list.empty() ? "" : ":") + std::string(SSL_CIPHER_get_name(cipher));
  }
  bool ok = !modern.empty() || !older.empty();
  // An empty string is valid here and clears the TLS 1.3 suites. SSL_set_cipher_list() would fail
  // on one, so it is left out and onlyTLS13 keeps the older suites from being agreed.
  if (ok) ok = SSL_set_ciphersuites(impl_->ssl, modern.c_str()) == 1;
  if (ok && !older.empty()) ok = SSL_set_cipher_list(impl_->ssl, older.c_str()) == 1;
  ERR_clear_error();
  if (!ok) return errSSLBadCipherSuite;
  impl_->onlyTLS13 = older.empty();
  impl_->noTLS13 = modern.empty();
  impl_->applyVersions();
  return errSecSuccess;
}

std::vector<SSLCipherSuite> SSLContext::enabledCiphers() const {
  std::vector<SSLCipherSuite> out;
  STACK_OF(SSL_CIPHER)* list = SSL_get_ciphers(impl_->ssl);
  for (int i = 0; list && i < sk_SSL_CIPHER_num(list); ++i)
    out.push_back(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(list, i)));
  return out;
}

OSStatus SSLContext::setSessionOption(SSLSessionOption option, bool value) {
  if (impl_->state != kSSLIdle) return errSecBadReq;
  if (option != kSSLSessionOptionBreakOnServerAuth) return errSecParam;
  impl_->breakOnServerAuth = value;
  return errSecSuccess;
}

OSStatus SSLContext::handshake() { return impl_->handshake(); }

// Returns once it has some bytes, without waiting for length to be reached: asked for 100 with a
// single record of 40 at hand, it returns 40. A session not yet connected goes through handshake()
// first, and a status other than success from there is returned as it is.
OSStatus SSLContext::read(void* data, std::size_t length, std::size_t* processed) {
  if (processed) *processed = 0;
  Impl& s = *impl_;
  if (s.state == kSSLIdle || s.state == kSSLHandshake) {
    const OSStatus status = s.handshake();
    if (status != errSecSuccess) return status;
  }
  if (s.state != kSSLConnected) return s.closedStatus();
  if (length > 0 && !data) return errSecParam;
  auto* p = static_cast<unsigned char*>(data);
  std::size_t got = 0;
  OSStatus status = errSecSuccess;
  while (got < length) {
    // With bytes in hand, go back to the transport only for a record already begun: a
    // blocking transport would otherwise wait for bytes the peer may never send.
    if (got > 0 && SSL_pending(s.ssl) == 0 && !SSL_has_pending(s.ssl)) break;
    std::size_t n = 0;
    ERR_clear_error();
    const int result = SSL_read_ex(s.ssl, p + got, length - got, &n);
    if (result == 1) {
      got += n;
      continue;
    }
    status = s.statusFor(result, s.flush());
    break;
  }
  if (status == errSecSuccess || status == errSSLWouldBlock) {
    const OSStatus flushed = s.flush();  // reading can make the library answer (key updates)
    if (flushed != errSecSuccess && flushed != errSSLWouldBlock) status = s.fail(flushed);
  }
  if (processed) *processed = got;
  // An end met after some bytes is reported by the next call.
  return got > 0 ? errSecSuccess : status;
}

// processed ends as 0 or length, not in between. errSSLWouldBlock with processed equal to length
// means the data is encrypted and queued: the caller must not pass it again, but can send the rest
// with a write() of length 0.
OSStatus SSLContext::write(const void* data, std::size_t length, std::size_t* processed) {
  if (processed) *processed = 0;
  Impl& s = *impl_;
  if (s.state == kSSLIdle || s.state == kSSLHandshake) {
    const OSStatus status = s.handshake();
    if (status != errSecSuccess) return status;
  }
  if (s.state != kSSLConnected) return s.closedStatus();
  if (length > 0) {
    if (!data) return errSecParam;
    std::size_t written = 0;
    ERR_clear_error();
    const int result = SSL_write_ex(s.ssl, data, length, &written);
    if (result != 1) return s.statusFor(result, s.flush());
    if (processed) *processed = length;
  }
  const OSStatus flushed = s.flush();
  if (flushed == errSecSuccess || flushed == errSSLWouldBlock) return flushed;
  return s.fail(flushed);
}

std::size_t SSLContext::bufferedReadSize() const {
  // Counts decrypted bytes of the current record, which can be read without going to the
  // transport.
  return impl_->state == kSSLConnected ? static_cast<std::size_t>(std::max(0, SSL_pending(impl_->ssl))) : 0;
}

OSStatus SSLContext::close() {
  Impl& s = *impl_;
  if (s.state == kSSLAborted) return errSecSuccess;
  if (s.state == kSSLConnected) {
    ERR_clear_error();
    // Sends our close notify without waiting for the peer's.
    SSL_shutdown(s.ssl);
    ERR_clear_error();
  }
  if (s.state == kSSLHandshake) {
    s.out.clear();  // half a flight is of no use to the peer
    s.outPos = 0;
  }
  s.moveTo(kSSLClosed);
  // Would-block means that output, such as the close notify, is still queued, and a further
  // close() sends the rest. A transport failure is answered with success, since the session is
  // over either way.
  const OSStatus flushed = s.flush();
  return flushed == errSecSuccess || flushed == errSSLWouldBlock ? flushed : errSecSuccess;
}

// Tells the peer nothing: queued output is dropped, and later calls answer errSSLClosedAbort even
// if another failure had ended the session before.
void SSLContext::abort() {
  impl_->moveTo(kSSLAborted);
  impl_->endStatus = errSSLClosedAbort;
  impl_->out.clear();
  impl_->outPos = 0;
}

SSLSessionState SSLContext::sessionState() const { return impl_->state; }

std::shared_ptr<Trust> SSLContext::copyPeerTrust() const {
  // The object made during the handshake is handed out itself, so repeated calls share one trust.
  if (impl_->peerTrust) return impl_->peerTrust;
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(impl_->ssl);
  X509* leaf = SSL_get0_peer_certificate(impl_->ssl);
  if (!leaf) return nullptr;
  std::vector<std::shared_ptr<Certificate>> certificates{openssl::certificate(leaf)};
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    X509* x509 = sk_X509_value(chain, i);
    // The library's chain includes the leaf on the client side but not on the server side, so the
    // leaf is put first above and its copy skipped here.
    if (X509_cmp(x509, leaf) != 0) certificates.push_back(openssl::certificate(x509));
  }
  const auto& name = impl_->peerName;
  return Trust::create(std::move(certificates), {Policy::createSSL(impl_->side == kSSLClientSide,
                                                                   name.empty() ? std::nullopt : std::optional(name))});
}

SSLProtocol SSLContext::negotiatedProtocolVersion() const {
  // Before the handshake is complete SSL_version() need not be the version finally agreed.
  return impl_->state == kSSLConnected ? fromLibraryVersion(SSL_version(impl_->ssl)) : kSSLProtocolUnknown;
}

std::optional<SSLCipherSuite> SSLContext::negotiatedCipher() const {
  if (impl_->state != kSSLConnected) return std::nullopt;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(impl_->ssl);
  if (!cipher) return std::nullopt;
  return static_cast<SSLCipherSuite>(SSL_CIPHER_get_protocol_id(cipher));
}

}  // namespace sec
