// TLS of DispatchSocket: the marker that waits for earlier reads and writes, the session set
// up from the settings, the handshake steps, and the two transport callbacks through which
// the session reads and writes encrypted bytes on the socket's own descriptor. Everything
// runs on the socket queue; the session calls back synchronously from the calls made there.
//
// One engine serves both ways of running TLS: with certificate relaxing settings the client
// stops the handshake once the server's chain has arrived and judges it itself.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "httpserver/socket/DispatchReadPacket.h"
#include "httpserver/socket/DispatchSocket.h"
#include "httpserver/socket/DispatchSocketPreBuffer.h"
#include "httpserver/socket/DispatchSocketPrivate.h"
#include "httpserver/socket/DispatchWritePacket.h"
#include "sec/SSLContext.h"
#include "sec/Trust.h"

using namespace dispatchsocket;

namespace {

// Starting size only: writers call ensureCapacityForWrite first, so a larger burst of encrypted
// bytes still fits.
constexpr std::size_t kSSLPreBufferCapacity = 4096;

// Not the negation of isFalse: for a setting that holds no boolean both give false, so a check is
// relaxed just by an explicit value.
bool isTrue(const ns::Value& settings, const char* key) { return settings[key].getBool().value_or(false); }
bool isFalse(const ns::Value& settings, const char* key) { return !settings[key].getBool().value_or(true); }

// One matching setting is enough. The answer makes sslStartTLS refuse bytes already read ahead,
// mark the session with kUsingCFStreamForTLS and, for a client, pause the handshake so that
// sslTrustsPeer decides.
bool relaxesCertificateChecks(const ns::Value& settings) {
  return isTrue(settings, kCFStreamSSLAllowsAnyRoot) || isTrue(settings, kCFStreamSSLAllowsExpiredRoots) ||
         isFalse(settings, kCFStreamSSLValidatesCertificateChain) ||
         isTrue(settings, kCFStreamSSLAllowsExpiredCertificates);
}

// An unrecognised name gives the same value sslStartTLS uses for a bound that was not given, so
// the session keeps its own limit on that side.
sec::SSLProtocol protocolForName(const std::string& name) {
  if (name == "kSSLProtocol3") return sec::kSSLProtocol3;
  if (name == "kTLSProtocol1") return sec::kTLSProtocol1;
  if (name == "kTLSProtocol11") return sec::kTLSProtocol11;
  if (name == "kTLSProtocol12") return sec::kTLSProtocol12;
  return sec::kSSLProtocolUnknown;
}

// The status says whether the evaluation ran, the result what it found; both have to be good.
// "Unspecified" is the ordinary success, a valid chain about which the user has stored no
// decision.
bool trusted(sec::Trust& trust) {
  sec::SecTrustResultType result = sec::kSecTrustResultInvalid;
  return trust.evaluate(&result) == sec::errSecSuccess &&
         (result == sec::kSecTrustResultUnspecified || result == sec::kSecTrustResultProceed);
}

}  // namespace

ns::Error DispatchSocket::Impl::sslError(std::int32_t status) {
  ns::Dictionary info;
  info.set(ns::LocalizedRecoverySuggestionErrorKey,
           std::string("Error code definition can be found in Apple's SecureTransport.h"));
  return ns::Error("kCFStreamErrorDomainSSL", status, ns::Value(std::move(info)));
}

// The order is a contract with sslStartTLS, which expects the identity at index 0 and plain
// certificates after it. An identity with two chain certificates gives three items.
ns::Value DispatchSocket::certificatesSetting(std::shared_ptr<sec::Identity> identity,
                                              const std::vector<std::shared_ptr<sec::Certificate>>& chain) {
  ns::Array items;
  items.emplace_back(std::make_shared<DispatchSocketTLSIdentity>(std::move(identity)));
  for (const auto& certificate : chain) items.emplace_back(std::make_shared<DispatchSocketTLSCertificate>(certificate));
  return ns::Value(std::move(items));
}

// ---------------------------------------------------------------------------------------------
// Queuing and starting

void DispatchSocket::Impl::startTLS(const ns::Value& settings) {
  // Anything but a dictionary becomes an empty one, so later lookups need no type check. Both
  // markers share this one constant copy.
  auto shared = std::make_shared<const ns::Value>(settings.isDictionary() ? settings : ns::Value::dictionary());
  auto self = shared_from_this();
  runAsync([self, shared] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    // Once a pair of markers has been queued, kQueuedTLS makes a further call do nothing.
    if (!(self->flags_ & kStarted) || (self->flags_ & (kQueuedTLS | kForbidReadsWrites))) return;
    // The timeout of -1.0 is never turned into a deadline: dequeueNextRead returns for a marker
    // before it sets a serial or a deadline.
    auto read = std::make_shared<ReadPacket>(nullptr, 0, 0, -1.0, 0, std::nullopt, 0);
    read->tlsSettings = shared;
    auto write = std::make_shared<WritePacket>(ns::Data(), -1.0, 0);
    write->tlsSettings = shared;
    self->readQueue_.push_back(std::move(read));
    self->writeQueue_.push_back(std::move(write));
    self->flags_ |= kQueuedTLS;
    // With nothing queued ahead, the read marker becomes current here and maybeStartTLS returns at
    // once, because the write marker has not been reached yet.
    self->maybeDequeueRead();
    self->maybeDequeueWrite();
  });
}

// False until the handshake has finished, since kSocketSecure is set only then, even if the
// relaxing settings were chosen earlier.
bool DispatchSocket::Impl::usingCFStreamForTLS() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return (flags_ & kSocketSecure) && (flags_ & kUsingCFStreamForTLS);
  });
}

bool DispatchSocket::Impl::usingSecureTransportForTLS() { return !usingCFStreamForTLS(); }

// The session is released on the socket queue, so a caller elsewhere gets null instead of a
// pointer that could vanish under it. On the queue, the pointer is good until closeSSLContext
// runs.
sec::SSLContext* DispatchSocket::Impl::sslContext() {
  if (!onSocketQueue()) return nullptr;
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  return sslContext_.get();
}

bool DispatchSocket::Impl::enableBackgroundingOnSocket() { return false; }

bool DispatchSocket::Impl::enableBackgroundingOnSocketWithCaveat() { return false; }

// Both markers have become current: every earlier read and write has completed.
void DispatchSocket::Impl::maybeStartTLS() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  // Each side sets its flag when its marker becomes current. The first to arrive stops here and
  // the second starts the session.
  if (!(flags_ & kStartingReadTLS) || !(flags_ & kStartingWriteTLS)) return;
  sslStartTLS();
}

// Applies the settings to a new session and then takes the first handshake step. Every failure
// closes the socket and returns before the handshake begins, so no half-configured session
// exchanges bytes with the peer.
void DispatchSocket::Impl::sslStartTLS() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  // Kept in the member because sslTrustsPeer needs the settings again, possibly in a later turn of
  // the queue. The reference below is valid as long as the member holds them.
  tlsSettings_ = currentRead_->tlsSettings;
  const ns::Value& settings = *tlsSettings_;
  const bool relaxed = relaxesCertificateChecks(settings);
  if (relaxed && preBuffer_->availableBytes() > 0) {
    // Those bytes would have had to reach a session that judges the chain itself.
    closeWithError(otherError("Invalid TLS transition. Handshake has already been read from socket."));
    return;
  }

  const bool isServer = isTrue(settings, kCFStreamSSLIsServer);
  sslContext_ = sec::SSLContext::create(isServer ? sec::kSSLServerSide : sec::kSSLClientSide);
  if (!sslContext_) {
    closeWithError(otherError("Error in SSLCreateContext"));
    return;
  }
  // The session lives no longer than this socket and calls back only from calls made here.
  if (sslContext_->setIOFuncs([this](void* data, std::size_t* length) { return sslReadWithBuffer(data, length); },
                              [this](const void* data, std::size_t* length) {
                                return sslWriteWithBuffer(data, length);
                              }) != sec::errSecSuccess) {
    closeWithError(otherError("Error in SSLSetIOFuncs"));
    return;
  }
  if (const std::string* peerName = settings[kCFStreamSSLPeerName].getString()) {
    if (sslContext_->setPeerDomainName(*peerName) != sec::errSecSuccess) {
      closeWithError(otherError("Error in SSLSetPeerDomainName"));
      return;
    }
  }
  if (settings.contains(kCFStreamSSLCertificates)) {
    const ns::Value& items = settings[kCFStreamSSLCertificates];
    std::shared_ptr<sec::Identity> identity;
    std::vector<std::shared_ptr<sec::Certificate>> chain;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // A first item of another type leaves the identity null, which closes the socket below.
      // Later items of another type are passed over.
      if (i == 0) {
        if (auto object = items[i].getObject<DispatchSocketTLSIdentity>()) identity = object->identity;
      } else if (auto object = items[i].getObject<DispatchSocketTLSCertificate>()) {
        chain.push_back(object->certificate);
      }
    }
    if (!identity || sslContext_->setCertificate(identity, chain) != sec::errSecSuccess) {
      closeWithError(otherError("Error in SSLSetCertificate"));
      return;
    }
  }

  const ns::Value* minimum = settings.find(DispatchSocketSSLProtocolVersionMin);
  const ns::Value* maximum = settings.find(DispatchSocketSSLProtocolVersionMax);
  // Declared outside the block because minimum and maximum may point at it until the bounds have
  // been applied.
  ns::Value levelName;
  // The older level setting counts only when neither bound is given. It pins the version: the
  // TLSv1 level makes both bounds kTLSProtocol1.
  if (!minimum && !maximum) {
    const std::string* level = settings[kCFStreamSSLLevel].getString();
    if (level && *level == kCFStreamSocketSecurityLevelSSLv3)
      levelName = "kSSLProtocol3";
    else if (level && *level == kCFStreamSocketSecurityLevelTLSv1)
      levelName = "kTLSProtocol1";
    if (!levelName.isNull()) minimum = maximum = &levelName;
  }
  if (minimum || maximum) {
    if ((minimum && !minimum->isString()) || (maximum && !maximum->isString())) {
      closeWithError(otherError("Error in SSLSetProtocolVersionMinMax"));
      return;
    }
    const sec::SSLProtocol low = minimum ? protocolForName(*minimum->getString()) : sec::kSSLProtocolUnknown;
    const sec::SSLProtocol high = maximum ? protocolForName(*maximum->getString()) : sec::kSSLProtocolUnknown;
    if ((low != sec::kSSLProtocolUnknown && sslContext_->setProtocolVersionMin(low) != sec::errSecSuccess) ||
        (high != sec::kSSLProtocolUnknown && sslContext_->setProtocolVersionMax(high) != sec::errSecSuccess)) {
      closeWithError(otherError("Error in SSLSetProtocolVersionMinMax"));
      return;
    }
  }
  if (settings.contains(DispatchSocketSSLCipherSuites)) {
    std::vector<sec::SSLCipherSuite> ciphers;
    const ns::Value& items = settings[DispatchSocketSSLCipherSuites];
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].isNumber()) ciphers.push_back(static_cast<sec::SSLCipherSuite>(items[i].unsignedValue()));
    }
    if (sslContext_->setEnabledCiphers(ciphers) != sec::errSecSuccess) {
      closeWithError(otherError("Error in SSLSetEnabledCiphers"));
      return;
    }
  }
  if (relaxed) {
    flags_ |= kUsingCFStreamForTLS;
    // This option makes handshake() return errSSLPeerAuthCompleted once the server's chain is in;
    // without it the session would judge the chain itself and sslTrustsPeer would not be asked. A
    // server has no server chain to judge.
    if (!isServer &&
        sslContext_->setSessionOption(sec::kSSLSessionOptionBreakOnServerAuth, true) != sec::errSecSuccess) {
      closeWithError(otherError("Error in SSLSetSessionOption"));
      return;
    }
  }

  // Bytes that came in with the last plain read are the start of the peer's handshake.
  sslPreBuffer_ = std::make_unique<DispatchSocketPreBuffer>(kSSLPreBufferCapacity);
  if (const std::size_t n = preBuffer_->availableBytes(); n > 0) {
    sslPreBuffer_->ensureCapacityForWrite(n);
    std::memcpy(sslPreBuffer_->writeBuffer(), preBuffer_->readBuffer(), n);
    sslPreBuffer_->didWrite(n);
    // Consumed here, or the first read after the handshake would hand these encrypted bytes to the
    // delegate as data.
    preBuffer_->didRead(n);
  }
  sslErrCode_ = 0;
  sslWriteCachedLength_ = 0;
  sslContinueHandshake();
}

// Runs once from sslStartTLS and again from readLoop whenever bytes arrive while both starting
// flags are set. The session remembers how far it got, so each call simply goes on from there.
void DispatchSocket::Impl::sslContinueHandshake() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  sec::OSStatus status = sslContext_->handshake();
  // The session has paused for the verdict on the chain; calling handshake() again is what accepts
  // it and resumes.
  while (status == sec::errSSLPeerAuthCompleted) {
    if (!sslTrustsPeer()) {
      closeWithError(sslError(sec::errSSLXCertChainInvalid));
      return;
    }
    status = sslContext_->handshake();
  }
  // Flags and markers stay as they are, so later reads and writes keep waiting. The transport
  // callback that ran dry has already resumed its source.
  if (status == sec::errSSLWouldBlock) return;
  if (status != sec::errSecSuccess) {
    closeWithError(sslError(status));
    return;
  }
  // The flags change before the next read is dequeued: with kStartingReadTLS still set, readLoop
  // would take its bytes for handshake data, and without kSocketSecure it would bypass the
  // session.
  flags_ &= ~(kStartingReadTLS | kStartingWriteTLS);
  flags_ |= kSocketSecure;
  notifyDelegate([](DispatchSocketDelegate& d, const DelegateSocketPtr& s) { d.socketDidSecure(s); });
  // Both markers have to end first, because maybeDequeueRead does nothing while a read is current.
  endCurrentRead();
  endCurrentWrite();
  maybeDequeueRead();
  maybeDequeueWrite();
}

// The server's chain under the relaxing settings (client side only).
bool DispatchSocket::Impl::sslTrustsPeer() {
  // Goes from the widest permission to the narrowest: validation switched off, a chain that passes
  // as it is, an expired one if allowed, and last the presented certificates as anchors.
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  const ns::Value& settings = *tlsSettings_;
  if (isFalse(settings, kCFStreamSSLValidatesCertificateChain)) return true;
  auto trust = sslContext_->copyPeerTrust();
  if (!trust) return false;
  std::vector<std::shared_ptr<sec::Certificate>> presented;
  for (std::size_t i = 0; i < trust->certificateCount(); ++i) presented.push_back(trust->certificateAtIndex(i));
  if (trusted(*trust)) return true;
  const bool allowsExpired =
      isTrue(settings, kCFStreamSSLAllowsExpiredCertificates) || isTrue(settings, kCFStreamSSLAllowsExpiredRoots);
  // Expiry is recognised by a word in the failure text, so this test depends on the wording
  // failureReason() uses.
  if (allowsExpired && trust->failureReason().find("expired") != std::string::npos) return true;
  if (isTrue(settings, kCFStreamSSLAllowsAnyRoot)) {
    // Any root the server presents counts as an anchor; the name and dates still count.
    trust->setAnchorCertificates(presented);
    if (trusted(*trust)) return true;
    // A chain that is both expired and under an unknown root may first fail for its root. With the
    // anchors set, expiry can be the reason that remains, and it is accepted if both settings
    // allow it.
    if (allowsExpired && trust->failureReason().find("expired") != std::string::npos) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Transport callbacks

std::int32_t DispatchSocket::Impl::sslReadWithBuffer(void* buffer, std::size_t* length) {
  // On entry *length is what the session wants, on return what it got. A partial delivery comes
  // with errSSLWouldBlock, and the session keeps those bytes and asks for the rest later.
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  const std::size_t wanted = *length;
  if (socketFDBytesAvailable_ == 0 && sslPreBuffer_->availableBytes() == 0) {
    resumeReadSource();
    *length = 0;
    return sec::errSSLWouldBlock;
  }
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::size_t copied = std::min(wanted, sslPreBuffer_->availableBytes());
  if (copied > 0) {
    std::memcpy(out, sslPreBuffer_->readBuffer(), copied);
    sslPreBuffer_->didRead(copied);
  }
  if (copied == wanted) {
    *length = copied;
    return sec::errSecSuccess;
  }
  if (socketFDBytesAvailable_ > 0) {
    const std::size_t left = wanted - copied;
    // Sessions ask in small pieces, such as a 5-byte record header. With 100 bytes waiting and 5
    // wanted, one recv takes all 100, hands over 5 and keeps 95, which saves a system call per
    // piece.
    const bool viaPreBuffer = socketFDBytesAvailable_ > left;
    const std::size_t toRead = viaPreBuffer ? static_cast<std::size_t>(socketFDBytesAvailable_) : left;
    std::uint8_t* target = out + copied;
    if (viaPreBuffer) {
      sslPreBuffer_->ensureCapacityForWrite(toRead);
      target = sslPreBuffer_->writeBuffer();
    }
    const ssize_t result = ::recv(connectedFD(), target, toRead, 0);
    socketFDDrained_ = false;
    if (result < 0) {
      // Saved at once, because later calls may overwrite errno.
      const int err = errno;
      socketFDBytesAvailable_ = 0;
      *length = copied;
      if (!wouldBlock(err)) return sec::errSSLClosedAbort;
      resumeReadSource();
      return sec::errSSLWouldBlock;
    }
    if (result == 0) {
      socketFDBytesAvailable_ = 0;
      *length = copied;
      // The transport ended without the session having seen a closing notice. During a read,
      // readFromSocket stores this status and doReadEOF reports it as the reason for closing.
      return sec::errSSLClosedAbort;
    }
    const auto got = static_cast<std::size_t>(result);
    // More can arrive than was counted, so the subtraction stops at zero: with 20 counted, 50
    // asked for and 30 received, the unsigned count would otherwise wrap.
    socketFDBytesAvailable_ = socketFDBytesAvailable_ > got ? socketFDBytesAvailable_ - got : 0;
    if (viaPreBuffer) {
      sslPreBuffer_->didWrite(got);
      const std::size_t take = std::min(left, got);
      // The buffer was empty before this recv, since the request had already used up what it held,
      // so its front is exactly where the session's bytes continue.
      std::memcpy(out + copied, sslPreBuffer_->readBuffer(), take);
      sslPreBuffer_->didRead(take);
      copied += take;
    } else {
      copied += got;
    }
  }
  *length = copied;
  if (copied == wanted) return sec::errSecSuccess;
  // The descriptor is drained: the read source brings the session back when bytes come.
  resumeReadSource();
  return sec::errSSLWouldBlock;
}

std::int32_t DispatchSocket::Impl::sslWriteWithBuffer(const void* buffer, std::size_t* length) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!(flags_ & kSocketCanAcceptBytes)) {
    resumeWriteSource();
    *length = 0;
    return sec::errSSLWouldBlock;
  }
  const std::size_t n = *length;
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // could end the whole process.
  const ssize_t result = ::send(connectedFD(), buffer, n, MSG_NOSIGNAL);
  if (result > 0 && static_cast<std::size_t>(result) == n) return sec::errSecSuccess;
  const int err = errno;
  // Whatever stays behind goes out when the descriptor has room again; the write source
  // brings the loops back then.
  flags_ &= ~kSocketCanAcceptBytes;
  resumeWriteSource();
  // Of 1000 bytes with 600 taken, *length becomes 600 and the status tells the session to offer
  // the other 400 again.
  if (result > 0) {
    *length = static_cast<std::size_t>(result);
    return sec::errSSLWouldBlock;
  }
  *length = 0;
  return result < 0 && !wouldBlock(err) ? sec::errSSLClosedAbort : sec::errSSLWouldBlock;
}

// Takes decrypted bytes (and the peer's closing notice) out of the session while no read
// asks for them, so that the read source is never left firing for bytes nobody takes.
void DispatchSocket::Impl::flushSSLBuffers() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  // Bytes still held from an earlier flush stop another one, so an idle socket does not pile up
  // data without limit.
  if (!sslContext_ || preBuffer_->availableBytes() > 0) return;
  std::uint64_t estimate = readEstimate();
  while (estimate > 0) {
    preBuffer_->ensureCapacityForWrite(static_cast<std::size_t>(estimate));
    std::size_t processed = 0;
    const sec::OSStatus status =
        sslContext_->read(preBuffer_->writeBuffer(), static_cast<std::size_t>(estimate), &processed);
    // Counted before the status is looked at, because the session can deliver bytes and report
    // errSSLWouldBlock in the same call.
    if (processed > 0) preBuffer_->didWrite(processed);
    // Encrypted bytes of an incomplete record keep the estimate above zero, so a pass without
    // progress has to end the loop.
    if (status != sec::errSecSuccess || processed == 0) break;
    estimate = readEstimate();
  }
}

// Adds up the bytes on the descriptor, the encrypted ones read ahead and the decrypted ones in the
// session: 100, 40 and 10 give 150. Record overhead makes this a size to ask for, not a promise.
// During the handshake just the descriptor counts.
std::uint64_t DispatchSocket::Impl::readEstimate() const {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  std::uint64_t estimate = socketFDBytesAvailable_;
  if ((flags_ & kSocketSecure) && sslContext_)
    estimate += sslPreBuffer_->availableBytes() + sslContext_->bufferedReadSize();
  return estimate;
}

// Call this while the descriptor is still open: close() sends its notice through
// sslWriteWithBuffer. Afterwards no handshake step may run, since both the session and the
// settings it dereferences are gone.
void DispatchSocket::Impl::closeSSLContext() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (sslContext_) {
    // The closing notice goes out when the descriptor can take it; nothing waits for it.
    if (flags_ & kSocketSecure) (void)sslContext_->close();
    sslContext_.reset();
  }
  if (sslPreBuffer_) sslPreBuffer_->reset();
  sslErrCode_ = 0;
  sslWriteCachedLength_ = 0;
  tlsSettings_.reset();
}
