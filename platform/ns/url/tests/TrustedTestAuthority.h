#pragma once

#include <optional>

#include "sec/Certificate.h"
#include "sec/Trust.h"
#include "testkit/TestCertificates.h"

namespace urltest {

// Makes the test authority one of the system's anchors while it lives.
class TrustedTestAuthority {
public:
  TrustedTestAuthority() {
    sec::Trust::setSystemAnchorCertificates(
        sec::Certificate::createFromPEM(testkit::TestCertificates::shared().authorityPEM()));
  }
  ~TrustedTestAuthority() { sec::Trust::setSystemAnchorCertificates(std::nullopt); }
  TrustedTestAuthority(const TrustedTestAuthority&) = delete;
  TrustedTestAuthority& operator=(const TrustedTestAuthority&) = delete;
};

}  // namespace urltest
