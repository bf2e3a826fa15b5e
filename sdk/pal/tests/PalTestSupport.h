// Helpers the pal tests share; one definition each, so the test sources can compile together.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "ns/Data.h"
#include "ns/RunLoop.h"
#include "ns/URL.h"
#include "pal/PalApiMessage.h"
#include "pal/PalApiObject.h"

// The URL scheme of the Pal application the tests' app talks to.
inline constexpr const char* kScheme = "Pal000004D2";

// Runs the main run loop until `condition` holds; false after 30 s without it.
inline bool waitFor(const std::function<bool()>& condition) {
  return ns::RunLoop::main().runUntil(condition, std::chrono::steady_clock::now() + std::chrono::seconds(30));
}

inline ns::Data bytes(std::string_view text) { return ns::Data::fromString(text); }
inline ns::URL url(std::string_view text) { return *ns::URL::URLWithString(text); }

inline std::shared_ptr<PalApiMessage> message(std::shared_ptr<PalApiObject> object, std::uint64_t type = 5) {
  return PalApiMessage::messageWithObject(std::move(object), type);
}
