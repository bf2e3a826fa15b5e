#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ns {

class MutableData;

// Immutable bytes. Copies and sub-ranges share one buffer and never copy the bytes;
// the buffer lives as long as any Data refers to it. Safe to read from any thread.
class Data {
public:
  Data() = default;
  Data(const void* bytes, std::size_t length);         // copies
  explicit Data(std::vector<std::uint8_t> bytes);      // takes the buffer
  explicit Data(std::string bytes);                    // takes the buffer
  explicit Data(std::span<const std::uint8_t> bytes);  // copies
  Data(MutableData&& bytes);                           // takes the buffer
  // Text as its UTF-8 bytes (copies).
  static Data fromString(std::string_view text);
  // Wraps memory owned by `owner` (an mmap, a library buffer) without copying.
  static Data withOwner(const void* bytes, std::size_t length, std::shared_ptr<const void> owner);
  // The first `length` bytes of `buffer`, taken without copying.
  static Data withBuffer(std::shared_ptr<std::uint8_t[]> buffer, std::size_t length);
  // Base64 (RFC 4648 alphabet, padding optional, whitespace ignored); none on bad input.
  static std::optional<Data> fromBase64(std::string_view text);
  enum class Base64Mode {
    IgnoreWhitespace,         // as above
    Strict,                   // any character outside the alphabet fails, as the platform's default
    IgnoreUnknownCharacters,  // skips everything outside the alphabet
  };
  static std::optional<Data> fromBase64(std::string_view text, Base64Mode mode);
  // Two hex digits per byte, whitespace ignored; none on bad input.
  static std::optional<Data> fromHex(std::string_view text);

  const std::uint8_t* bytes() const { return bytes_; }
  std::size_t length() const { return length_; }
  std::size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  const std::uint8_t* begin() const { return bytes_; }
  const std::uint8_t* end() const { return bytes_ + length_; }
  std::span<const std::uint8_t> span() const { return {bytes_, length_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_), length_}; }
  std::string toString() const { return std::string(view()); }
  std::vector<std::uint8_t> toVector() const { return {begin(), end()}; }

  // Shares the buffer. Throws ns::Exception "NSRangeException" when the range
  // does not lie inside the data (a caller's mistake, as on the platform).
  Data subdata(std::size_t offset, std::size_t length) const;
  // Byte offset of the first occurrence at or after `from`, or none.
  std::optional<std::size_t> find(std::span<const std::uint8_t> needle, std::size_t from = 0) const;
  bool hasPrefix(std::span<const std::uint8_t> prefix) const;

  std::string base64EncodedString() const;
  // Broken into lines of `lineLength` characters (0: one line) joined by `lineEnding`;
  // the platform's choices are 64 or 76 with "\r\n".
  std::string base64EncodedString(std::size_t lineLength, std::string_view lineEnding = "\r\n") const;
  std::string hexString() const;  // lower-case, no separators
  // "<68656c6c 6f>": the platform's description, groups of four bytes.
  std::string description() const;

  // True when both refer to the same buffer (for tests of sharing).
  bool sharesBufferWith(const Data& other) const { return owner_ && owner_ == other.owner_; }

  friend bool operator==(const Data& a, const Data& b);
  friend bool operator<(const Data& a, const Data& b);  // lexicographic
  std::size_t hash() const;

private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* bytes_ = nullptr;
  std::size_t length_ = 0;
};

// Growable bytes with one owner. Not shared: copying copies the bytes, and turning it
// into Data moves the buffer (std::move, without copying or allocating) or copies it (copy()).
class MutableData {
public:
  MutableData() = default;
  explicit MutableData(std::size_t length);  // zero-filled
  MutableData(const void* bytes, std::size_t length);
  explicit MutableData(const Data& data);
  MutableData(const MutableData& other);  // copies the bytes
  MutableData& operator=(const MutableData& other);
  // The moved-from one is left empty.
  MutableData(MutableData&& other) noexcept;
  MutableData& operator=(MutableData&& other) noexcept;

  const std::uint8_t* bytes() const { return buf_.get(); }
  std::uint8_t* mutableBytes() { return buf_.get(); }
  std::size_t length() const { return size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {reinterpret_cast<const char*>(buf_.get()), size_}; }
  std::span<const std::uint8_t> span() const { return {buf_.get(), size_}; }

  void append(const void* bytes, std::size_t length);
  void append(const Data& data) { append(data.bytes(), data.length()); }
  void append(std::string_view text) { append(text.data(), text.size()); }
  void appendByte(std::uint8_t byte) {
    if (size_ == capacity_) grow(size_ + 1);
    buf_[size_++] = byte;
  }
  void setLength(std::size_t length);  // grows zero-filled
  void increaseLength(std::size_t extra) { setLength(size_ + extra); }
  // Replaces [offset, offset+length) with the given bytes (insert, delete, overwrite).
  // Throws ns::Exception "NSRangeException" when the range is outside the data.
  void replaceBytes(std::size_t offset, std::size_t length, const void* bytes, std::size_t newLength);
  void resetBytes(std::size_t offset, std::size_t length);  // zero-fills the range
  void clear() { size_ = 0; }
  void reserve(std::size_t capacity);

  Data copy() const { return Data(buf_.get(), size_); }
  Data subdata(std::size_t offset, std::size_t length) const;  // copies

  friend bool operator==(const MutableData& a, const MutableData& b) { return a.view() == b.view(); }

private:
  friend class Data;
  // Room for at least `needed` bytes, growing geometrically.
  void grow(std::size_t needed);
  void reallocate(std::size_t capacity);

  // The bytes and their reference count in one block, so Data can take it as it is.
  std::shared_ptr<std::uint8_t[]> buf_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Prints description() (for test failure messages and logs).
std::ostream& operator<<(std::ostream& os, const Data& v);

}  // namespace ns

template <>
struct std::hash<ns::Data> {
  std::size_t operator()(const ns::Data& d) const { return d.hash(); }
};
