/*
 * Checks that the decoder turns WebP, APNG, GIF, JPEG, PNG and icon data into the right frames,
 * whether the bytes arrive whole or in pieces. Files are built in memory, decoded through
 * decoderWithData or repeated updateData calls, and compared with another source such as the WebP
 * library's decoder, a reference compositor for APNG or the platform's own pictures. Every
 * updateData call passes the data from its start, not just the new bytes, and the call flagged
 * final ends the feeding. Frames are asked for both in order and in jumps, because a composed
 * frame can depend on earlier ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "AnimationFixtures.h"
#include "cg/ImageDestination.h"
#include "cg/ImageProperties.h"
#include "imagekit/image/IKCGImageUtilities.h"
#include "imagekit/image/IKImageCoder.h"
#include "imagekit/image/IKImageDecoder.h"

namespace {

using iktest::APNGFrame;
using iktest::Bytes;
using iktest::WebPFrame;

// Tolerance of premultiplied components between our composition (8-bit, through the
// platform's drawing) and the references.
constexpr int kTolerance = 3;

// Asks for the frame decoded for display, which for animations means the whole composed canvas. A
// missing frame or image gives an empty result instead of a crash, so the caller's comparison has
// to notice it.
Bytes framePixels(IKImageDecoder& decoder, std::size_t index) {
  auto frame = decoder.frameAtIndex(index, true);
  if (!frame || !frame->image) return {};
  return iktest::bgraPixels(*frame->image->CGImage());
}

Bytes opaque(Bytes rgba) {
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  return rgba;
}

// A 48 x 40 animation that mixes sub-rectangles, both blends and both disposals, with
// full-canvas frames that let the decoder start afresh.
const Bytes& mixedWebP() {
  // Built once on first use and shared by several tests. The object is never deleted, so no
  // destructor runs at exit while something might still refer to it.
  static const auto* file = new Bytes([] {
    std::vector<WebPFrame> f;
    // WebP stores frame offsets in units of two pixels, so the offsets in this list are even.
    f.push_back({48, 40, 0, 0, iktest::rgbaPattern(48, 40, 1), 70, false, false});
    f.push_back({20, 16, 8, 6, iktest::rgbaPattern(20, 16, 2), 40, true, true});
    f.push_back({24, 20, 20, 16, iktest::rgbaPattern(24, 20, 3), 40, false, false});
    f.push_back({48, 40, 0, 0, iktest::rgbaPattern(48, 40, 4), 40, true, true});
    f.push_back({10, 10, 0, 0, iktest::rgbaPattern(10, 10, 5), 40, false, true});
    // With every alpha at 255 this frame hides the canvas below it even when blended, so nothing
    // before it matters to its result.
    f.push_back({48, 40, 0, 0, opaque(iktest::rgbaPattern(48, 40, 6)), 40, false, true});
    // This rectangle ends exactly in the canvas corner: 32 + 16 = 48 and 28 + 12 = 40.
    f.push_back({16, 12, 32, 28, iktest::rgbaPattern(16, 12, 7), 40, true, true});
    f.push_back({12, 12, 2, 2, iktest::rgbaPattern(12, 12, 8), 40, false, true});
    return iktest::buildAnimatedWebP(48, 40, f, 3);
  }());
  return *file;
}

TEST(IKImageDecoderWebP, ComposesLikeTheLibraryDecoder) {
  const Bytes& file = mixedWebP();
  const std::vector<Bytes> expected = iktest::libwebpFrames(file);
  ASSERT_EQ(expected.size(), 8u);
  auto decoder = IKImageDecoder::decoderWithData(iktest::toData(file), 2);
  ASSERT_TRUE(decoder);
  EXPECT_EQ(decoder->type(), IKImageTypeWebP);
  EXPECT_EQ(decoder->frameCount(), 8u);
  EXPECT_EQ(decoder->loopCount(), 3u);
  EXPECT_EQ(decoder->width(), 48u);
  EXPECT_EQ(decoder->height(), 40u);
  // Durations are given to the builder in milliseconds and reported in seconds, so 70 becomes
  // 0.07. An index past the last frame gives 0.
  EXPECT_DOUBLE_EQ(decoder->frameDurationAtIndex(0), 0.07);
  EXPECT_DOUBLE_EQ(decoder->frameDurationAtIndex(1), 0.04);
  EXPECT_EQ(decoder->frameDurationAtIndex(8), 0);
  EXPECT_TRUE(decoder->imageProperties().isNull());

  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto frame = decoder->frameAtIndex(i, true);
    ASSERT_TRUE(frame && frame->image) << i;
    EXPECT_LE(iktest::maxDifference(iktest::bgraPixels(*frame->image->CGImage()), expected[i]), kTolerance) << i;
    EXPECT_TRUE(ik_isDecodedForDisplay(frame->image));
    EXPECT_EQ(frame->image->scale(), 2);
    // The index stays the frame's own, but the geometry now describes the composed picture: full
    // canvas width, no offset and nothing left to dispose of.
    EXPECT_EQ(frame->index, i);
    EXPECT_EQ(frame->width, 48u);
    EXPECT_EQ(frame->offsetX, 0u);
    EXPECT_EQ(frame->dispose, IKImageDisposeNone);
  }
  // Out of order: each frame is rebuilt from the earliest one it depends on.
  std::vector<std::size_t> order = {7, 2, 2, 6, 0, 4, 1, 5, 3, 7, 1};
  for (std::size_t i : order) {
    EXPECT_LE(iktest::maxDifference(framePixels(*decoder, i), expected[i]), kTolerance) << "jump to " << i;
  }
  // Not decoded for display: the geometry stays the frame's own, bottom-left based.
  auto second = decoder->frameAtIndex(2, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->width, 24u);
  EXPECT_EQ(second->height, 20u);
  EXPECT_EQ(second->offsetX, 20u);
  // The file counts y from the top. A frame 20 high at y = 16 on a canvas 40 high therefore starts
  // 40 - 16 - 20 = 4 above the bottom.
  EXPECT_EQ(second->offsetY, 40 - 16 - 20);
  EXPECT_EQ(second->blend, IKImageBlendNone);
  EXPECT_FALSE(decoder->frameAtIndex(8, true));
}

TEST(IKImageDecoderWebP, EncoderChosenFramesFedInRandomSplits) {
  // Moving squares on a still background: the encoder emits small, blended rectangles.
  const std::uint32_t w = 40, h = 32;
  std::vector<Bytes> canvases;
  for (std::uint32_t k = 0; k < 6; ++k) {
    Bytes rgba = iktest::rgbaPattern(w, h, 11);
    // The square moves 5 right and 3 down each time. For the last one, k = 5, it covers columns 27
    // to 36 and rows 19 to 26, still inside 40 x 32.
    for (std::uint32_t y = 4 + k * 3; y < 12 + k * 3; ++y)
      for (std::uint32_t x = 2 + k * 5; x < 12 + k * 5; ++x) {
        std::uint8_t* p = &rgba[(y * w + x) * 4];
        // Odd frames paint an opaque square and even ones a translucent one with alpha 90, so both
        // kinds of blending are needed.
        p[0] = 250, p[1] = 10, p[2] = static_cast<std::uint8_t>(k * 40), p[3] = k % 2 ? 255 : 90;
      }
    canvases.push_back(std::move(rgba));
  }
  for (bool lossless : {true, false}) {
    const Bytes file = iktest::encodeWebPAnimation(w, h, canvases, 50, lossless);
    ASSERT_FALSE(file.empty());
    const std::vector<Bytes> expected = iktest::libwebpFrames(file);
    ASSERT_EQ(expected.size(), canvases.size());

    // Fixed seeds make the splits the same on every run, so a failure can be repeated.
    std::mt19937 random(lossless ? 7 : 8);
    IKImageDecoder decoder(1);
    std::size_t at = 0;
    while (at + 1 < file.size()) {
      // Each step adds between one byte and a fifth of the file, and stops one byte short of the
      // end. The complete file is thus given only by the final call after the loop.
      at = std::min(file.size() - 1, at + 1 + random() % (file.size() / 5));
      ASSERT_TRUE(decoder.updateData(ns::Data(file.data(), at), false));
      // WebP waits for the complete file.
      EXPECT_EQ(decoder.frameCount(), 0u);
      EXPECT_FALSE(decoder.frameAtIndex(0, true));
    }
    ASSERT_TRUE(decoder.updateData(iktest::toData(file), true));
    ASSERT_EQ(decoder.frameCount(), canvases.size());
    EXPECT_DOUBLE_EQ(decoder.frameDurationAtIndex(3), 0.05);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_LE(iktest::maxDifference(framePixels(decoder, i), expected[i]), kTolerance) << lossless << " " << i;
    }
  }
}

TEST(IKImageDecoderWebP, StillImage) {
  const Bytes px = iktest::rgbaPattern(9, 7, 3);
  std::uint8_t* encoded = nullptr;
  // The stride is 9 * 4 = 36 bytes. Lossless coding makes the exact comparison of opaque pixels
  // below possible.
  const std::size_t size = WebPEncodeLosslessRGBA(px.data(), 9, 7, 36, &encoded);
  const ns::Data data(encoded, size);
  WebPFree(encoded);
  auto decoder = IKImageDecoder::decoderWithData(data, 1);
  ASSERT_TRUE(decoder);
  EXPECT_EQ(decoder->frameCount(), 1u);
  auto frame = decoder->frameAtIndex(0, false);
  ASSERT_TRUE(frame && frame->image);
  EXPECT_EQ(frame->image->CGImage()->width(), 9u);
  // The bitmap has the display layout even though the frame was not asked for in decoded form.
  EXPECT_EQ(frame->image->CGImage()->bitmapInfo(), cg::BitmapLayoutBGRAPremultiplied);
  Bytes straight(9 * 7 * 4);
  ASSERT_TRUE(frame->image->CGImage()->copyPixels(cg::ImageAlphaLast, straight.data(), 36));
  for (std::size_t i = 0; i < px.size(); i += 4) {
    // Translucent colours do not survive premultiplying: 200 at alpha 10 is stored as 8 and comes
    // back as 204. Only opaque pixels can be compared exactly.
    if (px[i + 3] == 255) {
      EXPECT_EQ(Bytes(&straight[i], &straight[i] + 4), Bytes(&px[i], &px[i] + 4)) << i / 4;
    }
  }
  // A WebP whose frames do not add up to its announced count yields nothing.
  Bytes broken = mixedWebP();
  broken.resize(broken.size() - 40);
  // A RIFF header counts the bytes after its first 8. Rewriting the count keeps the shortened file
  // consistent on the outside, so the refusal must come from its frames and not from a wrong
  // length.
  const std::uint32_t riffSize = static_cast<std::uint32_t>(broken.size() - 8);
  std::memcpy(&broken[4], &riffSize, 4);  // little-endian host
  EXPECT_FALSE(IKImageDecoder::decoderWithData(iktest::toData(broken), 1));
}

std::vector<APNGFrame> mixedAPNGFrames() {
  std::vector<APNGFrame> f;
  auto frame = [](std::uint32_t w, std::uint32_t h, std::uint32_t x, std::uint32_t y, std::uint32_t seed,
                  std::uint8_t dispose, std::uint8_t blend) {
    // The delay is the fraction 1 / 10 of a second for each frame. The list mixes the three
    // disposals, 0 keep, 1 clear and 2 restore, with the two blends, 0 replace and 1 over.
    return APNGFrame{w, h, x, y, iktest::rgbaPattern(w, h, seed), 1, 10, dispose, blend};
  };
  f.push_back(frame(30, 24, 0, 0, 1, 0, 0));   // the default image
  f.push_back(frame(12, 10, 3, 4, 2, 2, 1));   // over, then back to the previous canvas
  f.push_back(frame(14, 8, 10, 12, 3, 1, 1));  // over, then cleared
  f.push_back(frame(30, 24, 0, 0, 4, 2, 0));   // full replacement, then back again
  f.push_back(frame(8, 8, 20, 14, 5, 0, 0));   // replaces its rectangle and stays
  f.push_back(frame(30, 24, 0, 0, 6, 1, 1));   // full over, then everything cleared
  f.push_back(frame(10, 6, 1, 1, 7, 0, 1));    // on an empty canvas
  return f;
}

TEST(IKImageDecoderAPNG, ComposesLikeAReferenceCompositor) {
  // With cover set, the default image is also the first animation frame. Without it, the default
  // image is a separate picture that must not show up among the frames, and playback begins with a
  // small rectangle on an empty canvas.
  for (bool cover : {true, false}) {
    std::vector<APNGFrame> frames = mixedAPNGFrames();
    // The delay 3 / 30 equals the 1 / 10 it replaces, so the expected duration is 0.1 either way.
    if (!cover) frames[0] = APNGFrame{16, 12, 6, 5, iktest::rgbaPattern(16, 12, 9), 3, 30, 1, 0};
    const Bytes file = iktest::buildAPNG(30, 24, frames, 5, cover, iktest::rgbaPattern(30, 24, 42));
    const std::vector<Bytes> expected = iktest::referenceAPNGFrames(30, 24, frames);
    auto decoder = IKImageDecoder::decoderWithData(iktest::toData(file), 1);
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->type(), IKImageTypePNG);
    ASSERT_EQ(decoder->frameCount(), frames.size());
    EXPECT_EQ(decoder->loopCount(), 5u);
    EXPECT_DOUBLE_EQ(decoder->frameDurationAtIndex(0), cover ? 0.1 : 0.1);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_LE(iktest::maxDifference(framePixels(*decoder, i), expected[i]), kTolerance) << cover << " " << i;
    }
    // Jumping back from 6 to 3 or from 5 to 0 forces a rebuild, while asking for 2 twice in a row
    // must give the same picture again.
    for (std::size_t i : {6, 3, 4, 1, 2, 2, 5, 0, 6, 3}) {
      EXPECT_LE(iktest::maxDifference(framePixels(*decoder, i), expected[i]), kTolerance) << cover << " jump " << i;
    }
  }
}

// A frame that stands alone but gives the canvas back on disposal: after jumping to it,
// the next frame must be composed on what was there before it, not on it.
TEST(IKImageDecoderAPNG, JumpToAFrameDisposedToPrevious) {
  std::vector<APNGFrame> frames;
  frames.push_back({20, 16, 0, 0, iktest::rgbaPattern(20, 16, 1), 1, 10, 0, 0});
  // Disposal 2 restores the canvas, and blend 0 on a full-size frame makes it independent of what
  // came before.
  frames.push_back({20, 16, 0, 0, iktest::rgbaPattern(20, 16, 2), 1, 10, 2, 0});
  frames.push_back({6, 6, 4, 4, iktest::rgbaPattern(6, 6, 3), 1, 10, 0, 1});
  const Bytes file = iktest::buildAPNG(20, 16, frames, 0);
  const std::vector<Bytes> expected = iktest::referenceAPNGFrames(20, 16, frames);
  auto decoder = IKImageDecoder::decoderWithData(iktest::toData(file), 1);
  ASSERT_TRUE(decoder);
  // Frame 1 is asked for first, and it can be drawn without decoding frame 0. Frame 2 then needs
  // the canvas that frame 0 left, so the decoder has to go back for it.
  EXPECT_LE(iktest::maxDifference(framePixels(*decoder, 1), expected[1]), kTolerance);
  EXPECT_LE(iktest::maxDifference(framePixels(*decoder, 2), expected[2]), kTolerance);
}

TEST(IKImageDecoderAPNG, DelaysAndStructure) {
  std::vector<APNGFrame> frames;
  frames.push_back({8, 6, 0, 0, iktest::rgbaPattern(8, 6, 1), 1, 0, 0, 0});
  frames.push_back({4, 3, 2, 1, iktest::rgbaPattern(4, 3, 2), 3, 30, 0, 1});
  const Bytes file = iktest::buildAPNG(8, 6, frames, 0);
  auto decoder = IKImageDecoder::decoderWithData(iktest::toData(file), 1);
  ASSERT_TRUE(decoder);
  // A zero denominator counts as 100, so 1 / 0 is read as 1 / 100 of a second. The second delay is
  // 3 / 30 = 0.1.
  EXPECT_DOUBLE_EQ(decoder->frameDurationAtIndex(0), 0.01);
  EXPECT_DOUBLE_EQ(decoder->frameDurationAtIndex(1), 0.1);
  EXPECT_EQ(decoder->loopCount(), 0u);
  // Animation frames composed by the decoder carry no platform properties. The checks further down
  // use this to tell them from the platform's still picture, which has some.
  EXPECT_TRUE(decoder->framePropertiesAtIndex(0).isNull());
  auto own = decoder->frameAtIndex(1, false);
  ASSERT_TRUE(own);
  // Bottom-based offset: canvas height 6 less y = 1 less frame height 3 leaves 2.
  EXPECT_EQ(own->offsetY, 6 - 1 - 3);

  // Partial data shows the default image alone; the animation comes with the final data.
  IKImageDecoder growing(1);
  // Only the last byte is missing and the final flag is not set, which is enough to hold the
  // animation back.
  ASSERT_TRUE(growing.updateData(ns::Data(file.data(), file.size() - 1), false));
  EXPECT_EQ(growing.frameCount(), 1u);
  EXPECT_FALSE(growing.frameAtIndex(0, true) == std::nullopt);
  EXPECT_FALSE(growing.frameAtIndex(1, true));
  EXPECT_FALSE(growing.framePropertiesAtIndex(0).isNull());
  ASSERT_TRUE(growing.updateData(iktest::toData(file), true));
  EXPECT_EQ(growing.frameCount(), 2u);

  // One frame that is the default image: the platform's still picture.
  auto single = IKImageDecoder::decoderWithData(iktest::toData(iktest::buildAPNG(8, 6, {frames[0]}, 0)), 1);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->frameCount(), 1u);
  EXPECT_FALSE(single->framePropertiesAtIndex(0).isNull());
}

// A frame that reaches past the canvas still plays: what lies on the canvas is drawn, in
// its place, whichever way the frame is blended and disposed of.
TEST(IKImageDecoderAPNG, FramesReachingPastTheCanvasAreClipped) {
  // The canvas is 8 x 6. In the first case 5 + 6 = 11 passes the right edge and a 3 x 3 part stays
  // visible; in the second 3 + 5 = 8 passes the bottom and 4 x 3 stays; in the third 4 x 4 stays.
  // The last one starts at (9, 7), so nothing of it shows.
  struct Case {
    const char* name;
    std::uint32_t w, h, x, y;
  } cases[] = {
      {"past the right edge", 6, 3, 5, 1},
      {"past the bottom", 4, 5, 2, 3},
      {"past both", 7, 7, 4, 2},
      {"wholly outside", 3, 3, 9, 7},
  };
  for (const Case& c : cases) {
    for (std::uint8_t blend : {0, 1}) {
      for (std::uint8_t dispose : {0, 1, 2}) {
        SCOPED_TRACE(std::string(c.name) + " blend " + std::to_string(blend) + " dispose " + std::to_string(dispose));
        std::vector<APNGFrame> frames;
        frames.push_back({8, 6, 0, 0, iktest::rgbaPattern(8, 6, 1), 1, 10, 0, 0});
        frames.push_back({c.w, c.h, c.x, c.y, iktest::rgbaPattern(c.w, c.h, 2), 1, 10, dispose, blend});
        // A small frame blended over the result reveals the canvas that the clipped frame's
        // disposal left behind.
        frames.push_back({3, 2, 1, 1, iktest::rgbaPattern(3, 2, 3), 1, 10, 0, 1});
        auto decoder = IKImageDecoder::decoderWithData(iktest::toData(iktest::buildAPNG(8, 6, frames, 0)), 1);
        ASSERT_TRUE(decoder);
        ASSERT_EQ(decoder->frameCount(), frames.size());
        const std::vector<Bytes> expected = iktest::referenceAPNGFrames(8, 6, frames);
        // Going back from 2 to 1 and on again checks that a rebuilt canvas is clipped the same way
        // as the first time.
        for (std::size_t i : {0, 1, 2, 1, 2}) {
          EXPECT_LE(iktest::maxDifference(framePixels(*decoder, i), expected[i]), kTolerance) << i;
        }
      }
    }
  }
}

// Makes one 12 x 10 frame for each delay, given in seconds. The loop count belongs to the whole
// file and is set before the frames are added, while each delay goes with its own frame. The
// output is complete only after finalize, so it is copied last.
ns::Data encodeGIF(const std::vector<double>& delays, int loops) {
  std::vector<cg::ImageRef> images;
  auto out = std::make_shared<ns::MutableData>();
  auto destination = cg::ImageDestination::createWithData(out, cg::UTTypeGIF, delays.size());
  destination->setProperties(ns::Value::dictionary(
      {{cg::ImagePropertyGIFDictionary, ns::Value::dictionary({{cg::ImagePropertyGIFLoopCount, loops}})}}));
  for (std::size_t i = 0; i < delays.size(); ++i) {
    const Bytes px = iktest::rgbaPattern(12, 10, static_cast<std::uint32_t>(i));
    auto image = cg::Image::create(12, 10, 8, 32, 48, IKDeviceRGBColorSpace(), cg::ImageAlphaNoneSkipLast,
                                   cg::DataProvider::create(ns::Data(px.data(), px.size())));
    destination->addImage(
        image, ns::Value::dictionary({{cg::ImagePropertyGIFDictionary,
                                       ns::Value::dictionary({{cg::ImagePropertyGIFDelayTime, delays[i]}})}}));
  }
  EXPECT_TRUE(destination->finalize());
  return out->copy();
}

TEST(IKImageDecoderGIF, GrowingDataShowsTheFirstFrameUntilFinal) {
  const ns::Data gif = encodeGIF({0.05, 0, 0.2}, 4);
  IKImageDecoder decoder(1);
  // The pieces end at 10, 47, 84 and so on, all shorter than the file. The 10-byte piece is
  // accepted too, although it is too short to fix the type.
  for (std::size_t at = 10; at < gif.length(); at += 37) {
    ASSERT_TRUE(decoder.updateData(gif.subdata(0, at), false)) << at;
    if (at > 16) {
      EXPECT_EQ(decoder.type(), IKImageTypeGIF);
    }
    EXPECT_LE(decoder.frameCount(), 1u);
    EXPECT_FALSE(decoder.frameAtIndex(1, true));
  }
  // The last piece stops at most 37 bytes before the end, and the first frame is already whole by
  // then.
  EXPECT_TRUE(decoder.frameAtIndex(0, true));
  EXPECT_FALSE(decoder.isFinalized());
  ASSERT_TRUE(decoder.updateData(gif, true));
  EXPECT_TRUE(decoder.isFinalized());
  EXPECT_EQ(decoder.frameCount(), 3u);
  EXPECT_EQ(decoder.loopCount(), 4u);
  EXPECT_DOUBLE_EQ(decoder.frameDurationAtIndex(0), 0.05);
  // A delay of 0 in the file is reported as it stands, without a substitute minimum.
  EXPECT_DOUBLE_EQ(decoder.frameDurationAtIndex(1), 0);
  EXPECT_DOUBLE_EQ(decoder.frameDurationAtIndex(2), 0.2);
  EXPECT_FALSE(decoder.imageProperties().isNull());
  EXPECT_FALSE(decoder.framePropertiesAtIndex(2).isNull());
  EXPECT_TRUE(decoder.framePropertiesAtIndex(3).isNull());
  // The frames are the platform's own pictures of the file.
  auto source = cg::ImageSource::createWithData(gif);
  for (std::size_t i = 0; i < 3; ++i) {
    auto frame = decoder.frameAtIndex(i, true);
    ASSERT_TRUE(frame && frame->image);
    EXPECT_TRUE(ik_isDecodedForDisplay(frame->image));
    // Equality is exact here, without the tolerance used for composed WebP and APNG frames.
    EXPECT_EQ(iktest::bgraPixels(*frame->image->CGImage()), iktest::bgraPixels(*source->createImageAtIndex(i)));
  }
  auto undecoded = decoder.frameAtIndex(1, false);
  ASSERT_TRUE(undecoded);
  EXPECT_FALSE(ik_isDecodedForDisplay(undecoded->image));
}

TEST(IKImageDecoder, TakingData) {
  const Bytes png = iktest::encodePNG(5, 5, iktest::rgbaPattern(5, 5, 1));
  // Sixteen bytes never fix the type, even as final data.
  IKImageDecoder sixteen(1);
  EXPECT_TRUE(sixteen.updateData(ns::Data(png.data(), 16), true));
  EXPECT_EQ(sixteen.type(), IKImageTypeNone);
  EXPECT_EQ(sixteen.frameCount(), 0u);
  EXPECT_FALSE(IKImageDecoder::decoderWithData(ns::Data(png.data(), 16), 1));
  EXPECT_FALSE(IKImageDecoder::decoderWithData(ns::Data(), 1));

  // A scale of 0 is replaced by 1.
  IKImageDecoder decoder(0);
  EXPECT_EQ(decoder.scale(), 1);
  ASSERT_TRUE(decoder.updateData(ns::Data(png.data(), 40), false));
  EXPECT_EQ(decoder.type(), IKImageTypePNG);
  EXPECT_FALSE(decoder.updateData(ns::Data(png.data(), 30), false)) << "shorter data";
  // Data of another type is refused, though kept as the data given last.
  Bytes other(60, 0);
  std::memcpy(other.data(), "GIF89a", 6);
  EXPECT_FALSE(decoder.updateData(iktest::toData(other), false));
  EXPECT_EQ(decoder.type(), IKImageTypePNG);
  EXPECT_EQ(decoder.data().length(), 60u);
  ASSERT_TRUE(decoder.updateData(iktest::toData(png), true));
  EXPECT_EQ(decoder.frameCount(), 1u);
  // Final data closes the decoder: even the same bytes are not taken a second time.
  EXPECT_FALSE(decoder.updateData(iktest::toData(png), true)) << "after final data";
  auto frame = decoder.frameAtIndex(0, true);
  ASSERT_TRUE(frame && frame->image);
  EXPECT_EQ(frame->image->CGImage()->width(), 5u);
}

// A complete WebP given as partial data is read; a longer piece of another type must not
// leave the decoder reading the bytes it replaced.
TEST(IKImageDecoder, RefusedDataDoesNotReplaceParsedBytes) {
  const Bytes& webp = mixedWebP();
  IKImageDecoder decoder(1);
  ASSERT_TRUE(decoder.updateData(iktest::toData(webp), false));
  // The parser sees all eight frames because the file is complete, yet without the final flag only
  // the first is handed out, as the last check shows.
  ASSERT_EQ(decoder.frameCount(), 8u);
  // Ten bytes more than the WebP get past the check for shorter data, so the type is what causes
  // the refusal.
  Bytes other(webp.size() + 10, 0xFF);
  std::memcpy(other.data(), "GIF89a", 6);
  EXPECT_FALSE(decoder.updateData(iktest::toData(other), false));
  // The refused bytes became the data given last, but the frames must still be read from the WebP
  // that was parsed.
  EXPECT_LE(iktest::maxDifference(framePixels(decoder, 0), iktest::libwebpFrames(webp)[0]), kTolerance);
  // Partial data shows the first frame only.
  EXPECT_FALSE(decoder.frameAtIndex(3, true));
}

TEST(IKImageDecoder, StillFormats) {
  const Bytes px = iktest::rgbaPattern(10, 6, 2);
  auto image = cg::Image::create(10, 6, 8, 32, 40, IKDeviceRGBColorSpace(), cg::ImageAlphaNoneSkipLast,
                                 cg::DataProvider::create(ns::Data(px.data(), px.size())));
  // EXIF orientation 6 (row 0 on the right) is the platform's Right.
  auto jpeg = std::make_shared<ns::MutableData>();
  auto destination = cg::ImageDestination::createWithData(jpeg, cg::UTTypeJPEG, 1);
  destination->addImage(image, ns::Value::dictionary({{cg::ImagePropertyOrientation, 6}}));
  ASSERT_TRUE(destination->finalize());
  auto decoder = IKImageDecoder::decoderWithData(jpeg->copy(), 3);
  ASSERT_TRUE(decoder);
  EXPECT_EQ(decoder->type(), IKImageTypeJPEG);
  auto frame = decoder->frameAtIndex(0, true);
  ASSERT_TRUE(frame && frame->image);
  // The orientation is passed on with the image, along with the scale asked for, and the bitmap
  // uses the opaque display layout because JPEG has no alpha.
  EXPECT_EQ(frame->image->imageOrientation(), ui::ImageOrientation::Right);
  EXPECT_EQ(frame->image->scale(), 3);
  EXPECT_EQ(frame->image->CGImage()->bitmapInfo(), cg::BitmapLayoutBGRX);
  EXPECT_EQ(frame->duration, 0);

  // An icon's smaller images keep their own size when decoded for display.
  auto small = cg::Image::create(4, 4, 8, 32, 16, IKDeviceRGBColorSpace(), cg::ImageAlphaNoneSkipLast,
                                 cg::DataProvider::create(ns::Data(Bytes(64, 200))));
  auto ico = std::make_shared<ns::MutableData>();
  auto icon = cg::ImageDestination::createWithData(ico, cg::UTTypeICO, 2);
  icon->addImage(image);
  icon->addImage(small);
  ASSERT_TRUE(icon->finalize());
  auto icoDecoder = IKImageDecoder::decoderWithData(ico->copy(), 1);
  ASSERT_TRUE(icoDecoder);
  ASSERT_EQ(icoDecoder->frameCount(), 2u);
  auto second = icoDecoder->frameAtIndex(1, true);
  ASSERT_TRUE(second && second->image);
  // The width stays 4 and is not widened to the 10 of the icon's first image.
  EXPECT_EQ(second->image->CGImage()->width(), 4u);
  EXPECT_TRUE(ik_isDecodedForDisplay(second->image));
}

// Every kind of file, fed in random pieces: each step is accepted, nothing reads past the
// data, and the final frames equal those of the whole file decoded at once.
TEST(IKImageDecoder, RandomSplitsEndLikeWholeData) {
  std::vector<APNGFrame> apngFrames = mixedAPNGFrames();
  const Bytes apng = iktest::buildAPNG(30, 24, apngFrames, 0);
  const ns::Data gif = encodeGIF({0.1, 0.1}, 0);
  const std::vector<Bytes> files = {apng, mixedWebP(), Bytes(gif.begin(), gif.end()),
                                    iktest::encodePNG(20, 9, iktest::rgbaPattern(20, 9, 4))};
  std::mt19937 random(3);
  for (const Bytes& file : files) {
    auto whole = IKImageDecoder::decoderWithData(iktest::toData(file), 1);
    ASSERT_TRUE(whole);
    IKImageDecoder decoder(1);
    std::size_t at = 0;
    while (at < file.size()) {
      // Steps run from one byte to a quarter of the file, and the minimum makes the last piece end
      // exactly at the file's size, where the final flag is set.
      at = std::min(file.size(), at + 1 + random() % (file.size() / 4));
      const bool final = at == file.size();
      ASSERT_TRUE(decoder.updateData(ns::Data(file.data(), at), final));
      // The results are ignored, since partial data may have no such frame yet. Asking in the
      // middle of feeding leaves decoder state behind that must not spoil the final frames.
      decoder.frameAtIndex(0, true);
      decoder.frameAtIndex(1, true);
    }
    ASSERT_EQ(decoder.frameCount(), whole->frameCount());
    // Both decoders hold the same bytes, so their frames must match exactly and no tolerance is
    // needed.
    for (std::size_t i = 0; i < whole->frameCount(); ++i) EXPECT_EQ(framePixels(decoder, i), framePixels(*whole, i));
  }
}

TEST(IKImageDecoderConcurrency, FramesAndDurationsFromManyThreads) {
  const Bytes& file = mixedWebP();
  const std::vector<Bytes> expected = iktest::libwebpFrames(file);
  auto decoder = IKImageDecoder::decoderWithData(iktest::toData(file), 1);
  ASSERT_TRUE(decoder);
  std::vector<std::thread> threads;
  // Worker threads only count mismatches, and the one assertion runs in the test's own thread
  // after all of them have been joined.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own generator, seeded with its number, so the threads ask for
      // different frames of the one shared decoder at the same time.
      std::mt19937 random(t);
      for (int k = 0; k < 30; ++k) {
        const std::size_t i = random() % expected.size();
        if (iktest::maxDifference(framePixels(*decoder, i), expected[i]) > kTolerance) ++mismatches;
        // Every frame of this file lasts 40 or 70 milliseconds, so a duration of zero or less
        // means a failed lookup.
        if (decoder->frameDurationAtIndex(i) <= 0) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
