#include "ns/BinaryPropertyList.h"

#include <cstring>
#include <limits>

#include "ns/UTF8.h"

// Layout: "bplist00", the objects, a table of object offsets, and a 32-byte trailer giving
// the offset width, the reference width, the object count, the top object and where the
// table starts. Containers refer to objects by their index in the table.

namespace ns::bplist {
namespace {

unsigned widthFor(std::uint64_t maxValue) {
  if (maxValue <= 0xFF) return 1;
  if (maxValue <= 0xFFFF) return 2;
  if (maxValue <= 0xFFFFFFFFull) return 4;
  return 8;
}

void appendBE(std::string& out, std::uint64_t value, unsigned width) {
  for (unsigned i = width; i-- > 0;) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void appendMarker(std::string& out, std::uint8_t type, std::uint64_t count) {
  if (count < 15) {
    out += static_cast<char>(type | count);
    return;
  }
  out += static_cast<char>(type | 0x0F);
  unsigned width = widthFor(count);
  static constexpr std::uint8_t log2[] = {0, 0, 1, 0, 2, 0, 0, 0, 3};
  out += static_cast<char>(0x10 | log2[width]);
  appendBE(out, count, width);
}

std::uint64_t doubleBits(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

}  // namespace

// ---- Writer ----

Writer::Ref Writer::addScalar(std::string bytes) {
  // Large blobs are rarely repeated; keeping a second copy of them for uniquing costs more.
  if (bytes.size() > 256) {
    objects_.push_back(Object{std::move(bytes), 0, {}, {}});
    return objects_.size() - 1;
  }
  if ((used_ + 1) * 2 > slots_.size()) growSlots();
  const std::size_t hash = std::hash<std::string_view>()(bytes);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.refPlusOne == 0) {
      slot = Slot{hash, objects_.size() + 1};
      ++used_;
      objects_.push_back(Object{std::move(bytes), 0, {}, {}});
      return objects_.size() - 1;
    }
    if (slot.hash == hash && objects_[slot.refPlusOne - 1].bytes == bytes) return slot.refPlusOne - 1;
  }
}

void Writer::growSlots() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.refPlusOne == 0) continue;
    std::size_t i = slot.hash & mask;
    while (slots_[i].refPlusOne != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

Writer::Ref Writer::addBool(bool value) { return addScalar(std::string(1, value ? '\x09' : '\x08')); }

Writer::Ref Writer::addInt(std::int64_t value) {
  std::string b;
  if (value >= 0 && value <= 0xFF) {
    b += '\x10';
    appendBE(b, static_cast<std::uint64_t>(value), 1);
  } else if (value >= 0 && value <= 0xFFFF) {
    b += '\x11';
    appendBE(b, static_cast<std::uint64_t>(value), 2);
  } else if (value >= 0 && value <= 0xFFFFFFFFll) {
    b += '\x12';
    appendBE(b, static_cast<std::uint64_t>(value), 4);
  } else {
    b += '\x13';  // negative numbers are always eight bytes, two's complement
    appendBE(b, static_cast<std::uint64_t>(value), 8);
  }
  return addScalar(std::move(b));
}

Writer::Ref Writer::addUInt(std::uint64_t value) {
  if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return addInt(static_cast<std::int64_t>(value));
  std::string b;
  b += '\x14';
  appendBE(b, 0, 8);
  appendBE(b, value, 8);
  return addScalar(std::move(b));
}

Writer::Ref Writer::addReal(double value) {
  std::string b;
  b += '\x23';
  appendBE(b, doubleBits(value), 8);
  return addScalar(std::move(b));
}

Writer::Ref Writer::addDate(double sinceReferenceDate) {
  std::string b;
  b += '\x33';
  appendBE(b, doubleBits(sinceReferenceDate), 8);
  return addScalar(std::move(b));
}

Writer::Ref Writer::addData(std::span<const std::uint8_t> bytes) {
  std::string b;
  b.reserve(bytes.size() + 10);
  appendMarker(b, 0x40, bytes.size());
  b.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return addScalar(std::move(b));
}

Writer::Ref Writer::addDataReference(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= 256) return addData(bytes);
  std::string header;
  appendMarker(header, 0x40, bytes.size());
  objects_.push_back(Object{std::move(header), 0, {}, bytes});
  return objects_.size() - 1;
}

bool Writer::addString(std::string_view utf8, Ref& ref) {
  bool ascii = true;
  for (char c : utf8)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  std::string b;
  if (ascii) {
    b.reserve(utf8.size() + 10);
    appendMarker(b, 0x50, utf8.size());
    b.append(utf8);
  } else {
    std::string units;
    for (std::size_t i = 0; i < utf8.size();) {
      auto decoded = ns::utf8::decode(utf8, i);
      if (!decoded.valid) return false;
      i += decoded.length;
      std::uint32_t cp = decoded.scalar;
      if (cp >= 0x10000) {
        cp -= 0x10000;
        appendBE(units, 0xD800 + (cp >> 10), 2);
        appendBE(units, 0xDC00 + (cp & 0x3FF), 2);
      } else {
        appendBE(units, cp, 2);
      }
    }
    appendMarker(b, 0x60, units.size() / 2);
    b += units;
  }
  ref = addScalar(std::move(b));
  return true;
}

Writer::Ref Writer::addUID(std::uint64_t value) {
  unsigned width = widthFor(value);
  std::string b;
  b += static_cast<char>(0x80 | (width - 1));
  appendBE(b, value, width);
  return addScalar(std::move(b));
}

Writer::Ref Writer::addArray(std::vector<Ref> items) {
  objects_.push_back(Object{{}, 0xA0, std::move(items), {}});
  return objects_.size() - 1;
}

Writer::Ref Writer::addDict(std::vector<std::pair<Ref, Ref>> entries) {
  Object o{{}, 0xD0, {}, {}};
  o.refs.reserve(entries.size() * 2);
  for (const auto& e : entries) o.refs.push_back(e.first);
  for (const auto& e : entries) o.refs.push_back(e.second);
  objects_.push_back(std::move(o));
  return objects_.size() - 1;
}

Data Writer::finish(Ref top) {
  const unsigned refSize = widthFor(objects_.empty() ? 0 : objects_.size() - 1);
  // The size is known before writing, so the output is allocated once and large blobs are
  // copied once, straight into it.
  std::size_t objectBytes = 0;
  std::string marker;
  for (const Object& o : objects_) {
    if (o.marker == 0) {
      objectBytes += o.bytes.size() + o.external.size();
    } else {
      marker.clear();
      appendMarker(marker, o.marker, o.marker == 0xD0 ? o.refs.size() / 2 : o.refs.size());
      objectBytes += marker.size() + o.refs.size() * refSize;
    }
  }
  std::string out;
  out.reserve(8 + objectBytes + objects_.size() * widthFor(8 + objectBytes) + 32);
  out = "bplist00";
  std::vector<std::uint64_t> offsets;
  offsets.reserve(objects_.size());
  for (const Object& o : objects_) {
    offsets.push_back(out.size());
    if (o.marker == 0) {
      out += o.bytes;
      out.append(reinterpret_cast<const char*>(o.external.data()), o.external.size());
      continue;
    }
    appendMarker(out, o.marker, o.marker == 0xD0 ? o.refs.size() / 2 : o.refs.size());
    for (Ref r : o.refs) appendBE(out, r, refSize);
  }
  const std::uint64_t tableOffset = out.size();
  const unsigned offsetSize = widthFor(tableOffset);
  for (std::uint64_t off : offsets) appendBE(out, off, offsetSize);
  out.append(6, '\0');
  out += static_cast<char>(offsetSize);
  out += static_cast<char>(refSize);
  appendBE(out, objects_.size(), 8);
  appendBE(out, top, 8);
  appendBE(out, tableOffset, 8);
  objects_.clear();
  slots_.clear();
  used_ = 0;
  return Data(std::move(out));
}

// ---- Document ----

std::uint64_t Document::readBE(std::size_t at, unsigned width) const {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v = (v << 8) | bytes_[at + i];
  return v;
}

std::optional<Document> Document::parse(std::span<const std::uint8_t> bytes, std::string& reason) {
  constexpr std::size_t kHeader = 8, kTrailer = 32;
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
  if (d.count_ == 0 || d.top_ >= d.count_ || table < kHeader + 1 || table >= t ||
      d.count_ > (t - table) / d.offsetSize_) {
    reason = "Binary property list trailer does not fit the data.";
    return std::nullopt;
  }
  d.tableOffset_ = static_cast<std::size_t>(table);
  for (std::uint64_t i = 0; i < d.count_; ++i) {
    std::uint64_t off = d.readBE(d.tableOffset_ + i * d.offsetSize_, d.offsetSize_);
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
  if (n < 4) return Integer{readBE(*at + 1, width), false};
  std::uint64_t high = readBE(*at + 1, 8), low = readBE(*at + 9, 8);
  if (high == 0) return Integer{low, low > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())};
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
  if (count > (tableOffset_ - body) / 2) return std::nullopt;
  return ns::utf8::fromUTF16Bytes(
      std::string_view(reinterpret_cast<const char*>(bytes_.data() + body), static_cast<std::size_t>(2 * count)), true);
}

std::optional<std::uint64_t> Document::uidValue(std::uint64_t ref) const {
  auto at = offset(ref);
  if (!at || (bytes_[*at] >> 4) != 0x8) return std::nullopt;
  unsigned width = (bytes_[*at] & 0x0F) + 1;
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
  if (count > room || (type == 0xD && count > room / 2)) return std::nullopt;
  if (type == 0xD) count *= 2;
  std::vector<std::uint64_t> refs(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    refs[i] = readBE(body + i * refSize_, refSize_);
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
    if (k && *k == key) return (*refs)[n + i];
  }
  return std::nullopt;
}

}  // namespace ns::bplist
