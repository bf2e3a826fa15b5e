#pragma once

// An encoder from bytes to text for any alphabet whose size is a power of two from 2 to
// 128 (base 2, 4, 8, 16, 32, 64 or 128), with optional padding of the last group.
//
//   auto base64 = VVSocialStringEncoding::rfc4648Base64StringEncoding();
//   std::string text = base64->encode(bytes);
//
// An encoder is not changed after it has been set up, so it may then be shared between
// threads.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ns/Data.h"
#include "ns/Object.h"

class VVSocialStringEncoding : public ns::Object {
public:
  // The standard Base64 alphabet with "=" padding (RFC 4648).
  static std::shared_ptr<VVSocialStringEncoding> rfc4648Base64StringEncoding();
  // nullptr when the alphabet is not ASCII, its length is not a power of two from 2 to 128,
  // or a character repeats.
  static std::shared_ptr<VVSocialStringEncoding> stringEncodingWithString(std::string_view alphabet);

  // Marks each character of the text as one to skip while decoding. Throws ns::Exception
  // "Character already mapped" for an alphabet character, the padding character or one
  // already ignored.
  void ignoreCharacters(std::string_view characters);
  bool doPad() const { return doPad_; }
  void setDoPad(bool doPad) { doPad_ = doPad; }
  void setPaddingChar(char c);

  // Empty bytes give the empty text.
  std::string encode(const ns::Data& bytes) const;
  std::string encodeString(std::string_view text) const;

  // "<Base64 StringEncoder: ABC...>"
  std::string description() const override;
  std::string className() const override { return "VVSocialStringEncoding"; }

  VVSocialStringEncoding() = default;

protected:
  static constexpr int kNotInAlphabet = -1;
  static constexpr int kPadding = -2;
  static constexpr int kIgnored = -3;

  // Sets up the alphabet; false when it is unusable.
  [[nodiscard]] bool initWithString(std::string_view alphabet);

  std::string charMap_;                    // character i encodes value i
  std::array<int, 128> reverseCharMap_{};  // value of each ASCII code, or the marks above
  int shift_ = 0;                          // bits per character
  int mask_ = 0;                           // (1 << shift_) - 1
  int padLen_ = 0;                         // characters in one padded group
  bool doPad_ = false;
  char paddingChar_ = 0;
};
