/*
 * Checks the picture functions by feeding them small bitmaps with known pixels and reading the
 * result back. The iktest helpers hold pixels as premultiplied blue, green, red, alpha, so within
 * a pixel index 0 is blue, 2 is red and 3 is alpha. Sizes and rectangles given to the functions
 * are in points while the bytes are in pixels, and the image's scale links the two. Expected
 * values are worked out by hand or by a plain reference such as referenceBlur. Refused input shows
 * up as a null image, and the last test also reads the log line through consoleDuring.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "PictureSupport.h"
#include "cg/ImageContext.h"
#include "imagekit/image/IKWebImage.h"
#include "ns/ConsoleLog.h"
#include "testkit/TempDevice.h"

namespace {

using iktest::Bytes;
using iktest::pixelAt;
using ui::ViewContentMode;

// The bounding box, in pixels, of the pixels with any alpha.
cg::Rect coveredPixels(const ui::ImagePtr& image) {
  const cg::ImageRef& bitmap = image->CGImage();
  const Bytes px = iktest::pixelsOf(bitmap);
  // The minimums start at SIZE_MAX so that the first counted pixel replaces them. If minX still
  // holds that value after the loops, no pixel counted and the result is the zero rectangle. A
  // pixel needs an alpha of at least 128 to count, which keeps faint antialiased edges from
  // widening the box.
  std::size_t minX = SIZE_MAX, minY = SIZE_MAX, maxX = 0, maxY = 0;
  for (std::size_t y = 0; y < bitmap->height(); ++y)
    for (std::size_t x = 0; x < bitmap->width(); ++x)
      if (pixelAt(px, bitmap->width(), x, y)[3] > 127) {
        minX = std::min(minX, x), minY = std::min(minY, y), maxX = std::max(maxX, x), maxY = std::max(maxY, y);
      }
  if (minX == SIZE_MAX) return cg::Rect::zero();
  // Both end pixels belong to the box, hence the + 1: columns 30 to 69 give a width of 40.
  return cg::Rect(double(minX), double(minY), double(maxX - minX + 1), double(maxY - minY + 1));
}

// Lines written to the console log while `fn` runs.
std::string consoleDuring(const std::function<void()>& fn) {
  // The pipe is read only after `fn` has returned, so what `fn` logs must fit in the pipe's
  // buffer; a longer text would block the writer.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const int previous = ns::setConsoleLogDescriptor(fds[1]);
  fn();
  // Putting the previous descriptor back first takes the logger off the pipe before its write end
  // closes. That close has to come before the read loop, because read reports the end of the text
  // only when no write end is open; otherwise the loop would wait forever.
  ns::setConsoleLogDescriptor(previous);
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  // A read may return just part of the text, so pieces are appended until read gives 0 at the end
  // or -1 on an error.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
  ::close(fds[0]);
  return text;
}

// Frames with different delays become a list of equally long ones, each source frame repeated in
// proportion to its delay. Delays of 4 and 6 hundredths share the divisor 2, so red appears 2
// times and blue 3 times: 5 entries over 0.1 s.
TEST(IKWebImageSmallGIF, FramesRepeatedByWeight) {
  auto a = iktest::bgraBitmap(2, 2, iktest::solid(2, 2, 0, 0, 255, 255));
  auto b = iktest::bgraBitmap(2, 2, iktest::solid(2, 2, 255, 0, 0, 255));
  auto animated = ik_imageWithSmallGIFData(iktest::gifOf({a, b}, {0.04, 0.06}), 2);
  ASSERT_TRUE(animated);
  ASSERT_EQ(animated->images().size(), 5u);
  EXPECT_NEAR(animated->duration(), 0.1, 1e-9);
  // Pointers are compared here: the repeats of a frame are the same image object, not equal
  // copies. Entries 0 and 1 are red, 2 to 4 blue.
  EXPECT_EQ(animated->images()[0], animated->images()[1]);
  EXPECT_EQ(animated->images()[2], animated->images()[4]);
  EXPECT_EQ(animated->images()[2]->scale(), 2);
  const Bytes blue = iktest::pixelsOf(animated->images()[3]->CGImage());  // GIF keeps fewer bits of colour
  EXPECT_GT(blue[0], 240);
  EXPECT_EQ(blue[2], 0);

  // 0.01 s counts as 0.1 s: weights 5 and 3.
  auto fast = ik_imageWithSmallGIFData(iktest::gifOf({a, b}, {0.01, 0.06}), 1);
  // The delays count as 10 and 6 hundredths, again with the divisor 2, which gives 5 + 3 = 8
  // entries and 0.10 + 0.06 = 0.16 s.
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->images().size(), 8u);
  EXPECT_NEAR(fast->duration(), 0.16, 1e-9);

  // A GIF with one frame gives a plain image with an empty frame list, still at the requested
  // scale, and data that is no GIF gives null.
  auto still = ik_imageWithSmallGIFData(iktest::gifOf({a}, {0.1}), 3);
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->images().empty());
  EXPECT_EQ(still->scale(), 3);
  EXPECT_FALSE(ik_imageWithSmallGIFData(ns::Data::fromString("not a gif at all, no"), 1));
}

// The pictures have scale 1, so points and pixels coincide, and one solid colour makes the covered
// box show where the picture landed.
TEST(IKWebImage, ContentModesPlaceThePicture) {
  auto picture = iktest::bgraImage(200, 100, iktest::solid(200, 100, 0, 0, 255, 255));
  struct Case {
    ViewContentMode mode;
    cg::Rect covered;  // of a 100 x 100 canvas
  };
  using M = ViewContentMode;
  // Aspect fit scales 200 x 100 by 0.5 to 100 x 50 and centres it, so y starts at (100 - 50) / 2 =
  // 25. Aspect fill scales by 1 and lets 50 columns fall off on either side. Redraw and a value
  // outside the named modes, 42, also cover the whole canvas.
  for (const Case& c : {
           Case{M::ScaleToFill, {0, 0, 100, 100}},
           Case{M::ScaleAspectFit, {0, 25, 100, 50}},
           Case{M::ScaleAspectFill, {0, 0, 100, 100}},
           Case{M::Redraw, {0, 0, 100, 100}},
           Case{static_cast<M>(42), {0, 0, 100, 100}},
       }) {
    auto out = ik_imageByResizeToSize(picture, {100, 100}, c.mode);
    ASSERT_TRUE(out);
    EXPECT_EQ(coveredPixels(out), c.covered) << int(c.mode);
  }
  // A 40 x 20 picture keeps its size in the other modes.
  auto small = iktest::bgraImage(40, 20, iktest::solid(40, 20, 0, 0, 255, 255));
  // y counts downwards from the top. Centring gives x = (100 - 40) / 2 = 30 and y = (100 - 20) / 2
  // = 40, while the far edges give x = 100 - 40 = 60 and y = 100 - 20 = 80.
  for (const Case& c : {
           Case{M::Center, {30, 40, 40, 20}},
           Case{M::Top, {30, 0, 40, 20}},
           Case{M::Bottom, {30, 80, 40, 20}},
           Case{M::Left, {0, 40, 40, 20}},
           Case{M::Right, {60, 40, 40, 20}},
           Case{M::TopLeft, {0, 0, 40, 20}},
           Case{M::TopRight, {60, 0, 40, 20}},
           Case{M::BottomLeft, {0, 80, 40, 20}},
           Case{M::BottomRight, {60, 80, 40, 20}},
       }) {
    auto out = ik_imageByResizeToSize(small, {100, 100}, c.mode);
    ASSERT_TRUE(out);
    EXPECT_EQ(coveredPixels(out), c.covered) << int(c.mode);
  }
  // Aspect fill of the wide picture overflows left and right: its middle shows.
  auto halves = iktest::bgraImage(4, 2, Bytes{0, 0, 255, 255, 0, 0, 255, 255, 255, 0, 0, 255, 255, 0, 0, 255,
                                              0, 0, 255, 255, 0, 0, 255, 255, 255, 0, 0, 255, 255, 0, 0, 255});
  // The fill scale is the larger of 2/4 and 2/2, so the picture stays 4 wide and starts at x = -1.
  // Source columns 1 (red) and 2 (blue) are the ones left on the canvas.
  auto filled = ik_imageByResizeToSize(halves, {2, 2}, M::ScaleAspectFill);
  const Bytes px = iktest::pixelsOf(filled->CGImage());
  EXPECT_EQ(pixelAt(px, 2, 0, 0)[2], 255);
  EXPECT_EQ(pixelAt(px, 2, 1, 0)[0], 255);

  // Clipping keeps the drawing inside the rectangle.
  auto clipped = ik_imageWithSize(
      {100, 100}, [&](cg::Context&) { ik_drawInRect(picture, cg::Rect(0, 0, 50, 100), M::ScaleAspectFill, true); });
  ASSERT_TRUE(clipped);
}

TEST(IKWebImage, SizesOfResizeCropInsetAndRotation) {
  auto image = iktest::bgraImage(200, 100, iktest::distinct(200, 100), 2);  // 100 x 50 points
  EXPECT_EQ(ik_imageByResizeToSize(image, {30, 20})->size(), (cg::Size{30, 20}));
  EXPECT_EQ(ik_imageByResizeToSize(image, {30, 20})->scale(), 2);
  // A zero or negative side is refused, also in a mode that doesn't scale.
  EXPECT_FALSE(ik_imageByResizeToSize(image, {0, 20}));
  EXPECT_FALSE(ik_imageByResizeToSize(image, {30, -1}, ViewContentMode::Center));

  // The rectangle is in points and doubles at scale 2: the crop starts at pixel (20, 10) and is 40
  // pixels wide. Its first byte is therefore compared with source pixel (20, 10).
  auto crop = ik_imageByCropToRect(image, cg::Rect(10, 5, 20, 10));
  ASSERT_TRUE(crop);
  EXPECT_EQ(crop->size(), (cg::Size{20, 10}));
  EXPECT_EQ(crop->CGImage()->width(), 40u);
  EXPECT_EQ(iktest::pixelsOf(crop->CGImage())[0], pixelAt(iktest::distinct(200, 100), 200, 20, 10)[0]);
  EXPECT_FALSE(ik_imageByCropToRect(image, cg::Rect(10, 5, 0, 10)));

  // Insets shrink the image by the sum of opposite edges: 100 - 10 - 10 = 80 by 50 - 5 - 5 = 40.
  // In the next case 51 + 50 exceeds the width of 100, so nothing is left and the result is null.
  EXPECT_EQ(ik_imageByInsetEdge(image, {5, 10, 5, 10}, nullptr)->size(), (cg::Size{80, 40}));
  EXPECT_FALSE(ik_imageByInsetEdge(image, {0, 51, 0, 50}, nullptr));
  // Negative insets enlarge the canvas: 100 + 20 = 120 by 50 + 20 = 70 points. The frame is 10
  // points or 20 pixels wide, so pixel (5, 5) lies in the green and pixel (20, 20) is the first
  // pixel of the source.
  auto padded = ik_imageByInsetEdge(image, {-10, -10, -10, -10}, ui::Color::greenColor());
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->size(), (cg::Size{120, 70}));
  const Bytes px = iktest::pixelsOf(padded->CGImage());
  const std::size_t w = padded->CGImage()->width();
  EXPECT_EQ(Bytes(pixelAt(px, w, 5, 5), pixelAt(px, w, 5, 5) + 4), (Bytes{0, 255, 0, 255})) << "the frame";
  const Bytes source = iktest::distinct(200, 100);
  EXPECT_EQ(Bytes(pixelAt(px, w, 20, 20), pixelAt(px, w, 20, 20) + 4), Bytes(source.begin(), source.begin() + 4));

  auto plain = iktest::bgraImage(100, 50, iktest::distinct(100, 50));
  auto left = ik_imageByRotateLeft90(plain);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), (cg::Size{50, 100}));
  EXPECT_EQ(ik_imageByRotateRight90(plain)->size(), (cg::Size{50, 100}));
  // Without fitting, the canvas keeps its size. Turned by 45 degrees, the 100 x 50 picture reaches
  // (50 + 25) / 1.414 = 53 to either side of the centre, so it spans the full 100 columns and its
  // ends are cut.
  auto unfitted = ik_imageByRotate(plain, std::numbers::pi / 4, false);
  EXPECT_EQ(unfitted->size(), (cg::Size{100, 50}));
  EXPECT_EQ(coveredPixels(unfitted).size.width, 100) << "corners cut";
  EXPECT_EQ(iktest::pixelsOf(unfitted->CGImage())[3], 0) << "the top left corner is outside the turned picture";
}

TEST(IKWebImage, TurnsAndMirrorsMovePixels) {
  // 3 x 2, all pixels different.
  const Bytes src = iktest::distinct(3, 2);
  // Different pixels matter here: with repeated colours a wrongly placed pixel could pass
  // unnoticed.
  auto image = iktest::bgraImage(3, 2, src, 1, ui::ImageOrientation::Up);
  auto pixel = [](const Bytes& px, std::size_t w, std::size_t x, std::size_t y) {
    return Bytes(pixelAt(px, w, x, y), pixelAt(px, w, x, y) + 4);
  };
  // Each case pairs an operation with the width of its result, which pixelAt needs to find a row,
  // and with the mapping of coordinates. Quarter turns swap the sides, so their width is 2.
  struct Case {
    ui::ImagePtr (*op)(const ui::ImagePtr&);
    std::size_t w;
    // Where source pixel (x, y) lands.
    std::pair<std::size_t, std::size_t> (*to)(std::size_t x, std::size_t y);
  };
  for (const Case& c : {
           Case{ik_imageByFlipHorizontal, 3, [](std::size_t x, std::size_t y) { return std::make_pair(2 - x, y); }},
           Case{ik_imageByFlipVertical, 3, [](std::size_t x, std::size_t y) { return std::make_pair(x, 1 - y); }},
           Case{ik_imageByRotate180, 3, [](std::size_t x, std::size_t y) { return std::make_pair(2 - x, 1 - y); }},
           Case{ik_imageByRotateLeft90, 2, [](std::size_t x, std::size_t y) { return std::make_pair(y, 2 - x); }},
           Case{ik_imageByRotateRight90, 2, [](std::size_t x, std::size_t y) { return std::make_pair(1 - y, x); }},
       }) {
    auto out = c.op(image);
    ASSERT_TRUE(out);
    const Bytes px = iktest::pixelsOf(out->CGImage());
    for (std::size_t y = 0; y < 2; ++y)
      for (std::size_t x = 0; x < 3; ++x) {
        // For example, the left turn sends the top right pixel (2, 0) to (0, 2 - 2) = (0, 0), and
        // the right turn sends the top left pixel (0, 0) to (1, 0).
        const auto [tx, ty] = c.to(x, y);
        EXPECT_EQ(pixel(px, c.w, tx, ty), pixel(src, 3, x, y)) << x << "," << y;
      }
  }
}

TEST(IKWebImage, ColourTintAndCorners) {
  // The device must exist before the first image is made and stay alive for the test, since the
  // pixel counts below rely on its scale: 1 x 1 point gives 2 x 2 pixels.
  testkit::TempDevice device;  // the colour images take the screen's scale, 2
  auto dot = ik_imageWithColor(ui::Color::redColor());
  ASSERT_TRUE(dot);
  EXPECT_EQ(dot->size(), (cg::Size{1, 1}));
  EXPECT_EQ(iktest::pixelsOf(dot->CGImage()), iktest::solid(2, 2, 0, 0, 255, 255));
  // A null colour, a zero side and a null drawing function are each refused with a null image.
  EXPECT_FALSE(ik_imageWithColor(nullptr, {2, 2}));
  EXPECT_FALSE(ik_imageWithColor(ui::Color::redColor(), {0, 2}));
  EXPECT_FALSE(ik_imageWithSize({2, 2}, nullptr));
  auto drawn = ik_imageWithSize({2, 1}, [](cg::Context& c) {
    c.setFillColor(cg::Color::rgb(0, 0, 1));
    c.fillRect(cg::Rect(0, 0, 1, 1));  // y down: the left point
  });
  // 2 x 1 points are 4 x 2 pixels. The fill covers columns 0 and 1, so column 3 stays transparent.
  const Bytes drawnPx = iktest::pixelsOf(drawn->CGImage());
  EXPECT_EQ(pixelAt(drawnPx, 4, 0, 0)[0], 255);
  EXPECT_EQ(pixelAt(drawnPx, 4, 3, 0)[3], 0);

  // Tint keeps the receiver's alpha.
  Bytes shape = iktest::solid(2, 1, 0, 0, 0, 0);
  // The second pixel is a premultiplied grey at alpha 128. Tinted blue it becomes 128, 0, 0, 128:
  // full blue multiplied by the kept alpha, with none of the grey left.
  shape[4] = shape[5] = shape[6] = 50, shape[7] = 128;
  auto tinted = ik_imageByTintColor(iktest::bgraImage(2, 1, shape), ui::Color::blueColor());
  const Bytes tintPx = iktest::pixelsOf(tinted->CGImage());
  EXPECT_EQ(pixelAt(tintPx, 2, 0, 0)[3], 0);
  EXPECT_EQ(Bytes(pixelAt(tintPx, 2, 1, 0), pixelAt(tintPx, 2, 1, 0) + 4), (Bytes{128, 0, 0, 128}));
  EXPECT_TRUE(ik_hasAlphaChannel(tinted));

  auto square = iktest::bgraImage(40, 40, iktest::solid(40, 40, 0, 0, 255, 255));
  // Radius 10 with a border of 2: pixel (0, 0) falls outside the curve, (20, 2) lies on the top
  // border away from the corners, and (20, 20) keeps the red of the picture.
  auto rounded = ik_imageByRoundCornerRadius(square, 10, 2, ui::Color::blueColor());
  ASSERT_TRUE(rounded);
  const Bytes px = iktest::pixelsOf(rounded->CGImage());
  EXPECT_EQ(pixelAt(px, 40, 0, 0)[3], 0) << "a rounded corner";
  EXPECT_EQ(Bytes(pixelAt(px, 40, 20, 20), pixelAt(px, 40, 20, 20) + 4), (Bytes{0, 0, 255, 255}));
  EXPECT_EQ(Bytes(pixelAt(px, 40, 20, 2), pixelAt(px, 40, 20, 2) + 4), (Bytes{255, 0, 0, 255})) << "the border";
  // Only the top left corner.
  auto one = ik_imageByRoundCornerRadius(square, 10, cg::RectCornerTopLeft, 0, nullptr, cg::LineJoin::Round);
  const Bytes onePx = iktest::pixelsOf(one->CGImage());
  EXPECT_EQ(pixelAt(onePx, 40, 0, 0)[3], 0);
  EXPECT_EQ(pixelAt(onePx, 40, 39, 0)[3], 255);
  EXPECT_EQ(pixelAt(onePx, 40, 0, 39)[3], 255);
  // A border of half the side leaves nothing.
  auto gone = ik_imageByRoundCornerRadius(square, 5, 20, ui::Color::blueColor());
  // The result is an empty canvas of the original size, not null.
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->size(), (cg::Size{40, 40}));
  EXPECT_EQ(coveredPixels(gone), cg::Rect::zero());
}

// The box passes of the blur, written plainly: every channel the rounded mean of the box
// around it, edges repeated.
Bytes referenceBlur(const Bytes& src, std::size_t w, std::size_t h, int box, int passes) {
  Bytes a = src, b(src.size());
  // `box` must be odd for the window to match the divisor: 3 gives r = 1 and the offsets -1 to 1,
  // 3 x 3 = 9 pixels. Each pass reads `a` and writes `b`, so a pixel already averaged can't leak
  // into its neighbours.
  const int r = box / 2;
  for (int p = 0; p < passes; ++p) {
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x)
        for (int c = 0; c < 4; ++c) {
          std::uint32_t sum = 0;
          for (int dy = -r; dy <= r; ++dy)
            for (int dx = -r; dx <= r; ++dx) {
              // The coordinates become signed before the offset is added, as x - r goes below zero
              // at the left edge. Clamping then reuses the nearest edge pixel.
              const auto sx = std::clamp<long>(long(x) + dx, 0, long(w) - 1);
              const auto sy = std::clamp<long>(long(y) + dy, 0, long(h) - 1);
              sum += a[(std::size_t(sy) * w + std::size_t(sx)) * 4 + c];
            }
          const std::uint32_t area = std::uint32_t(box * box);
          // Adding half the area rounds to nearest: with an area of 9, a sum of 40 gives 44 / 9 =
          // 4 and a sum of 41 gives 45 / 9 = 5.
          b[(y * w + x) * 4 + c] = static_cast<std::uint8_t>((sum + area / 2) / area);
        }
    // After the swap `a` holds the newest pass, so it is the result for any number of passes; with
    // none it is the untouched source.
    std::swap(a, b);
  }
  return a;
}

TEST(IKWebImageBlur, BoxSizeAndPassesFollowTheRadiusInPixels) {
  const std::size_t w = 9, h = 7;
  Bytes src(w * h * 4);
  // Taking each colour modulo a + 1 keeps it at or below the pixel's alpha, as premultiplied
  // pixels require. Alpha mixes 255 with values from 91 to 152, so that channel is blurred too.
  for (std::size_t i = 0; i < w * h; ++i) {
    const std::uint8_t a = static_cast<std::uint8_t>(i % 3 == 0 ? 255 : 90 + i);
    src[i * 4] = static_cast<std::uint8_t>((i * 37) % (a + 1));
    src[i * 4 + 1] = static_cast<std::uint8_t>((i * 101) % (a + 1));
    src[i * 4 + 2] = static_cast<std::uint8_t>((i * 13) % (a + 1));
    src[i * 4 + 3] = a;
  }
  struct Case {
    double radius, scale;
    int box, passes;
  };
  // What counts is radius times scale: radius 1 at scale 2 and radius 2 at scale 1 are both 2
  // pixels and expect the same box and passes. Small radii change the number of passes, larger
  // ones the box: 5 and 6 pixels use 5, and 8 pixels use 7.
  for (const Case& c : {Case{0.2, 1, 3, 1}, Case{0.5, 1, 3, 2}, Case{1, 1, 3, 2}, Case{1, 2, 3, 3}, Case{2, 1, 3, 3},
                        Case{5, 1, 5, 3}, Case{3, 2, 5, 3}, Case{4, 2, 7, 3}}) {
    auto image = iktest::bgraImage(w, h, src, c.scale);
    auto blurred = ik_imageByBlurRadius(image, c.radius, nullptr, cg::BlendMode::Normal, 1, nullptr);
    ASSERT_TRUE(blurred);
    EXPECT_EQ(blurred->scale(), c.scale) << "keeps the receiver's scale";
    // The match is exact to the byte, so rounding has to happen after each pass and not once at
    // the end.
    EXPECT_EQ(iktest::pixelsOf(blurred->CGImage()), referenceBlur(src, w, h, c.box, c.passes))
        << "radius " << c.radius << " at scale " << c.scale;
  }
  // Nothing to do: the receiver's pixels as a new image at its scale.
  auto same = ik_imageByBlurRadius(iktest::bgraImage(w, h, src, 2), 0, nullptr, cg::BlendMode::Normal, 1, nullptr);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->scale(), 2);
  EXPECT_EQ(iktest::pixelsOf(same->CGImage()), src);
}

TEST(IKWebImageBlur, GreyscaleAndSaturationInFixedPoint) {
  Bytes src = iktest::distinct(4, 2);
  src[4 * 5 + 0] = 40, src[4 * 5 + 1] = 100, src[4 * 5 + 2] = 70, src[4 * 5 + 3] = 128;  // premultiplied
  auto image = iktest::bgraImage(4, 2, src, 2, ui::ImageOrientation::Down);
  auto grey = ik_imageByGrayscale(image);
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->scale(), 2);
  EXPECT_EQ(grey->imageOrientation(), ui::ImageOrientation::Down);
  const Bytes greyPx = iktest::pixelsOf(grey->CGImage());
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint8_t* s = &src[i * 4];
    // The weights add up to 255 and are divided by 256, with the fraction dropped. Pixel 5 gives
    // (18 * 40 + 183 * 100 + 54 * 70) / 256 = 22800 / 256 = 89. Alpha is carried over.
    const int l = (18 * s[0] + 183 * s[1] + 54 * s[2]) / 256;
    EXPECT_EQ(Bytes(&greyPx[i * 4], &greyPx[i * 4] + 4),
              (Bytes{std::uint8_t(l), std::uint8_t(l), std::uint8_t(l), s[3]}))
        << i;
  }

  // A saturation of 1.8, against the matrix worked out by hand (rows blue, green, red).
  const double f = 1.8;
  // Indexed as m[in][out]. At f = 1 the matrix is practically the identity, and at f = 0 each
  // output is the same weighted grey.
  const double m[3][3] = {{0.0722 + 0.9278 * f, 0.0722 - 0.0722 * f, 0.0722 - 0.0722 * f},
                          {0.7152 - 0.7152 * f, 0.7152 + 0.2848 * f, 0.7152 - 0.7152 * f},
                          {0.2126 - 0.2126 * f, 0.2126 - 0.2126 * f, 0.2126 + 0.7873 * f}};
  auto vivid = ik_imageByBlurRadius(image, 0, nullptr, cg::BlendMode::Normal, f, nullptr);
  ASSERT_TRUE(vivid);
  const Bytes vividPx = iktest::pixelsOf(vivid->CGImage());
  for (std::size_t i = 0; i < 8; ++i) {
    for (int out = 0; out < 3; ++out) {
      long sum = 0;
      // Each factor is rounded to a 256th before use, which decides the last bit of the result.
      // For green in pixel 5 the factors are -15, 314 and -44: (-600 + 31400 - 3080) / 256 = 108.
      // The division drops the fraction, and the clamp catches sums below 0 or above 255.
      for (int in = 0; in < 3; ++in) sum += src[i * 4 + in] * std::lround(static_cast<float>(m[in][out] * 256));
      const long expected = std::clamp(sum / 256, 0L, 255L);
      EXPECT_EQ(vividPx[i * 4 + out], expected) << "pixel " << i << " channel " << out;
    }
    EXPECT_EQ(vividPx[i * 4 + 3], src[i * 4 + 3]);
  }
}

TEST(IKWebImageBlur, TintMaskAndPresets) {
  const Bytes src = iktest::solid(8, 8, 0, 0, 200, 255);
  auto image = iktest::bgraImage(8, 8, src, 2);
  // A tint is drawn over the effect in the receiver's size and scale.
  auto tinted = ik_imageByBlurRadius(image, 1, ui::Color::colorWithWhite(1, 0.5), cg::BlendMode::Normal, 1, nullptr);
  ASSERT_TRUE(tinted);
  EXPECT_EQ(tinted->scale(), 2);
  EXPECT_EQ(tinted->size(), (cg::Size{4, 4}));
  const Bytes tintedPx = iktest::pixelsOf(tinted->CGImage());
  const std::uint8_t* p = tintedPx.data();
  // Blurring one solid colour leaves it as it was, so only the tint shows: half white over blue 0
  // gives 127.5, and over red 200 gives 100 + 127.5 = 227.5. The tolerance of 1 absorbs the
  // rounding.
  EXPECT_NEAR(p[0], 128, 1);
  EXPECT_NEAR(p[2], 228, 1);

  // Through a mask that is opaque on its left half only: the effect shows there, the
  // receiver elsewhere.
  Bytes maskPx = iktest::solid(8, 8, 0, 0, 0, 0);
  // Only the mask's alpha is set, in columns 0 to 3; its colours stay 0. Column 1 must then show
  // the blue tint and column 6 the original red of 200.
  for (std::size_t y = 0; y < 8; ++y)
    for (std::size_t x = 0; x < 4; ++x) maskPx[(y * 8 + x) * 4 + 3] = 255;
  auto masked =
      ik_imageByBlurRadius(image, 0, ui::Color::blueColor(), cg::BlendMode::Normal, 0, iktest::bgraImage(8, 8, maskPx));
  ASSERT_TRUE(masked);
  const Bytes maskedPx = iktest::pixelsOf(masked->CGImage());
  EXPECT_EQ(Bytes(pixelAt(maskedPx, 8, 1, 4), pixelAt(maskedPx, 8, 1, 4) + 4), (Bytes{255, 0, 0, 255}));
  EXPECT_EQ(Bytes(pixelAt(maskedPx, 8, 6, 4), pixelAt(maskedPx, 8, 6, 4) + 4), (Bytes{0, 0, 200, 255}));

  // The presets share one signature, so they can be looped over as function pointers; only a
  // non-null result and an unchanged size are checked.
  for (auto preset : {ik_imageByBlurSoft, ik_imageByBlurLight, ik_imageByBlurExtraLight, ik_imageByBlurDark}) {
    auto out = preset(image);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), image->size());
  }
  auto withTint = ik_imageByBlurWithTint(image, ui::Color::colorWithWhite(0, 1));
  ASSERT_TRUE(withTint);
  // Black at 0.6 over the same blur without the tint.
  const Bytes plainPx =
      iktest::pixelsOf(ik_imageByBlurRadius(image, 20, nullptr, cg::BlendMode::Normal, -1, nullptr)->CGImage());
  // Black adds no colour, so 1 - 0.6 = 0.4 of the untinted value is expected.
  EXPECT_NEAR(iktest::pixelsOf(withTint->CGImage())[2], 0.4 * plainPx[2], 1.5);
}

TEST(IKWebImageBlur, RefusalsAreLogged) {
  auto tiny = iktest::bgraImage(1, 1, iktest::solid(1, 1, 0, 0, 0, 255), 2);  // half a point
  // The size limit is checked in points: one pixel at scale 2 is 0.5 x 0.5 and falls below 1. The
  // searched text stops after "<UIImage: " because the rest of the description isn't part of the
  // expectation.
  std::string log = consoleDuring([&] { EXPECT_FALSE(ik_imageByGrayscale(tiny)); });
  EXPECT_NE(log.find("UIImage+IKAdd error: invalid size: (0.50 x 0.50). Both dimensions must be >= 1: <UIImage: "),
            std::string::npos)
      << log;
  // An image without a bitmap behind it. Used as the mask it makes the whole call fail, although
  // the receiver itself is valid.
  auto noBitmap =
      std::make_shared<const ui::Image>(nullptr, 1, ui::ImageOrientation::Up, std::vector<ui::ImagePtr>(), 0);
  auto image = iktest::bgraImage(4, 4, iktest::solid(4, 4, 0, 0, 0, 255));
  log =
      consoleDuring([&] { EXPECT_FALSE(ik_imageByBlurRadius(image, 1, nullptr, cg::BlendMode::Normal, 1, noBitmap)); });
  EXPECT_NE(log.find("UIImage+IKAdd error: effectMaskImage must be backed by a CGImage: <UIImage: "), std::string::npos)
      << log;
}

}  // namespace
