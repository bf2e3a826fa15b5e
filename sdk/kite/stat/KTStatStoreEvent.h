#pragma once

// One stored event as the store loads it for a batch: its row, its JSON text, its status
// (1 waiting, 2 being sent), its failed attempts so far and its creation time.

#include <cstdint>
#include <string>

struct KTStatStoreEvent {
  std::uint32_t eventId = 0;
  std::string content;
  std::uint32_t status = 0;
  std::uint32_t sendCount = 0;
  std::uint32_t ts = 0;
};
