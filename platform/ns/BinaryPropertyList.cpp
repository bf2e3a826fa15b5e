/*
 * Writes and reads binary property lists. The writer collects encoded scalars in one byte buffer
 * and containers as runs of references, merging most equal scalars as they are added. The widths
 * of references and offsets depend on the final object count and size, so they are chosen at the
 * end, when the output is sized exactly and filled in one pass. On the reading side, parse checks
 * the trailer and the offset table once, and the accessors check the extent of an object when it
 * is asked for. A Document views its input without copying, so the bytes must outlive it.
 */
#include "ns/BinaryPropertyList.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "dispatch/Check.h"
#include "ns/UTF8.h"

// Layout: "bplist00", the objects, a table of object offsets, and a 32-byte trailer giving
// the offset width, the reference width, the object count, the top object and where the
// table starts. Containers refer to objects by their index in the table.

namespace ns::bplist {
namespace {

// Gives the narrowest of the widths 1, 2, 4 and 8: 255 takes one byte, 256 takes two.
unsigned widthFor(std::uint64_t maxValue) {
  if (maxValue <= 0xFF) return 1;
  if (maxValue <= 0xFFFF) return 2;
  if (maxValue <= 0xFFFFFFFFull) return 4;
  return 8;
}

void appendBE(std::string& out, std::uint64_t value, unsigned width) {
  for (unsigned i = width; i-- > 0;) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Counts up to 14 sit in the marker's low four bits; 15 there means that an integer object with
// the count follows. Data of 300 bytes starts 4F 11 01 2C: marker, two-byte integer, 300.
void appendMarker(std::string& out, std::uint8_t type, std::uint64_t count) {
  if (count < 15) {
    out += static_cast<char>(type | count);
    return;
  }
  out += static_cast<char>(type | 0x0F);
  unsigned width = widthFor(count);
  // Indexed by a width from widthFor, so just the entries at 1, 2, 4 and 8 are read.
  static constexpr std::uint8_t log2[] = {0, 0, 1, 0, 2, 0, 0, 0, 3};
  out += static_cast<char>(0x10 | log2[width]);
  appendBE(out, count, width);
}

std::uint64_t doubleBits(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

// Has to agree with putMarker, since objectBytes sizes the output with it. A count of 300 gives 2
// + 2 = 4 bytes.
unsigned markerSize(std::uint64_t count) { return count < 15 ? 1 : 2 + widthFor(count); }

// Advances the caller's cursor past what it wrote. There is no bounds check, so the caller must
// have room for width bytes.
void putBE(char*& out, std::uint64_t value, unsigned width) {
  for (unsigned i = width; i-- > 0;) *out++ = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void putMarker(char*& out, std::uint8_t type, std::uint64_t count) {
  if (count < 15) {
    *out++ = static_cast<char>(type | count);
    return;
  }
  *out++ = static_cast<char>(type | 0x0F);
  unsigned width = widthFor(count);
  static constexpr std::uint8_t log2[] = {0, 0, 1, 0, 2, 0, 0, 0, 3};
  *out++ = static_cast<char>(0x10 | log2[width]);
  putBE(out, count, width);
}

// Equality of two byte runs of the same length; short ones (most scalars) without a call.
bool sameBytes(const char* a, const char* b, std::size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  // Two eight-byte loads cover 8 to 16 bytes by overlapping: for 11 bytes they read 0 to 7 and 3
  // to 10.
  if (n >= 8) {
    std::uint64_t x0, y0, x1, y1;
    std::memcpy(&x0, a, 8);
    std::memcpy(&y0, b, 8);
    std::memcpy(&x1, a + n - 8, 8);
    std::memcpy(&y1, b + n - 8, 8);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

template <typename Stored>
void putRefs(char*& out, const Stored* refs, std::size_t count, unsigned width) {
  // The width comes from the highest object index, so the narrowing casts drop no set bits of a
  // reference this writer handed out.
  switch (width) {
    case 1:
      for (std::size_t i = 0; i < count; ++i) *out++ = static_cast<char>(refs[i]);
      return;
    case 2:
      for (std::size_t i = 0; i < count; ++i) {
        out[0] = static_cast<char>(refs[i] >> 8);
        out[1] = static_cast<char>(refs[i]);
        out += 2;
      }
      return;
    default:
      for (std::size_t i = 0; i < count; ++i) putBE(out, refs[i], width);
  }
}

// Spreads the state over the whole word. findOrAppend keeps just the low 32 bits, as tag and as
// slot index, so these must depend on the rest.
std::uint64_t mixBits(std::uint64_t h) {
  h ^= h >> 31;
  h *= 0x7fb5d329728ea185ull;
  h ^= h >> 27;
  h *= 0x81dadef4bc2dd44dull;
  h ^= h >> 33;
  return h;
}

}  // namespace

// Words are loaded in the machine's own byte order, so the result is fit for tables in memory but
// not for storing or sending.
std::size_t hashBytes(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  auto load64 = [](const unsigned char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    return word;
  };
  auto load32 = [](const unsigned char* at) {
    std::uint32_t word;
    std::memcpy(&word, at, 4);
    return static_cast<std::uint64_t>(word);
  };
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xff51afd7ed558ccdull);
  if (n >= 8) {
    // Whole words, then the last eight bytes (overlapping the words before when the
    // length is no multiple of eight; the length is in the seed).
    const unsigned char* last = p + n - 8;
    // For 20 bytes this takes the words at 0 and 8, and the last load then starts at 12.
    for (; p < last; p += 8) {
      h = (h ^ load64(p)) * 0xbf58476d1ce4e5b9ull;
      h ^= h >> 29;
    }
    h = (h ^ load64(last)) * 0x94d049bb133111ebull;
  } else if (n >= 4) {
    // Two four-byte loads, overlapping below eight bytes, cover lengths 4 to 7.
    h = (h ^ ((load32(p) << 32) | load32(p + n - 4))) * 0x94d049bb133111ebull;
  } else if (n > 0) {
    // First, middle and last byte cover lengths 1 to 3; with one byte the same one is read three
    // times.
    h = (h ^ ((std::uint64_t{p[0]} << 16) | (std::uint64_t{p[n >> 1]} << 8) | p[n - 1])) * 0x94d049bb133111ebull;
  }
  return static_cast<std::size_t>(mixBits(h));
}

// ---- Writer ----

void Writer::Storage::clear() {
  // The slots, smallRefs and uidRefs hold indexes into objects, so they must be emptied along with
  // it. An entry left behind would point at an unrelated object of the next document.
  objects.clear();
  bytes.clear();
  refs.clear();
  externals.clear();
  slots.clear();
  oldSlots.clear();
  uidRefs.clear();
  smallRefs.fill(0);
  used = 0;
  scratch.clear();
}

std::size_t Writer::Storage::capacityBytes() const {
  // Counts reserved memory, not used, because that is what a kept spare would go on holding.
  return objects.capacity() * sizeof(Object) + bytes.capacity() + refs.capacity() * sizeof(StoredRef) +
         externals.capacity() * sizeof(externals[0]) + (slots.capacity() + oldSlots.capacity()) * sizeof(Slot) +
         uidRefs.capacity() * sizeof(StoredRef) + scratch.capacity();
}

namespace {

// A count kept in an object's 32-bit size.
std::uint32_t storedSize(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("Binary property list object too large");
  return static_cast<std::uint32_t>(n);
}

}  // namespace

Writer::Ref Writer::newObject(const Object& object) {
  // References are stored 32 bits wide, and the tables keep reference + 1.
  if (s_.objects.size() >= std::numeric_limits<StoredRef>::max() - 1)
    throw std::length_error("Binary property list has too many objects");
  // The index is also the object's place in the offset table, as writeTo walks objects in this
  // order.
  s_.objects.push_back(object);
  return s_.objects.size() - 1;
}

std::optional<Writer::Storage>& Writer::spareStorage() {
  // One spare per thread, so it is handed over without a lock.
  static thread_local std::optional<Storage> spare;
  return spare;
}

Writer::Writer() {
  auto& spare = spareStorage();
  if (!spare) return;
  s_ = std::move(*spare);
  // Emptied so that a second writer alive on this thread starts with storage of its own.
  spare.reset();
}

Writer::~Writer() {
  // Larger storage goes back to the allocator.
  constexpr std::size_t kMaxSpareBytes = 32u << 20;
  auto& spare = spareStorage();
  // The first writer to end fills the spare; later ones free theirs until it is taken again.
  if (spare || s_.capacityBytes() > kMaxSpareBytes) return;
  s_.clear();
  spare = std::move(s_);
}

Writer::Ref Writer::appendScalar(std::string_view bytes) {
  // Marker 0 tells writeTo that the bytes are already a full encoding, to be copied as they are.
  // The offset is taken before the append, so it points at the first of them.
  const Ref ref = newObject(Object{s_.bytes.size(), storedSize(bytes.size()), 0, false});
  s_.bytes.append(bytes.data(), bytes.size());
  return ref;
}

template <typename Same, typename Append>
Writer::Ref Writer::findOrAppend(std::size_t hash, std::size_t size, Same same, Append append) {
  // Keeps the table at most half full, so the probe below meets an empty slot and ends. With 64
  // slots the 33rd entry causes the growth. Sizes are powers of two, which the mask needs.
  if ((s_.used + 1) * 2 > s_.slots.size()) growSlots();
  const std::size_t mask = s_.slots.size() - 1;
  const auto tag = static_cast<std::uint32_t>(hash);
  for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
    Slot& slot = s_.slots[i];
    if (slot.refPlusOne == 0) {
      // The reference to slot survives this call because append adds to objects and bytes and
      // leaves the slots alone.
      const Ref ref = append();
      slot = Slot{tag, static_cast<StoredRef>(ref + 1)};
      ++s_.used;
      return ref;
    }
    if (slot.hash != tag) continue;
    const Object& o = s_.objects[slot.refPlusOne - 1];
    // A matching tag is a hint; size and bytes decide. On a mismatch the probe goes on to the next
    // slot.
    if (o.size == size && same(s_.bytes.data() + o.offset)) return slot.refPlusOne - 1;
  }
}

Writer::Ref Writer::addScalar(std::string_view bytes) {
  // Large blobs are rarely repeated; comparing them costs more than it saves.
  if (bytes.size() > 256) return appendScalar(bytes);
  return findOrAppend(
      hashBytes(bytes), bytes.size(), [&](const char* at) { return sameBytes(at, bytes.data(), bytes.size()); },
      [&] { return appendScalar(bytes); });
}

void Writer::growSlots() {
  // Doubling from 64 keeps the size a power of two.
  const std::size_t size = s_.slots.empty() ? 64 : s_.slots.size() * 2;
  // The old table stays as the spare for the next growth.
  MappedVector<Slot>& old = s_.oldSlots;
  old.swap(s_.slots);
  s_.slots.assign(size, Slot{});
  const std::size_t mask = size - 1;
  // Entries are distinct already, so they are placed by their stored tags without comparing bytes.
  for (const Slot& slot : old) {
    if (slot.refPlusOne == 0) continue;
    std::size_t i = slot.hash & mask;
    while (s_.slots[i].refPlusOne != 0) i = (i + 1) & mask;
    s_.slots[i] = slot;
  }
}

Writer::Ref Writer::addBool(bool value) {
  // Entries 0 and 1 are the booleans, and 2 to 257 the integers 0 to 255. They hold the reference
  // plus one, so zero can mean not added yet.
  Ref& known = s_.smallRefs[value ? 1 : 0];
  if (known == 0) known = addScalar(value ? "\x09" : "\x08") + 1;
  return known - 1;
}

Writer::Ref Writer::addInt(std::int64_t value) {
  if (value >= 0 && value <= 0xFF) {
    // Uniqued as addScalar would, but by value.
    Ref& known = s_.smallRefs[2 + static_cast<std::size_t>(value)];
    if (known == 0) {
      const char b[2] = {'\x10', static_cast<char>(value)};
      known = addScalar(std::string_view(b, 2)) + 1;
    }
    return known - 1;
  }
  // The shortest unsigned form is used: 300 becomes 11 01 2C. One value thus has one encoding,
  // which merging by bytes relies on.
  char b[9];
  char* p = b;
  if (value >= 0 && value <= 0xFFFF) {
    *p++ = '\x11';
    putBE(p, static_cast<std::uint64_t>(value), 2);
  } else if (value >= 0 && value <= 0xFFFFFFFFll) {
    *p++ = '\x12';
    putBE(p, static_cast<std::uint64_t>(value), 4);
  } else {
    *p++ = '\x13';  // negative numbers are always eight bytes, two's complement
    putBE(p, static_cast<std::uint64_t>(value), 8);
  }
  return addScalar(std::string_view(b, static_cast<std::size_t>(p - b)));
}

Writer::Ref Writer::addUInt(std::uint64_t value) {
  // An eight-byte integer reads back as signed, so larger values take the 16-byte form with a zero
  // high half.
  if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return addInt(static_cast<std::int64_t>(value));
  char b[17];
  char* p = b;
  *p++ = '\x14';
  putBE(p, 0, 8);
  putBE(p, value, 8);
  return addScalar(std::string_view(b, sizeof b));
}

Writer::Ref Writer::addReal(double value) {
  char b[9];
  char* p = b;
  *p++ = '\x23';
  // Merging goes by bit pattern, so 0.0 and -0.0 stay separate objects.
  putBE(p, doubleBits(value), 8);
  return addScalar(std::string_view(b, sizeof b));
}

Writer::Ref Writer::addDate(double sinceReferenceDate) {
  char b[9];
  char* p = b;
  *p++ = '\x33';
  // The marker differs from that of a real, so a date and a real with the same bits are not
  // merged.
  putBE(p, doubleBits(sinceReferenceDate), 8);
  return addScalar(std::string_view(b, sizeof b));
}

Writer::Ref Writer::addData(std::span<const std::uint8_t> bytes) {
  s_.scratch.clear();
  appendMarker(s_.scratch, 0x40, bytes.size());
  s_.scratch.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The view points into scratch, so nothing below addScalar may change scratch before the bytes
  // are copied.
  return addScalar(s_.scratch);
}

Writer::Ref Writer::addDataReference(std::span<const std::uint8_t> bytes) {
  // Small data is copied and merged as usual. Above 256 bytes just the marker is stored and the
  // payload is read in writeTo, so the caller must keep it alive and unchanged until then.
  if (bytes.size() <= 256) return addData(bytes);
  s_.scratch.clear();
  appendMarker(s_.scratch, 0x40, bytes.size());
  Ref ref = appendScalar(s_.scratch);
  s_.objects[ref].external = true;
  // Entries are matched to external objects purely by order, so one must be pushed for each object
  // flagged external.
  s_.externals.push_back({bytes, {}});
  return ref;
}

Writer::Ref Writer::addDataWrittenBy(std::size_t size, std::function<void(std::uint8_t*)> write) {
  s_.scratch.clear();
  appendMarker(s_.scratch, 0x40, size);
  Ref ref = appendScalar(s_.scratch);
  s_.objects[ref].external = true;
  // The null span carries the size alone. The callback must fill exactly that many bytes, since
  // the output buffer is not zeroed beforehand.
  s_.externals.push_back(
      {std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(nullptr), size), std::move(write)});
  return ref;
}

namespace {

bool isASCII(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    // Tests the top bits of eight bytes at once; a set one means a byte of 0x80 or above.
    if (word & 0x8080808080808080ull) return false;
  }
  for (; p < end; ++p)
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  return true;
}

}  // namespace

Writer::Ref Writer::addText(std::uint8_t type, std::uint64_t count, std::string_view body) {
  // Ten bytes fit the longest header: marker, integer marker and an eight-byte count.
  char header[10];
  char* end = header;
  // The count is in characters for ASCII and in 16-bit units for UTF-16, while body is measured in
  // bytes: one two-byte unit gives count 1 and a body of 2.
  putMarker(end, type, count);
  const std::string_view head(header, static_cast<std::size_t>(end - header));
  const std::size_t size = head.size() + body.size();
  auto append = [&] {
    const Ref ref = newObject(Object{s_.bytes.size(), storedSize(size), 0, false});
    s_.bytes.append(head.data(), head.size());
    s_.bytes.append(body.data(), body.size());
    return ref;
  };
  // The same limit as addScalar's; the marker and length follow from the kind and the body's
  // length, so they need not be hashed, and no copy of the encoding is made for a lookup.
  if (size > 256) return append();
  return findOrAppend(
      hashBytes(body) ^ type, size,
      [&](const char* at) {
        return sameBytes(at, head.data(), head.size()) && sameBytes(at + head.size(), body.data(), body.size());
      },
      append);
}

bool Writer::addString(std::string_view utf8, Ref& ref) {
  if (isASCII(utf8)) {
    ref = addText(0x50, utf8.size(), utf8);
    return true;
  }
  std::string& units = s_.scratch;
  units.clear();
  for (std::size_t i = 0; i < utf8.size();) {
    auto decoded = ns::utf8::decode(utf8, i);
    // Returns before anything is added, so invalid UTF-8 leaves ref and the object list as they
    // were.
    if (!decoded.valid) return false;
    i += decoded.length;
    std::uint32_t cp = decoded.scalar;
    if (cp >= 0x10000) {
      // Scalars above 0xFFFF become a surrogate pair. U+1F600 leaves 0xF600, whose upper bits 0x3D
      // and lower ten bits 0x200 give D83D DE00.
      cp -= 0x10000;
      appendBE(units, 0xD800 + (cp >> 10), 2);
      appendBE(units, 0xDC00 + (cp & 0x3FF), 2);
    } else {
      appendBE(units, cp, 2);
    }
  }
  ref = addText(0x60, units.size() / 2, units);
  return true;
}

Writer::Ref Writer::addUID(std::uint64_t value) {
  // No other kind of object encodes like a UID, so UIDs (of archives, mostly every object
  // index once) are looked up by value instead of by their bytes.
  constexpr std::uint64_t kDirectUIDs = 1u << 22;
  // The bound keeps one huge UID from sizing the table by its value; larger ones go through the
  // hash table. A given value takes the same route each time, so it is still merged.
  if (value < kDirectUIDs) {
    // At least doubling keeps UIDs added in rising order cheap: with 100 entries, UID 100 grows
    // the table to 200.
    if (value >= s_.uidRefs.size()) s_.uidRefs.resize(std::max<std::size_t>(value + 1, s_.uidRefs.size() * 2), 0);
    StoredRef& known = s_.uidRefs[value];
    if (known == 0) {
      char b[1 + sizeof value];
      char* p = b;
      // The marker's low bits hold the width less one, so UID 300 is written 81 01 2C.
      const unsigned width = widthFor(value);
      *p++ = static_cast<char>(0x80 | (width - 1));
      putBE(p, value, width);
      known = static_cast<StoredRef>(appendScalar(std::string_view(b, static_cast<std::size_t>(p - b))) + 1);
    }
    return known - 1;
  }
  unsigned width = widthFor(value);
  char b[9];
  char* p = b;
  *p++ = static_cast<char>(0x80 | (width - 1));
  putBE(p, value, width);
  return addScalar(std::string_view(b, static_cast<std::size_t>(p - b)));
}

Writer::Ref Writer::addArray(std::span<const Ref> items) {
  // For containers the offset and size count entries in refs, not bytes. Containers are not
  // merged: two equal arrays become two objects.
  const Ref ref = newObject(Object{s_.refs.size(), storedSize(items.size()), 0xA0, {}});
  s_.refs.reserve(s_.refs.size() + items.size());
  for (Ref item : items) s_.refs.push_back(static_cast<StoredRef>(item));
  return ref;
}

Writer::Ref Writer::addDict(std::span<const std::pair<Ref, Ref>> entries) {
  const Ref ref = newObject(Object{s_.refs.size(), storedSize(entries.size() * 2), 0xD0, {}});
  s_.refs.reserve(s_.refs.size() + entries.size() * 2);
  // The format wants the keys together, then the values in the same order: (k1, v1), (k2, v2) is
  // stored as k1 k2 v1 v2. Hence the halved size wherever the entry count is needed.
  for (const auto& e : entries) s_.refs.push_back(static_cast<StoredRef>(e.first));
  for (const auto& e : entries) s_.refs.push_back(static_cast<StoredRef>(e.second));
  return ref;
}

// Must match what writeTo emits to the byte, because the offset table is placed by this sum. A
// dictionary of 20 entries with one-byte references takes 3 + 40 = 43.
std::size_t Writer::objectBytes(unsigned refSize) const {
  std::size_t bytes = 0;
  for (const auto& external : s_.externals) bytes += external.bytes.size();
  for (const Object& o : s_.objects) {
    if (o.marker == 0)
      bytes += o.size;
    else
      bytes += markerSize(o.marker == 0xD0 ? o.size / 2 : o.size) + std::size_t{o.size} * refSize;
  }
  return bytes;
}

std::size_t Writer::finishedSize() const {
  // The highest index decides, not the count: 256 objects still fit one-byte references, 257 need
  // two.
  const unsigned refSize = widthFor(s_.objects.empty() ? 0 : s_.objects.size() - 1);
  const std::uint64_t tableOffset = 8 + objectBytes(refSize);
  // Object offsets lie below tableOffset, so its width fits them too. A lone boolean gives 8 + 1
  // for the objects, 1 for the table and 32 for the trailer: 42 bytes.
  return tableOffset + s_.objects.size() * widthFor(tableOffset) + 32;
}

void Writer::writeTo(Ref top, std::uint8_t* out) const {
  const unsigned refSize = widthFor(s_.objects.empty() ? 0 : s_.objects.size() - 1);
  auto count = [](const Object& o) -> std::uint64_t { return o.marker == 0xD0 ? o.size / 2 : o.size; };
  const std::uint64_t tableOffset = 8 + objectBytes(refSize);
  const unsigned offsetSize = widthFor(tableOffset);
  char* const start = reinterpret_cast<char*>(out);
  std::memcpy(start, "bplist00", 8);
  char* p = start + 8;
  // Two cursors run at once: p fills the objects from byte 8 while table fills their offsets
  // further on. The buffer must hold finishedSize() bytes.
  char* table = start + tableOffset;
  char* const tableStart = table;
  std::size_t nextExternal = 0;
  for (const Object& o : s_.objects) {
    // Recorded before the object is written, while p still points at its marker.
    putBE(table, static_cast<std::uint64_t>(p - start), offsetSize);
    if (o.marker == 0) {
      std::memcpy(p, s_.bytes.data() + o.offset, o.size);
      p += o.size;
      if (o.external) {
        const auto& external = s_.externals[nextExternal++];
        if (external.write)
          external.write(reinterpret_cast<std::uint8_t*>(p));
        else
          std::memcpy(p, external.bytes.data(), external.bytes.size());
        // Advances by the announced size, whatever the callback wrote, so later offsets stay
        // right.
        p += external.bytes.size();
      }
      continue;
    }
    putMarker(p, o.marker, count(o));
    putRefs(p, s_.refs.data() + o.offset, o.size, refSize);
  }
  // The buffer is not zero-filled and its size was reckoned apart (objectBytes): objects that
  // stopped short of the offset table would leave bytes unwritten that no sanitizer reports.
  DCHECK(p == tableStart);
  // The trailer: six unused bytes, the widths, the count, the top and the table's offset.
  std::memset(table, 0, 6);
  // After the loop table stands just past the last offset, where the trailer begins.
  char* trailer = table + 6;
  *trailer++ = static_cast<char>(offsetSize);
  *trailer++ = static_cast<char>(refSize);
  putBE(trailer, s_.objects.size(), 8);
  putBE(trailer, top, 8);
  putBE(trailer, tableOffset, 8);
  DCHECK(static_cast<std::size_t>(trailer - start) == finishedSize());
}

Data Writer::finish(Ref top) {
  // The size is known before writing, so the output is allocated once and written in place,
  // every byte once (no zero-filling first).
  const std::size_t size = finishedSize();
  std::shared_ptr<std::uint8_t[]> out(new std::uint8_t[size]);
  writeTo(top, out.get());
  // Ends the life of the Refs handed out so far; a new document starts again at index 0. It also
  // lets go of the external spans and callbacks.
  s_.clear();
  return Data::withBuffer(std::move(out), size);
}

// ---- Document ----

std::uint64_t Document::readBE(std::size_t at, unsigned width) const {
  // Does no bounds check: callers first make sure that the field lies inside the data. Widths
  // reach at most 8, so no bits are shifted out.
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v = (v << 8) | bytes_[at + i];
  return v;
}

std::optional<Document> Document::parse(std::span<const std::uint8_t> bytes, std::string& reason) {
  constexpr std::size_t kHeader = 8, kTrailer = 32;
  // The smallest accepted file is 42 bytes: header, a one-byte object, its one-byte offset and the
  // trailer.
  if (bytes.size() < kHeader + kTrailer + 2 || std::memcmp(bytes.data(), "bplist00", kHeader) != 0) {
    reason = "Not a binary property list (bad header or too short).";
    return std::nullopt;
  }
  Document d;
  d.bytes_ = bytes;
  const std::size_t t = bytes.size() - kTrailer;
  d.offsetSize_ = bytes[t + 6];
  d.refSize_ = bytes[t + 7];
  d.count_ = d.readBE(t + 8, 8);
  d.top_ = d.readBE(t + 16, 8);
  const std::uint64_t table = d.readBE(t + 24, 8);
  if (d.offsetSize_ < 1 || d.offsetSize_ > 8 || d.refSize_ < 1 || d.refSize_ > 8) {
    reason = "Binary property list trailer has a bad offset or reference width.";
    return std::nullopt;
  }
  // The order matters: table must be below t before the subtraction, and the widths were checked
  // above, so the division cannot be by zero. Dividing also avoids the overflow that count times
  // width could cause.
  if (d.count_ == 0 || d.top_ >= d.count_ || table < kHeader + 1 || table >= t ||
      d.count_ > (t - table) / d.offsetSize_) {
    reason = "Binary property list trailer does not fit the data.";
    return std::nullopt;
  }
  d.tableOffset_ = static_cast<std::size_t>(table);
  for (std::uint64_t i = 0; i < d.count_; ++i) {
    std::uint64_t off = d.readBE(d.tableOffset_ + i * d.offsetSize_, d.offsetSize_);
    // With each offset inside the object area, the accessors can read an object's marker byte
    // without a check of their own.
    if (off < kHeader || off >= table) {
      reason = "Binary property list object offset out of range.";
      return std::nullopt;
    }
  }
  return d;
}

std::optional<std::size_t> Document::offset(std::uint64_t ref) const {
  if (ref >= count_) return std::nullopt;
  return static_cast<std::size_t>(readBE(tableOffset_ + ref * offsetSize_, offsetSize_));
}

// Reads the count behind a marker and where the content starts. 5F 10 14 gives count 20 and a body
// three bytes on. Whether that many items fit is left to the caller; body itself does not pass the
// offset table.
bool Document::lengthOf(std::size_t at, std::uint64_t& count, std::size_t& body) const {
  std::uint8_t low = bytes_[at] & 0x0F;
  if (low != 0x0F) {
    count = low;
    body = at + 1;
    return true;
  }
  if (at + 1 >= tableOffset_) return false;
  std::uint8_t m = bytes_[at + 1];
  if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return false;
  unsigned width = 1u << (m & 0x0F);
  if (at + 2 + width > tableOffset_) return false;
  count = readBE(at + 2, width);
  body = at + 2 + width;
  return true;
}

// Judges by the marker alone. An object reported as Int or Real can still yield nullopt from its
// accessor when its width is unsupported or it runs into the offset table.
Document::Kind Document::kind(std::uint64_t ref) const {
  auto at = offset(ref);
  if (!at) return Kind::Invalid;
  std::uint8_t m = bytes_[*at];
  switch (m >> 4) {
    case 0x0:
      if (m == 0x00) return Kind::Null;
      if (m == 0x08 || m == 0x09) return Kind::Bool;
      return Kind::Invalid;
    case 0x1:
      return Kind::Int;
    case 0x2:
      return Kind::Real;
    case 0x3:
      return m == 0x33 ? Kind::Date : Kind::Invalid;
    case 0x4:
      return Kind::Data;
    case 0x5:
    case 0x6:
      return Kind::String;
    case 0x8:
      return Kind::UID;
    case 0xA:
      return Kind::Array;
    case 0xC:
      return Kind::Set;
    case 0xD:
      return Kind::Dict;
    default:
      return Kind::Invalid;
  }
}

std::optional<bool> Document::boolValue(std::uint64_t ref) const {
  auto at = offset(ref);
  if (!at || (bytes_[*at] != 0x08 && bytes_[*at] != 0x09)) return std::nullopt;
  return bytes_[*at] == 0x09;
}

std::optional<Document::Integer> Document::intValue(std::uint64_t ref) const {
  auto at = offset(ref);
  if (!at || (bytes_[*at] >> 4) != 0x1) return std::nullopt;
  unsigned n = bytes_[*at] & 0x0F;
  if (n > 4) return std::nullopt;
  unsigned width = 1u << n;
  if (*at + 1 + width > tableOffset_) return std::nullopt;
  // The bits come back as stored, without sign extension: a one-byte FF is 255, while an
  // eight-byte run of FF is the pattern of -1.
  if (n < 4) return Integer{readBE(*at + 1, width), false};
  std::uint64_t high = readBE(*at + 1, 8), low = readBE(*at + 9, 8);
  // The flag is set for values above the signed range, which need the unsigned reading.
  if (high == 0) return Integer{low, low > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())};
  // A high half of ones with a negative low half is a sign-extended 64-bit number, so the low half
  // says it all.
  if (high == ~0ull && static_cast<std::int64_t>(low) < 0) return Integer{low, false};
  return std::nullopt;  // beyond 64 bits
}

std::optional<double> Document::realValue(std::uint64_t ref) const {
  auto at = offset(ref);
  if (!at) return std::nullopt;
  std::uint8_t m = bytes_[*at];
  if (m == 0x22) {
    if (*at + 5 > tableOffset_) return std::nullopt;
    auto bits = static_cast<std::uint32_t>(readBE(*at + 1, 4));
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return static_cast<double>(f);
  }
  // Dates share the eight-byte double form, so this accessor serves them too.
  if (m == 0x23 || m == 0x33) {
    if (*at + 9 > tableOffset_) return std::nullopt;
    std::uint64_t bits = readBE(*at + 1, 8);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  return std::nullopt;
}

std::optional<std::span<const std::uint8_t>> Document::dataValue(std::uint64_t ref) const {
  auto at = offset(ref);
  if (!at || (bytes_[*at] >> 4) != 0x4) return std::nullopt;
  std::uint64_t count;
  std::size_t body;
  // Comparing with the room left, instead of adding count to body, cannot overflow on a huge
  // count. The span returned points into the input.
  if (!lengthOf(*at, count, body) || count > tableOffset_ - body) return std::nullopt;
  return bytes_.subspan(body, static_cast<std::size_t>(count));
}

std::optional<std::string> Document::stringValue(std::uint64_t ref) const {
  auto at = offset(ref);
  if (!at) return std::nullopt;
  std::uint8_t type = bytes_[*at] >> 4;
  if (type != 0x5 && type != 0x6) return std::nullopt;
  std::uint64_t count;
  std::size_t body;
  if (!lengthOf(*at, count, body)) return std::nullopt;
  if (type == 0x5) {
    if (count > tableOffset_ - body) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(bytes_.data() + body), static_cast<std::size_t>(count));
    for (char c : s)
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    return s;
  }
  // Halving the room keeps the doubled count below from overflowing.
  if (count > (tableOffset_ - body) / 2) return std::nullopt;
  return ns::utf8::fromUTF16Bytes(
      std::string_view(reinterpret_cast<const char*>(bytes_.data() + body), static_cast<std::size_t>(2 * count)), true);
}

std::optional<std::uint64_t> Document::uidValue(std::uint64_t ref) const {
  auto at = offset(ref);
  if (!at || (bytes_[*at] >> 4) != 0x8) return std::nullopt;
  unsigned width = (bytes_[*at] & 0x0F) + 1;
  // The marker can state up to 16 bytes, but more than 8 would not fit the result.
  if (width > 8 || *at + 1 + width > tableOffset_) return std::nullopt;
  return readBE(*at + 1, width);
}

std::optional<std::vector<std::uint64_t>> Document::children(std::uint64_t ref) const {
  auto at = offset(ref);
  if (!at) return std::nullopt;
  std::uint8_t type = bytes_[*at] >> 4;
  if (type != 0xA && type != 0xC && type != 0xD) return std::nullopt;
  std::uint64_t count;
  std::size_t body;
  if (!lengthOf(*at, count, body)) return std::nullopt;
  std::uint64_t room = (tableOffset_ - body) / refSize_;
  // The count is checked against the room before it is doubled or used to size the vector, so a
  // huge claimed count costs no allocation.
  if (count > room || (type == 0xD && count > room / 2)) return std::nullopt;
  if (type == 0xD) count *= 2;
  std::vector<std::uint64_t> refs(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    refs[i] = readBE(body + i * refSize_, refSize_);
    // References returned are therefore below count_ and can be passed to the other accessors.
    if (refs[i] >= count_) return std::nullopt;
  }
  return refs;
}

std::optional<std::uint64_t> Document::dictLookup(std::uint64_t dict, std::string_view key) const {
  auto refs = children(dict);
  if (!refs || kind(dict) != Kind::Dict) return std::nullopt;
  std::size_t n = refs->size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    auto k = stringValue((*refs)[i]);
    // The first half of the references are keys and the second half values, so entry i pairs i
    // with n + i. Keys that are not readable strings are skipped, and the first of several equal
    // keys wins.
    if (k && *k == key) return (*refs)[n + i];
  }
  return std::nullopt;
}

}  // namespace ns::bplist
