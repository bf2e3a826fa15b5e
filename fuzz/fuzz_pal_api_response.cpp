// The API response archive reader (what the Pal application sends back): any bytes give a
// response or an error; a response that was read archives again and reads back the same.
#include <cstdint>
#include <cstdlib>

#include "pal/APIBase.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ns::Error error;
  auto response = APIResponse::unarchivedResponse(ns::Data(data, size), &error);
  if (!response) {
    if (error.code() != ns::CoderReadCorruptError) std::abort();
    return 0;
  }
  auto archive = APIResponse::archivedResponse(*response);
  if (!archive) return 0;  // a text that is not UTF-8 cannot be written again
  auto again = APIResponse::unarchivedResponse(*archive);
  if (!again || again->retCode != response->retCode || again->seq != response->seq ||
      again->detailRetCode != response->detailRetCode || again->errorMsg != response->errorMsg ||
      again->message != response->message || again->jsonResponse.has_value() != response->jsonResponse.has_value()) {
    std::abort();
  }
  return 0;
}
