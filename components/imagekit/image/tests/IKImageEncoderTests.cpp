/*
 * Fills encoders with small generated images, encodes them as PNG, JPEG, GIF or WebP, and checks
 * the results through independent readers. Finished data goes to cg::ImageSource, IKImageDecoder,
 * libpng or the WebP demuxer, and animated PNGs are also taken apart chunk by chunk. Pixels are
 * compared byte for byte where the format keeps them exactly; elsewhere the checks rest on size,
 * type and timing. The later tests cover the functions built around the encoder: re-encoding a
 * decoder's frames, choosing a storage format for an image, and saving to the photo album, which
 * needs the main run loop to turn.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>

#include "PictureSupport.h"
#include "cg/ImageSource.h"
#include "dispatch/Queue.h"
#include "imagekit/image/IKImage.h"
#include "imagekit/image/IKImageCoder.h"
#include "imagekit/image/IKImageEncoder.h"
#include "imagekit/image/IKPNGInfo.h"
#include "ns/FileManager.h"
#include "ns/PathUtils.h"
#include "ns/RunLoop.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/TempDevice.h"
#include "ui/PhotoAlbum.h"

namespace {

using iktest::Bytes;

// A chunk's four-letter type and its payload, without the length and CRC fields that surround them
// in the file.
struct Chunk {
  std::string type;
  Bytes data;
};

// The chunks of a PNG file, checking every CRC.
std::vector<Chunk> chunksOf(const ns::Data& png) {
  std::vector<Chunk> out;
  // Reading starts after the 8-byte signature. A chunk takes at least 12 bytes, 4 each for length,
  // type and CRC, so the loop ends once fewer remain.
  for (std::size_t at = 8; at + 12 <= png.length();) {
    const std::uint32_t n = iktest::get32(png.bytes() + at);
    Chunk chunk{std::string(reinterpret_cast<const char*>(png.bytes() + at + 4), 4),
                Bytes(png.bytes() + at + 8, png.bytes() + at + 8 + n)};
    // The CRC covers the type and the data but not the length field, hence n + 4 bytes starting at
    // the type.
    EXPECT_EQ(iktest::get32(png.bytes() + at + 8 + n), crc32(0, png.bytes() + at + 4, n + 4)) << chunk.type;
    out.push_back(std::move(chunk));
    // An IHDR at offset 8 with 13 bytes of data takes 25 bytes, so the next chunk is read at 33.
    at += 12 + n;
  }
  return out;
}

// libpng's reading of a PNG's default image as straight RGBA.
Bytes libpngRGBA(const ns::Data& data, std::uint32_t* w, std::uint32_t* h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // A failure gives an empty result and leaves w and h untouched, so callers can tell it by
  // empty().
  if (!png_image_begin_read_from_memory(&image, data.bytes(), data.length())) return {};
  // The format has to be set before the buffer is sized, because PNG_IMAGE_SIZE depends on it.
  // libpng then converts whatever the file stores to four bytes a pixel.
  image.format = PNG_FORMAT_RGBA;
  Bytes px(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, which matches the buffer size computed above.
  if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) return {};
  *w = image.width, *h = image.height;
  return px;
}

TEST(IKImageEncoder, TypesAndDefaults) {
  EXPECT_FALSE(IKImageEncoder::encoderWithType(IKImageTypeNone));
  EXPECT_FALSE(IKImageEncoder::encoderWithType(IKImageTypeOther));
  struct Case {
    IKImageType type;
    double quality;
    bool lossless;
  };
  for (const Case& c :
       {Case{IKImageTypeJPEG, 0.9, false}, Case{IKImageTypeJPEG2000, 0.9, false}, Case{IKImageTypeWebP, 0.8, false},
        Case{IKImageTypePNG, 1, true}, Case{IKImageTypeGIF, 1, true}, Case{IKImageTypeTIFF, 1, true}}) {
    auto encoder = IKImageEncoder::encoderWithType(c.type);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->quality(), c.quality) << c.type;
    EXPECT_EQ(encoder->lossless(), c.lossless) << c.type;
    EXPECT_EQ(encoder->loopCount(), 0u);
  }
  auto encoder = IKImageEncoder::encoderWithType(IKImageTypeJPEG);
  // Quality is clamped when it is set, not refused: 1.5 is kept as 1 and -0.2 as 0.
  encoder->setQuality(1.5);
  EXPECT_EQ(encoder->quality(), 1);
  encoder->setQuality(-0.2);
  EXPECT_EQ(encoder->quality(), 0);

  // Unusable entries are not kept, so nothing is encoded.
  encoder->addImage(nullptr, 1);
  encoder->addImageWithData(ns::Data(), 1);
  encoder->addImageWithFile("", 1);
  encoder->addImageWithFile("not a url", 1);
  EXPECT_EQ(encoder->imageCount(), 0u);
  // An encoder without entries counts as a failure for both outputs: no data from one, false from
  // the other.
  EXPECT_FALSE(encoder->encode());
  EXPECT_FALSE(encoder->encodeToFile("/tmp/never-written.jpg"));
}

TEST(IKImageEncoder, StillTypesWriteTheFirstImageAndGIFWritesThemAll) {
  // The sizes differ so that the width alone tells which image was written: 4 for a, 6 for b.
  auto a = iktest::bgraImage(4, 3, iktest::distinct(4, 3, 1));
  auto b = iktest::bgraImage(6, 5, iktest::distinct(6, 5, 2));
  auto jpeg = IKImageEncoder::encoderWithType(IKImageTypeJPEG);
  // Surplus images are no error for a still format; the single 4-pixel-wide picture read back
  // shows that the first one won.
  for (const auto& image : {a, b, b}) jpeg->addImage(image, 0.5);
  auto jpegData = jpeg->encode();
  ASSERT_TRUE(jpegData);
  EXPECT_EQ(IKImageSniffType(*jpegData), IKImageTypeJPEG);
  auto jpegSource = cg::ImageSource::createWithData(*jpegData);
  EXPECT_EQ(jpegSource->count(), 1u);
  EXPECT_EQ(jpegSource->createImageAtIndex(0)->width(), 4u);

  auto gif = IKImageEncoder::encoderWithType(IKImageTypeGIF);
  gif->setLoopCount(3);
  gif->addImage(a, 0.2);
  gif->addImage(b, 0.5);
  gif->addImage(a, -1);  // a negative duration counts as none
  auto gifData = gif->encode();
  ASSERT_TRUE(gifData);
  auto source = cg::ImageSource::createWithData(*gifData);
  ASSERT_EQ(source->count(), 3u);
  EXPECT_EQ(source->copyProperties()[cg::ImagePropertyGIFDictionary][cg::ImagePropertyGIFLoopCount].integerValue(), 3);
  // GIF stores delays in hundredths of a second, so 0.2 and 0.5 survive and -1 reads back as 0.
  // The unclamped property is read because ImageIO's plain delay property replaces very short
  // values, which would hide that 0.
  const double delays[] = {0.2, 0.5, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(source->copyPropertiesAtIndex(i)[cg::ImagePropertyGIFDictionary][cg::ImagePropertyGIFUnclampedDelayTime]
                    .doubleValue(),
                delays[i], 1e-9);
  }
  // The second frame comes back 6 pixels wide, its own size and not that of the first frame.
  EXPECT_EQ(source->createImageAtIndex(1)->width(), 6u);

  // One PNG goes through the platform: a plain PNG without animation chunks.
  auto png = IKImageEncoder::encodeImage(a, IKImageTypePNG, 1);
  ASSERT_TRUE(png);
  // acTL is the chunk that declares a PNG animated, so its absence is enough to show a still file.
  for (const Chunk& chunk : chunksOf(*png)) EXPECT_NE(chunk.type, "acTL");
}

TEST(IKImageEncoder, AnimatedPNGChunksAndSequenceNumbers) {
  const Bytes first = iktest::distinct(3, 2, 1), second = iktest::distinct(3, 2, 2);
  auto encoder = IKImageEncoder::encoderWithType(IKImageTypePNG);
  encoder->setLoopCount(7);
  encoder->addImage(iktest::bgraImage(3, 2, first), 0.1);
  // A third of a second has no exact decimal form; the frame control is expected to hold it as the
  // fraction 1/3.
  encoder->addImage(iktest::bgraImage(3, 2, second), 1.0 / 3);
  auto data = encoder->encode();
  ASSERT_TRUE(data);
  const std::vector<Chunk> chunks = chunksOf(*data);
  std::vector<std::string> types;
  for (const Chunk& c : chunks) types.push_back(c.type);
  // A control chunk precedes the data of its frame. The first frame doubles as the default image
  // and so uses IDAT; the second uses fdAT, which ordinary PNG readers skip.
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "acTL", "fcTL", "IDAT", "fcTL", "fdAT", "IEND"}));
  EXPECT_EQ(iktest::get32(chunks[1].data.data()), 2u);      // frames
  EXPECT_EQ(iktest::get32(chunks[1].data.data() + 4), 7u);  // plays
  const IKPNGFrameControl f0 = IKPNGFrameControlRead(chunks[2].data.data());
  const IKPNGFrameControl f1 = IKPNGFrameControlRead(chunks[4].data.data());
  // fcTL and fdAT share one running count while IDAT carries no number. The count therefore goes 0
  // for the first fcTL, 1 for the second and 2 for the fdAT, which holds it in its first four
  // bytes.
  EXPECT_EQ(f0.sequenceNumber, 0u);
  EXPECT_EQ(f1.sequenceNumber, 1u);
  EXPECT_EQ(iktest::get32(chunks[5].data.data()), 2u);
  EXPECT_EQ(std::make_pair(f0.delayNum, f0.delayDen), std::make_pair(std::uint16_t{1}, std::uint16_t{10}));
  EXPECT_EQ(std::make_pair(f1.delayNum, f1.delayDen), std::make_pair(std::uint16_t{1}, std::uint16_t{3}));
  // The frame replaces the canvas pixels, alpha included, and is cleared away afterwards, so
  // nothing of it can show through a translucent successor.
  EXPECT_EQ(f0.disposeOp, IKPNGDisposeOpBackground);
  EXPECT_EQ(f0.blendOp, IKPNGBlendOpSource);

  // Our decoder plays both frames; libpng shows the first as the default image.
  auto decoder = IKImageDecoder::decoderWithData(*data, 1);
  ASSERT_TRUE(decoder);
  ASSERT_EQ(decoder->frameCount(), 2u);
  EXPECT_EQ(decoder->loopCount(), 7u);
  EXPECT_EQ(iktest::pixelsOf(decoder->frameAtIndex(0, true)->image->CGImage()), first);
  EXPECT_EQ(iktest::pixelsOf(decoder->frameAtIndex(1, true)->image->CGImage()), second);
  // Both stay 0 if libpng refuses the file, so the size check would fail as well.
  std::uint32_t w = 0, h = 0;
  EXPECT_FALSE(libpngRGBA(*data, &w, &h).empty());
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(3u, 2u));
}

// An opaque frame and a translucent one: both are written as 8-bit RGBA, so the second
// frame's data matches the header the first frame gave the file.
TEST(IKImageEncoder, AnimatedPNGFramesShareTheFirstHeaderWhateverTheirAlpha) {
  const Bytes opaque = iktest::solid(4, 4, 10, 20, 30, 255);
  Bytes translucent = iktest::solid(4, 4, 0, 0, 100, 128);
  // The first pixel becomes fully transparent. Its colours are zeroed along with its alpha so that
  // it can be compared byte for byte after the round trip.
  translucent[3] = 0, translucent[0] = translucent[1] = translucent[2] = 0;
  auto encoder = IKImageEncoder::encoderWithType(IKImageTypePNG);
  encoder->addImage(iktest::bgraImage(4, 4, opaque), 0.1);
  encoder->addImage(iktest::bgraImage(4, 4, translucent), 0.1);
  encoder->addImage(iktest::bgraImage(4, 4, opaque), 0.1);
  auto data = encoder->encode();
  ASSERT_TRUE(data);
  // Byte 9 of the IHDR data follows two 4-byte sizes and the bit depth. An opaque first frame
  // could do without alpha, but APNG frames share this one header, so the translucent second frame
  // would then have nowhere to put its alpha.
  EXPECT_EQ(chunksOf(*data)[0].data[9], 6) << "colour type RGBA";
  auto decoder = IKImageDecoder::decoderWithData(*data, 1);
  ASSERT_TRUE(decoder);
  ASSERT_EQ(decoder->frameCount(), 3u);
  EXPECT_EQ(iktest::pixelsOf(decoder->frameAtIndex(1, true)->image->CGImage()), translucent);
  EXPECT_EQ(iktest::pixelsOf(decoder->frameAtIndex(2, true)->image->CGImage()), opaque);
}

// Straight alpha goes into the file as it is: no premultiplied copy rounds the colours.
TEST(IKImageEncoder, AnimatedPNGKeepsTranslucentColoursExactly) {
  const Bytes rgba = iktest::rgbaPattern(5, 3, 9);
  // ImageAlphaLast declares the colours as not multiplied by alpha. A row is 20 bytes, 5 pixels of
  // 4 bytes.
  auto straight = ui::Image::imageWithCGImage(cg::Image::create(
      5, 3, 8, 32, 20, IKDeviceRGBColorSpace(), cg::ImageAlphaLast, cg::DataProvider::create(iktest::toData(rgba))));
  auto encoder = IKImageEncoder::encoderWithType(IKImageTypePNG);
  encoder->addImage(straight, 0.1);
  // The second entry is what makes this an animation; a single PNG would go through the platform
  // instead and not test the same path.
  encoder->addImage(straight, 0.1);
  auto data = encoder->encode();
  ASSERT_TRUE(data);
  std::uint32_t w = 0, h = 0;
  Bytes read = libpngRGBA(*data, &w, &h);
  // Colour under zero alpha is invisible and need not survive, so it is taken from the source
  // before comparing, while the alpha itself is still checked. If libpng failed, the loop does
  // nothing and the comparison below fails on the empty buffer.
  for (std::size_t i = 0; i < read.size(); i += 4) {
    if (rgba[i + 3] == 0) std::copy(&rgba[i], &rgba[i] + 3, &read[i]);
  }
  EXPECT_EQ(read, rgba) << "colours of fully transparent pixels aside";
}

TEST(IKImageEncoder, AnimatedPNGCanvasIsTheLargestFrame) {
  // Neither image contains the other: one is taller, the other wider. The canvas takes the larger
  // value of each dimension, 20 x 10, a size that neither image has.
  const Bytes small = iktest::distinct(10, 10, 3), wide = iktest::solid(20, 5, 0, 0, 255, 255);
  auto encoder = IKImageEncoder::encoderWithType(IKImageTypePNG);
  encoder->addImage(iktest::bgraImage(10, 10, small), 0.1);
  encoder->addImage(iktest::bgraImage(20, 5, wide), 0.1);
  auto data = encoder->encode();
  ASSERT_TRUE(data);
  const std::vector<Chunk> chunks = chunksOf(*data);
  // IHDR data opens with the width and then the height, each a 4-byte big-endian number.
  EXPECT_EQ(iktest::get32(chunks[0].data.data()), 20u);
  EXPECT_EQ(iktest::get32(chunks[0].data.data() + 4), 10u);
  // Chunk 2 is the first fcTL, after IHDR and acTL. It declares the full canvas even though its
  // image is 10 x 10, so the missing area has to be part of the frame's own pixels.
  const IKPNGFrameControl f0 = IKPNGFrameControlRead(chunks[2].data.data());
  EXPECT_EQ(std::make_pair(f0.width, f0.height), std::make_pair(20u, 10u));

  auto decoder = IKImageDecoder::decoderWithData(*data, 1);
  ASSERT_TRUE(decoder);
  const Bytes canvas = iktest::pixelsOf(decoder->frameAtIndex(0, true)->image->CGImage());
  for (std::size_t y = 0; y < 10; ++y)
    for (std::size_t x = 0; x < 20; ++x) {
      // The smaller image sits in the left half at its own coordinates: in row 0, x = 9 must match
      // the source pixel and x = 10 must have alpha 0.
      const std::uint8_t* p = iktest::pixelAt(canvas, 20, x, y);
      if (x < 10) {
        EXPECT_EQ(Bytes(p, p + 4), Bytes(iktest::pixelAt(small, 10, x, y), iktest::pixelAt(small, 10, x, y) + 4));
      } else {
        EXPECT_EQ(p[3], 0) << "outside the first frame is transparent";
      }
    }
}

TEST(IKImageEncoder, DelaysAsFractions) {
  struct Case {
    double seconds;
    std::uint16_t num, den;
  };
  // Long delays stop at 255/1, as 1000 seconds shows. Zero and 0.003, which is below 1/255 (about
  // 0.0039), both give 1/255. Between these ends the fraction comes out in lowest terms: 0.04 is
  // 4/100 and becomes 1/25, while 7/100 cannot be reduced.
  for (const Case& c :
       {Case{255, 255, 1}, Case{1000, 255, 1}, Case{0, 1, 255}, Case{0.003, 1, 255}, Case{1.0 / 3, 1, 3},
        Case{0.1, 1, 10}, Case{0.04, 1, 25}, Case{1.5, 3, 2}, Case{0.07, 7, 100}}) {
    // No expected pair contains a zero, so a call that left the outputs unwritten would fail.
    std::uint16_t num = 0, den = 0;
    IKDelayToFraction(c.seconds, &num, &den);
    EXPECT_EQ(std::make_pair(num, den), std::make_pair(c.num, c.den)) << c.seconds;
  }
}

TEST(IKImageEncoder, WebPStillOrMuxedWithDurationsRoundedToMilliseconds) {
  auto one = IKImageEncoder::encoderWithType(IKImageTypeWebP);
  one->setLossless(true);
  // One entry gives a still file even though it has a duration.
  one->addImage(iktest::bgraImage(3, 2, iktest::distinct(3, 2)), 0.1);
  auto still = one->encode();
  ASSERT_TRUE(still);
  WebPBitstreamFeatures features;
  ASSERT_EQ(WebPGetFeatures(still->bytes(), still->length(), &features), VP8_STATUS_OK);
  EXPECT_FALSE(features.has_animation);

  auto encoder = IKImageEncoder::encoderWithType(IKImageTypeWebP);
  encoder->setLoopCount(2);
  // The first value is 41.5 ms and has to come back as 41, not 42; the other two are whole
  // milliseconds.
  const double durations[] = {0.0415, 0.03, 0.07};
  // The three pictures are identical, and still three frames are expected: repeated pictures must
  // not be merged, or their durations would be lost.
  for (double d : durations) encoder->addImage(iktest::bgraImage(3, 2, iktest::distinct(3, 2)), d);
  auto animated = encoder->encode();
  ASSERT_TRUE(animated);
  // WebPData only points at the encoded bytes and the demuxer reads from them, so the encoded data
  // must stay alive until WebPDemuxDelete.
  WebPData webp{animated->bytes(), animated->length()};
  WebPDemuxer* demux = WebPDemux(&webp);
  ASSERT_TRUE(demux);
  EXPECT_EQ(WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT), 3u);
  EXPECT_EQ(WebPDemuxGetI(demux, WEBP_FF_LOOP_COUNT), 2u);
  WebPIterator it;
  std::vector<int> ms;
  // WebP counts frames from 1. The iterator is released before the demuxer it came from is
  // deleted, and if no frame is found ms stays empty and the last check fails.
  if (WebPDemuxGetFrame(demux, 1, &it)) {
    do ms.push_back(it.duration);
    while (WebPDemuxNextFrame(&it));
    WebPDemuxReleaseIterator(&it);
  }
  WebPDemuxDelete(demux);
  EXPECT_EQ(ms, (std::vector<int>{41, 30, 70}));
}

TEST(IKImageEncoder, EntriesFromFilesDataAndDecoders) {
  testkit::ScratchDirectory dir;
  const std::string path = dir.path() + "/frame.png";
  // Seed 4 goes to the file entry and seed 5 to the data entry, so the pixels read back also prove
  // the order of the frames.
  ASSERT_TRUE(ns::writeFile(path, iktest::pngOf(iktest::bgraBitmap(3, 2, iktest::distinct(3, 2, 4)))));
  auto encoder = IKImageEncoder::encoderWithType(IKImageTypePNG);
  encoder->addImageWithFile(path, 0.1);
  encoder->addImageWithData(iktest::pngOf(iktest::bgraBitmap(3, 2, iktest::distinct(3, 2, 5))), 0.1);
  const std::string out = dir.path() + "/out.png";
  // Stops the test if writing failed, since the next statement dereferences the contents of that
  // file.
  ASSERT_TRUE(encoder->encodeToFile(out));
  auto decoder = IKImageDecoder::decoderWithData(*ns::readFile(out), 1);
  ASSERT_TRUE(decoder);
  ASSERT_EQ(decoder->frameCount(), 2u);
  EXPECT_EQ(iktest::pixelsOf(decoder->frameAtIndex(0, true)->image->CGImage()), iktest::distinct(3, 2, 4));
  EXPECT_EQ(iktest::pixelsOf(decoder->frameAtIndex(1, true)->image->CGImage()), iktest::distinct(3, 2, 5));

  // Re-encoding a decoder's frames, as a GIF.
  auto gif = IKImageEncoder::encodeImageWithDecoder(decoder, IKImageTypeGIF, 1);
  ASSERT_TRUE(gif);
  EXPECT_EQ(cg::ImageSource::createWithData(*gif)->count(), 2u);
  // A null decoder gives no data, just as an encoder without entries does.
  EXPECT_FALSE(IKImageEncoder::encodeImageWithDecoder(nullptr, IKImageTypeGIF, 1));

  // The platform writes a file of its own from a file entry.
  auto jpeg = IKImageEncoder::encoderWithType(IKImageTypeJPEG);
  // The entry is a PNG file, so a JPEG signature in the output shows that the picture was encoded
  // anew and not copied.
  jpeg->addImageWithFile(path, 0);
  ASSERT_TRUE(jpeg->encodeToFile(dir.path() + "/out.jpg"));
  EXPECT_EQ(IKImageSniffType(*ns::readFile(dir.path() + "/out.jpg")), IKImageTypeJPEG);
  // The encoder has just written this entry successfully, so the refusal here comes from the empty
  // path alone.
  EXPECT_FALSE(jpeg->encodeToFile(""));
}

TEST(IKImageEncoder, DataRepresentation) {
  // Opaque pictures are stored as JPEG, pictures with alpha as PNG, turned upright.
  const Bytes px = iktest::distinct(4, 2);
  // In the BGRX layout the fourth byte is ignored, so the image counts as opaque whatever
  // distinct() puts there. The pixels are stored 4 x 2 with the orientation Right, which makes the
  // upright picture 2 x 4.
  auto opaque =
      ui::Image::imageWithCGImage(cg::Image::create(4, 2, 8, 32, 16, IKDeviceRGBColorSpace(), cg::BitmapLayoutBGRX,
                                                    cg::DataProvider::create(ns::Data(px.data(), px.size()))),
                                  1, ui::ImageOrientation::Right);
  // Confirms the premise of the JPEG check: with alpha the same call would be expected to give
  // PNG.
  ASSERT_FALSE(cg::hasAlpha(opaque->CGImage()->bitmapInfo()));
  auto jpeg = ik_imageDataRepresentation(opaque);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(IKImageSniffType(*jpeg), IKImageTypeJPEG);
  auto upright = ui::Image::imageWithData(*jpeg);
  // The CGImage has the stored size, without any orientation applied. Finding 2 x 4 there shows
  // that the pixels themselves were turned and not just tagged.
  EXPECT_EQ(std::make_pair(upright->CGImage()->width(), upright->CGImage()->height()), std::make_pair(2ul, 4ul));
  auto png = ik_imageDataRepresentation(iktest::bgraImage(4, 2, iktest::solid(4, 2, 0, 0, 60, 128)));
  ASSERT_TRUE(png);
  EXPECT_EQ(IKImageSniffType(*png), IKImageTypePNG);

  // An animation is stored as its own data.
  auto webp = IKImageEncoder::encoderWithType(IKImageTypeWebP);
  webp->addImage(iktest::bgraImage(3, 2, iktest::distinct(3, 2)), 0.1);
  webp->addImage(iktest::bgraImage(3, 2, iktest::distinct(3, 2, 1)), 0.1);
  const ns::Data webpData = *webp->encode();
  auto animated = IKImage::imageWithData(webpData);
  ASSERT_TRUE(animated);
  // Equality with the input means the WebP was handed through, so both frames survive and nothing
  // is compressed a second time.
  EXPECT_EQ(ik_imageDataRepresentation(animated), webpData);
  EXPECT_FALSE(ik_imageDataRepresentation(nullptr));
}

TEST(IKImageEncoder, SavingToTheAlbumWritesAFileOfTheDevice) {
  // Declared first and so destroyed last, after the saved files have been read back.
  testkit::TempDevice device;
  auto webp = IKImageEncoder::encoderWithType(IKImageTypeWebP);
  // An alpha of 200 makes the frames translucent, which decides the format this animation is saved
  // in.
  webp->addImage(iktest::bgraImage(3, 2, iktest::solid(3, 2, 0, 0, 200, 200)), 0.1);
  webp->addImage(iktest::bgraImage(3, 2, iktest::solid(3, 2, 0, 0, 100, 200)), 0.1);
  auto animated = IKImage::imageWithData(*webp->encode());
  ASSERT_TRUE(animated);
  auto gifImage = IKImage::imageWithData(iktest::gifOf(
      {iktest::bgraBitmap(3, 2, iktest::distinct(3, 2)), iktest::bgraBitmap(3, 2, iktest::distinct(3, 2, 1))},
      {0.1, 0.1}));
  ASSERT_TRUE(gifImage);

  // Each completion adds an entry, an empty one if there is no URL, so the size counts finished
  // saves.
  std::vector<std::optional<ns::URL>> urls;
  bool onMain = true;
  for (const ui::ImagePtr& image : std::vector<ui::ImagePtr>{animated, gifImage}) {
    // Noted before the save starts, so a completion that arrives at once still counts as progress.
    const std::size_t before = urls.size();
    // The block refers to locals of this test, so the wait below must see it run before the loop
    // moves on.
    ik_saveToAlbumWithCompletionBlock(image, [&](const std::optional<ns::URL>& url, const std::optional<ns::Error>& e) {
      // Once a single call comes from another thread, onMain stays false for the rest of the test.
      onMain = onMain && dispatch::isMainThread();
      EXPECT_FALSE(e);
      urls.push_back(url);
    });
    // Completions are expected on the main thread, so the test turns the main run loop instead of
    // blocking it. The 30 seconds merely bound a save that does not finish.
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return urls.size() > before; }, std::chrono::seconds(30)));
  }
  EXPECT_TRUE(onMain);
  // WebP is no album format: it becomes PNG (it has alpha); GIF is kept as it is.
  ASSERT_TRUE(urls[0] && urls[1]);
  const std::string first = *urls[0]->path(), second = *urls[1]->path();
  EXPECT_EQ(ns::path::deletingLastPathComponent(first), ui::PhotoAlbum::albumPath());
  EXPECT_EQ(IKImageSniffType(*ns::readFile(first)), IKImageTypePNG);
  // The saved GIF equals the image's original animated data byte for byte, so frames and delays
  // are untouched.
  EXPECT_EQ(*ns::readFile(second), gifImage->animatedImageData());
  EXPECT_NE(first, second);

  // Calls the album directly, where a refusal is reported through the error argument and not
  // through a completion block.
  ns::Error error;
  EXPECT_FALSE(ui::PhotoAlbum::writeImageData(ns::Data::fromString("these bytes are no picture"), &error));
  EXPECT_EQ(error.code(), ui::AssetsLibraryWriteInvalidDataError);
}

}  // namespace
