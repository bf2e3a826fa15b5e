/*
 * Builds an authentication challenge by moving every argument into a field that has no setter, so
 * the finished object can be read from several threads.
 */
#include "ns/url/URLAuthenticationChallenge.h"

namespace ns {

// Nothing is checked here: a null credential, response or sender is kept and returned as null. The
// challenge shares ownership of its sender.
URLAuthenticationChallenge::URLAuthenticationChallenge(std::shared_ptr<URLProtectionSpace> protectionSpace,
                                                       std::shared_ptr<URLCredential> proposedCredential,
                                                       long previousFailureCount,
                                                       std::shared_ptr<URLResponse> failureResponse, Error error,
                                                       std::shared_ptr<URLAuthenticationChallengeSender> sender)
    : protectionSpace_(std::move(protectionSpace)),
      proposedCredential_(std::move(proposedCredential)),
      previousFailureCount_(previousFailureCount),
      failureResponse_(std::move(failureResponse)),
      error_(std::move(error)),
      sender_(std::move(sender)) {}

}  // namespace ns
