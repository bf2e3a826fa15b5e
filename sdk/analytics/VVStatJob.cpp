#include "analytics/VVStatJob.h"

#include "dispatch/Check.h"
#include "dispatch/Queue.h"

namespace {

// Installed and called on the main thread only.
VVStatJob::Gate& gate() {
  static auto* instance = new VVStatJob::Gate;
  return *instance;
}

}  // namespace

VVStatJob& VVStatJob::sharedInstance() {
  static auto* instance = new VVStatJob;
  return *instance;
}

void VVStatJob::preparePerformJob(std::int32_t trigger) {
  DCHECK(dispatch::isMainThread());
  if (gate()) gate()(trigger);
}

void VVStatJob::setGate(Gate newGate) {
  DCHECK(dispatch::isMainThread());
  gate() = std::move(newGate);
}
