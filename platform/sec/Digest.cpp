#include "sec/Digest.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "ns/Data.h"

namespace sec {
namespace {

const EVP_MD* evpFor(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::MD5:
      return EVP_md5();
    case DigestAlgorithm::SHA1:
      return EVP_sha1();
    case DigestAlgorithm::SHA224:
      return EVP_sha224();
    case DigestAlgorithm::SHA256:
      return EVP_sha256();
    case DigestAlgorithm::SHA384:
      return EVP_sha384();
    case DigestAlgorithm::SHA512:
      return EVP_sha512();
  }
  return EVP_md5();
}

void run(DigestAlgorithm algorithm, const void* bytes, std::size_t length, unsigned char* out) {
  unsigned int outLength = 0;
  if (EVP_Digest(bytes, length, out, &outLength, evpFor(algorithm), nullptr) != 1)
    throw std::runtime_error("EVP_Digest failed");
}

}  // namespace

std::size_t digestLength(DigestAlgorithm algorithm) {
  return static_cast<std::size_t>(EVP_MD_get_size(evpFor(algorithm)));
}

std::vector<std::uint8_t> digest(DigestAlgorithm algorithm, const void* bytes, std::size_t length) {
  std::vector<std::uint8_t> out(digestLength(algorithm));
  run(algorithm, bytes ? bytes : "", length, out.data());
  return out;
}

std::array<std::uint8_t, 16> md5(const void* bytes, std::size_t length) {
  std::array<std::uint8_t, 16> out{};
  run(DigestAlgorithm::MD5, bytes ? bytes : "", length, out.data());
  return out;
}

std::string md5Hex(std::string_view text) {
  auto d = md5(text);
  return ns::Data(d.data(), d.size()).hexString();
}

}  // namespace sec
