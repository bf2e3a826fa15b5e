/*
 * Hands out a body piece by piece: 10 bytes asked for 4 at a time give 4, 4, 2, then empty data.
 */
#include "httpserver/responses/HTTPDataResponse.h"

#include <algorithm>
#include <utility>

HTTPDataResponse::HTTPDataResponse(ns::Data data) : data_(std::move(data)) {}

ns::Data HTTPDataResponse::readDataOfLength(std::size_t length) {
  if (offset_ >= data_.length()) return {};
  std::size_t start = static_cast<std::size_t>(offset_);
  std::size_t amount = std::min(length, data_.length() - start);
  offset_ += amount;
  return data_.subdata(start, amount);
}
