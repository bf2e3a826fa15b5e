#pragma once

// The analytics SDK's base-N encoder: the share SDK's encoder, plus decoding, decode
// synonyms and the common alphabets (binary, hexadecimal, base 32, base 32 with the
// extended hex alphabet, Crockford's base 32, web-safe Base64).
//
//   auto hex = VVANStringEncoding::hexStringEncoding();
//   std::optional<ns::Data> bytes = hex->decode("ff");  // one byte, 255
//
// Decoding skips ignored characters anywhere and accepts any amount of padding (none, too
// little or too much); it refuses characters outside the alphabet and its synonyms, data
// after padding, and non-zero bits left over at the end.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/VVSocialStringEncoding.h"
#include "ns/Data.h"

class VVANStringEncoding : public VVSocialStringEncoding {
public:
  static std::shared_ptr<VVANStringEncoding> stringEncodingWithString(std::string_view alphabet);
  static std::shared_ptr<VVANStringEncoding> binaryStringEncoding();
  static std::shared_ptr<VVANStringEncoding> hexStringEncoding();
  static std::shared_ptr<VVANStringEncoding> rfc4648Base32StringEncoding();
  static std::shared_ptr<VVANStringEncoding> rfc4648Base32HexStringEncoding();
  static std::shared_ptr<VVANStringEncoding> crockfordBase32StringEncoding();
  static std::shared_ptr<VVANStringEncoding> rfc4648Base64StringEncoding();
  static std::shared_ptr<VVANStringEncoding> rfc4648Base64WebsafeStringEncoding();

  // Each character not yet mapped decodes like the nearest mapped character before it in
  // the text: "AaBb" makes "a" decode as "A" and "b" as "B".
  void addDecodeSynonyms(std::string_view synonyms);
  // nullopt for malformed text (see above); the empty text gives empty bytes.
  std::optional<ns::Data> decode(std::string_view text) const;
  // decode, then the bytes as UTF-8 text.
  std::optional<std::string> stringByDecoding(std::string_view text) const;

  std::string className() const override { return "VVANStringEncoding"; }
};
