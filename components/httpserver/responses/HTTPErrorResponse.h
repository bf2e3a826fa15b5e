/*
 * Answers with a status code alone: the length is zero and the response is done from the start, so
 * reads give empty data and setting an offset changes nothing.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "httpserver/http/HTTPResponse.h"

// A status with an empty body.
class HTTPErrorResponse : public HTTPResponse {
public:
  explicit HTTPErrorResponse(int errorCode) : status_(errorCode) {}

  std::uint64_t contentLength() override { return 0; }
  std::uint64_t offset() override { return 0; }
  void setOffset(std::uint64_t) override {}
  ns::Data readDataOfLength(std::size_t) override { return {}; }
  bool isDone() override { return true; }
  std::optional<long> status() override { return status_; }

private:
  int status_;
};
