/*
 * Computes digests, HMACs and CRC-32 over whole buffers, and the first two also over input that
 * comes in pieces. MD5 and the SHA family go to OpenSSL, MD2 and MD4 to the detail classes; digest
 * splits them by algorithm, a DigestContext by the variant alternative its constructor chose.
 * HmacContext is built from two DigestContexts and depends on finish leaving a context ready for
 * new input. Errors from OpenSSL's digest calls end in fail, which throws, while CRC-32 is handed
 * to zlib.
 */
#include "sec/Digest.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <stdexcept>
#include <variant>

#include "ns/Data.h"
#include "sec/LegacyDigest.h"

namespace sec {
namespace {

// The library's digests, fetched once: an implicit fetch on every call costs more than
// hashing a short input.
const EVP_MD* evpFor(DigestAlgorithm algorithm) {
  static const EVP_MD* const* table = [] {
    auto fetch = [](const char* name, const EVP_MD* fallback) {
      const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
      ERR_clear_error();
      return md ? md : fallback;
    };
    // Indexed by the value of DigestAlgorithm, so the order here must follow the enum: SHA256 is
    // 5. The first two slots stay null because MD2 and MD4 never come through this table.
    auto* t = new const EVP_MD* [8] {
      nullptr, nullptr, fetch("MD5", EVP_md5()), fetch("SHA1", EVP_sha1()), fetch("SHA224", EVP_sha224()),
          fetch("SHA256", EVP_sha256()), fetch("SHA384", EVP_sha384()), fetch("SHA512", EVP_sha512())
    };
    return t;
  }();
  return table[static_cast<int>(algorithm)];
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using EvpContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

// Empties the thread's OpenSSL error queue before throwing, so the failure does not show up again
// in a later call.
[[noreturn]] void fail(const char* what) {
  ERR_clear_error();
  throw std::runtime_error(what);
}

// One-shot digests reuse a context per thread instead of allocating one per call.
void evpDigest(DigestAlgorithm algorithm, const void* bytes, std::size_t length, unsigned char* out) {
  thread_local EvpContext context(EVP_MD_CTX_new());
  unsigned int outLength = 0;
  // Initialising starts the context over, so nothing of an earlier digest remains, even one that
  // threw midway. The caller must give out room for the whole digest, as its size is not checked
  // here.
  if (!context || EVP_DigestInit_ex2(context.get(), evpFor(algorithm), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes, length) != 1 || EVP_DigestFinal_ex(context.get(), out, &outLength) != 1)
    fail("digest failed");
}

}  // namespace

// digest and DigestContext::finish size their output by this, so each value must match what the
// algorithm writes. The 0 at the end is reached only by a value outside the enum.
std::size_t digestLength(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::MD2:
    case DigestAlgorithm::MD4:
    case DigestAlgorithm::MD5:
      return 16;
    case DigestAlgorithm::SHA1:
      return 20;
    case DigestAlgorithm::SHA224:
      return 28;
    case DigestAlgorithm::SHA256:
      return 32;
    case DigestAlgorithm::SHA384:
      return 48;
    case DigestAlgorithm::SHA512:
      return 64;
  }
  return 0;
}

// HmacContext pads or hashes its key to this size, so a wrong value would give wrong HMACs. The
// default covers MD4, MD5, SHA-1, SHA-224 and SHA-256.
std::size_t digestBlockSize(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::MD2:
      return 16;
    case DigestAlgorithm::SHA384:
    case DigestAlgorithm::SHA512:
      return 128;
    default:
      return 64;
  }
}

std::vector<std::uint8_t> digest(DigestAlgorithm algorithm, const void* bytes, std::size_t length) {
  // Lets a null pointer with length 0 mean empty input.
  if (!bytes) bytes = "";
  if (algorithm == DigestAlgorithm::MD2 || algorithm == DigestAlgorithm::MD4) {
    DigestContext context(algorithm);
    context.update(bytes, length);
    return context.finish();
  }
  std::vector<std::uint8_t> out(digestLength(algorithm));
  evpDigest(algorithm, bytes, length, out.data());
  return out;
}

std::array<std::uint8_t, 16> md5(const void* bytes, std::size_t length) {
  std::array<std::uint8_t, 16> out{};
  evpDigest(DigestAlgorithm::MD5, bytes ? bytes : "", length, out.data());
  return out;
}

std::string md5Hex(std::string_view text) {
  const auto d = md5(text);
  return ns::Data(d.data(), d.size()).hexString();
}

// Holds the running digest. A new State starts with an empty EvpContext, which the DigestContext
// constructor replaces; after that the alternative stays the one that fits algorithm_, and update
// and finish pick their branch by it.
struct DigestContext::State {
  std::variant<EvpContext, detail::MD2, detail::MD4> impl;
};

DigestContext::DigestContext(DigestAlgorithm algorithm) : algorithm_(algorithm), state_(std::make_unique<State>()) {
  switch (algorithm) {
    case DigestAlgorithm::MD2:
      state_->impl = detail::MD2();
      break;
    case DigestAlgorithm::MD4:
      state_->impl = detail::MD4();
      break;
    default: {
      // Set up in a local first, so a failed initialisation frees it on the way out.
      EvpContext context(EVP_MD_CTX_new());
      if (!context || EVP_DigestInit_ex2(context.get(), evpFor(algorithm), nullptr) != 1) fail("digest failed");
      state_->impl = std::move(context);
    }
  }
}

// These are defaulted here, where State is complete, because unique_ptr needs the full type to
// delete it. A moved-from context has no state left, so it may only be destroyed or assigned to.
DigestContext::~DigestContext() = default;
DigestContext::DigestContext(DigestContext&&) noexcept = default;
DigestContext& DigestContext::operator=(DigestContext&&) noexcept = default;

void DigestContext::update(const void* bytes, std::size_t length) {
  // Returning early also lets bytes be null when there is nothing to add.
  if (length == 0) return;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  if (auto* md2 = std::get_if<detail::MD2>(&state_->impl)) {
    md2->update(p, length);
  } else if (auto* md4 = std::get_if<detail::MD4>(&state_->impl)) {
    md4->update(p, length);
  } else if (EVP_DigestUpdate(std::get<EvpContext>(state_->impl).get(), p, length) != 1) {
    fail("digest failed");
  }
}

std::vector<std::uint8_t> DigestContext::finish() {
  std::vector<std::uint8_t> out(digestLength(algorithm_));
  if (auto* md2 = std::get_if<detail::MD2>(&state_->impl)) {
    const auto d = md2->finish();
    std::copy(d.begin(), d.end(), out.begin());
    *md2 = detail::MD2();
  } else if (auto* md4 = std::get_if<detail::MD4>(&state_->impl)) {
    const auto d = md4->finish();
    std::copy(d.begin(), d.end(), out.begin());
    *md4 = detail::MD4();
  } else {
    EVP_MD_CTX* context = std::get<EvpContext>(state_->impl).get();
    unsigned int length = 0;
    // A finalised OpenSSL context takes no more input until it is initialised again, which the
    // second call does with the same digest.
    if (EVP_DigestFinal_ex(context, out.data(), &length) != 1 ||
        EVP_DigestInit_ex2(context, evpFor(algorithm_), nullptr) != 1)
      fail("digest failed");
  }
  return out;
}

// The numbers do not follow the order of DigestAlgorithm, so a cast would be wrong: 0 is SHA-1
// here but MD2 there.
std::optional<DigestAlgorithm> digestForHmac(std::uint32_t algorithm) {
  switch (algorithm) {
    case kCCHmacAlgSHA1:
      return DigestAlgorithm::SHA1;
    case kCCHmacAlgMD5:
      return DigestAlgorithm::MD5;
    case kCCHmacAlgSHA256:
      return DigestAlgorithm::SHA256;
    case kCCHmacAlgSHA384:
      return DigestAlgorithm::SHA384;
    case kCCHmacAlgSHA512:
      return DigestAlgorithm::SHA512;
    case kCCHmacAlgSHA224:
      return DigestAlgorithm::SHA224;
    default:
      return std::nullopt;
  }
}

HmacContext::HmacContext(DigestAlgorithm algorithm, const void* key, std::size_t keyLength)
    : inner_(algorithm), outer_(algorithm) {
  const std::size_t blockSize = digestBlockSize(algorithm);
  std::vector<std::uint8_t> block(blockSize, 0);
  // For SHA-256, with 64-byte blocks, a 100-byte key becomes its 32-byte digest followed by 32
  // zeros, while a key of exactly 64 bytes is used as it is. A digest is never longer than its
  // block, so the copy fits.
  if (keyLength > blockSize) {
    const auto hashed = digest(algorithm, key, keyLength);
    std::copy(hashed.begin(), hashed.end(), block.begin());
  } else if (keyLength > 0) {
    const auto* k = static_cast<const std::uint8_t*>(key);
    std::copy(k, k + keyLength, block.begin());
  }
  innerPad_.resize(blockSize);
  outerPad_.resize(blockSize);
  for (std::size_t i = 0; i < blockSize; ++i) {
    // A key byte of 0x0b gives 0x3d for the inner pad and 0x57 for the outer one. Keeping both
    // pads lets finish start over without the key.
    innerPad_[i] = block[i] ^ 0x36;
    outerPad_[i] = block[i] ^ 0x5c;
  }
  // The inner digest must begin with its pad, so it goes in before update can add any message
  // bytes.
  inner_.update(innerPad_.data(), blockSize);
}

std::vector<std::uint8_t> HmacContext::finish() {
  // The order matters: finishing the inner digest also resets it, so its pad is fed in again below
  // for the next message. The outer digest is empty between calls and gets its pad here each time.
  const auto innerDigest = inner_.finish();
  outer_.update(outerPad_.data(), outerPad_.size());
  outer_.update(innerDigest.data(), innerDigest.size());
  inner_.update(innerPad_.data(), innerPad_.size());
  return outer_.finish();
}

std::vector<std::uint8_t> hmac(DigestAlgorithm algorithm, const void* key, std::size_t keyLength, const void* bytes,
                               std::size_t length) {
  HmacContext context(algorithm, key, keyLength);
  context.update(bytes, length);
  return context.finish();
}

std::uint32_t crc32(const void* bytes, std::size_t length, std::uint32_t crc) {
  const auto* p = static_cast<const Bytef*>(bytes);
  // zlib takes lengths as unsigned int; feed longer inputs in slices.
  while (length > 0) {
    const auto slice = static_cast<uInt>(std::min<std::size_t>(length, 1u << 30));
    // Passing the running value back in makes the slices add up to one pass: 5 GiB takes five. The
    // leading :: picks zlib's function, since the plain name means this one here. Zero length
    // returns crc unchanged.
    crc = static_cast<std::uint32_t>(::crc32(crc, p, slice));
    p += slice;
    length -= slice;
  }
  return crc;
}

}  // namespace sec
