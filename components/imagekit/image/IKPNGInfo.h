#pragma once

// The chunk table of a PNG file and, for a valid animated PNG, its frame table: which
// chunks make up each frame and which chunks every frame shares. A frame can be cut out
// as a stand-alone PNG that any PNG decoder reads.
//
// The parser never reads outside the bytes it is given. Structural faults of the
// animation (sequence numbers, counts, chunk order, frames reaching past the canvas) do
// not fail the parse: the file is then read as a plain PNG whose default image can still
// be shown. Numbers are in host byte order; offsets and sizes are 64-bit so that no sum
// over the file can wrap.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ns/Data.h"

struct IKPNGHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t bitDepth = 0;
  std::uint8_t colorType = 0;
  std::uint8_t compressionMethod = 0;
  std::uint8_t filterMethod = 0;
  std::uint8_t interlaceMethod = 0;
};

struct IKPNGChunkInfo {
  std::uint64_t offset = 0;  // of the chunk's length field
  std::uint32_t type = 0;    // the four type bytes as one value in file byte order
  std::uint32_t length = 0;  // of the data
  std::uint32_t crc = 0;
};

enum IKPNGDisposeOp : std::uint8_t { IKPNGDisposeOpNone = 0, IKPNGDisposeOpBackground = 1, IKPNGDisposeOpPrevious = 2 };
enum IKPNGBlendOp : std::uint8_t { IKPNGBlendOpSource = 0, IKPNGBlendOpOver = 1 };

struct IKPNGFrameControl {
  std::uint32_t sequenceNumber = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t xOffset = 0;
  std::uint32_t yOffset = 0;
  std::uint16_t delayNum = 0;
  std::uint16_t delayDen = 0;
  std::uint8_t disposeOp = 0;
  std::uint8_t blendOp = 0;
};

struct IKPNGFrameInfo {
  std::uint32_t chunkIndex = 0;  // the chunk right after the frame's fcTL
  std::uint32_t chunkNum = 0;    // data chunks (IDAT or fdAT) of the frame
  std::uint64_t chunkSize = 0;   // their lengths + 12 each
  IKPNGFrameControl frameControl;
};

struct IKPNGInfo {
  IKPNGHeader header;
  // Every chunk from IHDR to IEND, in file order.
  std::vector<IKPNGChunkInfo> chunks;
  // One per animation frame; empty when the file is not a valid animated PNG, and so are
  // the fields below.
  std::vector<IKPNGFrameInfo> frames;
  std::uint32_t loopCount = 0;  // 0: forever
  // Chunks that are neither IDAT, fdAT, acTL nor fcTL (IHDR and IEND included).
  std::vector<std::uint32_t> sharedChunkIndexes;
  std::uint64_t sharedChunkSize = 0;    // their lengths + 12 each
  std::uint32_t sharedInsertIndex = 0;  // the first IDAT: where a frame's data goes
  bool firstFrameIsCover = false;       // the default image is frame 0
  std::uint64_t dataLength = 0;         // of the parsed bytes, for the frame cutter's bounds

  std::uint32_t chunkCount() const { return static_cast<std::uint32_t>(chunks.size()); }
  std::uint32_t frameCount() const { return static_cast<std::uint32_t>(frames.size()); }
  std::uint32_t sharedChunkCount() const { return static_cast<std::uint32_t>(sharedChunkIndexes.size()); }
};

// Chunk types as IKPNGChunkInfo::type holds them.
constexpr std::uint32_t IKPNGFourCC(const char (&t)[5]) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[0])) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[3])) << 24;
}

// None when the bytes are not a readable PNG: shorter than 32 bytes, another signature, a
// chunk running past the end, fewer than three chunks or no 13-byte IHDR first.
std::unique_ptr<IKPNGInfo> IKPNGInfoParse(const std::uint8_t* bytes, std::size_t length);

// A stand-alone PNG of frame `index` (its own rectangle, not the canvas): the shared
// chunks with IHDR resized to the frame, and the frame's data as IDAT chunks. `bytes` are
// those that were parsed. None for an index out of range or bytes shorter than parsed.
std::optional<ns::Data> IKPNGFrameDataCopy(const IKPNGInfo& info, const std::uint8_t* bytes, std::size_t length,
                                           std::uint32_t index);

// The 26 data bytes of an fcTL chunk, big-endian.
void IKPNGFrameControlWrite(const IKPNGFrameControl& fcTL, std::uint8_t* out);
// The reverse, from 26 data bytes.
IKPNGFrameControl IKPNGFrameControlRead(const std::uint8_t* data);
