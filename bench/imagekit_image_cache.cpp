// The image cache against its limit: storing 200 JPEGs and reading them back from disk
// (manifest lookup, file or inline read, decode into the display layout) compared with
// writing and reading the same bytes as plain files and decoding them with libjpeg-turbo
// into the same 32-bit layout; and a memory hit compared with a locked hash-map lookup.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cg/ImageDestination.h"
#include "cg/ImageProperties.h"
#include "imagekit/cache/IKImageCache.h"
#include "imagekit/image/IKCGImageUtilities.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/TempDevice.h"

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace {

// Number of keys in every benchmark here. The store and disk benchmarks handle this many pictures
// per iteration, so a change also makes the 200 in their registered names untrue.
constexpr int kPictures = 200;

// Built on the first call and shared by later ones. The cache benchmarks call it before they
// create their cache.
testkit::TempDevice& device() {
  // Synchronous work only runs here, so the device may go away at exit.
  static testkit::TempDevice d;
  return d;
}

// Photo-like pictures of 160 x 120 to 320 x 240: some stay inline in the manifest, some go
// to files.
ns::Data jpeg(int i) {
  // Widths cycle through 160, 200, 240, 280 and 320 with a 4:3 height, so i = 1 gives 200 x 150.
  const std::size_t w = 160 + (i % 5) * 40, h = w * 3 / 4;
  std::vector<std::uint8_t> px(w * h * 4);
  // Seeding from the index gives each picture its own noise, yet the same bytes on every run.
  std::uint32_t noise = 12345u + static_cast<std::uint32_t>(i);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      noise = noise * 1103515245u + 12345u;
      std::uint8_t* p = &px[(y * w + x) * 4];
      // The top five bits are 0 to 31, so n runs from -16 to 15. Without the clamps below, a
      // gradient value of 0 with n = -16 would wrap to 240 in the byte.
      const int n = static_cast<int>(noise >> 27) - 16;
      p[0] = static_cast<std::uint8_t>(std::clamp<int>(static_cast<int>(x * 255 / w) + n, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp<int>(static_cast<int>(y * 255 / h) + n, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp<int>(i * 37 % 255 + n, 0, 255));
      p[3] = 255;
    }
  // Rows are packed at w * 4 bytes, and the fourth byte is skipped rather than used as alpha. The
  // pixel buffer is moved out here, so px must not be used afterwards.
  auto image = cg::Image::create(w, h, 8, 32, w * 4, cg::ColorSpace::createDeviceRGB(), cg::ImageAlphaNoneSkipLast,
                                 cg::DataProvider::create(ns::Data(std::move(px))));
  auto out = std::make_shared<ns::MutableData>();
  auto dest = cg::ImageDestination::createWithData(out, cg::UTTypeJPEG, 1);
  dest->addImage(image, ns::Value::dictionary({{cg::ImageDestinationLossyCompressionQuality, 0.85}}));
  // The destination writes into `out`, which is complete only once finalize succeeds, so the copy
  // has to come after it.
  if (!dest->finalize()) std::abort();
  return out->copy();
}

// Encodes the pictures once, on the first call, and keeps them on the heap for the life of the
// process, so the returned reference stays valid. Benchmarks call it before their timed loop to
// keep the encoding out of the measurement.
const std::vector<ns::Data>& pictures() {
  static const auto* all = [] {
    auto* v = new std::vector<ns::Data>;
    for (int i = 0; i < kPictures; ++i) v->push_back(jpeg(i));
    return v;
  }();
  return *all;
}

std::string key(int i) { return "http://127.0.0.1:8888/pictures/" + std::to_string(i) + ".jpg"; }

// Decodes with libjpeg's default error manager, which ends the process on a fatal error, so the
// calls below need no failure path.
void decodeBGRA(const std::uint8_t* bytes, std::size_t length) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes, length);
  jpeg_read_header(&cinfo, TRUE);
  // This has to sit between the two calls around it: reading the header sets a default output
  // colour space, and starting the decompression fixes the one in use.
  cinfo.out_color_space = JCS_EXT_BGRA;
  jpeg_start_decompress(&cinfo);
  const std::size_t stride = cinfo.output_width * 4;
  std::vector<std::uint8_t> pixels(stride * cinfo.output_height);
  // jpeg_read_scanlines advances output_scanline, so the row pointer is worked out afresh on each
  // pass.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = pixels.data() + cinfo.output_scanline * stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  benchmark::DoNotOptimize(pixels.back());
}

// Truncates an existing file, so later iterations can reuse the same names. A short write counts
// as a failure and aborts.
void writeFile(const std::string& path, const ns::Data& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, data.bytes(), data.length()) != static_cast<ssize_t>(data.length())) std::abort();
  ::close(fd);
}

std::vector<std::uint8_t> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  // Seeking to the end yields the size. The offset then stays at the end, which is why the read
  // below is a pread from position 0.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
  if (::pread(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) std::abort();
  ::close(fd);
  return out;
}

// A cache in `dir` holding every picture on disk.
std::shared_ptr<IKImageCache> filledCache(const testkit::ScratchDirectory& dir) {
  device();
  auto cache = IKImageCache::create(dir / "cache");
  // Only the encoded bytes are handed over, with a null image, so no decoded picture has to be
  // made for the fill.
  for (int i = 0; i < kPictures; ++i) cache->setImage(nullptr, pictures()[i], key(i), IKImageCacheTypeDisk);
  return cache;
}

// One cache serves all iterations, so from the second one on each store meets a key that is
// already there, much as the peer overwrites its files.
void StoreAndReadOurs(benchmark::State& state) {
  device();
  const auto& all = pictures();
  testkit::ScratchDirectory dir;
  auto cache = IKImageCache::create(dir / "cache");
  for (auto _ : state) {
    for (int i = 0; i < kPictures; ++i) cache->setImage(nullptr, all[i], key(i), IKImageCacheTypeDisk);
    // Reading starts after all 200 stores, and a missing picture aborts the run instead of passing
    // as a quick read.
    for (int i = 0; i < kPictures; ++i)
      if (!cache->getImageForKey(key(i), IKImageCacheTypeDisk)) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kPictures);
}

// Keeps the order of the cache version: all writes first, then a read and decode of each file.
void StoreAndReadPeer(benchmark::State& state) {
  const auto& all = pictures();
  testkit::ScratchDirectory dir;
  for (auto _ : state) {
    for (int i = 0; i < kPictures; ++i) writeFile(dir / std::to_string(i), all[i]);
    for (int i = 0; i < kPictures; ++i) {
      auto bytes = readFile(dir / std::to_string(i));
      decodeBGRA(bytes.data(), bytes.size());
    }
  }
  state.SetItemsProcessed(state.iterations() * kPictures);
}

// The cache is filled before the loop, so only lookups are timed. Asking for the disk type each
// time keeps the memory cache from being the requested source.
void DiskHitOurs(benchmark::State& state) {
  testkit::ScratchDirectory dir;
  auto cache = filledCache(dir);
  for (auto _ : state)
    for (int i = 0; i < kPictures; ++i)
      if (!cache->getImageForKey(key(i), IKImageCacheTypeDisk)) std::abort();
  state.SetItemsProcessed(state.iterations() * kPictures);
}

void DiskHitPeer(benchmark::State& state) {
  const auto& all = pictures();
  testkit::ScratchDirectory dir;
  for (int i = 0; i < kPictures; ++i) writeFile(dir / std::to_string(i), all[i]);
  for (auto _ : state)
    for (int i = 0; i < kPictures; ++i) {
      auto bytes = readFile(dir / std::to_string(i));
      decodeBGRA(bytes.data(), bytes.size());
    }
  state.SetItemsProcessed(state.iterations() * kPictures);
}

void MemoryHitOurs(benchmark::State& state) {
  testkit::ScratchDirectory dir;
  auto cache = filledCache(dir);
  // Keys are built ahead so that string formatting stays out of the timed lookup.
  std::vector<std::string> keys;
  for (int i = 0; i < kPictures; ++i) {
    keys.push_back(key(i));
    cache->getImageForKey(keys.back());  // decoded into memory
  }
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache->getImageForKey(keys[i], IKImageCacheTypeMemory));
    // Each iteration makes one lookup and wraps from 199 to 0, so the item count below is the
    // iterations alone.
    i = (i + 1) % kPictures;
  }
  state.SetItemsProcessed(state.iterations());
}

void MemoryHitPeer(benchmark::State& state) {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<int>> map;
  std::vector<std::string> keys;
  for (int i = 0; i < kPictures; ++i) {
    keys.push_back(key(i));
    map[keys.back()] = std::make_shared<int>(i);
  }
  int i = 0;
  for (auto _ : state) {
    std::shared_ptr<int> hit;
    {
      std::lock_guard lock(mutex);
      // Every key was inserted above, so find cannot return end. The shared pointer is copied
      // under the lock, and the value is consumed after the lock is released.
      hit = map.find(keys[i])->second;
    }
    benchmark::DoNotOptimize(hit);
    i = (i + 1) % kPictures;
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// CPU time is taken for the whole process, so work on other threads counts too, while rates are
// based on wall-clock time.
BENCHMARK(StoreAndReadOurs)
    ->Name("store_and_read_200_jpegs/ours")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(StoreAndReadPeer)
    ->Name("store_and_read_200_jpegs/peer")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(DiskHitOurs)
    ->Name("disk_hit_200_jpegs/ours")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(DiskHitPeer)
    ->Name("disk_hit_200_jpegs/peer")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(MemoryHitOurs)->Name("memory_hit/ours")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(MemoryHitPeer)->Name("memory_hit/peer")->MeasureProcessCPUTime()->UseRealTime();
