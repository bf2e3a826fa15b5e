// The envelope of 5,000 events, built on the main thread when a send is due: the log entry
// serialised, compressed and enciphered, per stage and whole, against the limits: zlib's
// compress2 alone on the same bytes and OpenSSL's AES-128-CBC alone on the compressed ones.
// "envelope_whole_5000/peer" is the sum of those two limits.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "analytics/VVANDeflated.h"
#include "analytics/VVStatApp.h"
#include "analytics/VVStatEnvelope.h"
#include "analytics/VVStatInternal.h"
#include "analytics/VVStatThrift.h"
#include "analytics/VVStatUtility.h"
#include "testkit/TempDevice.h"

namespace {

// The number of events the store is loaded with, and the count carried by the benchmark names
// further down. The two have to change together, because the names hold it as plain text.
constexpr int kEvents = 5000;
// The key goes to both sides of the encipher pair, AES128EncryptData and aesAlone; the vector
// below is handed to aesAlone alone.
constexpr unsigned char kKey[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
constexpr unsigned char kIV[16] = {0x0e, 0x04, 0x0b, 0x02, 0x11, 0x06, 0x0d, 0x13,
                                   0x05, 0x0a, 0x01, 0x0f, 0x09, 0x03, 0x12, 0x4c};

// A device with the store holding 5,000 events of 10 sessions, and both builders made.
VVStatThrift& builder() {
  // Declared ahead of the instance, so the temporary device already exists when the lambda first
  // touches the app settings and the store.
  static testkit::TempDevice device;
  // A static initialiser runs once, on the first call. Later callers get the same loaded store;
  // running the loop again would add another 5,000 events and change every size measured.
  static VVStatThrift* instance = [] {
    VVStatApp::sharedInstance().setAppid(std::string("4c2e91b7a05d3f68e1b9c4a2"));
    VVStatApp::setEncryptEnabled(true);
    VVStatInternal::Services services;
    services.imprintValue = &VVStatThrift::imprintPropertyValueWithKey;
    VVStatInternal::setServices(services);
    VVStatInternal& store = VVStatInternal::sharedInstance();
    for (int i = 0; i < kEvents; ++i) {
      auto event = std::make_shared<VVANEvent>();
      event->event_id = "event_" + std::to_string(i % 40);
      event->label = "label " + std::to_string(i % 7);
      // Integer division makes ten sessions of 500 events: i = 499 still ends in 0, i = 500 ends
      // in 1 and i = 4999 ends in 9.
      event->session_id = "9B2F5C1D7E3A4B6C8D0E2F4A6B8C0D1" + std::to_string(i / 500);
      event->ts = 1765561293.0 + i;
      event->acc = 1;
      // Every third event, starting with i = 0, has a duration of 1500, which makes 1,667 of the
      // 5,000; the others have 0.
      event->du = i % 3 ? 0 : 1500;
      store.addEvent(event, VVStatInternal::Container::Events);
    }
    return &VVStatThrift::sharedInstance();
  }();
  return *instance;
}

const ns::Data& rawEntry() {
  // Serialised once and kept, so the stages after the first all work on identical bytes.
  static const ns::Data raw = *builder().toData();
  return raw;
}

const ns::Data& compressedEntry() {
  // Made with our own compressor, and used as input by both encipher benchmarks, so they process
  // the same number of bytes.
  static const ns::Data compressed = *VVANDeflated::deflatedData(rawEntry());
  return compressed;
}

std::vector<unsigned char> zlibAlone(const ns::Data& raw) {
  // compress2 uses length both ways: going in it is the room available, coming out the bytes
  // written. compressBound gives the worst case for this input, so the output fits even if the
  // data doesn't shrink, and the resize below cuts off the rest.
  uLongf length = compressBound(static_cast<uLong>(raw.length()));
  std::vector<unsigned char> out(length);
  compress2(out.data(), &length, static_cast<const Bytef*>(raw.bytes()), static_cast<uLong>(raw.length()),
            Z_DEFAULT_COMPRESSION);
  out.resize(length);
  return out;
}

std::vector<unsigned char> aesAlone(const unsigned char* in, std::size_t length) {
  // CBC padding adds 1 to 16 bytes, so one extra block is always enough: 33 bytes become 48, and
  // 32 also become 48, since a full block of padding follows an exact multiple.
  std::vector<unsigned char> out(length + 16);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0, last = 0;
  EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, kKey, kIV);
  EVP_EncryptUpdate(context, out.data(), &written, in, static_cast<int>(length));
  // The padded last block goes right after what the update wrote. For 33 bytes, written is 32 and
  // last is 16, and their sum is the final size.
  EVP_EncryptFinal_ex(context, out.data() + written, &last);
  EVP_CIPHER_CTX_free(context);
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

void buildOurs(benchmark::State& state) {
  VVStatThrift& entries = builder();
  for (auto _ : state) benchmark::DoNotOptimize(entries.toData());
  // Read after the loop, so that if this is the first call to rawEntry, its extra serialisation
  // isn't timed.
  state.counters["entry_bytes"] = static_cast<double>(rawEntry().length());
}

void compressOurs(benchmark::State& state) {
  // Fetched before the loop, which keeps building the store and the entry out of the compression
  // time.
  const ns::Data& raw = rawEntry();
  for (auto _ : state) benchmark::DoNotOptimize(VVANDeflated::deflatedData(raw));
  state.counters["entity_bytes"] = static_cast<double>(compressedEntry().length());
}

void compressPeer(benchmark::State& state) {
  const ns::Data& raw = rawEntry();
  // The time includes allocating and freeing the output vector, as each call makes a new one.
  for (auto _ : state) benchmark::DoNotOptimize(zlibAlone(raw));
}

void encipherOurs(benchmark::State& state) {
  const ns::Data& compressed = compressedEntry();
  for (auto _ : state) benchmark::DoNotOptimize(VVStatUtility::AES128EncryptData(compressed, kKey));
}

void encipherPeer(benchmark::State& state) {
  const ns::Data& compressed = compressedEntry();
  const auto* bytes = static_cast<const unsigned char*>(compressed.bytes());
  for (auto _ : state) benchmark::DoNotOptimize(aesAlone(bytes, compressed.length()));
}

// Entry, compression, cipher and the envelope record around it (the file write aside).
void wholeOurs(benchmark::State& state) {
  VVStatThrift& entries = builder();
  // One envelope object serves all iterations; its construction isn't timed.
  VVStatEnvelope envelope(entries);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto entity = entries.entityData();
    auto data = envelope.toDataWithEntity(entity, 1765561293, entries.length());
    // SkipWithError marks the run as failed but doesn't leave the loop body, so the next line
    // still has to cope with an empty result.
    if (!data) state.SkipWithError("no envelope");
    bytes = data ? data->length() : 0;
    benchmark::DoNotOptimize(data);
  }
  state.counters["envelope_bytes"] = static_cast<double>(bytes);
}

void wholePeer(benchmark::State& state) {
  // The entry is ready before the loop, so this limit covers compression and cipher only, with no
  // serialising. The cipher here takes zlibAlone's output, not compressedEntry.
  const ns::Data& raw = rawEntry();
  for (auto _ : state) {
    auto compressed = zlibAlone(raw);
    benchmark::DoNotOptimize(aesAlone(compressed.data(), compressed.size()));
  }
}

}  // namespace

// Each pair shares a name up to the slash, which lets ours and peer be matched in the results. CPU
// time is counted for the whole process, so work moved to other threads would still show, while
// wall time decides the number of iterations.
BENCHMARK(buildOurs)
    ->Name("envelope_entry_5000/ours")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(compressOurs)
    ->Name("envelope_compress_5000/ours")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(compressPeer)
    ->Name("envelope_compress_5000/peer")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(encipherOurs)
    ->Name("envelope_encipher_5000/ours")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(encipherPeer)
    ->Name("envelope_encipher_5000/peer")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(wholeOurs)
    ->Name("envelope_whole_5000/ours")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(wholePeer)
    ->Name("envelope_whole_5000/peer")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
