#pragma once

// One request to the share service, as the job factory made it: the path, the form fields
// and how it is sent. Sending enciphers the query into one parameter "ud_get" and the
// fields into one field "ud_post" (a picture travels beside them, in the clear); the reply
// is deciphered, parsed as JSON and turned into the request's result record, which goes to
// the job's completion and then to its data manager's network delegate, after the next
// queued job of that manager has been started.
//
// A job waits in its data manager's queue (VODDataManager::actionArray) until it is first,
// is refreshed from the factory just before it is sent, and leaves the queue when it is
// answered. One that cannot be sent (an id it needs is missing, nothing to send) leaves at
// once and its completion receives code 510 with the reason; one cancelled before it was
// sent receives 5052.
//
// Main thread only: jobs are made, sent and answered there (replies arrive on the main
// queue); the request itself runs on the share networking's thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/OperationQueue.h"
#include "ns/Value.h"
#include "share/core/VVSocialResponseEntity.h"

class VODDataManager;
class VVSocialHttpClient;

enum VVSocialNetworkType : std::int32_t {
  VVSocialNetworkTypePost = 0,
  VVSocialNetworkTypeGet = 1,
  VVSocialNetworkTypeMultipartPost = 2,
  VVSocialNetworkTypeNone = 3,  // nothing is sent: the job only carries a path
};

class VVSocialJob : public std::enable_shared_from_this<VVSocialJob> {
public:
  // Bound to the shared client and to the current data manager.
  VVSocialJob();
  ~VVSocialJob();

  std::int32_t actionType() const { return actionType_; }
  void setActionType(std::int32_t action) { actionType_ = action; }
  std::int32_t networkType() const { return networkType_; }
  void setNetworkType(std::int32_t type) { networkType_ = type; }
  // Relative to the service's base address.
  const std::string& pathString() const { return pathString_; }
  void setPathString(std::string path) { pathString_ = std::move(path); }
  // The form fields; nothing for a GET.
  const std::optional<ns::Dictionary>& baseDic() const { return baseDic_; }
  void setBaseDic(std::optional<ns::Dictionary> fields) { baseDic_ = std::move(fields); }
  const ns::Dictionary& paramDic() const { return paramDic_; }
  void setParamDic(ns::Dictionary parameters) { paramDic_ = std::move(parameters); }
  const VVSocialResponseCompletion& completion() const { return completion_; }
  void setCompletion(VVSocialResponseCompletion completion) { completion_ = std::move(completion); }
  // Why the job cannot be sent as it is (a path or query value it needs is missing).
  const std::optional<std::string>& refusal() const { return refusal_; }
  void setRefusal(std::optional<std::string> reason) { refusal_ = std::move(reason); }
  // The data manager whose queue the job is in, and its identifier.
  const std::string& dataManagerHash() const { return dataManagerHash_; }
  std::shared_ptr<VODDataManager> dataManager() const { return dataManager_; }
  void setDataManager(std::shared_ptr<VODDataManager> manager);
  bool isEncry() const { return isEncry_; }
  void setIsEncry(bool encipher) { isEncry_ = encipher; }
  // The picture taken out of the fields for a multipart request: an image or image bytes.
  const ns::Value& shareImage() const { return shareImage_; }
  const std::shared_ptr<VVSocialHttpClient>& vvHttpClient() const { return vvHttpClient_; }
  const std::shared_ptr<ns::OperationQueue>& queue() const { return queue_; }

  // Enciphers and sends the request (called when the job is first in its queue).
  void makeResquest();
  // Rebuilds path, fields and network type from the factory with the values of now.
  void updateAction();
  // The text with everything after its first "?" replaced by "ud_get=" and that part's
  // cipher text (raw Base64, not escaped); unchanged without a "?" or with nothing after it.
  // Nothing when the query cannot be enciphered.
  std::optional<std::string> encryPathString(const std::string& text) const;

  void makeRequestWithMethord(const std::string& method, const std::string& path,
                              const std::optional<ns::Dictionary>& parameters);
  void makeMutilPostRequest();
  void makeGetRequest();
  void makePostRequest();

  // The raw reply body.
  void handleSuccessJson(const ns::Data& body);
  void handleFail(const ns::Error& error);
  // Takes this job out of its manager's queue and sends the next one, refreshed.
  void handleNextAction();
  // For a job taken out of its queue before it was sent: the completion and the network
  // delegate receive code 5052, on the main queue.
  void cancel();

  // A request that was not sent: the completion receives code 510 with the reason, on the
  // main queue.
  static void reportNotSent(std::int32_t action, VVSocialResponseCompletion completion, const std::string& reason);

private:
  void finishNotSent(const std::string& reason);
  // The result to the completion (once) and to the network delegate, each its own copy.
  void deliver(const VVSocialResponseEntityPtr& response);
  std::optional<std::string> requestAddress(const std::string& path) const;

  std::int32_t actionType_ = 0;
  std::int32_t networkType_ = VVSocialNetworkTypePost;
  std::string pathString_;
  std::optional<ns::Dictionary> baseDic_;
  ns::Dictionary paramDic_;
  VVSocialResponseCompletion completion_;
  std::optional<std::string> refusal_;
  std::string dataManagerHash_;
  std::shared_ptr<VODDataManager> dataManager_;
  std::shared_ptr<VVSocialHttpClient> vvHttpClient_;
  bool isEncry_ = true;
  ns::Value shareImage_;
  std::shared_ptr<ns::OperationQueue> queue_;
};

using VVSocialJobPtr = std::shared_ptr<VVSocialJob>;
