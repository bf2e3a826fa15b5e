/*
 * Encrypts or decrypts one whole message per call, AES through OpenSSL's EVP interface and RC4
 * with the cipher written out here. crypt is the way in: it checks the arguments, works out the
 * output size and only then lets rc4 or aes write, so those two rely on it for key length,
 * alignment and room. What outlives a call is a cipher table shared by all threads and one cipher
 * context per thread.
 */
#include "sec/Cryptor.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

namespace sec {
namespace {

// The library's AES ciphers, fetched once (an implicit fetch per call would cost more
// than a short message): index 0-2 CBC with 128, 192, 256-bit keys, 3-5 ECB.
const EVP_CIPHER* aesCipher(std::size_t keyLength, bool ecb) {
  // The initialiser of a function-local static runs once even when threads race to it. The array
  // is never freed, so its entries stay valid for as long as the process runs.
  static const EVP_CIPHER* const* table = [] {
    auto fetch = [](const char* name, const EVP_CIPHER* fallback) {
      const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
      ERR_clear_error();
      return cipher ? cipher : fallback;
    };
    return new const EVP_CIPHER* [6] {
      fetch("AES-128-CBC", EVP_aes_128_cbc()), fetch("AES-192-CBC", EVP_aes_192_cbc()),
          fetch("AES-256-CBC", EVP_aes_256_cbc()), fetch("AES-128-ECB", EVP_aes_128_ecb()),
          fetch("AES-192-ECB", EVP_aes_192_ecb()), fetch("AES-256-ECB", EVP_aes_256_ecb())
    };
  }();
  // Any length other than 16 or 24 lands on index 0 + 2, which is right only because crypt admits
  // just 16, 24 and 32. A 24-byte key in ECB mode gives 1 + 3 = 4, AES-192-ECB.
  const int size = keyLength == kCCKeySizeAES128 ? 0 : keyLength == kCCKeySizeAES192 ? 1 : 2;
  return table[size + (ecb ? 3 : 0)];
}

struct ContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// Output that shares some but not all of its bytes with the input would be overwritten
// before it is read.
bool overlapsPartially(const void* in, std::size_t inLength, const void* out, std::size_t outLength) {
  if (in == out || inLength == 0 || outLength == 0) return false;
  const auto a = reinterpret_cast<std::uintptr_t>(in);
  const auto b = reinterpret_cast<std::uintptr_t>(out);
  // Both ranges are half-open. With 32 bytes in at 100 and 32 out at 116, 100 < 148 and 116 < 132
  // both hold, so they overlap; with out at 132 the second test fails and the buffers merely
  // touch.
  return a < b + outLength && b < a + inLength;
}

void rc4(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* in, std::uint8_t* out,
         std::size_t length) {
  std::uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<std::uint8_t>(i);
  std::uint8_t j = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    // The key repeats until all 256 entries are mixed. keyLength must not be 0, or the remainder
    // is undefined; crypt guarantees at least 1. The cast wraps the sum modulo 256.
    j = static_cast<std::uint8_t>(j + s[i] + key[i % keyLength]);
    std::swap(s[i], s[j]);
  }
  std::uint8_t i = 0;
  j = 0;
  for (std::size_t k = 0; k < length; ++k) {
    i = static_cast<std::uint8_t>(i + 1);
    j = static_cast<std::uint8_t>(j + s[i]);
    std::swap(s[i], s[j]);
    // in[k] is read before out[k] is written, so working in place is fine. Being an XOR with the
    // key stream, the same loop encrypts and decrypts.
    out[k] = in[k] ^ s[static_cast<std::uint8_t>(s[i] + s[j])];
  }
}

CCCryptorStatus aes(bool encrypt, bool padding, bool ecb, const void* key, std::size_t keyLength, const void* iv,
                    const std::uint8_t* in, std::size_t length, std::uint8_t* out, std::size_t* moved) {
  static constexpr std::uint8_t kZeroIV[kCCBlockSizeAES128] = {};
  // One context per thread, re-initialised per call: allocating one per call shows on
  // short messages.
  thread_local std::unique_ptr<EVP_CIPHER_CTX, ContextFree> context(EVP_CIPHER_CTX_new());
  EVP_CIPHER_CTX* ctx = context.get();
  if (!ctx) return kCCMemoryFailure;
  if (EVP_CipherInit_ex2(ctx, aesCipher(keyLength, ecb), static_cast<const unsigned char*>(key),
                         ecb ? nullptr : (iv ? static_cast<const unsigned char*>(iv) : kZeroIV), encrypt ? 1 : 0,
                         nullptr) != 1) {
    ERR_clear_error();
    return kCCParamError;
  }
  // Set on every call, so the reused context cannot carry over the choice of an earlier one.
  EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
  std::size_t written = 0;
  // The library counts in int; whole-block slices keep the chaining intact.
  constexpr std::size_t kSlice = std::size_t(1) << 30;
  // Input and output advance separately, because decrypting with padding holds back the last block
  // until the final call. An input of 2.5 GiB goes in as slices of 1, 1 and 0.5 GiB. Empty input
  // skips the loop and leaves everything to the final call.
  for (std::size_t done = 0; done < length;) {
    const std::size_t slice = std::min(kSlice, length - done);
    int n = 0;
    if (EVP_CipherUpdate(ctx, out + written, &n, in + done, static_cast<int>(slice)) != 1) {
      ERR_clear_error();
      return kCCParamError;
    }
    written += static_cast<std::size_t>(n);
    done += slice;
  }
  int n = 0;
  if (EVP_CipherFinal_ex(ctx, out + written, &n) != 1) {
    ERR_clear_error();
    // When decrypting, a failure at this point means the padding did not check out. The moved
    // count keeps the 0 that crypt stored.
    return encrypt ? kCCParamError : kCCDecodeError;
  }
  written += static_cast<std::size_t>(n);
  if (moved) *moved = written;
  return kCCSuccess;
}

}  // namespace

CCCryptorStatus crypt(CCOperation op, CCAlgorithm algorithm, CCOptions options, const void* key, std::size_t keyLength,
                      const void* iv, const void* dataIn, std::size_t dataInLength, void* dataOut,
                      std::size_t dataOutAvailable, std::size_t* dataOutMoved) {
  // Cleared first, so each error other than kCCBufferTooSmall reports 0 bytes.
  if (dataOutMoved) *dataOutMoved = 0;
  if (op != kCCEncrypt && op != kCCDecrypt) return kCCParamError;
  if (options & ~(kCCOptionPKCS7Padding | kCCOptionECBMode)) return kCCParamError;
  if (!key || (dataInLength > 0 && !dataIn)) return kCCParamError;
  const auto* in = static_cast<const std::uint8_t*>(dataIn ? dataIn : "");
  auto* out = static_cast<std::uint8_t*>(dataOut);

  if (algorithm == kCCAlgorithmRC4) {
    if (keyLength < kCCKeySizeMinRC4 || keyLength > kCCKeySizeMaxRC4) return kCCParamError;
    if (dataInLength > 0 && !out) return kCCParamError;
    if (overlapsPartially(in, dataInLength, out, dataInLength)) return kCCParamError;
    if (dataOutAvailable < dataInLength) {
      if (dataOutMoved) *dataOutMoved = dataInLength;
      return kCCBufferTooSmall;
    }
    rc4(static_cast<const std::uint8_t*>(key), keyLength, in, out, dataInLength);
    if (dataOutMoved) *dataOutMoved = dataInLength;
    return kCCSuccess;
  }
  if (algorithm != kCCAlgorithmAES) return kCCParamError;
  if (keyLength != kCCKeySizeAES128 && keyLength != kCCKeySizeAES192 && keyLength != kCCKeySizeAES256)
    return kCCParamError;
  const bool encrypt = op == kCCEncrypt;
  const bool padding = options & kCCOptionPKCS7Padding;
  const bool padsOut = encrypt && padding;
  // Padding always adds 1 to 16 bytes, so a whole number of blocks grows by one more: 16 bytes
  // need (1 + 1) * 16 = 32, 20 also need 32, and 0 need 16. Decrypting asks for room for the full
  // input, even though stripping the padding leaves less.
  const std::size_t required = padsOut ? (dataInLength / kCCBlockSizeAES128 + 1) * kCCBlockSizeAES128 : dataInLength;
  if (required > 0 && !out) return kCCParamError;
  if (overlapsPartially(in, dataInLength, out, required)) return kCCParamError;
  if (!padsOut && dataInLength % kCCBlockSizeAES128 != 0) return kCCAlignmentError;
  if (dataOutAvailable < required) {
    if (dataOutMoved) *dataOutMoved = required;
    return kCCBufferTooSmall;
  }
  // Padded ciphertext has at least one block, so empty input cannot be valid.
  if (!encrypt && padding && dataInLength == 0) return kCCDecodeError;
  // A null output gets this far only when nothing is to be written; the dummy byte gives aes a
  // real address to work from.
  std::uint8_t none;
  return aes(encrypt, padding, options & kCCOptionECBMode, key, keyLength, iv, in, dataInLength, out ? out : &none,
             dataOutMoved);
}

}  // namespace sec
