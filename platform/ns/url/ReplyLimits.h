#pragma once

#include <cstdint>

namespace ns {

// Bounds of a load whose reply a client keeps whole in memory: without them, a server that
// never ends its body (or trickles it just inside the idle time-out) grows the process
// without end and never lets the request finish.
struct ReplyLimits {
  // Longest body in bytes; a longer one ends the load with URLErrorDataLengthExceedsMaximum.
  std::int64_t maxBodyLength = 0;
  // Longest whole load in seconds (process clock); past it the load ends with
  // URLErrorTimedOut, however steadily bytes arrive.
  double deadline = 0;

  // What the application's clients keep of a service's reply. The largest replies the
  // services send are pictures of well under a MiB and JSON of some KiB: 8 MiB leaves room
  // to spare. A whole exchange may take five of the usual 60-second idle time-outs, enough
  // for a picture sent over a slow link.
  static constexpr ReplyLimits standard() { return {std::int64_t{8} << 20, 300}; }
};

}  // namespace ns
