// The "Authorization" field reader and the lenient Base64 decoder: any bytes must parse
// without fault, and the parsed fields must agree with the stand-alone parameter readers.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "httpserver/http/HTTPAuthenticationRequest.h"
#include "httpserver/http/LHData.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);

  const ns::Data decoded = LHData::base64Decoded(ns::Data(data, size));
  if (decoded.length() > size / 4 * 3 + 2) std::abort();

  HTTPMessage request;
  if (!request.appendData(std::string_view("GET /x HTTP/1.1\r\n"))) std::abort();
  const bool fieldTaken = request.setHeaderField("Authorization", value);
  if (!request.appendData(std::string_view("\r\n"))) return 0;
  const HTTPAuthenticationRequest auth(request);
  if (!fieldTaken) {
    if (auth.isBasic() || auth.isDigest()) std::abort();
    return 0;
  }
  const std::optional<std::string> field = request.headerField("Authorization");
  if (!field) std::abort();
  if (auth.isDigest()) {
    if (auth.nonce() != HTTPAuthenticationRequest::quotedSubHeaderFieldValue("nonce", *field)) std::abort();
    if (auth.cnonce() != HTTPAuthenticationRequest::quotedSubHeaderFieldValue("cnonce", *field)) std::abort();
    if (auth.nc() != HTTPAuthenticationRequest::nonquotedSubHeaderFieldValue("nc", *field)) std::abort();
    // A quoted value and a bare one under the same name cannot both be read.
    if (HTTPAuthenticationRequest::quotedSubHeaderFieldValue("realm", *field) &&
        HTTPAuthenticationRequest::nonquotedSubHeaderFieldValue("realm", *field)) {
      std::abort();
    }
  }
  return 0;
}
