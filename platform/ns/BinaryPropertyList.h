#pragma once

// The binary property-list container ("bplist00"), shared by ns::PropertyList and the keyed
// archiver and unarchiver. Internal to platform/ns: callers outside use PropertyList.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ns/Data.h"
#include "ns/MappedVector.h"

namespace ns::bplist {

// A fast hash of short byte strings (keys, scalar encodings), for the writer's tables.
std::size_t hashBytes(std::string_view bytes);

// Builds a binary property list object by object. Every add returns the new object's
// reference, to be used in later containers; scalars with the same encoding share one
// object. Children are added before the containers that hold them.
class Writer {
public:
  using Ref = std::uint64_t;

  Ref addBool(bool value);
  Ref addInt(std::int64_t value);
  Ref addUInt(std::uint64_t value);  // above INT64_MAX written as a 16-byte integer
  Ref addReal(double value);
  Ref addDate(double sinceReferenceDate);
  Ref addData(std::span<const std::uint8_t> bytes);
  // As addData, but large blobs are not copied: the bytes must stay alive and unchanged
  // until finish() has returned.
  Ref addDataReference(std::span<const std::uint8_t> bytes);
  // A data object of `size` bytes that `write` puts in place when the list is laid out (each
  // time it is): a nested list goes straight into this one without a copy of its own.
  Ref addDataWrittenBy(std::size_t size, std::function<void(std::uint8_t*)> write);
  // False when the text is not valid UTF-8.
  bool addString(std::string_view utf8, Ref& ref);
  Ref addUID(std::uint64_t value);
  Ref addArray(std::span<const Ref> items);
  Ref addArray(std::initializer_list<Ref> items) { return addArray(std::span<const Ref>(items.begin(), items.size())); }
  Ref addDict(std::span<const std::pair<Ref, Ref>> entries);  // (key string, value)
  Ref addDict(std::initializer_list<std::pair<Ref, Ref>> entries) {
    return addDict(std::span<const std::pair<Ref, Ref>>(entries.begin(), entries.size()));
  }

  Data finish(Ref top);
  // The list laid out without finishing it: finishedSize() bytes written to `out` (all of
  // them), as often as wanted; the writer keeps its objects.
  std::size_t finishedSize() const;
  void writeTo(Ref top, std::uint8_t* out) const;

  Writer();
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

private:
  // The bytes of every object, external ones included, with references refSize wide.
  std::size_t objectBytes(unsigned refSize) const;

  // Scalars keep their full encoding (or the header of external bytes) in bytes;
  // containers keep their references (items, or keys then values) in refs. References are
  // kept 32 bits wide (a list of 2^32 objects would not fit in memory anyway), and an object
  // in 16 bytes: the tables of a list of many small objects are most of what writing it
  // touches.
  struct Object {
    std::uint64_t offset = 0;  // into bytes or refs
    std::uint32_t size = 0;    // bytes, or references
    std::uint8_t marker = 0;   // containers: 0xA0 or 0xD0
    bool external = false;     // followed by the next of externals (data added by reference or writer)
  };
  using StoredRef = std::uint32_t;
  // The scalars for uniquing: an open-addressing table (a power of two in size, at most
  // half full) of (32 bits of the hash, reference + 1); 0 marks a free slot. It keeps no
  // second copy of the bytes and needs no division per probe.
  struct Slot {
    std::uint32_t hash = 0;
    StoredRef refPlusOne = 0;
  };
  // The writer's storage. A writer takes its thread's spare storage and gives it back, so
  // that writing one list after another reuses memory already mapped.
  struct Storage {
    MappedVector<Object> objects;
    MappedVector<char> bytes;
    MappedVector<StoredRef> refs;
    struct External {
      std::span<const std::uint8_t> bytes;
      std::function<void(std::uint8_t*)> write;  // when set, writes bytes.size() bytes
    };
    std::vector<External> externals;
    MappedVector<Slot> slots;
    MappedVector<Slot> oldSlots;
    MappedVector<StoredRef> uidRefs;  // by value: reference + 1 of the UID, or 0
    // Booleans, then the integers 0-255 (the usual flags, counts and enums), by value:
    // reference + 1, or 0; they skip the table.
    std::array<Ref, 258> smallRefs{};
    std::size_t used = 0;
    std::string scratch;  // the encoding of the scalar being added
    void clear();
    std::size_t capacityBytes() const;
  };
  static std::optional<Storage>& spareStorage();
  Ref addScalar(std::string_view bytes);
  // The reference of an object of `size` encoded bytes that `same` finds equal, among those
  // of that hash, or else the one `append` adds.
  template <typename Same, typename Append>
  Ref findOrAppend(std::size_t hash, std::size_t size, Same same, Append append);
  // A string of `count` units of `type` (0x50 or 0x60) whose encoded units are `body`.
  Ref addText(std::uint8_t type, std::uint64_t count, std::string_view body);
  Ref appendScalar(std::string_view bytes);
  // Adds an object's entry; its reference.
  Ref newObject(const Object& object);
  void growSlots();
  Storage s_;
};

// Random access to the objects of a binary property list. parse() checks the header, the
// trailer and every offset, so the accessors below only need to check what they read.
// Objects are decoded on demand; nothing is materialised.
class Document {
public:
  enum class Kind { Null, Bool, Int, Real, Date, Data, String, UID, Array, Set, Dict, Invalid };

  // nullopt with a reason when the container is malformed.
  static std::optional<Document> parse(std::span<const std::uint8_t> bytes, std::string& reason);

  std::uint64_t objectCount() const { return count_; }
  std::uint64_t top() const { return top_; }
  std::size_t byteSize() const { return bytes_.size(); }

  Kind kind(std::uint64_t ref) const;
  std::optional<bool> boolValue(std::uint64_t ref) const;
  // An integer: value, and whether it is unsigned beyond INT64_MAX.
  struct Integer {
    std::uint64_t bits = 0;
    bool isUnsigned = false;
  };
  std::optional<Integer> intValue(std::uint64_t ref) const;
  std::optional<double> realValue(std::uint64_t ref) const;  // reals and dates
  std::optional<std::span<const std::uint8_t>> dataValue(std::uint64_t ref) const;
  // Decoded to UTF-8; nullopt for malformed text (unpaired surrogates, non-ASCII in an
  // ASCII string).
  std::optional<std::string> stringValue(std::uint64_t ref) const;
  std::optional<std::uint64_t> uidValue(std::uint64_t ref) const;
  // Element references of an array or set, or keys then values of a dict (2n entries);
  // every reference is checked to be in range.
  std::optional<std::vector<std::uint64_t>> children(std::uint64_t ref) const;
  // Value of a dict entry by key, without decoding the others' values.
  std::optional<std::uint64_t> dictLookup(std::uint64_t dict, std::string_view key) const;

private:
  Document() = default;
  std::optional<std::size_t> offset(std::uint64_t ref) const;
  // Count and first byte after the marker for a variable-length object.
  bool lengthOf(std::size_t at, std::uint64_t& count, std::size_t& body) const;
  std::uint64_t readBE(std::size_t at, unsigned width) const;

  std::span<const std::uint8_t> bytes_;
  unsigned offsetSize_ = 0;
  unsigned refSize_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t top_ = 0;
  std::size_t tableOffset_ = 0;
};

}  // namespace ns::bplist
