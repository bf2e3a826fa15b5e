#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "CacheTestSupport.h"
#include "cg/Image.h"
#include "dispatch/Clock.h"
#include "imagekit/cache/IKImageCache.h"
#include "imagekit/image/IKCGImageUtilities.h"
#include "imagekit/image/IKImage.h"
#include "imagekit/image/IKImageCoder.h"
#include "ns/Exception.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "sec/Digest.h"
#include "testkit/Parking.h"
#include "testkit/TempDevice.h"

using namespace cachetest;
namespace fs = std::filesystem;

namespace {

// Opaque pixels of one colour (B, G, R), or noise that does not compress (for a picture
// above the inline threshold).
ui::ImagePtr picture(std::size_t w, std::size_t h, std::uint8_t shade, double scale = 1, bool noise = false) {
  std::vector<std::uint8_t> px(w * h * 4);
  std::uint32_t x = 2463534242u + shade;
  for (std::size_t i = 0; i < w * h; ++i) {
    if (noise) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      px[i * 4] = static_cast<std::uint8_t>(x), px[i * 4 + 1] = static_cast<std::uint8_t>(x >> 8),
             px[i * 4 + 2] = static_cast<std::uint8_t>(x >> 16);
    } else {
      px[i * 4] = shade, px[i * 4 + 1] = static_cast<std::uint8_t>(255 - shade), px[i * 4 + 2] = 40;
    }
    px[i * 4 + 3] = 255;
  }
  auto bitmap = cg::Image::create(w, h, 8, 32, w * 4, IKDeviceRGBColorSpace(), cg::BitmapLayoutBGRAPremultiplied,
                                  cg::DataProvider::create(ns::Data(px.data(), px.size())));
  return ui::Image::imageWithCGImage(bitmap, scale);
}

ns::Data png(const ui::ImagePtr& image) { return *ui::imagePNGRepresentation(image); }

std::uint8_t blueOf(const ui::ImagePtr& image) {
  std::vector<std::uint8_t> all(image->CGImage()->width() * image->CGImage()->height() * 4);
  EXPECT_TRUE(
      image->CGImage()->copyPixels(cg::BitmapLayoutBGRAPremultiplied, all.data(), image->CGImage()->width() * 4));
  return all[0];
}

class IKImageCacheTest : public ::testing::Test {
protected:
  std::shared_ptr<IKImageCache> make() {
    auto cache = IKImageCache::create(dir_ / "images");
    EXPECT_TRUE(cache);
    return cache;
  }
  testkit::TempDevice device_;  // a 2x main screen
  TempDir dir_;
};

TEST_F(IKImageCacheTest, CreationSetsUpBothLevels) {
  try {
    IKImageCache::create();
    FAIL() << "expected an exception";
  } catch (const ns::Exception& e) {
    EXPECT_EQ(e.name(), "IKImageCache init error");
    EXPECT_EQ(e.reason(), "IKImageCache must be initialized with a path. Use 'initWithPath:' instead.");
  }
  auto cache = make();
  EXPECT_TRUE(cache->memoryCache()->shouldRemoveAllObjectsOnMemoryWarning());
  EXPECT_TRUE(cache->memoryCache()->shouldRemoveAllObjectsWhenEnteringBackground());
  EXPECT_EQ(cache->memoryCache()->ageLimit(), 43200);
  EXPECT_EQ(cache->memoryCache()->costLimit(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(cache->diskCache()->inlineThreshold(), 20480u);
  EXPECT_TRUE(cache->allowAnimatedImage());
  EXPECT_TRUE(cache->decodeForDisplay());
  // A second cache on the folder shares its disk level.
  EXPECT_EQ(IKImageCache::create(dir_ / "images")->diskCache(), cache->diskCache());
}

TEST_F(IKImageCacheTest, StoreReachesMemoryAfterDecodeAndDiskAfterEncode) {
  auto cache = make();
  auto image = picture(8, 6, 10);
  ASSERT_FALSE(ik_isDecodedForDisplay(image));
  cache->setImage(image, "a");
  ASSERT_TRUE(eventually([&] { return cache->memoryCache()->containsObjectForKey("a"); }));
  ASSERT_TRUE(eventually([&] { return cache->diskCache()->containsObjectForKey("a"); }));
  EXPECT_EQ(cache->memoryCache()->totalCost(), 6u * image->CGImage()->bytesPerRow());

  // Already decoded: in memory before the call returns.
  auto decoded = ik_imageByDecoded(picture(4, 4, 20));
  cache->setImage(decoded, std::nullopt, "b", IKImageCacheTypeMemory);
  EXPECT_TRUE(cache->memoryCache()->containsObjectForKey("b"));
  EXPECT_EQ(cache->getImageForKey("b", IKImageCacheTypeMemory), decoded);

  // Nothing to store.
  cache->setImage(nullptr, "c");
  cache->setImage(nullptr, ns::Data(), "c", IKImageCacheTypeAll);
  cache->setImage(image, std::nullopt, "", IKImageCacheTypeAll);
  EXPECT_FALSE(cache->containsImageForKey("c"));
}

TEST_F(IKImageCacheTest, DiskHitDecodesKeepsTheScaleAndFillsMemory) {
  auto cache = make();
  auto image = picture(10, 10, 30, 2);
  cache->setImage(image, png(image), "k", IKImageCacheTypeDisk);
  EXPECT_FALSE(cache->memoryCache()->containsObjectForKey("k"));

  auto back = cache->getImageForKey("k");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->scale(), 2);
  EXPECT_EQ(back->CGImage()->width(), 10u);
  EXPECT_TRUE(ik_isDecodedForDisplay(back));
  EXPECT_TRUE(cache->memoryCache()->containsObjectForKey("k"));
  EXPECT_EQ(cache->memoryCache()->totalCost(), IKImageCache::imageCost(back));

  // After a memory flush the scale still comes back from disk; bytes stored without an
  // image take the main screen's scale.
  cache->memoryCache()->removeAllObjects();
  EXPECT_EQ(cache->getImageForKey("k")->scale(), 2);
  cache->setImage(nullptr, png(picture(3, 3, 1, 3)), "bare", IKImageCacheTypeDisk);
  EXPECT_EQ(cache->getImageForKey("bare", IKImageCacheTypeDisk)->scale(), 2);

  std::optional<ns::Data> extended;
  auto bytes = cache->getImageDataForKey("k", &extended);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, png(image));  // unchanged
  ASSERT_TRUE(extended);
  EXPECT_EQ(IKImageCache::unarchivedScale(*extended), 2.0);

  EXPECT_FALSE(cache->getImageForKey("never"));
  EXPECT_FALSE(cache->getImageForKey("k", IKImageCacheTypeNone));
}

TEST_F(IKImageCacheTest, FirstFrameDecodingWhenAnimationIsNotAllowed) {
  auto cache = make();
  cache->setAllowAnimatedImage(false);
  cache->setDecodeForDisplay(false);
  auto image = picture(5, 7, 99, 3);
  cache->setImage(image, png(image), "k", IKImageCacheTypeDisk);
  auto back = cache->getImageForKey("k");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->scale(), 3);
  EXPECT_EQ(back->CGImage()->height(), 7u);
  EXPECT_EQ(blueOf(back), 99);
}

TEST_F(IKImageCacheTest, SmallPicturesStayInlineLargeOnesGetAnMD5NamedFile) {
  auto cache = make();
  auto small = picture(16, 16, 5);
  auto large = picture(128, 128, 6, 1, true);
  ASSERT_LE(png(small).length(), 20480u);
  ASSERT_GT(png(large).length(), 20480u);
  cache->setImage(small, png(small), "small", IKImageCacheTypeDisk);
  cache->setImage(large, png(large), "large", IKImageCacheTypeDisk);

  RawDB db(dir_ / "images/manifest.sqlite");
  EXPECT_EQ(db.scalar("select filename is null and length(inline_data) > 0 from manifest where key = 'small'"), "1");
  std::string md5 = sec::md5Hex("large");
  EXPECT_EQ(db.scalar("select filename from manifest where key = 'large'"), md5);
  EXPECT_TRUE(fs::exists(dir_ / ("images/data/" + md5)));
  EXPECT_EQ(cache->getImageForKey("large")->CGImage()->width(), 128u);
}

TEST_F(IKImageCacheTest, DamagedStoredBytesReadAsAMissAndStayStored) {
  auto cache = make();
  auto large = picture(128, 128, 6, 1, true);
  cache->setImage(large, png(large), "large", IKImageCacheTypeDisk);
  cache->setImage(nullptr, ns::Data::fromString("not a picture"), "junk", IKImageCacheTypeDisk);
  // A value file cut short by another writer, and a scale that is not an archive.
  std::string file = dir_ / ("images/data/" + sec::md5Hex("large"));
  fs::resize_file(file, 100);
  RawDB db(dir_ / "images/manifest.sqlite");
  cache->setImage(picture(4, 4, 1, 2), png(picture(4, 4, 1, 2)), "scaled", IKImageCacheTypeDisk);
  ASSERT_EQ(db.exec("update manifest set extended_data = x'00ff00' where key = 'scaled'"), SQLITE_OK);

  EXPECT_FALSE(cache->getImageForKey("junk"));
  EXPECT_FALSE(cache->getImageForKey("large"));
  EXPECT_EQ(cache->getImageForKey("scaled")->scale(), 2);  // the main screen's
  EXPECT_TRUE(cache->diskCache()->containsObjectForKey("junk"));
  EXPECT_EQ(cache->getImageDataForKey("junk"), ns::Data::fromString("not a picture"));
}

TEST_F(IKImageCacheTest, ClosureReadsAnswerOnTheMainQueueAndFillMemoryWithTheRealCost) {
  auto cache = make();
  auto image = picture(9, 9, 77, 2);
  cache->setImage(image, png(image), "k", IKImageCacheTypeDisk);

  struct Answer {
    ui::ImagePtr image;
    IKImageCacheType from = 99;
    bool mainThread = false;
    bool done = false;
  };
  auto ask = [&](const std::string& key, IKImageCacheType type) {
    Answer a;
    cache->getImageForKey(key, type, [&](const ui::ImagePtr& img, IKImageCacheType from) {
      a = {img, from, ns::Thread::isMainThread(), true};
    });
    EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return a.done; }, std::chrono::seconds(30)));
    return a;
  };

  auto diskOnly = ask("k", IKImageCacheTypeDisk);
  EXPECT_EQ(diskOnly.from, IKImageCacheTypeDisk);
  EXPECT_TRUE(diskOnly.mainThread);
  EXPECT_FALSE(cache->memoryCache()->containsObjectForKey("k"));  // the memory bit was clear

  auto disk = ask("k", IKImageCacheTypeAll);
  EXPECT_EQ(disk.from, IKImageCacheTypeDisk);
  EXPECT_EQ(disk.image->scale(), 2);
  EXPECT_EQ(cache->memoryCache()->totalCost(), IKImageCache::imageCost(disk.image));

  EXPECT_EQ(ask("k", IKImageCacheTypeAll).from, IKImageCacheTypeMemory);
  auto miss = ask("none", IKImageCacheTypeAll);
  EXPECT_EQ(miss.from, IKImageCacheTypeNone);
  EXPECT_FALSE(miss.image);

  std::optional<ns::Data> data;
  bool got = false;
  cache->getImageDataForKey("k", [&](const std::optional<ns::Data>& d) {
    data = d;
    got = true;
  });
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return got; }, std::chrono::seconds(30)));
  EXPECT_EQ(data, png(image));
}

TEST_F(IKImageCacheTest, LaterStoreIsNeverOvertakenByAnEarlierOneStillEncoding) {
  auto cache = make();
  // Each round: an image that must be encoded in the background, then at once bytes of a
  // different picture stored on the caller's thread. The bytes must win every time.
  // The background work holds the images it was given; they go once it has all finished.
  std::vector<std::weak_ptr<const ui::Image>> pending;
  for (int round = 0; round < 20; ++round) {
    std::string key = "k" + std::to_string(round);
    auto earlier = picture(96, 96, 1, 1, true);
    pending.push_back(earlier);
    cache->setImage(earlier, key);
    auto later = picture(4, 4, 200);
    cache->setImage(later, png(later), key, IKImageCacheTypeAll);
    cache->removeImageForKey("gone" + std::to_string(round));
  }
  auto finished = [](const std::vector<std::weak_ptr<const ui::Image>>& images) {
    return eventually([&] {
      for (const auto& image : images)
        if (!image.expired()) return false;
      return true;
    });
  };
  // Let the pending work finish, then check every key.
  ASSERT_TRUE(finished(pending));
  auto settled = [&] {
    for (int round = 0; round < 20; ++round) {
      auto bytes = cache->getImageDataForKey("k" + std::to_string(round));
      if (!bytes || *bytes != png(picture(4, 4, 200))) return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually(settled));
  cache->memoryCache()->removeAllObjects();
  EXPECT_EQ(blueOf(cache->getImageForKey("k7")), 200);  // stored as the PNG bytes given

  // A removal also outdates a pending encode.
  std::weak_ptr<const ui::Image> removed;
  {
    auto image = picture(96, 96, 2, 1, true);
    removed = image;
    cache->setImage(image, "r");
  }
  cache->removeImageForKey("r");
  ASSERT_TRUE(finished({removed}));
  EXPECT_FALSE(cache->containsImageForKey("r"));
}

TEST_F(IKImageCacheTest, RemovalAndEmptying) {
  auto cache = make();
  auto image = ik_imageByDecoded(picture(6, 6, 50));
  cache->setImage(image, png(image), "k", IKImageCacheTypeAll);
  EXPECT_TRUE(cache->containsImageForKey("k", IKImageCacheTypeMemory));
  cache->removeImageForKey("k", IKImageCacheTypeMemory);
  EXPECT_FALSE(cache->containsImageForKey("k", IKImageCacheTypeMemory));
  EXPECT_TRUE(cache->containsImageForKey("k"));
  cache->setImage(image, png(image), "k2", IKImageCacheTypeAll);
  EXPECT_GT(cache->diskCache()->totalCost(), 0);
  cache->memoryCache()->removeAllObjects();
  cache->diskCache()->removeAllObjects();
  EXPECT_FALSE(cache->getImageForKey("k"));
  EXPECT_FALSE(cache->getImageForKey("k2"));
  EXPECT_EQ(cache->diskCache()->totalCost(), 0);
}

// Opened by the test; a value holding it keeps the thread that destroys it waiting.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool opened = false;
  int held = 0;  // destructions waiting, or done waiting
  int passed = 0;
  void open() {
    {
      std::lock_guard lock(mutex);
      opened = true;
    }
    cv.notify_all();
  }
  // False when `limit` ran out first.
  bool waitOpen(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return opened; });
  }
  int count(int Gate::*field) {
    std::lock_guard lock(mutex);
    return this->*field;
  }
};

struct GateHeld : ns::Object {
  explicit GateHeld(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
  ~GateHeld() override {
    {
      std::lock_guard lock(gate->mutex);
      ++gate->held;
    }
    gate->waitOpen(std::chrono::hours(1));
    std::lock_guard lock(gate->mutex);
    ++gate->passed;
  }
  std::shared_ptr<Gate> gate;
};

// A thread other than the main one whose store removes a value while the kit's release
// thread is behind waits for it; it must not wait holding the key's lock, which the main
// thread's stores and removals of the key take.
TEST_F(IKImageCacheTest, MainThreadNeverWaitsForTheReleaseThreadBehindAnotherThreadsStore) {
  auto cache = make();
  cache->memoryCache()->setCountLimit(1);
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> mainHeld{false};
  // Ends the test should the main thread be held (until the release thread is let go).
  std::jthread watchdog([&] {
    if (!gate->waitOpen(std::chrono::seconds(120))) {
      mainHeld = true;
      gate->open();
    }
  });
  std::vector<std::jthread> others;
  testkit::OnExit openAtEnd([&] { gate->open(); });

  // Hold up both release paths: the low-priority queue's drain and the release thread each
  // destroy a value that waits for the gate, and more than 1,024 removed values queue behind each.
  auto releases = IKMemoryCache::create();
  releases->setCountLimit(1);
  int stored = 0;
  auto store = [&](std::shared_ptr<ns::Object> value) {  // evicts the value stored before
    releases->setObject(ns::Value(std::move(value)), "v" + std::to_string(stored++));
  };
  auto fill = [&] {
    for (int i = 0; i < 1100; ++i) store(std::make_shared<ns::Object>());
  };
  store(std::make_shared<GateHeld>(gate));
  store(std::make_shared<ns::Object>());
  ASSERT_TRUE(eventually([&] { return gate->count(&Gate::held) == 1; }));
  fill();
  store(std::make_shared<GateHeld>(gate));
  store(std::make_shared<ns::Object>());
  ASSERT_TRUE(eventually([&] { return gate->count(&Gate::held) == 2; }));
  fill();

  auto shown = [](std::uint8_t shade) { return ik_imageByDecoded(picture(4, 4, shade)); };
  auto inMemory = [&](const std::string& key) { return cache->memoryCache()->objectForKeyAs<ui::Image>(key); };
  struct Case {
    const char* name;
    std::string key;
    std::function<void()> storeElsewhere;  // a store under `key` on another thread that removes a value
    std::function<bool()> landed;
  };
  const Case cases[] = {
      {"a decode finishing in the background", "decoded",
       [&] {
         cache->setImage(shown(10), std::nullopt, "decoded", IKImageCacheTypeMemory);
         cache->setImage(picture(4, 4, 11), std::nullopt, "decoded", IKImageCacheTypeMemory);
       },
       [&] { return inMemory("decoded") && blueOf(inMemory("decoded")) == 11; }},
      {"a read on another thread filling memory from disk", "read",
       [&] {
         auto image = picture(4, 4, 12);
         cache->setImage(image, png(image), "read", IKImageCacheTypeDisk);
         others.emplace_back([&] { cache->getImageForKey("read"); });
       },
       [&] { return inMemory("read") != nullptr; }},
  };
  std::uint8_t shade = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.storeElsewhere();
    ASSERT_TRUE(eventually(c.landed));
    // The other thread now waits for the release thread; the main thread goes on.
    cache->removeImageForKey(c.key, IKImageCacheTypeMemory);
    EXPECT_FALSE(cache->containsImageForKey(c.key, IKImageCacheTypeMemory));
    auto latest = shown(++shade);
    cache->setImage(latest, std::nullopt, c.key, IKImageCacheTypeMemory);
    EXPECT_EQ(inMemory(c.key), latest);
    EXPECT_FALSE(mainHeld);
  }
  gate->open();
  EXPECT_TRUE(eventually([&] { return gate->count(&Gate::passed) == 2; }));
  EXPECT_FALSE(mainHeld);
}

// The application's contract on the shared cache in the Documents folder. The shared cache
// is made once per process, so only this test touches it.
TEST_F(IKImageCacheTest, SharedCacheInTheDocumentsFolder) {
  const std::string docs = device_.documentsPath();
  // A manifest that cannot be opened, for another reason than damage, at first use: the
  // cache is absent until a later use finds the condition passed.
  dispatch::Clock::ManualScope clock;
  fs::create_directories(docs + "/manifest.sqlite");
  EXPECT_FALSE(IKImageCache::sharedCache());
  fs::remove(docs + "/manifest.sqlite");
  EXPECT_FALSE(IKImageCache::sharedCache()) << "no second attempt within 2 s";
  dispatch::Clock::advance(2.0);
  std::shared_ptr<IKImageCache> cache;
  ASSERT_TRUE(eventually([&] { return (cache = IKImageCache::sharedCache()) != nullptr; }));
  EXPECT_EQ(IKImageCache::sharedCache(), cache);
  EXPECT_EQ(cache->diskCache()->path(), docs);
  EXPECT_TRUE(fs::exists(docs + "/manifest.sqlite"));
  EXPECT_TRUE(fs::is_directory(docs + "/data"));

  const std::string url = "http://127.0.0.1:8888/pictures/a.png";
  auto image = picture(12, 12, 120, 2);
  cache->setImage(image, url);
  ASSERT_TRUE(eventually([&] { return cache->diskCache()->containsObjectForKey(url); }));
  EXPECT_GT(cache->diskCache()->totalCost(), 0);
  cache->memoryCache()->removeAllObjects();
  auto back = cache->getImageForKey(url);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->scale(), 2);
  EXPECT_NEAR(blueOf(back), 120, 3);  // stored as JPEG
  cache->memoryCache()->removeAllObjects();
  cache->diskCache()->removeAllObjects();
  EXPECT_FALSE(cache->getImageForKey(url));
  EXPECT_EQ(cache->diskCache()->totalCost(), 0);
}

TEST(IKImageCacheConcurrencyTest, StoresAndReadsFromManyThreads) {
  testkit::TempDevice device;
  TempDir dir;
  auto cache = IKImageCache::create(dir / "c");
  ASSERT_TRUE(cache);
  std::vector<ns::Data> bytes;
  for (int i = 0; i < 4; ++i) bytes.push_back(png(picture(8, 8, static_cast<std::uint8_t>(i * 10))));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        std::string key = "k" + std::to_string(i % 5);
        if ((i + t) % 3 == 0) {
          cache->setImage(picture(8, 8, static_cast<std::uint8_t>(t * 10)), key);
        } else if ((i + t) % 3 == 1) {
          cache->setImage(nullptr, bytes[t], key, IKImageCacheTypeAll);
        } else if (auto img = cache->getImageForKey(key)) {
          EXPECT_EQ(img->CGImage()->width(), 8u);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every key ends up holding one of the pictures that was stored.
  ASSERT_TRUE(eventually([&] { return cache->diskCache()->totalCount() == 5; }));
  for (int k = 0; k < 5; ++k) {
    auto img = cache->getImageForKey("k" + std::to_string(k), IKImageCacheTypeDisk);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->CGImage()->width(), 8u);
  }
}

}  // namespace
