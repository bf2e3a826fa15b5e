// Readers of the analytics records that arrive from outside (the log entry, stored identity
// tracking and imprint, the log service's reply, the envelope): the first byte picks the
// record. Any input either reads or fails with the protocol's own exceptions, and what reads
// writes back into bytes (as many as it says) that read to the same record.
#include <cstdlib>
#include <memory>
#include <string>

#include "analytics/thrift/VVTBinaryProtocol.h"
#include "analytics/thrift/VVTMemoryBuffer.h"
#include "analytics/thrift/VVTProtocolException.h"
#include "analytics/thrift/VVTRecords.h"
#include "analytics/thrift/VVTTransportException.h"

namespace {

std::string serialize(const VVTBase& record) {
  std::string bytes = VVTSerialize(record).toString();
  if (bytes.size() != record.writtenSize()) std::abort();
  return bytes;
}

template <class Record>
void check(const std::uint8_t* data, std::size_t size) {
  auto record = std::make_shared<Record>();
  {
    VVTMemoryBuffer buffer(ns::Data(data, size));
    VVTBinaryProtocol protocol(buffer);
    try {
      record->read(protocol);
    } catch (const VVTProtocolException&) {
      return;
    } catch (const VVTTransportException&) {
      return;
    }
  }
  (void)record->description();
  std::string first = serialize(*record);
  VVTMemoryBuffer buffer(ns::Data(first.data(), first.size()));
  VVTBinaryProtocol protocol(buffer);
  Record again;
  again.read(protocol);  // must not throw
  if (buffer.available() != 0 || serialize(again) != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 5) {
    case 0:
      check<VVTUALogEntry>(data + 1, size - 1);
      break;
    case 1:
      check<VVTIdTracking>(data + 1, size - 1);
      break;
    case 2:
      check<VVTImprint>(data + 1, size - 1);
      break;
    case 3:
      check<VVTResponse>(data + 1, size - 1);
      break;
    case 4:
      check<VVEnvelope>(data + 1, size - 1);
      break;
  }
  return 0;
}
