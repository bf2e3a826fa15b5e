#pragma once

// The cipher of the share service's requests and replies: AES-128 in CBC mode over UTF-8
// text padded with 1 to 16 zero bytes, the key the first 16 characters of the upper-case
// MD5 text of the application key, a fixed IV, and standard Base64 as the transport form.
// It is the service's wire format and hides the traffic from a casual look only: the key
// derives from the application key, which travels in the clear inside every application.
//
// sharedInstance() answers the one cipher of the SDK (a test may put a subclass in its
// place). Main thread only, as the requests that use it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class VVSocialCryptor {
public:
  // The key derived from the data manager set's application key as it is now (the empty
  // text's digest before the application sets one).
  VVSocialCryptor();
  virtual ~VVSocialCryptor();

  static std::shared_ptr<VVSocialCryptor> sharedInstance();
  // Puts `cryptor` in place for the whole SDK; null brings back a fresh one.
  static void setSharedInstance(std::shared_ptr<VVSocialCryptor> cryptor);

  // Derives the key of every later request and reply from the application key.
  static void updateAESKey(const std::string& appKey) { sharedInstance()->updateKey(appKey); }
  // The Base64 cipher text, or nullopt when the cipher fails.
  static std::optional<std::string> AES128Encrypt(std::string_view text) { return sharedInstance()->encrypt(text); }
  // The text without its zero padding, or nullopt for input that is not Base64 of whole
  // blocks or that does not decipher to UTF-8.
  static std::optional<std::string> AES128Decrypt(std::string_view base64) { return sharedInstance()->decrypt(base64); }

  virtual void updateKey(const std::string& appKey);
  std::optional<std::string> encrypt(std::string_view text) const;
  std::optional<std::string> decrypt(std::string_view base64) const;

  // The initialisation vector of every message in both directions.
  static constexpr std::string_view kIV = "bzqt.h6/Lw+R471d";

private:
  std::array<std::uint8_t, 16> aesKey_{};
};
