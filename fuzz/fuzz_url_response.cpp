// Feeds a reply head line by line to ns::HTTPResponseHead, as the transfer hands lines over,
// and builds the response the loader would make from it: the status, the folded fields, the
// MIME type and charset, the expected length and the suggested file name. Whatever the
// bytes, reading must end in a head or a refusal, and what is made of a head must hold
// the response's promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ns/URL.h"
#include "ns/url/HTTPResponseHead.h"
#include "ns/url/HTTPURLResponse.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ns::HTTPResponseHead head;
  ns::HTTPResponseHead::Result result = ns::HTTPResponseHead::Result::NeedMore;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t lf = bytes.find('\n', at);
    std::size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
    result = head.takeLine(bytes.substr(at, end - at));
    at = end;
    if (result == ns::HTTPResponseHead::Result::Complete || result == ns::HTTPResponseHead::Result::Malformed) break;
  }
  if (result != ns::HTTPResponseHead::Result::Complete) return 0;
  check(head.statusCode() >= 200 && head.statusCode() <= 999);
  check(head.fields().size() <= ns::HTTPResponseHead::maxFields);
  static const ns::URL base = *ns::URL::URLWithString("http://example.com/dir/file.txt");
  ns::HTTPURLResponse response(base, head.statusCode(), head.version(), head.takeFields());
  const std::string name = response.suggestedFilename();
  check(!name.empty() && name.find('/') == std::string::npos);
  check(response.expectedContentLength() >= -1);
  if (auto type = response.MIMEType()) {
    check(type->find('/') != std::string::npos);
    for (char c : *type) check(!(c >= 'A' && c <= 'Z'));
  }
  for (const auto& [n, v] : response.allHeaderFields()) {
    check(response.valueForHTTPHeaderField(n).has_value());
    check(v.find('\n') == std::string::npos && v.find('\r') == std::string::npos);
  }
  return 0;
}
