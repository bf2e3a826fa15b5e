// Certificates from untrusted bytes (pinned files, a peer's chain): DER that parses gives a
// certificate whose encoding reads back the same; PEM texts give only certificates; a
// trust over whatever parsed evaluates to a result without failing.
#include <cstdlib>

#include "sec/Certificate.h"
#include "sec/Key.h"
#include "sec/Policy.h"
#include "sec/Trust.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ns::Data bytes(data, size);
  std::vector<std::shared_ptr<sec::Certificate>> chain;
  if (auto certificate = sec::Certificate::createWithData(bytes)) {
    auto again = sec::Certificate::createWithData(certificate->data());
    if (!again || !(*again == *certificate)) std::abort();
    if (auto key = certificate->publicKey(); key && !(*key == *key)) std::abort();
    chain.push_back(certificate);
  }
  for (auto& certificate : sec::Certificate::createFromPEM(bytes.view())) chain.push_back(certificate);
  (void)sec::Key::createFromPEM(bytes.view());
  if (!chain.empty()) {
    auto trust = sec::Trust::create(chain, {sec::Policy::createSSL(true, "localhost")});
    trust->setAnchorCertificates({chain.back()});
    sec::SecTrustResultType result;
    if (trust->evaluate(&result) != sec::errSecSuccess) std::abort();
    if (trust->certificateCount() == 0) std::abort();
  }
  return 0;
}
