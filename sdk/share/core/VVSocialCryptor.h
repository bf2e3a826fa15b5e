#pragma once

// The cipher of the share service's requests and replies, keyed by the application key.
//
// An interface: sharedInstance() answers the installed implementation. Until the service
// protocol installs its own, a built-in one ignores the key.
// Main thread only.

#include <memory>
#include <string>

class VVSocialCryptor {
public:
  virtual ~VVSocialCryptor();

  static std::shared_ptr<VVSocialCryptor> sharedInstance();
  // Puts `cryptor` in place for the whole SDK; null brings back a fresh built-in one.
  static void setSharedInstance(std::shared_ptr<VVSocialCryptor> cryptor);

  // Derives the key of every later request and reply from the application key.
  static void updateAESKey(const std::string& appKey) { sharedInstance()->updateKey(appKey); }
  virtual void updateKey(const std::string& appKey) = 0;
};
