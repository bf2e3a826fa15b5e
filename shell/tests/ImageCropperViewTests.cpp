// The image cropper: fitting a picture, the three gestures driven by touches through a
// window (pan follows the finger, a pinch is brought back into one to three times the
// reference width, rotation), the picture turned by an angle pixel by pixel, and the image
// viewer with the cropper in the real window, dragged with the pointer.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "ShellScreenFixture.h"
#include "cg/ImageContext.h"
#include "imagekit/cache/IKImageCache.h"
#include "imagekit/webimage/IKWebImageManager.h"
#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "shell/ImageCropperView.h"
#include "shell/JSBridge.h"
#include "shell/ScanImageViewController.h"
#include "shell/UIImageAddtion.h"
#include "shell/UIImageRotation.h"
#include "testkit/TempDevice.h"
#include "testkit/input/PointerInput.h"
#include "ui/HostWindow.h"
#include "ui/Window.h"

namespace {

using shell_test::Pixel;
using shell_test::pixelAt;
using ui::Point;
using ui::Rect;
using ui::Size;
using ui::TouchPhase;

struct Patch {
  Rect pixels;
  Pixel colour;
};

// A picture of w by h pixels at `scale`, filled patch by patch (in pixels).
ui::ImagePtr picture(int w, int h, const std::vector<Patch>& patches, double scale = 1) {
  cg::beginImageContext(Size{w / scale, h / scale}, false, scale);
  auto context = cg::currentContext();
  context->scaleCTM(1 / scale, 1 / scale);
  for (const Patch& p : patches) {
    context->setFillColor(p.colour.r / 255.0, p.colour.g / 255.0, p.colour.b / 255.0, p.colour.a / 255.0);
    context->fillRect(p.pixels);
  }
  double s = 1;
  auto bitmap = cg::imageFromCurrentImageContext(&s);
  cg::endImageContext();
  return ui::Image::imageWithCGImage(bitmap, s);
}

ui::ImagePtr solid(int w, int h, double scale) { return picture(w, h, {{Rect(0, 0, w, h), {0, 128, 0, 255}}}, scale); }

// Red on the left half, blue on the right.
ui::ImagePtr halves(int w, int h) {
  return picture(w, h, {{Rect(0, 0, w / 2, h), {255, 0, 0, 255}}, {Rect(w / 2, 0, w - w / 2, h), {0, 0, 255, 255}}});
}

// Six distinct colours on three by two pixels.
Pixel six(int x, int y) { return Pixel{40 + 80 * x, 60 + 120 * y, 200 - 60 * x, 255}; }

ui::ImagePtr sixPixels(double scale = 1) {
  std::vector<Patch> patches;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) patches.push_back({Rect(x, y, 1, 1), six(x, y)});
  return picture(3, 2, patches, scale);
}

double angleOf(const ui::AffineTransform& t) { return std::atan2(t.b, t.a); }
double scaleOf(const ui::AffineTransform& t) { return std::hypot(t.a, t.b); }

TEST(ImageCropperView, FitsEachPictureToItsWidthAndCentresIt) {
  testkit::TempDevice device;
  auto cropper = ImageCropperView::create(Rect(0, 0, 320, 568));
  ASSERT_TRUE(cropper->imageView());
  EXPECT_TRUE(cropper->clipsToBounds());
  EXPECT_EQ(cropper->imageView()->frame(), Rect(0, 0, 320, 568));

  struct Case {
    int w, h;
    Rect frame;
    float ow, oh;
  };
  const Case cases[] = {
      {640, 1136, Rect(0, 0, 320, 568), 320, 568},  // the inner view's starting frame
      {640, 320, Rect(0, 204, 320, 160), 320, 568},
      {160, 400, Rect(0, -116, 320, 800), 320, 160},  // taller than the view: cut by the clip
  };
  for (const Case& c : cases) {
    auto image = solid(c.w, c.h, 2);
    cropper->setImage(image);
    EXPECT_EQ(cropper->image(), image);
    EXPECT_EQ(cropper->imageView()->image(), image);
    EXPECT_EQ(cropper->imageView()->frame(), c.frame) << c.w << "x" << c.h;
    EXPECT_EQ(cropper->originalImageViewSize(), c.frame.size);
    EXPECT_EQ(cropper->ow(), c.ow);
    EXPECT_EQ(cropper->oh(), c.oh);
  }

  // Nil forgets the picture but keeps showing it; a picture without width is ignored.
  const auto shown = cropper->imageView()->image();
  cropper->setImage(nullptr);
  EXPECT_FALSE(cropper->image());
  EXPECT_EQ(cropper->imageView()->image(), shown);
  cropper->setImage(
      std::make_shared<const ui::Image>(nullptr, 1, ui::ImageOrientation::Up, std::vector<ui::ImagePtr>{}, 0));
  EXPECT_FALSE(cropper->image());
  EXPECT_EQ(cropper->imageView()->image(), shown);
  EXPECT_EQ(cropper->imageView()->frame(), Rect(0, -116, 320, 800));
}

// A cropper filling a 320 by 568 window with a 640 by 320 picture (shown 320 by 160,
// centred at 160, 284), fed with synthetic touches.
class CropperGestureTest : public ::testing::Test {
protected:
  void SetUp() override {
    window_ = std::make_shared<ui::Window>(Rect(0, 0, 320, 568));
    cropper_ = ImageCropperView::create(Rect(0, 0, 320, 568));
    window_->addSubview(cropper_);
    window_->makeKeyAndVisible();
    cropper_->setImage(halves(640, 320));
  }
  void TearDown() override { window_->setHidden(true); }

  void advance(double seconds) {
    ns::Clock::advance(seconds);
    EXPECT_TRUE(ns::RunLoop::main().runUntilIdle());
  }
  // One finger from the first point through the others, lifted at the last.
  void drag(const std::vector<Point>& path) {
    window_->handleTouchInput({{1, TouchPhase::Began, path.front()}});
    for (std::size_t i = 1; i < path.size(); ++i) {
      advance(0.02);
      window_->handleTouchInput({{1, TouchPhase::Moved, path[i]}});
    }
    window_->handleTouchInput({{1, TouchPhase::Ended, path.back()}});
  }
  // Two fingers through pairs of points, lifted together at the last pair.
  void twoFingers(const std::vector<std::pair<Point, Point>>& path) {
    window_->handleTouchInput({{1, TouchPhase::Began, path[0].first}, {2, TouchPhase::Began, path[0].second}});
    for (std::size_t i = 1; i < path.size(); ++i) {
      advance(0.02);
      window_->handleTouchInput({{1, TouchPhase::Moved, path[i].first}, {2, TouchPhase::Moved, path[i].second}});
    }
    window_->handleTouchInput({{1, TouchPhase::Ended, path.back().first}, {2, TouchPhase::Ended, path.back().second}});
  }
  // Fingers 100 points apart about the picture's centre, spread to 104 (the pinch begins)
  // and then to 110: the picture grows by 1.1 after the gesture began.
  void pinchOut() {
    auto at = [](double spread) { return std::pair{Point{160 - spread / 2, 284}, Point{160 + spread / 2, 284}}; };
    twoFingers({at(100), at(104), at(110)});
  }
  ui::AffineTransform transform() const { return cropper_->imageView()->transform(); }
  double shownWidth() const { return cropper_->imageView()->frame().width(); }
  std::shared_ptr<ui::Animation> runningAnimation() const {
    const auto& layer = cropper_->imageView()->layer();
    const auto keys = layer->animationKeys();
    return keys.empty() ? nullptr : layer->animationForKey(keys.front());
  }

  testkit::TempDevice device_;
  ns::Clock::ManualScope clock_;
  std::shared_ptr<ui::Window> window_;
  std::shared_ptr<ImageCropperView> cropper_;
};

TEST_F(CropperGestureTest, APanMovesThePictureWithTheFingerEachGestureFromWhereItStarts) {
  // The first callback moves by the whole translation so far (past the 10-point hysteresis).
  drag({{160, 284}, {165, 284}, {175, 290}, {200, 300}});
  EXPECT_EQ(transform(), ui::AffineTransform::makeTranslation(40, 16));
  drag({{150, 300}, {150, 330}, {150, 360}});
  EXPECT_EQ(transform(), ui::AffineTransform::makeTranslation(40, 76));

  // Zoomed in, the picture still moves by the finger's distance, not twice it.
  cropper_->reset();
  cropper_->imageView()->setTransform(ui::AffineTransform::makeScale(2, 2));
  const Rect before = cropper_->imageView()->frame();
  drag({{160, 284}, {180, 284}, {190, 304}});
  const Rect after = cropper_->imageView()->frame();
  EXPECT_NEAR(after.midX() - before.midX(), 30, 1e-9);
  EXPECT_NEAR(after.midY() - before.midY(), 20, 1e-9);
  EXPECT_EQ(after.size, before.size);

  // Two fingers moving together do not move it.
  cropper_->reset();
  twoFingers({{{130, 284}, {190, 284}}, {{145, 284}, {205, 284}}, {{160, 290}, {220, 290}}, {{180, 300}, {240, 300}}});
  EXPECT_EQ(transform(), ui::AffineTransform::identity());
}

TEST_F(CropperGestureTest, APinchEndingOutsideOneToThreeWidthsIsBroughtBackOverHalfASecond) {
  struct Case {
    double endsAt;  // width when the fingers lift
    double settles;
  };
  for (const Case c : {Case{1500, 960}, Case{200, 320}, Case{640, 640}}) {
    cropper_->reset();
    const double k = c.endsAt / 320 / 1.1;
    cropper_->imageView()->setTransform(ui::AffineTransform::makeScale(k, k));
    pinchOut();
    // The gesture state keeps single-precision values: a width in range moves by a hair.
    EXPECT_NEAR(shownWidth(), c.settles, 1e-3) << c.endsAt;
    EXPECT_NEAR(angleOf(transform()), 0, 1e-9);
    // Scaled about the picture's centre: it stays where it was.
    EXPECT_NEAR(cropper_->imageView()->frame().midX(), 160, 1e-6);
    EXPECT_NEAR(cropper_->imageView()->frame().midY(), 284, 1e-6);
    auto animation = runningAnimation();
    if (c.endsAt == c.settles) {
      EXPECT_FALSE(animation) << c.endsAt;
      continue;
    }
    ASSERT_TRUE(animation) << c.endsAt;
    EXPECT_EQ(animation->duration(), ImageCropperView::kScaleAnimationDuration);
    // Half-way the picture shows between the two widths; after 0.5 s the animation is over.
    advance(0.25);
    const double shown = 320 * cropper_->imageView()->layer()->presentation().transform.affine().a;
    EXPECT_GT(shown, std::min(c.endsAt, c.settles) + 1) << c.endsAt;
    EXPECT_LT(shown, std::max(c.endsAt, c.settles) - 1) << c.endsAt;
    advance(0.3);
    EXPECT_FALSE(runningAnimation()) << c.endsAt;
  }
}

TEST_F(CropperGestureTest, TwoFingersTurningTurnThePicture) {
  std::vector<std::pair<Point, Point>> path;
  for (int degrees = 0; degrees <= 90; degrees += 10) {
    const double a = degrees * std::numbers::pi / 180;
    path.push_back(
        {Point{160 - 50 * std::cos(a), 284 - 50 * std::sin(a)}, Point{160 + 50 * std::cos(a), 284 + 50 * std::sin(a)}});
  }
  twoFingers(path);
  // A quarter turn clockwise, about the centre, without zoom: 160 wide and 320 high.
  EXPECT_NEAR(angleOf(transform()), std::numbers::pi / 2, 1e-4);
  EXPECT_NEAR(scaleOf(transform()), 1, 1e-6);
  const Rect frame = cropper_->imageView()->frame();
  EXPECT_NEAR(frame.width(), 160, 0.05);
  EXPECT_NEAR(frame.height(), 320, 0.05);
  EXPECT_NEAR(frame.midX(), 160, 1e-6);
  EXPECT_NEAR(frame.midY(), 284, 1e-6);

  // A second turn starts from the picture's new angle: back by 45 degrees.
  path.clear();
  for (int degrees = 0; degrees >= -45; degrees -= 15) {
    const double a = degrees * std::numbers::pi / 180;
    path.push_back(
        {Point{160 - 50 * std::cos(a), 284 - 50 * std::sin(a)}, Point{160 + 50 * std::cos(a), 284 + 50 * std::sin(a)}});
  }
  twoFingers(path);
  EXPECT_NEAR(angleOf(transform()), std::numbers::pi / 4, 1e-4);
}

TEST(UIImageRotation, QuarterTurnsPlaceEveryPixelAndSwapTheSides) {
  testkit::TempDevice device;
  const auto source = sixPixels();
  struct Case {
    double degrees;
    int w, h;
    // The source pixel shown at (x, y) of the result.
    std::function<Pixel(int, int)> expected;
  };
  const Case cases[] = {
      {0, 3, 2, [](int x, int y) { return six(x, y); }},
      {90, 2, 3, [](int x, int y) { return six(y, 1 - x); }},  // clockwise: the left column on top
      {180, 3, 2, [](int x, int y) { return six(2 - x, 1 - y); }},
      {270, 2, 3, [](int x, int y) { return six(2 - y, x); }},
      {-90, 2, 3, [](int x, int y) { return six(2 - y, x); }},
      {450, 2, 3, [](int x, int y) { return six(y, 1 - x); }},
  };
  for (const Case& c : cases) {
    const auto turned = imageRotatedByDegrees(source, c.degrees);
    ASSERT_TRUE(turned) << c.degrees;
    EXPECT_EQ(turned->scale(), 1);
    ASSERT_EQ(turned->CGImage()->width(), static_cast<std::size_t>(c.w)) << c.degrees;
    ASSERT_EQ(turned->CGImage()->height(), static_cast<std::size_t>(c.h)) << c.degrees;
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x)
        EXPECT_TRUE(shell_test::near(pixelAt(turned->CGImage(), x, y), c.expected(x, y), 6))
            << c.degrees << " degrees at " << x << ", " << y;
  }

  // A quarter turn in radians; a picture at scale 2 comes out at scale 1 with its size in
  // points; the size of a 200 by 100 picture swaps exactly (no pixel more from rounding).
  EXPECT_EQ(imageRotatedByRadians(source, std::numbers::pi / 2)->size(), (Size{2, 3}));
  const auto sharp = solid(400, 200, 2);
  EXPECT_EQ(imageRotatedByDegrees(sharp, 0)->size(), (Size{200, 100}));
  EXPECT_EQ(imageRotatedByDegrees(sharp, 90)->size(), (Size{100, 200}));
  EXPECT_FALSE(imageRotatedByDegrees(nullptr, 90));

  // A picture displayed turned (its orientation) is turned as displayed.
  const auto displayedTurned = ui::Image::imageWithCGImage(source->CGImage(), 1, ui::ImageOrientation::Right);
  const auto a = imageRotatedByDegrees(displayedTurned, 0);
  const auto b = imageRotatedByDegrees(source, 90);
  ASSERT_EQ(a->size(), b->size());
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 2; ++x)
      EXPECT_TRUE(shell_test::near(pixelAt(a->CGImage(), x, y), pixelAt(b->CGImage(), x, y), 6)) << x << ", " << y;
}

TEST(UIImageRotation, AnArbitraryAngleTurnsAboutTheCentreOnTheBoundingCanvas) {
  testkit::TempDevice device;
  const auto turned = imageRotatedByDegrees(halves(200, 100), 30);
  ASSERT_TRUE(turned);
  // 200 cos 30 + 100 sin 30 = 223.2 by 200 sin 30 + 100 cos 30 = 186.6, whole pixels.
  EXPECT_EQ(turned->CGImage()->width(), 224u);
  EXPECT_EQ(turned->CGImage()->height(), 187u);
  const auto& bitmap = turned->CGImage();
  const double cx = 223.2 / 2, cy = 186.6 / 2;
  const double c = std::cos(std::numbers::pi / 6), s = std::sin(std::numbers::pi / 6);
  // Where a point of the picture, given from its centre, lands.
  auto land = [&](double x, double y) { return Point{cx + x * c - y * s, cy + x * s + y * c}; };
  const Point red = land(-50, 0), blue = land(50, 0), topLeft = land(-95, -45);
  EXPECT_TRUE(shell_test::near(pixelAt(bitmap, red.x, red.y), {255, 0, 0, 255}));
  EXPECT_TRUE(shell_test::near(pixelAt(bitmap, blue.x, blue.y), {0, 0, 255, 255}));
  EXPECT_TRUE(shell_test::near(pixelAt(bitmap, topLeft.x, topLeft.y), {255, 0, 0, 255}));
  // The canvas corners lie outside the turned picture.
  EXPECT_EQ(pixelAt(bitmap, 2, 2).a, 0);
  EXPECT_EQ(pixelAt(bitmap, 221, 184).a, 0);
}

TEST(UIImageAddtion, ScaleImageStretchesToTheSizeAtScaleOne) {
  testkit::TempDevice device;
  const auto scaled = scaleImage(sixPixels(2), Size{100, 50});
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->size(), (Size{100, 50}));
  EXPECT_EQ(scaled->scale(), 1);
  EXPECT_TRUE(shell_test::near(pixelAt(scaled->CGImage(), 2, 2), six(0, 0), 6));
  EXPECT_TRUE(shell_test::near(pixelAt(scaled->CGImage(), 97, 47), six(2, 1), 6));
}

// The image viewer in the real window: the picture comes from the shared cache, a drag with
// the pointer moves it, a click closes the viewer.
TEST(ImageViewerWindow, ADragMovesThePictureAndAClickClosesTheViewer) {
  shell_test::ShellScreen screen(320, 568, false);
  ui::HostWindow* host = ui::HostWindow::open();
  if (!host) GTEST_SKIP() << "no display";
  const std::string key = "http://127.0.0.1:1/cropper/halves.png";
  auto cache = IKWebImageManager::sharedManager()->cache();
  cache->setImage(halves(640, 320), key);
  ASSERT_TRUE(
      ns::RunLoop::main().runUntil([&] { return cache->getImageForKey(key) != nullptr; }, std::chrono::seconds(20)));

  auto param = std::make_shared<ExtendJSParam>(nullptr, ns::Value::dictionary({{"imgUrl", key}, {"title", "预览"}}));
  auto viewer = std::make_shared<ScanImageViewController>();
  viewer->setParam(param);
  auto window = ui::Window::create();
  auto page = std::make_shared<ui::ViewController>();
  window->setRootViewController(page);
  window->makeKeyAndVisible();
  page->presentViewController(viewer, false);
  ASSERT_TRUE(viewer->cropperView()->image());
  EXPECT_FALSE(viewer->hud());

  // Other test processes open windows at the display's top-left corner: this one keeps to
  // the bottom-right corner, raised.
  GdkDisplay* display = gtk_widget_get_display(host->gtkWindow());
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  GdkRectangle screenArea{0, 0, 0, 0};
  gdk_monitor_get_geometry(monitor ? monitor : gdk_display_get_monitor(display, 0), &screenArea);
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(host->gtkWindow()), &w, &h);
  gtk_window_move(GTK_WINDOW(host->gtkWindow()), std::max(0, screenArea.x + screenArea.width - w),
                  std::max(0, screenArea.y + screenArea.height - h));
  GtkWidget* area = gtk_bin_get_child(GTK_BIN(host->gtkWindow()));
  auto toScreen = [&](double x, double y) {
    gdk_window_raise(gtk_widget_get_window(host->gtkWindow()));
    EXPECT_TRUE(host->flush()) << "no frame reached the display";
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(area), &ox, &oy);
    GtkAllocation a;
    gtk_widget_get_allocation(area, &a);
    if (!gtk_widget_get_has_window(area)) ox += a.x, oy += a.y;
    return std::pair{ox + static_cast<int>(x), oy + static_cast<int>(y)};
  };
  auto shown = [&](int x, int y) {
    EXPECT_TRUE(host->flush()) << "no frame reached the display";
    const auto shot = host->screenshot();
    if (!shot) return Pixel{-1, -1, -1, -1};
    // The display server's pixels: red, green, blue (and alpha) in that order.
    const std::uint8_t* p = shot->bytes() + static_cast<std::size_t>(y) * shot->bytesPerRow() +
                            static_cast<std::size_t>(x) * (shot->bitsPerPixel() / 8);
    return Pixel{p[0], p[1], p[2], 255};
  };
  auto keep = [&](const std::string& name) {
    if (const char* dir = std::getenv("SHELL_RENDER_DIR"); dir && *dir) {
      EXPECT_TRUE(host->flush()) << "no frame reached the display";
      EXPECT_TRUE(host->writeScreenshotPNG(std::string(dir) + "/" + name + ".png"));
    }
  };

  // Red and blue halves across the middle, black above and below.
  toScreen(0, 0);
  EXPECT_TRUE(ns::RunLoop::main().runUntil(
      [&] {
        return shell_test::near(shown(80, 284), {255, 0, 0, 255}, 12) &&
               shell_test::near(shown(240, 284), {0, 0, 255, 255}, 12) &&
               shell_test::near(shown(80, 380), {0, 0, 0, 255}, 12);
      },
      std::chrono::seconds(20)));
  keep("viewer-cropper");

  const auto [x0, y0] = toScreen(100, 284);
  uitest::dragOnScreen(x0, y0, x0 + 60, y0 + 40, 10);
  ASSERT_TRUE(ns::RunLoop::main().runUntil(
      [&] { return viewer->cropperView()->imageView()->transform() == ui::AffineTransform::makeTranslation(60, 40); },
      std::chrono::seconds(20)));
  // The picture now spans 60..380 by 244..404 (the display may still be a frame behind the
  // model); the viewer is still open: the drag was no tap.
  EXPECT_TRUE(ns::RunLoop::main().runUntil(
      [&] {
        return shell_test::near(shown(80, 380), {255, 0, 0, 255}, 12) &&
               shell_test::near(shown(30, 284), {0, 0, 0, 255}, 12);
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(page->presentedViewController(), viewer);
  keep("viewer-cropper-dragged");

  // The desktop's gestures: Ctrl+wheel zooms by a tenth a notch (not below the fitted
  // width), Shift+wheel and Alt+wheel turn by a twelfth of a half turn, a double click
  // brings the picture back to the start and leaves the viewer open.
  const auto& imageView = viewer->cropperView()->imageView();
  const auto angle = [&] { return std::atan2(imageView->transform().b, imageView->transform().a); };
  const auto [xw, yw] = toScreen(220, 300);
  uitest::wheelAtScreenPoint(xw, yw, false, "ctrl");
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return std::abs(imageView->frame().width() - 352) < 0.5; },
                                           std::chrono::seconds(20)))
      << imageView->frame().width();
  uitest::wheelAtScreenPoint(xw, yw, true, "ctrl");
  uitest::wheelAtScreenPoint(xw, yw, true, "ctrl");
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return std::abs(imageView->frame().width() - 320) < 0.5; },
                                           std::chrono::seconds(20)))
      << imageView->frame().width();
  uitest::wheelAtScreenPoint(xw, yw, false, "shift");
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return std::abs(angle() - std::numbers::pi / 12) < 1e-6; },
                                           std::chrono::seconds(20)))
      << angle();
  uitest::wheelAtScreenPoint(xw, yw, false, "alt");
  uitest::wheelAtScreenPoint(xw, yw, false, "ctrl");
  ASSERT_TRUE(ns::RunLoop::main().runUntil(
      [&] { return std::abs(angle() - std::numbers::pi / 6) < 1e-6 && imageView->frame().width() > 330; },
      std::chrono::seconds(20)))
      << angle();
  keep("viewer-cropper-wheel");
  uitest::doubleClickAtScreenPoint(xw, yw);
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return imageView->transform() == ui::AffineTransform::identity(); },
                                           std::chrono::seconds(20)));
  EXPECT_EQ(page->presentedViewController(), viewer) << "the double click closed the viewer";

  // Zoomed and turned as a pinch and a rotation leave it, for people to look at.
  viewer->cropperView()->imageView()->setTransform(
      ui::AffineTransform::makeRotation(std::numbers::pi / 6).scaledBy(1.5, 1.5));
  keep("viewer-cropper-turned");

  // A click on the picture closes the viewer.
  const auto [x1, y1] = toScreen(160, 284);
  uitest::clickAtScreenPoint(x1, y1);
  EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return page->presentedViewController() == nullptr; },
                                           std::chrono::seconds(20)));
  window->setHidden(true);
  host->close();
}

}  // namespace
