/*
 * Answers a request by sending the client elsewhere: the status and the Location header carry the
 * whole answer. There is no body, so the response counts as done before anything is read and
 * offsets have no effect.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "httpserver/http/HTTPResponse.h"

// 302 to another location, with an empty body.
class HTTPRedirectResponse : public HTTPResponse {
public:
  explicit HTTPRedirectResponse(std::string path);

  std::uint64_t contentLength() override { return 0; }
  std::uint64_t offset() override { return 0; }
  void setOffset(std::uint64_t) override {}
  ns::Data readDataOfLength(std::size_t) override { return {}; }
  bool isDone() override { return true; }
  std::optional<long> status() override { return 302; }
  std::optional<HTTPHeaderFields> httpHeaders() override;

  const std::string& redirectPath() const { return redirectPath_; }

private:
  std::string redirectPath_;
};
