/*
 * Turns an HTTP verb, a URL string and parameters into a session task. The verb methods go through
 * makeDataTask, or multipartPOST for form bodies, which resolve the string against baseURL_, have
 * the request serializer build the request and attach a completion that leads to the success or
 * failure block; the task is then resumed. When no request can be built, the caller gets null and
 * the failure block runs later on a queue. copy() and initWithCoder() start from create() and
 * replace its defaults. The request serializer may be swapped while requests are being built, so
 * serializerMutex_ guards it.
 */
#pragma once

// The HTTP session manager template's definitions. Included only by the sources that
// instantiate it: HCHTTPSessionManager.cpp and the share client's.

#include "httpclient/HCHTTPSessionManagerTemplate.h"
#include "httpclient/HCURLSessionManagerTemplateImpl.h"
#include "ns/Format.h"

// Sets the state that copy() and initWithCoder() also begin with: whatever they do not override
// afterwards stays at the serializers chosen here. A default added here therefore also reaches
// copied and unarchived managers.
template <class Traits>
std::shared_ptr<HCHTTPSessionManagerT<Traits>> HCHTTPSessionManagerT<Traits>::create(
    std::optional<ns::URL> baseURL, std::shared_ptr<ns::URLSessionConfiguration> configuration) {
  std::shared_ptr<HCHTTPSessionManagerT> manager(new HCHTTPSessionManagerT(typename Base::Token{}));
  manager->setUp(std::move(configuration));
  manager->baseURL_ = HCBaseURLForRelativePaths(std::move(baseURL));
  manager->setRequestSerializer(RequestSerializer::serializer());
  manager->setResponseSerializer(Traits::URLTraits::JSONResponseSerializer::serializer());
  return manager;
}

// Returns a shared pointer copied under the lock, so a caller keeps its serializer alive even if
// another thread replaces it a moment later. The lock covers the pointer, not the serializer's own
// settings.
template <class Traits>
std::shared_ptr<typename HCHTTPSessionManagerT<Traits>::RequestSerializer>
HCHTTPSessionManagerT<Traits>::requestSerializer() const {
  dispatch::MutexLock lock(serializerMutex_);
  return requestSerializer_;
}

template <class Traits>
void HCHTTPSessionManagerT<Traits>::setRequestSerializer(std::shared_ptr<RequestSerializer> serializer) {
  dispatch::MutexLock lock(serializerMutex_);
  requestSerializer_ = std::move(serializer);
}

// Gives the absolute text of the string resolved against baseURL_, or nullopt when it cannot be
// parsed. By the usual rules for relative URLs, a base path of /v1/ turns "users" into /v1/users,
// while "/users" replaces the whole path.
template <class Traits>
std::optional<std::string> HCHTTPSessionManagerT<Traits>::resolve(const std::string& URLString) const {
  auto url = ns::URL::URLWithString(URLString, baseURL_);
  if (!url) return std::nullopt;
  return url->absoluteString();
}

// Reports a failure for which no task exists, so the block receives a null task. It is posted
// rather than called, so the caller is not re-entered from inside its own request call. The
// completion queue is used when one is set, otherwise the main queue.
template <class Traits>
void HCHTTPSessionManagerT<Traits>::failLater(Failure failure, ns::Error error) const {
  if (!failure) return;
  const dispatch::Queue queue = this->completionQueue().value_or(dispatch::Queue::main());
  queue.async([failure, error] { failure(nullptr, error); });
}

// Returns the task without resuming it, unlike the verb methods; the caller has to call resume().
// This overload exists only for traits whose progress blocks are given to the session rather than
// set per task.
template <class Traits>
std::shared_ptr<ns::URLSessionDataTask> HCHTTPSessionManagerT<Traits>::dataTaskWithHTTPMethod(
    const std::string& method, const std::string& URLString, const ns::Value& parameters, ProgressBlock uploadProgress,
    ProgressBlock downloadProgress, Success success, Failure failure) requires(!Traits::URLTraits::progressPerTask) {
  return makeDataTask(method, URLString, parameters, std::move(uploadProgress), std::move(downloadProgress),
                      std::move(success), std::move(failure));
}

template <class Traits>
std::shared_ptr<ns::URLSessionDataTask> HCHTTPSessionManagerT<Traits>::dataTaskWithHTTPMethod(
    const std::string& method, const std::string& URLString, const ns::Value& parameters, Success success,
    Failure failure) {
  return makeDataTask(method, URLString, parameters, nullptr, nullptr, std::move(success), std::move(failure));
}

// Common path of the verb methods without a multipart body. The task comes back suspended, which
// leaves time to fill in the holder before any completion can need it. Null means that the
// failure, if a block was given, has been posted by failLater.
template <class Traits>
std::shared_ptr<ns::URLSessionDataTask> HCHTTPSessionManagerT<Traits>::makeDataTask(
    const std::string& method, const std::string& URLString, const ns::Value& parameters, ProgressBlock uploadProgress,
    ProgressBlock downloadProgress, Success success, Failure failure) {
  ns::Error error;
  std::optional<ns::URLRequest> request;
  if (auto url = ns::URL::URLWithString(URLString, baseURL_); url && url->baseURL()) {
    // Resolved against the base: the request carries the absolute text, read back.
    request = requestSerializer()->requestWithMethod(method, url->absoluteString(), parameters, &error);
  } else if (url) {
    // An absolute text parsed once: reading it back gives the same URL.
    request = requestSerializer()->requestWithMethod(method, *url, parameters, &error);
  } else {
    error = ns::Error::urlError(ns::URLErrorBadURL, URLString);
  }
  // An error set by the serializer is passed on as it is. If the request is missing and no error
  // was set, a bad URL error carrying the original string stands in, so the failure block does not
  // receive an empty error.
  if (error || !request) {
    failLater(std::move(failure), error ? error : ns::Error::urlError(ns::URLErrorBadURL, URLString));
    return nullptr;
  }
  // The completion must be able to name its task, yet it is built before the task exists. Both
  // sides share this holder, and it is filled in once the task is made. The pointer inside is weak
  // because the task's completion holds the holder: a strong one would make a cycle that keeps the
  // task alive.
  auto holder = std::make_shared<std::weak_ptr<ns::URLSessionDataTask>>();
  auto completion = HCSuccessOrFailureCompletion(holder, std::move(success), std::move(failure));
  std::shared_ptr<ns::URLSessionDataTask> task;
  // With per-task progress the two progress blocks are not forwarded. Nothing is lost, because the
  // overloads that accept them are ruled out by their requires clauses and the remaining callers
  // pass null.
  if constexpr (Traits::URLTraits::progressPerTask) {
    task = this->dataTaskWithRequest(*request, std::move(completion));
  } else {
    task = this->dataTaskWithRequest(*request, std::move(uploadProgress), std::move(downloadProgress),
                                     std::move(completion));
  }
  *holder = task;
  return task;
}

namespace hc_detail {

// Starts the task and hands the same pointer back, so the verb methods can return it in one
// expression. Null passes through untouched, which is how a request that could not be built
// reaches the caller.
template <class Task>
Task resumed(Task task) {
  if (task) task->resume();
  return task;
}

}  // namespace hc_detail

// The block goes into the download slot and the upload slot stays null, since a GET is watched for
// what it receives. POST below does the reverse.
template <class Traits>
std::shared_ptr<ns::URLSessionDataTask> HCHTTPSessionManagerT<Traits>::GET(
    const std::string& URLString, const ns::Value& parameters, ProgressBlock downloadProgress, Success success,
    Failure failure) requires(!Traits::URLTraits::progressPerTask) {
  return hc_detail::resumed(makeDataTask("GET", URLString, parameters, nullptr, std::move(downloadProgress),
                                         std::move(success), std::move(failure)));
}

template <class Traits>
std::shared_ptr<ns::URLSessionDataTask> HCHTTPSessionManagerT<Traits>::GET(const std::string& URLString,
                                                                           const ns::Value& parameters, Success success,
                                                                           Failure failure) {
  return hc_detail::resumed(
      makeDataTask("GET", URLString, parameters, nullptr, nullptr, std::move(success), std::move(failure)));
}

// A HEAD response has no body, so the success block takes the task alone and a wrapper drops the
// response object.
template <class Traits>
std::shared_ptr<ns::URLSessionDataTask> HCHTTPSessionManagerT<Traits>::HEAD(const std::string& URLString,
                                                                            const ns::Value& parameters,
                                                                            HeadSuccess success, Failure failure) {
  Success wrapper;
  // An empty success block must leave the wrapper empty too. Wrapping it regardless would make a
  // completion that looks callable and then calls nothing.
  if (success) wrapper = [success](const auto& task, const auto&) { success(task); };
  return hc_detail::resumed(
      makeDataTask("HEAD", URLString, parameters, nullptr, nullptr, std::move(wrapper), std::move(failure)));
}

// Progress here is that of the upload; the download slot is passed as null.
template <class Traits>
std::shared_ptr<ns::URLSessionDataTask> HCHTTPSessionManagerT<Traits>::POST(
    const std::string& URLString, const ns::Value& parameters, ProgressBlock uploadProgress, Success success,
    Failure failure) requires(!Traits::URLTraits::progressPerTask) {
  return hc_detail::resumed(makeDataTask("POST", URLString, parameters, std::move(uploadProgress), nullptr,
                                         std::move(success), std::move(failure)));
}

template <class Traits>
std::shared_ptr<ns::URLSessionDataTask> HCHTTPSessionManagerT<Traits>::POST(const std::string& URLString,
                                                                            const ns::Value& parameters,
                                                                            Success success, Failure failure) {
  return hc_detail::resumed(
      makeDataTask("POST", URLString, parameters, nullptr, nullptr, std::move(success), std::move(failure)));
}

template <class Traits>
std::shared_ptr<ns::URLSessionDataTask> HCHTTPSessionManagerT<Traits>::POST(
    const std::string& URLString, const ns::Value& parameters, ConstructingBody block, ProgressBlock uploadProgress,
    Success success, Failure failure) requires(!Traits::URLTraits::progressPerTask) {
  // The compiler in use instantiates this for every client: the branch keeps it well-formed.
  if constexpr (Traits::URLTraits::progressPerTask) {
    return nullptr;
  } else {
    return multipartPOST(URLString, parameters, std::move(block), std::move(uploadProgress), std::move(success),
                         std::move(failure));
  }
}

// Shared by both multipart POST overloads. It follows the same steps as makeDataTask, but creates
// a streamed upload task and resumes it itself, so its callers must not wrap the result in
// resumed() again.
template <class Traits>
std::shared_ptr<ns::URLSessionDataTask> HCHTTPSessionManagerT<Traits>::multipartPOST(
    const std::string& URLString, const ns::Value& parameters, ConstructingBody block,
    typename Base::TaskProgress uploadProgress, Success success, Failure failure) {
  ns::Error error;
  std::optional<ns::URLRequest> request;
  // A string that does not resolve leaves both the request and the error unset. The test below
  // then catches the missing request and supplies the bad URL error.
  if (auto resolved = resolve(URLString)) {
    request = requestSerializer()->multipartFormRequestWithMethod("POST", *resolved, parameters, block, &error);
  }
  if (error || !request) {
    failLater(std::move(failure), error ? error : ns::Error::urlError(ns::URLErrorBadURL, URLString));
    return nullptr;
  }
  auto holder = std::make_shared<std::weak_ptr<ns::URLSessionDataTask>>();
  auto task =
      this->uploadTaskWithStreamedRequest(*request, std::move(uploadProgress),
                                          HCSuccessOrFailureCompletion(holder, std::move(success), std::move(failure)));
  *holder = task;
  // The pointer is converted to the data task type first, because resumed() returns the type it is
  // given. The holder is already filled at this point, so a completion that arrives right after
  // the start can find its task.
  return hc_detail::resumed(std::shared_ptr<ns::URLSessionDataTask>(task));
}

// Available for every traits type, since it passes no progress block.
template <class Traits>
std::shared_ptr<ns::URLSessionDataTask> HCHTTPSessionManagerT<Traits>::POST(const std::string& URLString,
                                                                            const ns::Value& parameters,
                                                                            ConstructingBody block, Success success,
                                                                            Failure failure) {
  return multipartPOST(URLString, parameters, std::move(block), nullptr, std::move(success), std::move(failure));
}

// PUT, PATCH and DELETE have no progress overloads. Like the others, they return a task that is
// already running, or null when the request could not be built.
template <class Traits>
std::shared_ptr<ns::URLSessionDataTask> HCHTTPSessionManagerT<Traits>::PUT(const std::string& URLString,
                                                                           const ns::Value& parameters, Success success,
                                                                           Failure failure) {
  return hc_detail::resumed(
      makeDataTask("PUT", URLString, parameters, nullptr, nullptr, std::move(success), std::move(failure)));
}

template <class Traits>
std::shared_ptr<ns::URLSessionDataTask> HCHTTPSessionManagerT<Traits>::PATCH(const std::string& URLString,
                                                                             const ns::Value& parameters,
                                                                             Success success, Failure failure) {
  return hc_detail::resumed(
      makeDataTask("PATCH", URLString, parameters, nullptr, nullptr, std::move(success), std::move(failure)));
}

template <class Traits>
std::shared_ptr<ns::URLSessionDataTask> HCHTTPSessionManagerT<Traits>::DELETE(const std::string& URLString,
                                                                              const ns::Value& parameters,
                                                                              Success success, Failure failure) {
  return hc_detail::resumed(
      makeDataTask("DELETE", URLString, parameters, nullptr, nullptr, std::move(success), std::move(failure)));
}

// Builds a new manager from the same base URL and session configuration, with serializers of its
// own, so later changes to one manager's serializers do not reach the other. The completion queue
// is not handed over here.
template <class Traits>
std::shared_ptr<typename HCHTTPSessionManagerT<Traits>::Base> HCHTTPSessionManagerT<Traits>::copy() const {
  auto copy = create(baseURL_, this->sessionConfiguration());
  copy->setRequestSerializer(requestSerializer()->copy());
  // A response serializer that is not an HTTP one is not carried over; the copy then keeps the
  // JSON serializer that create() gave it.
  if (auto response = std::dynamic_pointer_cast<HTTPResponseSerializer>(this->responseSerializer()))
    copy->setResponseSerializer(response->copy());
  if constexpr (Traits::keepsSecurityPolicy) copy->setSecurityPolicy(this->securityPolicy()->copy());
  return copy;
}

// A manager without a base URL puts an empty value in that place instead of reading through the
// empty optional.
template <class Traits>
std::string HCHTTPSessionManagerT<Traits>::description() const {
  return ns::format("<%@: %p, baseURL: %@, session: %@, operationQueue: %@>", className(),
                    static_cast<const void*>(this), baseURL_ ? ns::Value(baseURL_->absoluteString()) : ns::Value(),
                    ns::Value(std::static_pointer_cast<ns::Object>(this->session())),
                    ns::Value(std::static_pointer_cast<ns::Object>(this->operationQueue())));
}

// The keys written here are the ones initWithCoder() reads, so the two have to change together.
// The base class writes its part first. A response serializer of another kind is left out, and the
// decoded manager then falls back to the default.
template <class Traits>
void HCHTTPSessionManagerT<Traits>::encodeWithCoder(ns::KeyedArchiver& coder) const {
  Base::encodeWithCoder(coder);
  coder.encodeURL(baseURL_, "baseURL");
  coder.encodeObject(ns::Value(requestSerializer()), "requestSerializer");
  if (auto response = std::dynamic_pointer_cast<HTTPResponseSerializer>(this->responseSerializer()))
    coder.encodeObject(ns::Value(std::static_pointer_cast<ns::Object>(response)), "responseSerializer");
  if constexpr (Traits::keepsSecurityPolicy) coder.encodeObject(ns::Value(this->securityPolicy()), "securityPolicy");
}

// Decodes the base URL and configuration first, because create() needs them, then replaces the
// defaults one at a time. An entry that yields no object of the expected type is skipped, so an
// archive lacking "requestSerializer" still gives a usable manager.
template <class Traits>
std::shared_ptr<HCHTTPSessionManagerT<Traits>> HCHTTPSessionManagerT<Traits>::initWithCoder(
    ns::KeyedUnarchiver& coder) {
  auto manager = create(coder.decodeURL("baseURL"), Base::decodeConfiguration(coder));
  if (auto request = coder.decodeObject("requestSerializer").getObject<RequestSerializer>())
    manager->setRequestSerializer(request);
  if (auto response = coder.decodeObject("responseSerializer").getObject<HTTPResponseSerializer>())
    manager->setResponseSerializer(response);
  if constexpr (Traits::keepsSecurityPolicy) {
    if (auto policy = coder.decodeObject("securityPolicy").getObject<typename Traits::URLTraits::SecurityPolicy>())
      manager->setSecurityPolicy(policy);
  }
  return manager;
}

// Names the classes that can turn up in an archive of this manager: those of the base, the manager
// itself, NSURL for the base URL, and the ones its serializers list. A new object written in
// encodeWithCoder() needs its class added here. Names that occur in several lists are not merged.
template <class Traits>
std::vector<std::string> HCHTTPSessionManagerT<Traits>::archiveClassNames() {
  std::vector<std::string> names = Base::archiveClassNames();
  names.insert(names.end(), {Traits::httpSessionManagerName, "NSURL"});
  std::vector<std::vector<std::string>> lists{RequestSerializer::archiveClassNames(),
                                              HTTPResponseSerializer::archiveClassNames()};
  // Uses the same condition as the encoding and decoding, so the policy's classes are listed
  // exactly when a policy is archived.
  if constexpr (Traits::keepsSecurityPolicy) lists.push_back(Traits::URLTraits::SecurityPolicy::archiveClassNames());
  for (const auto& list : lists) names.insert(names.end(), list.begin(), list.end());
  return names;
}
