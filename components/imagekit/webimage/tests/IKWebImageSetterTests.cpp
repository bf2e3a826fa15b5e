/*
 * Exercises the image-setting calls on image views, layers, annotation views and buttons against a
 * local HTTP peer, checking what the view shows and what the completion reports. The fixture
 * serves pictures whose widths identify them, and a manager with its own cache directory loads
 * them. A typical test makes the call, waits for the recorded completion by running the main
 * queue, then drains it so that the view update which follows can be seen. Gates and stalled
 * replies hold a download open wherever a test has to act in the middle of one. The last groups
 * also check text-to-URL conversion and the splitting of button states.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "WebImageTestSupport.h"
#include "imagekit/cache/IKImageCache.h"
#include "imagekit/webimage/CALayerIKWebImage.h"
#include "imagekit/webimage/IKWebImageSetter.h"
#include "imagekit/webimage/MKAnnotationViewIKWebImage.h"
#include "imagekit/webimage/UIButtonIKWebImage.h"
#include "imagekit/webimage/UIImageViewIKWebImage.h"
#include "ns/RunLoop.h"
#include "testkit/HTTPPeer.h"
#include "testkit/Parking.h"
#include "testkit/ScratchDirectory.h"
#include "ui/Animation.h"

using namespace webimagetest;
using namespace std::chrono_literals;
using testkit::Reply;

namespace {

// Results arrive on the main queue, which the test thread (the main thread) drains.
bool runUntil(const std::function<bool()>& predicate) {
  // The deadline bounds the wait, so a completion that does not come fails the caller's assertion
  // after 30 seconds instead of hanging the run.
  return ns::RunLoop::main().runUntil(predicate, std::chrono::steady_clock::now() + 30s);
}

// Runs what the main queue holds (the view updates that follow a completion).
void drain() { EXPECT_TRUE(ns::RunLoop::main().runUntilIdle()); }

// A missing image counts as width 0, which matches no served picture, so a view that shows nothing
// fails a width check without a null dereference.
std::size_t widthOf(const ui::ImagePtr& image) { return image && image->CGImage() ? image->CGImage()->width() : 0; }

// Each test gets a fresh peer, cache and manager, so a picture loaded by one test is not a memory
// hit in the next.
class WebImageSetterTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The cache lives in the scratch directory and the manager gets its own queue, which lets a
    // test wait for all of its operations.
    manager = std::make_shared<IKWebImageManager>(IKImageCache::create(dir / "images"),
                                                  std::make_shared<ns::OperationQueue>());
    // The path is the width: /10 answers with a picture 10 x 8, so the width alone tells which
    // request's image a view ended up with.
    for (int w : {10, 20, 30}) {
      const std::string body = encode(cg::UTTypePNG, picture(w, 8, w)).toString();
      peer.route("/" + std::to_string(w), Reply::ok(body));
    }
    // Three pixels wide, so it cannot be mistaken for a served picture. Tests compare it by
    // pointer.
    placeholder = ui::Image::imageWithCGImage(picture(3, 3, 9));
  }

  std::string url(const std::string& path) const { return peer.url(path); }

  // The block keeps a reference to the caller's vector, so that vector must stay in place until
  // the completions have run. The thread name stays empty because the main thread is checked here.
  IKWebImageCompletionBlock record(std::vector<Call>& calls) {
    return [&calls](const ui::ImagePtr& image, const std::optional<ns::URL>& url, IKWebImageFromType from,
                    IKWebImageStage stage, const ns::Error& error) {
      EXPECT_TRUE(ns::Thread::isMainThread());
      calls.push_back(Call{image, url, from, stage, error, {}});
    };
  }

  // Members are destroyed in reverse order, so the fixture drops its manager before the peer and
  // the directory that the manager works with.
  testkit::ScratchDirectory dir;
  testkit::HTTPPeer peer;
  std::shared_ptr<IKWebImageManager> manager;
  ui::ImagePtr placeholder;
};

// Starts two loads on one view and lets the first one's data through only after the second has
// taken over.
TEST_F(WebImageSetterTest, ALaterRequestSupersedesAnEarlierOne) {
  auto gate = std::make_shared<testkit::Gate>();
  // The body is held behind the gate. Its width of 40 would give it away if the superseded picture
  // still reached the view.
  peer.route("/slow", Reply::ok().wait(gate).piece(encode(cg::UTTypePNG, picture(40, 8)).toString()));
  auto view = std::make_shared<ui::ImageView>();
  std::vector<Call> first, second;
  ik_setImageWithURL(view, url("/slow"), placeholder, 0, manager, {}, {}, record(first));
  EXPECT_EQ(view->image(), placeholder);
  // Waiting for the request makes sure that the second call interrupts a download under way, not
  // one that was never sent.
  ASSERT_TRUE(peer.waitForRequests(1));
  ik_setImageWithURL(view, url("/20"), placeholder, 0, manager, {}, {}, record(second));
  // The URL changes with the call itself, before anything has loaded.
  EXPECT_EQ(ik_imageURL(view)->absoluteString(), url("/20"));
  gate->open();
  // Both completions are awaited because the superseded request still reports, as cancelled and
  // without an image.
  ASSERT_TRUE(runUntil([&] { return !first.empty() && !second.empty(); }));
  drain();
  EXPECT_EQ(widthOf(view->image()), 20u);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].stage, IKWebImageStageCancelled);
  EXPECT_EQ(first[0].from, IKWebImageFromNone);
  EXPECT_FALSE(first[0].image);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].from, IKWebImageFromRemote);
}

// The first view fills the cache. The second then gets its picture without the run loop being
// turned.
TEST_F(WebImageSetterTest, MemoryHitsShowBeforeTheCallReturns) {
  auto view = std::make_shared<ui::ImageView>();
  std::vector<Call> calls;
  ik_setImageWithURL(view, url("/10"), placeholder, 0, manager, {}, {}, record(calls));
  ASSERT_TRUE(runUntil([&] { return !calls.empty(); }));
  // The completion alone does not prove that the picture is in memory yet, so the cache is asked
  // directly. Otherwise the next call could miss it.
  ASSERT_TRUE(runUntil([&] { return manager->cache()->containsImageForKey(url("/10"), IKImageCacheTypeMemory); }));

  auto reused = std::make_shared<ui::ImageView>();
  calls.clear();
  ik_setImageWithURL(reused, url("/10"), placeholder, 0, manager, {}, {}, record(calls));
  // Nothing ran the main queue since the call, so a recorded completion must have been made inside
  // it.
  ASSERT_EQ(calls.size(), 1u) << "completed within the call";
  EXPECT_EQ(calls[0].from, IKWebImageFromMemoryDirect);
  EXPECT_EQ(widthOf(reused->image()), 10u);

  // Reload shows the placeholder and loads again.
  calls.clear();
  ik_setImageWithURL(reused, url("/10"), placeholder, IKWebImageOptionReload, manager, {}, {}, record(calls));
  EXPECT_EQ(reused->image(), placeholder);
  ASSERT_TRUE(runUntil([&] { return !calls.empty(); }));
  // The picture is known to be in memory from the steps above, so a remote source shows that the
  // reload option passed the cache by.
  EXPECT_EQ(calls[0].from, IKWebImageFromRemote);
  drain();
  EXPECT_EQ(widthOf(reused->image()), 10u);
}

TEST_F(WebImageSetterTest, OptionsDecideWhatTheViewShows) {
  // The starting image is 7 wide, the placeholder 3 and the result 30, so the three possible
  // outcomes can be told apart.
  auto current = ui::Image::imageWithCGImage(picture(7, 7));
  struct Case {
    IKWebImageOptions options;
    bool placeholderShown;
    bool resultShown;
  } cases[] = {
      {0, true, true},
      {IKWebImageOptionManualSet, true, false},
      {IKWebImageOptionKeepCurrentImage, false, true},
      {IKWebImageOptionManualSet | IKWebImageOptionKeepCurrentImage, false, false},
  };
  // Runs each combination on a new view: manual set withholds the result, keep current withholds
  // the placeholder, and both together leave the 7-wide image alone.
  for (const auto& c : cases) {
    auto view = std::make_shared<ui::ImageView>();
    view->setImage(current);
    std::vector<Call> calls;
    // Reload is added because the first case caches /30. A memory hit in a later case could finish
    // inside the call, before the placeholder is checked.
    ik_setImageWithURL(view, url("/30"), placeholder, c.options | IKWebImageOptionReload, manager, {}, {},
                       record(calls));
    EXPECT_EQ(view->image() == placeholder, c.placeholderShown) << c.options;
    ASSERT_TRUE(runUntil([&] { return !calls.empty(); }));
    drain();
    EXPECT_EQ(widthOf(calls[0].image), 30u) << "the completion always receives the image";
    EXPECT_EQ(widthOf(view->image()) == 30u, c.resultShown) << c.options;
  }
}

// Text that gives no URL still replaces the old image with the placeholder, but starts no request
// and reports no completion.
TEST_F(WebImageSetterTest, NoURLShowsThePlaceholderAndCallsNothing) {
  auto view = std::make_shared<ui::ImageView>();
  view->setImage(ui::Image::imageWithCGImage(picture(7, 7)));
  std::vector<Call> calls;
  ik_setImageWithURL(view, "not a url at all \x01", placeholder, 0, manager, {}, {}, record(calls));
  EXPECT_EQ(view->image(), placeholder);
  EXPECT_FALSE(ik_imageURL(view));
  // Draining first gives a queued completion its chance to run, so the empty list means that none
  // was queued.
  drain();
  EXPECT_TRUE(calls.empty());
}

// A cancel forgets the URL at once, while the completion is reported later through the main queue.
TEST_F(WebImageSetterTest, CancellingKeepsTheImageAndForgetsTheURL) {
  peer.route("/stall", Reply::stall());
  auto view = std::make_shared<ui::ImageView>();
  std::vector<Call> calls;
  ik_setImageWithURL(view, url("/stall"), placeholder, 0, manager, {}, {}, record(calls));
  // The request has to be on its way first, so that the cancel ends a real download.
  ASSERT_TRUE(peer.waitForRequests(1));
  ik_cancelCurrentImageRequest(view);
  EXPECT_FALSE(ik_imageURL(view));
  ASSERT_TRUE(runUntil([&] { return !calls.empty(); }));
  EXPECT_EQ(calls[0].stage, IKWebImageStageCancelled);
  // The placeholder set by the request stays: cancelling does not bring back an earlier image or
  // clear the view.
  EXPECT_EQ(view->image(), placeholder);
}

// A view that goes away ends its request: the download is cancelled (the completion comes
// while the server still holds the picture back) and the completion runs once, as cancelled,
// whether the view went during the download or before its request was made.
TEST_F(WebImageSetterTest, ReleasingTheViewCancelsItsRequestAndCompletesItOnce) {
  auto gate = std::make_shared<testkit::Gate>();
  peer.route("/held", Reply::ok().wait(gate).piece(encode(cg::UTTypePNG, picture(40, 8)).toString()));
  // The first pass drops the view during the download, the second before the setter queue gets to
  // make the request.
  for (const bool beforeTheRequest : {false, true}) {
    SCOPED_TRACE(beforeTheRequest ? "released before its request was made" : "released while downloading");
    auto view = std::make_shared<ui::ImageView>();
    // The weak pointer shows that neither the pending request nor its completion keeps the view
    // alive.
    std::weak_ptr<ui::ImageView> gone = view;
    std::vector<Call> calls;
    // Holding the setter queue keeps the request from being made until the view is gone.
    std::promise<void> setterQueueFree;
    // The queued block waits on the promise, so setter work queued behind it cannot start. The
    // shared future makes the lambda copyable.
    if (beforeTheRequest)
      IKWebImageSetter::setterQueue().async([free = setterQueueFree.get_future().share()] { free.wait(); });
    // Requests add up over both passes, so each pass measures from its own starting count.
    const std::size_t requests = peer.requestCount();
    ik_setImageWithURL(view, url("/held"), placeholder, IKWebImageOptionReload, manager, {}, {}, record(calls));
    if (!beforeTheRequest) {
      ASSERT_TRUE(peer.waitForRequests(requests + 1));
    }
    view.reset();
    EXPECT_TRUE(gone.expired());
    // This must follow the reset: the held setter queue may go on only once the view is gone. In
    // the first pass nothing waits on it.
    setterQueueFree.set_value();
    ASSERT_TRUE(runUntil([&] { return !calls.empty(); }));
    EXPECT_EQ(calls[0].stage, IKWebImageStageCancelled);
    EXPECT_EQ(calls[0].from, IKWebImageFromNone);
    EXPECT_FALSE(calls[0].image);
    if (beforeTheRequest) {
      EXPECT_EQ(peer.requestCount(), requests) << "nothing was requested";
    }
    // A later request for the same picture completes after whatever the first still had to say.
    gate->open();
    auto other = std::make_shared<ui::ImageView>();
    std::vector<Call> later;
    ik_setImageWithURL(other, url("/held"), placeholder, IKWebImageOptionReload, manager, {}, {}, record(later));
    ASSERT_TRUE(runUntil([&] { return !later.empty(); }));
    drain();
    EXPECT_EQ(later[0].stage, IKWebImageStageFinished);
    // Checked after a later load has finished and the queue is drained, so a second report for the
    // released view would have shown up by now.
    EXPECT_EQ(calls.size(), 1u);
    // The old gate is open, so the next pass needs a new one, and a new route, to hold its reply
    // back again.
    gate = std::make_shared<testkit::Gate>();
    peer.route("/held", Reply::ok().wait(gate).piece(encode(cg::UTTypePNG, picture(40, 8)).toString()));
  }
}

// A result that came in before its view went was not overtaken by anything: the caller hears
// it as it is, and no view is touched.
TEST_F(WebImageSetterTest, AResultThatCameBeforeTheViewWentIsReportedAsItIs) {
  auto view = std::make_shared<ui::ImageView>();
  std::vector<Call> calls;
  const std::size_t requests = peer.requestCount();
  ik_setImageWithURL(view, url("/30"), placeholder, IKWebImageOptionReload, manager, {}, {}, record(calls));
  // Without this the operation queue might still be empty, and the wait below would return before
  // the load had begun.
  ASSERT_TRUE(peer.waitForRequests(requests + 1));
  // The operation finishes after its completion call, whose hop to the main queue waits.
  manager->queue()->waitUntilAllOperationsAreFinished();
  // The result is ready, but the main queue has not run since the request, so it has not been
  // delivered when the view is released.
  EXPECT_TRUE(calls.empty());
  view.reset();
  ASSERT_TRUE(runUntil([&] { return !calls.empty(); }));
  drain();
  // Exactly one call after draining: the finished result is not followed by a cancelled one for
  // the lost view.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].stage, IKWebImageStageFinished);
  EXPECT_EQ(calls[0].from, IKWebImageFromRemote);
  EXPECT_EQ(widthOf(calls[0].image), 30u);
}

// Two loads on one view normally supersede each other. Here both finish, because the image and the
// highlighted image are tracked separately.
TEST_F(WebImageSetterTest, ImageAndHighlightedImageLoadIndependently) {
  auto view = std::make_shared<ui::ImageView>();
  std::vector<Call> normal, highlighted;
  ik_setImageWithURL(view, url("/10"), nullptr, 0, manager, {}, {}, record(normal));
  ik_setHighlightedImageWithURL(view, url("/20"), nullptr, 0, manager, {}, {}, record(highlighted));
  ASSERT_TRUE(runUntil([&] { return !normal.empty() && !highlighted.empty(); }));
  drain();
  EXPECT_EQ(normal[0].stage, IKWebImageStageFinished);
  EXPECT_EQ(highlighted[0].stage, IKWebImageStageFinished);
  EXPECT_EQ(widthOf(view->image()), 10u);
  EXPECT_EQ(widthOf(view->highlightedImage()), 20u);
  EXPECT_EQ(ik_highlightedImageURL(view)->absoluteString(), url("/20"));
}

TEST_F(WebImageSetterTest, FadeInRecordsATransitionOnTheLayer) {
  auto view = std::make_shared<ui::ImageView>();
  std::shared_ptr<ui::Animation> fade;
  // The animation is read inside the completion, so it must already be on the layer by then. If it
  // were missing, the wait below would time out.
  ik_setImageWithURL(view, url("/10"), nullptr, IKWebImageOptionFadeIn, manager, {}, {},
                     [&](const ui::ImagePtr&, const std::optional<ns::URL>&, IKWebImageFromType, IKWebImageStage,
                         const ns::Error&) { fade = view->layer()->animationForKey(IKWebImageFadeAnimationKey); });
  ASSERT_TRUE(runUntil([&] { return fade != nullptr; }));
  auto transition = std::dynamic_pointer_cast<ui::Transition>(fade);
  ASSERT_TRUE(transition);
  EXPECT_EQ(transition->type(), ui::TransitionFade);
  EXPECT_DOUBLE_EQ(transition->duration(), 0.2);

  // A highlighted view does not fade its image.
  auto lit = std::make_shared<ui::ImageView>();
  lit->setHighlighted(true);
  // A missing animation cannot be waited for, so the flag shows that the completion, and the check
  // in it, really ran.
  bool done = false;
  ik_setImageWithURL(
      lit, url("/20"), nullptr, IKWebImageOptionFadeIn, manager, {}, {},
      [&](const ui::ImagePtr&, const std::optional<ns::URL>&, IKWebImageFromType, IKWebImageStage, const ns::Error&) {
        done = true;
        EXPECT_FALSE(lit->layer()->animationForKey(IKWebImageFadeAnimationKey));
      });
  ASSERT_TRUE(runUntil([&] { return done; }));
}

// Calls from a second thread while this one serves the main queue. The empty completion block is
// accepted too.
TEST_F(WebImageSetterTest, CallersOffTheMainThreadWaitForTheMainThreadPart) {
  auto view = std::make_shared<ui::ImageView>();
  // Written by the caller thread and read by this one, hence atomic.
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    ik_setImageWithURL(view, url("/10"), placeholder, 0, manager, {}, {}, {});
    returned = true;
  });
  // The caller waits for the main thread, which only this thread runs.
  testkit::ReleaseOnExit runAndJoin([] {},
                                    [&] {
                                      // Covers an early exit from a failed assertion. Joining
                                      // without running the main queue would deadlock with the
                                      // waiting caller, and destroying a joinable thread would end
                                      // the program. After the normal join below, both checks are
                                      // skipped.
                                      if (caller.joinable() && !runUntil([&] { return returned.load(); })) return false;
                                      if (caller.joinable()) caller.join();
                                      return true;
                                    });
  ASSERT_TRUE(runUntil([&] { return returned.load(); }));
  caller.join();
  ASSERT_TRUE(runUntil([&] { return widthOf(view->image()) == 10u; }));
}

TEST_F(WebImageSetterTest, ManyViewsAskingForOneURLAllShowIt) {
  std::vector<std::shared_ptr<ui::ImageView>> views;
  // Sized up front, because the completion blocks hold references to the elements and growing the
  // outer vector would leave them dangling.
  std::vector<std::vector<Call>> calls(24);
  for (int i = 0; i < 24; ++i) {
    views.push_back(std::make_shared<ui::ImageView>());
    ik_setImageWithURL(views.back(), url("/30"), placeholder, 0, manager, {}, {}, record(calls[i]));
  }
  // The outcome is kept and asserted last, so that a failure first prints the state of each view.
  const bool all = runUntil([&] {
    for (const auto& v : views)
      if (widthOf(v->image()) != 30u) return false;
    return true;
  });
  for (int i = 0; i < 24; ++i) {
    // One completion per view is expected even though all 24 share a URL. The streamed setter
    // details are evaluated only when the check fails.
    EXPECT_EQ(calls[i].size(), 1u) << i << " setter " << IKWebImageSetterFor(views[i], "UIImageView.image", false).get()
                                   << " width " << widthOf(views[i]->image());
    if (!calls[i].empty()) {
      EXPECT_EQ(calls[i][0].stage, IKWebImageStageFinished)
          << i << " from " << calls[i][0].from << " " << calls[i][0].error.description() << " setter "
          << IKWebImageSetterFor(views[i], "UIImageView.image", false).get() << " sentinel "
          << IKWebImageSetterFor(views[i], "UIImageView.image", false)->sentinel();
    }
  }
  EXPECT_TRUE(all);
}

TEST_F(WebImageSetterTest, LayersAndAnnotationViewsShowTheirImage) {
  auto layer = ui::Layer::layer();
  std::vector<Call> calls;
  ik_setImageWithURL(layer, url("/20"), placeholder, IKWebImageOptionFadeIn, manager, {}, {}, record(calls));
  // A layer holds the bitmap and not the image object, so the comparison is between the underlying
  // bitmaps.
  EXPECT_EQ(layer->contents(), placeholder->CGImage());
  ASSERT_TRUE(runUntil([&] { return !calls.empty(); }));
  EXPECT_EQ(layer->contents(), calls[0].image->CGImage());
  EXPECT_TRUE(layer->animationForKey(IKWebImageFadeAnimationKey));
  EXPECT_EQ(ik_imageURL(layer)->absoluteString(), url("/20"));

  auto pin = std::make_shared<mk::AnnotationView>();
  calls.clear();
  ik_setImageWithURL(pin, url("/30"), placeholder, 0, manager, {}, {}, record(calls));
  ASSERT_TRUE(runUntil([&] { return !calls.empty(); }));
  EXPECT_EQ(widthOf(pin->image()), 30u);
  // The view takes the image's size in points: 30 pixels give 30 at scale 1 and 15 at scale 2.
  EXPECT_EQ(pin->bounds().size.width, 30.0 / calls[0].image->scale());
}

// Texts are read through a memo of recent ones: each text, asked for again after many
// others (more than the memo holds, some sharing its places), still gives its own URL, and a
// text that is no URL gives none.
TEST(WebImageURL, TextsGiveTheirOwnURLAgainAfterManyOthers) {
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i)
    texts.push_back("http://127.0.0.1:8/i/" + std::to_string(i) + ".jpg?v=" + std::to_string(i % 7));
  texts.push_back("https://example.com/a%20b.png#frag");
  // Three passes over 301 texts, so each text comes back after many others have been asked for.
  for (int pass = 0; pass < 3; ++pass) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // The outer passes step by 37, which shares no factor with 301, so each text is visited
      // once: i = 9 gives 333 % 301 = 32. The middle pass runs backwards.
      const std::size_t at = pass == 1 ? texts.size() - 1 - i : (i * 37) % texts.size();
      const IKWebImageURL url(texts[at]);
      ASSERT_TRUE(url.url) << texts[at];
      // Compared with a direct parse, so an entry returned for the wrong text is noticed.
      EXPECT_EQ(url.url->absoluteString(), ns::URL::URLWithString(texts[at])->absoluteString()) << pass;
      EXPECT_EQ(*url.url, *ns::URL::URLWithString(texts[at])) << pass;
    }
  }
  for (const char* bad : {"", "http://[::1", "http://a b/"}) {
    // Only agreement with the plain parser is required, without fixing here which of these texts
    // it accepts.
    EXPECT_EQ(ns::URL::URLWithString(bad).has_value(), IKWebImageURL(std::string(bad)).url.has_value()) << bad;
  }
  EXPECT_FALSE(IKWebImageURL(std::string()).url);
  // A null C string must give no URL, as the empty string does.
  const char* none = nullptr;
  EXPECT_FALSE(IKWebImageURL(none).url);
}

TEST(WebImageButton, StatesSplitIntoSingleStates) {
  using V = std::vector<ui::ControlState>;
  // The list holds the single state 0, which is not the same as the empty list expected for 8
  // below.
  EXPECT_EQ(IKButtonStatesForControlState(ui::ControlStateNormal), V{0});
  EXPECT_EQ(IKButtonStatesForControlState(ui::ControlStateHighlighted | ui::ControlStateSelected), (V{1, 4}));
  // 7 is 1 + 2 + 4, and each bit comes back as its own state, in ascending order.
  EXPECT_EQ(IKButtonStatesForControlState(7), (V{1, 2, 4}));
  EXPECT_EQ(IKButtonStatesForControlState(8), V{});
  EXPECT_EQ(IKButtonStatesForControlState(1u << 16), V{0});
}

TEST_F(WebImageSetterTest, ButtonsLoadPerStateAndKind) {
  auto button = std::make_shared<ui::Button>();
  std::vector<Call> calls;
  // Two state bits mean two loads and two completions. With the background load below, that makes
  // the three awaited.
  ik_setImageWithURL(button, url("/10"), ui::ControlStateHighlighted | ui::ControlStateSelected, placeholder, 0,
                     manager, {}, {}, record(calls));
  ik_setBackgroundImageWithURL(button, url("/20"), ui::ControlStateNormal, placeholder, 0, manager, {}, {},
                               record(calls));
  EXPECT_EQ(button->imageForState(ui::ControlStateSelected), placeholder);
  EXPECT_EQ(ik_imageURLForState(button, ui::ControlStateHighlighted | ui::ControlStateSelected)->absoluteString(),
            url("/10"));
  EXPECT_FALSE(ik_imageURLForState(button, ui::ControlStateNormal));
  ASSERT_TRUE(runUntil([&] { return calls.size() == 3; }));
  drain();
  EXPECT_EQ(widthOf(button->imageForState(ui::ControlStateHighlighted)), 10u);
  EXPECT_EQ(widthOf(button->imageForState(ui::ControlStateSelected)), 10u);
  EXPECT_EQ(widthOf(button->backgroundImageForState(ui::ControlStateNormal)), 20u);

  // Cancelling one state leaves the other kind and the other states alone.
  peer.route("/stall", Reply::stall());
  calls.clear();
  ik_setImageWithURL(button, url("/stall"), ui::ControlStateSelected, nullptr, 0, manager, {}, {}, record(calls));
  ik_setBackgroundImageWithURL(button, url("/stall"), ui::ControlStateSelected, nullptr, 0, manager, {}, {},
                               record(calls));
  // The count covers the whole test, including the earlier loads of /10 and /20.
  ASSERT_TRUE(peer.waitForRequests(4));
  ik_cancelImageRequestForState(button, ui::ControlStateSelected);
  // One completion only: the background request for the same state and URL is still pending.
  ASSERT_TRUE(runUntil([&] { return calls.size() == 1; }));
  EXPECT_EQ(calls[0].stage, IKWebImageStageCancelled);
  EXPECT_EQ(ik_backgroundImageURLForState(button, ui::ControlStateSelected)->absoluteString(), url("/stall"));
  ik_cancelBackgroundImageRequestForState(button, ui::ControlStateSelected);
  // This also ends the last pending request while the vector its block refers to still exists.
  ASSERT_TRUE(runUntil([&] { return calls.size() == 2; }));
}

}  // namespace
