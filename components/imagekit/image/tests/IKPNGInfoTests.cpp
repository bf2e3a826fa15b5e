/*
 * Tests a parser that lists the chunks of a PNG and, for an animated one, builds a table of frames
 * from which a single frame can be cut out as a PNG of its own. Three outcomes are kept apart:
 * unreadable input gives null, a faulty animation gives a plain PNG without frames, and a sound
 * one gives the full table. Cutting a frame takes the parsed info together with the same file
 * bytes again. Inputs are mostly put together from small chunk helpers with filler payloads, as
 * the parser judges structure and not pixels; one test uses real pixels and decodes the cut
 * frames.
 */
#include <gtest/gtest.h>

#include "ImageTestSupport.h"
#include "cg/ImageSource.h"
#include "imagekit/image/IKPNGInfo.h"

namespace {

using iktest::Bytes;
using iktest::concat;
using iktest::fctlData;
using iktest::fdatData;
using iktest::FrameControl;
using iktest::pngChunk;

std::unique_ptr<IKPNGInfo> parse(const Bytes& b) { return IKPNGInfoParse(b.data(), b.size()); }

// The 4 x 3 canvas is also the default frame size of fctl() below, so a default frame covers it
// exactly.
const Bytes kIHDR = pngChunk("IHDR", iktest::ihdrData(4, 3));
const Bytes kIEND = pngChunk("IEND", {});
// The filler is not valid compressed data. IDAT uses 0x55 and fdAT 0x66, so a cut frame shows
// which chunk its bytes came from.
Bytes idat(std::size_t n = 10) { return pngChunk("IDAT", Bytes(n, 0x55)); }
Bytes fctl(std::uint32_t seq, std::uint32_t w = 4, std::uint32_t h = 3, std::uint32_t x = 0, std::uint32_t y = 0) {
  // After the offsets come a delay of 1/10 second, no disposal and source blending.
  return pngChunk("fcTL", fctlData({seq, w, h, x, y, 1, 10, 0, 0}));
}
// n leaves out the 4-byte sequence number in front of the data, so the whole chunk takes 16 + n
// bytes.
Bytes fdat(std::uint32_t seq, std::size_t n = 10) { return pngChunk("fdAT", fdatData(seq, Bytes(n, 0x66))); }
Bytes actl(std::uint32_t frames, std::uint32_t plays = 0) { return pngChunk("acTL", iktest::actlData(frames, plays)); }
// Adds nothing but the signature, which lets a test leave out, repeat or misplace any chunk, IHDR
// and IEND included.
Bytes file(std::initializer_list<Bytes> chunks) {
  Bytes out = iktest::pngSignature();
  for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

TEST(IKPNGInfoParse, RefusesWhatIsNotAReadablePNG) {
  const Bytes plain = file({kIHDR, idat(), kIEND});
  // The IHDR chunk ends at byte 33, so 31 bytes cut it short.
  EXPECT_FALSE(IKPNGInfoParse(plain.data(), 31));
  EXPECT_FALSE(IKPNGInfoParse(nullptr, 100));
  for (std::size_t i = 0; i < 8; ++i) {
    Bytes bad = plain;
    // One flipped bit at each position in turn shows that all eight signature bytes are compared.
    bad[i] ^= 0x01;
    EXPECT_FALSE(parse(bad)) << "signature byte " << i;
  }
  // A chunk whose declared length runs one byte past the end.
  Bytes cut = file({kIHDR, idat(), kIEND});
  // IEND declares no data, so the missing byte is the last of its CRC: the bounds check has to
  // include that field.
  cut.pop_back();
  EXPECT_FALSE(parse(cut));
  // Lengths near 2^32 must not wrap the bounds check around.
  Bytes huge = file({kIHDR, idat(), kIEND});
  iktest::Bytes len = {0xFF, 0xFF, 0xFF, 0xF8};
  // Overwrites the length of the IDAT chunk at offset 33. In 32 bits 0xFFFFFFF8 + 12 wraps to 4,
  // which would look like a chunk that fits.
  std::copy(len.begin(), len.end(), huge.begin() + 8 + kIHDR.size());
  EXPECT_FALSE(parse(huge));
  // Too few chunks, or IHDR missing, misplaced or of the wrong length.
  EXPECT_FALSE(parse(file({kIHDR, kIEND, Bytes(12, 0)})));  // stops at IEND with two chunks
  EXPECT_FALSE(parse(file({idat(), kIHDR, kIEND})));
  EXPECT_FALSE(parse(file({pngChunk("IHDR", Bytes(12, 1)), idat(), kIEND})));
}

TEST(IKPNGInfoParse, PlainPNG) {
  const Bytes b = file({kIHDR, idat(), kIEND});
  auto info = parse(b);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->chunkCount(), 3u);
  EXPECT_EQ(info->header.width, 4u);
  EXPECT_EQ(info->header.height, 3u);
  EXPECT_EQ(info->header.bitDepth, 8);
  EXPECT_EQ(info->header.colorType, 6);
  EXPECT_EQ(info->chunks[1].type, IKPNGFourCC("IDAT"));
  // A chunk's offset points at its length field, right after the 8-byte signature and the 25-byte
  // IHDR chunk, while its length counts the data alone.
  EXPECT_EQ(info->chunks[1].offset, 8u + 25u);
  EXPECT_EQ(info->chunks[1].length, 10u);
  // From offset 33, 8 bytes of length and type and 10 of data lead to the CRC at 51.
  EXPECT_EQ(info->chunks[1].crc, iktest::get32(&b[8 + 25 + 8 + 10]));
  EXPECT_EQ(info->frameCount(), 0u);
  // IHDR and IEND count as shared only when there are frames to share them, so a plain PNG lists
  // none.
  EXPECT_EQ(info->sharedChunkCount(), 0u);
  EXPECT_EQ(info->sharedChunkSize, 0u);
  EXPECT_FALSE(info->firstFrameIsCover);
}

TEST(IKPNGInfoParse, ChunksAfterIENDAreIgnored) {
  auto info = parse(file({kIHDR, actl(1), fctl(0), idat(), kIEND, pngChunk("tEXt", Bytes(5, 'x')), Bytes(7, 0)}));
  ASSERT_TRUE(info);
  // Neither the text chunk nor the 7 stray bytes, too few to form a chunk, are counted or cause a
  // refusal.
  EXPECT_EQ(info->chunkCount(), 5u);
  EXPECT_EQ(info->frameCount(), 1u);
}

// Structural faults of the animation leave a plain PNG.
TEST(IKPNGInfoParse, BrokenAnimationsReadAsPlainPNG) {
  // In the first row the numbers of fcTL and fdAT run 0, 1, 3 where 2 is due; IDAT has no number
  // and does not take part.
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"sequence skips a number", file({kIHDR, actl(3), fctl(0), idat(), fctl(1), fdat(3), kIEND})},
      {"acTL announces more frames", file({kIHDR, actl(3), fctl(0), idat(), fctl(1), fdat(2), kIEND})},
      {"acTL announces no frame", file({kIHDR, actl(0), idat(), kIEND})},
      {"fcTL of the wrong length", file({kIHDR, actl(1), pngChunk("fcTL", Bytes(25, 0)), idat(), kIEND})},
      {"fdAT too short", file({kIHDR, actl(2), fctl(0), idat(), fctl(1), pngChunk("fdAT", {0, 0, 0, 2}), kIEND})},
      {"acTL of the wrong length", file({kIHDR, pngChunk("acTL", Bytes(9, 0)), fctl(0), idat(), kIEND})},
      {"two acTL", file({kIHDR, actl(1), actl(1), fctl(0), idat(), kIEND})},
      {"fdAT after IDAT", file({kIHDR, actl(1), fctl(0), idat(), fdat(1), kIEND})},
      {"fcTL not followed by data", file({kIHDR, actl(2), fctl(0), idat(), fctl(1), pngChunk("tEXt", {}), kIEND})},
      {"IDAT run broken", file({kIHDR, actl(2), fctl(0), idat(), fctl(1), fdat(2), idat(), kIEND})},
      {"no IDAT", file({kIHDR, actl(1), fctl(0), fdat(1), kIEND})},
      {"no IEND at the end", file({kIHDR, actl(1), fctl(0), idat(), pngChunk("tEXt", {})})},
      {"second IHDR", file({kIHDR, actl(1), fctl(0), idat(), kIHDR, kIEND})},
  };
  for (const Case& c : cases) {
    auto info = parse(c.bytes);
    // The file stays readable. The fields checked below must all be back at their empty values,
    // with nothing left over from a half-read animation.
    ASSERT_TRUE(info) << c.what;
    EXPECT_EQ(info->frameCount(), 0u) << c.what;
    EXPECT_TRUE(info->sharedChunkIndexes.empty()) << c.what;
    EXPECT_EQ(info->sharedInsertIndex, 0u) << c.what;
    EXPECT_FALSE(info->firstFrameIsCover) << c.what;
    EXPECT_EQ(info->loopCount, 0u) << c.what;
  }
}

// Where a frame lies is not one of the structure's checks: a frame reaching past the
// canvas keeps its place in the table, as its control chunk gives it.
TEST(IKPNGInfoParse, FramesReachingPastTheCanvasStayInTheTable) {
  struct Case {
    const char* what;
    FrameControl control;
  } cases[] = {
      {"past the right edge", {1, 2, 2, 3, 0, 1, 10, 0, 0}},
      {"past the bottom", {1, 2, 2, 0, 2, 1, 10, 0, 0}},
      {"larger than the canvas", {1, 9, 9, 0, 0, 1, 10, 0, 0}},
      {"offset near 2^32", {1, 2, 2, 0xFFFFFFFF, 0xFFFFFFFE, 1, 10, 0, 0}},
  };
  // On the 4 x 3 canvas the first case ends at 3 + 2 = 5. In the last one 0xFFFFFFFF + 2 wraps to
  // 1 in 32 bits, so code that places a frame has to do its own bounds check without 32-bit sums.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto info = parse(file({kIHDR, actl(2), fctl(0), idat(), pngChunk("fcTL", fctlData(c.control)), fdat(2), kIEND}));
    ASSERT_TRUE(info);
    ASSERT_EQ(info->frameCount(), 2u);
    const IKPNGFrameControl& fc = info->frames[1].frameControl;
    EXPECT_EQ(fc.width, c.control.w);
    EXPECT_EQ(fc.height, c.control.h);
    EXPECT_EQ(fc.xOffset, c.control.x);
    EXPECT_EQ(fc.yOffset, c.control.y);
    // The frame points at its first data chunk, the fdAT at index 5, and not at the fcTL before
    // it.
    EXPECT_EQ(info->frames[1].chunkIndex, 5u);
    EXPECT_EQ(info->frames[1].chunkNum, 1u);
  }
}

TEST(IKPNGInfoParse, DefaultImageAsFirstFrame) {
  const Bytes b = file({kIHDR, actl(2, 7), fctl(0), idat(20), pngChunk("fcTL", fctlData({1, 2, 1, 1, 2, 3, 30, 1, 1})),
                        fdat(2, 9), kIEND});
  auto info = parse(b);
  ASSERT_TRUE(info);
  // The fcTL comes before the IDAT, which makes the default image the first frame.
  EXPECT_TRUE(info->firstFrameIsCover);
  EXPECT_EQ(info->loopCount, 7u);
  ASSERT_EQ(info->frameCount(), 2u);
  // The insert index is where the IDAT stood, chunk 3. The shared chunks are those a cut frame
  // keeps besides its own data: IHDR at 0 and IEND at 6.
  EXPECT_EQ(info->sharedInsertIndex, 3u);
  EXPECT_EQ(info->sharedChunkIndexes, (std::vector<std::uint32_t>{0, 6}));
  EXPECT_EQ(info->sharedChunkSize, 25u + 12u);
  EXPECT_EQ(info->frames[0].chunkIndex, 3u);
  EXPECT_EQ(info->frames[0].chunkNum, 1u);
  // Sizes count whole chunks as they lie in the file: 20 bytes of data plus 12 here, and for the
  // fdAT below the sequence number as well, 25 in all.
  EXPECT_EQ(info->frames[0].chunkSize, 32u);
  EXPECT_EQ(info->frames[1].chunkIndex, 5u);
  EXPECT_EQ(info->frames[1].chunkNum, 1u);
  EXPECT_EQ(info->frames[1].chunkSize, 4u + 9u + 12u);
  const IKPNGFrameControl& fc = info->frames[1].frameControl;
  EXPECT_EQ(fc.sequenceNumber, 1u);
  EXPECT_EQ(fc.width, 2u);
  EXPECT_EQ(fc.height, 1u);
  EXPECT_EQ(fc.xOffset, 1u);
  EXPECT_EQ(fc.yOffset, 2u);
  EXPECT_EQ(fc.delayNum, 3);
  EXPECT_EQ(fc.delayDen, 30);
  EXPECT_EQ(fc.disposeOp, 1);
  EXPECT_EQ(fc.blendOp, 1);

  // Frame 1 alone: signature, IHDR resized to the frame, one IDAT without the sequence
  // number, IEND; every CRC correct.
  auto frame = IKPNGFrameDataCopy(*info, b.data(), b.size(), 1);
  ASSERT_TRUE(frame);
  Bytes ihdr = iktest::ihdrData(2, 1);
  const Bytes expected =
      concat({iktest::pngSignature(), pngChunk("IHDR", ihdr), pngChunk("IDAT", Bytes(9, 0x66)), kIEND});
  EXPECT_EQ(Bytes(frame->begin(), frame->end()), expected);
  // Frame 0 keeps its IDAT whole.
  auto first = IKPNGFrameDataCopy(*info, b.data(), b.size(), 0);
  ASSERT_TRUE(first);
  // This frame is as large as the canvas, so even IHDR comes out unchanged.
  EXPECT_EQ(Bytes(first->begin(), first->end()), concat({iktest::pngSignature(), kIHDR, idat(20), kIEND}));
  // Index 2 is one past the last frame. A size one byte short of the parsed file is refused as
  // well, although the data of frame 1 lies well before the end.
  EXPECT_FALSE(IKPNGFrameDataCopy(*info, b.data(), b.size(), 2));
  EXPECT_FALSE(IKPNGFrameDataCopy(*info, b.data(), b.size() - 1, 1));
}

TEST(IKPNGInfoParse, DefaultImageOutsideTheAnimation) {
  const Bytes text = pngChunk("tEXt", Bytes(3, 't'));
  // No fcTL stands before the IDAT, so that picture is not a frame. The one frame has its data
  // split over two fdAT chunks, and the sequence runs on through both.
  const Bytes b = file({kIHDR, actl(1), text, idat(), fctl(0), fdat(1), fdat(2, 4), kIEND});
  auto info = parse(b);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->firstFrameIsCover);
  ASSERT_EQ(info->frameCount(), 1u);
  EXPECT_EQ(info->sharedInsertIndex, 3u);
  // IHDR, the text chunk and IEND are shared; the default image's IDAT at index 3 is left out,
  // since the frame's data takes its place.
  EXPECT_EQ(info->sharedChunkIndexes, (std::vector<std::uint32_t>{0, 2, 7}));
  EXPECT_EQ(info->frames[0].chunkIndex, 5u);
  EXPECT_EQ(info->frames[0].chunkNum, 2u);
  // The frame's data goes where the default image's IDAT stood: after the text chunk.
  auto frame = IKPNGFrameDataCopy(*info, b.data(), b.size(), 0);
  ASSERT_TRUE(frame);
  // The two fdAT chunks become two IDAT chunks and are not joined.
  const Bytes expected = concat({iktest::pngSignature(), kIHDR, text, pngChunk("IDAT", Bytes(10, 0x66)),
                                 pngChunk("IDAT", Bytes(4, 0x66)), kIEND});
  EXPECT_EQ(Bytes(frame->begin(), frame->end()), expected);
}

TEST(IKPNGInfoParse, CutFramesDecode) {
  std::vector<iktest::APNGFrame> frames;
  frames.push_back({6, 5, 0, 0, iktest::rgbaPattern(6, 5, 1)});
  // Smaller than the canvas and placed at (2, 1), so its header has to be rewritten before it can
  // decode.
  frames.push_back({3, 2, 2, 1, iktest::rgbaPattern(3, 2, 2)});
  const Bytes b = iktest::buildAPNG(6, 5, frames, 0);
  auto info = parse(b);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->frameCount(), 2u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    auto png = IKPNGFrameDataCopy(*info, b.data(), b.size(), i);
    ASSERT_TRUE(png);
    auto source = cg::ImageSource::createWithData(*png);
    ASSERT_TRUE(source);
    auto image = source->createImageAtIndex(0);
    ASSERT_TRUE(image) << i;
    // The cut picture has the size of the frame, not of the 6 x 5 canvas; the offset is not part
    // of it.
    EXPECT_EQ(image->width(), frames[i].w);
    EXPECT_EQ(image->height(), frames[i].h);
    std::vector<std::uint8_t> px(frames[i].w * frames[i].h * 4);
    // Straight alpha is asked for to match the source pixels, so multiplying by alpha cannot round
    // them.
    ASSERT_TRUE(image->copyPixels(cg::ImageAlphaLast, px.data(), frames[i].w * 4));
    EXPECT_EQ(px, frames[i].rgba) << i;
  }
}

TEST(IKPNGFrameControl, WritesBigEndianFields) {
  // The bytes within each multi-byte field differ, so a swapped byte order or a misplaced field
  // would show.
  const IKPNGFrameControl fc{0x01020304, 0x11121314, 0x21222324, 0x31323334, 0x41424344, 0x5152, 0x6162, 2, 1};
  // Five 4-byte fields, two 2-byte delays and two single bytes make 26.
  std::uint8_t out[26];
  IKPNGFrameControlWrite(fc, out);
  const Bytes expected = fctlData({0x01020304, 0x11121314, 0x21222324, 0x31323334, 0x41424344, 0x5152, 0x6162, 2, 1});
  EXPECT_EQ(Bytes(out, out + 26), expected);
  const IKPNGFrameControl back = IKPNGFrameControlRead(out);
  EXPECT_EQ(back.sequenceNumber, fc.sequenceNumber);
  EXPECT_EQ(back.yOffset, fc.yOffset);
  EXPECT_EQ(back.delayDen, fc.delayDen);
  EXPECT_EQ(back.blendOp, fc.blendOp);
}

}  // namespace
