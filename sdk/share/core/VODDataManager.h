#pragma once

// The share service's side of one content identifier: its bar entity (counters, keys and
// content), its title, the comment and share being posted, the last result, and the queue
// of service jobs it sends one at a time. Each identifier has one manager, kept by
// VODDataManagerSet.
//
// This is the interface the rest of the SDK uses; the set installed in VODDataManagerSet
// provides the managers. Main thread only; completions run on the main thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Value.h"
#include "share/core/VODBarEntity.h"
#include "share/core/VODCommentEntity.h"
#include "share/core/VODNetworkDelegate.h"
#include "share/core/VVSSNSEntity.h"
#include "share/core/VVSocialDataDelegate.h"
#include "share/core/VVSocialResponseEntity.h"
#include "share/core/VVSocialUrlResource.h"

class VVSocialJob;

// In the requests below an image is a ui::Image object, image bytes or null, and a location
// an object or null.
class VODDataManager : public VODNetworkDelegate, public std::enable_shared_from_this<VODDataManager> {
public:
  VODDataManager();
  ~VODDataManager() override;

  // The current identifier's manager; when there is none, "VVSocialDefault" becomes
  // current (its manager made when new) and that one is answered.
  static std::shared_ptr<VODDataManager> currentDataManager();
  // The set's getDataManager: the identifier becomes current; null when it has no manager.
  static std::shared_ptr<VODDataManager> getDataManager(const std::string& identifier);

  virtual const std::string& identifier() const = 0;
  // Sent with the bar request.
  virtual const std::optional<std::string>& title() const = 0;
  virtual void setTitle(std::optional<std::string> title) = 0;
  // Reading makes an empty entity when the manager has none.
  virtual VODBarEntityPtr barEntity() = 0;
  virtual void setBarEntity(VODBarEntityPtr entity) = 0;

  // The comment being posted.
  const VODCommentEntityPtr& currentComment() const { return currentComment_; }
  void setCurrentComment(VODCommentEntityPtr comment) { currentComment_ = std::move(comment); }
  // The share being posted.
  const VVSSNSEntityPtr& snsEntity() const { return snsEntity_; }
  void setSnsEntity(VVSSNSEntityPtr entity) { snsEntity_ = std::move(entity); }
  // The last result; one exists from the start.
  const VVSocialResponseEntityPtr& responseEntity() const { return responseEntity_; }
  void setResponseEntity(VVSocialResponseEntityPtr response) { responseEntity_ = std::move(response); }
  // Told of every finished job (held weakly).
  std::shared_ptr<VODNetworkDelegate> netWorkDelegate() const { return netWorkDelegate_.lock(); }
  virtual void setNetWorkDelegate(const std::shared_ptr<VODNetworkDelegate>& delegate) { netWorkDelegate_ = delegate; }

  // The job queue: its first job is the one in flight.
  std::deque<std::shared_ptr<VVSocialJob>>& actionArray() { return actionArray_; }

  // Queues a service action; it is sent at once when nothing else is queued, and the
  // completion (which may be empty) receives its result. A request that cannot be made (no
  // application key, an id it needs is missing, an unknown action) is not sent: the
  // completion receives code 510 with the reason.
  void doActionWithType(std::int32_t action, const ns::Dictionary& parameters,
                        VVSocialResponseCompletion completion = {});

  // The item's counters, entity key and the service's user id (service action 3, with the
  // identifier as descriptor and the title when there is one).
  virtual void requestBarInfo(VVSocialResponseCompletion completion);
  // The operation counters (service action 18, the dictionary as its "opDic").
  virtual void postOpAnalyticsWithDictionary(const ns::Dictionary& dictionary, VVSocialResponseCompletion completion);
  // The application's own information (service action 19, the dictionary as its "appInfo").
  virtual void postAppInfo(const ns::Dictionary& appInfo, VVSocialResponseCompletion completion);

  // Kept for the data service's counter request; the manager never calls it.
  virtual const VVSocialResponseCompletion& completion() const = 0;
  virtual void setCompletion(VVSocialResponseCompletion completion) = 0;
  // Told of every response (held weakly).
  virtual std::shared_ptr<VVSocialDataDelegate> socialDelegate() const = 0;
  virtual void setSocialDelegate(const std::shared_ptr<VVSocialDataDelegate>& delegate) = 0;

  // A like, or taking it back (service action 1).
  virtual void requestAddlikeOrDislike(bool like, VVSocialResponseCompletion completion) = 0;
  // The comments posted before `lastCommentTime` (milliseconds; service action 2).
  virtual void requestCommentList(std::int64_t lastCommentTime, VVSocialResponseCompletion completion) = 0;
  // A comment shared to no platform (service action 0).
  virtual void postCommentForDeveloperWithContent(const std::optional<std::string>& content,
                                                  VVSocialResponseCompletion completion) = 0;
  // A comment shared to the platforms of `usids` (platform name -> the user's id there).
  virtual void postCommentWithContent(const std::optional<std::string>& content, const ns::Value& image,
                                      const std::optional<std::string>& templateText, const ns::Value& location,
                                      const ns::Dictionary& usids, VVSocialResponseCompletion completion) = 0;
  // The share service's share to the platforms (service action 5); `from` is the source
  // operation.
  virtual void postSNSWithTypes(const std::vector<std::string>& platformNames,
                                const std::optional<std::string>& content, const ns::Value& image,
                                const ns::Value& location, const VVSocialUrlResourcePtr& urlResource,
                                VVSocialResponseCompletion completion, const std::optional<std::string>& from) = 0;
  // The inverse-flow address of a web address for a platform (service action 20).
  virtual void getInverseFlowsWithPlatForm(const std::optional<std::string>& platformName,
                                           const std::optional<std::string>& webUrl,
                                           VVSocialResponseCompletion completion) = 0;
  // Drops the jobs not yet sent; each one's completion receives code 5052. The job in
  // flight is not cancelled: its caller gets the service's reply.
  virtual void cancelAllJobs() = 0;

private:
  VODCommentEntityPtr currentComment_;
  VVSSNSEntityPtr snsEntity_;
  VVSocialResponseEntityPtr responseEntity_;
  std::weak_ptr<VODNetworkDelegate> netWorkDelegate_;
  std::deque<std::shared_ptr<VVSocialJob>> actionArray_;
};

using VODDataManagerPtr = std::shared_ptr<VODDataManager>;
