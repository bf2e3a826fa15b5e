// The analytics store's cache file, written by an earlier run: any bytes give records and
// a list of damaged parts, never a crash. What was read archives again and reads back whole.
#include <cstdlib>

#include "analytics/VVStatInternal.h"
#include "ns/KeyedArchiver.h"

namespace {

template <class T>
void checkRoundTrip(const std::vector<std::shared_ptr<T>>& records, const char* key) {
  if (records.empty()) return;
  ns::Array array;
  for (const auto& record : records) array.emplace_back(record);
  auto data = ns::KeyedArchiver::archivedData(ns::Value(std::move(array)));
  if (!data) std::abort();
  ns::Dictionary body;
  body.set(key, std::move(*data));
  const auto again = VVStatInternal::decodeCacheBody(body);
  if (!again.damaged.empty()) std::abort();
  const std::size_t count = again.terminates.size() + again.events.size() + again.ekv.size() + again.errors.size();
  if (count != records.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto contents = VVStatInternal::decodeCacheFile(ns::Data(data, size));
  checkRoundTrip(contents.terminates, "terminate");
  checkRoundTrip(contents.events, "event");
  checkRoundTrip(contents.ekv, "ekv");
  checkRoundTrip(contents.errors, "error");
  return 0;
}
