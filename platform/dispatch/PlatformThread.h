#pragma once

// Every thread the platform makes (queue workers, the reactor, run-loop threads, the URL
// loader) starts through startThread: it gets an alternate signal stack, so that a crash
// handler still runs when the thread overflowed its own stack, and an exception escaping its
// body is uncaught (dispatch/Uncaught.h).

#include <functional>
#include <string_view>

namespace dispatch {

// The cores the process may run on: those of its main thread's affinity mask, fewer when
// a CPU quota of the process's control group (cgroup v2 cpu.max, or v1 cfs quota and
// period) allows less time than that, rounded up; at least 1. Pools size themselves from it:
// under `taskset -c 4-7` or in a container limited to two CPUs, the machine's core count
// would start workers that only take turns on the same cores.
unsigned usableCores() noexcept;

namespace detail {
// The cores a quota allows, rounded up, from a cpu.max line ("200000 100000", "max 100000");
// 0 when it sets no limit or cannot be read.
unsigned coresForQuota(std::string_view cpuMax) noexcept;
}  // namespace detail

// Starts a detached thread running `body`. `owner` names it in the escaped-exception line.
void startThread(const char* owner, std::function<void()> body);

// Gives the calling thread an alternate signal stack unless it already has one (the
// sanitizers give their threads one); the stack is freed when the thread ends. For threads
// the platform did not start, such as the main thread. Any thread, any number of times.
void ensureAlternateSignalStack() noexcept;

// Holds SIGPIPE back on the calling thread for the rest of its life, so that a write to a
// peer that has gone fails with EPIPE instead of ending the process. The queue workers and
// the reactor do this when they start.
void blockSigpipeOnThisThread() noexcept;
// Whether blockSigpipeOnThisThread ran on the calling thread: code writing to sockets there
// needs no guard of its own around a call that may raise SIGPIPE.
bool sigpipeBlockedOnThisThread() noexcept;

}  // namespace dispatch
