/*
 * Tests the picture loader, its cache and the image view against a loopback HTTP peer with
 * scripted replies. A view or observer asks for an address; the loader joins a running download or
 * starts one, and the outcome arrives as notifications and delegate calls while the main run loop
 * is turned. The loader and the cache are shared instances, so the fixture clears the cache around
 * each test and resets the lifetime. Tests also remove the observers they add by hand where the
 * shared loader would otherwise go on notifying them. Counting the peer's requests shows whether a
 * picture came from the network or from the cache.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cg/ImageDestination.h"
#include "cg/ImageProperties.h"
#include "cg/ImageSource.h"
#include "ns/Date.h"
#include "ns/FileManager.h"
#include "ns/PropertyList.h"
#include "ns/RunLoop.h"
#include "share/core/VVSocialCache.h"
#include "share/core/VVSocialImageLoader.h"
#include "share/core/VVSocialImageView.h"
#include "testkit/ConsoleLogCapture.h"
#include "testkit/ShareServicePeer.h"

namespace {

using testkit::Reply;

// Downloads make progress only while the main loop turns, so waiting has to happen here. It gives
// up after 30 seconds, and callers assert the result to avoid reading notifications that never
// came.
bool runUntil(const std::function<bool()>& condition) {
  return ns::RunLoop::main().runUntil(condition, std::chrono::seconds(30));
}

// An unreadable file gives empty data and no error, so a test that depends on the bytes should
// check for that first.
ns::Data bundlePNG() {
  const auto data = ns::FileManager::defaultManager().contentsAtPath(APP_BUNDLE_SOURCE_DIR "/search@2x.png");
  return data.value_or(ns::Data());
}

// Decodes the first frame of the picture and writes it in another format. The output buffer is
// complete only after finalize succeeds, so it is moved out afterwards; a failure gives empty
// data.
ns::Data reencoded(const ns::Data& picture, const char* type) {
  auto out = std::make_shared<ns::MutableData>();
  auto destination = cg::ImageDestination::createWithData(out, type, 1);
  destination->addImageFromSource(cg::ImageSource::createWithData(picture), 0);
  if (!destination->finalize()) return ns::Data();
  return ns::Data(std::move(*out));
}

// Only stores the notifications and checks nothing inside the callbacks, so a test can wait first
// and then look at order, count and contents.
class Recorder : public VVSocialImageLoaderObserver {
public:
  void imageLoaderDidLoadPercent(const ns::Notification& n) override { percents.push_back(n); }
  void imageLoaderDidLoad(const ns::Notification& n) override { loaded.push_back(n); }
  void imageLoaderDidFailToLoad(const ns::Notification& n) override { failed.push_back(n); }
  // True on failure as well as success, so a wait ends early when a download goes the wrong way
  // and the following checks tell which it was.
  bool done() const { return !loaded.empty() || !failed.empty(); }
  // Gives the error of the latest failure, or a default one when nothing failed or the
  // notification carried none.
  ns::Error error() const {
    const auto e = failed.empty() ? nullptr : failed.back().userInfo()["error"].getObject<ns::Error>();
    return e ? *e : ns::Error();
  }

  std::vector<ns::Notification> percents, loaded, failed;
};

// Keeps plain pointers to the views, used for counting and for telling the views apart and not for
// reaching into them.
class ViewRecorder : public VVImageViewDelegate {
public:
  void imageViewLoadedImage(const std::shared_ptr<VVSocialImageView>& view) override { loaded.push_back(view.get()); }
  void imageViewFailedToLoadImage(const std::shared_ptr<VVSocialImageView>& view, const ns::Error& error) override {
    failed.push_back(view.get());
    errors.push_back(error);
  }
  std::vector<const VVSocialImageView*> loaded, failed;
  std::vector<ns::Error> errors;
};

// Gives each test its own peer, together with the loader that all tests share. Whatever a test
// leaves in the loader or the cache would be seen by the next one unless it is reset here.
class ImageLoaderTest : public ::testing::Test {
protected:
  ImageLoaderTest() {
    VVSocialCache::currentCache()->clearCache();
    // The lifetime lives in the shared loader, and one test lowers it to 60 seconds, so it is set
    // back before each test.
    loader->setCache_seconds(VVSocialImageLoader::kDefaultCacheSeconds);
  }
  ~ImageLoaderTest() override { VVSocialCache::currentCache()->clearCache(); }

  ns::URL url(const std::string& path) { return ns::URL::URLWithString(service.peer().url(path)).value(); }
  std::string key(const std::string& path) { return VVSocialImageLoader::cacheKeyForURL(url(path)); }
  // Registers the route before handing out the address, so a test cannot request a path that has
  // no reply yet.
  ns::URL serve(const std::string& path, Reply reply) {
    service.peer().route(path, std::move(reply));
    return url(path);
  }

  testkit::ShareServicePeer service;
  std::shared_ptr<VVSocialImageLoader> loader = VVSocialImageLoader::sharedImageLoader();
  // Must stay above the placeholder: members are initialised in the order they are declared, and
  // the placeholder is decoded from these bytes.
  const ns::Data png = bundlePNG();
  const ui::ImagePtr placeholder = ui::Image::imageWithData(png);
};

// Follows one address through its whole life: two views wait on one download, both receive the
// picture, and a third is served from the cache with no further request.
TEST_F(ImageLoaderTest, TwoViewsOfOneAddressShareOneDownloadAndTheCache) {
  ASSERT_FALSE(png.empty());
  const auto address = serve("/avatar/1.png", Reply::ok(png.toString()).header("Content-Type", "image/png"));
  auto delegate = std::make_shared<ViewRecorder>();
  auto first = std::make_shared<VVSocialImageView>(placeholder, delegate);
  auto second = std::make_shared<VVSocialImageView>(placeholder, delegate);
  auto progress = std::make_shared<Recorder>();
  // Registers for the address without starting a load; the views below do that.
  loader->addObserver(progress, address);
  EXPECT_TRUE(first->isHidden());

  first->setImageURL(address);
  // The download for this address is already under way, so the second view joins it. The single
  // request counted further down confirms this.
  second->setImageURL(address);
  EXPECT_TRUE(loader->isLoadingImageURL(address));
  // Until the picture arrives the view keeps its placeholder and stays out of the cached state.
  EXPECT_EQ(first->image(), placeholder);
  EXPECT_FALSE(first->isCacheImage());
  ASSERT_TRUE(runUntil([&] { return delegate->loaded.size() == 2; }));

  ASSERT_EQ(service.peer().requests().size(), 1u);
  const auto request = service.peer().requests().front();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.header("Accept-Encoding"), "gzip");
  for (const auto& view : {first, second}) {
    EXPECT_EQ(view->status(), VVSocialImageViewStatusLoaded);
    EXPECT_FALSE(view->isHidden());
    EXPECT_FALSE(view->isCacheImage());
    ASSERT_TRUE(view->image());
    // The size matches the placeholder's because both come from the same file, so only the
    // differing object proves that the view took the loaded picture.
    EXPECT_NE(view->image(), placeholder);
    EXPECT_EQ(view->image()->size().width, placeholder->size().width);
  }
  EXPECT_FALSE(loader->isLoadingImageURL(address));
  ASSERT_FALSE(progress->percents.empty());
  EXPECT_FLOAT_EQ(static_cast<float>(progress->percents.back().userInfo()["percent"].doubleValue()), 1.0f);
  ASSERT_EQ(progress->loaded.size(), 1u);
  EXPECT_EQ(*progress->loaded[0].userInfo()["imageURL"].getObject<ns::URL>(), address);
  // The name ends in the cache key of the address, which is how a notification reaches just the
  // observers of that address.
  EXPECT_EQ(progress->loaded[0].name(), "kVVSocialImageLoaderNotificationLoaded-" + key("/avatar/1.png"));
  EXPECT_EQ(progress->loaded[0].object(), loader);

  // Kept for seven days under the address's key, and a third view takes it from there.
  EXPECT_TRUE(loader->hasLoadedImageURL(address));
  EXPECT_EQ(VVSocialCache::currentCache()->dataForKey(key("/avatar/1.png")), png);
  auto third = std::make_shared<VVSocialImageView>(placeholder, delegate);
  third->setImageURL(address);
  // No loop is turned after setImageURL, so a cached picture has to be shown, and its delegate
  // call made, before that call returns.
  EXPECT_TRUE(third->isCacheImage());
  EXPECT_FALSE(third->isHidden());
  EXPECT_EQ(delegate->loaded.size(), 3u);
  EXPECT_EQ(service.peer().requests().size(), 1u);
  loader->removeObserver(progress);
}

// The two ways into the cache treat age differently. The view accepts an expired picture, while
// hasLoadedImageURL and the lookup of raw bytes do not.
TEST_F(ImageLoaderTest, AnExpiredCachedPictureIsStillShownWithoutADownload) {
  const auto address = url("/avatar/old.png");
  // A lifetime of 0 seconds makes the entry expire at once, so the test needs no waiting.
  VVSocialCache::currentCache()->setData(png, key("/avatar/old.png"), 0);
  EXPECT_FALSE(loader->hasLoadedImageURL(address));
  auto view = std::make_shared<VVSocialImageView>(nullptr);
  view->setImageURL(address);
  EXPECT_TRUE(view->isCacheImage());
  ASSERT_TRUE(view->image());
  EXPECT_FALSE(loader->isLoadingImageURL(address));
  // The raw-bytes lookup checks the expiry, so it loads.
  auto recorder = std::make_shared<Recorder>();
  EXPECT_FALSE(loader->dataForURL(address, recorder, false));
  EXPECT_TRUE(loader->isLoadingImageURL(address));
  // Cancelled before the loop turns, so the load just started never reaches the peer and the
  // request count at the end stays 0.
  loader->cancelLoadForURL(address);
  view->setImageURL(std::nullopt);
  EXPECT_FALSE(view->imageURL());
  // The view was made without a placeholder, so clearing its address leaves it with no image at
  // all.
  EXPECT_EQ(view->image(), nullptr);
  EXPECT_EQ(service.peer().requestCount(), 0u);
}

// All three bodies end in the same error: code 406 with the host of the address as its domain. The
// third shows that the HTTP status counts too, since its body is a valid PNG sent with a 404.
TEST_F(ImageLoaderTest, BodiesThatAreNotPicturesFailWith406AndTheHostAsDomainAndAreNotCached) {
  struct Case {
    const char* name;
    Reply reply;
  };
  std::vector<Case> cases{
      {"garbage", Reply::ok("<html>not a picture</html>").header("Content-Type", "image/png")},
      {"empty", Reply::ok("")},
      {"error-status-with-a-picture", Reply::status(404).body(png.toString())},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/pic/") + c.name;
    const auto address = serve(path, c.reply);
    auto delegate = std::make_shared<ViewRecorder>();
    auto view = std::make_shared<VVSocialImageView>(placeholder, delegate);
    auto recorder = std::make_shared<Recorder>();
    loader->addObserver(recorder, address);
    view->setImageURL(address);
    // Waits for the observer and the view's delegate separately, so the test does not depend on
    // which of them is told first.
    ASSERT_TRUE(runUntil([&] { return recorder->done() && !delegate->errors.empty(); }));
    EXPECT_TRUE(recorder->loaded.empty());
    EXPECT_EQ(recorder->error().domain(), "127.0.0.1");
    EXPECT_EQ(recorder->error().code(), 406);
    EXPECT_EQ(recorder->failed.back().name(), "kVVSocialImageLoaderNotificationLoadFailed-" + key(path));
    EXPECT_EQ(delegate->errors.back().code(), 406);
    EXPECT_EQ(view->status(), VVSocialImageViewStatusFailed);
    EXPECT_TRUE(view->isHidden());
    // The failed view falls back to its placeholder but is hidden, so the status and the image
    // have to be read together.
    EXPECT_EQ(view->image(), placeholder);
    EXPECT_FALSE(VVSocialCache::currentCache()->imageForKey(key(path)));
    EXPECT_FALSE(loader->isLoadingImageURL(address));
    loader->removeObserver(recorder);
  }
}

// One download can serve a requester that wants the raw GIF bytes and another that wants a
// picture, and that choice must not leak into later requests.
TEST_F(ImageLoaderTest, GIFModeBelongsToTheRequest) {
  // Made from the PNG so that the body is a GIF that really decodes; the broken one at the end
  // covers the opposite case.
  const ns::Data gif = reencoded(png, cg::UTTypeGIF);
  ASSERT_FALSE(gif.empty());
  const auto address = serve("/anim.gif", Reply::ok(gif.toString()).header("Content-Type", "image/gif"));
  auto wantsBytes = std::make_shared<Recorder>();
  auto wantsPicture = std::make_shared<Recorder>();
  EXPECT_FALSE(loader->dataForURL(address, wantsBytes, true));
  // Nothing is cached yet, so both calls return empty. The second joins the download that the
  // first one started.
  EXPECT_FALSE(loader->imageForURL(address, wantsPicture, true));
  ASSERT_TRUE(runUntil([&] { return wantsBytes->done() && wantsPicture->done(); }));
  EXPECT_EQ(service.peer().requestCount(), 1u);
  // One download announced once: each requester finds what it asked for.
  ASSERT_EQ(wantsBytes->loaded.size(), 1u);
  const auto& info = wantsBytes->loaded[0].userInfo();
  ASSERT_TRUE(info["imageGif"].getData());
  EXPECT_EQ(*info["imageGif"].getData(), gif);
  EXPECT_TRUE(info["image"].getObject<ui::Image>());
  // No observer is needed now, because the bytes come straight from the cache, and they equal the
  // served body byte for byte.
  EXPECT_EQ(loader->dataForURL(address, nullptr, true), gif);

  // A later picture request of another address is not turned into a GIF one.
  const auto still = serve("/still.png", Reply::ok(png.toString()));
  auto later = std::make_shared<Recorder>();
  loader->loadImageForURL(still, later);
  ASSERT_TRUE(runUntil([&] { return later->done(); }));
  ASSERT_EQ(later->loaded.size(), 1u);
  EXPECT_TRUE(later->loaded[0].userInfo()["image"].getObject<ui::Image>());
  // The missing raw entry is what shows that the earlier GIF request left no mode behind in the
  // shared loader.
  EXPECT_TRUE(later->loaded[0].userInfo()["imageGif"].isNull());
  loader->removeObserver(wantsBytes);
  loader->removeObserver(wantsPicture);
  loader->removeObserver(later);

  // GIF bytes that do not decode are not cached as an animation.
  const auto broken = serve("/broken.gif", Reply::ok("GIF89a and nothing else"));
  auto recorder = std::make_shared<Recorder>();
  EXPECT_FALSE(loader->dataForURL(broken, recorder, true));
  ASSERT_TRUE(runUntil([&] { return recorder->done(); }));
  EXPECT_EQ(recorder->error().code(), 406);
  EXPECT_FALSE(loader->hasLoadedImageURL(broken));
  loader->removeObserver(recorder);
}

// The size limit is enforced in two places, on the announced length and on the bytes received.
// Both give the same URL error and leave nothing loading or cached.
TEST_F(ImageLoaderTest, OversizedBodiesEndTheDownload) {
  // Announces one byte more than the limit, sends four bytes and then stalls. The body never grows
  // too big, so the refusal can only come from the header.
  const auto announced = serve(
      "/huge/announced",
      Reply::ok("\x89PNG").header("Content-Length", std::to_string(VVSocialImageLoadMaxBodyBytes + 1)).stallAfter());
  auto big = std::make_shared<std::string>(static_cast<std::size_t>(VVSocialImageLoadMaxBodyBytes) + 1, 'x');
  // A chunked reply announces no length, so the loader has to count what arrives. The body is one
  // byte over the limit, the smallest size that must fail.
  const auto unannounced = serve("/huge/chunked", Reply::ok().body(big).chunked());
  for (const auto& address : {announced, unannounced}) {
    SCOPED_TRACE(address.absoluteString());
    auto recorder = std::make_shared<Recorder>();
    loader->loadImageForURL(address, recorder);
    ASSERT_TRUE(runUntil([&] { return recorder->done(); }));
    EXPECT_EQ(recorder->error().domain(), ns::URLErrorDomain);
    EXPECT_EQ(recorder->error().code(), ns::URLErrorDataLengthExceedsMaximum);
    EXPECT_FALSE(loader->isLoadingImageURL(address));
    EXPECT_FALSE(loader->hasLoadedImageURL(address));
    loader->removeObserver(recorder);
  }
}

// A broken connection keeps its URL error domain. That differs from a body that is not a picture,
// where the host name is the domain.
TEST_F(ImageLoaderTest, ATransportFailureReachesObserversWithItsError) {
  const auto address = serve("/reset", Reply::reset());
  auto delegate = std::make_shared<ViewRecorder>();
  auto view = std::make_shared<VVSocialImageView>(placeholder, delegate);
  view->setImageURL(address);
  ASSERT_TRUE(runUntil([&] { return !delegate->errors.empty(); }));
  EXPECT_EQ(delegate->errors[0].domain(), ns::URLErrorDomain);
  EXPECT_EQ(view->status(), VVSocialImageViewStatusFailed);
}

// Covers three ways of giving up: cancelling before anything is sent, leaving a download that
// another view still needs, and removing an observer between two loads.
TEST_F(ImageLoaderTest, ACancelBeforeTheStartSendsNothingAndSilencesObservers) {
  const auto cancelled = serve("/cancelled.png", Reply::ok(png.toString()));
  const auto kept = serve("/kept.png", Reply::ok(png.toString()));
  auto delegate = std::make_shared<ViewRecorder>();
  auto view = std::make_shared<VVSocialImageView>(placeholder, delegate);
  view->setImageURL(cancelled);
  // The loop has not turned since the address was set, so the request is still unsent and can be
  // dropped entirely.
  view->cancelImageLoad();
  EXPECT_FALSE(loader->isLoadingImageURL(cancelled));
  // Started later than the cancelled one would have been.
  auto recorder = std::make_shared<Recorder>();
  // Acts as a marker in time: once this later download has finished, a request for the cancelled
  // address would have reached the peer as well.
  loader->loadImageForURL(kept, recorder);
  ASSERT_TRUE(runUntil([&] { return recorder->done(); }));
  ASSERT_EQ(service.peer().requests().size(), 1u);
  EXPECT_EQ(service.peer().requests()[0].path, "/kept.png");
  EXPECT_EQ(view->status(), VVSocialImageViewStatusNone);
  EXPECT_TRUE(delegate->loaded.empty());

  // A view that gives up on a shared download leaves it to the other view.
  const auto shared = serve("/shared.png", Reply::ok(png.toString()));
  auto leaving = std::make_shared<VVSocialImageView>(placeholder, delegate);
  auto staying = std::make_shared<VVSocialImageView>(placeholder, delegate);
  leaving->setImageURL(shared);
  staying->setImageURL(shared);
  // Ends only this view's interest. The download has to go on while another view waits for it.
  leaving->cancelImageLoad();
  EXPECT_TRUE(loader->isLoadingImageURL(shared));
  ASSERT_TRUE(runUntil([&] { return staying->status() == VVSocialImageViewStatusLoaded; }));
  EXPECT_EQ(leaving->status(), VVSocialImageViewStatusNone);
  // All the views in this test report to one delegate, so a list with just this entry also proves
  // that the cancelled ones stayed silent.
  EXPECT_EQ(delegate->loaded, std::vector<const VVSocialImageView*>{staying.get()});

  // A removed observer hears nothing of a later download.
  loader->clearCacheForURL(kept);
  EXPECT_FALSE(loader->hasLoadedImageURL(kept));
  loader->removeObserver(recorder, kept);
  auto other = std::make_shared<Recorder>();
  loader->loadImageForURL(kept, other);
  ASSERT_TRUE(runUntil([&] { return other->done(); }));
  // The one entry is from the first load of this address; a second would mean that the removal had
  // no effect.
  EXPECT_EQ(recorder->loaded.size(), 1u);
  loader->removeObserver(other);
}

// Zero and negative lifetimes are logged and leave the old value in place. An accepted one then
// decides the expiry date written into the cache index.
TEST_F(ImageLoaderTest, TheLifetimeRefusesValuesThatAreNotPositive) {
  auto view = std::make_shared<VVSocialImageView>(placeholder);
  {
    testkit::ConsoleLogCapture log;
    view->setCacheSecondes(0);
    view->setCacheSecondes(-5);
    EXPECT_NE(log.text().find("[0.000000] is error"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("[-5.000000] is error"), std::string::npos) << log.text();
  }
  // Still the default of seven days: 7 * 24 * 3600 = 604800 seconds.
  EXPECT_EQ(loader->cache_seconds(), 604800);
  // Set through the view but read from the loader: the lifetime is common to all views and not a
  // property of this one.
  view->setCacheSecondes(60);
  EXPECT_EQ(loader->cache_seconds(), 60);

  const auto address = serve("/short.png", Reply::ok(png.toString()));
  auto recorder = std::make_shared<Recorder>();
  loader->loadImageForURL(address, recorder);
  ASSERT_TRUE(runUntil([&] { return recorder->done(); }));
  ASSERT_EQ(recorder->loaded.size(), 1u);
  // Writes the index to disk now, so that the file read next already holds the new entry.
  VVSocialCache::currentCache()->saveCacheDictionaryNow();
  const auto index =
      ns::FileManager::defaultManager().contentsAtPath(VVSocialCache::currentCache()->directory() + "/VVCache.plist");
  ASSERT_TRUE(index);
  const auto entries = ns::PropertyList::read(*index);
  ASSERT_TRUE(entries && entries->isDictionary());
  const ns::Date* expiry = (*entries)[key("/short.png")].getDate();
  ASSERT_TRUE(expiry);
  // Checked as a range and not as exactly 60, because some time has passed since the picture was
  // stored.
  EXPECT_GT(expiry->timeIntervalSinceNow(), 0);
  EXPECT_LE(expiry->timeIntervalSinceNow(), 60);
  loader->removeObserver(recorder);
}

}  // namespace
