// The analytics store's cache file of 5,000 events, written at every resign and read at
// every activation on the main thread: keyed archives in a binary property list, against
// libthrift's binary protocol writing and reading the same records (id, label, session,
// date, time, stamp, count, duration), the lower bound for any encoding of them. The writes
// of 5,000 and 80,000 events also run cold: before each, the freed memory goes back to the
// system (malloc_trim), so that the write's buffers are fresh pages, as a write at resign
// meets them. Each write also counts its page faults (fresh pages touched), "faults".
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <memory>
#include <string>
#include <vector>

#include "analytics/VVStatInternal.h"
#include "analytics_types.h"

namespace {

constexpr int kEvents = 5000;

constexpr int kManyEvents = 80000;

VVStatInternal::CacheContents makeStore(int count = kEvents) {
  VVStatInternal::CacheContents contents;
  for (int i = 0; i < count; ++i) {
    auto event = std::make_shared<VVANEvent>();
    event->event_id = "event_" + std::to_string(i % 40);
    event->label = "label " + std::to_string(i % 7);
    event->session_id = "9B2F5C1D7E3A4B6C8D0E2F4A6B8C0D1" + std::to_string(i / 500);
    event->date = "2026-12-12";
    event->time = "17:41:33";
    event->ts = 1765561293.0 + i;
    event->acc = 1;
    event->du = i % 3 ? 0 : 1500;
    contents.events.push_back(std::move(event));
  }
  return contents;
}

std::vector<reference::Event> makePeerRecords(int count = kEvents) {
  std::vector<reference::Event> records;
  for (const auto& event : makeStore(count).events) {
    reference::Event record;
    record.name = event->event_id;
    auto text = [](const std::string& s) {
      reference::PropertyValue value;
      value.__set_string_value(s);
      return value;
    };
    record.properties["label"] = text(*event->label);
    record.properties["session_id"] = text(*event->session_id);
    record.properties["date"] = text(event->date);
    record.properties["time"] = text(event->time);
    record.ts = static_cast<std::int64_t>(event->ts * 1000);
    record.acc = static_cast<std::int32_t>(event->acc);
    record.duration = event->du;
    records.push_back(std::move(record));
  }
  return records;
}

using PeerBuffer = apache::thrift::transport::TMemoryBuffer;
using PeerProtocol = apache::thrift::protocol::TBinaryProtocolT<PeerBuffer>;

// The peer at its best: classes with templated write over the protocol templated on the
// memory buffer (no virtual call a field), a buffer sized ahead (more than the records take,
// so it never grows; pages not written are never touched), its bytes kept where they were
// written.
std::shared_ptr<PeerBuffer> writePeer(const std::vector<reference::Event>& records) {
  auto buffer = std::make_shared<PeerBuffer>(static_cast<std::uint32_t>(256 * records.size() + 4096));
  PeerProtocol protocol(buffer);
  protocol.writeListBegin(apache::thrift::protocol::T_STRUCT, static_cast<std::uint32_t>(records.size()));
  for (const auto& record : records) record.write(&protocol);
  protocol.writeListEnd();
  return buffer;
}

long minorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Runs `write` (which answers the file's size) once an iteration, cold or not.
template <typename Write>
void writeWith(benchmark::State& state, int count, bool cold, Write write) {
  std::size_t bytes = 0;
  long faults = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      ::malloc_trim(0);
      state.ResumeTiming();
    }
    const long before = minorFaults();
    bytes = write();
    faults += minorFaults() - before;
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["file_bytes"] = static_cast<double>(bytes);
  state.counters["faults"] = static_cast<double>(faults) / static_cast<double>(state.iterations());
}

void writeOursWith(benchmark::State& state, int count, bool cold) {
  const auto store = makeStore(count);
  writeWith(state, count, cold, [&] {
    auto data = VVStatInternal::encodeCacheFile(store);
    if (!data) state.SkipWithError("archiving failed");
    benchmark::DoNotOptimize(data);
    return data ? data->length() : 0;
  });
}

void readOurs(benchmark::State& state) {
  const ns::Data data = *VVStatInternal::encodeCacheFile(makeStore());
  for (auto _ : state) {
    auto contents = VVStatInternal::decodeCacheFile(data);
    if (contents.events.size() != kEvents) state.SkipWithError("unarchiving failed");
    benchmark::DoNotOptimize(contents);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

void writePeerWith(benchmark::State& state, int count, bool cold) {
  const auto records = makePeerRecords(count);
  writeWith(state, count, cold, [&] {
    auto out = writePeer(records);
    std::uint8_t* bytes = nullptr;
    std::uint32_t length = 0;
    out->getBuffer(&bytes, &length);
    benchmark::DoNotOptimize(bytes);
    return static_cast<std::size_t>(length);
  });
}

void writeOurs(benchmark::State& state) { writeOursWith(state, kEvents, false); }
void writePeerCase(benchmark::State& state) { writePeerWith(state, kEvents, false); }
void writeOursCold(benchmark::State& state) { writeOursWith(state, static_cast<int>(state.range(0)), true); }
void writePeerCold(benchmark::State& state) { writePeerWith(state, static_cast<int>(state.range(0)), true); }

void readPeerCase(benchmark::State& state) {
  std::string bytes = writePeer(makePeerRecords())->getBufferAsString();
  for (auto _ : state) {
    auto buffer = std::make_shared<PeerBuffer>(reinterpret_cast<std::uint8_t*>(bytes.data()),
                                               static_cast<std::uint32_t>(bytes.size()), PeerBuffer::OBSERVE);
    PeerProtocol protocol(buffer);
    apache::thrift::protocol::TType type;
    std::uint32_t size = 0;
    protocol.readListBegin(type, size);
    std::vector<reference::Event> records(size);
    for (auto& record : records) record.read(&protocol);
    protocol.readListEnd();
    if (records.size() != kEvents) state.SkipWithError("libthrift read failed");
    benchmark::DoNotOptimize(records);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

}  // namespace

BENCHMARK(writeOurs)
    ->Name("cache_archive_5000/ours")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(writePeerCase)
    ->Name("cache_archive_5000/peer")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(writeOursCold)
    ->Arg(kEvents)
    ->Name("cache_archive_cold_5000/ours")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(writePeerCold)
    ->Arg(kEvents)
    ->Name("cache_archive_cold_5000/peer")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(writeOursCold)
    ->Arg(kManyEvents)
    ->Name("cache_archive_cold_80000/ours")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(writePeerCold)
    ->Arg(kManyEvents)
    ->Name("cache_archive_cold_80000/peer")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(readOurs)
    ->Name("cache_unarchive_5000/ours")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(readPeerCase)
    ->Name("cache_unarchive_5000/peer")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
