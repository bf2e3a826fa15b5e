/*
 * Tests the helpers that tie views to network work: pictures loaded into image views and buttons,
 * and activity indicators, refresh controls and progress views that follow a task. ViewImages
 * gives both picture-loading classes a downloader of its own, while ViewTasks makes plain tasks
 * from a session manager. Gates hold replies back so that a view can be inspected in mid-load. The
 * tests then run the main loop until the view changes, because updates arrive there. Both fixtures
 * invalidate their manager at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "ImageFixtures.h"
#include "httpclient/UIActivityIndicatorViewHCNetworking.h"
#include "httpclient/UIButtonHCNetworking.h"
#include "httpclient/UIImageViewHCNetworking.h"
#include "httpclient/UIProgressViewHCNetworking.h"
#include "httpclient/UIRefreshControlHCNetworking.h"
#include "ns/RunLoop.h"
#include "testkit/HTTPPeer.h"
#include "testkit/httpclient/MainLoopSupport.h"
#include "ui/Color.h"
#include "ui/Renderer.h"

namespace {

using testkit::Reply;

using imagefixtures::pngReply;

ns::URL url(const testkit::HTTPPeer& peer, const std::string& path) { return *ns::URL::URLWithString(peer.url(path)); }

// Image views and buttons load through a downloader of their own for the test.
class ViewImages : public ::testing::Test {
protected:
  // An ephemeral session and a new image cache let each test start without stored pictures;
  // otherwise a picture from an earlier test could be served without a request and upset the
  // request counts.
  void SetUp() override {
    manager_ = HCHTTPSessionManager::create(std::nullopt, ns::URLSessionConfiguration::ephemeralSessionConfiguration());
    manager_->setResponseSerializer(HCImageResponseSerializer::serializer());
    downloader_ =
        HCImageDownloader::create(manager_, HCImageDownloadPrioritization::FIFO, 4, HCAutoPurgingImageCache::create());
    setSharedImageDownloader("UIImageView", downloader_);
    setSharedImageDownloader("UIButton", downloader_);
  }
  // The downloader is shared per class name and outlives the test, so it is taken back from both
  // classes before its manager is invalidated. Later views then cannot load through a dead
  // session.
  void TearDown() override {
    setSharedImageDownloader("UIImageView", nullptr);
    setSharedImageDownloader("UIButton", nullptr);
    mainloop::invalidate(manager_);
  }

  // Declared first and so destroyed last, after the fixture has let go of the manager and
  // downloader that talk to it.
  testkit::HTTPPeer peer_;
  std::shared_ptr<HCHTTPSessionManager> manager_;
  std::shared_ptr<HCImageDownloader> downloader_;
};

TEST_F(ViewImages, PlaceholderFirstThenThePictureOnTheMainQueue) {
  auto gate = std::make_shared<testkit::Gate>();
  peer_.route("/a.png", pngReply(8, 0xFF0000, gate));
  auto view = std::make_shared<ui::ImageView>(ui::Rect{{0, 0}, {40, 40}});
  auto placeholder = imagefixtures::picture(2, 2);
  setImageWithURL(view, url(peer_, "/a.png"), placeholder);
  EXPECT_EQ(view->image(), placeholder);
  ASSERT_TRUE(hc_activeImageDownloadReceipt(*view));
  // The request reaches the peer asynchronously, so the list may be read only after this wait.
  ASSERT_TRUE(peer_.waitForRequests(1));
  EXPECT_EQ(peer_.requests()[0].header("Accept"), "image/*");

  // The same URL again while it loads: nothing changes, not even the placeholder.
  setImageWithURL(view, url(peer_, "/a.png"), imagefixtures::picture(3, 3));
  EXPECT_EQ(view->image(), placeholder);
  gate->open();
  // This ends on any change of pointer, including a change to null, hence the separate check that
  // follows.
  ASSERT_TRUE(mainloop::runUntil([&] { return view->image() != placeholder; }));
  ASSERT_TRUE(view->image());
  // Size is in points; multiplied by the scale it gives pixels, so the 8-pixel picture is
  // recognised whatever scale it was decoded with.
  EXPECT_EQ(view->image()->size().width * view->image()->scale(), 8);
  EXPECT_FALSE(hc_activeImageDownloadReceipt(*view));
  EXPECT_EQ(peer_.requests("/a.png").size(), 1u);

  // Now cached: set within the call, no request.
  auto other = std::make_shared<ui::ImageView>();
  setImageWithURL(other, url(peer_, "/a.png"), placeholder);
  EXPECT_EQ(other->image(), view->image());
  EXPECT_EQ(peer_.requests("/a.png").size(), 1u);
}

// The first request is held at its gate while a second one for another URL takes over the view.
// Opening the gate afterwards delivers the old picture late, which must neither reach the view nor
// run a closure.
TEST_F(ViewImages, OnlyTheLastRequestedPictureIsShown) {
  auto slow = std::make_shared<testkit::Gate>();
  peer_.route("/a.png", pngReply(8, 0xFF0000, slow));
  peer_.route("/b.png", pngReply(6, 0x0000FF));
  auto view = std::make_shared<ui::ImageView>();
  setImageWithURL(view, url(peer_, "/a.png"));
  ASSERT_TRUE(peer_.waitForRequests(1));
  // Counts success and failure together, so a final value of 1 means one success and no later
  // failure.
  int calls = 0;
  setImageWithURLRequest(
      view, ns::URLRequest(url(peer_, "/b.png")), nullptr,
      [&](const auto&, const auto& response, const ui::ImagePtr& image) {
        ++calls;
        EXPECT_TRUE(response);
        EXPECT_TRUE(image);
      },
      [&](const auto&, const auto&, const ns::Error&) { ++calls; });
  ASSERT_TRUE(mainloop::runUntil([&] { return calls == 1; }));
  // With a success closure the view's image is the caller's business.
  EXPECT_FALSE(view->image());
  slow->open();
  ASSERT_TRUE(mainloop::runUntil([&] { return downloader_->activeRequestCount() == 0; }));
  // The checks below expect nothing to happen. Work may still be queued on the main loop when the
  // active count reaches zero, so it has to run first, or the checks could pass too early.
  mainloop::drain();
  EXPECT_FALSE(view->image());
  EXPECT_EQ(calls, 1);
  // The abandoned picture still went into the cache.
  EXPECT_TRUE(downloader_->imageCache()->imageforRequest(ns::URLRequest(url(peer_, "/a.png")), std::nullopt));
}

// Three views cover three ways for a load to end: cancelled, view released, and failed. The
// failing one also shows that closures do run when a view is still interested, which gives the
// zero count its meaning.
TEST_F(ViewImages, CancelledOrReleasedViewsHearNothing) {
  auto gate = std::make_shared<testkit::Gate>();
  peer_.route("/a.png", pngReply(8, 0xFF0000, gate));
  peer_.route("/missing.png", Reply::status(404));
  auto view = std::make_shared<ui::ImageView>();
  int calls = 0;
  // Its generic parameters let the same closure stand in for both success and failure, so either
  // outcome would be counted.
  auto count = [&](const auto&, const auto&, const auto&) { ++calls; };
  setImageWithURLRequest(view, ns::URLRequest(url(peer_, "/a.png")), nullptr, count, count);
  cancelImageDownloadTask(view);
  EXPECT_FALSE(hc_activeImageDownloadReceipt(*view));

  auto released = std::make_shared<ui::ImageView>();
  setImageWithURLRequest(released, ns::URLRequest(url(peer_, "/a.png")), nullptr, count, count);
  // The test's reference goes while the reply is still held at the gate, so the download ends with
  // the view already released.
  released.reset();

  ns::Error failure;
  auto failing = std::make_shared<ui::ImageView>();
  auto placeholder = imagefixtures::picture(2, 2);
  // The 404 reply arrives as an error, with no success closure given.
  setImageWithURLRequest(failing, ns::URLRequest(url(peer_, "/missing.png")), placeholder, nullptr,
                         [&](const auto&, const auto&, const ns::Error& error) { failure = error; });
  gate->open();
  ASSERT_TRUE(mainloop::runUntil([&] { return !failure.empty(); }));
  EXPECT_EQ(failing->image(), placeholder);  // a failure never changes the image
  ASSERT_TRUE(mainloop::runUntil([&] { return downloader_->activeRequestCount() == 0; }));
  mainloop::drain();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(view->image());

  // A request without URL drops the download and shows the placeholder.
  setImageWithURLRequest(failing, ns::URLRequest(), nullptr, nullptr, nullptr);
  EXPECT_FALSE(failing->image());
}

// All three routes share one gate, so no load can finish before the receipts and the number of
// requests have been checked.
TEST_F(ViewImages, ButtonStatesHaveTheirOwnSlots) {
  auto gate = std::make_shared<testkit::Gate>();
  peer_.route("/n.png", pngReply(8, 0x00FF00, gate));
  peer_.route("/h.png", pngReply(8, 0xFFFF00, gate));
  peer_.route("/bg.png", pngReply(8, 0x00FFFF, gate));
  auto button = std::make_shared<ui::Button>();
  setImageForState(button, ui::ControlStateNormal, url(peer_, "/n.png"));
  setImageForState(button, ui::ControlStateHighlighted, url(peer_, "/h.png"));
  // Highlighted and disabled together share the normal slot: the same URL loads once.
  setImageForState(button, ui::ControlStateHighlighted | ui::ControlStateDisabled, url(peer_, "/n.png"));
  // Background pictures have slots apart from the foreground ones, so this does not displace the
  // normal picture still loading.
  setBackgroundImageForState(button, ui::ControlStateNormal, url(peer_, "/bg.png"));
  EXPECT_TRUE(hc_imageDownloadReceiptForState(*button, ui::ControlStateNormal));
  EXPECT_TRUE(hc_imageDownloadReceiptForState(*button, ui::ControlStateHighlighted));
  EXPECT_FALSE(hc_imageDownloadReceiptForState(*button, ui::ControlStateSelected));
  ASSERT_TRUE(peer_.waitForRequests(3));
  gate->open();
  ASSERT_TRUE(mainloop::runUntil([&] {
    return button->imageForState(ui::ControlStateNormal) && button->imageForState(ui::ControlStateHighlighted) &&
           button->backgroundImageForState(ui::ControlStateNormal);
  }));
  // The two pictures differ in colour and come from different URLs; identical pointers would mean
  // that the slots had been mixed up.
  EXPECT_NE(button->imageForState(ui::ControlStateNormal), button->imageForState(ui::ControlStateHighlighted));
  // Four calls were made but only three requests sent: /n.png once for both states that share a
  // slot, /h.png and /bg.png.
  EXPECT_EQ(peer_.requestCount(), 3u);

  // Cancelling an empty slot, or one whose load is over, has to be harmless; these calls only need
  // to return.
  cancelImageDownloadTaskForState(button, ui::ControlStateSelected);  // nothing to cancel
  cancelBackgroundImageDownloadTaskForState(button, ui::ControlStateNormal);
}

TEST_F(ViewImages, DownloadedPicturesRender) {
  peer_.route("/red.png", pngReply(32, 0xE02020));
  peer_.route("/blue.png", pngReply(32, 0x2040E0));
  auto screen = std::make_shared<ui::View>(ui::Rect{{0, 0}, {120, 60}});
  screen->setBackgroundColor(ui::Color::whiteColor());
  auto image = std::make_shared<ui::ImageView>(ui::Rect{{10, 10}, {40, 40}});
  auto button = std::make_shared<ui::Button>();
  button->setFrame(ui::Rect{{70, 10}, {40, 40}});
  screen->addSubview(image);
  screen->addSubview(button);
  setImageWithURL(image, url(peer_, "/red.png"), imagefixtures::picture(4, 4, 1, 0x808080));
  setBackgroundImageForState(button, ui::ControlStateNormal, url(peer_, "/blue.png"));
  // Waits for the receipts and not for an image, since the image view already shows its grey
  // placeholder and would satisfy such a test at once.
  ASSERT_TRUE(mainloop::runUntil([&] {
    return !hc_activeImageDownloadReceipt(*image) &&
           !hc_backgroundImageDownloadReceiptForState(*button, ui::ControlStateNormal);
  }));
  // Layout comes before drawing, so that the pictures set while the loop ran have their place in
  // the layer tree.
  screen->layoutIfNeeded();
  button->layoutIfNeeded();
  const auto path = std::filesystem::temp_directory_path() / "httpclient-view-images.png";
  ASSERT_TRUE(ui::Renderer::writePNG(*screen->layer(), 2, path.string()));
  auto rendered = ui::Renderer::renderImage(*screen->layer(), 1);
  ASSERT_TRUE(rendered);
  // At scale 1 a point is one pixel, so the 120-point screen is 120 pixels wide.
  EXPECT_EQ(rendered->width(), 120u);
}

// Views following tasks made by a session manager (which posts the task notices).
class ViewTasks : public ::testing::Test {
protected:
  void SetUp() override {
    manager_ = HCHTTPSessionManager::create(std::nullopt, ns::URLSessionConfiguration::ephemeralSessionConfiguration());
    manager_->setResponseSerializer(HCHTTPResponseSerializer::serializer());
  }
  void TearDown() override { mainloop::invalidate(manager_); }
  // The task is returned suspended, and callers resume it when they need it to run. The closure
  // keeps the raw done pointer, so the flag must live until completion; tests that pass one wait
  // for it before they end.
  std::shared_ptr<ns::URLSessionDataTask> task(const std::string& path, std::atomic<bool>* done = nullptr) {
    return manager_->dataTaskWithRequest(ns::URLRequest(url(peer_, path)),
                                         [done](const auto&, const auto&, const auto&) {
                                           if (done) *done = true;
                                         });
  }

  testkit::HTTPPeer peer_;
  std::shared_ptr<HCHTTPSessionManager> manager_;
};

TEST_F(ViewTasks, ActivityIndicatorFollowsItsTask) {
  auto gate = std::make_shared<testkit::Gate>();
  peer_.route("/slow", Reply::ok().wait(gate).piece("done"));
  auto view = std::make_shared<ui::ActivityIndicatorView>();
  view->startAnimating();
  std::atomic<bool> done = false;
  auto slow = task("/slow", &done);
  // Suspended: stops now, starts again when the task is resumed.
  setAnimatingWithStateOfTask(view, slow);
  EXPECT_FALSE(view->isAnimating());
  slow->resume();
  // The start comes through a notice posted on resume, so the main loop has to run before the view
  // shows it.
  ASSERT_TRUE(mainloop::runUntil([&] { return view->isAnimating(); }));
  gate->open();
  // The completion closure and the end of the animation need not come in a fixed order, so both
  // are awaited.
  ASSERT_TRUE(mainloop::runUntil([&] { return done && !view->isAnimating(); }));

  // A completed or null task only ends the observation.
  view->startAnimating();
  setAnimatingWithStateOfTask(view, slow);
  setAnimatingWithStateOfTask(view, nullptr);
  // The animation started by hand above survives both calls: neither a finished task nor null
  // starts or stops it.
  EXPECT_TRUE(view->isAnimating());
}

// Differs from the activity indicator: a task that is suspended when handed over ends the
// refreshing and is not followed, so resuming it later has no effect.
TEST_F(ViewTasks, RefreshControlFollowsOnlyARunningTask) {
  auto gate = std::make_shared<testkit::Gate>();
  peer_.route("/slow", Reply::ok().wait(gate).piece("done"));
  auto control = std::make_shared<ui::RefreshControl>();
  control->beginRefreshing();
  auto suspended = task("/slow");
  setRefreshingWithStateOfTask(control, suspended);
  EXPECT_FALSE(control->isRefreshing());
  suspended->resume();
  // Once the request has arrived the task is certainly running, and draining delivers any notice
  // it caused. Only then does a control still at rest show that nobody is listening.
  ASSERT_TRUE(peer_.waitForRequests(1));
  mainloop::drain();
  EXPECT_FALSE(control->isRefreshing());  // not observed

  std::atomic<bool> done = false;
  auto running = task("/slow", &done);
  running->resume();
  setRefreshingWithStateOfTask(control, running);
  // Holds straight after the call, without running the loop, because the task was already running
  // when it was handed over.
  EXPECT_TRUE(control->isRefreshing());
  gate->open();
  ASSERT_TRUE(mainloop::runUntil([&] { return done && !control->isRefreshing(); }));
}

TEST_F(ViewTasks, ProgressViewFollowsReceivedBytesWhenTheLengthIsKnown) {
  auto gate = std::make_shared<testkit::Gate>();
  // The body is 4000 bytes long, of which 1000 are sent before the gate.
  peer_.route("/known", Reply::ok().piece(std::string(1000, 'a')).wait(gate).piece(std::string(3000, 'b')));
  peer_.route("/unknown", Reply::ok().chunked().piece(std::string(1000, 'a')).piece(std::string(1000, 'b')));
  auto view = std::make_shared<ui::ProgressView>();
  std::atomic<bool> done = false;
  auto known = task("/known", &done);
  // Bound before the task is resumed, so that no received byte goes by unseen.
  setProgressWithDownloadProgressOfTask(view, known, true);
  known->resume();
  // The first 1000 bytes may come in several reads; the rest waits at the gate.
  ASSERT_TRUE(mainloop::runUntil([&] { return view->progress() >= 0.2499; }));
  // 1000 of 4000 bytes is 0.25. The loop above accepts 0.2499 so that rounding cannot keep it
  // waiting, and the closed gate stops the value from going further.
  EXPECT_FLOAT_EQ(view->progress(), 0.25);
  gate->open();
  ASSERT_TRUE(mainloop::runUntil([&] { return done && view->progress() == 1; }));

  std::atomic<bool> unknownDone = false;
  auto unknown = task("/unknown", &unknownDone);
  auto other = std::make_shared<ui::ProgressView>();
  // A value that is neither the start nor the end of a download, so any update would show. The
  // chunked reply announces no length, which leaves no fraction to compute, and 0.5 must remain.
  other->setProgress(0.5);
  setProgressWithDownloadProgressOfTask(other, unknown, false);
  unknown->resume();
  ASSERT_TRUE(mainloop::runUntil([&] { return unknownDone.load(); }));
  mainloop::drain();
  EXPECT_EQ(other->progress(), 0.5);
}

}  // namespace
