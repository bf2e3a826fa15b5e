// The login object's CGI requests, its older generic requests and the token login that
// rides on them.

#include <algorithm>
#include <cctype>

#include "dispatch/MainThreadChecker.h"
#include "ns/ConsoleLog.h"
#include "pal/OBOpenSDKErrorUtil.h"
#include "pal/OrbisOAuth.h"
#include "pal/PalServiceAddresses.h"

// Sends the login object's requests by two routes and runs the token login on the second.
// sendAPIRequest files a CGI request's call in apiRequests_ under its sequence number;
// onCGIRequestDidResponse finds the call by that number, hands the answer to the request and drops
// the entry. The older generic requests all end in openUrl, which adds the session's fields, keeps
// the newest request in request_ and leaves the answer to the given delegate. orbisDialogLogin
// takes that route with this object as the delegate, so requestDidLoad or requestDidFailWithError
// ends the login.
std::shared_ptr<OBAPIRequest> OrbisOAuth::cgiRequestWithURL(const std::optional<ns::URL>& url,
                                                            const std::string& method, const ns::Dictionary& params,
                                                            const std::shared_ptr<OBAPIRequestDelegate>& callback) {
  auto request = std::make_shared<OBAPIRequest>(url, method);
  request->addEntriesFromDictionary(params);
  return sendAPIRequest(request, callback) ? request : nullptr;
}

// Every refusal comes before a call is created, so false means that nothing was filed in
// apiRequests_. Once tryLoad has succeeded, no later step here returns false.
bool OrbisOAuth::sendAPIRequest(const std::shared_ptr<OBAPIRequest>& request,
                                const std::shared_ptr<OBAPIRequestDelegate>& callback) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!request || !isSessionValid() || !isOpenIdValid()) return false;
  const std::string url = request->apiURL() ? request->apiURL()->absoluteString() : std::string();
  // Upper-cased so that "post" passes the check below as "POST"; a missing method becomes an empty
  // text and is refused there.
  std::string method = request->method().value_or("");
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Checked before the request is marked as loading, so one that cannot be sent is not left
  // loading for good.
  if (url.empty() || (method != "GET" && method != "POST")) return false;
  if (!request->tryLoad()) return false;
  // The call is given a weak reference to this object. The cast in the reply function holds
  // because the target is this same object.
  auto call = APIBase::create(
      weak_from_this(),
      [](APIBaseTarget& target, const std::shared_ptr<APIResponse>& response) {
        static_cast<OrbisOAuth&>(target).onCGIRequestDidResponse(response);
      },
      method, request->paramUserData());
  ns::Dictionary params = request->params();
  call->setCgiRequest(request);
  const std::string key = std::to_string(call->seq());
  // Filed and wired up before openUrl, so that an answer finds its entry, and the request its
  // callback, however soon it comes. A call with sequence number 17 is filed as "17", and the
  // request keeps the same text as its key.
  apiRequests_[key] = call;
  request->setRequestKey(key);
  request->setOrbisOAuth(std::weak_ptr<OBAPIRequestSender>(weak_from_this()));
  request->setCallback(callback);
  call->openUrl(url, accessToken_, openId_, appId_, params);
  return true;
}

// The entry goes once the request has its answer, so a second answer with the same number ends at
// the lookup.
void OrbisOAuth::onCGIRequestDidResponse(const std::shared_ptr<APIResponse>& response) {
  if (!response) return;
  if (response->retCode == 0) OBOpenSDKErrorUtil::apiResponseConvert(*response);
  const std::string key = std::to_string(response->seq);
  auto it = apiRequests_.find(key);
  if (it == apiRequests_.end()) return;
  // An own reference, because the request's callback may lead to code that changes apiRequests_.
  // For the same reason the iterator is not used afterwards and the removal goes by key.
  auto call = it->second;
  if (auto request = call->cgiRequest()) request->apiBaseDidResponse(*call, response);
  deleteAPIRequestBySeq(key);
}

std::shared_ptr<OrbisRequest> OrbisOAuth::requestWithParams(ns::Dictionary params,
                                                            const std::shared_ptr<OrbisRequestDelegate>& delegate) {
  const ns::Value* method = params.find("method");
  if (!method || !method->isString()) {
    ns::log("API Method must be specified");
    return nullptr;
  }
  // Copied before the entry is removed, since the pointer leads into params. The name becomes part
  // of the address and is not sent as a parameter: "method" = "user/x" asks for "<API>/user/x".
  const std::string name = method->stringValue();
  params.remove("method");
  return requestWithMethodName(name, std::move(params), "GET", delegate);
}

std::shared_ptr<OrbisRequest> OrbisOAuth::requestWithMethodName(const std::string& name, ns::Dictionary params,
                                                                const std::string& httpMethod,
                                                                const std::shared_ptr<OrbisRequestDelegate>& delegate) {
  return openUrl(PalServiceAddress(PalService::OpenApi) + "/" + name, std::move(params), httpMethod, delegate);
}

std::shared_ptr<OrbisRequest> OrbisOAuth::requestWithGraphPath(const std::string& path,
                                                               const std::shared_ptr<OrbisRequestDelegate>& delegate) {
  return requestWithGraphPath(path, ns::Dictionary(), "GET", delegate);
}

std::shared_ptr<OrbisRequest> OrbisOAuth::requestWithGraphPath(const std::string& path, ns::Dictionary params,
                                                               const std::shared_ptr<OrbisRequestDelegate>& delegate) {
  return requestWithGraphPath(path, std::move(params), "GET", delegate);
}

std::shared_ptr<OrbisRequest> OrbisOAuth::requestWithGraphPath(const std::string& path, ns::Dictionary params,
                                                               const std::string& httpMethod,
                                                               const std::shared_ptr<OrbisRequestDelegate>& delegate) {
  return openUrl(PalServiceAddress(PalService::OpenApi) + "/oauth2.0/" + path, std::move(params), httpMethod, delegate);
}

std::shared_ptr<OrbisRequest> OrbisOAuth::openUrl(const std::string& url, ns::Dictionary params,
                                                  const std::string& httpMethod,
                                                  const std::shared_ptr<OrbisRequestDelegate>& delegate) {
  params.set("format", "json");
  params.set("oauth_consumer_key", appId_.value_or(""));
  // Without a valid session nothing is set here, so an "access_token" the caller put in stays as
  // it is.
  if (isSessionValid() && accessToken_) params.set("access_token", *accessToken_);
  if (isOpenIdValid() && openId_) params.set("openid", *openId_);
  // A request still loading runs to its end on its own; only the newest is kept here.
  request_ = OrbisRequest::getRequestWithParams(ns::Value(std::move(params)), httpMethod, delegate, url);
  request_->connect();
  return request_;
}

// Stores the token at once but reports nothing until the m_me answer arrives. The object must be
// owned by a shared_ptr, as shared_from_this needs one.
void OrbisOAuth::orbisDialogLogin(const std::optional<std::string>& token,
                                  const std::optional<ns::Date>& expirationDate) {
  setAccessToken(token);
  expirationDate_ = expirationDate;
  ns::Dictionary params;
  // Put in by hand because openUrl adds the token only for a session that counts as valid.
  if (token) params.set("access_token", *token);
  requestWithGraphPath("m_me", std::move(params), shared_from_this());
}

// The two empty results are kept apart for requestDidLoad: `callback( {"openid":"AB"} );` gives
// "AB", an object without a text under "openid" gives "", and a body without JSON gives nullopt.
std::optional<std::string> OrbisOAuth::openIdOfReplyBody(const ns::Data& body) {
  auto json = jsonOfReplyText(OrbisRequest::decodeText(body));
  if (!json) return std::nullopt;
  const ns::Value* openId = json->find("openid");
  return openId && openId->isString() ? openId->stringValue() : std::string();
}

// Works on the raw bytes, as the reply may be wrapped in "callback( … );". An unreadable body
// leaves the open id as it was, while a readable one without an open id clears it.
void OrbisOAuth::requestDidLoad(const RequestPtr&, const ns::Value&, const ns::Data& data) {
  auto openId = openIdOfReplyBody(data);
  auto delegate = sessionDelegate_.lock();
  if (!openId) {
    ns::log("received didLoad error");
    if (delegate) delegate->orbisDidNotLogin(false);
    return;
  }
  // A token the platform gives no open id for is no login.
  if (openId->empty()) {
    openId_.reset();
    if (delegate) delegate->orbisDidNotLogin(false);
    return;
  }
  openId_ = std::move(openId);
  if (delegate) delegate->orbisDidLogin();
}

// The token and date stored by orbisDialogLogin are left in place; just the session delegate is
// told.
void OrbisOAuth::requestDidFailWithError(const RequestPtr&, const ns::Error& error) {
  ns::log("Failed to expire the session: %@", error.localizedDescription());
  // The caller of the token login is waiting for an answer.
  if (auto delegate = sessionDelegate_.lock()) delegate->orbisDidNotLogin(false);
}
