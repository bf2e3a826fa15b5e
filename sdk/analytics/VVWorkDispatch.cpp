/*
 * Wraps a request in a shared event and queues a block on the main run loop that later hands it to
 * VVStatInternal.
 */
#include "analytics/VVWorkDispatch.h"

#include "analytics/VVStatInternal.h"
#include "dispatch/MainThreadChecker.h"
#include "dispatch/Queue.h"
#include "ns/RunLoop.h"

VVWorkDispatch& VVWorkDispatch::sharedInstance() {
  // Never deleted, so the pointer captured by queued blocks stays valid until the process ends.
  static auto* instance = new VVWorkDispatch;
  return *instance;
}

void VVWorkDispatch::sendEvent(const ns::Value& object, std::int32_t type) {
  auto event = std::make_shared<VVDispatchEvent>(static_cast<std::int16_t>(type), object);
  VVWorkDispatch& dispatcher = sharedInstance();
  // Held only while the event is queued, not while it is carried out.
  dispatch::MutexLock lock(dispatcher.mutex_);
  dispatcher.dispatchEvent(std::move(event));
}

void VVWorkDispatch::dispatchEvent(std::shared_ptr<VVDispatchEvent> event) {
  ns::RunLoop::main().perform([this, event = std::move(event)] { workWithEvent(*event); });
}

void VVWorkDispatch::workWithEvent(const VVDispatchEvent& event) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  VVStatInternal::sharedInstance().workEvent(event);
}
