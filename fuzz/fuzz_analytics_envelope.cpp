// Envelopes and the log service's replies are untrusted: any bytes open to contents or a
// clear error, never a crash. Contents that open carry a log entry of the stated length.
#include <cstdlib>

#include "analytics/VVANDeflated.h"
#include "analytics/VVEnvelopeReader.h"
#include "analytics/VVStatThrift.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ns::Data bytes(data, size);
  std::string error;
  const auto contents = VVEnvelopeReader::open(bytes, &error);
  if (contents) {
    if (!contents->entry || !error.empty()) std::abort();
    auto again = VVStatThrift::serialize(*contents->entry);
    if (!again || again->length() != static_cast<std::size_t>(contents->envelope->length())) std::abort();
  } else if (error.empty()) {
    std::abort();
  }
  VVTResponse response;
  if (VVStatThrift::deserialize(bytes, response) && response.imprint())
    VVStatThrift::validateImprintChecksum(response.imprint());
  VVANDeflated::inflatedData(bytes, 1 << 16);
  return 0;
}
