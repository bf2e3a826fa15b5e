/*
 * Carries one request from its place in the queue to its result. makeResquest refuses the job or
 * enciphers it, then the plain and multipart builders hand a request to start, whose two callbacks
 * lead to handleSuccessJson or handleFail. Both of these, like finishNotSent, call
 * handleNextAction before the result goes to deliver, and that call refreshes and sends the
 * following job at once. Jobs share their manager's actionArray, one HTTP client and the set's
 * current data manager, which updateAction switches and then restores.
 */
#include "share/core/VVSocialJob.h"

#include <algorithm>

#include "common/VVSocialUtils.h"
#include "dispatch/Check.h"
#include "dispatch/MainThreadChecker.h"
#include "dispatch/Queue.h"
#include "ns/Exception.h"
#include "ns/StringUtils.h"
#include "share/core/VODDataManager.h"
#include "share/core/VODDataManagerSet.h"
#include "share/core/VODEntityFactory.h"
#include "share/core/VODProtocol.h"
#include "share/core/VVSocialCryptor.h"
#include "share/core/VVSocialHttpClient.h"
#include "share/core/VVSocialJobFactory.h"
#include "share/net/VVSocialHTTPRequestOperation.h"
#include "ui/Image.h"

// Invariants: a job is in at most one queue, its own data manager's; the first job of a
// queue is the one in flight; a job leaves its queue before its result is delivered, so a
// completion that queues another request finds the queue already advanced.

namespace {

constexpr std::int64_t kTimeoutSeconds = 60;
constexpr const char* kNetworkErrorMessage = "network error, you can get details in error";
constexpr const char* kCancelledMessage = "user cancel the operation";

// The completion and the delegate each get their own record, so setting a field on one changes
// neither the other's nor the one handleFail stores in the data manager.
VVSocialResponseEntityPtr copyOf(const VVSocialResponseEntityPtr& response) {
  return std::make_shared<VVSocialResponseEntity>(*response);
}

VVSocialResponseEntityPtr notSentResponse(std::int32_t action, const std::string& reason) {
  auto response = std::make_shared<VVSocialResponseEntity>();
  response->setResponseCode(VVSocialResponseCodeFailed);
  response->setResponseType(action);
  response->setMessage("request not sent: " + reason);
  return response;
}

}  // namespace

VVSocialJob::VVSocialJob()
    : vvHttpClient_(VVSocialHttpClient::sharedInstance()), queue_(std::make_shared<ns::OperationQueue>()) {
  // The client is shared, so creating a job sets this timeout for the other jobs too; the value is
  // read again when a request is built.
  vvHttpClient_->setTimeoutInterval(kTimeoutSeconds);
  setDataManager(VODDataManager::currentDataManager());
}

VVSocialJob::~VVSocialJob() = default;

// The manager and its hash are set together because updateAction and handleSuccessJson select the
// manager by hash. Without a manager the hash is empty, which updateAction takes as "do not
// switch".
void VVSocialJob::setDataManager(std::shared_ptr<VODDataManager> manager) {
  dataManager_ = std::move(manager);
  dataManagerHash_ = dataManager_ ? dataManager_->identifier() : std::string();
}

void VVSocialJob::reportNotSent(std::int32_t action, VVSocialResponseCompletion completion, const std::string& reason) {
  VVSocialUtils::outLog("action %d not sent: %@", action, reason);
  if (!completion) return;
  // Queued rather than called here, so the completion never runs inside the caller's own call.
  dispatch::Queue::main().async([completion = std::move(completion), action, reason] {
    try {
      completion(notSentResponse(action, reason));
    } catch (...) {
      ns::exceptionEscaped("VVSocialJob", "from a completion");
    }
  });
}

// The caller must already have taken the job out of actionArray, which deliver checks. This does
// not start the next job. The block holds the job, so it survives until the result is delivered
// even if nobody else keeps it.
void VVSocialJob::cancel() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  VVSocialUtils::outLog("action %d cancelled before it was sent", actionType_);
  dispatch::Queue::main().async([self = shared_from_this()] {
    auto response = std::make_shared<VVSocialResponseEntity>();
    response->setResponseCode(VVSocialResponseCodeCancel);
    response->setResponseType(self->actionType_);
    response->setMessage(kCancelledMessage);
    self->deliver(response);
  });
}

// The queue advances now but the result follows later, so the next job may already be sent when
// this one's completion runs.
void VVSocialJob::finishNotSent(const std::string& reason) {
  VVSocialUtils::outLog("action %d not sent: %@", actionType_, reason);
  handleNextAction();
  // Later, as a reply would be: the caller may still be setting up around the request.
  dispatch::Queue::main().async(
      [self = shared_from_this(), reason] { self->deliver(notSentResponse(self->actionType_, reason)); });
}

std::optional<std::string> VVSocialJob::encryPathString(const std::string& text) const {
  if (!isEncry_) return text;
  const std::size_t mark = text.find('?');
  if (mark == std::string::npos || mark + 1 == text.size()) return text;
  const auto cipher = VVSocialCryptor::AES128Encrypt(std::string_view(text).substr(mark + 1));
  if (!cipher) return std::nullopt;
  // For "/bar/?id=7" the mark is 5: the first six characters, "/bar/?", stay readable and only
  // "id=7" is enciphered.
  return text.substr(0, mark + 1) + "ud_get=" + *cipher;
}

void VVSocialJob::makeResquest() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  VVSocialUtils::outLog("makeRequestWithPath is %@, parameters is %@", pathString_,
                        baseDic_ ? ns::Value(*baseDic_) : ns::Value());
  if (refusal_) return finishNotSent(*refusal_);
  // Nothing would ever answer it, and the jobs behind it would wait for good.
  if (networkType_ != VVSocialNetworkTypePost && networkType_ != VVSocialNetworkTypeGet &&
      networkType_ != VVSocialNetworkTypeMultipartPost) {
    return finishNotSent("the action sends nothing");
  }
  auto path = encryPathString(pathString_);
  if (!path) return finishNotSent("the query could not be enciphered");
  // The enciphered path replaces the plain one in the job, so sending the same job again without a
  // fresh path would encipher it twice.
  pathString_ = std::move(*path);
  if (isEncry_ && baseDic_) {
    ns::Dictionary fields = *baseDic_;
    // The picture has to leave the fields before they become JSON text; makeMutilPostRequest
    // attaches it from shareImage_ as a separate part.
    if (const ns::Value* picture = fields.find(VODKeyPicture)) {
      shareImage_ = *picture;
      fields.remove(VODKeyPicture);
    }
    const auto json = VVSocialUtils::JSONFragment(ns::Value(fields));
    const auto cipher = json ? VVSocialCryptor::AES128Encrypt(*json) : std::nullopt;
    if (!cipher) return finishNotSent("the fields could not be enciphered");
    baseDic_ = ns::Dictionary{{"ud_post", ns::Value(*cipher)}};
  }
  switch (networkType_) {
    case VVSocialNetworkTypeGet:
      return makeGetRequest();
    case VVSocialNetworkTypePost:
      return makePostRequest();
    // Only multipart can reach this, since other types were refused above.
    default:
      return makeMutilPostRequest();
  }
}

void VVSocialJob::makeGetRequest() { makeRequestWithMethord("GET", pathString_, baseDic_); }
void VVSocialJob::makePostRequest() { makeRequestWithMethord("POST", pathString_, baseDic_); }

// Joins the two texts as they are, adding no slash between them. Without a base address there is
// no result, and the callers then fail with the bad-address error they prepared.
std::optional<std::string> VVSocialJob::requestAddress(const std::string& path) const {
  const std::string base = vvHttpClient_->baseURL();
  if (base.empty()) return std::nullopt;
  return base + path;
}

namespace {

// Runs the request on the job's queue; exactly one of the two ends reaches the job, on the
// main queue.
void start(const std::shared_ptr<VVSocialJob>& job, const ns::URLRequest& request) {
  auto operation = std::make_shared<VVSocialHTTPRequestOperation>(request);
  // Both blocks hold the job, which keeps it alive while the request runs. A body that is not raw
  // data is handled as an empty one.
  operation->setCompletionBlockWithSuccess(
      [job](const std::shared_ptr<VVSocialHTTPRequestOperation>&, const ns::Value& body) {
        job->handleSuccessJson(body.isData() ? *body.getData() : ns::Data());
      },
      [job](const std::shared_ptr<VVSocialHTTPRequestOperation>&, const ns::Error& error) { job->handleFail(error); });
  job->queue()->addOperation(operation);
}

// A request that cannot even be built fails as a transport failure does, later.
void failLater(const std::shared_ptr<VVSocialJob>& job, ns::Error error) {
  dispatch::Queue::main().async([job, error = std::move(error)] { job->handleFail(error); });
}

void prepare(ns::URLRequest& request, std::int64_t timeout) {
  request.setTimeoutInterval(static_cast<double>(timeout));
  request.setCachePolicy(ns::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
}

}  // namespace

void VVSocialJob::makeRequestWithMethord(const std::string& method, const std::string& path,
                                         const std::optional<ns::Dictionary>& parameters) {
  const auto address = requestAddress(path);
  ns::Error error = ns::Error::urlError(ns::URLErrorBadURL, path);
  std::optional<ns::URLRequest> request;
  if (address) {
    request = vvHttpClient_->sessionManager()->requestSerializer()->requestWithMethod(
        method, *address, parameters ? ns::Value(*parameters) : ns::Value(), &error);
  }
  // The job stays first in its queue until handleFail runs, so those behind it keep waiting until
  // then.
  if (!request) return failLater(shared_from_this(), std::move(error));
  prepare(*request, vvHttpClient_->timeoutInterval());
  start(shared_from_this(), *request);
}

void VVSocialJob::makeMutilPostRequest() {
  const auto address = requestAddress(pathString_);
  ns::Error error = ns::Error::urlError(ns::URLErrorBadURL, pathString_);
  std::optional<ns::URLRequest> request;
  if (address) {
    const ns::Value picture = shareImage_;
    request = vvHttpClient_->sessionManager()->requestSerializer()->multipartFormRequestWithMethod(
        "POST", *address, baseDic_ ? ns::Value(*baseDic_) : ns::Value(),
        [picture](HCMultipartFormData& form) {
          // An image is re-encoded as JPEG at quality 0.9, while raw bytes go out unchanged, which
          // keeps an animation intact. If there is neither, or the encoding fails, the form is
          // sent without a picture part.
          if (const auto image = picture.getObject<ui::Image>()) {
            if (auto jpeg = ui::imageJPEGRepresentation(image, 0.9))
              form.appendPartWithFileData(*jpeg, VODKeyPicture, "pic.jpg", "file-data");
          } else if (const ns::Data* bytes = picture.getData()) {
            form.appendPartWithFileData(*bytes, VODKeyPicture, "pic.gif", "file-data");
          }
        },
        &error);
  }
  if (!request) return failLater(shared_from_this(), std::move(error));
  prepare(*request, vvHttpClient_->timeoutInterval());
  start(shared_from_this(), *request);
}

void VVSocialJob::handleSuccessJson(const ns::Data& body) {
  std::optional<std::string> text(body.toString());
  if (isEncry_) {
    text = VVSocialCryptor::AES128Decrypt(*text);
  } else if (!ns::isValidUTF8(*text)) {
    text.reset();
  }
  // Text that could not be deciphered, is not UTF-8 or does not parse leaves no reply. The steps
  // below then work on a null value, so the job still leaves its queue and its completion is still
  // answered.
  const std::optional<ns::Value> reply =
      text ? VVSocialUtils::JSONValue(std::string_view(*text)) : std::optional<ns::Value>();
  VVSocialUtils::outLog("actionType is %d , received json Dic is %@", actionType_, reply.value_or(ns::Value()));
  const ns::Value none;
  const ns::Value& whole = reply ? *reply : none;
  // For {"data": {"id": 7}} the payload is {"id": 7}; a reply without "data", or one that is not a
  // dictionary, is its own payload. The response is made from the whole reply in either case.
  const ns::Value* data = whole.getDictionary() ? whole.getDictionary()->find("data") : nullptr;
  const ns::Value& payload = data ? *data : whole;

  // Saving names no manager, so this job's own is made current first. Unlike updateAction, this
  // does not switch back.
  VODDataManagerSet::shareInstance()->setDataManagerWithHash(dataManagerHash_);
  auto& factory = VODEntityFactory::sharedInstance();
  factory.setConfig(actionType_);
  factory.saveObjects(payload, paramDic_);
  auto response = factory.makeResponse(whole);

  // handleNextAction drops the queue's reference to this job; this one keeps it valid for the
  // steps below.
  auto self = shared_from_this();
  handleNextAction();
  response->setResponseType(actionType_);
  // A successful like acts as a toggle on the local record: not liked with 5 becomes liked with 6,
  // and liked with 6 becomes not liked with 5. It is done before deliver, so the completion sees
  // the new count.
  if (actionType_ == VVSocialActionLike && response->responseCode() == VVSocialResponseCodeSuccess && dataManager_) {
    auto bar = dataManager_->barEntity();
    const bool wasLiked = bar->isLike();
    bar->setIsLike(!wasLiked);
    bar->setLikeCount(bar->likeCount() + (wasLiked ? -1 : 1));
    dataManager_->setBarEntity(bar);
  }
  deliver(response);
}

void VVSocialJob::handleFail(const ns::Error& error) {
  auto self = shared_from_this();
  handleNextAction();
  auto response = std::make_shared<VVSocialResponseEntity>();
  response->setError(error);
  response->setResponseCode(VVSocialResponseCodeNetworkError);
  response->setMessage(kNetworkErrorMessage);
  response->setResponseType(actionType_);
  if (dataManager_) dataManager_->setResponseEntity(response);
  deliver(response);
}

void VVSocialJob::deliver(const VVSocialResponseEntityPtr& response) {
  DCHECK(!dataManager_ || std::find(dataManager_->actionArray().begin(), dataManager_->actionArray().end(),
                                    shared_from_this()) == dataManager_->actionArray().end());
  // Emptying completion_ before the call means a second delivery, even one made from inside the
  // completion, finds nothing to call. A completion that throws does not keep the delegate from
  // being told.
  if (auto completion = std::exchange(completion_, nullptr)) {
    try {
      completion(copyOf(response));
    } catch (...) {
      ns::exceptionEscaped("VVSocialJob", "from a completion");
    }
  }
  if (!dataManager_) return;
  if (auto delegate = dataManager_->netWorkDelegate()) {
    try {
      delegate->didFinishGetResponseInSDK(copyOf(response));
    } catch (...) {
      ns::exceptionEscaped("VVSocialJob", "from a network delegate");
    }
  }
}

// Call it only for the job that was in flight. For a job that is not in the queue nothing would be
// removed, and the first job, perhaps already sent, would be sent again.
void VVSocialJob::handleNextAction() {
  if (!dataManager_) return;
  auto& queue = dataManager_->actionArray();
  const auto self = shared_from_this();
  queue.erase(std::remove(queue.begin(), queue.end(), self), queue.end());
  if (queue.empty()) return;
  // A copy, not a reference: if next turns out to be refused, makeResquest removes it from this
  // queue and starts the one after it, all inside this call. With A answered, B refused and C
  // waiting, C is sent before this returns.
  const auto next = queue.front();
  next->updateAction();
  next->makeResquest();
}

void VVSocialJob::updateAction() {
  // Refreshed as the job's own manager sees it, whichever is current now.
  auto set = VODDataManagerSet::shareInstance();
  const std::string current = set->currentDataHash();
  if (!dataManagerHash_.empty()) set->setDataManagerWithHash(dataManagerHash_);
  std::string refusal;
  // Builds a throwaway job from the same action and parameters, with no completion, just to copy
  // its request values. This job keeps its own completion, manager and place in the queue.
  const auto fresh = VVSocialJobFactory::sharedInstance().createSocialJob(actionType_, paramDic_, nullptr, &refusal);
  if (!current.empty()) set->setDataManagerWithHash(current);
  if (!fresh) {
    // makeResquest tests only whether a refusal is set, so even an empty reason stops the job,
    // which then leaves the queue through finishNotSent.
    refusal_ = refusal;
    return;
  }
  if (actionType_ != VVSocialActionGetBar) pathString_ = fresh->pathString_;
  baseDic_ = fresh->baseDic_;
  networkType_ = fresh->networkType_;
  // Also clears an earlier refusal when the missing value has become available while the job
  // waited.
  refusal_ = fresh->refusal_;
}
