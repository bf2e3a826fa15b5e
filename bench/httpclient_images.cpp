// The image downloader end to end: 64 callers asking for 16 distinct 256x256 PNG pictures
// at a loopback peer, through a downloader whose picture cache starts empty (so every
// picture is transferred once and the other 48 callers are merged or answered from its
// cache), against the limit: 16
// plain libcurl transfers, four at a time as the downloader runs them, each decoded with
// libpng on decoder threads as its transfer ends. Both sides pay the same peer.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <png.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cg/ColorSpace.h"
#include "cg/DataProvider.h"
#include "cg/Image.h"
#include "cg/ImageDestination.h"
#include "cg/ImageProperties.h"
#include "dispatch/PlatformThread.h"
#include "harness/SideCpu.h"
#include "httpclient/HCImageDownloader.h"
#include "ns/RunLoop.h"
#include "testkit/HTTPPeer.h"
#include "testkit/TempDevice.h"

namespace {

constexpr int kImages = 16;
constexpr int kCallers = 64;
constexpr std::size_t kSide = 256;

std::string encodePNG(std::uint8_t seed) {
  std::vector<std::uint8_t> pixels(kSide * kSide * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + seed);
  auto bitmap = cg::Image::create(kSide, kSide, 8, 32, kSide * 4, cg::ColorSpace::createDeviceRGB(),
                                  cg::ImageAlphaNoneSkipLast, cg::DataProvider::create(ns::Data(std::move(pixels))));
  auto out = std::make_shared<ns::MutableData>();
  auto destination = cg::ImageDestination::createWithData(out, cg::UTTypePNG, 1);
  destination->addImage(bitmap);
  if (!destination->finalize()) std::abort();
  return ns::Data(std::move(*out)).toString();
}

testkit::HTTPPeer& peer() {
  // A device of the run's own: cache entries go with it, instead of piling up in the
  // shared fallback home from run to run.
  static testkit::TempDevice device;
  static auto* p = [] {
    testkit::HTTPPeer::Options options;
    options.recordRequests = false;
    auto* server = new testkit::HTTPPeer(options);
    for (int i = 0; i < kImages; ++i) {
      server->route("/img/" + std::to_string(i) + ".png",
                    testkit::Reply::ok(encodePNG(static_cast<std::uint8_t>(i))).header("Content-Type", "image/png"));
    }
    return server;
  }();
  return *p;
}

std::string imageURL(int i) { return peer().url("/img/" + std::to_string(i) + ".png"); }

void downloaderOurs(benchmark::State& state) {
  // One downloader throughout, as the peer keeps one multi handle and its connections; its
  // picture cache is emptied before every round, so every picture is transferred again.
  auto manager =
      HCHTTPSessionManager::create(std::nullopt, ns::URLSessionConfiguration::ephemeralSessionConfiguration());
  manager->setResponseSerializer(HCImageResponseSerializer::serializer());
  auto cache = HCAutoPurgingImageCache::create();
  auto downloader = HCImageDownloader::create(manager, HCImageDownloadPrioritization::FIFO, 4, cache);
  bench::SideCpu cpu = bench::SideCpu::exceptHTTPPeer();
  for (auto _ : state) {
    cache->removeAllImages();
    int answered = 0;
    bool failed = false;
    for (int caller = 0; caller < kCallers; ++caller) {
      downloader->downloadImageForURLRequest(
          ns::URLRequest::withString(imageURL(caller % kImages)),
          [&](const auto&, const auto&, const ui::ImagePtr& image) {
            failed |= !image;
            ++answered;
          },
          [&](const auto&, const auto&, const ns::Error&) {
            failed = true;
            ++answered;
          });
    }
    if (!ns::RunLoop::main().runUntil([&] { return answered == kCallers; }, std::chrono::seconds(60))) {
      state.SkipWithError("a download did not answer");
      break;
    }
    if (failed) state.SkipWithError("a download failed");
  }
  manager->session()->finishTasksAndInvalidate();
  cpu.report(state);
  state.SetItemsProcessed(state.iterations() * kCallers);
}

std::size_t collect(char* bytes, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(bytes, size * count);
  return size * count;
}

bool decodePNG(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
  image.format = PNG_FORMAT_BGRA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  const bool ok = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
  benchmark::DoNotOptimize(pixels.data());
  return ok;
}

// Decoders kept for the whole case, one per processor this process may use, as our
// downloader decodes on a concurrent queue while other transfers go on.
class Decoders {
public:
  Decoders() {
    const unsigned count = std::max(1u, dispatch::usableCores());
    for (unsigned t = 0; t < count; ++t) threads_.emplace_back([this] { serve(); });
  }
  ~Decoders() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void decode(const std::string* body) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(body);
    }
    wake_.notify_one();
  }

  // Waits until `count` pictures have been decoded since the last call; false if one failed.
  bool wait(int count) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return decoded_ >= count; });
    decoded_ -= count;
    return !std::exchange(failed_, false);
  }

private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      const std::string* body = queue_.front();
      queue_.pop_front();
      lock.unlock();
      const bool ok = decodePNG(*body);
      lock.lock();
      failed_ |= !ok;
      ++decoded_;
      done_.notify_one();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<const std::string*> queue_;
  int decoded_ = 0;
  bool failed_ = false, stopping_ = false;
};

void downloaderPeer(benchmark::State& state) {
  Decoders decoders;
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 4L);
  bench::SideCpu cpu = bench::SideCpu::exceptHTTPPeer();
  for (auto _ : state) {
    std::vector<std::string> bodies(kImages);
    for (int i = 0; i < kImages; ++i) {
      CURL* easy = curl_easy_init();
      curl_easy_setopt(easy, CURLOPT_URL, imageURL(i).c_str());
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bodies[static_cast<std::size_t>(i)]);
      curl_easy_setopt(easy, CURLOPT_PRIVATE, &bodies[static_cast<std::size_t>(i)]);
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_multi_add_handle(multi, easy);
    }
    // Each picture goes to a decoder as soon as its transfer ends, while the others go on.
    int handed = 0;
    for (int running = 1, left = kImages; left > 0;) {
      curl_multi_perform(multi, &running);
      int queued = 0;
      bool ended = false;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        char* body = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &body);
        curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);
        --left;
        ended = true;
        if (result != CURLE_OK) {
          state.SkipWithError("a transfer failed");
        } else {
          decoders.decode(reinterpret_cast<const std::string*>(body));
          ++handed;
        }
      }
      if (!running && left > 0) {
        state.SkipWithError("a transfer was never reported done");
        break;
      }
      // A connection a transfer freed goes to a waiting one in the next perform: none to wait for.
      if (running && !ended) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    if (!decoders.wait(handed)) state.SkipWithError("a picture did not decode");
  }
  curl_multi_cleanup(multi);
  cpu.report(state);
  state.SetItemsProcessed(state.iterations() * kCallers);
}

}  // namespace

BENCHMARK(downloaderOurs)
    ->Name("images_64_callers_16_urls/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(downloaderPeer)
    ->Name("images_64_callers_16_urls/peer")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
