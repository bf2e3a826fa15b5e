// Session configurations read back from keyed archives (a URL session manager's archive
// holds one): any bytes give a configuration whose settings are in range, or an error; what
// is read archives again.
#include <cmath>
#include <cstdlib>

#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/url/URLSessionConfiguration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ns::Error error;
  auto value = ns::KeyedUnarchiver::unarchivedObject(ns::Data(data, size), {"NSURLSessionConfiguration"}, &error);
  if (!value) {
    if (error.code() != ns::CoderReadCorruptError) std::abort();
    return 0;
  }
  if (auto configuration = value->getObject<ns::URLSessionConfiguration>()) {
    if (!std::isfinite(configuration->timeoutIntervalForRequest()) || configuration->timeoutIntervalForRequest() <= 0 ||
        !std::isfinite(configuration->timeoutIntervalForResource()) ||
        configuration->timeoutIntervalForResource() <= 0 || configuration->HTTPMaximumConnectionsPerHost() < 1)
      std::abort();
  }
  if (!ns::KeyedArchiver::archivedData(*value)) std::abort();
  return 0;
}
