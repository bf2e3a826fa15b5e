#pragma once

// Symmetric ciphers in one call, as the platform's CommonCrypto offers them: AES (a key of
// 16, 24 or 32 bytes) in CBC or ECB mode, with PKCS #7 padding or none, and RC4 (a key
// of 1 to 512 bytes, a fresh key schedule per call).
//
//   std::size_t moved = 0;
//   auto status = sec::crypt(sec::kCCEncrypt, sec::kCCAlgorithmAES128, sec::kCCOptionPKCS7Padding,
//                            key, 16, iv, in, inLength, out, inLength + 16, &moved);
//
// Statuses, checked in this order:
//  - kCCParamError: an unknown operation, algorithm or option bit, a key of the wrong
//    length, a missing key, input or output pointer where bytes are needed, or output that
//    overlaps the input other than exactly (in place is allowed);
//  - kCCAlignmentError: AES input that is not a whole number of 16-byte blocks, except
//    when encrypting with padding;
//  - kCCBufferTooSmall: dataOutAvailable is below what the call may write; *dataOutMoved
//    is then that size (the input length, plus up to one block when encrypting with
//    padding);
//  - kCCDecodeError: decrypting with padding found no valid padding (also for no input);
//  - kCCSuccess: *dataOutMoved is the number of bytes written.
// A missing IV means an IV of zeros; ECB and RC4 ignore it. No padding means the caller
// pads (with zeros, say) to whole blocks itself. Thread-safe.

#include <cstddef>
#include <cstdint>

namespace sec {

using CCCryptorStatus = std::int32_t;
inline constexpr CCCryptorStatus kCCSuccess = 0;
inline constexpr CCCryptorStatus kCCParamError = -4300;
inline constexpr CCCryptorStatus kCCBufferTooSmall = -4301;
inline constexpr CCCryptorStatus kCCMemoryFailure = -4302;
inline constexpr CCCryptorStatus kCCAlignmentError = -4303;
inline constexpr CCCryptorStatus kCCDecodeError = -4304;
inline constexpr CCCryptorStatus kCCUnimplemented = -4305;

enum CCOperation : std::uint32_t { kCCEncrypt = 0, kCCDecrypt = 1 };
enum CCAlgorithm : std::uint32_t { kCCAlgorithmAES128 = 0, kCCAlgorithmAES = 0, kCCAlgorithmRC4 = 4 };

using CCOptions = std::uint32_t;
inline constexpr CCOptions kCCOptionPKCS7Padding = 0x0001;
inline constexpr CCOptions kCCOptionECBMode = 0x0002;

inline constexpr std::size_t kCCKeySizeAES128 = 16;
inline constexpr std::size_t kCCKeySizeAES192 = 24;
inline constexpr std::size_t kCCKeySizeAES256 = 32;
inline constexpr std::size_t kCCKeySizeMinRC4 = 1;
inline constexpr std::size_t kCCKeySizeMaxRC4 = 512;
inline constexpr std::size_t kCCBlockSizeAES128 = 16;

CCCryptorStatus crypt(CCOperation op, CCAlgorithm algorithm, CCOptions options, const void* key, std::size_t keyLength,
                      const void* iv, const void* dataIn, std::size_t dataInLength, void* dataOut,
                      std::size_t dataOutAvailable, std::size_t* dataOutMoved);

}  // namespace sec
