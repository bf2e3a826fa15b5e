/*
 * Drives image requests end to end through a manager and a test HTTP server, then compares what
 * the completion block received, what the cache holds and how many requests arrived. Results come
 * in on another thread, so a test waits on its recorder before reading the calls, and polls for
 * cache writes that may land later. Time-outs and throttles are reached by moving a manual clock,
 * after the request is known to have reached the server. The progressive fixture builds on the
 * plain one and releases a body gate by gate. The last tests leave the network aside and call the
 * partial-image pass, the blur radius, the scan search and a bare operation directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "WebImageTestSupport.h"
#include "dispatch/Clock.h"
#include "imagekit/cache/IKImageCache.h"
#include "imagekit/image/IKImage.h"
#include "imagekit/image/IKImageEncoder.h"
#include "imagekit/webimage/IKProgressiveImage.h"
#include "imagekit/webimage/IKWebImageManager.h"
#include "imagekit/webimage/IKWebImageOperation.h"
#include "ns/RunLoop.h"
#include "ns/url/ReplyLimits.h"
#include "testkit/HTTPPeer.h"
#include "testkit/ScratchDirectory.h"
#include "ui/Application.h"

using namespace webimagetest;
using namespace std::chrono_literals;
using testkit::Reply;

namespace {

// Finished downloads and cancelled calls are both compared with this name, so the completion block
// is expected to run there even when the caller cancels from the test's thread.
constexpr const char* kNetworkThread = "com.quendle.webimage.request";

// Each test gets a fresh server and an empty cache directory, which is why some tests can expect
// absolute request counts. Members are destroyed in reverse order, so the manager and the cache go
// before the server and the directory they use.
class WebImageOperationTest : public ::testing::Test {
protected:
  void SetUp() override {
    cache = IKImageCache::create(dir / "images");
    ASSERT_TRUE(cache);
    manager = std::make_shared<IKWebImageManager>(cache, nullptr);
    // Tests recognise this picture by its width of 40 or its height of 30, and by comparing its
    // encoded bytes with those in the cache.
    png = encode(cg::UTTypePNG, picture(40, 30));
    peer.route("/a.png", Reply::ok(png.toString()).header("Content-Type", "image/png"));
  }

  std::optional<ns::URL> url(const std::string& path) const { return ns::URL::URLWithString(peer.url(path)); }

  // Requests and waits for the terminal call.
  Call load(const std::string& path, IKWebImageOptions options = 0) {
    auto rec = recorder();
    // The operation must stay in a local until the terminal call: one released while executing is
    // cancelled, and the load would end in that stage instead.
    auto op = manager->requestImage(url(path), options, nullptr, nullptr, rec->block());
    EXPECT_TRUE(op);
    EXPECT_TRUE(rec->waitTerminal());
    EXPECT_EQ(rec->terminalCount(), 1u);
    return rec->last();
  }

  testkit::ScratchDirectory dir;
  testkit::HTTPPeer peer;
  std::shared_ptr<IKImageCache> cache;
  std::shared_ptr<IKWebImageManager> manager;
  ns::Data png;
};

// Takes one address through its sources in turn: network, memory, disk, then network again when
// the options force it. The server's request count proves where a result came from, independently
// of the reported source.
TEST_F(WebImageOperationTest, DownloadDecodesFillsBothCachesAndLaterHitsSkipTheNetwork) {
  Call first = load("/a.png");
  ASSERT_TRUE(first.image);
  EXPECT_EQ(first.from, IKWebImageFromRemote);
  EXPECT_EQ(first.stage, IKWebImageStageFinished);
  EXPECT_FALSE(first.error);
  EXPECT_EQ(first.thread, kNetworkThread);
  EXPECT_EQ(first.image->CGImage()->width(), 40u);
  const std::string key = url("/a.png")->absoluteString();
  // The disk copy may be written after the terminal call, so it is polled for before its bytes are
  // read.
  ASSERT_TRUE(eventually([&] { return cache->containsImageForKey(key, IKImageCacheTypeDisk); }));
  EXPECT_EQ(cache->getImageDataForKey(key)->toString(), png.toString()) << "the downloaded bytes are kept";

  Call memory = load("/a.png");
  EXPECT_EQ(memory.from, IKWebImageFromMemoryCache);
  // Only the memory copy goes, so the next load has to come from disk. That load also puts the
  // image back in memory.
  cache->removeImageForKey(key, IKImageCacheTypeMemory);
  Call disk = load("/a.png");
  EXPECT_EQ(disk.from, IKWebImageFromDiskCache);
  EXPECT_TRUE(cache->containsImageForKey(key, IKImageCacheTypeMemory));
  EXPECT_EQ(peer.requestCount(), 1u);

  // Both options pass over a cache that holds the image in memory and on disk. Two loads on top of
  // the first make 3 requests.
  for (IKWebImageOptions forced : {IKWebImageOptionReload, IKWebImageOptionURLCache}) {
    EXPECT_EQ(load("/a.png", forced).from, IKWebImageFromRemote);
  }
  EXPECT_EQ(peer.requestCount(), 3u);

  // Skipping the disk still looks in memory.
  ASSERT_TRUE(eventually([&] { return cache->containsImageForKey(key, IKImageCacheTypeMemory); }));
  EXPECT_EQ(load("/a.png", IKWebImageOptionSkipDiskCache).from, IKWebImageFromMemoryCache);
  // The disk still has the image here, but the option bars it, so with memory emptied the load
  // becomes the fourth request.
  cache->removeImageForKey(key, IKImageCacheTypeMemory);
  EXPECT_EQ(load("/a.png", IKWebImageOptionSkipDiskCache).from, IKWebImageFromRemote);
  EXPECT_EQ(peer.requestCount(), 4u);
}

// Every failing reply must end in one finished call without an image. The error domain separates a
// bad status or broken transfer from bytes that arrived in full but could not be decoded.
TEST_F(WebImageOperationTest, FailuresEndWithTheirError) {
  peer.route("/missing", Reply::status(404));
  peer.route("/same", Reply::status(304));
  // All 300 bytes arrive with a good status, so this case gets past the network and fails only in
  // decoding.
  peer.route("/garbage", Reply::ok(std::string(300, 'x')));
  // Announces the full PNG, sends its first 100 bytes and then resets the connection.
  peer.route("/reset", Reply::ok()
                           .header("Content-Length", std::to_string(png.length()))
                           .piece(png.toString().substr(0, 100))
                           .resetAfter());
  // Announces more than it sends, then closes.
  peer.route("/short",
             Reply::ok().header("Content-Length", std::to_string(png.length() + 500)).piece(png.toString()).close());
  struct Case {
    const char* path;
    const char* domain;
    std::int64_t code;  // 0: any
  } cases[] = {
      {"/missing", ns::URLErrorDomain, 404},   {"/same", ns::URLErrorDomain, 304},
      {"/garbage", IKWebImageErrorDomain, -1}, {"/reset", ns::URLErrorDomain, 0},
      {"/short", ns::URLErrorDomain, 0},
  };
  for (const auto& c : cases) {
    Call call = load(c.path);
    EXPECT_FALSE(call.image) << c.path << " " << call.from;
    EXPECT_EQ(call.stage, IKWebImageStageFinished) << c.path;
    EXPECT_EQ(call.error.domain(), c.domain) << c.path;
    if (c.code) {
      EXPECT_EQ(call.error.code(), c.code) << c.path;
    }
  }
  EXPECT_EQ(load("/garbage").error.userInfo()[ns::LocalizedDescriptionKey].stringValue(), "Web image decode fail.");
}

// A body without end fails at the picture's length or, trickled, at the whole load's deadline.
TEST_F(WebImageOperationTest, ABodyWithoutEndFailsAtItsLengthOrTheDeadline) {
  // Time moves only by hand, so the endless flood cannot run into the deadline and its error has
  // to come from the length limit.
  dispatch::Clock::ManualScope manual;
  // A chunked reply announces no total, so the limit must be applied to the bytes as they add up.
  peer.route("/flood.png", Reply::ok().chunked().endless(std::string(256 * 1024, 'x')));
  peer.route("/trickle.png", Reply::ok().chunked().endless("x", 20ms));
  EXPECT_EQ(load("/flood.png").error.code(), ns::URLErrorDataLengthExceedsMaximum);

  auto rec = recorder();
  // The flood has already been counted, so the wait below is for one request more than this.
  const std::size_t sent = peer.requestCount();
  auto op = manager->requestImage(url("/trickle.png"), 0, nullptr, nullptr, rec->block());
  ASSERT_TRUE(op);
  ASSERT_TRUE(peer.waitForRequests(sent + 1));
  // The clock may move only once the request has reached the server; moved earlier, the jump could
  // be over before the load's deadline began to count.
  dispatch::Clock::advance(ns::ReplyLimits::standard().deadline + 1);
  ASSERT_TRUE(rec->waitTerminal());
  EXPECT_EQ(rec->last().error.code(), ns::URLErrorTimedOut);

  // A server that says nothing fails at the manager's time-out, 15 s.
  peer.route("/silent.png", Reply::stall());
  auto silent = recorder();
  const std::size_t before = peer.requestCount();
  auto waiting = manager->requestImage(url("/silent.png"), 0, nullptr, nullptr, silent->block());
  ASSERT_TRUE(peer.waitForRequests(before + 1));
  // The time-out is 15 s, so the clock jumps 15.5 s in one step.
  dispatch::Clock::advance(manager->timeout() + 0.5);
  ASSERT_TRUE(silent->waitTerminal());
  EXPECT_EQ(silent->last().error.code(), ns::URLErrorTimedOut);
}

// The third load runs under the option and still gets 404, which shows that the two plain failures
// before it were not remembered. Its own failure is, so the fourth load is refused without
// touching the network.
TEST_F(WebImageOperationTest, FailedURLsAreRememberedOnlyUnderTheOption) {
  peer.route("/gone", Reply::status(404));
  EXPECT_EQ(load("/gone").error.code(), 404);
  EXPECT_EQ(load("/gone").error.code(), 404) << "without the option every request goes out";
  EXPECT_EQ(load("/gone", IKWebImageOptionFailedURLBlacklist).error.code(), 404);
  // Taken after the load that marks the address, so an unchanged count proves the next one was
  // stopped locally.
  const std::size_t sent = peer.requestCount();
  Call blocked = load("/gone", IKWebImageOptionFailedURLBlacklist);
  EXPECT_EQ(blocked.error.code(), -1100);
  EXPECT_EQ(blocked.error.userInfo()[ns::LocalizedDescriptionKey].stringValue(), "Failed to load URL, blacklisted.");
  EXPECT_EQ(blocked.from, IKWebImageFromNone);
  EXPECT_EQ(peer.requestCount(), sent);

  // A time-out says nothing about the address: the next request goes out again.
  dispatch::Clock::ManualScope manual;
  peer.route("/slow", Reply::ok().chunked().endless("x", 20ms));
  // Had the first time-out been remembered, the second round would end with -1100 and never reach
  // the server, so its wait for a request would fail.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto rec = recorder();
    const std::size_t before = peer.requestCount();
    auto op = manager->requestImage(url("/slow"), IKWebImageOptionFailedURLBlacklist, nullptr, nullptr, rec->block());
    ASSERT_TRUE(peer.waitForRequests(before + 1)) << attempt;
    dispatch::Clock::advance(ns::ReplyLimits::standard().deadline + 1);
    ASSERT_TRUE(rec->waitTerminal());
    EXPECT_EQ(rec->last().error.code(), ns::URLErrorTimedOut);
  }
}

// Cancels at three points: while the connection waits, before the queue has started the operation,
// and by dropping the last reference. The call counts are compared again at the very end, when no
// operation is left to add a late one.
TEST_F(WebImageOperationTest, CancellingGivesExactlyOneCancelledCall) {
  peer.route("/stall", Reply::stall());
  // While the connection waits.
  auto rec = recorder();
  auto op = manager->requestImage(url("/stall"), 0, nullptr, nullptr, rec->block());
  ASSERT_TRUE(peer.waitForRequests(1));
  op->cancel();
  // A repeated cancel must add nothing; the count of one call at the end covers it.
  op->cancel();
  ASSERT_TRUE(rec->waitTerminal());
  EXPECT_EQ(rec->last().stage, IKWebImageStageCancelled);
  EXPECT_EQ(rec->last().from, IKWebImageFromNone);
  EXPECT_EQ(rec->last().thread, kNetworkThread);
  EXPECT_TRUE(op->isFinished());
  EXPECT_FALSE(op->isExecuting());

  // Before the queue starts it.
  auto queue = std::make_shared<ns::OperationQueue>();
  // A suspended queue keeps the operation from starting, so the cancel below surely comes first.
  queue->setSuspended(true);
  manager->setQueue(queue);
  auto early = recorder();
  auto queued = manager->requestImage(url("/a.png"), 0, nullptr, nullptr, early->block());
  queued->cancel();
  // Cancelling an operation that has not started makes no call yet. The cancelled call comes once
  // the queue runs again and reaches the operation.
  EXPECT_EQ(early->calls().size(), 0u);
  queue->setSuspended(false);
  ASSERT_TRUE(early->waitTerminal());
  EXPECT_EQ(early->last().stage, IKWebImageStageCancelled);
  // Even a cancelled operation has to report itself finished, or the queue would never count it as
  // done and this wait would not return.
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(queued->isFinished());

  // Released while executing: nothing else holds it.
  auto released = recorder();
  // With no queue to hold the operation, the pointer returned by the next statement is its only
  // owner and is dropped at once.
  manager->setQueue(nullptr);
  manager->requestImage(url("/stall"), 0, nullptr, nullptr, released->block());
  ASSERT_TRUE(released->waitTerminal());
  EXPECT_EQ(released->last().stage, IKWebImageStageCancelled);

  // Work still queued for an operation holds it, so once both are gone no call can come any more.
  std::weak_ptr<IKWebImageOperation> cancelled = op, cancelledQueued = queued;
  op.reset();
  queued.reset();
  ASSERT_TRUE(eventually([&] { return cancelled.expired() && cancelledQueued.expired(); }));
  EXPECT_EQ(rec->calls().size(), 1u);
  EXPECT_EQ(early->calls().size(), 1u);
  EXPECT_EQ(released->calls().size(), 1u);
}

// With the option an operation holds a background task from its start to its end, and the
// task's expiry cancels it.
TEST_F(WebImageOperationTest, TheBackgroundTaskOptionHoldsATaskUntilTheEnd) {
  peer.route("/stall", Reply::stall());
  auto app = ui::Application::sharedApplication();
  ASSERT_TRUE(app);
  // Counts are compared with this starting value, so tasks begun elsewhere in the process do not
  // disturb the test.
  const std::size_t base = app->backgroundTaskCount();
  // Covers a load that ends normally with a task, a task that expires in the middle of a load, and
  // a load without the option. Both picture loads force a reload, so the later one is not answered
  // from the cache the earlier one filled.
  struct Case {
    const char* path;
    IKWebImageOptions options;
    bool expire;  // let the task expire while the connection waits
    IKWebImageStage stage;
  } cases[] = {
      {"/a.png", IKWebImageOptionBackgroundTask | IKWebImageOptionReload, false, IKWebImageStageFinished},
      {"/stall", IKWebImageOptionBackgroundTask, true, IKWebImageStageCancelled},
      {"/a.png", IKWebImageOptionReload, false, IKWebImageStageFinished},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::size_t sent = peer.requestCount();
    auto rec = recorder();
    auto op = manager->requestImage(url(c.path), c.options, nullptr, nullptr, rec->block());
    ASSERT_TRUE(op);
    // Only the stalled load can be caught holding its task: it cannot end by itself, while the
    // picture might be finished before the count is read.
    if (c.expire) {
      ASSERT_TRUE(peer.waitForRequests(sent + 1));
      EXPECT_EQ(app->backgroundTaskCount(), base + 1);
      app->expireBackgroundTasks();
    }
    ASSERT_TRUE(rec->waitTerminal());
    EXPECT_EQ(rec->last().stage, c.stage);
    EXPECT_TRUE(op->isFinished());
    // The task may be given back shortly after the terminal call, so the count is polled rather
    // than read once.
    EXPECT_TRUE(eventually([&] { return app->backgroundTaskCount() == base; }));
    EXPECT_EQ(rec->terminalCount(), 1u);
  }
}

// A server that asks for a password gets the manager's credential once; a wrong one ends
// in the server's refusal, not in a loop of retries.
TEST_F(WebImageOperationTest, PasswordChallengesAreAnsweredOnceWithTheCredential) {
  const std::string body = png.toString();
  // Serves the picture only to a request with the right header and answers any other with a
  // challenge, so a wrong password is challenged again.
  peer.route("/private.png", [body](const testkit::RecordedRequest& request) {
    // "ann:secret" in Base64.
    if (request.header("Authorization") == "Basic YW5uOnNlY3JldA==") return Reply::ok(body);
    return Reply::status(401).header("WWW-Authenticate", "Basic realm=\"images\"");
  });
  struct Case {
    std::optional<std::string> user, password;
    bool loads;
  } cases[] = {
      {std::nullopt, std::nullopt, false},
      {"ann", "secret", true},
      {"ann", "wrong", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password.value_or("no credential"));
    manager->setUsername(c.user);
    manager->setPassword(c.password);
    // A load may add at most two requests: the first without a credential and one answer to the
    // challenge. More would mean that the refused credential is being retried.
    const std::size_t before = peer.requestCount();
    // The case with the right password fills the cache under this same address. Without the
    // reload, the wrong password after it would seem to work.
    Call call = load("/private.png", IKWebImageOptionReload);
    EXPECT_EQ(static_cast<bool>(call.image), c.loads) << call.error.description();
    if (!c.loads) {
      EXPECT_EQ(call.error.code(), 401);
    }
    EXPECT_LE(peer.requestCount() - before, 2u);
  }

  // The credential is the image host's: a redirect to another host that asks for a password
  // does not get it.
  testkit::HTTPPeer other;
  other.route("/private.png", [](const testkit::RecordedRequest&) {
    return Reply::status(401).header("WWW-Authenticate", "Basic realm=\"images\"");
  });
  peer.route("/elsewhere.png", Reply::redirect(302, other.url("/private.png")));
  manager->setUsername("ann");
  manager->setPassword("secret");
  Call call = load("/elsewhere.png", IKWebImageOptionReload);
  EXPECT_FALSE(call.image);
  EXPECT_EQ(call.error.code(), 401);
  // Proves that the redirect was followed; with no recorded requests the loop below would pass
  // without checking anything.
  ASSERT_GE(other.requestCount(), 1u);
  for (const auto& request : other.requests()) EXPECT_FALSE(request.header("Authorization"));
}

TEST_F(WebImageOperationTest, FileURLsRedirectsAndChunkedBodiesLoad) {
  const std::string path = dir.file("local.png", png.toString());
  auto fileRec = recorder();
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  // The progress block can run on another thread while the test waits, so both the writes and the
  // later reads of the vector take this lock.
  std::mutex mutex;
  auto op = manager->requestImage(
      ns::URL::fileURLWithPath(path), IKWebImageOptionNetworkIndicator,
      [&](std::int64_t received, std::int64_t expected) {
        std::lock_guard<std::mutex> lock(mutex);
        progress.emplace_back(received, expected);
      },
      nullptr, fileRec->block());
  ASSERT_TRUE(fileRec->waitTerminal());
  EXPECT_TRUE(fileRec->last().image);
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(progress.empty());
    // The last report must equal the whole file, whatever number of steps led up to it.
    EXPECT_EQ(progress.back().first, static_cast<std::int64_t>(png.length()));
    EXPECT_EQ(progress.back().second, static_cast<std::int64_t>(png.length())) << "a file's size is its length";
  }

  peer.route("/moved", Reply::redirect(302, "/a.png"));
  std::string body = png.toString();
  // Cuts the PNG at bytes 50 and 100, with a pause after the first part, so that it has to be put
  // together from several chunks. The picture must encode to at least 100 bytes, because substr
  // throws when the start lies past the end.
  peer.route(
      "/chunked",
      Reply::ok().chunked().piece(body.substr(0, 50)).delay(5ms).piece(body.substr(50, 50)).piece(body.substr(100)));
  for (const char* p : {"/moved", "/chunked"}) {
    Call call = load(p);
    ASSERT_TRUE(call.image) << p << " " << call.error.description();
    EXPECT_EQ(call.image->CGImage()->height(), 30u);
  }
}

TEST_F(WebImageOperationTest, SelfSignedServersAreTrustedOnlyWithTheOption) {
  testkit::HTTPPeer secure(testkit::HTTPPeer::Options::secure());
  secure.route("/a.png", Reply::ok(png.toString()));
  auto target = ns::URL::URLWithString(secure.url("/a.png"));
  // The attempt without the option comes first. The other one fills the cache, and the same
  // address would then be answered from there without any connection.
  for (IKWebImageOptions options : {IKWebImageOptions{0}, IKWebImageOptionTrustAnyServer}) {
    auto rec = recorder();
    auto op = manager->requestImage(target, options, nullptr, nullptr, rec->block());
    ASSERT_TRUE(rec->waitTerminal());
    EXPECT_EQ(static_cast<bool>(rec->last().image), options != 0) << rec->last().error.description();
  }
}

// The cache keeps the downloaded bytes only where they carry more than the decoded image:
// JPEG and PNG always, GIF and WebP only when animated; otherwise it stores its own encoding.
TEST_F(WebImageOperationTest, TheCacheKeepsTheDownloadedBytesOnlyWhereTheyCarryMore) {
  auto frame = [](std::uint32_t seed) { return ui::Image::imageWithCGImage(picture(12, 10, seed)); };
  // Two frames are the fewest that count as animated, since the check below asks for a frame count
  // above 1.
  auto animation = [&](IKImageType type) {
    auto encoder = IKImageEncoder::encoderWithType(type);
    encoder->addImage(frame(1), 0.1);
    encoder->addImage(frame(2), 0.1);
    return *encoder->encode();
  };
  // The kept column says whether the bytes on disk must equal the body that was served. The last
  // row sends an animated GIF but decodes only its first frame, so the result is a still and the
  // cache stores its own encoding. Each row has its own path, so no row is answered by another's
  // cache entry.
  struct Case {
    const char* path;
    ns::Data body;
    IKWebImageOptions options;
    bool kept;
    bool animated;
  } cases[] = {
      {"/k.jpg", encode(cg::UTTypeJPEG, picture(12, 10)), 0, true, false},
      {"/k.png", png, 0, true, false},
      {"/k.gif", animation(IKImageTypeGIF), 0, true, true},
      {"/k.webp", animation(IKImageTypeWebP), 0, true, true},
      {"/still.gif", encode(cg::UTTypeGIF, picture(12, 10)), 0, false, false},
      {"/still.webp", *IKImageEncoder::encodeImage(frame(3), IKImageTypeWebP, 0.9), 0, false, false},
      {"/k.bmp", encode(cg::UTTypeBMP, picture(12, 10)), 0, false, false},
      {"/first.gif", animation(IKImageTypeGIF), IKWebImageOptionFirstFrameOnly, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_FALSE(c.body.empty());
    peer.route(c.path, Reply::ok(c.body.toString()));
    Call call = load(c.path, c.options);
    ASSERT_TRUE(call.image) << call.error.description();
    // A still may be a plain image, for which the cast gives null, or an IKImage with a single
    // frame. Both count as not animated.
    auto animated = std::dynamic_pointer_cast<const IKImage>(call.image);
    EXPECT_EQ(animated && animated->animatedImageFrameCount() > 1, c.animated);
    const std::string key = url(c.path)->absoluteString();
    // An entry must exist on disk in every case, including those whose downloaded bytes are not
    // kept; only then does comparing its bytes mean anything.
    ASSERT_TRUE(eventually([&] { return cache->containsImageForKey(key, IKImageCacheTypeDisk); }));
    EXPECT_EQ(cache->getImageDataForKey(key)->toString() == c.body.toString(), c.kept);
  }
}

// The transform's result is what the caller gets and what belongs in the cache. If the downloaded
// bytes were stored under the key, a later disk hit would bring back the untransformed picture.
TEST_F(WebImageOperationTest, TransformReplacesTheImageAndDropsTheBytes) {
  auto replacement = ui::Image::imageWithCGImage(picture(5, 5, 9));
  auto rec = recorder();
  auto op = manager->requestImage(
      url("/a.png"), 0, nullptr,
      [&](const ui::ImagePtr&, const std::optional<ns::URL>&) -> ui::ImagePtr { return replacement; }, rec->block());
  ASSERT_TRUE(rec->waitTerminal());
  EXPECT_EQ(rec->last().image, replacement);
  const std::string key = url("/a.png")->absoluteString();
  ASSERT_TRUE(eventually([&] { return cache->containsImageForKey(key, IKImageCacheTypeDisk); }));
  EXPECT_NE(cache->getImageDataForKey(key)->toString(), png.toString());

  auto none = recorder();
  // The address is cached by now, so the reload makes sure the picture is downloaded and
  // transformed again. A transform that returns null turns a good download into an error in the
  // web image domain.
  op = manager->requestImage(
      url("/a.png"), IKWebImageOptionReload, nullptr,
      [](const ui::ImagePtr&, const std::optional<ns::URL>&) -> ui::ImagePtr { return nullptr; }, none->block());
  ASSERT_TRUE(none->waitTerminal());
  EXPECT_FALSE(none->last().image);
  EXPECT_EQ(none->last().error.domain(), IKWebImageErrorDomain);
}

// Checks how the manager's settings and the options end up in an operation's request. Every reply
// is a 404, because only what was sent matters here.
TEST(WebImageManager, RequestsFollowTheManagerAndTheOptions) {
  testkit::HTTPPeer peer;
  peer.setDefault([](const testkit::RecordedRequest&) { return Reply::status(404); });
  // Without a cache, each request has to go to the network.
  IKWebImageManager manager(nullptr, nullptr);
  const auto target = ns::URL::URLWithString(peer.url("/x.png"));
  EXPECT_EQ(manager.timeout(), 15.0);
  EXPECT_EQ(manager.cacheKeyForURL(target), target->absoluteString());
  EXPECT_FALSE(manager.cacheKeyForURL(std::nullopt));

  // All three blocks are null: an operation has to run its course with nobody listening.
  auto op = manager.requestImage(target, 0, nullptr, nullptr, nullptr);
  EXPECT_TRUE(op->isExecuting() || op->isFinished()) << "started before returning";
  EXPECT_EQ(op->request().cachePolicy(), ns::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  EXPECT_FALSE(op->request().HTTPShouldHandleCookies());
  EXPECT_FALSE(op->credential());
  ASSERT_TRUE(peer.waitForRequests(1));
  EXPECT_EQ(peer.requests()[0].header("Accept"), "image/webp,image/*;q=0.8");

  manager.setUsername("ann");
  // The filter's result replaces the default headers instead of adding to them. The count of
  // exactly one field below shows that the Accept header is gone.
  manager.setHeadersFilter([](const std::optional<ns::URL>&, const ns::HTTPHeaderFields&) {
    return ns::HTTPHeaderFields{{"X-Only", "1"}};
  });
  manager.setCacheKeyFilter([](const std::optional<ns::URL>&) { return std::string("key"); });
  // These two options reverse the defaults checked above: the protocol's cache policy applies and
  // cookies are handled.
  op = manager.requestImage(target, IKWebImageOptionURLCache | IKWebImageOptionSendCookies, nullptr, nullptr, nullptr);
  EXPECT_EQ(op->request().cachePolicy(), ns::URLRequestCachePolicy::UseProtocolCachePolicy);
  EXPECT_TRUE(op->request().HTTPShouldHandleCookies());
  EXPECT_EQ(op->request().allHTTPHeaderFields().size(), 1u);
  EXPECT_EQ(op->cacheKey(), "key");
  EXPECT_FALSE(op->credential()) << "a user name alone is no credential";
  // A credential needs both parts and is read when a request is made, so the same manager supplies
  // one from the next request on.
  manager.setPassword("secret");
  op = manager.requestImage(target, 0, nullptr, nullptr, nullptr);
  ASSERT_TRUE(op->credential());
  EXPECT_EQ(op->credential()->user(), "ann");
  EXPECT_EQ(op->credential()->persistence(), ns::URLCredentialPersistence::ForSession);

  auto ended = recorder();
  // A missing address still returns an operation, and the failure arrives through its completion
  // block. Both filters are still set, yet the operation has no cache key and its request has no
  // headers.
  auto nothing = manager.requestImage(std::nullopt, 0, nullptr, nullptr, ended->block());
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->cacheKey());
  EXPECT_TRUE(nothing->request().allHTTPHeaderFields().empty());
  // It fails as a connection without an address does, once.
  ASSERT_TRUE(ended->waitTerminal());
  EXPECT_EQ(ended->last().stage, IKWebImageStageFinished);
  EXPECT_EQ(ended->last().from, IKWebImageFromNone);
  EXPECT_EQ(ended->last().error.domain(), ns::URLErrorDomain);
  EXPECT_EQ(ended->terminalCount(), 1u);
  // The finished state may be set just after the terminal call, hence the polling.
  EXPECT_TRUE(eventually([&] { return nothing->isFinished(); }));
}

// The counter is static and shared by the whole process, so the test compares it with its starting
// value and has to leave it there. With a start of zero it goes 1, 2, 1 in the first burst, then
// 0, then -1.
TEST(WebImageManager, NetworkIndicatorFollowsTheCounterOnceABurstSettles) {
  auto app = ui::Application::sharedApplication();
  const long long base = IKWebImageManager::currentNetworkActivityCount();
  // A burst is over once the indicator's timer has fired (and left the loop).
  const std::size_t timers = ns::RunLoop::main().timerCount();
  auto settle = [timers] {
    EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return ns::RunLoop::main().timerCount() == timers; }));
  };
  IKWebImageManager::incrementNetworkActivityCount();
  IKWebImageManager::incrementNetworkActivityCount();
  IKWebImageManager::decrementNetworkActivityCount();
  EXPECT_EQ(IKWebImageManager::currentNetworkActivityCount(), base + 1);
  settle();
  EXPECT_TRUE(app->isNetworkActivityIndicatorVisible());
  IKWebImageManager::decrementNetworkActivityCount();
  settle();
  EXPECT_FALSE(app->isNetworkActivityIndicatorVisible());
  // The counter is not held at zero: one decrement too many takes it below its start, and the
  // indicator simply stays hidden. The last increment makes up for it.
  IKWebImageManager::decrementNetworkActivityCount();
  settle();
  EXPECT_EQ(IKWebImageManager::currentNetworkActivityCount(), base - 1);
  EXPECT_FALSE(app->isNetworkActivityIndicatorVisible());
  IKWebImageManager::incrementNetworkActivityCount();
  settle();
}

TEST(WebImageManager, ConnectionsRaiseTheCounterOnceAndLowerItOnce) {
  testkit::HTTPPeer peer;
  peer.route("/stall", Reply::stall());
  peer.route("/gone", Reply::status(404));
  IKWebImageManager manager(nullptr, nullptr);
  const long long base = IKWebImageManager::currentNetworkActivityCount();
  // Changes of the counter reach it on the main queue.
  auto count = [] {
    EXPECT_TRUE(ns::RunLoop::main().runUntilIdle());
    return IKWebImageManager::currentNetworkActivityCount();
  };
  auto rec = recorder();
  auto stalled = manager.requestImage(ns::URL::URLWithString(peer.url("/stall")), IKWebImageOptionNetworkIndicator,
                                      nullptr, nullptr, rec->block());
  ASSERT_TRUE(peer.waitForRequests(1));
  // The operation works on its own thread and may not have posted its change yet, so the loop is
  // run and read repeatedly.
  EXPECT_TRUE(eventually([&] { return count() == base + 1; }));
  stalled->cancel();
  ASSERT_TRUE(rec->waitTerminal());
  EXPECT_TRUE(eventually([&] { return count() == base; }));
  auto failed = recorder();
  manager.requestImage(ns::URL::URLWithString(peer.url("/gone")), IKWebImageOptionNetworkIndicator, nullptr, nullptr,
                       failed->block());
  ASSERT_TRUE(failed->waitTerminal());
  count();
  // A second lowering for the same connection would show here as one below the start.
  EXPECT_EQ(count(), base);
}

// Partial images, fed piece by piece with the manual clock.
class ProgressiveTest : public WebImageOperationTest {
protected:
  // Serves `bytes` in `pieces` parts, each after its own gate; returns the calls.
  std::vector<Call> feed(const ns::Data& bytes, std::size_t pieces, IKWebImageOptions options, bool announce = true) {
    dispatch::Clock::ManualScope manual;
    dispatch::Clock::advance(100.0);
    auto reply = Reply::ok();
    // With no length announced, closing the connection is what marks the end of the body.
    if (!announce) reply.withoutLength().close();
    std::vector<std::shared_ptr<testkit::Gate>> gates;
    const std::string body = bytes.toString();
    // Rounding up by one keeps the number of parts from exceeding the request. For 1000 bytes in 5
    // pieces the step is 201, giving four parts of 201 bytes and a last one of 196.
    const std::size_t step = body.size() / pieces + 1;
    for (std::size_t at = 0; at < body.size(); at += step) {
      auto gate = std::make_shared<testkit::Gate>();
      gates.push_back(gate);
      reply.wait(gate).piece(body.substr(at, step));
    }
    peer.route("/p", reply);
    // Written by the progress block on another thread and read here. The block holds it by
    // reference, which works because this function waits for the terminal call before it returns.
    std::atomic<std::int64_t> received{0};
    auto rec = recorder();
    // Every feed uses the same address for a different body, so the reload keeps an earlier feed's
    // cached picture from answering.
    auto op = manager->requestImage(
        url("/p"), options | IKWebImageOptionReload, [&](std::int64_t got, std::int64_t) { received = got; }, nullptr,
        rec->block());
    std::size_t sent = 0;
    for (std::size_t i = 0; i < gates.size(); ++i) {
      // The last part is usually shorter than the step: five steps of 201 would give 1005, which
      // is cut to the body's 1000.
      sent = std::min(body.size(), sent + step);
      // Half a second per part is longer than both throttles, 0.2 s plain and 0.4 s blurred, so
      // the time since the last partial image never suppresses the next.
      dispatch::Clock::advance(0.5);
      gates[i]->open();
      // Waits until the operation has counted this part before the clock moves and the next gate
      // opens. Otherwise parts could merge into one chunk or be judged at a later time.
      EXPECT_TRUE(eventually([&] { return received.load() == static_cast<std::int64_t>(sent); })) << i;
    }
    EXPECT_TRUE(rec->waitTerminal());
    return rec->calls();
  }

  // Counts the progress calls and also checks that each carries an image and names the network as
  // its source.
  static std::size_t partials(const std::vector<Call>& calls) {
    std::size_t n = 0;
    for (const auto& c : calls) {
      if (c.stage != IKWebImageStageProgress) continue;
      EXPECT_TRUE(c.image);
      EXPECT_EQ(c.from, IKWebImageFromRemote);
      ++n;
    }
    return n;
  }
};

TEST_F(ProgressiveTest, PlainPartialImagesForJPEGAndPNGBlurredOnlyForProgressiveOnesNoneForWebP) {
  auto big = picture(160, 120, 3);
  const ns::Data baseline = encode(cg::UTTypeJPEG, big);
  const ns::Data progressive = progressiveJPEG(big);
  const ns::Data interlaced = interlacedPNG(big);
  const ns::Data plainPNG = encode(cg::UTTypePNG, big);
  const auto webp = IKImageEncoder::encodeImage(ui::Image::imageWithCGImage(big), IKImageTypeWebP, 0.9);
  ASSERT_TRUE(webp);

  // Where partial images are due, only a lower bound is checked; where none may appear, the count
  // must be exactly zero.
  EXPECT_GE(partials(feed(baseline, 5, IKWebImageOptionProgressiveDisplay)), 2u);
  EXPECT_GE(partials(feed(plainPNG, 5, IKWebImageOptionProgressiveDisplay)), 2u);
  EXPECT_EQ(partials(feed(baseline, 5, IKWebImageOptionProgressiveBlurDisplay)), 0u);
  EXPECT_EQ(partials(feed(plainPNG, 5, IKWebImageOptionProgressiveBlurDisplay)), 0u);
  EXPECT_EQ(partials(feed(*webp, 5, IKWebImageOptionProgressiveDisplay)), 0u);
  EXPECT_EQ(partials(feed(*webp, 5, IKWebImageOptionProgressiveBlurDisplay)), 0u);
  EXPECT_EQ(partials(feed(baseline, 5, 0)), 0u);
  // Sent without a length, so blurred partial images have to work when the total size is unknown.
  EXPECT_GE(partials(feed(progressive, 6, IKWebImageOptionProgressiveBlurDisplay, false)), 1u);
  EXPECT_GE(partials(feed(interlaced, 6, IKWebImageOptionProgressiveBlurDisplay)), 1u);
  // Both bits: the blurred variant wins.
  EXPECT_EQ(partials(feed(baseline, 5, IKWebImageOptionProgressiveBlurDisplay | IKWebImageOptionProgressiveDisplay)),
            0u);
  // Partial images must not replace the end of the load: the last call is still a finished one
  // with an image.
  auto calls = feed(progressive, 6, IKWebImageOptionProgressiveBlurDisplay);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().stage, IKWebImageStageFinished);
  EXPECT_TRUE(calls.back().image);
}

TEST_F(ProgressiveTest, ATransparentLastPixelNeverGetsABlurredPartialImage) {
  // An interlaced PNG fed the same way gets at least one blurred partial image in the test above;
  // here the picture's transparency must bring that to none.
  EXPECT_EQ(partials(feed(interlacedPNG(picture(160, 120, 4, true)), 6, IKWebImageOptionProgressiveBlurDisplay)), 0u);
}

TEST_F(ProgressiveTest, OnePieceOfNearlyTheWholeImageGetsNoPartialImage) {
  const ns::Data baseline = encode(cg::UTTypeJPEG, picture(160, 120, 5));
  // With one piece the step is longer than the body, so everything arrives in a single chunk. The
  // same kind of JPEG gives at least two partial images when it comes in five.
  EXPECT_EQ(partials(feed(baseline, 1, IKWebImageOptionProgressiveDisplay)), 0u);
}

// The pass's own throttle: chunks over 16 bytes, one partial image per 0.2 s (0.4 s blurred),
// and nothing once the operation is cancelled.
TEST(ProgressivePass, SmallChunksQuickPassesAndCancelledOperationsGetNoPartialImage) {
  const ns::Data jpeg = encode(cg::UTTypeJPEG, picture(160, 120, 6));
  // The bytes gathered so far and the size of the newest chunk are separate arguments, so 16 and
  // 17 can be compared over the same half of the file.
  const auto half = jpeg.span().first(jpeg.length() / 2);
  const auto announced = static_cast<std::int64_t>(jpeg.length());
  auto live = [] { return false; };
  IKProgressiveImage plain(false);
  EXPECT_FALSE(plain.pass(half, 16, announced, 100.0, live)) << "a chunk of 16 bytes";
  ASSERT_TRUE(plain.pass(half, 17, announced, 100.0, live));
  // A successful pass does not start the interval by itself; reporting the delivery does. The 0.2
  // s therefore run from 100.0, and 100.19 is too early.
  plain.delivered(100.0);
  EXPECT_FALSE(plain.pass(half, 1000, announced, 100.19, live)) << "within 0.2 s";
  // At 100.3 the interval is over, so only the cancellation can cause this refusal. The same time
  // succeeds on the next line because a refused pass leaves the stored time alone.
  EXPECT_FALSE(plain.pass(half, 1000, announced, 100.3, [] { return true; })) << "cancelled";
  EXPECT_TRUE(plain.pass(half, 1000, announced, 100.3, live)) << "a pass that delivered nothing keeps the time";
  // The refusals above hold for one moment only; none of them makes the pass give up on the
  // picture.
  EXPECT_FALSE(plain.isIgnored());

  const ns::Data progressive = progressiveJPEG(picture(160, 120, 6));
  IKProgressiveImage blurred(true);
  const auto most = progressive.span().first(progressive.length() * 9 / 10);
  // Starts the interval before any pass has run. Of the two tries that follow, 0.39 s is refused
  // and exactly 0.4 s is accepted. The length of -1 stands for an unknown total.
  blurred.delivered(100.0);
  EXPECT_FALSE(blurred.pass(most, 1000, -1, 100.39, live)) << "within 0.4 s";
  EXPECT_FALSE(blurred.isIgnored());
  EXPECT_TRUE(blurred.pass(most, 1000, -1, 100.4, live));
}

TEST(ProgressiveBlur, RadiusThinsOutAsDataArrives) {
  // With an unknown total the radius is 32 divided by the last argument: 32, 16, about 10.67 and
  // 8.
  const double expected[] = {32, 16, 32.0 / 3, 8};
  for (std::uint64_t n = 1; n <= 4; ++n)
    EXPECT_NEAR(IKWebImageProgressiveBlurRadius(5000, -1, n), expected[n - 1], 1e-9);
  // With a known total the share received decides: from about 45.33 with nothing received to about
  // 0.889 with all 1000 bytes, the last argument being 1 both times.
  EXPECT_NEAR(IKWebImageProgressiveBlurRadius(0, 1000, 1), 45.33, 0.01);
  EXPECT_NEAR(IKWebImageProgressiveBlurRadius(1000, 1000, 1), 0.889, 0.001);
}

TEST(ProgressiveBlur, StartOfScanSearchLeavesOutTheLastFourBytes) {
  auto data = [](std::string s) { return ns::Data(std::move(s)); };
  const std::string ff_da = "\xFF\xDA";
  // Wholly inside the window, straddling its end, and in the tail.
  EXPECT_TRUE(IKJPEGFindStartOfScan(data("abc" + ff_da + "wxyz"), 0));
  EXPECT_FALSE(IKJPEGFindStartOfScan(data("abcd\xFF" + std::string("\xDAxyz")), 0));
  EXPECT_FALSE(IKJPEGFindStartOfScan(data("abcde" + ff_da + "yz"), 0));
  // The next search, from one byte before the last window's end, finds the straddler.
  EXPECT_TRUE(IKJPEGFindStartOfScan(data("abcd\xFF" + std::string("\xDAxyz") + "1234"), 4));
  // Eight bytes put the window's end at 4, so a search from 3 has a single byte to look at.
  EXPECT_FALSE(IKJPEGFindStartOfScan(data("ab" + ff_da + "wxyz"), 3)) << "window under 3 bytes";
}

TEST(WebImageOperation, DescriptionNamesTheState) {
  // Created without a manager and never started, so all three states read NO. With no key given,
  // the cache key falls back to the request's address.
  auto op = IKWebImageOperation::create(ns::URLRequest(ns::URL::URLWithString("http://127.0.0.1:1/x")), 0, nullptr,
                                        std::nullopt, nullptr, nullptr, nullptr);
  EXPECT_EQ(op->cacheKey(), "http://127.0.0.1:1/x");
  const std::string text = op->description();
  // The object's address differs from run to run, so only the text before it is compared; a match
  // at position 0 means the description starts with it.
  EXPECT_EQ(text.rfind("<IKWebImageOperation: 0x", 0), 0u) << text;
  EXPECT_NE(text.find("  executing:NO finished:NO cancelled:NO>"), std::string::npos) << text;
  EXPECT_TRUE(op->isAsynchronous());
}

}  // namespace
