#pragma once

// The kernel's view of the network through route netlink: interfaces, their addresses and
// the main routing table, read as one dump, and a socket that hears of every change.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "sc/NetworkState.h"

namespace sc::netlink {

struct ParseResult {
  bool ok = true;     // false: a message was cut short, or the kernel answered with an error
  bool done = false;  // the end-of-dump message was seen
};

// Adds what a run of route-netlink messages says to state: links (replacing one with the
// same index), addresses of known links, and unicast or unreachable routes of the main
// table. Anything else is skipped. Bytes of any alignment are read safely.
ParseResult parse(const std::uint8_t* data, std::size_t length, NetworkState& state);

// The system's interfaces, addresses and main routing table; nullopt when route netlink
// cannot be used here.
std::optional<NetworkState> readSystemState();

// A non-blocking, close-on-exec route-netlink socket that receives a message for every
// change of a link, an address or a route; -1 when it cannot be opened. The messages only
// say that something changed: readers take a fresh dump.
int openChangeSocket();

}  // namespace sc::netlink
