// A TLS server session fed arbitrary bytes from its transport (a hostile client): every
// step ends in a status, never a crash, and the session ends in a state that says so.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "sec/SSLContext.h"
#include "testkit/TestCertificates.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto identity = [] {
    const auto& certs = testkit::TestCertificates::shared();
    return sec::Identity::createFromPEM(certs.leafPEM(), certs.leafKeyPEM());
  }();
  auto session = sec::SSLContext::create(sec::kSSLServerSide);
  // A fresh context takes both; a refusal is the harness's own fault.
  if (session->setCertificate(identity) != sec::errSecSuccess) std::abort();
  // The first byte picks how many bytes the transport hands over per call.
  const std::size_t chunk = size > 0 ? data[0] % 32 + 1 : 1;
  std::size_t offset = size > 0 ? 1 : 0;
  const sec::OSStatus configured = session->setIOFuncs(
      [&](void* out, std::size_t* length) {
        const std::size_t n = std::min({*length, chunk, size - offset});
        std::memcpy(out, data + offset, n);
        offset += n;
        const bool all = n == *length;
        *length = n;
        if (all) return sec::errSecSuccess;
        return n == 0 && offset == size ? sec::errSSLClosedAbort : sec::errSSLWouldBlock;
      },
      [](const void*, std::size_t*) { return sec::errSecSuccess; });
  if (configured != sec::errSecSuccess) std::abort();
  sec::OSStatus status = sec::errSSLWouldBlock;
  for (int step = 0; step < 100000 && status == sec::errSSLWouldBlock; ++step) {
    status = session->handshake();
    if (status == sec::errSSLWouldBlock && offset == size) break;
  }
  if (status == sec::errSecSuccess) {
    char buffer[256];
    std::size_t n = 0;
    while (session->read(buffer, sizeof buffer, &n) == sec::errSecSuccess) {
    }
  } else if (status != sec::errSSLWouldBlock && session->sessionState() == sec::kSSLConnected) {
    std::abort();
  }
  return 0;
}
