#pragma once

// Opens an envelope the way the log service does: reads the record, checks every required
// field, the checksum, the guid's time and entity digest, deciphers the entity when its codex
// is 1, inflates it and reads the log entry, whose serialised length must equal `length`.
// Envelopes are untrusted input: any fault is a clear error, never a crash.
//
// Thread-safety: stateless; callable from any thread.

#include <memory>
#include <optional>
#include <string>

#include "analytics/thrift/VVTRecords.h"
#include "ns/Data.h"

struct VVEnvelopeContents {
  std::shared_ptr<VVEnvelope> envelope;
  std::shared_ptr<VVTUALogEntry> entry;
};

class VVEnvelopeReader {
public:
  static std::optional<VVEnvelopeContents> open(const ns::Data& bytes, std::string* error = nullptr);

private:
  VVEnvelopeReader() = delete;
};
