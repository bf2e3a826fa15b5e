#include "dispatch/PlatformThread.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <thread>

#include "dispatch/Uncaught.h"

namespace dispatch {

namespace {

// A crash handler walks the stack and writes a journal entry from here; the sanitizers'
// instrumented code needs more than the C library's minimum.
constexpr std::size_t kAlternateStackSize = 64 * 1024;

// The stack this thread mapped for itself, unmapped when the thread ends (and only when it
// is still the one in use: a runtime that replaced it owns the replacement).
struct AlternateStack {
  void* mapping = nullptr;
  std::size_t length = 0;
  void* stack = nullptr;

  ~AlternateStack() {
    if (!mapping) return;
    stack_t current{};
    // Unknown state: leaking the mapping is safer than unmapping a stack in use.
    if (::sigaltstack(nullptr, &current) != 0) return;
    if (current.ss_sp == stack && !(current.ss_flags & SS_DISABLE)) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      if (::sigaltstack(&off, nullptr) != 0) return;
    }
    ::munmap(mapping, length);
  }
};

thread_local AlternateStack alternateStack;
thread_local bool sigpipeBlocked = false;

}  // namespace

void ensureAlternateSignalStack() noexcept {
  if (alternateStack.mapping) return;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0) return;
  if (!(current.ss_flags & SS_DISABLE) && current.ss_size >= kAlternateStackSize / 2) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // A guard page below the stack: a handler that overruns it faults instead of writing
  // into whatever lies beneath.
  const std::size_t length = kAlternateStackSize + page;
  void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return;
  ::mprotect(mapping, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = kAlternateStackSize;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapping, length);
    return;
  }
  alternateStack.mapping = mapping;
  alternateStack.length = length;
  alternateStack.stack = stack.ss_sp;
}

void blockSigpipeOnThisThread() noexcept {
  if (sigpipeBlocked) return;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigpipeBlocked = ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
}

bool sigpipeBlockedOnThisThread() noexcept { return sigpipeBlocked; }

void startThread(const char* owner, std::function<void()> body) {
  std::thread([owner, body = std::move(body)] {
    ensureAlternateSignalStack();
    try {
      body();
    } catch (...) {
      exceptionEscaped(owner, "a thread body");
    }
  }).detach();
}

}  // namespace dispatch
