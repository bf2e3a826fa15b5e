/*
 * Keeps a stream's status, error and run loop registrations, and leaves the work on the source
 * itself to openSource() and closeSource(). open() acts only from NotOpen, and an error from
 * openSource() goes through fail() into the Error status. close() runs closeSource() before the
 * status becomes Closed.
 */
#include "ns/Stream.h"

#include <algorithm>

namespace ns {

Stream::~Stream() = default;

void Stream::open() {
  if (status_ != StreamStatus::NotOpen) return;
  status_ = StreamStatus::Opening;
  if (Error e = openSource()) {
    fail(std::move(e));
    return;
  }
  // openSource() may have set another status itself, which then stands.
  if (status_ == StreamStatus::Opening) status_ = StreamStatus::Open;
}

void Stream::close() {
  if (status_ == StreamStatus::Closed) return;
  closeSource();
  status_ = StreamStatus::Closed;
}

Value Stream::propertyForKey(std::string_view) const { return Value(); }

bool Stream::setProperty(const Value&, std::string_view) { return false; }

void Stream::scheduleInRunLoop(RunLoop& runLoop, const RunLoopMode& mode) {
  for (const auto& [loop, m] : scheduling_)
    if (loop == &runLoop && m == mode) return;
  scheduling_.emplace_back(&runLoop, mode);
}

void Stream::removeFromRunLoop(RunLoop& runLoop, const RunLoopMode& mode) {
  std::erase_if(scheduling_, [&](const auto& entry) { return entry.first == &runLoop && entry.second == mode; });
}

std::size_t Stream::scheduledCount() const { return scheduling_.size(); }

void Stream::fail(Error error) {
  error_ = std::move(error);
  status_ = StreamStatus::Error;
}

}  // namespace ns
