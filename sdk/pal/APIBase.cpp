/*
 * Carries out one HTTP call and turns its outcome into an APIResponse, which can also be archived
 * and read back. Both open methods add their credentials and meet in send, which starts an
 * OrbisRequest with this call as its delegate. The request reports to requestDidLoad or
 * requestDidFailWithError, and either may send again before anything is delivered. The target, the
 * delegate and the request's link to the call are weak, so someone else must own the call until it
 * is answered.
 */
#include "pal/APIBase.h"

#include <mutex>

#include "ns/ConsoleLog.h"
#include "ns/Format.h"
#include "pal/OBAPIRequest.h"
#include "pal/PalArchiveFields.h"
#include "pal/TcApiTool.h"

namespace {

// The first call of a process takes 1001.
std::atomic<std::int32_t> sequence{1000};

// Comparing with literals keeps this independent of the locale and defined for negative char
// values, which std::isspace is not.
bool isTrimmed(char c) { return c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// APIResponse

void APIResponse::encodeWithCoder(ns::KeyedArchiver& coder) const {
  coder.encodeInt32(detailRetCode, "detailRetCode");
  coder.encodeInt32(retCode, "retCode");
  coder.encodeInt32(seq, "seq");
  PalEncodeText(coder, errorMsg, "errorMsg");
  // A missing dictionary is written as a null value, which initWithCoder reads back as missing.
  coder.encodeObject(jsonResponse ? ns::Value(*jsonResponse) : ns::Value(), "jsonResponse");
  PalEncodeText(coder, message, "message");
}

std::shared_ptr<APIResponse> APIResponse::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto response = std::make_shared<APIResponse>();
  response->detailRetCode = coder.decodeInt32("detailRetCode");
  response->retCode = coder.decodeInt32("retCode");
  response->seq = coder.decodeInt32("seq");
  response->errorMsg = PalDecodeText(coder, "errorMsg");
  const ns::Value json = coder.decodeObject("jsonResponse");
  // Null leaves jsonResponse empty; any other value that is not a dictionary is reported as the
  // wrong kind.
  if (const ns::Dictionary* entries = json.getDictionary()) {
    response->jsonResponse = *entries;
  } else if (!json.isNull()) {
    PalFailWrongKind(coder, "jsonResponse", "a dictionary");
  }
  response->message = PalDecodeText(coder, "message");
  return response;
}

const std::vector<std::string>& APIResponse::archivedClassNames() {
  static std::once_flag once;
  // Registration happens once even with concurrent callers. unarchivedResponse gets its class
  // names from here, so the class is registered before decoding starts.
  std::call_once(once, [] { ns::KeyedUnarchiver::registerClass<APIResponse>("APIResponse"); });
  static const std::vector<std::string> names = {"APIResponse"};
  return names;
}

std::optional<ns::Data> APIResponse::archivedResponse(const APIResponse& response, ns::Error* error) {
  // The archiver's value takes a shared object, so a copy is archived and the caller's response
  // needs no shared owner.
  return ns::KeyedArchiver::archivedData(ns::Value(std::make_shared<APIResponse>(response)), error);
}

std::shared_ptr<APIResponse> APIResponse::unarchivedResponse(const ns::Data& data, ns::Error* error) {
  return PalUnarchivedRoot<APIResponse>(data, archivedClassNames(), "an API response", error);
}

// APIBase

std::shared_ptr<APIBase> APIBase::create(std::weak_ptr<APIBaseTarget> target, Selector selector, std::string httpMethod,
                                         ns::Value userData) {
  return create(std::move(target), std::move(selector), std::move(httpMethod), {}, std::move(userData));
}

std::shared_ptr<APIBase> APIBase::create(std::weak_ptr<APIBaseTarget> target, Selector selector, std::string httpMethod,
                                         std::weak_ptr<APIBaseDelegate> delegate, ns::Value userData) {
  return std::make_shared<APIBase>(Passkey{}, std::move(target), std::move(selector), std::move(httpMethod),
                                   std::move(delegate), std::move(userData));
}

std::int32_t APIBase::getApiBaseSeq() {
  // Wraps like the counter itself instead of overflowing after 2^31 calls.
  const auto taken = static_cast<std::uint32_t>(sequence.fetch_add(1, std::memory_order_relaxed));
  // fetch_add returns the value before the increment, so the first call reads 1000 and returns
  // 1001. After 2147483647 comes -2147483648.
  return static_cast<std::int32_t>(taken + 1u);
}

std::optional<std::string> APIBase::parsePermissionFromURL(std::string_view url) {
  while (!url.empty() && isTrimmed(url.front())) url.remove_prefix(1);
  while (!url.empty() && isTrimmed(url.back())) url.remove_suffix(1);
  // For example, "/user/get_user_info/" is trimmed to "user/get_user_info" and gives
  // "get_user_info", while "/user" is trimmed to "user" and gives nullopt. A query string is not
  // removed.
  const std::size_t slash = url.rfind('/');
  if (url.empty() || slash == std::string_view::npos) return std::nullopt;
  return std::string(url.substr(slash + 1));
}

// The sequence number is drawn on construction, so the owner can file the call under it before
// sending, and repeated tries keep it.
APIBase::APIBase(Passkey, std::weak_ptr<APIBaseTarget> target, Selector selector, std::string httpMethod,
                 std::weak_ptr<APIBaseDelegate> delegate, ns::Value userData)
    : target_(std::move(target)),
      selector_(std::move(selector)),
      httpMethod_(std::move(httpMethod)),
      seq_(getApiBaseSeq()),
      delegate_(std::move(delegate)),
      userData_(std::move(userData)) {}

APIBase::~APIBase() {
  // A request still loading runs on without anyone to tell.
  if (request_) request_->setDelegate({});
  // Others may share the CGI request and keep it alive, so its key and OAuth link are cleared
  // explicitly.
  if (cgiRequest_) {
    cgiRequest_->setRequestKey(std::nullopt);
    cgiRequest_->setOrbisOAuth({});
  }
}

std::shared_ptr<OrbisRequest> APIBase::openUrl(const std::string& url, const std::optional<std::string>& token,
                                               const std::optional<std::string>& openid,
                                               const std::optional<std::string>& appid, ns::Dictionary& params) {
  // A missing token or open id leaves any entry the caller already stored under that name
  // untouched.
  if (token) params.set("access_token", *token);
  if (openid) params.set("openid", *openid);
  return send(url, appid, params);
}

std::shared_ptr<OrbisRequest> APIBase::openUrlBySkey(const std::string& url, const std::optional<std::string>& skey,
                                                     const std::optional<std::string>& uin,
                                                     const std::optional<std::string>& appid, ns::Dictionary& params) {
  if (skey) params.set("skey", *skey);
  if (uin) params.set("uin", *uin);
  return send(url, appid, params);
}

std::shared_ptr<OrbisRequest> APIBase::send(const std::string& url, const std::optional<std::string>& appid,
                                            ns::Dictionary& params) {
  // Taken out before sending, so it stays local and comes back in the response, replacing the
  // value given to create. It is copied before the removal because the pointer refers into params.
  if (const ns::Value* userData = params.find("userData")) {
    userData_ = *userData;
    params.remove("userData");
  }
  // Set after the caller's parameters, so the common values win over entries with the same key.
  for (const auto& [key, value] : TcApiTool::SDKInfo()) params.set(key, value);
  params.set("format", "json");
  if (appid) params.set("oauth_consumer_key", *appid);
  // The callbacks do not check which request is reporting, so an earlier one is detached to keep
  // its late answer from passing for the new one's.
  if (request_) request_->setDelegate({});
  request_ = OrbisRequest::getRequestWithParams(ns::Value(params), httpMethod_, weak_from_this(), url);
  request_->connect();
  // The count is not reset, so opening another address on the same call uses up the same allowance
  // of tries.
  ++hasTriedCounts_;
  return request_;
}

// The first send is counted too. With the default of 1 the count is already 1 after send and
// nothing is repeated; with 3, repeats happen at counts 1 and 2, making three sends.
bool APIBase::resend() {
  if (!request_ || hasTriedCounts_ >= needTriedCounts_) return false;
  request_->connect();
  ++hasTriedCounts_;
  return true;
}

void APIBase::cancel() {
  if (request_) request_->cancel();
  if (cgiRequest_) {
    cgiRequest_->reset();
    cgiRequest_.reset();
  }
}

// Fills in what success and failure share. retCode starts at 0, which means success, so each
// failure path has to set it to 1.
std::shared_ptr<APIResponse> APIBase::makeResponse() const {
  auto response = std::make_shared<APIResponse>();
  response->seq = seq_;
  response->userData = userData_;
  return response;
}

void APIBase::deliver(const std::shared_ptr<APIResponse>& response) {
  if (!selector_) return;
  // The lock keeps the target alive while the selector runs; if the target is gone, the response
  // is dropped.
  if (auto target = target_.lock()) selector_(*target, response);
}

void APIBase::forgetAtTarget() {
  auto target = target_.lock();
  if (target && target->isLoginObject()) target->deleteAPIRequestBySeq(std::to_string(seq_));
}

void APIBase::requestDidFailWithError(const RequestPtr&, const ns::Error& error) {
  // Keeps this call alive to the end of the method, since the selector may make its owner drop the
  // last reference.
  auto self = shared_from_this();
  ns::log("APIBase request didFailWithError");
  if (resend()) return;
  auto response = makeResponse();
  response->retCode = 1;
  response->errorMsg = error.localizedDescription();
  deliver(response);
}

void APIBase::requestDidLoad(const RequestPtr&, const ns::Value& result, const ns::Data& data) {
  auto self = shared_from_this();
  auto response = makeResponse();
  // Set before the outcome is judged, so a response about a bad reply still carries the body text.
  response->message = OrbisRequest::decodeText(data);
  const ns::Dictionary* dictionary = result.getDictionary();
  // A dictionary with entries is a success. An empty one fails at once without another try,
  // whereas a reply of any other kind is sent again while tries remain and only then fails.
  if (dictionary && !dictionary->empty()) {
    response->retCode = 0;
    response->jsonResponse = *dictionary;
  } else if (dictionary) {
    ns::log("received didLoad error");
    response->retCode = 1;
    response->errorMsg = APIBaseBadReplyMessage;
  } else {
    if (resend()) return;
    response->retCode = 1;
    response->errorMsg = APIBaseBadReplyMessage;
  }

  bool handedOver = false;
  if (response->jsonResponse && request_) {
    auto permission = parsePermissionFromURL(request_->url());
    auto target = target_.lock();
    // A reply asking for a permission still has retCode 0; the request for it is found only in the
    // "ret" entry of the dictionary. The permission's name is the last part of the request's path.
    const ns::Value* ret = response->jsonResponse->find("ret");
    // The second comparison rejects a fraction such as 100030.5, which could equal the code once
    // reduced to an integer.
    if (permission && target && target->isLoginObject() && ret && ret->isNumber() &&
        ret->integerValue() == APIBaseIncrementalAuthorisationCode && ret->doubleValue() == 100030.0) {
      handedOver = !target->orbisNeedPerformIncrAuth(ns::Value(), {*permission});
    }
  }
  // When the selector is called, the pending entry is left to the target. When the reply was
  // handed over or there is no selector, nobody is told, so the login object is asked below to
  // forget the call.
  if (!handedOver && selector_) {
    deliver(response);
    return;
  }
  forgetAtTarget();
}

void APIBase::requestDidSendBodyData(const RequestPtr&, std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                     std::int64_t totalBytesExpectedToWrite) {
  // Progress goes to the delegate, not the target, and is dropped when there is no living
  // delegate.
  if (auto delegate = delegate_.lock()) {
    delegate->apiBaseDidSendBodyData(*this, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
  }
}

void APIBase::requestDidWriteData(const RequestPtr&, std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                  std::int64_t expectedTotalBytes) {
  if (auto delegate = delegate_.lock()) {
    delegate->apiBaseDidWriteData(*this, bytesWritten, totalBytesWritten, expectedTotalBytes);
  }
}
