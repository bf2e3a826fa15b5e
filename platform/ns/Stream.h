#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ns/Error.h"
#include "ns/Object.h"
#include "ns/RunLoop.h"
#include "ns/Value.h"

namespace ns {

// Stream states, with the platform's values.
enum class StreamStatus : unsigned {
  NotOpen = 0,
  Opening = 1,
  Open = 2,
  Reading = 3,
  Writing = 4,
  AtEnd = 5,
  Closed = 6,
  Error = 7,
};

// Property keys.
inline constexpr const char* StreamDataWrittenToMemoryStreamKey = "NSStreamDataWrittenToMemoryStreamKey";
inline constexpr const char* StreamFileCurrentOffsetKey = "NSStreamFileCurrentOffsetKey";

// Events a stream can tell its delegate of, with the platform's values.
enum class StreamEvent : unsigned {
  None = 0,
  OpenCompleted = 1,
  HasBytesAvailable = 2,
  HasSpaceAvailable = 4,
  ErrorOccurred = 8,
  EndEncountered = 16,
};

class Stream;

// What a stream's owner hears of it; the streams of this layer deliver no events.
class StreamDelegate {
public:
  virtual ~StreamDelegate() = default;
  virtual void streamHandleEvent(Stream&, StreamEvent) {}
};

// The common part of byte streams: a status, an error, properties, and the run loops the
// stream is scheduled in.
//
// The streams of this layer (over bytes, files and memory) do their work synchronously
// inside read() and write(); scheduling in a run loop is recorded for callers that ask
// where a stream is scheduled, and delivers no events. A stream is used by one thread at a
// time (the platform's rule); it may be handed from thread to thread.
class Stream : public Object {
public:
  ~Stream() override;

  // Opens the stream: NotOpen to Open (or Error when the source cannot be opened). Opening
  // an open, closed or failed stream changes nothing.
  virtual void open();
  // Closed from any state; a closed stream stays closed.
  virtual void close();
  virtual StreamStatus streamStatus() const { return status_; }
  // The failure, when the status is Error.
  virtual Error streamError() const { return error_; }

  // A property value, or a null Value when the stream has none under the key.
  virtual Value propertyForKey(std::string_view key) const;
  // False when the stream does not take the property.
  [[nodiscard]] virtual bool setProperty(const Value& value, std::string_view key);

  void scheduleInRunLoop(RunLoop& runLoop, const RunLoopMode& mode);
  void removeFromRunLoop(RunLoop& runLoop, const RunLoopMode& mode);
  // Number of (run loop, mode) pairs the stream is scheduled in.
  std::size_t scheduledCount() const;

protected:
  // What open() does once the status allows it; returns the error when the source cannot
  // be opened.
  virtual Error openSource() { return {}; }
  virtual void closeSource() {}
  void setStatus(StreamStatus status) { status_ = status; }
  // Enters the Error status with the error.
  void fail(Error error);

private:
  StreamStatus status_ = StreamStatus::NotOpen;
  Error error_;
  std::vector<std::pair<const RunLoop*, RunLoopMode>> scheduling_;
};

}  // namespace ns
