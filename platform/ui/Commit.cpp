#include "ui/Commit.h"

#include "dispatch/MainThreadChecker.h"
#include "ns/RunLoop.h"

namespace ui::detail {

// Defined with the windows (Window.cpp), which know what to lay out and redraw.
void performCommit();

namespace {
bool queued = false;  // main thread only
std::function<void()>& screenUpdateHandler() {
  static auto* handler = new std::function<void()>();
  return *handler;
}
}  // namespace

void setScreenUpdateHandler(std::function<void()> handler) { screenUpdateHandler() = std::move(handler); }

void notifyScreenUpdate() {
  if (auto& h = screenUpdateHandler()) h();
}

void setNeedsCommit() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (queued) return;
  queued = true;
  ns::RunLoop::main().perform([] {
    if (!queued) return;
    queued = false;
    performCommit();
  });
}

void commitNow() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  queued = false;
  performCommit();
}

}  // namespace ui::detail
