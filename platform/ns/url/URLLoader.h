#pragma once

// The URL-loading engine, internal to ns: callers use URLSession, URLConnection and the
// synchronous load, which sit on it.
//
// One engine drives libcurl's multi interface. Its state (every libcurl handle, every
// transfer) is guarded by one engine lock, held by one thread at a time:
//  - the loader thread, which waits on one epoll set for the sockets libcurl asks about, on
//    a kernel timer set for the engine's next turn (libcurl's own timers, in real time as
//    libcurl measures it, and the loads' deadlines) and on a wake-up descriptor. It sleeps
//    there, never polling: an answer is a server's turn-around away.
//    When a turn finishes a load whose client's queue is idle, the loader thread may run
//    the client's code itself right after the turn (afterTurn): a stand-by thread, woken by
//    a kernel timer if that code runs longer than a millisecond while the engine has
//    transfers running, then serves the engine until the loader thread is back, so
//    the engine never waits on a client;
//  - or a thread that posts work while the engine is free: it runs that work itself, at
//    once, so a request goes out or an answer takes effect without a hand-over to the
//    loader thread (each hand-over costs a thread wake-up, the dearest part of a small
//    request). Work posted while the engine is held runs before its holder lets go.
// No thread waits per request. The engine never runs a caller's code (delegates,
// closures): loads hand their events to clients, which deliver them on their own queues.
//
// A Pool's connections are one libcurl multi handle, that is one set of kept-alive
// connections. A pool made on its own has its own; a pool made sharing another's uses that
// one's (sessions of equal configuration share, so a session made per request still finds its
// connection open). Whoever shares connections shares the trust decisions made for them, so
// only pools whose trust is decided alike may share. Transfers of one pool (not of its
// connections) to one host and port run at most `maxPerHost` at a time; the others wait in
// order, with their idle clocks stopped.
//
// Deadlines (idle and whole-load time-outs) follow the process clock (ns::Clock), so a test
// drives them with the manual clock: the loader subscribes to clock changes and checks the
// deadlines again after each one.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/Queue.h"
#include "ns/Clock.h"
#include "ns/InlineFunction.h"

namespace ns::loading {

class Pool;

// What the loader needs of a transfer (a Load implements it). Every member is called with
// the engine held.
class Transfer {
public:
  virtual ~Transfer() = default;
  // The libcurl easy handle (CURL*) to run.
  virtual void* easyHandle() = 0;
  virtual const std::shared_ptr<Pool>& pool() const = 0;
  // "scheme://host:port" of the transfer, for the per-host limit.
  virtual const std::string& hostKey() const = 0;
  // The transfer got its turn: its handle is in the multi now.
  virtual void transferDidStart() = 0;
  // libcurl finished the handle (removed from the multi already); result is a CURLcode.
  virtual void transferDidComplete(int result) = 0;
  // The process-clock instant the transfer times out at, or nullopt while it may not.
  virtual std::optional<Clock::time_point> deadline() const = 0;
  virtual void deadlineDidPass() = 0;
};

class Pool {
public:
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A new pool with connections of its own; the libcurl handle is made, by the pool's first
  // transfer, and freed with the engine held.
  static std::shared_ptr<Pool> make(long maxPerHost);
  // A new pool, with limits of its own, on the connections of `connectionsOf`, which must
  // have the same per-host limit (it sizes the connections kept).
  static std::shared_ptr<Pool> sharing(const Pool& connectionsOf);
  // The pool of loads without a session (connections and synchronous loads).
  static const std::shared_ptr<Pool>& shared();

  long maxPerHost() const { return maxPerHost_; }
  bool sharesConnectionsWith(const Pool& other) const { return state_ == other.state_; }

  struct State;
  struct Limits;

private:
  friend class Loader;
  Pool(long maxPerHost, std::shared_ptr<State> state);
  long maxPerHost_;
  std::shared_ptr<State> state_;  // freed, with the engine held, after the last pool on it
  Limits* limits_;                // owned; freed with the engine held
};

class Loader {
public:
  // Work handed to the engine; closures of a few pointers are kept without an allocation.
  using Work = util::InlineFunction<void()>;
  using AfterTurnWork = util::InlineFunction<void(bool here)>;

  static Loader& shared();

  // Runs fn with the engine held, after the work posted before it (FIFO): on this thread
  // when the engine is free and no transfer runs (or the loader thread is away in a
  // client's code), else on the holder's or the loader thread. Never blocks for long: a
  // caller holding a lock that engine work may need (a client's) must not post.
  void post(Work fn);
  // Whether the calling thread holds the engine.
  bool isCurrent() const;
  // Engine held: runs fn once the engine has no more work at hand, before it is let go.
  // Clients gather the events of one turn this way and hand them on together.
  void atTurnEnd(Work fn);
  // Engine held: on the loader thread, in a turn of its own, keeps fn for right after the
  // engine is let go and returns true; likewise on a thread whose turn the loader thread
  // waits to follow (fn then runs after the loader thread's turn); elsewhere returns false
  // (fn is dropped). fn(true)
  // may run a client's code on the loader thread itself, saving the hand-over to another
  // thread and the wake-up it costs: a stand-by thread takes over the engine should that
  // code run long (over a millisecond). Of several, one is called with true, the others
  // with false (they hand their work on as usual), so no client's code waits for another's.
  bool afterTurn(AfterTurnWork fn);
  // On the loader thread while it runs a client's code after a turn (afterTurn's fn with
  // true), or work kept this way: keeps `queue.async(fn)` for this thread to make once that
  // code has returned, before it serves the engine again, and returns true. The thread then
  // runs fn itself as an item of the queue when the queue can take it at once (no worker is
  // woken for it), else submits it. Should the thread stay away past the stand-by limit
  // (say, the code waits for that work), the stand-by thread submits what is kept. Elsewhere,
  // and once the stand-by thread serves, returns false and leaves fn as it was.
  static bool asyncAfterClientCode(const dispatch::Queue& queue, std::function<void()>& fn);

  // Engine held. start(): runs the transfer now, or queues it behind the host's
  // running transfers (transferDidStart() tells when it runs). stop(): takes it out of the
  // multi or the queue, without a completion, and gives its host slot to the next one.
  void start(const std::shared_ptr<Transfer>& transfer);
  void stop(Transfer& transfer);
  // Engine held: a libcurl easy handle (CURL*) for a transfer of the pool, and its return.
  // Handles are kept for reuse, since each holds a receive buffer that is dear to make again;
  // only within their pool, since a handle also keeps the TLS sessions it resumes, which must
  // never carry one session's trust decisions into another. A handle comes back reset, or,
  // when its transfer says `configured`, still holding the options every transfer sets alike
  // and nothing beyond those and the ones every transfer sets anew (a reset and those options
  // cost more than a small request's own work); takeEasyHandle tells which in `configured`.
  void* takeEasyHandle(Pool& pool, bool& configured);
  void giveBackEasyHandle(Pool& pool, void* easy, bool configured);
  // Engine held: resets a handle of the pool's to libcurl's defaults, but for what every
  // handle of the pool keeps (its share, and the engine's hold on its sockets).
  void resetEasyHandle(Pool& pool, void* easy);
  // Engine held: the transfer's deadline may have changed.
  void deadlineChanged(const std::shared_ptr<Transfer>& transfer);

  struct Impl;

private:
  Loader();
  Impl* impl_;
};

}  // namespace ns::loading
