// Writing and reading one analytics log entry of 5,000 events in 200 sessions (and writing
// one of 50,000 in 2,000), against thrift-compiler's classes for the same schema over
// libthrift's binary protocol and memory buffer in their fastest ordinary configuration (the
// classes generated with templated read and write, the protocol templated on the memory
// buffer, so that no field costs a virtual call; the buffer sized ahead), and against copying
// the same bytes (the limit). The entry is made as the SDK's builder makes it, in one arena;
// "after_churn" makes both sides' entries in a heap that earlier work left full of small
// holes, as a long-running application's is.
#include <benchmark/benchmark.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/thrift/VVTArena.h"
#include "analytics/thrift/VVTBinaryProtocol.h"
#include "analytics/thrift/VVTMemoryBuffer.h"
#include "analytics/thrift/VVTRecords.h"
#include "analytics_types.h"

namespace {

constexpr int kSessions = 200;
constexpr int kEventsPerSession = 25;
// 200 * 25 = 5,000 events. The large entry keeps 25 events per session, so its 2,000 sessions hold
// 50,000.
constexpr int kEvents = kSessions * kEventsPerSession;
constexpr int kLargeSessions = 2000;

template <class Record>
std::shared_ptr<VVTList<Record>> emptyList(VVTArena& arena) {
  return arena.make<VVTList<Record>>();
}

// A prefix of 31 characters and one digit, so every id has 32 characters and adds the same number
// of bytes. Ids repeat after ten sessions: 3 and 13 get the same one.
std::string sessionId(int session) { return "9B2F5C1D7E3A4B6C8D0E2F4A6B8C0D1" + std::to_string(session % 10); }

// Shaped as the SDK builds it: one instant message per session, events keyed by their own id.
std::shared_ptr<VVTUALogEntry> makeEntry(int sessionCount = kSessions) {
  // Every record and list of the entry is made from this one arena, in the order of the calls
  // below, so moving a call changes how the records lie in memory and may change the timings.
  const auto arena = VVTArena::create();
  auto entry = arena->make<VVTUALogEntry>();
  entry->setClient_stats(arena->make<VVTClientStats>(12, 1, 250));
  entry->setApp_info(arena->make<VVTAppInfo>("5f1c0d2e9a7b3c4d8e6f1a2b", "1.2.3", 0, "com.example.app", 1, "3.6.7",
                                             "apple", "", "", 0));
  auto device = arena->make<VVTDeviceInfo>();
  device->setDevice_id("0123456789abcdef0123456789abcdef01234567");
  device->setModel("iPhone7,2");
  device->setResolution(arena->make<VVTResolution>(1334, 750));
  device->setIs_pirated(false);
  entry->setDevice_info(device);
  auto misc = arena->make<VVTMiscInfo>();
  misc->setLanguage("zh");
  misc->setCarrier("");
  entry->setMisc_info(misc);
  // The SDK's builder (VVStatThrift::toData) makes every message with its events first and
  // the sessions after them, so each list's records lie together in the arena.
  auto messages = emptyList<VVTInstantMsg>(*arena);
  for (int s = 0; s < sessionCount; ++s) {
    // Sessions start 600,000 ms apart, so session 1 starts at 1700000600000. The product is
    // computed as int before it is widened: 1,999 * 600,000 = 1,199,400,000 fits, but a count
    // above 3,580 sessions would not.
    std::int64_t start = 1700000000000 + s * 600000;
    auto events = emptyList<VVTEvent>(*arena);
    for (int e = 0; e < kEventsPerSession; ++e) {
      std::string name = "event_" + std::to_string(e);
      auto label = arena->make<VVTPropertyValue>();
      label->setString_value("label " + std::to_string(e));
      auto event = arena->make<VVTEvent>();
      event->setName(name);
      // One property per event, under the event's own name: event 3 maps "event_3" to "label 3".
      event->setProperties(arena->make<VVTMap<VVTPropertyValue>>(VVTMap<VVTPropertyValue>{{name, label}}));
      event->setDuration(0);
      event->setAcc(1);
      // Events are a second apart; the last, number 24, falls at start + 24,000, well inside the
      // session's 300,000 ms.
      event->setTs(start + e * 1000);
      events->push_back(event);
    }
    auto message = arena->make<VVTInstantMsg>();
    message->setId(sessionId(s));
    message->setEvents(events);
    messages->push_back(message);
  }
  auto sessions = emptyList<VVTSession>(*arena);
  for (int s = 0; s < sessionCount; ++s) {
    // The same formula as in the message loop, so message s and session s agree in id and in start
    // time.
    std::int64_t start = 1700000000000 + s * 600000;
    auto pages = emptyList<VVTPage>(*arena);
    for (int p = 0; p < 5; ++p) pages->push_back(arena->make<VVTPage>("page" + std::to_string(p) + ".html", 4000));
    auto locations = emptyList<VVTLocation>(*arena);
    locations->push_back(arena->make<VVTLocation>(39.9042, 116.4074, start));
    auto session = arena->make<VVTSession>();
    session->setId(sessionId(s));
    session->setStart_time(start);
    // The end is start plus the duration set on the next line; the two have to be changed
    // together.
    session->setEnd_time(start + 300000);
    session->setDuration(300000);
    session->setPages(pages);
    session->setLocations(locations);
    sessions->push_back(session);
  }
  entry->setSessions(sessions);
  entry->setInstant_msgs(messages);
  return entry;
}

ns::Data writeOurs(const VVTUALogEntry& entry) { return VVTSerialize(entry); }

using PeerBuffer = apache::thrift::transport::TMemoryBuffer;
using PeerProtocol = apache::thrift::protocol::TBinaryProtocolT<PeerBuffer>;

// Parses bytes written by our serializer into the reference classes. OBSERVE makes the buffer read
// the caller's memory in place without owning it; nothing is written through the pointer, which is
// why the const can be cast away. The data only has to last for this call.
reference::UALogEntry readPeer(const ns::Data& data) {
  auto buffer = std::make_shared<PeerBuffer>(const_cast<std::uint8_t*>(data.bytes()),
                                             static_cast<std::uint32_t>(data.length()), PeerBuffer::OBSERVE);
  PeerProtocol protocol(buffer);
  reference::UALogEntry entry;
  entry.read(&protocol);
  return entry;
}

const ns::Data& entryBytes(int sessionCount = kSessions) {
  // Both sizes are serialized on the first call, whichever is asked for, and kept for the life of
  // the process, so the returned references stay valid. Callers that need the bytes fetch them
  // outside their timed loops. Any count other than kLargeSessions gets the small entry.
  static const auto* bytes = new ns::Data(writeOurs(*makeEntry()));
  static const auto* largeBytes = new ns::Data(writeOurs(*makeEntry(kLargeSessions)));
  return sessionCount == kLargeSessions ? *largeBytes : *bytes;
}

// What a long-running application leaves in its heap: small blocks of mixed sizes, every
// other one freed again, so that small allocations made next land in scattered holes. The
// rest stay until the churn is destroyed.
class HeapChurn {
public:
  HeapChurn() {
    // A fixed seed gives the same sequence of block sizes in every run. They range from 16 to 215
    // bytes.
    std::mt19937 random(7);
    std::vector<std::unique_ptr<char[]>> blocks(200000);
    for (auto& block : blocks) {
      block.reset(new char[16 + random() % 200]);
      // Writing to the block makes the system back it with real memory.
      block[0] = 1;
    }
    // Frees the even-numbered blocks, 100,000 of the 200,000. The odd ones stay allocated between
    // them, which keeps the holes from merging into large free areas.
    for (std::size_t i = 0; i < blocks.size(); i += 2) blocks[i].reset();
    benchmark::DoNotOptimize(blocks.data());
    // Moved into the member so that the live blocks last as long as the object; freeing them here
    // would let the holes join up.
    kept_ = std::move(blocks);
  }

private:
  std::vector<std::unique_ptr<char[]>> kept_;
};

// Shared by the plain, churned and large cases. The churn comes before the entry so that the
// entry's own memory is taken from the broken-up heap, and being declared first it is also
// destroyed last.
void writeOursWith(benchmark::State& state, bool churn, int sessionCount = kSessions) {
  std::optional<HeapChurn> churned;
  if (churn) churned.emplace();
  auto entry = makeEntry(sessionCount);
  for (auto _ : state) {
    // The result is freed at the end of each pass, so both the allocation and the release of the
    // output are timed.
    ns::Data bytes = writeOurs(*entry);
    benchmark::DoNotOptimize(bytes);
  }
  // Items are events, so the small entry counts 5,000 per iteration and the large one 50,000.
  state.SetItemsProcessed(state.iterations() * sessionCount * kEventsPerSession);
  // Taken from the cached serialization after the loop, so it costs no measured time.
  state.counters["entry_bytes"] = static_cast<double>(entryBytes(sessionCount).length());
}

// The counterpart of writeOursWith. The reference entry is read back from our own bytes, so both
// sides write the same content, and it too is built after the churn.
void writePeerWith(benchmark::State& state, bool churn, int sessionCount = kSessions) {
  std::optional<HeapChurn> churned;
  if (churn) churned.emplace();
  const ns::Data& expected = entryBytes(sessionCount);
  reference::UALogEntry entry = readPeer(expected);
  const auto size = static_cast<std::uint32_t>(expected.length());
  {
    // One write outside the timed loop compares the whole output with ours. If any byte differs
    // the benchmark is reported as failed and no timings are taken.
    auto buffer = std::make_shared<PeerBuffer>(size);
    PeerProtocol protocol(buffer);
    entry.write(&protocol);
    if (buffer->getBufferAsString() != std::string_view(reinterpret_cast<const char*>(expected.bytes()), size)) {
      state.SkipWithError("libthrift wrote other bytes");
      return;
    }
  }
  for (auto _ : state) {
    // A new buffer per pass, as our side allocates its output each time. It starts at the exact
    // final size, so it doesn't have to grow while writing.
    auto buffer = std::make_shared<PeerBuffer>(size);
    PeerProtocol protocol(buffer);
    entry.write(&protocol);
    std::uint8_t* out = nullptr;
    std::uint32_t length = 0;
    // Hands out a pointer into the buffer without copying it.
    buffer->getBuffer(&out, &length);
    // Only the length is compared here; comparing the contents would add to the measured time.
    if (length != size) state.SkipWithError("libthrift wrote other bytes");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * sessionCount * kEventsPerSession);
}

void writeOursCase(benchmark::State& state) { writeOursWith(state, false); }
void writePeerCase(benchmark::State& state) { writePeerWith(state, false); }
void writeOursAfterChurnCase(benchmark::State& state) { writeOursWith(state, true); }
void writePeerAfterChurnCase(benchmark::State& state) { writePeerWith(state, true); }
void writeOursLargeCase(benchmark::State& state) { writeOursWith(state, false, kLargeSessions); }
// Sized first, then written: two walks of the graph, into one allocation.
void writeOursLargeTwoWalksCase(benchmark::State& state) {
  auto entry = makeEntry(kLargeSessions);
  for (auto _ : state) {
    VVTMemoryBuffer buffer;
    // writtenSize is the first walk and write the second. Reserving in between is what lets the
    // output go into a single allocation, so the order matters.
    buffer.reserve(entry->writtenSize());
    VVTBinaryProtocol protocol(buffer);
    entry->write(protocol);
    ns::Data bytes = buffer.takeData();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kLargeSessions * kEventsPerSession);
}
void writePeerLargeCase(benchmark::State& state) { writePeerWith(state, false, kLargeSessions); }

// In each pair of registrations, the part of the name before the slash is shared and the part
// after it tells the sides apart.
BENCHMARK(writeOursAfterChurnCase)
    ->Name("log_entry_write_after_churn/ours")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(writePeerAfterChurnCase)
    ->Name("log_entry_write_after_churn/peer")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The entry is made outside any arena here and is built and destroyed in every pass, so allocating
// and freeing the records is part of the measured time, as it is for the peer.
void readOursCase(benchmark::State& state) {
  const ns::Data& bytes = entryBytes();
  for (auto _ : state) {
    VVTMemoryBuffer buffer(bytes);
    VVTBinaryProtocol protocol(buffer);
    auto entry = std::make_shared<VVTUALogEntry>();
    entry->read(protocol);
    // A cheap check that the list arrived with its 200 messages; the fields inside are not
    // compared.
    if (entry->instant_msgs()->size() != kSessions) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(entry);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

void readPeerCase(benchmark::State& state) {
  const ns::Data& bytes = entryBytes();
  for (auto _ : state) {
    reference::UALogEntry entry = readPeer(bytes);
    // The same check as on our side, so both loops carry the same extra work.
    if (entry.instant_msgs.size() != kSessions) state.SkipWithError("libthrift read failed");
    benchmark::DoNotOptimize(entry);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

// The limit for either direction: the same number of bytes copied into a new buffer.
void copyCase(benchmark::State& state) {
  const ns::Data& bytes = entryBytes();
  for (auto _ : state) {
    // The array is left uninitialized, so the copy is the only pass over the memory. The
    // allocation stays inside the loop because writing an entry allocates its output too.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[bytes.length()]);
    std::memcpy(copy.get(), bytes.bytes(), bytes.length());
    benchmark::DoNotOptimize(copy.get());
    // Makes the compiler treat the copied bytes as used; otherwise it could drop the memcpy.
    benchmark::ClobberMemory();
  }
  // Counted in events although only bytes are copied, so that the rate can be set beside those of
  // the read and write cases.
  state.SetItemsProcessed(state.iterations() * kEvents);
}

}  // namespace

BENCHMARK(writeOursCase)
    ->Name("log_entry_write/ours")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(writePeerCase)
    ->Name("log_entry_write/peer")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(writeOursLargeCase)
    ->Name("log_entry_write_50000/ours")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(writePeerLargeCase)
    ->Name("log_entry_write_50000/peer")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(writeOursLargeTwoWalksCase)
    ->Name("log_entry_write_50000_two_walks/ours")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
// The peer has no two-walk variant, so the ordinary large write is registered again under this
// name to give the pair its other half.
BENCHMARK(writePeerLargeCase)
    ->Name("log_entry_write_50000_two_walks/peer")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
// The same function as log_entry_write/ours, registered again so that it can be paired with the
// plain copy.
BENCHMARK(writeOursCase)
    ->Name("log_entry_write_vs_memcpy/ours")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(copyCase)
    ->Name("log_entry_write_vs_memcpy/peer")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(readOursCase)
    ->Name("log_entry_read/ours")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(readPeerCase)
    ->Name("log_entry_read/peer")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(readOursCase)
    ->Name("log_entry_read_vs_memcpy/ours")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
// The copy does the same work for both directions, so this function also serves as the limit for
// reading.
BENCHMARK(copyCase)
    ->Name("log_entry_read_vs_memcpy/peer")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
