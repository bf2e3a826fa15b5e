/*
 * Packs bytes into a zlib stream in one call and unpacks such a stream in growing steps. Both
 * compressing entry points share one path, which writes the stream directly behind the prefix in a
 * single buffer. Failures come back as nullopt, without partial output.
 */
#include "analytics/VVANDeflated.h"

#include <zlib.h>

#include <cstring>
#include <limits>
#include <vector>

std::optional<ns::Data> VVANDeflated::deflatedData(const ns::Data& source) {
  return deflatedDataPrefixedWith(ns::Data(), Z_DEFAULT_COMPRESSION, source);
}

std::optional<ns::Data> VVANDeflated::deflatedDataPrefixedWith(const ns::Data& prefix, int level,
                                                               const ns::Data& source) {
  if (source.length() > std::numeric_limits<uLong>::max()) return std::nullopt;
  // compressBound, not a fixed margin: incompressible input grows by more than 0.1 %.
  uLongf capacity = compressBound(static_cast<uLong>(source.length()));
  std::vector<std::uint8_t> out(prefix.length() + capacity);
  if (prefix.length()) std::memcpy(out.data(), prefix.bytes(), prefix.length());
  // On entry capacity is the room behind the prefix; on success zlib replaces it with the stream's
  // real size, which the resize below relies on.
  const int status = compress2(out.data() + prefix.length(), &capacity, static_cast<const Bytef*>(source.bytes()),
                               static_cast<uLong>(source.length()), level);
  if (status != Z_OK) return std::nullopt;
  out.resize(prefix.length() + capacity);
  return ns::Data(std::move(out));
}

std::optional<ns::Data> VVANDeflated::inflatedData(const ns::Data& stream, std::size_t maxLength) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  std::vector<std::uint8_t> out;
  z.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(stream.bytes()));
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(stream.length(), std::numeric_limits<uInt>::max()));
  if (z.avail_in != stream.length()) {
    inflateEnd(&z);
    return std::nullopt;
  }
  int status = Z_OK;
  while (status == Z_OK) {
    const std::size_t used = out.size();
    if (used > maxLength) break;
    // Output doubles from 16384 bytes, capped one byte past the limit so excess shows: with
    // maxLength 100 the step is 101, and a 101st byte causes refusal.
    const std::size_t step = std::min<std::size_t>(std::max<std::size_t>(used, 16384), maxLength + 1 - used);
    out.resize(used + step);
    z.next_out = out.data() + used;
    z.avail_out = static_cast<uInt>(step);
    status = inflate(&z, Z_NO_FLUSH);
    // Drops the unwritten tail, so the size is again the count of inflated bytes.
    out.resize(used + step - z.avail_out);
    if (status == Z_BUF_ERROR && z.avail_in == 0) break;  // truncated
  }
  const bool whole = status == Z_STREAM_END && z.avail_in == 0 && out.size() <= maxLength;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return ns::Data(std::move(out));
}
