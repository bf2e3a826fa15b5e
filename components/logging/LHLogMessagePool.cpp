#include "logging/LHLogMessagePool.h"

#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "dispatch/Mutex.h"

// Aligned so that the hub entry and the start of the message share a cache line.
struct alignas(64) LHLogMessagePool::Envelope {
  LHHubEntry entry;
  LHLogMessage message{std::string(), 0, 0, 0, nullptr, nullptr, 0};
};

namespace {

// Spent envelopes move between a thread's own cache and the process-wide list in groups,
// so that the list's lock is taken once per group.
constexpr std::size_t kThreadCache = 64;
constexpr std::size_t kGroup = 32;
// Beyond this many spent envelopes process-wide the surplus is freed: a burst does not
// keep its memory for ever.
constexpr std::size_t kKeptEnvelopes = 2048;
// A text longer than this gives its storage back instead of keeping it for the next call.
constexpr std::size_t kKeptTextCapacity = 1024;

struct SpentList {
  dispatch::Mutex lock;
  std::vector<void*> envelopes GUARDED_BY(lock);
};

SpentList& spentList() {
  // Never destroyed: messages may be let go of during static destruction.
  static SpentList* list = [] {
    auto* l = new SpentList();
    dispatch::MutexLock guard(l->lock);
    l->envelopes.reserve(kKeptEnvelopes);
    return l;
  }();
  return *list;
}

// Per thread: spent envelopes, and one spare control block of a message's shared pointer.
// Reusing a message lets go of its previous control block right after the new one is
// made, so one spare per thread spares that allocation.
struct ThreadState {
  void* envelopes[kThreadCache] = {};
  std::size_t count = 0;
  void* spareBlock = nullptr;
  std::size_t spareSize = 0;
  ~ThreadState();
};

// Set once the calling thread's state is gone (at thread exit): later calls on that thread
// use the shared list and the heap directly.
thread_local bool threadStateGone = false;

ThreadState* threadState() {
  if (threadStateGone) return nullptr;
  thread_local ThreadState state;
  return &state;
}

void* takeSpareBlock(std::size_t size) {
  ThreadState* state = threadState();
  if (state == nullptr || state->spareBlock == nullptr || state->spareSize != size) return nullptr;
  void* block = state->spareBlock;
  state->spareBlock = nullptr;
  return block;
}

bool keepSpareBlock(void* block, std::size_t size) {
  ThreadState* state = threadState();
  if (state == nullptr || state->spareBlock != nullptr) return false;
  state->spareBlock = block;
  state->spareSize = size;
  return true;
}

// The allocator of a pooled message's control block; it notes where the block is.
template <class T>
struct SpareAllocator {
  using value_type = T;
  explicit SpareAllocator(const void** where) : where(where) {}
  template <class U>
  SpareAllocator(const SpareAllocator<U>& other) : where(other.where) {}
  T* allocate(std::size_t n) {
    void* block = n == 1 ? takeSpareBlock(sizeof(T)) : nullptr;
    if (block == nullptr) block = ::operator new(n * sizeof(T));
    *where = block;
    return static_cast<T*>(block);
  }
  void deallocate(T* p, std::size_t n) {
    if (n == 1 && keepSpareBlock(p, sizeof(T))) return;
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const SpareAllocator<U>&) const {
    return true;
  }
  const void** where;
};

}  // namespace

struct LHLogMessagePool::Recycle {
  Envelope* envelope;
  void operator()(const LHLogMessage*) const { giveBack(envelope); }
};

namespace {

ThreadState::~ThreadState() {
  threadStateGone = true;
  // Everything goes to the shared list: this moves envelopes and makes none, so the list
  // stays within the envelopes ever in use at once; giveBack() trims it.
  {
    SpentList& list = spentList();
    dispatch::MutexLock guard(list.lock);
    list.envelopes.insert(list.envelopes.end(), envelopes, envelopes + count);
  }
  count = 0;
  ::operator delete(spareBlock);
}

}  // namespace

LHLogMessagePool::Envelope* LHLogMessagePool::acquire() {
  ThreadState* state = threadState();
  if (state == nullptr || state->count == 0) {
    SpentList& list = spentList();
    dispatch::MutexLock guard(list.lock);
    if (state == nullptr) {
      if (list.envelopes.empty()) return new Envelope();
      void* envelope = list.envelopes.back();
      list.envelopes.pop_back();
      return static_cast<Envelope*>(envelope);
    }
    while (state->count < kGroup && !list.envelopes.empty()) {
      state->envelopes[state->count++] = list.envelopes.back();
      list.envelopes.pop_back();
    }
    if (state->count == 0) return new Envelope();
  }
  auto* envelope = static_cast<Envelope*>(state->envelopes[--state->count]);
  // The hub touched the next ones last: while this one is filled, the one after next is
  // fetched (for writing up to the message's time and source position, the lines a call
  // always writes; the rest is mostly only read), and so is the text storage of the next
  // one, whose envelope was fetched the time before.
  if (state->count > 0) {
    const auto* next = static_cast<const Envelope*>(state->envelopes[state->count - 1]);
    __builtin_prefetch(next->message.logMsg_.data(), 1);
  }
  if (state->count > 1) {
    const auto* after = static_cast<const Envelope*>(state->envelopes[state->count - 2]);
    const char* bytes = reinterpret_cast<const char*>(after);
    const char* written = reinterpret_cast<const char*>(&after->message.machThreadID_ + 1);
    const char* end = bytes + sizeof(Envelope);
    for (; bytes < written; bytes += 64) __builtin_prefetch(bytes, 1);
    for (; bytes < end; bytes += 64) __builtin_prefetch(bytes);
  }
  return envelope;
}

void LHLogMessagePool::giveBack(Envelope* envelope) {
  LHLogMessage& message = envelope->message;
  // What the message refers to goes now, not when the envelope is next used.
  if (!message.tag_.isNull()) message.tag_ = ns::Value();
  if (message.logMsg_.capacity() > kKeptTextCapacity) std::string().swap(message.logMsg_);
  if (message.threadName_.capacity() > kKeptTextCapacity) std::string().swap(message.threadName_);
  if (message.queueLabel_.capacity() > kKeptTextCapacity) std::string().swap(message.queueLabel_);

  ThreadState* state = threadState();
  if (state != nullptr && state->count < kThreadCache) {
    state->envelopes[state->count++] = envelope;
    return;
  }
  std::vector<void*> surplus;
  {
    SpentList& list = spentList();
    dispatch::MutexLock guard(list.lock);
    list.envelopes.push_back(envelope);
    if (state != nullptr) {
      for (std::size_t i = 0; i < kGroup; ++i) list.envelopes.push_back(state->envelopes[--state->count]);
    }
    while (list.envelopes.size() > kKeptEnvelopes) {
      surplus.push_back(list.envelopes.back());
      list.envelopes.pop_back();
    }
  }
  for (void* spent : surplus) delete static_cast<Envelope*>(spent);
}

LHHubEntry* LHLogMessagePool::make(int level, int flag, int context, const char* file, const char* function, int line,
                                   const ns::Value& tag, const char* format, std::span<const ns::FormatArg> args) {
  Envelope* envelope = acquire();
  LHLogMessage& message = envelope->message;
  // The message's previous shared count is looked at and let go of when the new one is
  // made; the hub touched it last, so it is fetched while the text is formatted.
  if (envelope->entry.sharedCount != nullptr) __builtin_prefetch(envelope->entry.sharedCount, 1);
  try {
    ns::vformat(message.logMsg_, format, args);
    message.reuse(level, flag, context, file, function, line, tag);
  } catch (...) {
    giveBack(envelope);
    throw;
  }
  LHHubEntry& entry = envelope->entry;
  entry.next.store(nullptr, std::memory_order_relaxed);
  entry.slotted = false;
  entry.pooled = true;
  // Should making the pointer fail, it gives the envelope back itself.
  entry.message = std::shared_ptr<const LHLogMessage>(&message, Recycle{envelope},
                                                      SpareAllocator<LHLogMessage>(&entry.sharedCount));
  return &entry;
}

void LHLogMessagePool::retire(LHHubEntry* entry) {
  if (entry == nullptr) return;
  if (!entry->pooled) {
    delete entry;
    return;
  }
  // The envelope may go back to the pool as this reference goes.
  std::shared_ptr<const LHLogMessage> message = std::move(entry->message);
}
