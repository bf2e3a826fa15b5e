/*
 * Drives an animated image view by hand and checks which frame it shows, which frames it holds
 * ready, and when it plays or stops. A made-up animation with plainly coloured frames stands in
 * for a real picture, so the colour on the layer tells which frame is up. Most tests go through
 * play() and then tick(), which steps the display link and waits for the decoding this queued;
 * that makes the outcome independent of thread timing. Others use the real main run loop, a
 * window, an archive or the renderer.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "cg/DataProvider.h"
#include "imagekit/image/IKAnimatedImageView.h"
#include "imagekit/image/IKCGImageUtilities.h"
#include "ns/NotificationCenter.h"
#include "testkit/MainThreadOnly.h"
#include "ui/Application.h"
#include "ui/Renderer.h"
#include "ui/Window.h"

namespace {

// A picture of one colour, 8 x 8 pixels (B, G, R).
cg::ImageRef solid(std::uint8_t b, std::uint8_t g, std::uint8_t r, std::size_t w = 8, std::size_t h = 8) {
  std::vector<std::uint8_t> px(w * h * 4);
  // Alpha is 255 throughout, so the premultiplied values equal the plain colour and can be
  // compared directly later.
  for (std::size_t i = 0; i < w * h; ++i) px[i * 4] = b, px[i * 4 + 1] = g, px[i * 4 + 2] = r, px[i * 4 + 3] = 255;
  return cg::Image::create(w, h, 8, 32, w * 4, IKDeviceRGBColorSpace(), cg::BitmapLayoutBGRAPremultiplied,
                           cg::DataProvider::create(ns::Data(px.data(), px.size())));
}

// Frames of distinct colours; frame `missing` cannot be produced; optional sprite rectangles.
class TestAnimation : public ui::Image, public IKAnimatedImage {
public:
  // The picture itself has the same colour as frame 0, because the view shows the image in place
  // of its first frame. The 256 bytes per frame are only a reported figure for the buffer budget;
  // the real bitmaps are larger.
  TestAnimation(std::size_t frames, std::size_t loops, double duration, std::size_t bytesPerFrame = 256,
                std::vector<cg::Rect> sprites = {})
      : ui::Image(solid(0, 0, 255, 16, 16), 1, ui::ImageOrientation::Up, {}, 0),
        loops_(loops),
        duration_(duration),
        bytes_(bytesPerFrame),
        sprites_(std::move(sprites)) {
    // Colours repeat after five frames, so a colour identifies a frame only in animations of up to
    // five.
    static const std::uint8_t colours[][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {0, 255, 255}, {255, 0, 255}};
    for (std::size_t i = 0; i < frames; ++i) {
      const auto* c = colours[i % 5];
      frames_.push_back(ui::Image::imageWithCGImage(solid(c[0], c[1], c[2], 16, 16)));
    }
  }
  std::size_t animatedImageFrameCount() const override { return frames_.size(); }
  std::size_t animatedImageLoopCount() const override { return loops_; }
  std::size_t animatedImageBytesPerFrame() const override { return bytes_; }
  ui::ImagePtr animatedImageFrameAtIndex(std::size_t index) const override {
    // Counts before the lookup, so requests that yield null are counted too. It is mutable because
    // this method is const, and atomic because frames are asked for from the view's queue as well.
    ++produced;
    return index < frames_.size() && index != missing ? frames_[index] : nullptr;
  }
  double animatedImageDurationAtIndex(std::size_t) const override { return duration_; }
  std::optional<cg::Rect> animatedImageContentsRectAtIndex(std::size_t index) const override {
    // No rectangles means no value at all, which tells a plain animation from a sprite sheet. With
    // fewer rectangles than frames they are reused in turn.
    if (sprites_.empty()) return std::nullopt;
    return sprites_[index % sprites_.size()];
  }
  // The default matches no frame. Set it before playback starts, since it is read from the
  // decoding queue without a lock.
  std::size_t missing = SIZE_MAX;
  mutable std::atomic<int> produced{0};
  // Public so that tests can compare what is on the layer with the frame that should be there.
  std::vector<ui::ImagePtr> frames_;

private:
  std::size_t loops_;
  double duration_;
  std::size_t bytes_;
  std::vector<cg::Rect> sprites_;
};

// The colour (B, G, R, A) of a bitmap's top-left pixel.
std::vector<std::uint8_t> colourOf(const cg::ImageRef& image) {
  // No bitmap gives an empty list, which equals no real colour.
  if (!image) return {};
  std::vector<std::uint8_t> px(image->width() * image->height() * 4);
  EXPECT_TRUE(image->copyPixels(cg::BitmapLayoutBGRAPremultiplied, px.data(), image->width() * 4));
  return {px.begin(), px.begin() + 4};
}

// Holds the view under test and the animation it plays. The run loop is not run between ticks, so
// an animation moves on only when a test steps it.
class AnimatedImageViewTest : public ::testing::Test {
protected:
  // One display tick, then the fetch it queued.
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      // The display link must exist, so playback has to be started before the first tick. Waiting
      // for the queue afterwards makes the decoded frame available to the next tick.
      view->step(*view->displayLink());
      view->requestQueue()->waitUntilAllOperationsAreFinished();
    }
  }
  std::shared_ptr<IKAnimatedImageView> play(std::shared_ptr<TestAnimation> image) {
    // Kept under its own type so tests can reach frames_, which the view's image does not offer.
    animation = image;
    view = std::make_shared<IKAnimatedImageView>(ui::Rect(0, 0, 16, 16));
    view->setImage(image);
    view->startAnimating();
    return view;
  }
  std::shared_ptr<TestAnimation> animation;
  std::shared_ptr<IKAnimatedImageView> view;
};

// Frames of 5 ticks each (1/60 s per tick).
constexpr double kFrame = 5.0 / 60 - 1e-9;

TEST_F(AnimatedImageViewTest, PlaysItsLoopsThenKeepsTheLastFrame) {
  // A frame lasts five ticks: four add up to about 0.067 s, five to about 0.083 s. The billionth
  // of a second taken off kFrame keeps rounding in the sum from asking for a sixth tick.
  play(std::make_shared<TestAnimation>(3, 2, kFrame));
  ASSERT_TRUE(view->isAnimating());
  EXPECT_EQ(view->currentFrame(), animation) << "the image stands for its first frame";
  std::vector<std::size_t> shown;
  std::size_t ticks = 0;
  // Two loops of three frames at five ticks need about 30 ticks. The limit of 200 only ends the
  // test if playback never stops.
  while (view->isAnimating() && ticks < 200) {
    tick();
    ++ticks;
    // Notes an index only when it changes, so the list gives the order of frames and not the
    // number of ticks each was up.
    if (shown.empty() || shown.back() != view->currentAnimatedImageIndex())
      shown.push_back(view->currentAnimatedImageIndex());
  }
  EXPECT_FALSE(view->isAnimating());
  EXPECT_EQ(shown, (std::vector<std::size_t>{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(view->currentAnimatedImageIndex(), 2u);
  EXPECT_EQ(colourOf(view->layer()->contents()), colourOf(animation->frames_[2]->CGImage()));

  // Starting again shows the last frame once more, then plays a further loop.
  view->startAnimating();
  shown.clear();
  // ticks carries on from the first run, so the higher limit leaves at least 200 for this one.
  while (view->isAnimating() && ticks < 400) {
    tick();
    ++ticks;
    if (shown.empty() || shown.back() != view->currentAnimatedImageIndex())
      shown.push_back(view->currentAnimatedImageIndex());
  }
  EXPECT_EQ(shown, (std::vector<std::size_t>{2, 0, 1, 2}));
}

TEST_F(AnimatedImageViewTest, FramesShorterThanATickShowOneTickEachAndMissesHoldTheClock) {
  // 0.001 s is far less than a tick, yet a tick moves on by one frame at most and none is skipped.
  play(std::make_shared<TestAnimation>(4, 0, 0.001));
  tick();  // frame 1 is not decoded yet: a miss
  EXPECT_EQ(view->currentAnimatedImageIndex(), 0u);
  for (std::size_t expected : {1u, 2u, 3u, 0u, 1u}) {
    tick();
    EXPECT_EQ(view->currentAnimatedImageIndex(), expected);
  }
  // An undecoded frame holds the animation however many ticks pass.
  view->requestQueue()->setSuspended(true);
  view->setCurrentAnimatedImageIndex(3);
  for (int i = 0; i < 5; ++i) view->step(*view->displayLink());
  // Frame 0 is due after frame 3 but not decoded, so the index stays put through all five steps.
  // Once the queue has run, a single tick is enough.
  EXPECT_EQ(view->currentAnimatedImageIndex(), 3u);
  view->requestQueue()->setSuspended(false);
  view->requestQueue()->waitUntilAllOperationsAreFinished();
  tick();
  EXPECT_EQ(view->currentAnimatedImageIndex(), 0u);
  EXPECT_TRUE(view->isAnimating()) << "a loop count of 0 never ends";
}

TEST_F(AnimatedImageViewTest, AFrameTheImageCannotProduceKeepsThePreviousPicture) {
  auto image = std::make_shared<TestAnimation>(3, 0, 0.001);
  image->missing = 1;
  play(image);
  // The first tick misses frame 1 and asks for it; the second finds the answer that there is none.
  // That counts as an arrived frame, so unlike a frame still being decoded it does not hold the
  // clock: the index becomes 1 and the old picture stays.
  tick(2);
  EXPECT_EQ(view->currentAnimatedImageIndex(), 1u);
  EXPECT_FALSE(view->currentFrame());
  EXPECT_EQ(colourOf(view->layer()->contents()), colourOf(animation->frames_[0]->CGImage()));
  tick();
  EXPECT_EQ(colourOf(view->layer()->contents()), colourOf(animation->frames_[2]->CGImage()));
}

// The budget is the maximum size divided by the bytes per frame, but never less than one frame: 1
// MB over 512 KB gives 2, while 100 KB over 512 KB would give 0 and is raised to 1.
TEST_F(AnimatedImageViewTest, BufferBudgetFollowsMaxBufferSize) {
  struct Case {
    std::size_t maxBufferSize;
    std::size_t bytesPerFrame;
    std::size_t frames;
  } cases[] = {
      {1u << 20, 512u << 10, 2},
      {100u << 10, 512u << 10, 1},
      {0, 1u << 20, 0},  // automatic: at least 10 frames of 1 MB
      {0, 0, 512},       // 0 bytes count as 1024: the 512-frame cap
  };
  for (const auto& c : cases) {
    view = std::make_shared<IKAnimatedImageView>();
    view->setMaxBufferSize(c.maxBufferSize);
    view->setImage(std::make_shared<TestAnimation>(3, 0, kFrame, c.bytesPerFrame));
    // A frames value of 0 in the table marks the case where only a lower bound is checked.
    if (c.frames) {
      EXPECT_EQ(view->maxBufferCount(), c.frames) << c.maxBufferSize;
    } else {
      EXPECT_GE(view->maxBufferCount(), 10u);
    }
  }
}

TEST_F(AnimatedImageViewTest, FetchesGrowByOneFrameAndShownFramesAreDropped) {
  play(std::make_shared<TestAnimation>(20, 0, 0.001));
  // Each fetch decodes one frame more than the one before, ahead of the frame on screen.
  tick();
  // Only frame 1 is ready now; the picture on screen is not counted.
  EXPECT_EQ(view->bufferedFrameCount(), 1u);
  EXPECT_EQ(view->bufferGrowthCounter(), 1);
  tick();  // shows 1 (dropped from the buffer), fetches 2 and 3
  EXPECT_EQ(view->currentAnimatedImageIndex(), 1u);
  EXPECT_FALSE(view->isFrameBuffered(1));
  EXPECT_TRUE(view->isFrameBuffered(2) && view->isFrameBuffered(3));
  EXPECT_EQ(view->bufferGrowthCounter(), 2);
}

TEST_F(AnimatedImageViewTest, MemoryWarningsAndTheBackgroundPruneToTheNextFrame) {
  play(std::make_shared<TestAnimation>(8, 0, 0.001));
  // The first tick is a miss and the other four show frames 1 to 4, while the growing fetches put
  // several later frames in the buffer.
  tick(5);
  ASSERT_GT(view->bufferedFrameCount(), 1u);
  ns::NotificationCenter::defaultCenter().post(ui::ApplicationDidReceiveMemoryWarningNotification);
  // The pruning after a warning is done on the queue, so the buffer may be read only after this
  // wait.
  view->requestQueue()->waitUntilAllOperationsAreFinished();
  // The remainder wraps the last frame round to frame 0.
  const std::size_t next = (view->currentAnimatedImageIndex() + 1) % 8;
  EXPECT_EQ(view->bufferedFrameCount(), 1u);
  EXPECT_TRUE(view->isFrameBuffered(next));
  // The counter is set back to a value from -179 to -60, not to one fixed number, so only the
  // range can be checked.
  EXPECT_GE(view->bufferGrowthCounter(), -179);
  EXPECT_LE(view->bufferGrowthCounter(), -60);
  // While the counter is negative each fetch decodes one frame and shown frames stay.
  tick(3);
  EXPECT_GE(view->bufferedFrameCount(), 2u);

  tick(4);
  view->didEnterBackground();
  // Entering the background prunes before the call returns, so no wait is needed here.
  EXPECT_EQ(view->bufferedFrameCount(), 1u);
  EXPECT_TRUE(view->isFrameBuffered((view->currentAnimatedImageIndex() + 1) % 8));
}

TEST_F(AnimatedImageViewTest, JumpingToAFrameShowsItAtOnceWithItsSprite) {
  // Sprites of a 16 x 16 sheet; the last lies outside it.
  play(std::make_shared<TestAnimation>(3, 0, kFrame, 256,
                                       std::vector<cg::Rect>{{0, 0, 8, 8}, {8, 8, 8, 8}, {40, 40, 8, 8}}));
  // An 8 x 8 sprite on the 16 x 16 sheet covers half of each side, and it is applied from the
  // first frame on.
  EXPECT_EQ(view->layer()->contentsRect(), cg::Rect(0, 0, 0.5, 0.5));
  std::vector<std::size_t> notified;
  auto observation =
      view->addObserver("currentAnimatedImageIndex", ns::KeyValueObservingOptions::New,
                        [&](ns::KeyValueObserving&, const std::string&, const ns::KeyValueChange& change) {
                          notified.push_back(change.newValue->unsignedValue());
                        });
  // Two ticks are fewer than the five a frame lasts, so the index is still 0 when the jumps begin.
  tick(2);
  view->setCurrentAnimatedImageIndex(3);  // equal to the frame count: ignored
  view->setCurrentAnimatedImageIndex(view->currentAnimatedImageIndex());
  EXPECT_EQ(view->currentAnimatedImageIndex(), 0u);
  // A real jump takes effect within the call: index, picture and sprite are checked without a
  // tick, and the buffer is empty because its frames were meant for the old position.
  view->setCurrentAnimatedImageIndex(1);
  EXPECT_EQ(view->currentAnimatedImageIndex(), 1u);
  EXPECT_EQ(view->bufferedFrameCount(), 0u);
  EXPECT_EQ(colourOf(view->layer()->contents()), colourOf(animation->frames_[1]->CGImage()));
  EXPECT_EQ(view->layer()->contentsRect(), cg::Rect(0.5, 0.5, 0.5, 0.5));
  view->setCurrentAnimatedImageIndex(2);
  EXPECT_EQ(view->layer()->contentsRect(), cg::Rect(0, 0, 1, 1)) << "a sprite outside the image shows the whole image";
  // Just the two real jumps were reported; the index past the end and the one already showing sent
  // nothing.
  EXPECT_EQ(notified, (std::vector<std::size_t>{1, 2}));
}

TEST_F(AnimatedImageViewTest, StillImagesNeverTick) {
  view = std::make_shared<IKAnimatedImageView>();
  view->setImage(ui::Image::imageWithCGImage(solid(1, 2, 3)));
  view->startAnimating();
  EXPECT_FALSE(view->isAnimating());
  // The display link is created only for something to animate, so starting a still image leaves
  // none behind.
  EXPECT_FALSE(view->displayLink());
  EXPECT_FALSE(view->animatedImage());
}

// Playback runs on the main run loop's display link: starting and stopping it belong to the
// main thread.
TEST_F(AnimatedImageViewTest, CallsFromAnotherThreadAreRefused) {
  view = std::make_shared<IKAnimatedImageView>();
  // The view has no image, so only the calling thread is in question, not whether there is
  // anything to play.
  testkit::expectMainThreadOnly({
      {"startAnimating", [&] { view->startAnimating(); }},
      {"stopAnimating", [&] { view->stopAnimating(); }},
  });
}

TEST_F(AnimatedImageViewTest, WindowPresenceAndRunLoopModeDecidePlayback) {
  auto window = std::make_shared<ui::Window>(ui::Rect(0, 0, 100, 100));
  for (bool autoPlay : {true, false}) {
    view = std::make_shared<IKAnimatedImageView>();
    view->setAutoPlayAnimatedImage(autoPlay);
    view->setImage(std::make_shared<TestAnimation>(3, 0, 0.001));
    window->addSubview(view);
    // With auto play on, entering the window starts playback; with it off, the view waits for an
    // explicit start.
    EXPECT_EQ(view->isAnimating(), autoPlay);
    view->startAnimating();
    view->removeFromSuperview();
    // Leaving the window stops an auto-playing view, but with auto play off the animation goes on
    // until it is stopped explicitly.
    EXPECT_EQ(view->isAnimating(), !autoPlay);
  }
  // The link advances the animation on the main run loop, unless taken out of every mode.
  view = std::make_shared<IKAnimatedImageView>();
  view->setImage(std::make_shared<TestAnimation>(3, 0, 0.001));
  view->startAnimating();
  auto& loop = ns::RunLoop::main();
  // This view is in no window, so playback needs only the explicit start. The 30 seconds are a
  // limit for a slow machine; the loop returns as soon as the index moves.
  EXPECT_TRUE(loop.runUntil([&] { return view->currentAnimatedImageIndex() != 0; },
                            std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  const std::size_t timers = loop.timerCount();
  view->setRunloopMode("");
  EXPECT_EQ(loop.timerCount(), timers - 1);  // the frame timer has left the loop
  // Read after the timer has left the loop, so running the loop until idle must leave it
  // unchanged.
  const std::size_t index = view->currentAnimatedImageIndex();
  EXPECT_TRUE(loop.runUntilIdle());
  EXPECT_EQ(view->currentAnimatedImageIndex(), index);
}

TEST_F(AnimatedImageViewTest, ArchivesKeepModeAutoPlayAndOnlyAnimatedImages) {
  view = std::make_shared<IKAnimatedImageView>();
  view->setImage(ui::Image::imageWithCGImage(solid(1, 2, 3)));
  view->setRunloopMode("custom");
  view->setAutoPlayAnimatedImage(false);
  auto data = ns::KeyedArchiver::archivedData(
      ns::Value(std::static_pointer_cast<ns::Object>(std::static_pointer_cast<ui::ImageView>(view))));
  ASSERT_TRUE(data);
  auto restored = ns::KeyedUnarchiver::unarchivedObject(*data, {"IKAnimatedImageView"});
  ASSERT_TRUE(restored);
  auto back = restored->getObject<IKAnimatedImageView>();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->runloopMode(), "custom");
  EXPECT_FALSE(back->autoPlayAnimatedImage());
  EXPECT_FALSE(back->image()) << "a still image is not archived";

  // An archive of an empty value has none of the view's keys, so this shows what decoding falls
  // back to: auto play on and the common run loop modes.
  ns::KeyedUnarchiver empty(*ns::KeyedArchiver::archivedData(ns::Value()), {});
  auto defaults = IKAnimatedImageView::initWithCoder(empty);
  EXPECT_TRUE(defaults->autoPlayAnimatedImage());
  EXPECT_EQ(defaults->runloopMode(), ns::RunLoopCommonModes);
}

// Renders the frames as a person would see them (set IK_FRAME_PNG_DIR to keep the PNGs).
TEST_F(AnimatedImageViewTest, RenderedFramesShowEachPicture) {
  play(std::make_shared<TestAnimation>(3, 0, 0.001));
  const char* dir = std::getenv("IK_FRAME_PNG_DIR");
  for (std::size_t frame = 0; frame < 3; ++frame) {
    if (frame > 0) {
      // Frame 1 needs two ticks because the first finds nothing decoded; after that one tick per
      // frame is enough.
      tick(frame == 1 ? 2 : 1);
    }
    ASSERT_EQ(view->currentAnimatedImageIndex(), frame);
    // Goes through the renderer rather than reading the layer's contents, so the picture is
    // checked as drawn.
    auto picture = ui::Renderer::renderImage(*view->layer(), 1);
    ASSERT_TRUE(picture);
    EXPECT_EQ(colourOf(picture), colourOf(animation->frames_[frame]->CGImage())) << frame;
    // getenv returns null when the variable is unset, and then no file is written.
    if (dir)
      EXPECT_TRUE(
          ui::Renderer::writePNG(*view->layer(), 4, std::string(dir) + "/frame" + std::to_string(frame) + ".png"));
  }
}

}  // namespace
