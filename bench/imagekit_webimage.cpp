// Web images into views against the limit: 200 image views each asking for one of 50
// pictures served by a loopback peer, cold (download and decode), warm from memory and warm
// from disk, compared with the same transfers, reads and decodes done directly on a pool of
// threads (synchronous loads, decode into the display layout) and, for the memory case, a
// locked hash-map lookup put into the view. Each view's request loads on its own (requests
// for one URL are not merged), so the direct peer does one load per view too; the
// "once" peer loads each picture once, the floor for a loader that merges them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cg/DataProvider.h"
#include "cg/ImageDestination.h"
#include "cg/ImageProperties.h"
#include "dispatch/PlatformThread.h"
#include "harness/SideCpu.h"
#include "imagekit/cache/IKImageCache.h"
#include "imagekit/image/IKCGImageUtilities.h"
#include "imagekit/image/IKImage.h"
#include "imagekit/image/IKImageCoder.h"
#include "imagekit/webimage/UIImageViewIKWebImage.h"
#include "ns/RunLoop.h"
#include "ns/url/URLConnection.h"
#include "testkit/HTTPPeer.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/TempDevice.h"

namespace {

constexpr int kPictures = 50;
constexpr int kViews = 200;

testkit::TempDevice& device() {
  static testkit::TempDevice d;
  return d;
}

std::string jpeg(int i) {
  const std::size_t w = 96 + (i % 4) * 32, h = w * 3 / 4;
  std::vector<std::uint8_t> px(w * h * 4);
  std::uint32_t noise = 777u + static_cast<std::uint32_t>(i);
  for (std::size_t p = 0; p < w * h; ++p) {
    noise = noise * 1103515245u + 12345u;
    px[p * 4] = static_cast<std::uint8_t>(p % w * 255 / w), px[p * 4 + 1] = static_cast<std::uint8_t>(noise >> 24),
           px[p * 4 + 2] = static_cast<std::uint8_t>(i * 5), px[p * 4 + 3] = 255;
  }
  auto image = cg::Image::create(w, h, 8, 32, w * 4, IKDeviceRGBColorSpace(), cg::BitmapLayoutBGRAPremultiplied,
                                 cg::DataProvider::create(ns::Data(std::move(px))));
  auto out = std::make_shared<ns::MutableData>();
  auto dest = cg::ImageDestination::createWithData(out, cg::UTTypeJPEG, 1);
  dest->addImage(image, ns::Value::dictionary({{cg::ImageDestinationLossyCompressionQuality, 0.85}}));
  if (!dest->finalize()) std::abort();
  return out->copy().toString();
}

testkit::HTTPPeer& peer() {
  static testkit::HTTPPeer* p = [] {
    device();
    testkit::HTTPPeer::Options options;
    options.recordRequests = false;
    auto* peer = new testkit::HTTPPeer(options);
    for (int i = 0; i < kPictures; ++i) {
      peer->route(
          "/" + std::to_string(i) + ".jpg",
          testkit::Reply::ok().header("Content-Type", "image/jpeg").body(std::make_shared<const std::string>(jpeg(i))));
    }
    return peer;
  }();
  return *p;
}

std::string url(int i) { return peer().url("/" + std::to_string(i % kPictures) + ".jpg"); }

std::vector<std::shared_ptr<ui::ImageView>> makeViews() {
  std::vector<std::shared_ptr<ui::ImageView>> views;
  for (int v = 0; v < kViews; ++v) views.push_back(std::make_shared<ui::ImageView>());
  return views;
}

// Asks every view for its picture and runs the main loop until all show one.
void loadAll(const std::vector<std::shared_ptr<ui::ImageView>>& views,
             const std::shared_ptr<IKWebImageManager>& manager) {
  std::atomic<int> done{0};
  for (int v = 0; v < kViews; ++v) {
    views[v]->setImage(nullptr);
    ik_setImageWithURL(views[v], url(v), nullptr, 0, manager, {}, {},
                       [&done](const ui::ImagePtr& image, const std::optional<ns::URL>&, IKWebImageFromType,
                               IKWebImageStage, const ns::Error&) {
                         if (!image) std::abort();
                         ++done;
                       });
  }
  if (!ns::RunLoop::main().runUntil([&] { return done.load() == kViews; },
                                    std::chrono::steady_clock::now() + std::chrono::seconds(120))) {
    std::abort();
  }
}

std::shared_ptr<IKWebImageManager> makeManager(const testkit::ScratchDirectory& dir, const std::string& name) {
  return std::make_shared<IKWebImageManager>(IKImageCache::create(dir / name), std::make_shared<ns::OperationQueue>());
}

// Workers started once, as the loader's queue keeps its threads.
class Pool {
public:
  explicit Pool(unsigned size) : size_(std::max(2u, size)) {
    for (unsigned t = 0; t < size_; ++t) threads_.emplace_back([this] { serve(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Runs work(i % kPictures) for i in [0, count) across the workers; returns when all are done.
  void run(const std::function<void(int)>& work, int count) {
    std::unique_lock lock(mutex_);
    work_ = &work;
    count_ = count;
    next_ = 0;
    busy_ = size_;
    ++round_;
    wake_.notify_all();
    done_.wait(lock, [&] { return busy_ == 0; });
  }

private:
  void serve() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
      if (stopping_) return;
      seen = round_;
      const auto* work = work_;
      const int count = count_;
      lock.unlock();
      for (int i; (i = next_++) < count;) (*work)(i % kPictures);
      lock.lock();
      if (--busy_ == 0) done_.notify_one();
    }
  }

  const unsigned size_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(int)>* work_ = nullptr;
  int count_ = 0;
  std::atomic<int> next_{0};
  unsigned busy_ = 0;
  std::uint64_t round_ = 0;
  bool stopping_ = false;
};

// The limit: `count` loads and decodes on a pool of workers. Downloads wait on the network,
// so they get as many threads as the machine has; reads from disk and decodes keep their
// processors busy, so one thread per processor this process may use.
void onPool(const std::function<void(int)>& work, int count = kViews) {
  static Pool pool(std::thread::hardware_concurrency());
  pool.run(work, count);
}

void onProcessors(const std::function<void(int)>& work, int count = kViews) {
  static Pool pool(dispatch::usableCores());
  pool.run(work, count);
}

// A file's bytes with one read into a buffer of its size, handed to the data without a copy.
ns::Data readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) std::abort();
  const auto size = static_cast<std::size_t>(st.st_size);
  std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[size]);
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::read(fd, buffer.get() + at, size - at);
    if (n <= 0) std::abort();
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ns::Data::withBuffer(std::move(buffer), size);
}

ui::ImagePtr decode(const ns::Data& data) {
  auto image = ik_imageByDecoded(IKImage::imageWithData(data, 2));
  if (!image) std::abort();
  return image;
}

void ColdOurs(benchmark::State& state) {
  testkit::ScratchDirectory dir;
  auto views = makeViews();
  int round = 0;
  bench::SideCpu cpu = bench::SideCpu::exceptHTTPPeer();
  for (auto _ : state) {
    auto manager = makeManager(dir, "c" + std::to_string(round++));
    loadAll(views, manager);
  }
  cpu.report(state);
  state.SetItemsProcessed(state.iterations() * kViews);
}

void loadAndDecode(int i) {
  auto load = ns::URLConnection::sendSynchronousRequest(ns::URLRequest::withString(url(i)));
  if (load.statusCode != 200) std::abort();
  benchmark::DoNotOptimize(decode(load.body));
}

void ColdPeer(benchmark::State& state) {
  bench::SideCpu cpu = bench::SideCpu::exceptHTTPPeer();
  for (auto _ : state) onPool(loadAndDecode);
  cpu.report(state);
  state.SetItemsProcessed(state.iterations() * kViews);
}

void ColdOnce(benchmark::State& state) {
  bench::SideCpu cpu = bench::SideCpu::exceptHTTPPeer();
  for (auto _ : state) onPool(loadAndDecode, kPictures);
  cpu.report(state);
  state.SetItemsProcessed(state.iterations() * kViews);
}

// Views whose pictures have all been loaded once.
struct Warmed {
  Warmed() : views(makeViews()), manager(makeManager(dir, "warm")) { loadAll(views, manager); }
  testkit::ScratchDirectory dir;
  std::vector<std::shared_ptr<ui::ImageView>> views;
  std::shared_ptr<IKWebImageManager> manager;
};

void WarmDiskOurs(benchmark::State& state) {
  Warmed warm;
  bench::SideCpu cpu = bench::SideCpu::exceptHTTPPeer();
  for (auto _ : state) {
    warm.manager->cache()->memoryCache()->removeAllObjects();
    loadAll(warm.views, warm.manager);
  }
  cpu.report(state);
  state.SetItemsProcessed(state.iterations() * kViews);
}

void WarmDiskPeer(benchmark::State& state) {
  testkit::ScratchDirectory dir;
  for (int i = 0; i < kPictures; ++i) dir.file(std::to_string(i), jpeg(i));
  bench::SideCpu cpu = bench::SideCpu::exceptHTTPPeer();
  for (auto _ : state) {
    onProcessors([&](int i) { benchmark::DoNotOptimize(decode(readFile(dir / std::to_string(i)))); });
  }
  cpu.report(state);
  state.SetItemsProcessed(state.iterations() * kViews);
}

void WarmMemoryOurs(benchmark::State& state) {
  Warmed warm;
  bench::SideCpu cpu = bench::SideCpu::exceptHTTPPeer();
  for (auto _ : state) {
    for (int v = 0; v < kViews; ++v) ik_setImageWithURL(warm.views[v], url(v), nullptr, 0, warm.manager, {}, {}, {});
  }
  cpu.report(state);
  state.SetItemsProcessed(state.iterations() * kViews);
}

void WarmMemoryPeer(benchmark::State& state) {
  auto views = makeViews();
  std::unordered_map<std::string, ui::ImagePtr> map;
  std::mutex mutex;
  for (int i = 0; i < kPictures; ++i) map[url(i)] = decode(ns::Data(jpeg(i)));
  bench::SideCpu cpu = bench::SideCpu::exceptHTTPPeer();
  for (auto _ : state) {
    for (int v = 0; v < kViews; ++v) {
      ui::ImagePtr image;
      {
        std::lock_guard<std::mutex> lock(mutex);
        image = map[url(v)];
      }
      views[v]->setImage(image);
    }
  }
  cpu.report(state);
  state.SetItemsProcessed(state.iterations() * kViews);
}

}  // namespace

BENCHMARK(ColdOurs)
    ->Name("200_views_50_images_cold/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(ColdPeer)
    ->Name("200_views_50_images_cold/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(ColdOurs)
    ->Name("200_views_50_images_cold_vs_once/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(ColdOnce)
    ->Name("200_views_50_images_cold_vs_once/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(WarmDiskOurs)
    ->Name("200_views_50_images_warm_disk/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(WarmDiskPeer)
    ->Name("200_views_50_images_warm_disk/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(WarmMemoryOurs)
    ->Name("200_views_warm_memory/ours")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(WarmMemoryPeer)
    ->Name("200_views_warm_memory/peer")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
