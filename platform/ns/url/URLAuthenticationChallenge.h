#pragma once

#include <memory>

#include "ns/Error.h"
#include "ns/Object.h"
#include "ns/url/URLCredential.h"
#include "ns/url/URLProtectionSpace.h"
#include "ns/url/URLResponse.h"

namespace ns {

class URLAuthenticationChallenge;

// The party a challenge is answered to. A connection's delegate answers its challenges
// through the sender; sessions answer through a completion handler instead (their
// challenges carry a sender too, which answers the same way).
//
// Each challenge takes one answer; later answers are ignored. Answers may come from any
// thread.
class URLAuthenticationChallengeSender {
public:
  virtual ~URLAuthenticationChallengeSender() = default;

  virtual void useCredential(const std::shared_ptr<URLCredential>& credential,
                             const URLAuthenticationChallenge& challenge) = 0;
  virtual void continueWithoutCredential(const URLAuthenticationChallenge& challenge) = 0;
  virtual void cancelAuthenticationChallenge(const URLAuthenticationChallenge& challenge) = 0;
  // Optional answers: false when the sender does not offer them (the caller then answers
  // in another way); true when the answer was taken.
  virtual bool performDefaultHandling(const URLAuthenticationChallenge& challenge) { return false; }
  virtual bool rejectProtectionSpaceAndContinue(const URLAuthenticationChallenge& challenge) { return false; }
};

// A request for credentials (or for a decision on a server's trust) while loading a URL.
// Immutable.
class URLAuthenticationChallenge : public Object {
public:
  URLAuthenticationChallenge(std::shared_ptr<URLProtectionSpace> protectionSpace,
                             std::shared_ptr<URLCredential> proposedCredential, long previousFailureCount,
                             std::shared_ptr<URLResponse> failureResponse, Error error,
                             std::shared_ptr<URLAuthenticationChallengeSender> sender);

  const std::shared_ptr<URLProtectionSpace>& protectionSpace() const { return protectionSpace_; }
  // A credential from the URL's user part or the credential storage; may be null.
  const std::shared_ptr<URLCredential>& proposedCredential() const { return proposedCredential_; }
  // How many times credentials for this space were refused during this load.
  long previousFailureCount() const { return previousFailureCount_; }
  // The reply that asked for credentials (the 401); null for server trust.
  const std::shared_ptr<URLResponse>& failureResponse() const { return failureResponse_; }
  const Error& error() const { return error_; }
  const std::shared_ptr<URLAuthenticationChallengeSender>& sender() const { return sender_; }

  std::string className() const override { return "NSURLAuthenticationChallenge"; }

private:
  std::shared_ptr<URLProtectionSpace> protectionSpace_;
  std::shared_ptr<URLCredential> proposedCredential_;
  long previousFailureCount_;
  std::shared_ptr<URLResponse> failureResponse_;
  Error error_;
  std::shared_ptr<URLAuthenticationChallengeSender> sender_;
};

}  // namespace ns
