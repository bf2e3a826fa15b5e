/*
 * Splits a PNG into a table of chunks and, when its animation chunks are consistent, groups them
 * into frames that can each be written out as a plain PNG. The parse walks the bytes once, noting
 * sequence and length errors, then checks the chunk order and builds the frame table. A failure in
 * these last two steps clears the animation fields but keeps the header and chunks. The tables
 * hold offsets and no image data, so cutting out a frame needs the parsed bytes again.
 */
#include "imagekit/image/IKPNGInfo.h"

#include <zlib.h>

#include <cstring>

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint32_t kIHDR = IKPNGFourCC("IHDR");
constexpr std::uint32_t kIDAT = IKPNGFourCC("IDAT");
constexpr std::uint32_t kIEND = IKPNGFourCC("IEND");
constexpr std::uint32_t kacTL = IKPNGFourCC("acTL");
constexpr std::uint32_t kfcTL = IKPNGFourCC("fcTL");
constexpr std::uint32_t kfdAT = IKPNGFourCC("fdAT");

std::uint32_t be32(const std::uint8_t* p) {
  // Each byte is widened before the shift: a byte of 0x80 or more shifted by 24 would overflow a
  // signed int.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
// Puts the first byte lowest, the same order as IKPNGFourCC, so that the results can be compared
// with the constants above. It must not be swapped for be32.
std::uint32_t typeOf(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Whether the chunks form a valid animation; fills the shared insert index and cover flag.
bool validateAnimation(IKPNGInfo& info, bool apngError, std::int64_t acTLFrames, std::uint32_t fcTLCount) {
  const auto& c = info.chunks;
  // Without an acTL chunk the count is still -1, so a plain PNG leaves here. Matching the count
  // against the fcTL chunks found also keeps a false count from sizing the frame table. The caller
  // has made sure that the list is not empty.
  if (apngError || acTLFrames < 1 || acTLFrames != fcTLCount || c.back().type != kIEND) return false;
  std::uint32_t ihdr = 0, idat = 0, actl = 0, fctl = 0;
  bool idatRunEnded = false, firstIDATSeen = false, firstFcTLSeen = false;
  for (std::size_t i = 0; i < c.size(); ++i) {
    const std::uint32_t type = c[i].type;
    const std::uint32_t prev = i > 0 ? c[i - 1].type : 0;
    if (type == kIHDR) {
      if (i != 0 || ++ihdr > 1) return false;
    } else if (type == kacTL) {
      if (++actl > 1) return false;
    } else if (type == kfdAT) {
      // Together with the fcTL rule below, this keeps the fdAT chunks of a frame adjacent, so that
      // a start index and a count can describe them.
      if (prev != kfcTL && prev != kfdAT) return false;
    } else if (type == kfcTL) {
      if (i + 1 == c.size() || (c[i + 1].type != kIDAT && c[i + 1].type != kfdAT)) return false;
      if (!firstFcTLSeen) {
        firstFcTLSeen = true;
        // An IDAT right after the first fcTL makes the default image the first frame as well.
        info.firstFrameIsCover = c[i + 1].type == kIDAT;
      }
      ++fctl;
    } else if (type == kIDAT) {
      if (idatRunEnded) return false;
      if (!firstIDATSeen) {
        firstIDATSeen = true;
        info.sharedInsertIndex = static_cast<std::uint32_t>(i);
      }
      ++idat;
    }
    // Any other chunk after the first IDAT closes the run, and a later IDAT then fails the check
    // above.
    if (type != kIDAT && firstIDATSeen) idatRunEnded = true;
  }
  return ihdr == 1 && idat >= 1 && actl == 1 && fctl >= actl;
}

// Fills the frame table. A frame may reach past the canvas: whoever draws it clips it.
bool buildFrames(IKPNGInfo& info, const std::uint8_t* bytes, std::uint32_t frameCount) {
  info.frames.assign(frameCount, IKPNGFrameInfo{});
  info.sharedChunkIndexes.reserve(info.chunks.size());
  std::int64_t frame = -1;
  for (std::uint32_t i = 0; i < info.chunks.size(); ++i) {
    const IKPNGChunkInfo& chunk = info.chunks[i];
    // The 12 bytes are the length, type and CRC fields, four each.
    const std::uint64_t size = std::uint64_t{chunk.length} + 12;
    if (chunk.type == kfcTL) {
      if (++frame >= frameCount) return false;
      IKPNGFrameInfo& f = info.frames[static_cast<std::size_t>(frame)];
      // Points past the fcTL itself; the order check has made sure that a data chunk follows.
      f.chunkIndex = i + 1;
      f.frameControl = IKPNGFrameControlRead(bytes + chunk.offset + 8);
    } else if (chunk.type == kfdAT || (chunk.type == kIDAT && info.firstFrameIsCover)) {
      // IDAT chunks count as frame data only if the first fcTL comes right before them. Otherwise
      // the default image belongs to no frame and is kept out of the shared list too.
      if (frame < 0) return false;
      IKPNGFrameInfo& f = info.frames[static_cast<std::size_t>(frame)];
      f.chunkNum++;
      f.chunkSize += size;
    } else if (chunk.type != kIDAT && chunk.type != kacTL) {
      info.sharedChunkIndexes.push_back(i);
      info.sharedChunkSize += size;
    }
  }
  return true;
}

// Needed because validation and frame building may have filled some of these fields before they
// failed.
void resetAnimation(IKPNGInfo& info) {
  info.frames.clear();
  info.loopCount = 0;
  info.sharedChunkIndexes.clear();
  info.sharedChunkSize = 0;
  info.sharedInsertIndex = 0;
  info.firstFrameIsCover = false;
}

}  // namespace

std::unique_ptr<IKPNGInfo> IKPNGInfoParse(const std::uint8_t* bytes, std::size_t length) {
  if (!bytes || length < 32 || std::memcmp(bytes, kSignature, 8) != 0) return nullptr;
  auto info = std::make_unique<IKPNGInfo>();
  info->chunks.reserve(16);
  info->dataLength = length;

  // Starting at -1 makes 0 the only valid first sequence number.
  std::int64_t lastSequence = -1;
  // An animation error is only noted, and the walk goes on, because a plain PNG still needs its
  // whole chunk table.
  bool apngError = false;
  std::int64_t acTLFrames = -1;
  std::uint32_t acTLPlays = 0;
  std::uint32_t fcTLCount = 0;
  std::uint64_t offset = 8;
  while (offset + 12 <= length) {
    const std::uint8_t* p = bytes + offset;
    IKPNGChunkInfo chunk;
    chunk.offset = offset;
    chunk.length = be32(p);
    chunk.type = typeOf(p + 4);
    // Must come before the CRC is read, which lies behind the data at a distance taken from the
    // file.
    if (offset + 12 + chunk.length > length) return nullptr;
    chunk.crc = be32(p + 8 + chunk.length);
    info->chunks.push_back(chunk);
    offset += 12 + std::uint64_t{chunk.length};

    const std::uint8_t* data = p + 8;
    if (chunk.type == kfcTL) {
      if (chunk.length == 26) {
        ++fcTLCount;
      } else {
        apngError = true;
      }
    }
    if (chunk.type == kfcTL || chunk.type == kfdAT) {
      if (chunk.length >= 5) {
        const std::int64_t sequence = be32(data);
        // fcTL and fdAT chunks share one numbering: fcTL 0, IDAT, fcTL 1, fdAT 2 is valid, while a
        // gap or a repeat is an error.
        if (sequence == lastSequence + 1) {
          lastSequence = sequence;
        } else {
          apngError = true;
        }
      } else {
        apngError = true;
      }
    } else if (chunk.type == kacTL) {
      if (chunk.length == 8) {
        // Counts from 0x80000000 up turn negative here and are refused by the check for less than
        // 1.
        acTLFrames = static_cast<std::int32_t>(be32(data));
        acTLPlays = be32(data + 4);
      } else {
        apngError = true;
      }
    } else if (chunk.type == kIEND) {
      // Bytes after IEND are not looked at.
      break;
    }
  }
  // The size test comes first, as it makes chunks[0] valid here and chunks.back() valid in
  // validateAnimation.
  if (info->chunks.size() < 3 || info->chunks[0].type != kIHDR || info->chunks[0].length != 13) return nullptr;
  const std::uint8_t* ihdr = bytes + info->chunks[0].offset + 8;
  info->header.width = be32(ihdr);
  info->header.height = be32(ihdr + 4);
  info->header.bitDepth = ihdr[8];
  info->header.colorType = ihdr[9];
  info->header.compressionMethod = ihdr[10];
  info->header.filterMethod = ihdr[11];
  info->header.interlaceMethod = ihdr[12];

  if (!validateAnimation(*info, apngError, acTLFrames, fcTLCount) ||
      !buildFrames(*info, bytes, static_cast<std::uint32_t>(acTLFrames))) {
    resetAnimation(*info);
    return info;
  }
  info->loopCount = acTLPlays;
  return info;
}

std::optional<ns::Data> IKPNGFrameDataCopy(const IKPNGInfo& info, const std::uint8_t* bytes, std::size_t length,
                                           std::uint32_t index) {
  if (index >= info.frames.size() || !bytes || length < info.dataLength) return std::nullopt;
  const IKPNGFrameInfo& frame = info.frames[index];
  if (std::uint64_t{frame.chunkIndex} + frame.chunkNum > info.chunks.size()) return std::nullopt;

  // Must be the exact output size, since the copy helpers below advance through the buffer without
  // checking its end. Resizing IHDR changes only values, so its size stays the same.
  std::uint64_t size = 8 + info.sharedChunkSize + frame.chunkSize;
  for (std::uint32_t k = 0; k < frame.chunkNum; ++k) {
    // An fdAT with 104 data bytes takes 116 bytes in the file and 112 as an IDAT.
    if (info.chunks[frame.chunkIndex + k].type == kfdAT) size -= 4;  // the sequence number goes
  }
  std::vector<std::uint8_t> out;
  try {
    out.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  std::uint8_t* at = out.data();
  auto copy = [&](const std::uint8_t* from, std::size_t n) {
    std::memcpy(at, from, n);
    at += n;
  };
  auto append32 = [&](std::uint32_t v) {
    put32(at, v);
    at += 4;
  };
  copy(bytes, 8);
  auto writeFrameData = [&] {
    for (std::uint32_t k = 0; k < frame.chunkNum; ++k) {
      const IKPNGChunkInfo& chunk = info.chunks[frame.chunkIndex + k];
      const std::uint8_t* p = bytes + chunk.offset;
      if (chunk.type == kIDAT) {
        // An IDAT is copied whole, its CRC still being right.
        copy(p, 12 + std::size_t{chunk.length});
        continue;
      }
      // Cannot wrap for a parsed file: an fdAT shorter than 5 bytes makes the parser drop all
      // frames.
      const std::uint32_t n = chunk.length - 4;
      append32(n);
      std::uint8_t* type = at;
      copy(reinterpret_cast<const std::uint8_t*>("IDAT"), 4);
      // Skips the length, type and sequence number, four bytes each.
      copy(p + 12, n);
      // The CRC covers type and data but not the length. It is computed anew because both have
      // changed.
      append32(static_cast<std::uint32_t>(crc32(0, type, 4 + n)));
    }
  };

  bool frameWritten = false;
  for (std::uint32_t shared : info.sharedChunkIndexes) {
    // With IHDR 0, acTL 1, PLTE 2, fcTL 3, IDAT 4 and IEND 5, the shared chunks are 0, 2 and 5 and
    // the insert index is 4. The frame's data is therefore written just before IEND, and the
    // palette stays ahead of it.
    if (!frameWritten && shared >= info.sharedInsertIndex) {
      writeFrameData();
      frameWritten = true;
    }
    const IKPNGChunkInfo& chunk = info.chunks[shared];
    const std::uint8_t* p = bytes + chunk.offset;
    if (chunk.type == kIHDR) {
      append32(13);
      std::uint8_t* type = at;
      // Copies the type and the 13 data bytes; width and height are then overwritten in the
      // output, and the CRC is taken after that.
      copy(p + 4, 17);
      put32(type + 4, frame.frameControl.width);
      put32(type + 8, frame.frameControl.height);
      append32(static_cast<std::uint32_t>(crc32(0, type, 17)));
    } else {
      copy(p, 12 + std::size_t{chunk.length});
    }
  }
  if (!frameWritten) writeFrameData();
  return ns::Data(std::move(out));
}

// The byte positions must stay the same as in IKPNGFrameControlRead. Neither function checks
// bounds, so both need 26 bytes.
void IKPNGFrameControlWrite(const IKPNGFrameControl& fc, std::uint8_t* out) {
  put32(out, fc.sequenceNumber);
  put32(out + 4, fc.width);
  put32(out + 8, fc.height);
  put32(out + 12, fc.xOffset);
  put32(out + 16, fc.yOffset);
  put16(out + 20, fc.delayNum);
  put16(out + 22, fc.delayDen);
  out[24] = fc.disposeOp;
  out[25] = fc.blendOp;
}

IKPNGFrameControl IKPNGFrameControlRead(const std::uint8_t* p) {
  IKPNGFrameControl fc;
  fc.sequenceNumber = be32(p);
  fc.width = be32(p + 4);
  fc.height = be32(p + 8);
  fc.xOffset = be32(p + 12);
  fc.yOffset = be32(p + 16);
  fc.delayNum = be16(p + 20);
  fc.delayDen = be16(p + 22);
  fc.disposeOp = p[24];
  fc.blendOp = p[25];
  return fc;
}
