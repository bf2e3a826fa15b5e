#pragma once

// Moves every change to the analytics records onto the main thread, in the order it was
// asked for: a public operation on any thread wraps its request in a typed work event and
// sendEvent() queues it to the main run loop, where the record store carries it out. The
// event always runs later, never inside the caller, even when the caller is the main
// thread.

#include <cstdint>
#include <memory>

#include "dispatch/Mutex.h"
#include "ns/Value.h"

// One work event: its type and its argument.
class VVDispatchEvent {
public:
  enum Type : std::int16_t {
    eSessionBegin = 0,
    eSessionEnd = 1,      // number: session length in seconds
    eEvent = 2,           // VVANEvent
    eError = 3,           // VVANError
    eEkv = 4,             // VVANEkv
    eEventBegin = 5,      // VVANEvent
    eEventEnd = 6,        // VVANEvent
    eEkvBegin = 7,        // VVANEkv
    eEkvEnd = 8,          // VVANEkv
    ePageDuration = 9,    // [page name, seconds]
    ePageBegin = 10,      // page name
    ePageEnd = 11,        // page name
    eProfileSignIn = 12,  // {"VVProfileProvider": ..., "VVProfilePUID": ...}
    eProfileSignOff = 13,
  };

  VVDispatchEvent(std::int16_t type, ns::Value object) : eEventType(type), object(std::move(object)) {}

  std::int16_t eEventType;
  ns::Value object;
};

class VVWorkDispatch {
public:
  static VVWorkDispatch& sharedInstance();

  // Any thread. The type is kept as 16 bits.
  static void sendEvent(const ns::Value& object, std::int32_t type);

  void dispatchEvent(std::shared_ptr<VVDispatchEvent> event);
  // Main thread: hands the event to the record store.
  void workWithEvent(const VVDispatchEvent& event);

private:
  VVWorkDispatch() = default;

  // Serialises the hand-over, so events of one thread keep their order.
  dispatch::Mutex mutex_;
};
