/*
 * Uses one downloader, and then one cache, from several threads at once and checks the totals
 * afterwards. In the download test the threads only ask and cancel; the main thread joins them and
 * then runs its loop until the expected number of answers has come. The cache test mixes
 * additions, lookups and removals and compares the byte count with the capacity.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ImageFixtures.h"
#include "httpclient/HCImageDownloader.h"
#include "testkit/HTTPPeer.h"
#include "testkit/httpclient/MainLoopSupport.h"

namespace {

TEST(ImageDownloaderConcurrency, CallersOnManyThreadsAreAllAnswered) {
  testkit::HTTPPeer peer;
  constexpr int kURLs = 8, kThreads = 4, kPerThread = 16;
  for (int i = 0; i < kURLs; ++i) {
    peer.route("/" + std::to_string(i) + ".png",
               testkit::Reply::ok(imagefixtures::png(4, 4, 0x101010u * static_cast<unsigned>(i)).toString())
                   .header("Content-Type", "image/png"));
  }
  auto manager =
      HCHTTPSessionManager::create(std::nullopt, ns::URLSessionConfiguration::ephemeralSessionConfiguration());
  manager->setResponseSerializer(HCImageResponseSerializer::serializer());
  auto downloader =
      HCImageDownloader::create(manager, HCImageDownloadPrioritization::LIFO, 2, HCAutoPurgingImageCache::create());

  std::atomic<int> succeeded = 0, failed = 0, cancelled = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kPerThread; ++n) {
        // Threads walk the same eight pictures one step apart, so requests for a URL can meet a
        // running download, a queued one or a cached picture.
        auto receipt = downloader->downloadImageForURLRequest(
            ns::URLRequest::withString(peer.url("/" + std::to_string((t + n) % kURLs) + ".png")),
            [&](const auto&, const auto&, const ui::ImagePtr& image) { image ? ++succeeded : ++failed; },
            [&](const auto&, const auto&, const ns::Error& error) {
              // Cancellation is an expected outcome here and is counted apart; any other error
              // must not occur.
              error.code() == ns::URLErrorCancelled ? ++cancelled : ++failed;
            });
        // Every fourth caller changes its mind.
        if (n % 4 == 3 && receipt) downloader->cancelTaskForImageDownloadReceipt(receipt);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Only the sum is fixed, 4 * 16 = 64. A caller that cancels, at n = 3, 7, 11 or 15, may hear
  // either outcome, depending on which came first.
  ASSERT_TRUE(mainloop::runUntil([&] { return succeeded + failed + cancelled == kThreads * kPerThread; }));
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(mainloop::runUntil([&] { return downloader->activeRequestCount() == 0; }));
  EXPECT_EQ(downloader->mergedTaskCount(), 0u);
  mainloop::invalidate(manager);
}

TEST(ImageDownloaderConcurrency, CacheStaysConsistentUnderParallelUse) {
  // Room for 40 pictures, purged down to 20. The threads add under 60 different keys, which would
  // take 24000 bytes against a capacity of 16000, so additions can trigger purges.
  auto cache = HCAutoPurgingImageCache::create(400 * 40, 400 * 20);
  auto picture = imagefixtures::picture(10, 10);  // 400 bytes
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 300; ++n) {
        const std::string key = std::to_string((t * 7 + n) % 60);
        switch (n % 3) {
          case 0:
            cache->addImage(picture, key);
            break;
          case 1:
            cache->imageWithIdentifier(key);
            break;
          default:
            // True for n = 2, 32, 62 and so on, ten removals per thread.
            if (n % 30 == 2) cache->removeImageWithIdentifier(key);
            break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::uint64_t usage = cache->memoryUsage();
  EXPECT_LE(usage, 400u * 40);
  // Each entry weighs 400 bytes, so whatever order the threads ran in, the total is a multiple of
  // 400.
  EXPECT_EQ(usage % 400, 0u);
  cache->removeAllImages();
  EXPECT_EQ(cache->memoryUsage(), 0u);
}

}  // namespace
