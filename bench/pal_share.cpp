// A Pal image share of a picture of about 5 MiB with a 1 MiB preview: the picture compressed
// for the share (decoded, JPEG at 0.4), the share URL built with the large data archived onto
// its pasteboard, and the record read back; beside libjpeg-turbo decoding and encoding the
// same picture at the same quality and the bytes written to a file and read back.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness/JpegPeer.h"
#include "pal/PalApiDatastore.h"
#include "pal/PalApiMessageAndUrlConverter.h"
#include "pal/PalOpenUpload.h"
#include "testkit/TempDevice.h"

namespace {

constexpr std::size_t kWidth = 3200;
constexpr std::size_t kHeight = 2400;
constexpr int kPeerQuality = 40;

testkit::TempDevice& device() {
  static testkit::TempDevice d;
  return d;
}

// A photo-like picture as a JPEG of about 5 MiB.
const ns::Data& picture() {
  static const ns::Data file = bench::photoJPEG(kWidth, kHeight, 64);
  return file;
}

const ns::Data& preview() {
  static const ns::Data bytes = ns::Data::fromString(std::string(1 << 20, 'p'));
  return bytes;
}

void palImageShareOurs(benchmark::State& state) {
  device();
  PalApiDatastore::instance().setScheme("Pal000004D2");
  const ns::Data& file = picture();
  for (auto _ : state) {
    auto compressed = PalOpenUpload::compressImage(file, {});
    if (!compressed || compressed->length() >= file.length()) std::abort();
    auto object = PalApiImageObject::objectWithData(*compressed, preview(), "a picture", std::nullopt);
    if (!PalApiMessageAndUrlConverter::urlWithMessage(PalApiMessage::messageWithObject(object, 5))) std::abort();
    const ns::Value record = PalApiDatastore::instance().getApiLargeData();
    const ns::Data* back = record["file_data"].getData();
    if (!back || back->length() != compressed->length()) std::abort();
  }
  state.counters["picture_MiB"] = static_cast<double>(file.length()) / (1 << 20);
}

void palImageSharePeer(benchmark::State& state) {
  const ns::Data& file = picture();
  const std::string path = device().rootPath() + "/peer.bin";
  for (auto _ : state) {
    const bench::DecodedJPEG in = bench::decodeJPEG(file, JCS_EXT_BGRA);
    const bench::EncodedJPEG out =
        bench::encodeJPEG(in.pixels.data(), in.width, in.height, in.stride, JCS_EXT_BGRA, 4, kPeerQuality);
    const unsigned char* encoded = out.bytes.get();
    const std::size_t size = out.size;
    // The same bytes as the share's record, through a file.
    ::unlink(path.c_str());
    const int w = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (w < 0 || ::write(w, encoded, size) != static_cast<ssize_t>(size) ||
        ::write(w, preview().bytes(), preview().length()) != static_cast<ssize_t>(preview().length())) {
      std::abort();
    }
    ::close(w);
    std::vector<char> back(size + preview().length());
    const int r = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (r < 0 || ::read(r, back.data(), back.size()) != static_cast<ssize_t>(back.size())) std::abort();
    ::close(r);
    benchmark::DoNotOptimize(back.data());
  }
  state.counters["picture_MiB"] = static_cast<double>(file.length()) / (1 << 20);
}

BENCHMARK(palImageShareOurs)
    ->Name("pal_image_share/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(palImageSharePeer)
    ->Name("pal_image_share/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
