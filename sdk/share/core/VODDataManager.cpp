/*
 * Turns each service request into a job and sends the jobs one at a time. The request methods only
 * pack their parameters and pass an action number to doActionWithType(), which has the factory
 * build the job, queues it and starts it if nothing is ahead of it.
 */
#include "share/core/VODDataManager.h"

#include "common/VVSocialUtils.h"
#include "dispatch/MainThreadChecker.h"
#include "ns/StringUtils.h"
#include "share/core/VODDataManagerSet.h"
#include "share/core/VVSocialJob.h"
#include "share/core/VVSocialJobFactory.h"

namespace {

constexpr std::int32_t kActionBar = 3;
constexpr std::int32_t kActionOpAnalytics = 18;
constexpr std::int32_t kActionAppInfoUpload = 19;

}  // namespace

VODDataManager::VODDataManager() : responseEntity_(std::make_shared<VVSocialResponseEntity>()) {}

VODDataManager::~VODDataManager() = default;

std::shared_ptr<VODDataManager> VODDataManager::currentDataManager() {
  const auto set = VODDataManagerSet::shareInstance();
  if (auto manager = set->dataManager()) return manager;
  // This call also creates the manager when it is new, so the set is asked a second time.
  set->setDataManagerWithHash("VVSocialDefault");
  return set->dataManager();
}

std::shared_ptr<VODDataManager> VODDataManager::getDataManager(const std::string& identifier) {
  return VODDataManagerSet::shareInstance()->getDataManager(identifier);
}

// Needs a manager owned by a shared_ptr, because shared_from_this() throws otherwise.
void VODDataManager::doActionWithType(std::int32_t action, const ns::Dictionary& parameters,
                                      VVSocialResponseCompletion completion) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // A delegate already in place is kept; the link is weak, so a manager may become its own
  // delegate without keeping itself alive.
  if (auto current = currentDataManager(); current && !current->netWorkDelegate())
    current->setNetWorkDelegate(shared_from_this());
  std::string refusal;
  // The completion is passed without a move because the refusal path below still needs it.
  auto job = VVSocialJobFactory::sharedInstance().createSocialJob(action, parameters, completion, &refusal);
  if (!job) {
    VVSocialJob::reportNotSent(action, std::move(completion), refusal);
    return;
  }
  // The job answers to the queue it waits in.
  job->setDataManager(shared_from_this());
  // Has to be read before the push, after which the queue is never empty. With one job in flight,
  // a second one only waits.
  const bool idle = actionArray_.empty();
  actionArray_.push_back(job);
  if (idle) job->makeResquest();
}

// Both "a%20b" and "a b" are sent as "a b"; an identifier with a malformed escape, such as "100%",
// is used unchanged.
void VODDataManager::requestBarInfo(VVSocialResponseCompletion completion) {
  // The request escapes the descriptor; an identifier given escaped is the same item.
  const std::string descriptor = ns::removingPercentEncoding(identifier()).value_or(identifier());
  VVSocialUtils::outLog("encodeDescriptor is %@", descriptor);
  ns::Dictionary parameters{{"descriptor", ns::Value(descriptor)}};
  if (title()) parameters.set("title", *title());
  doActionWithType(kActionBar, parameters, std::move(completion));
}

void VODDataManager::postOpAnalyticsWithDictionary(const ns::Dictionary& dictionary,
                                                   VVSocialResponseCompletion completion) {
  doActionWithType(kActionOpAnalytics, {{"opDic", ns::Value(dictionary)}}, std::move(completion));
}

void VODDataManager::postAppInfo(const ns::Dictionary& appInfo, VVSocialResponseCompletion completion) {
  doActionWithType(kActionAppInfoUpload, {{"appInfo", ns::Value(appInfo)}}, std::move(completion));
}
