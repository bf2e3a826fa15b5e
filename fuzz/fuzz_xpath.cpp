// Random XML or HTML documents with random queries through the document wrapper.
// Input: one byte choosing the parser, a query up to the first newline, then the document.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ns/ConsoleLog.h"
#include "shell/XPathDocument.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static int devnull = [] {
    int fd = open("/dev/null", O_WRONLY);
    ns::setConsoleLogDescriptor(fd);
    return fd;
  }();
  (void)devnull;
  if (size < 1) return 0;
  bool isXML = data[0] & 1;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto newline = rest.find('\n');
  std::string query = newline == std::string::npos ? "//*" : rest.substr(0, newline);
  std::string body = newline == std::string::npos ? rest : rest.substr(newline + 1);

  XPathDocument doc(ns::Data::fromString(body), isXML);
  auto results = doc.searchWithXPathQuery(query);
  for (std::size_t i = 0; i < results.size() && i < 4; ++i) {
    auto& element = results[i];
    (void)element->text();
    (void)element->attributes();
    for (auto& child : element->children()) (void)child->firstTextChild();
    (void)element->searchWithXPathQuery("//*");
  }
  return 0;
}
