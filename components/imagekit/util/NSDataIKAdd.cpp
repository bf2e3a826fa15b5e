/*
 * Offers free functions over byte buffers: digests, keyed hashes, CRC, AES, zlib compression, hex
 * and Base64 text, JSON decoding and bundle files. The digest, HMAC, cipher and compression
 * functions are thin: each picks an algorithm or a zlib set-up and hands it to a shared helper. No
 * state is kept between calls apart from constant tables. The functions that return an optional
 * use none for failure, while empty input to the compression functions comes back as it is.
 */
#include "imagekit/util/NSDataIKAdd.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ns/Bundle.h"
#include "ns/ConsoleLog.h"
#include "ns/Error.h"
#include "ns/FileManager.h"
#include "ns/JSON.h"
#include "ns/StringUtils.h"
#include "sec/Cryptor.h"
#include "sec/Digest.h"

namespace {

ns::Data digestData(sec::DigestAlgorithm algorithm, const ns::Data& data) {
  return ns::Data(sec::digest(algorithm, data.bytes(), data.length()));
}

// Two digits per byte, the high half first: 0xAF gives "af".
std::string lowerHex(const std::uint8_t* bytes, std::size_t length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(length * 2, '0');
  for (std::size_t i = 0; i < length; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

std::string digestString(sec::DigestAlgorithm algorithm, const ns::Data& data) {
  auto d = sec::digest(algorithm, data.bytes(), data.length());
  return lowerHex(d.data(), d.size());
}

// The key's length alone picks the AES variant, so the aes256 functions also take 16- and 24-byte
// keys; other lengths give none. Only the padding option is set, which leaves the cipher in its
// default chaining mode, where the iv matters.
std::optional<ns::Data> aesCrypt(sec::CCOperation op, const ns::Data& data, const ns::Data& key,
                                 const std::optional<ns::Data>& iv) {
  if (key.length() != sec::kCCKeySizeAES128 && key.length() != sec::kCCKeySizeAES192 &&
      key.length() != sec::kCCKeySizeAES256)
    return std::nullopt;
  std::array<std::uint8_t, sec::kCCBlockSizeAES128> zeroIV{};
  const void* ivBytes = zeroIV.data();
  // An absent and an empty iv are treated alike and use the block prepared above. One that is
  // given must be exactly 16 bytes long, or the result is none.
  if (iv && !iv->empty()) {
    if (iv->length() != sec::kCCBlockSizeAES128) return std::nullopt;
    ivBytes = iv->bytes();
  }
  // PKCS#7 padding adds 1 to 16 bytes, a whole block when the input is already aligned: 20 bytes
  // become 32, and 32 become 48. One extra block is therefore enough for encrypting, and
  // decrypting needs no more.
  std::vector<std::uint8_t> out(data.length() + sec::kCCBlockSizeAES128);
  std::size_t moved = 0;
  auto status = sec::crypt(op, sec::kCCAlgorithmAES, sec::kCCOptionPKCS7Padding, key.bytes(), key.length(), ivBytes,
                           data.bytes(), data.length(), out.data(), out.size(), &moved);
  if (status != sec::kCCSuccess) return std::nullopt;
  // Cuts the buffer to the bytes really produced; the rest was room for padding.
  out.resize(moved);
  return ns::Data(std::move(out));
}

// Deflates with the given zlib set-up; the output grows by 16 KiB steps.
template <class Init>
std::optional<ns::Data> deflateWith(const ns::Data& data, Init init) {
  // Empty input comes back empty and not as a compressed stream of nothing. inflateWith() has the
  // same rule, so the two still undo each other.
  if (data.empty()) return data;
  z_stream zs{};
  if (init(&zs) != Z_OK) return std::nullopt;
  zs.next_in = const_cast<Bytef*>(data.bytes());
  zs.avail_in = static_cast<uInt>(data.length());
  std::vector<std::uint8_t> out;
  constexpr std::size_t kStep = 16384;
  // A round that fills its space completely may have more output waiting, so the loop goes on
  // until some space is left. 20000 bytes of output take two rounds, 16384 and then 3616.
  do {
    if (zs.total_out >= out.size()) out.resize(out.size() + kStep);
    // Worked out anew each round, because resize() may have moved the buffer.
    zs.next_out = out.data() + zs.total_out;
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    deflate(&zs, Z_FINISH);
  } while (zs.avail_out == 0);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return ns::Data(std::move(out));
}

// Inflates with the given zlib set-up. The buffer starts at one and a half times the input
// and doubles, so large ratios do not cost quadratic time; past kIKInflateLimit gives none.
template <class Init>
std::optional<ns::Data> inflateWith(const ns::Data& data, Init init) {
  if (data.empty()) return data;
  // zlib counts its input in a uInt, so the cast below would drop the upper bits of a longer
  // length.
  if (data.length() > std::numeric_limits<uInt>::max()) return std::nullopt;
  z_stream zs{};
  if (init(&zs) != Z_OK) return std::nullopt;
  zs.next_in = const_cast<Bytef*>(data.bytes());
  zs.avail_in = static_cast<uInt>(data.length());
  // A 1000-byte input starts with 1500 bytes and goes on to 3000 and 6000. Input is at least one
  // byte here, so the size isn't zero and doubling can make it grow.
  std::vector<std::uint8_t> out(std::min(kIKInflateLimit, data.length() + data.length() / 2));
  bool done = false;
  while (!done) {
    if (zs.total_out >= out.size()) {
      // Leaves done false, so output that would pass the limit gives none and not a shortened
      // result.
      if (out.size() >= kIKInflateLimit) break;
      out.resize(std::min(kIKInflateLimit, out.size() * 2));
    }
    zs.next_out = out.data() + zs.total_out;
    zs.avail_out =
        static_cast<uInt>(std::min<std::size_t>(out.size() - zs.total_out, std::numeric_limits<uInt>::max()));
    // Input that breaks off early never reaches Z_STREAM_END: once no progress is possible,
    // inflate() returns Z_BUF_ERROR and the loop ends without done.
    int status = inflate(&zs, Z_SYNC_FLUSH);
    if (status == Z_STREAM_END) {
      done = true;
    } else if (status != Z_OK) {
      break;
    }
  }
  // inflateEnd() comes first in the condition because it has to run on failure too; placed after
  // !done it would be skipped and zlib's memory would leak.
  if (inflateEnd(&zs) != Z_OK || !done) return std::nullopt;
  out.resize(zs.total_out);
  return ns::Data(std::move(out));
}

// Values of the Base64 alphabet; 0xFF for every other byte.
constexpr std::array<std::uint8_t, 256> base64Values() {
  std::array<std::uint8_t, 256> t{};
  // 0 is the value of 'A', so unused entries need a marker that no 6-bit value can equal.
  for (auto& v : t) v = 0xFF;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

}  // namespace

ns::Data md2Data(const ns::Data& data) { return digestData(sec::DigestAlgorithm::MD2, data); }
ns::Data md4Data(const ns::Data& data) { return digestData(sec::DigestAlgorithm::MD4, data); }
ns::Data md5Data(const ns::Data& data) { return digestData(sec::DigestAlgorithm::MD5, data); }
ns::Data sha1Data(const ns::Data& data) { return digestData(sec::DigestAlgorithm::SHA1, data); }
ns::Data sha224Data(const ns::Data& data) { return digestData(sec::DigestAlgorithm::SHA224, data); }
ns::Data sha256Data(const ns::Data& data) { return digestData(sec::DigestAlgorithm::SHA256, data); }
ns::Data sha384Data(const ns::Data& data) { return digestData(sec::DigestAlgorithm::SHA384, data); }
ns::Data sha512Data(const ns::Data& data) { return digestData(sec::DigestAlgorithm::SHA512, data); }
std::string md2String(const ns::Data& data) { return digestString(sec::DigestAlgorithm::MD2, data); }
std::string md4String(const ns::Data& data) { return digestString(sec::DigestAlgorithm::MD4, data); }
std::string md5String(const ns::Data& data) { return digestString(sec::DigestAlgorithm::MD5, data); }
std::string sha1String(const ns::Data& data) { return digestString(sec::DigestAlgorithm::SHA1, data); }
std::string sha224String(const ns::Data& data) { return digestString(sec::DigestAlgorithm::SHA224, data); }
std::string sha256String(const ns::Data& data) { return digestString(sec::DigestAlgorithm::SHA256, data); }
std::string sha384String(const ns::Data& data) { return digestString(sec::DigestAlgorithm::SHA384, data); }
std::string sha512String(const ns::Data& data) { return digestString(sec::DigestAlgorithm::SHA512, data); }

// As the named functions below pass them, the numbers are 0 for SHA-1, 1 for MD5, 2 for SHA-256, 3
// for SHA-384, 4 for SHA-512 and 5 for SHA-224. From 6 on the result is none, even if
// digestForHmac() were to know the number.
std::optional<ns::Data> hmacDataUsingAlg(const ns::Data& data, std::uint32_t alg, const ns::Data& key) {
  auto algorithm = sec::digestForHmac(alg);
  if (alg >= 6 || !algorithm) return std::nullopt;
  return ns::Data(sec::hmac(*algorithm, key.bytes(), key.length(), data.bytes(), data.length()));
}

// hmacDataUsingAlg() itself uses every byte of its key, so a key with a zero byte inside gives
// different results through the text and the data functions.
std::optional<std::string> hmacStringUsingAlg(const ns::Data& data, std::uint32_t alg, std::string_view key) {
  // The key is a C string: it ends at its first zero byte.
  auto hmac = hmacDataUsingAlg(data, alg, ns::Data::fromString(key.substr(0, key.find('\0'))));
  if (!hmac) return std::nullopt;
  return lowerHex(hmac->bytes(), hmac->length());
}

// This and the wrappers after it dereference without a check, which rests on their numbers 0 to 5
// being known to digestForHmac(). A changed number must stay within that range.
std::string hmacMD5StringWithKey(const ns::Data& d, std::string_view k) { return *hmacStringUsingAlg(d, 1, k); }
std::string hmacSHA1StringWithKey(const ns::Data& d, std::string_view k) { return *hmacStringUsingAlg(d, 0, k); }
std::string hmacSHA224StringWithKey(const ns::Data& d, std::string_view k) { return *hmacStringUsingAlg(d, 5, k); }
std::string hmacSHA256StringWithKey(const ns::Data& d, std::string_view k) { return *hmacStringUsingAlg(d, 2, k); }
std::string hmacSHA384StringWithKey(const ns::Data& d, std::string_view k) { return *hmacStringUsingAlg(d, 3, k); }
std::string hmacSHA512StringWithKey(const ns::Data& d, std::string_view k) { return *hmacStringUsingAlg(d, 4, k); }
ns::Data hmacMD5DataWithKey(const ns::Data& d, const ns::Data& k) { return *hmacDataUsingAlg(d, 1, k); }
ns::Data hmacSHA1DataWithKey(const ns::Data& d, const ns::Data& k) { return *hmacDataUsingAlg(d, 0, k); }
ns::Data hmacSHA224DataWithKey(const ns::Data& d, const ns::Data& k) { return *hmacDataUsingAlg(d, 5, k); }
ns::Data hmacSHA256DataWithKey(const ns::Data& d, const ns::Data& k) { return *hmacDataUsingAlg(d, 2, k); }
ns::Data hmacSHA384DataWithKey(const ns::Data& d, const ns::Data& k) { return *hmacDataUsingAlg(d, 3, k); }
ns::Data hmacSHA512DataWithKey(const ns::Data& d, const ns::Data& k) { return *hmacDataUsingAlg(d, 4, k); }

std::uint32_t crc32(const ns::Data& data) {
  // Called with no buffer, zlib's function returns its starting value, so empty data gives 0.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  const std::uint8_t* p = data.bytes();
  std::size_t left = data.length();
  while (left > 0) {
    // zlib takes the length as a uInt, so the data goes in by pieces of at most 1 GiB. The running
    // value carries over, and the result equals a single pass: 2.5 GiB take three rounds.
    uInt n = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    crc = ::crc32(crc, p, n);
    p += n;
    left -= n;
  }
  return static_cast<std::uint32_t>(crc);
}

std::string crc32String(const ns::Data& data) {
  char buf[9];
  // Padded with zeros to eight digits, so 0x1a gives "0000001a"; the ninth byte of buf holds the
  // terminator.
  std::snprintf(buf, sizeof buf, "%08x", crc32(data));
  return buf;
}

std::optional<ns::Data> aes256EncryptWithKey(const ns::Data& data, const ns::Data& key,
                                             const std::optional<ns::Data>& iv) {
  return aesCrypt(sec::kCCEncrypt, data, key, iv);
}

std::optional<ns::Data> aes256DecryptWithkey(const ns::Data& data, const ns::Data& key,
                                             const std::optional<ns::Data>& iv) {
  return aesCrypt(sec::kCCDecrypt, data, key, iv);
}

std::optional<std::string> utf8String(const ns::Data& data) {
  // The length is passed explicitly, so zero bytes stay part of the text.
  std::string text(reinterpret_cast<const char*>(data.bytes()), data.length());
  if (!ns::isValidUTF8(text)) return std::nullopt;
  return text;
}

// Upper case, unlike lowerHex(); dataWithHexString() reads either case back.
std::string hexString(const ns::Data& data) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out(data.length() * 2, '0');
  for (std::size_t i = 0; i < data.length(); ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

// Spaces are dropped wherever they stand, while other separators remain and take part in the
// pairs. Text that is empty or all spaces gives none. A last character without a partner is
// ignored: "0A F" gives the single byte 0x0A.
std::optional<ns::Data> dataWithHexString(std::string_view hex) {
  std::string text;
  for (char c : hex)
    if (c != ' ') text += c;
  text = ns::lowercaseString(text);
  if (text.empty()) return std::nullopt;
  // Pairs of UTF-16 units, each read by its low byte, as the text's characters.
  std::u16string units = ns::toUTF16(text);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; 2 * i + 1 < units.size(); ++i) {
    char pair[3] = {static_cast<char>(units[2 * i] & 0xFF), static_cast<char>(units[2 * i + 1] & 0xFF), 0};
    // strtol() stops at the first character that is no hex digit, so the pair "1g" gives 1 and
    // "zz" gives 0; such text doesn't make the result none.
    out.push_back(static_cast<std::uint8_t>(std::strtol(pair, nullptr, 16) & 0xFF));
  }
  return ns::Data(std::move(out));
}

std::string base64EncodedString(const ns::Data& data) { return data.base64EncodedString(); }

std::optional<ns::Data> dataWithBase64EncodedString(std::string_view base64) {
  static constexpr auto values = base64Values();
  std::size_t n = base64.size();
  while (n > 0 && base64[n - 1] == '=') --n;
  // Four characters carry three bytes, and rounding down drops the leftover bits: with the padding
  // removed, "TWE=" has n = 3 and gives 2 bytes, and "TQ==" has n = 2 and gives 1.
  std::vector<std::uint8_t> out(n * 3 / 4);
  std::uint32_t group = 0;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t v = values[static_cast<unsigned char>(base64[i])];
    // Nothing is skipped: a space, a line break or an '=' before the trailing ones makes the whole
    // result none.
    if (v == 0xFF) return std::nullopt;
    group = (group << 6) | v;
    if (i % 4 == 3) {
      for (int shift = 16; shift >= 0 && pos < out.size(); shift -= 8)
        out[pos++] = static_cast<std::uint8_t>(group >> shift);
      group = 0;
    }
  }
  // A short last group: the missing characters count as zero bits.
  if (std::size_t rest = n % 4) {
    // Moves the bits to where a full group would have them. For "TQ==" the values 19 and 16 make
    // 0x4D0, shifted by 12 to 0x4D0000; the first byte is 0x4D, "M", and the size of out stops the
    // loop there.
    group <<= 6 * (4 - rest);
    for (int shift = 16; shift >= 0 && pos < out.size(); shift -= 8)
      out[pos++] = static_cast<std::uint8_t>(group >> shift);
  }
  return ns::Data(std::move(out));
}

std::optional<ns::Value> jsonValueDecoded(const ns::Data& data) {
  ns::Error error;
  auto value = ns::JSON::read(data, 0, &error);
  if (!value) {
    // The reason goes to the log because the caller gets just none.
    ns::log("jsonValueDecoded error:%@", error);
    return std::nullopt;
  }
  return value;
}

std::optional<ns::Data> gzipDeflate(const ns::Data& data) {
  return deflateWith(data, [](z_stream* zs) {
    // 31 is 15 for the largest window, 32 KiB, plus 16, which asks zlib for a gzip wrapper in
    // place of its own.
    return deflateInit2(zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  });
}

std::optional<ns::Data> zlibDeflate(const ns::Data& data) {
  return deflateWith(data, [](z_stream* zs) { return deflateInit(zs, Z_DEFAULT_COMPRESSION); });
}

std::optional<ns::Data> gzipInflate(const ns::Data& data) {
  // Adding 32 makes zlib detect the header, so this reads the output of zlibDeflate() as well as
  // gzipDeflate(); zlibInflate() takes the zlib form only.
  return inflateWith(data, [](z_stream* zs) { return inflateInit2(zs, 15 + 32); });
}

std::optional<ns::Data> zlibInflate(const ns::Data& data) {
  return inflateWith(data, [](z_stream* zs) { return inflateInit(zs); });
}

// Looks in the main bundle and reads the file on each call; nothing is cached here.
std::optional<ns::Data> dataNamed(const std::string& name) {
  auto path = ns::Bundle::mainBundle()->pathForResource(name, "");
  if (!path) return std::nullopt;
  return ns::readFile(*path);
}
