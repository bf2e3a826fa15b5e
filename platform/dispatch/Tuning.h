#pragma once

// The dispatch layer's timing constants in one table, each with the benchmark row of
// scripts/bench.sh (bench/dispatch.cpp, bench/websocket.cpp, bench/httpserver.sh,
// bench/urlloading.cpp) or the test it was tuned on, and the switch that turns the scheduling
// aids off.
//
// The aids only save wake-ups and hand-overs between threads: workers spinning for the next
// job, serial drains lingering for the next item, a job's last act leaving what it submits to
// its own worker, and the reactor handing its descriptor set to the threads that poll it (with
// its stall passes). DISPATCH_PLAIN_SCHEDULING=1 in the
// environment turns them all off for the process, so that a suspected scheduling fault can be
// bisected in one run: whatever still fails with it is not theirs. The pool's watcher is no
// aid (it keeps blocked jobs from stalling the pool) and stays on.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace dispatch::detail {

// False when DISPATCH_PLAIN_SCHEDULING is set (read once, at the first call).
bool schedulingAids() noexcept;

// ---- pool (Pool.cpp) ----

// How long a worker that ran out of jobs looks for the next one before it sleeps, with
// pauses only: about what going to sleep and being woken would cost the two threads. A
// longer spin burns the processor it saves on a quiet machine, and on a busy one holds a
// processor that the thread about to post the job may be waiting for: spins that find
// nothing shorten the next ones, down to none (SpinBudget), and a worker does not spin at
// all on the processor where the thread that posted the last job was seen.
// Tuned on: "global queue, 10,000 closures" and "WebSocket echo, 1 KiB".
constexpr auto kPoolSpinFor = std::chrono::microseconds(5);
// Jobs form a stream when the two latest arrived at most this far apart and the later one is
// no older than that. Tuned on: "WebSocket echo, 1 KiB", "URL session sequential GETs".
constexpr std::int64_t kPoolStreamGapNs = 200'000;
// How often the watcher looks at the workers while jobs wait for one; how many looks in a
// row a worker must take no job nor drain group before it counts as stalled when the kernel
// says it is off its processor (kStuckLooks: one look may catch a moment's wait for a lock,
// which under a burst of jobs on a crowded machine would lend workers that only add to the
// crowd); and how many, while the pool takes no job at all, when it is on its processor all
// the same (a long computation, a wait that spins). Short enough that a timer or an operation
// queue's next operation waits milliseconds behind blocked jobs; the watcher only runs while
// jobs wait, so a process at rest never sees it. Tuned on: the pool's table of blocked jobs
// (ns_concurrency, PoolBlockingConcurrency) on one and two cores, a burst of 100,000 empty
// jobs after jobs that slept (no more switches a job than without the watcher), and the
// window at rest (bench/window_rest.sh: no wake-up of the pool's own).
constexpr auto kWatchEvery = std::chrono::milliseconds(5);
constexpr unsigned kStuckLooks = 2;
constexpr unsigned kLongJobLooks = 10;
static_assert(kStuckLooks <= kLongJobLooks);
// A worker beyond the core count leaves after this long without a job. Tuned on: the window
// at rest (no worker wakes at rest but those about to leave).
constexpr auto kSpareWorkerLeavesAfter = std::chrono::seconds(5);

// ---- spinning (Internal.h) ----

// Two looks at the clock of a spin, a few dozen pauses apart, this far apart or more: the
// spinning thread was descheduled between them. Tuned on: the serial queue rows with shared
// cores.
constexpr std::chrono::microseconds kSpinDescheduled{50};

// ---- serial queues (Queue.cpp) ----

// A drain takes every waiting item at once (one lock per group), and hands the target back
// after kDrainLimit items so that one busy queue cannot monopolise a worker.
constexpr std::size_t kDrainLimit = 1024;
// A drain that found more items after its first group is serving a stream: before it gives
// the queue up it spins at most this long for the next item, about what handing the queue
// to a worker again costs (a thread wake-up on each side). No longer: past it, the submitter
// has likely lost its processor, and the worker that gives the queue up sleeps until the
// next item wakes it. Spins that find nothing shorten the next ones (SpinBudget): on a
// crowded machine the submitter rarely has a processor, and the drain then sleeps at once;
// nor does it spin while the submitter was last seen on its own processor.
// Tuned on: "serial queue, 10,000 closures in a loop", "serial queue, one closure at a time".
constexpr auto kDrainLinger = std::chrono::microseconds(5);
// An item that arrives this soon after the drain ran out is part of a tight stream (a thread
// submitting in a loop, not a reply to what the drain did): the drain pauses this long before
// taking it, so that it takes a group. Tuned on: "serial queue, 10,000 closures in a loop".
constexpr auto kDrainStreamGap = std::chrono::nanoseconds(300);
constexpr auto kDrainGroupPause = std::chrono::nanoseconds(500);
// A drain that finds the next items waiting as it ends a group of fewer than this pauses as
// long before it takes them. Tuned on: "serial queue, 10,000 closures in a loop".
constexpr std::size_t kDrainSmallGroup = 32;
// A drain on a pool worker that has run this many items keeps the reactor's descriptor set
// for the rest of it (reactorKeepSetBegin). Tuned on: "local server, 1 KiB, 640 connections".
constexpr std::size_t kKeepSetAfterItems = 64;

// ---- reactor (Reactor.cpp) ----

// How long pollers may go without polling before the reactor hands on the set's ready events
// itself (each such period), and how long before it takes the set back. Tuned on: "local
// server, 640 connections" and "WebSocket echo, 1 KiB", shared cores.
constexpr std::int64_t kPollerStallNs = 500'000;
constexpr std::int64_t kStallPassNs = 20'000'000;
// A reactor thread running what the set's events posted, with the set handed over to it,
// takes the set's events between the items at least this often; it looks at the clock once
// every kKeeperLookStride items while they take under kKeeperPollNs / it. Tuned on: "local
// server, 1 KiB, 64 connections".
constexpr std::int64_t kKeeperPollNs = 100'000;
constexpr std::uint32_t kKeeperLookStride = 16;
// An event this soon after the end of the last job a reactor thread ran marks a stream (a
// client answering at once). Tuned on: "WebSocket echo, 1 KiB".
constexpr std::int64_t kReactorStreamGapNs = 200'000;
// How long a reactor thread following a stream waits for its next event on the descriptor
// set itself (as a poller: the other thread is not woken for it) before it goes back to
// watching everything, while the set is not handed over (with it, the stall timer ends the
// wait). Below kPollerStallNs, so that the other thread does not take the set back from a
// poller that is only waiting. Tuned on: "WebSocket echo, 1 KiB", "URL session sequential GETs".
constexpr std::int64_t kReactorStreamWaitNs = 200'000;
static_assert(kReactorStreamWaitNs < kPollerStallNs);

}  // namespace dispatch::detail
