// A Kite file message of 1 to 10 MiB through the whole exchange (checked and encoded, put on
// the general pasteboard, read back, parsed and rebuilt into the request Kite gets) beside
// the floor for moving those bytes through a file: a memcpy, a file write and a file read.
// "copies" is the most heap the round trip held at once beyond the payload itself, in
// payloads (the floor's: its two buffers).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kite/AppCommunicate.h"
#include "testkit/TempDevice.h"

namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void track(void* p) {
  if (!p) return;
  const std::size_t now = live += malloc_usable_size(p);
  std::size_t high = peak.load(std::memory_order_relaxed);
  while (now > high && !peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
}

void* allocate(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  track(p);
  return p;
}

void release(void* p) noexcept {
  if (!p) return;
  live -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

constexpr const char* kAppID = "kt7d3a9e";

testkit::TempDevice& device() {
  static testkit::TempDevice d;
  return d;
}

ns::Data payload(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x);
  }
  return ns::Data(std::move(bytes));
}

// Heap held at the peak of `run`, beyond what was live before it, in payloads.
template <class Fn>
double copiesDuring(std::size_t size, Fn&& run) {
  const std::size_t before = live.load();
  peak.store(before);
  run();
  return static_cast<double>(peak.load() - before) / static_cast<double>(size);
}

void kiteFileOurs(benchmark::State& state) {
  device();
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  auto file = KTFileObject::object();
  file->setFileExtension("bin");
  file->setFileData(payload(size));
  auto message = KTMediaMessage::message();
  message->setTitle("a file");
  message->setMediaObject(file);
  SendMessageToKTReq request;
  request.setMessage(message);
  double copies = 0;
  for (auto _ : state) {
    copies = std::max(
        copies, copiesDuring(size, [&] {
          AppCommunicateData sent;
          if (!sent.ReqToData(request) || !AppCommunicate::setAppCommunicateData(sent, kAppID)) std::abort();
          auto received = AppCommunicate::appCommunicateDataForAppID(kAppID);
          auto shown = received ? std::dynamic_pointer_cast<ShowMessageFromKTReq>(received->DataToReq()) : nullptr;
          auto object = shown ? std::dynamic_pointer_cast<KTFileObject>(shown->message()->mediaObject()) : nullptr;
          if (!object || !object->fileData() || object->fileData()->length() != size) std::abort();
        }));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["copies"] = copies;
}

void kiteFilePeer(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const ns::Data bytes = payload(size);
  const std::string path = device().rootPath() + "/peer.bin";
  // The floor: its two buffers are made once, so no iteration pays for fresh pages.
  std::vector<char> copy(size), back(size);
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.bytes(), size);
    // A new file each time: ext4 flushes a file truncated and rewritten when it is closed.
    ::unlink(path.c_str());
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0 || ::write(out, copy.data(), size) != static_cast<ssize_t>(size)) std::abort();
    ::close(out);
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0 || ::read(in, back.data(), size) != static_cast<ssize_t>(size)) std::abort();
    ::close(in);
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["copies"] = 2;
}

BENCHMARK(kiteFileOurs)
    ->Name("kite_file/ours")
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Arg(10 << 20)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(kiteFilePeer)
    ->Name("kite_file/peer")
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Arg(10 << 20)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
