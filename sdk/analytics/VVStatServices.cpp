/*
 * Hands the record store a table of callbacks, through which it reaches the imprint reader, crash
 * handlers, envelope builder and upload worker, then opens the journal. The scheduler goes in
 * last, on the main thread, and the caller waits until that is done.
 */
#include "analytics/VVStatServices.h"

#include "analytics/VVANWorker.h"
#include "analytics/VVStatCrash.h"
#include "analytics/VVStatEnvelope.h"
#include "analytics/VVStatInternal.h"
#include "analytics/VVStatJob.h"
#include "analytics/VVStatThrift.h"
#include "ns/RunLoop.h"

void VVStatInstallServices() {
  VVStatInternal::Services services;
  services.imprintValue = &VVStatThrift::imprintPropertyValueWithKey;
  services.installCrashHandlers = &VVStatCrash::install;
  services.makeEnvelopeData = [] { return VVStatEnvelope::sharedInstance().makeEnvelopeData(); };
  services.makeWorker = [](std::vector<std::string> paths) -> std::shared_ptr<ns::Operation> {
    return VVANWorker::create(std::move(paths));
  };
  VVStatInternal::setServices(std::move(services));
  VVStatCrash::openJournal();
  // False only once the main thread has ended, which no caller outlives.
  (void)ns::RunLoop::main().performAndWait([] { VVStatJob::installScheduler(); });
}
