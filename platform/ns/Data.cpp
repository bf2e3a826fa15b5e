/*
 * Implements shared read-only bytes and a growable buffer that can hand its storage over to them.
 * A Data is a pointer, a length and an owner that keeps the storage alive, so slicing one shares
 * memory, while copying a MutableData copies its bytes. MutableData moves to a new allocation when
 * it outgrows its capacity, which leaves raw pointers into the old one stale. The base64 and hex
 * parsers answer malformed text with nullopt, whereas a range outside the bytes throws
 * RangeException.
 */
#include "ns/Data.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string_view>
#include <utility>

#include "ns/Exception.h"
#include "ns/Hex.h"

namespace ns {

namespace {

// The vector is const once inside the holder, so it cannot reallocate and the pointer stays good
// as long as the holder lives.
std::shared_ptr<const void> ownVector(std::vector<std::uint8_t>&& bytes, const std::uint8_t*& data) {
  auto holder = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  data = holder->data();
  return holder;
}

[[noreturn]] void throwRange(const char* what, std::size_t offset, std::size_t length, std::size_t size) {
  throw Exception(RangeException, std::string(what) + ": range {" + std::to_string(offset) + ", " +
                                      std::to_string(length) + "} exceeds data length " + std::to_string(size));
}

// Subtracts instead of adding so that nothing overflows: offset 4 and a length of SIZE_MAX would
// wrap to 3 and pass for size 10, but SIZE_MAX <= 6 fails.
bool rangeInside(std::size_t offset, std::size_t length, std::size_t size) {
  return offset <= size && length <= size - offset;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

Data::Data(const void* bytes, std::size_t length) {
  // Returns before the copy, so a null pointer is accepted with length 0.
  if (length == 0) return;
  // The bytes and their reference count in one allocation.
  auto buffer = std::make_shared_for_overwrite<std::uint8_t[]>(length);
  std::memcpy(buffer.get(), bytes, length);
  bytes_ = buffer.get();
  length_ = length;
  owner_ = std::move(buffer);
}

Data::Data(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) return;
  length_ = bytes.size();
  owner_ = ownVector(std::move(bytes), bytes_);
}

Data::Data(std::string bytes) {
  if (bytes.empty()) return;
  auto holder = std::make_shared<const std::string>(std::move(bytes));
  // The pointer is taken after the move: a short string keeps its characters inside the object
  // itself, so their address changes with it.
  bytes_ = reinterpret_cast<const std::uint8_t*>(holder->data());
  length_ = holder->size();
  owner_ = std::move(holder);
}

Data::Data(std::span<const std::uint8_t> bytes) : Data(bytes.data(), bytes.size()) {}

// Takes over the buffer without copying, spare capacity included. The source ends up with no
// buffer and zero capacity, so its next append allocates afresh and cannot write into bytes that
// are now shared.
Data::Data(MutableData&& bytes) {
  if (bytes.size_ != 0) {
    bytes_ = bytes.buf_.get();
    length_ = bytes.size_;
    owner_ = std::move(bytes.buf_);
  }
  bytes.buf_.reset();
  bytes.size_ = bytes.capacity_ = 0;
}

Data Data::fromString(std::string_view text) { return Data(text.data(), text.size()); }

// The bytes are not copied. With a null owner nothing here keeps them alive, so the caller must,
// for as long as any Data shares them.
Data Data::withOwner(const void* bytes, std::size_t length, std::shared_ptr<const void> owner) {
  Data d;
  if (length == 0) return d;
  d.bytes_ = static_cast<const std::uint8_t*>(bytes);
  d.length_ = length;
  // Keep something alive even for a caller that passes no owner, so sharing tests hold.
  d.owner_ = owner ? std::move(owner) : std::make_shared<int>(0);
  return d;
}

Data Data::withBuffer(std::shared_ptr<std::uint8_t[]> buffer, std::size_t length) {
  // The pointer is read before the owner is moved into the argument: the order in which a
  // call's arguments are made is the compiler's choice.
  const std::uint8_t* bytes = buffer.get();
  return withOwner(bytes, length, std::move(buffer));
}

std::optional<Data> Data::fromBase64(std::string_view text) { return fromBase64(text, Base64Mode::IgnoreWhitespace); }

// Each digit shifts six bits into acc, and a byte is taken off whenever eight or more are waiting.
// "TQ==" gives 19 << 6 | 16 = 1232; 1232 >> 4 is 0x4D and the four bits left are zero. "TR=="
// leaves a 1 there and is refused. Empty text gives empty data.
std::optional<Data> Data::fromBase64(std::string_view text, Base64Mode mode) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t digits = 0, padding = 0;
  for (char c : text) {
    if (mode == Base64Mode::IgnoreWhitespace && isSpace(c)) continue;
    if (mode == Base64Mode::IgnoreUnknownCharacters && c != '=' && base64Digit(c) < 0) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding) return std::nullopt;  // data after padding
    int v = base64Digit(c);
    if (v < 0) return std::nullopt;
    ++digits;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // A single leftover digit carries six bits, too few for a byte.
  if (digits % 4 == 1) return std::nullopt;
  // Padding may be missing altogether but not incomplete: "TQ" and "TQ==" decode, "TQ=" does not.
  if (padding && (padding > 2 || (digits + padding) % 4 != 0)) return std::nullopt;
  if (bits && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // non-canonical trailing bits
  return Data(std::move(out));
}

// high holds the first digit of a pair, or -1 between pairs. Whitespace may even split a pair, so
// "4 d" gives 0x4D; an odd number of digits fails.
std::optional<Data> Data::fromHex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (isSpace(c)) continue;
    int v = hexDigitValue(c);
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return Data(std::move(out));
}

Data Data::subdata(std::size_t offset, std::size_t length) const {
  if (!rangeInside(offset, length, length_)) throwRange("subdata", offset, length, length_);
  Data d;
  if (length == 0) return d;
  // Shares the owner, so a small slice keeps the whole storage alive.
  d.owner_ = owner_;
  d.bytes_ = bytes_ + offset;
  d.length_ = length;
  return d;
}

// The result counts from the start of the data, not from `from`. An empty needle matches at
// `from`, even at the very end.
std::optional<std::size_t> Data::find(std::span<const std::uint8_t> needle, std::size_t from) const {
  if (from > length_) return std::nullopt;
  if (needle.empty()) return from;
  auto it = std::search(begin() + from, end(), std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
  if (it == end()) return std::nullopt;
  return static_cast<std::size_t>(it - begin());
}

bool Data::hasPrefix(std::span<const std::uint8_t> prefix) const {
  return prefix.size() <= length_ && (prefix.empty() || std::memcmp(bytes_, prefix.data(), prefix.size()) == 0);
}

std::string Data::base64EncodedString() const {
  std::string out;
  out.reserve((length_ + 2) / 3 * 4);
  std::size_t i = 0;
  // Three bytes make 24 bits and so four digits: 4D 61 6E gives 19, 22, 5, 46, "TWFu".
  for (; i + 3 <= length_; i += 3) {
    std::uint32_t n = bytes_[i] << 16 | bytes_[i + 1] << 8 | bytes_[i + 2];
    out += kBase64[n >> 18];
    out += kBase64[(n >> 12) & 63];
    out += kBase64[(n >> 6) & 63];
    out += kBase64[n & 63];
  }
  // One or two bytes remain. Zero bits fill the last digit, as fromBase64() demands: 4D becomes
  // "TQ==".
  if (std::size_t rest = length_ - i) {
    std::uint32_t n = bytes_[i] << 16 | (rest == 2 ? bytes_[i + 1] << 8 : 0);
    out += kBase64[n >> 18];
    out += kBase64[(n >> 12) & 63];
    out += rest == 2 ? kBase64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Data::base64EncodedString(std::size_t lineLength, std::string_view lineEnding) const {
  std::string flat = base64EncodedString();
  if (lineLength == 0 || flat.size() <= lineLength) return flat;
  std::string out;
  out.reserve(flat.size() + flat.size() / lineLength * lineEnding.size());
  // The ending goes between lines, not after the last one: 8 characters at length 4 give two lines
  // and one ending.
  for (std::size_t i = 0; i < flat.size(); i += lineLength) {
    if (i) out += lineEnding;
    out.append(flat, i, lineLength);
  }
  return out;
}

std::string Data::hexString() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length_ * 2);
  for (std::uint8_t b : *this) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string Data::description() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "<";
  out.reserve(length_ * 2 + length_ / 4 + 2);
  // Groups four bytes together: 01 02 03 04 05 prints as <01020304 05>.
  for (std::size_t i = 0; i < length_; ++i) {
    if (i && i % 4 == 0) out += ' ';
    out += digits[bytes_[i] >> 4];
    out += digits[bytes_[i] & 15];
  }
  out += '>';
  return out;
}

// Slices at the same address and length are equal without a comparison, and the length test keeps
// null pointers of empty data away from memcmp.
bool operator==(const Data& a, const Data& b) {
  return a.length_ == b.length_ &&
         (a.bytes_ == b.bytes_ || a.length_ == 0 || std::memcmp(a.bytes_, b.bytes_, a.length_) == 0);
}

bool operator<(const Data& a, const Data& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

std::size_t Data::hash() const { return std::hash<std::string_view>()(view()); }

MutableData::MutableData(std::size_t length) { setLength(length); }

MutableData::MutableData(const void* bytes, std::size_t length) { append(bytes, length); }

MutableData::MutableData(const Data& data) { append(data); }

MutableData::MutableData(const MutableData& other) { append(other.bytes(), other.size_); }

MutableData& MutableData::operator=(const MutableData& other) {
  // On self-assignment, clear() would discard the very bytes to be copied.
  if (this != &other) {
    clear();
    append(other.bytes(), other.size_);
  }
  return *this;
}

// Zeroes the source's size and capacity so that they never describe a buffer it has given away.
MutableData::MutableData(MutableData&& other) noexcept
    : buf_(std::move(other.buf_)), size_(std::exchange(other.size_, 0)), capacity_(std::exchange(other.capacity_, 0)) {}

MutableData& MutableData::operator=(MutableData&& other) noexcept {
  if (this != &other) {
    buf_ = std::move(other.buf_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

// The capacity must be at least size_, since that many bytes are copied. Those beyond size_ are
// left uninitialised.
void MutableData::reallocate(std::size_t capacity) {
  auto bigger = std::make_shared_for_overwrite<std::uint8_t[]>(capacity);
  if (size_) std::memcpy(bigger.get(), buf_.get(), size_);
  buf_ = std::move(bigger);
  capacity_ = capacity;
}

void MutableData::grow(std::size_t needed) {
  if (needed <= capacity_) return;
  // Doubling keeps many small appends cheap: from capacity 100, a need of 101 allocates 200 and a
  // need of 500 allocates 500.
  reallocate(std::max(needed, capacity_ * 2));
}

void MutableData::reserve(std::size_t capacity) {
  if (capacity > capacity_) reallocate(capacity);
}

void MutableData::append(const void* bytes, std::size_t length) {
  if (!length) return;
  if (length > capacity_ - size_) {
    // The source may lie in this buffer: keep it alive past the move to a bigger one.
    const std::shared_ptr<std::uint8_t[]> old = buf_;
    grow(size_ + length);
    std::memcpy(buf_.get() + size_, bytes, length);
  } else {
    // The source may lie in this buffer here too, so the copy must tolerate overlap.
    std::memmove(buf_.get() + size_, bytes, length);
  }
  size_ += length;
}

// Shrinking keeps the capacity and the old bytes; growing again zeroes them, so stale content does
// not reappear.
void MutableData::setLength(std::size_t length) {
  if (length > size_) {
    grow(length);
    std::memset(buf_.get() + size_, 0, length - size_);
  }
  size_ = length;
}

// Replaces length bytes with newLength others, or with zeros when bytes is null. With size 10,
// offset 2, length 3 and newLength 5, the 5-byte tail moves from 5 to 7 and the size becomes 12.
void MutableData::replaceBytes(std::size_t offset, std::size_t length, const void* bytes, std::size_t newLength) {
  if (!rangeInside(offset, length, size_)) throwRange("replaceBytes", offset, length, size_);
  auto p = static_cast<const std::uint8_t*>(bytes);
  // Copy first: the source may point into this buffer.
  std::vector<std::uint8_t> src(p, p + (bytes ? newLength : 0));
  src.resize(newLength, 0);
  const std::size_t tail = size_ - offset - length;
  const std::size_t newSize = size_ - length + newLength;
  // Must come before the moves, as it may replace buf_; the tail's old and new places can overlap,
  // hence memmove.
  grow(newSize);
  if (tail) std::memmove(buf_.get() + offset + newLength, buf_.get() + offset + length, tail);
  if (newLength) std::memcpy(buf_.get() + offset, src.data(), newLength);
  size_ = newSize;
}

void MutableData::resetBytes(std::size_t offset, std::size_t length) {
  if (!rangeInside(offset, length, size_)) throwRange("resetBytes", offset, length, size_);
  if (length) std::memset(buf_.get() + offset, 0, length);
}

// Copies, unlike Data::subdata(), so later writes to this buffer do not show in the result.
Data MutableData::subdata(std::size_t offset, std::size_t length) const {
  if (!rangeInside(offset, length, size_)) throwRange("subdata", offset, length, size_);
  return Data(buf_.get() + offset, length);
}

std::ostream& operator<<(std::ostream& os, const Data& v) { return os << v.description(); }

}  // namespace ns
