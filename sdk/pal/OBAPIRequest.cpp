/*
 * Carries a request's parameters, destination and state from building to answer. Typed requests
 * come from a process-wide registry: registerClass derives path and method from the class name,
 * ofClass builds a request from that entry, and the typed accessors check names against it.
 * tryLoad claims the request for sending, after which cancel and apiBaseDidResponse compete to
 * move it out of Loading. The mutex guards the parameters, the links to sender and receiver, and
 * the last answer, while the state is atomic. The sender and the receiver are called with the
 * mutex released.
 */
#include "pal/OBAPIRequest.h"

#include <algorithm>
#include <map>

#include "ns/Exception.h"
#include "ns/Format.h"

namespace {

constexpr std::string_view kParamPrefix = "param_";
constexpr std::string_view kSetterPrefix = "setParam_";

struct Registry {
  dispatch::Mutex mutex;
  std::map<std::string, OBAPIRequest::ClassInfo, std::less<>> classes GUARDED_BY(mutex);

  Registry() {
    dispatch::MutexLock lock(mutex);
    // Seeded because a request's class name is "OBAPIRequest" unless ofClass changes it, and
    // withObjectsForKeys looks up that entry.
    classes.emplace("OBAPIRequest", OBAPIRequest::ClassInfo{"OBAPIRequest", {}, {}, {}, {}});
  }
};

Registry& registry() {
  // Allocated once and not deleted, so lookups made while static objects are being destroyed still
  // find it.
  static auto* shared = new Registry();
  return *shared;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

OBAPIRequest::ClassInfo OBAPIRequest::registerClass(const std::string& className, const std::string& superclassName,
                                                    std::vector<std::string> paramProperties,
                                                    std::optional<std::string> apiBaseURL) {
  ClassInfo info{className, std::move(apiBaseURL), {}, {}, {}};
  for (auto& property : paramProperties) {
    // Names without the prefix are dropped without an error. param relies on this when it strips
    // the prefix from a declared name.
    if (property.starts_with(kParamPrefix)) info.paramProperties.push_back(std::move(property));
  }
  const std::size_t underscore = superclassName.find('_');
  // A base name without an underscore skips the naming rule, and the class then gets no path or
  // method.
  if (underscore != std::string::npos) {
    const std::string prefix = superclassName.substr(0, underscore + 1);
    std::optional<std::string> method;
    if (className.starts_with(prefix)) {
      if (endsWith(className, "_POST")) {
        method = "POST";
      } else if (endsWith(className, "_GET")) {
        method = "GET";
      }
    }
    // The length check stops one underscore from serving as both the prefix's end and the suffix's
    // start. With the prefix "Demo_", the name "Demo_POST" has 9 characters but needs 5 + 4 + 1 =
    // 10, and the length computed below would wrap around.
    if (!method || className.size() < prefix.size() + method->size() + 1) {
      throw ns::Exception(
          ns::InternalInconsistencyException,
          ns::format("Class name[%@] isn't compatible with format: %@(cgi path)_(POST|GET)", className, prefix));
    }
    // With the base "Demo_Request", "Demo_get_info_POST" gives substr(5, 18 - 5 - 4 - 1), which is
    // "get_info".
    info.apiPath = className.substr(prefix.size(), className.size() - prefix.size() - method->size() - 1);
    info.apiMethod = std::move(method);
  }
  auto& r = registry();
  dispatch::MutexLock lock(r.mutex);
  // The URL is copied at registration, so the base class must be registered first, and registering
  // it again later does not change this class.
  if (!info.apiBaseURL) {
    if (auto base = r.classes.find(superclassName); base != r.classes.end()) info.apiBaseURL = base->second.apiBaseURL;
  }
  r.classes[className] = info;
  return info;
}

std::optional<OBAPIRequest::ClassInfo> OBAPIRequest::classInfo(const std::string& className) {
  auto& r = registry();
  dispatch::MutexLock lock(r.mutex);
  auto found = r.classes.find(className);
  if (found == r.classes.end()) return std::nullopt;
  return found->second;
}

OBAPIRequest::OBAPIRequest(std::optional<ns::URL> apiURL, std::optional<std::string> method)
    : apiURL_(std::move(apiURL)), method_(std::move(method)) {}

std::shared_ptr<OBAPIRequest> OBAPIRequest::ofClass(const std::string& className) {
  auto info = classInfo(className);
  if (!info) {
    throw ns::Exception(ns::InvalidArgumentException, ns::format("No request class named %@", className));
  }
  // Stays empty when the class has no base URL or the URL does not parse. The request is still
  // created.
  std::optional<ns::URL> url;
  if (info->apiBaseURL) {
    if (auto base = ns::URL::URLWithString(*info->apiBaseURL)) {
      url = info->apiPath ? base->URLByAppendingPathComponent(*info->apiPath) : *base;
    }
  }
  auto request = std::make_shared<OBAPIRequest>(std::move(url), info->apiMethod);
  request->className_ = className;
  return request;
}

std::shared_ptr<OBAPIRequest> OBAPIRequest::withObjectsForKeys(const ns::Array&, const ns::Array&) {
  return ofClass("OBAPIRequest");
}

void OBAPIRequest::setObject(ns::Value object, std::string key) {
  dispatch::MutexLock lock(mutex_);
  params_.set(std::move(key), std::move(object));
}

void OBAPIRequest::removeObjectForKey(std::string_view key) {
  dispatch::MutexLock lock(mutex_);
  params_.remove(key);
}

std::size_t OBAPIRequest::count() const {
  dispatch::MutexLock lock(mutex_);
  return params_.size();
}

ns::Value OBAPIRequest::objectForKey(std::string_view key) const {
  dispatch::MutexLock lock(mutex_);
  const ns::Value* value = params_.find(key);
  return value ? *value : ns::Value();
}

std::vector<std::string> OBAPIRequest::allKeys() const {
  dispatch::MutexLock lock(mutex_);
  return params_.keys();
}

ns::Dictionary OBAPIRequest::params() const {
  dispatch::MutexLock lock(mutex_);
  return params_;
}

void OBAPIRequest::addEntriesFromDictionary(const ns::Dictionary& entries) {
  dispatch::MutexLock lock(mutex_);
  for (const auto& [key, value] : entries) params_.set(key, value);
}

ns::Value OBAPIRequest::param(std::string_view propertyName) const {
  auto info = classInfo(className_);
  const bool declared = info && std::find(info->paramProperties.begin(), info->paramProperties.end(), propertyName) !=
                                    info->paramProperties.end();
  if (!declared) {
    throw ns::Exception(ns::InvalidArgumentException, ns::format("Property[%@] is not a parameter of class[%@]",
                                                                 std::string(propertyName), className_));
  }
  return objectForKey(propertyName.substr(kParamPrefix.size()));
}

void OBAPIRequest::performParamSetter(std::string_view setterName, ns::Value value) {
  // The key is the text between "setParam_" and the final ":".
  std::string_view key;
  // For "setParam_text:" the key is 14 - 9 - 1 = 4 characters long, "text", and the property
  // looked up is "param_text". A name of any other shape leaves the key empty and ends in the
  // exception below.
  if (setterName.starts_with(kSetterPrefix) && setterName.ends_with(':')) {
    key = setterName.substr(kSetterPrefix.size(), setterName.size() - kSetterPrefix.size() - 1);
  }
  auto info = classInfo(className_);
  const std::string property = std::string(kParamPrefix) + std::string(key);
  const bool declared =
      !key.empty() && info &&
      std::find(info->paramProperties.begin(), info->paramProperties.end(), property) != info->paramProperties.end();
  if (!declared) {
    throw ns::Exception(ns::InvalidArgumentException, ns::format("Setter[%@] is not a parameter setter of class[%@]",
                                                                 std::string(setterName), className_));
  }
  if (value.isNull()) {
    removeObjectForKey(key);
  } else {
    setObject(std::move(value), std::string(key));
  }
}

ns::Value OBAPIRequest::paramUserData() const {
  dispatch::MutexLock lock(mutex_);
  return paramUserData_;
}

void OBAPIRequest::setParamUserData(ns::Value userData) {
  dispatch::MutexLock lock(mutex_);
  if (userData.isNull()) {
    params_.remove("userData");
  } else {
    // Copied here because the move at the end of the method gives the original to paramUserData_.
    params_.set("userData", userData);
  }
  paramUserData_ = std::move(userData);
}

bool OBAPIRequest::changeState(State from, State to) {
  std::int32_t expected = from;
  // The strong form does not fail spuriously, so false means that the state really was not the
  // expected one.
  return state_.compare_exchange_strong(expected, to);
}

bool OBAPIRequest::tryLoad() { return changeState(New, Loading); }

void OBAPIRequest::cancel() {
  // New must be tried before Loading. If tryLoad gets in between, the second attempt still catches
  // the request; in the reverse order both attempts could miss it.
  if (!changeState(New, Cancelled) && !changeState(Loading, Cancelled)) return;
  std::shared_ptr<OBAPIRequestSender> sender;
  std::optional<std::string> key;
  {
    // Both are copied under the lock and used after it is released, so the sender can call members
    // of this request that take the same mutex.
    dispatch::MutexLock lock(mutex_);
    sender = orbisOAuth_.lock();
    key = requestKey_;
  }
  if (sender && key) sender->cancelWithRequestKey(*key);
  reset();
}

void OBAPIRequest::reset() {
  dispatch::MutexLock lock(mutex_);
  orbisOAuth_.reset();
  requestKey_.reset();
  callback_.reset();
}

std::optional<std::string> OBAPIRequest::requestKey() const {
  dispatch::MutexLock lock(mutex_);
  return requestKey_;
}

void OBAPIRequest::setRequestKey(std::optional<std::string> key) {
  dispatch::MutexLock lock(mutex_);
  requestKey_ = std::move(key);
}

std::shared_ptr<OBAPIRequestSender> OBAPIRequest::orbisOAuth() const {
  dispatch::MutexLock lock(mutex_);
  return orbisOAuth_.lock();
}

void OBAPIRequest::setOrbisOAuth(std::weak_ptr<OBAPIRequestSender> sender) {
  dispatch::MutexLock lock(mutex_);
  orbisOAuth_ = std::move(sender);
}

std::shared_ptr<OBAPIRequestDelegate> OBAPIRequest::callback() const {
  dispatch::MutexLock lock(mutex_);
  // Held weakly, so this gives null once the receiver is gone, and apiBaseDidResponse then skips
  // the delivery.
  return callback_.lock();
}

void OBAPIRequest::setCallback(std::weak_ptr<OBAPIRequestDelegate> callback) {
  dispatch::MutexLock lock(mutex_);
  callback_ = std::move(callback);
}

std::shared_ptr<APIResponse> OBAPIRequest::response() const {
  dispatch::MutexLock lock(mutex_);
  return response_;
}

void OBAPIRequest::keep(const std::shared_ptr<APIResponse>& response) {
  if (!response) return;
  dispatch::MutexLock lock(mutex_);
  // A newer answer carries the earlier one along: {a: 1} followed by {b: 2} leaves {b: 2,
  // jsonResponse: {a: 1}}. The caller's response object itself is changed. If either answer has no
  // JSON, the new one simply takes the place of the old.
  if (response_ && response->jsonResponse && response_->jsonResponse) {
    ns::Dictionary merged = *response->jsonResponse;
    merged.set("jsonResponse", *response_->jsonResponse);
    response->jsonResponse = std::move(merged);
  }
  response_ = response;
}

void OBAPIRequest::responseProcess(const std::shared_ptr<APIResponse>& response) { keep(response); }

void OBAPIRequest::apiBaseDidResponse(APIBase&, const std::shared_ptr<APIResponse>& response) {
  // Kept before the state changes, so response() already returns this answer when the receiver is
  // called. A null answer is not kept, but it still ends the loading state and is passed on.
  keep(response);
  if (!changeState(Loading, Answered)) return;
  if (auto receiver = callback()) receiver->cgiRequestDidResponse(*this, response);
}
