#pragma once

#include <cstddef>
#include <cstdint>

#include "httpserver/http/HTTPResponse.h"
#include "ns/Data.h"

// A body held in memory. The bytes are handed out as views of the held data, never copied.
class HTTPDataResponse : public HTTPResponse {
public:
  explicit HTTPDataResponse(ns::Data data);

  std::uint64_t contentLength() override { return data_.length(); }
  std::uint64_t offset() override { return offset_; }
  void setOffset(std::uint64_t offset) override { offset_ = offset; }
  ns::Data readDataOfLength(std::size_t length) override;
  bool isDone() override { return offset_ == data_.length(); }

private:
  std::uint64_t offset_ = 0;
  ns::Data data_;
};
