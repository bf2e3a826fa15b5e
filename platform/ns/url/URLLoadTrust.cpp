// A URL load's judgement of the server's certificate chain, and the client's say in it.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "dispatch/Check.h"
#include "ns/url/URLLoadState.h"
#include "sec/OpenSSLBridge.h"
#include "sec/Policy.h"
#include "sec/Trust.h"

namespace ns::loading {

std::shared_ptr<sec::Trust> Load::State::makeTrust() const {
  return sec::Trust::create(trust->chain, {sec::Policy::createSSL(true, request.url()->host())});
}

// The system's judgement: the chain leads to one of the system's anchors and names the host.
bool Load::State::evaluateTrust(const std::shared_ptr<sec::Trust>& trust) const {
  sec::SecTrustResultType result = sec::kSecTrustResultInvalid;
  return trust && trust->evaluate(&result) == sec::errSecSuccess &&
         (result == sec::kSecTrustResultUnspecified || result == sec::kSecTrustResultProceed);
}

void Load::State::askTrust() {
  DCHECK(Loader::shared().isCurrent());
  if (++trust->questions > kMaxTrustQuestions) {
    finish(urlError(URLErrorServerCertificateUntrusted));
    return;
  }
  const URL& url = *request.url();
  auto space =
      std::make_shared<URLProtectionSpace>(url.host().value_or(""), url.port().value_or(443), URLProtectionSpaceHTTPS,
                                           std::nullopt, URLAuthenticationMethodServerTrust, makeTrust());
  challenge = std::make_shared<URLAuthenticationChallenge>(space, nullptr, 0, nullptr, Error(),
                                                           std::make_shared<ChallengeSender>(self.shared_from_this()));
  phase = Phase::AskingChallenge;
  runClock(false);
  client->loadDidReceiveChallenge(self, challenge);
}

CURLcode Load::State::onSSLContext(CURL*, void* sslContext, void* userdata) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), &State::onVerify, userdata);
  return CURLE_OK;
}

int Load::State::onVerify(X509_STORE_CTX* context, void* userdata) {
  auto* s = static_cast<State*>(userdata);
  s->engine.check();
  std::vector<std::shared_ptr<sec::Certificate>> chain = sec::openssl::peerChain(context);
  if (chain.empty() || !chain.front()) {
    X509_STORE_CTX_set_error(context, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  ServerTrust& trust = s->serverTrust();
  if (trust.approvedLeaf && chain.front()->data() == *trust.approvedLeaf) return 1;
  trust.chain = std::move(chain);
  if (s->options.clientDecidesTrust) {
    // The handshake stops here; the client is asked once the transfer has ended, and a
    // new connection carries on with its answer. Nothing of the request has been sent.
    trust.question = true;
    X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  if (s->evaluateTrust(s->makeTrust())) return 1;
  trust.failure = s->urlError(URLErrorServerCertificateUntrusted);
  X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace ns::loading
