/*
 * Runs small painted pictures through the encoding, decoding and lookup of ui::Image and checks
 * what comes back. halves() supplies the source picture for most tests, and redBlue() reads single
 * pixels, so orientation is judged by where colours land. Images that carry an orientation are
 * encoded to PNG and decoded again, which turns the orientation into plain pixel positions. The
 * lookup tests create a TempDevice first, add encoded files to it, and then ask for them by name.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cg/Context.h"
#include "cg/ImageDestination.h"
#include "cg/ImageProperties.h"
#include "ns/FileManager.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/TempDevice.h"
#include "ui/Color.h"
#include "ui/Image.h"

namespace {

using ui::Image;
using ui::ImageOrientation;

// A 4 x 2 picture: its left half red, its right half blue.
cg::ImageRef halves() {
  auto ctx = cg::Context::createBitmap(nullptr, 4, 2, 8, 0, cg::BitmapLayoutBGRAPremultiplied);
  ctx->setFillColor(cg::Color::rgb(1, 0, 0));
  // Both rectangles span the full height, so the picture is the same whichever way the y axis
  // runs.
  ctx->fillRect(cg::Rect(0, 0, 2, 2));
  ctx->setFillColor(cg::Color::rgb(0, 0, 1));
  ctx->fillRect(cg::Rect(2, 0, 2, 2));
  return ctx->makeImage();
}

// Red and blue of pixel (x, y), straight from a BGRA bitmap.
std::pair<int, int> redBlue(const cg::ImageRef& image, int x, int y) {
  std::vector<std::uint8_t> px(image->width() * image->height() * 4);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. After a failed copy the test carries on with whatever the buffer holds.
  EXPECT_TRUE(image->copyPixels(cg::BitmapLayoutBGRAPremultiplied, px.data(), image->width() * 4));
  // Rows are packed with no padding. In a picture 2 wide, pixel (1, 3) starts at byte (3 * 2 + 1)
  // * 4 = 28.
  const std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * image->width() + x) * 4;
  return {p[2], p[0]};
}

TEST(Image, EncodesUprightAndDecodesWhatItWrote) {
  auto turned = Image::imageWithCGImage(halves(), 1, ImageOrientation::Right);  // shown 2 x 4
  auto png = ui::imagePNGRepresentation(turned);
  ASSERT_TRUE(png);
  auto back = Image::imageWithData(*png);
  ASSERT_TRUE(back);
  // The turn is now in the pixels themselves: the orientation is Up and the 4 x 2 bitmap has
  // become 2 x 4.
  EXPECT_EQ(back->imageOrientation(), ImageOrientation::Up);
  EXPECT_EQ(back->CGImage()->width(), 2u);
  EXPECT_EQ(back->CGImage()->height(), 4u);
  EXPECT_EQ(redBlue(back->CGImage(), 0, 0), std::make_pair(255, 0));  // turned clockwise: red on top
  EXPECT_EQ(redBlue(back->CGImage(), 1, 3), std::make_pair(0, 255));

  auto jpeg = ui::imageJPEGRepresentation(Image::imageWithCGImage(halves()), 0.5);
  ASSERT_TRUE(jpeg);
  // JPEG is lossy, so no exact colours are compared, just the two bytes that start every JPEG
  // stream and the fact that it decodes.
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  ASSERT_TRUE(Image::imageWithData(*jpeg));

  EXPECT_EQ(Image::imageWithData(ns::Data::fromString("not a picture")), nullptr);
  EXPECT_EQ(Image::imageWithData(ns::Data()), nullptr);
  EXPECT_FALSE(ui::imagePNGRepresentation(nullptr));
}

// A file's orientation tag (1 to 8) read into the image's orientation and drawn upright:
// every stored pixel lands where the tag's definition puts it.
TEST(Image, FileOrientationsDrawAsTheirTagsDefine) {
  // Unequal sides make a missing swap of width and height show up. Being constexpr, they can be
  // used in the table's lambdas without a capture, which lets those convert to plain function
  // pointers.
  constexpr std::size_t w = 3, h = 2;
  auto ctx = cg::Context::createBitmap(nullptr, w, h, 8, 0, cg::BitmapLayoutBGRAPremultiplied);
  // Pixel (c, r), top-left origin, gets red 40c + 1 and blue 100r + 1: all six differ.
  for (std::size_t r = 0; r < h; ++r)
    for (std::size_t c = 0; c < w; ++c) {
      ctx->setFillColor(cg::Color::rgb((40.0 * c + 1) / 255, 0, (100.0 * r + 1) / 255));
      // The fill's y axis runs up from the bottom, so top row 0 is painted at y = 1.
      ctx->fillRect(cg::Rect(double(c), double(h - 1 - r), 1, 1));
    }
  const cg::ImageRef stored = ctx->makeImage();
  struct Case {
    int tag;
    ImageOrientation orientation;
    // Where stored pixel (c, r) is shown, top-left origin.
    std::pair<std::size_t, std::size_t> (*shownAt)(std::size_t c, std::size_t r);
  };
  // Tags 5 to 8 exchange the axes. With tag 6, stored pixel (0, 0) is shown at (1, 0), the top
  // right, and (2, 1) at (0, 2), the bottom left.
  const Case cases[] = {
      {1, ImageOrientation::Up, [](std::size_t c, std::size_t r) { return std::make_pair(c, r); }},
      {2, ImageOrientation::UpMirrored, [](std::size_t c, std::size_t r) { return std::make_pair(w - 1 - c, r); }},
      {3, ImageOrientation::Down, [](std::size_t c, std::size_t r) { return std::make_pair(w - 1 - c, h - 1 - r); }},
      {4, ImageOrientation::DownMirrored, [](std::size_t c, std::size_t r) { return std::make_pair(c, h - 1 - r); }},
      {5, ImageOrientation::LeftMirrored, [](std::size_t c, std::size_t r) { return std::make_pair(r, c); }},
      {6, ImageOrientation::Right, [](std::size_t c, std::size_t r) { return std::make_pair(h - 1 - r, c); }},
      {7, ImageOrientation::RightMirrored,
       [](std::size_t c, std::size_t r) { return std::make_pair(h - 1 - r, w - 1 - c); }},
      {8, ImageOrientation::Left, [](std::size_t c, std::size_t r) { return std::make_pair(r, w - 1 - c); }},
  };
  for (const Case& k : cases) {
    auto out = std::make_shared<ns::MutableData>();
    auto destination = cg::ImageDestination::createWithData(out, cg::UTTypePNG, 1);
    ASSERT_TRUE(destination);
    destination->addImage(stored, ns::Value::dictionary({{cg::ImagePropertyOrientation, k.tag}}));
    ASSERT_TRUE(destination->finalize());
    auto image = Image::imageWithData(ns::Data(out->bytes(), out->length()));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->imageOrientation(), k.orientation) << "tag " << k.tag;

    // Encoding applies the orientation, so decoding the result gives the pixels as shown. PNG is
    // lossless, which allows the exact comparison below.
    auto upright = Image::imageWithData(*ui::imagePNGRepresentation(image));
    ASSERT_TRUE(upright);
    const bool quarter = k.tag >= 5;
    // Fatal on a mismatch, since redBlue() computes its offsets from this width.
    ASSERT_EQ(upright->CGImage()->width(), quarter ? h : w) << "tag " << k.tag;
    for (std::size_t r = 0; r < h; ++r)
      for (std::size_t c = 0; c < w; ++c) {
        const auto [x, y] = k.shownAt(c, r);
        EXPECT_EQ(redBlue(upright->CGImage(), int(x), int(y)), std::make_pair(int(40 * c + 1), int(100 * r + 1)))
            << "tag " << k.tag << ", stored pixel " << c << "," << r;
      }
  }
}

TEST(Image, NamedPicturesComeFromTheBundleAtTheScreensScale) {
  testkit::TempDevice device;  // a scale-2 screen
  auto png = ui::imagePNGRepresentation(Image::imageWithCGImage(halves()));
  ASSERT_TRUE(png);
  device.addResource("logo@2x.png", *png);
  device.addResource("back.png", *png);
  device.addResource("icons/search@3x.png", *png);
  auto logo = Image::imageNamed("logo");
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->scale(), 2);
  // 4 pixels at scale 2 measure 2 points.
  EXPECT_EQ(logo->size().width, 2);
  EXPECT_EQ(Image::imageNamed("logo"), logo);  // kept and shared
  EXPECT_EQ(Image::imageNamed("logo.png")->scale(), 2);
  // The scale follows the file that was found, not the screen: no suffix gives 1, and a lone @3x
  // file gives 3.
  EXPECT_EQ(Image::imageNamed("back")->scale(), 1);
  EXPECT_EQ(Image::imageNamed("icons/search")->scale(), 3);
  EXPECT_EQ(Image::imageNamed("missing"), nullptr);
  EXPECT_EQ(Image::imageNamed(""), nullptr);

  testkit::ScratchDirectory dir;
  ASSERT_TRUE(ns::FileManager::defaultManager().createFileAtPath(dir.path() + "/photo@3x.png", *png));
  auto photo = Image::imageWithContentsOfFile(dir.path() + "/photo@3x.png");
  ASSERT_TRUE(photo);
  EXPECT_EQ(photo->scale(), 3);
  EXPECT_EQ(Image::imageWithContentsOfFile(dir.path() + "/none.png"), nullptr);
}

TEST(Image, AnimatedImagesKeepTheirFramesAndDuration) {
  auto a = Image::imageWithCGImage(halves(), 2);
  auto b = Image::imageWithCGImage(halves(), 2);
  auto animated = Image::animatedImageWithImages({a, nullptr, b}, 1.5);
  ASSERT_TRUE(animated);
  // The null frame is dropped, and the first frame serves as the animated image's own picture.
  EXPECT_EQ(animated->images().size(), 2u);
  EXPECT_EQ(animated->duration(), 1.5);
  EXPECT_EQ(animated->CGImage(), a->CGImage());
  EXPECT_EQ(animated->size().width, 2);
  EXPECT_EQ(Image::animatedImageWithImages({}, 1), nullptr);
}

// Images and colours are shared between threads: named pictures found at once by several
// threads end as one shared picture.
TEST(ImageConcurrency, NamedPicturesAndColoursFromManyThreads) {
  testkit::TempDevice device;
  auto png = ui::imagePNGRepresentation(Image::imageWithCGImage(halves()));
  ASSERT_TRUE(png);
  device.addResource("shared@2x.png", *png);
  constexpr int kThreads = 4;
  // Sized before the threads start, so each one writes its own element and needs no lock.
  std::vector<ui::ImagePtr> found(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it; the rest can be references
    // because the threads are joined before those locals go away.
    threads.emplace_back([&, i] {
      for (int n = 0; n < 20; ++n) {
        // Each round overwrites the last, so the final check sees what round 20 found.
        found[i] = Image::imageNamed("shared");
        EXPECT_EQ(ui::Color::redColor(), ui::Color::redColor());
        EXPECT_TRUE(ui::imageJPEGRepresentation(found[i], 0.8));
      }
    });
  }
  // Joining first makes the threads' writes to found visible here.
  for (auto& t : threads) t.join();
  for (const auto& image : found) EXPECT_EQ(image, Image::imageNamed("shared"));
}

}  // namespace
