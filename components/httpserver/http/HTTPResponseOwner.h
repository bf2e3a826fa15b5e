#pragma once

#include <memory>

class HTTPResponse;

// The connection as a response sees it: what a response may tell the connection that sends
// it. HTTPConnection implements it; responses hold it weakly.
//
// Both calls may come from any thread (an asynchronous response reads on a queue of its
// own). The connection moves them onto its own queue before touching any state and ignores
// them, with a warning, when the sender is no longer its current response. Implementations
// must not call back into the sender synchronously from inside these calls.
class HTTPResponseOwner {
public:
  virtual ~HTTPResponseOwner() = default;

  // The response has data ready, or its delayed head may now be sent.
  virtual void responseHasAvailableData(const std::shared_ptr<HTTPResponse>& sender) = 0;
  // The response cannot go on: the connection disconnects after its queued writes.
  virtual void responseDidAbort(const std::shared_ptr<HTTPResponse>& sender) = 0;
};
