/*
 * Tests the image downloader against an HTTP peer, and its cache on its own. Gates hold back
 * chosen replies, so a test can examine the downloader while some downloads run and others wait
 * for a slot. Fixture joins a fresh manager, cache and downloader; Recorder makes closures
 * labelled by caller and collects their answers in order of arrival. The answers come through the
 * main queue, so a test has to run the main loop before it can see them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ImageFixtures.h"
#include "httpclient/HCImageDownloader.h"
#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "testkit/HTTPPeer.h"
#include "testkit/httpclient/MainLoopSupport.h"
#include "ui/Application.h"

namespace {

using testkit::Reply;

using imagefixtures::pngReply;

// What one caller heard, in the order the main queue delivered it.
struct Callback {
  std::string who;
  bool success = false;
  bool onMainThread = false;
  std::optional<ns::URLRequest> request;
  std::shared_ptr<ns::HTTPURLResponse> response;
  ui::ImagePtr image;
  ns::Error error;
};

// The closures keep a bare pointer to the recorder, so it must stay in place until the last answer
// has come.
class Recorder {
public:
  HCImageDownloadSuccess success(std::string who) {
    return [this, who](const ns::URLRequest& request, const auto& response, const ui::ImagePtr& image) {
      calls.push_back({who, true, ns::Thread::isMainThread(), request, response, image, {}});
    };
  }
  HCImageDownloadFailure failure(std::string who) {
    return [this, who](const ns::URLRequest& request, const auto& response, const ns::Error& error) {
      calls.push_back({who, false, ns::Thread::isMainThread(), request, response, nullptr, error});
    };
  }
  // Satisfied by n or more answers, so a test that allows no extra ones also has to check the size
  // of calls.
  bool waitFor(std::size_t n) {
    return mainloop::runUntil([&] { return calls.size() >= n; });
  }
  // Gives the first answer with that label, or null. The pointer goes into calls and is valid only
  // until another answer is appended.
  const Callback* find(const std::string& who) const {
    for (const auto& c : calls)
      if (c.who == who) return &c;
    return nullptr;
  }
  std::vector<Callback> calls;  // main thread only
};

// A downloader over a fresh session manager whose session is invalidated at the end.
struct Fixture {
  explicit Fixture(std::int64_t maximum = 4,
                   HCImageDownloadPrioritization order = HCImageDownloadPrioritization::FIFO) {
    // An ephemeral configuration writes no cache or cookies to disk, so nothing is carried over
    // from one run to the next.
    auto configuration = ns::URLSessionConfiguration::ephemeralSessionConfiguration();
    manager = HCHTTPSessionManager::create(std::nullopt, configuration);
    // Replies are turned into pictures by this serializer; a body that is no picture therefore
    // comes out as a failure.
    manager->setResponseSerializer(HCImageResponseSerializer::serializer());
    cache = HCAutoPurgingImageCache::create();
    downloader = HCImageDownloader::create(manager, order, maximum, cache);
  }
  ~Fixture() { mainloop::invalidate(manager); }
  ns::URLRequest request(const std::string& url) const { return ns::URLRequest::withString(url); }

  std::shared_ptr<HCHTTPSessionManager> manager;
  // The same cache the downloader uses, kept here so that tests can look into it directly.
  std::shared_ptr<HCAutoPurgingImageCache> cache;
  std::shared_ptr<HCImageDownloader> downloader;
};

TEST(ImageDownloader, OverlappingCallersOfOneURLShareOneTransfer) {
  testkit::HTTPPeer peer;
  auto gate = std::make_shared<testkit::Gate>();
  // The picture arrives in pieces, the second held until both callers have asked.
  const std::string bytes = imagefixtures::png(24, 16, 0xCC2200).toString();
  peer.route("/a.png", Reply::ok()
                           .header("Content-Type", "image/png")
                           .header("Content-Length", std::to_string(bytes.size()))
                           .piece(bytes.substr(0, 40))
                           .wait(gate)
                           .piece(bytes.substr(40)));
  Fixture f;
  Recorder r;
  auto first =
      f.downloader->downloadImageForURLRequest(f.request(peer.url("/a.png")), r.success("first"), r.failure("first"));
  auto second =
      f.downloader->downloadImageForURLRequest(f.request(peer.url("/a.png")), r.success("second"), r.failure("second"));
  ASSERT_TRUE(first && second);
  // Both callers wait for one task, but each has its own receipt, which is what lets one withdraw
  // without the other.
  EXPECT_EQ(first->task(), second->task());
  EXPECT_NE(first->receiptID(), second->receiptID());
  gate->open();
  ASSERT_TRUE(r.waitFor(2));
  // Callers of a shared task are answered in the order in which they asked.
  ASSERT_EQ(r.calls[0].who, "first");
  ASSERT_EQ(r.calls[1].who, "second");
  for (const auto& call : r.calls) {
    ASSERT_TRUE(call.success) << call.error;
    EXPECT_TRUE(call.onMainThread);
    ASSERT_TRUE(call.response);
    EXPECT_EQ(call.response->statusCode(), 200);
    // Both get the same image object, not two equal ones.
    EXPECT_EQ(call.image, r.calls[0].image);
  }
  // The picture is 24 by 16 pixels while size() is divided by the scale: at a scale of 2 it would
  // be 12 by 8.
  const double scale = r.calls[0].image->scale();
  EXPECT_EQ(r.calls[0].image->size(), (ui::Size{24 / scale, 16 / scale}));
  EXPECT_EQ(peer.requests("/a.png").size(), 1u);
  // Polled rather than read once, as the callers may be answered before the downloader has given
  // back the slot.
  EXPECT_TRUE(mainloop::runUntil([&] { return f.downloader->activeRequestCount() == 0; }));
  EXPECT_EQ(f.downloader->mergedTaskCount(), 0u);
}

TEST(ImageDownloader, CachedPictureIsAnsweredLaterOnTheMainQueueWithoutTraffic) {
  testkit::HTTPPeer peer;
  peer.route("/c.png", pngReply(8, 0x00AA00));
  Fixture f;
  Recorder r;
  // This load puts the picture into the cache for the cases below; the failure closure may be
  // null.
  ASSERT_TRUE(f.downloader->downloadImageForURLRequest(f.request(peer.url("/c.png")), r.success("load"), nullptr));
  ASSERT_TRUE(r.waitFor(1));
  ASSERT_TRUE(r.calls[0].success);

  struct Case {
    ns::URLRequestCachePolicy policy;
    bool fromCache;
  };
  // Of these policies only the reloading one passes over the downloader's cache and goes to the
  // peer again.
  const Case cases[] = {
      {ns::URLRequestCachePolicy::UseProtocolCachePolicy, true},
      {ns::URLRequestCachePolicy::ReturnCacheDataElseLoad, true},
      {ns::URLRequestCachePolicy::ReturnCacheDataDontLoad, true},
      {ns::URLRequestCachePolicy::ReloadIgnoringLocalCacheData, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    // Both counts grow from case to case, so each case is measured against its own starting
    // values.
    const std::size_t before = peer.requests("/c.png").size();
    const std::size_t calls = r.calls.size();
    auto request = f.request(peer.url("/c.png"));
    request.setCachePolicy(c.policy);
    auto receipt = f.downloader->downloadImageForURLRequest(request, r.success("again"), nullptr);
    // Never answered within the call.
    EXPECT_EQ(r.calls.size(), calls);
    // An answer from the cache involves no task, so there is no receipt to cancel it with and,
    // further down, no response either.
    EXPECT_EQ(receipt == nullptr, c.fromCache);
    ASSERT_TRUE(r.waitFor(calls + 1));
    const auto& call = r.calls.back();
    ASSERT_TRUE(call.success) << call.error;
    EXPECT_EQ(call.response == nullptr, c.fromCache);
    EXPECT_EQ(peer.requests("/c.png").size(), before + (c.fromCache ? 0 : 1));
  }
}

TEST(ImageDownloader, FailuresReachEveryCallerWithTheResponse) {
  testkit::HTTPPeer peer;
  // Status and content type are acceptable here, so the failure has to come from decoding the
  // body.
  peer.route("/bad.png", Reply::ok("not a picture").header("Content-Type", "image/png"));
  Fixture f;
  Recorder r;
  // No route is set for this path; the peer's answer to it is the 404 expected below.
  f.downloader->downloadImageForURLRequest(f.request(peer.url("/missing.png")), r.success("404"), r.failure("404"));
  // Joins the task of the call before it, though it has no success closure: the peer sees one
  // request for both.
  f.downloader->downloadImageForURLRequest(f.request(peer.url("/missing.png")), nullptr, r.failure("404 again"));
  f.downloader->downloadImageForURLRequest(f.request(peer.url("/bad.png")), r.success("bad"), r.failure("bad"));
  ns::URLRequest noURL;
  // Without a URL no download starts and no receipt is returned, yet the failure closure is still
  // called, with a bad URL error.
  EXPECT_FALSE(f.downloader->downloadImageForURLRequest(noURL, r.success("no url"), r.failure("no url")));
  ASSERT_TRUE(r.waitFor(4));
  for (const char* who : {"404", "404 again"}) {
    const Callback* call = r.find(who);
    ASSERT_TRUE(call && !call->success) << who;
    ASSERT_TRUE(call->response);
    EXPECT_EQ(call->response->statusCode(), 404);
    EXPECT_EQ(call->error.code(), ns::URLErrorBadServerResponse);
  }
  const Callback* bad = r.find("bad");
  ASSERT_TRUE(bad && !bad->success);
  EXPECT_EQ(bad->response->statusCode(), 200);
  const Callback* none = r.find("no url");
  ASSERT_TRUE(none && !none->success);
  EXPECT_EQ(none->error.domain(), ns::URLErrorDomain);
  EXPECT_EQ(none->error.code(), ns::URLErrorBadURL);
  EXPECT_FALSE(none->response);
  EXPECT_EQ(peer.requests("/missing.png").size(), 1u);
  // A body that could not be decoded leaves nothing in the cache.
  EXPECT_FALSE(f.cache->imageforRequest(f.request(peer.url("/bad.png")), std::nullopt));
}

TEST(ImageDownloader, AtMostFourRunAndTheFifthStartsWhenOneEnds) {
  testkit::HTTPPeer peer;
  std::vector<std::shared_ptr<testkit::Gate>> gates;
  for (int i = 0; i < 5; ++i) {
    // A gate for each picture lets the test decide which download ends first.
    gates.push_back(std::make_shared<testkit::Gate>());
    peer.route("/" + std::to_string(i) + ".png", Reply::ok()
                                                     .wait(gates.back())
                                                     .piece(imagefixtures::png(4, 4, 0x112233).toString())
                                                     .header("Content-Type", "image/png"));
  }
  Fixture f;
  Recorder r;
  for (int i = 0; i < 5; ++i) {
    f.downloader->downloadImageForURLRequest(f.request(peer.url("/" + std::to_string(i) + ".png")),
                                             r.success(std::to_string(i)), r.failure(std::to_string(i)));
  }
  // Four requests at the peer mean that the slots are full, with the replies still held at their
  // gates.
  ASSERT_TRUE(peer.waitForRequests(4));
  EXPECT_EQ(f.downloader->activeRequestCount(), 4);
  EXPECT_TRUE(peer.requests("/4.png").empty());
  // Ending the third download frees one slot. The fifth request can then arrive while the other
  // three are still held, which shows that it waited for a slot and not for the whole group.
  gates[2]->open();
  ASSERT_TRUE(r.waitFor(1));
  EXPECT_EQ(r.calls[0].who, "2");
  ASSERT_TRUE(peer.waitForRequests(5));
  for (auto& gate : gates) gate->open();
  ASSERT_TRUE(r.waitFor(5));
  for (const auto& call : r.calls) EXPECT_TRUE(call.success) << call.who << " " << call.error;
  EXPECT_TRUE(mainloop::runUntil([&] { return f.downloader->activeRequestCount() == 0; }));
}

// With a single slot, "/a.png" starts at once and the other three queue behind it. First in, first
// out then gives a, b, c, d; last in, first out takes the newest waiting task each time and gives
// a, d, c, b.
TEST(ImageDownloader, QueuedTasksStartInPrioritizationOrder) {
  struct Case {
    HCImageDownloadPrioritization order;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {HCImageDownloadPrioritization::FIFO, {"/a.png", "/b.png", "/c.png", "/d.png"}},
      {HCImageDownloadPrioritization::LIFO, {"/a.png", "/d.png", "/c.png", "/b.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.order));
    testkit::HTTPPeer peer;
    auto gate = std::make_shared<testkit::Gate>();
    const std::string bytes = imagefixtures::png(4, 4, 0x445566).toString();
    peer.setDefault([&](const testkit::RecordedRequest& request) {
      Reply reply = Reply::ok().header("Content-Type", "image/png");
      // Only the first picture is held, so the queue is complete before any slot becomes free.
      if (request.path == "/a.png") reply.wait(gate);
      return reply.piece(bytes);
    });
    // With one download at a time, the order in which requests reach the peer is the order in
    // which tasks were started.
    Fixture f(1, c.order);
    Recorder r;
    for (const char* path : {"/a.png", "/b.png", "/c.png", "/d.png"}) {
      f.downloader->downloadImageForURLRequest(f.request(peer.url(path)), r.success(path), r.failure(path));
    }
    ASSERT_TRUE(peer.waitForRequests(1));
    gate->open();
    ASSERT_TRUE(r.waitFor(4));
    std::vector<std::string> order;
    for (const auto& request : peer.requests()) order.push_back(request.path);
    EXPECT_EQ(order, c.expected);
  }
}

TEST(ImageDownloader, CancellingAQueuedDownloadNeitherLoadsNorFreesASlot) {
  testkit::HTTPPeer peer;
  auto gate = std::make_shared<testkit::Gate>();
  const std::string bytes = imagefixtures::png(4, 4, 0x778899).toString();
  peer.setDefault([&](const testkit::RecordedRequest& request) {
    Reply reply = Reply::ok().header("Content-Type", "image/png");
    if (request.path == "/a.png") reply.wait(gate);
    return reply.piece(bytes);
  });
  // One slot: "/a.png" occupies it behind the gate while b and c wait.
  Fixture f(1);
  Recorder r;
  f.downloader->downloadImageForURLRequest(f.request(peer.url("/a.png")), r.success("a"), r.failure("a"));
  auto b = f.downloader->downloadImageForURLRequest(f.request(peer.url("/b.png")), r.success("b"), r.failure("b"));
  // This waiting task would reveal a wrongly freed slot: it would start, and reach the peer, while
  // a is still held.
  f.downloader->downloadImageForURLRequest(f.request(peer.url("/c.png")), r.success("c"), r.failure("c"));
  ASSERT_TRUE(peer.waitForRequests(1));
  ASSERT_TRUE(b);

  f.downloader->cancelTaskForImageDownloadReceipt(b);
  f.downloader->cancelTaskForImageDownloadReceipt(b);  // the second time nothing happens
  // The cancellation is heard although the gate is closed, so it does not depend on the running
  // download.
  ASSERT_TRUE(r.waitFor(1));
  // A reference into calls, so it may be used only until the next answer is appended, which cannot
  // happen before the gate opens.
  const Callback& cancelled = r.calls[0];
  EXPECT_EQ(cancelled.who, "b");
  EXPECT_FALSE(cancelled.success);
  EXPECT_EQ(cancelled.error.domain(), ns::URLErrorDomain);
  EXPECT_EQ(cancelled.error.code(), ns::URLErrorCancelled);
  EXPECT_EQ(cancelled.error.localizedFailureReason(), "ImageDownloader cancelled URL request: " + peer.url("/b.png"));
  EXPECT_FALSE(cancelled.response);

  // The cancelled task's own completion must not free a slot it never held: once the
  // downloader has handled it (the only completion so far, the others wait at the gate).
  ASSERT_TRUE(mainloop::runUntil([&] { return f.downloader->handledCompletionCount() == 1; }));
  // The one active request is a's; c has not moved up.
  EXPECT_EQ(f.downloader->activeRequestCount(), 1);
  EXPECT_EQ(peer.requestCount(), 1u);

  gate->open();
  ASSERT_TRUE(r.waitFor(3));
  EXPECT_EQ(r.calls[1].who, "a");
  EXPECT_EQ(r.calls[2].who, "c");
  // Three answers for three callers: b heard its cancellation once, despite the second cancel and
  // the completion of its task.
  EXPECT_EQ(r.calls.size(), 3u);
  EXPECT_TRUE(peer.requests("/b.png").empty());
  EXPECT_TRUE(mainloop::runUntil([&] { return f.downloader->activeRequestCount() == 0; }));
}

// Withdrawing one caller must leave the shared task running for the other one. The first hears a
// cancellation and the second still receives the picture.
TEST(ImageDownloader, CancellingOneOfTwoCallersOfARunningDownload) {
  testkit::HTTPPeer peer;
  auto gate = std::make_shared<testkit::Gate>();
  peer.route(
      "/a.png",
      Reply::ok().header("Content-Type", "image/png").wait(gate).piece(imagefixtures::png(6, 6, 0x0).toString()));
  Fixture f;
  Recorder r;
  auto first =
      f.downloader->downloadImageForURLRequest(f.request(peer.url("/a.png")), r.success("first"), r.failure("first"));
  f.downloader->downloadImageForURLRequest(f.request(peer.url("/a.png")), r.success("second"), r.failure("second"));
  // Makes sure the download is under way, so that the cancellation meets a running task and not a
  // queued one.
  ASSERT_TRUE(peer.waitForRequests(1));
  f.downloader->cancelTaskForImageDownloadReceipt(first);
  gate->open();
  ASSERT_TRUE(r.waitFor(2));
  EXPECT_EQ(r.calls[0].who, "first");
  EXPECT_EQ(r.calls[0].error.code(), ns::URLErrorCancelled);
  EXPECT_EQ(r.calls[1].who, "second");
  EXPECT_TRUE(r.calls[1].success);
  // The finished picture is cached as usual, under the key without an additional identifier.
  EXPECT_EQ(f.cache->imageforRequest(f.request(peer.url("/a.png")), std::nullopt), r.calls[1].image);
  // Any other call would have been queued with the second one's.
  mainloop::drain();
  EXPECT_EQ(r.calls.size(), 2u);
  // Cancelling after the end changes nothing.
  f.downloader->cancelTaskForImageDownloadReceipt(first);
}

TEST(AutoPurgingImageCache, CountsFourBytesPerPixelAndReplacesEntries) {
  auto cache = HCAutoPurgingImageCache::create();
  // 200 * 200 pixels * 4 bytes = 160000; the third argument does not change the count.
  EXPECT_EQ(HCCachedImage(imagefixtures::picture(200, 200, 2), "x").totalBytes(), 160000u);
  cache->addImage(imagefixtures::picture(10, 10), "a");
  // The same key again: the 400 bytes of the first picture are given back before the 20 * 10 * 4 =
  // 800 of the second count, so the total is 800 and not 1200.
  cache->addImage(imagefixtures::picture(20, 10), "a");
  EXPECT_EQ(cache->memoryUsage(), 800u);
  ASSERT_TRUE(cache->imageWithIdentifier("a"));
  EXPECT_EQ(cache->imageWithIdentifier("a")->size().width, 20);

  const auto request = ns::URLRequest::withString("http://h.test/p.png?s=1");
  // The key is the URL's text, query included, with the identifier appended directly and no
  // separator.
  EXPECT_EQ(HCAutoPurgingImageCache::imageCacheKeyFromURLRequest(request, "x"), "http://h.test/p.png?s=1x");
  EXPECT_EQ(HCAutoPurgingImageCache::imageCacheKeyFromURLRequest(request, std::nullopt), "http://h.test/p.png?s=1");
  cache->addImage(imagefixtures::picture(1, 1), request, "x");
  EXPECT_TRUE(cache->imageWithIdentifier("http://h.test/p.png?s=1x"));
  // Without the identifier the key differs, so the picture stored under "x" is not found.
  EXPECT_FALSE(cache->imageforRequest(request, std::nullopt));
  // Removal tells whether there was an entry: true the first time, false the second. The 4 bytes
  // of the one-pixel picture are taken off again, which brings the total back to 800.
  EXPECT_TRUE(cache->removeImageforRequest(request, "x"));
  EXPECT_FALSE(cache->removeImageforRequest(request, "x"));
  EXPECT_EQ(cache->memoryUsage(), 800u);
  EXPECT_TRUE(cache->removeAllImages());
  EXPECT_FALSE(cache->removeAllImages());
  EXPECT_EQ(cache->memoryUsage(), 0u);
}

TEST(AutoPurgingImageCache, PurgesLeastRecentlyUsedDownToThePreferredUsage) {
  // Ten pictures of 400 bytes fill a 4000-byte cache exactly; that is no reason to purge.
  auto cache = HCAutoPurgingImageCache::create(4000, 2400);
  for (int i = 0; i < 10; ++i) cache->addImage(imagefixtures::picture(10, 10), "p" + std::to_string(i));
  EXPECT_EQ(cache->memoryUsage(), 4000u);
  // A lookup counts as use. Without it p0, the oldest entry, would be the first to go.
  ASSERT_TRUE(cache->imageWithIdentifier("p0"));  // now the most recently used

  // Four bytes more: at least 1604 bytes go, the five least recently used pictures.
  cache->addImage(imagefixtures::picture(1, 1), "extra");
  // The total reaches 4004, which is 1604 above the preferred 2400. Four pictures would free only
  // 1600, so a fifth goes too and 4004 - 2000 = 2004 bytes remain.
  EXPECT_EQ(cache->memoryUsage(), 2004u);
  for (const char* gone : {"p1", "p2", "p3", "p4", "p5"}) EXPECT_FALSE(cache->imageWithIdentifier(gone)) << gone;
  for (const char* kept : {"p0", "p6", "p7", "p8", "p9", "extra"})
    EXPECT_TRUE(cache->imageWithIdentifier(kept)) << kept;
}

TEST(AutoPurgingImageCache, OnePurgeOfManyEntriesTakesTheOldest) {
  // Holds 2000 one-pixel pictures of 4 bytes and purges down to 1000 of them.
  auto cache = HCAutoPurgingImageCache::create(2000 * 4, 1000 * 4);
  // The loop adds 2001 pictures, so only the last one goes over the limit: 8004 bytes against
  // 8000. That single purge must free 4004 bytes, the 1001 oldest entries "0" to "1000", and
  // leaves "1001" to "2000".
  for (int i = 0; i <= 2000; ++i) cache->addImage(imagefixtures::picture(1, 1), std::to_string(i));
  EXPECT_EQ(cache->memoryUsage(), 1000u * 4);
  EXPECT_FALSE(cache->imageWithIdentifier("1000"));
  EXPECT_TRUE(cache->imageWithIdentifier("1001"));
  EXPECT_TRUE(cache->imageWithIdentifier("2000"));
}

TEST(AutoPurgingImageCache, MemoryWarningEmptiesTheCache) {
  auto cache = HCAutoPurgingImageCache::create();
  cache->addImage(imagefixtures::picture(10, 10), "a");
  cache->addImage(imagefixtures::picture(10, 10), "b");
  EXPECT_EQ(cache->memoryUsage(), 800u);
  // The cache has to empty itself within post(), since the usage is read right afterwards without
  // running the main loop.
  ns::NotificationCenter::defaultCenter().post(std::string(ui::ApplicationDidReceiveMemoryWarningNotification));
  EXPECT_EQ(cache->memoryUsage(), 0u);
  EXPECT_FALSE(cache->imageWithIdentifier("a"));
}

}  // namespace
