// Keyed archives of 5,000 small records against the floor: libplist writing and reading the
// same records as a plain binary property list (no object table, classes or UIDs to keep).
#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <memory>
#include <string>
#include <vector>

#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"

namespace {

// Length of the record array, the item count per iteration and the size both decoders check their
// result against.
constexpr int kRecords = 5000;

// The record both sides use: the archiver goes through its coding methods, while the peer copies
// its fields to and from plist nodes by hand.
class BenchRecord : public ns::Object, public ns::Coding {
public:
  std::string className() const override { return "BenchRecord"; }
  // The keys and types here must match those in initWithCoder, and asPlist uses the same keys, so
  // a new field has to be added to all of them and to the peer's decode loop.
  void encodeWithCoder(ns::KeyedArchiver& coder) const override {
    coder.encodeInt64(id, "id");
    coder.encodeObject(name, "name");
    coder.encodeDouble(score, "score");
    coder.encodeBool(active, "active");
    coder.encodeObject(ns::Value(payload), "payload");
  }
  static std::shared_ptr<BenchRecord> initWithCoder(ns::KeyedUnarchiver& coder) {
    auto r = std::make_shared<BenchRecord>();
    r->id = coder.decodeInt64("id");
    r->name = coder.decodeObject("name").stringValue();
    r->score = coder.decodeDouble("score");
    r->active = coder.decodeBool("active");
    ns::Value payload = coder.decodeObject("payload");
    // A payload that does not come back as data leaves the field empty instead of failing the
    // record.
    if (const auto* d = payload.getData()) r->payload = *d;
    return r;
  }
  std::int64_t id = 0;
  std::string name;
  double score = 0;
  bool active = false;
  ns::Data payload;
};

// Fills the fields from the index alone, so each run encodes the same content. Record 5 gets id
// 1000005, name "record-5", score 3.75 and active false, as 5 is not a multiple of 3.
std::vector<std::shared_ptr<BenchRecord>> makeRecords() {
  std::vector<std::shared_ptr<BenchRecord>> records;
  for (int i = 0; i < kRecords; ++i) {
    auto r = std::make_shared<BenchRecord>();
    r->id = 1000000 + i;
    r->name = "record-" + std::to_string(i);
    r->score = i * 0.75;
    r->active = i % 3 == 0;
    // Sixteen copies of the low byte of the index: record 300 holds 16 bytes of value 44, so
    // payloads repeat every 256 records.
    std::string bytes(16, static_cast<char>(i & 0xFF));
    r->payload = ns::Data(bytes.data(), bytes.size());
    records.push_back(std::move(r));
  }
  return records;
}

ns::Value asValue(const std::vector<std::shared_ptr<BenchRecord>>& records) {
  ns::Array items;
  items.reserve(records.size());
  for (const auto& r : records) items.emplace_back(r);
  return ns::Value(std::move(items));
}

// Each node passes to the dictionary or array it is put into, so the caller owns only the returned
// array, and one plist_free on it releases the whole tree.
plist_t asPlist(const std::vector<std::shared_ptr<BenchRecord>>& records) {
  plist_t array = plist_new_array();
  for (const auto& r : records) {
    plist_t d = plist_new_dict();
    // The ids start at 1000000, so the cast to unsigned loses nothing, and decodePeer casts back.
    plist_dict_set_item(d, "id", plist_new_uint(static_cast<std::uint64_t>(r->id)));
    plist_dict_set_item(d, "name", plist_new_string(r->name.c_str()));
    plist_dict_set_item(d, "score", plist_new_real(r->score));
    plist_dict_set_item(d, "active", plist_new_bool(r->active));
    plist_dict_set_item(d, "payload",
                        plist_new_data(reinterpret_cast<const char*>(r->payload.bytes()), r->payload.length()));
    plist_array_append_item(array, d);
  }
  return array;
}

// The benchmark library may call a benchmark function several times while it settles on an
// iteration count. The static initializer keeps the registration to one call.
void registerOnce() {
  static const bool done = [] {
    ns::KeyedUnarchiver::registerClass<BenchRecord>("BenchRecord");
    return true;
  }();
  (void)done;
}

void encodeOurs(benchmark::State& state) {
  auto records = makeRecords();
  // Wrapped outside the loop, so the timing covers the archiver's walk over the records and the
  // writing of the archive.
  ns::Value root = asValue(records);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto data = ns::KeyedArchiver::archivedData(root);
    if (!data) state.SkipWithError("archiving failed");
    // SkipWithError returns normally, so the length is read only when there is data.
    bytes = data ? data->length() : 0;
    benchmark::DoNotOptimize(data);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["archive_bytes"] = static_cast<double>(bytes);
}

void encodePeer(benchmark::State& state) {
  auto records = makeRecords();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The tree is built inside the timed loop because the archiver also reads each record's fields
    // during its timed call.
    plist_t root = asPlist(records);
    char* bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    bytes = length;
    benchmark::DoNotOptimize(bin);
    // The buffer is allocated by libplist and has to go back through its own free function; the
    // tree is released separately.
    plist_to_bin_free(bin);
    plist_free(root);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["archive_bytes"] = static_cast<double>(bytes);
}

void decodeOurs(benchmark::State& state) {
  registerOnce();
  // The archive is made once before timing, and the same bytes are decoded in every iteration.
  auto data = *ns::KeyedArchiver::archivedData(asValue(makeRecords()));
  const std::vector<std::string> allowed{"BenchRecord"};
  for (auto _ : state) {
    auto value = ns::KeyedUnarchiver::unarchivedObject(data, allowed);
    if (!value || value->size() != kRecords) state.SkipWithError("unarchiving failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void decodePeer(benchmark::State& state) {
  plist_t source = asPlist(makeRecords());
  char* bin = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(source, &bin, &length);
  // Copies the archive into a string so that libplist's buffer and the source tree can be freed
  // before the loop starts.
  std::string data(bin, length);
  plist_to_bin_free(bin);
  plist_free(source);
  for (auto _ : state) {
    plist_t root = nullptr;
    plist_from_bin(data.data(), static_cast<std::uint32_t>(data.size()), &root);
    // Rebuilds full records, not just the plist tree, so both decoders end with the same kind of
    // objects.
    std::vector<std::shared_ptr<BenchRecord>> records;
    records.reserve(kRecords);
    std::uint32_t n = plist_array_get_size(root);
    for (std::uint32_t i = 0; i < n; ++i) {
      plist_t d = plist_array_get_item(root, i);
      auto r = std::make_shared<BenchRecord>();
      std::uint64_t id = 0;
      plist_get_uint_val(plist_dict_get_item(d, "id"), &id);
      r->id = static_cast<std::int64_t>(id);
      std::uint64_t nameLength = 0;
      // The pointer refers to memory inside the node, so the name is copied out while the tree is
      // still alive.
      const char* name = plist_get_string_ptr(plist_dict_get_item(d, "name"), &nameLength);
      r->name.assign(name, nameLength);
      plist_get_real_val(plist_dict_get_item(d, "score"), &r->score);
      std::uint8_t active = 0;
      plist_get_bool_val(plist_dict_get_item(d, "active"), &active);
      r->active = active != 0;
      std::uint64_t payloadLength = 0;
      const char* payload = plist_get_data_ptr(plist_dict_get_item(d, "payload"), &payloadLength);
      r->payload = ns::Data(payload, payloadLength);
      records.push_back(std::move(r));
    }
    if (records.size() != kRecords) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(records);
    // Comes after the records are built, because the name and payload pointers read above belong
    // to this tree.
    plist_free(root);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

}  // namespace

BENCHMARK(encodeOurs)
    ->Name("archive_encode/ours")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(encodePeer)
    ->Name("archive_encode/peer")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(decodeOurs)
    ->Name("archive_decode/ours")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(decodePeer)
    ->Name("archive_decode/peer")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
