#include "share/net/VVSocialHTTPSessionManager.h"

#include "httpclient/HCHTTPSessionManager.h"
#include "ns/Format.h"

namespace {

const bool kRegistered =
    (ns::KeyedUnarchiver::registerClass<VVSocialHTTPSessionManager>("VVSocialHTTPSessionManager"), true);

}  // namespace

std::shared_ptr<VVSocialHTTPSessionManager> VVSocialHTTPSessionManager::create(
    std::optional<ns::URL> baseURL, std::shared_ptr<ns::URLSessionConfiguration> configuration) {
  std::shared_ptr<VVSocialHTTPSessionManager> manager(new VVSocialHTTPSessionManager(Token{}));
  manager->setUp(std::move(configuration));
  manager->baseURL_ = HCBaseURLForRelativePaths(std::move(baseURL));
  manager->setRequestSerializer(VVSocialHTTPRequestSerializer::serializer());
  manager->setResponseSerializer(VVSocialJSONResponseSerializer::serializer());
  return manager;
}

std::shared_ptr<VVSocialHTTPRequestSerializer> VVSocialHTTPSessionManager::requestSerializer() const {
  dispatch::MutexLock lock(serializerMutex_);
  return requestSerializer_;
}

void VVSocialHTTPSessionManager::setRequestSerializer(std::shared_ptr<VVSocialHTTPRequestSerializer> serializer) {
  dispatch::MutexLock lock(serializerMutex_);
  requestSerializer_ = std::move(serializer);
}

std::optional<std::string> VVSocialHTTPSessionManager::resolve(const std::string& URLString) const {
  auto url = ns::URL::URLWithString(URLString, baseURL_);
  if (!url) return std::nullopt;
  return url->absoluteString();
}

void VVSocialHTTPSessionManager::failLater(Failure failure, ns::Error error) const {
  if (!failure) return;
  const dispatch::Queue queue = completionQueue().value_or(dispatch::Queue::main());
  queue.async([failure, error] { failure(nullptr, error); });
}

std::shared_ptr<ns::URLSessionDataTask> VVSocialHTTPSessionManager::dataTaskWithHTTPMethod(
    const std::string& method, const std::string& URLString, const ns::Value& parameters, ProgressBlock uploadProgress,
    ProgressBlock downloadProgress, Success success, Failure failure) {
  ns::Error error;
  std::optional<ns::URLRequest> request;
  if (auto resolved = resolve(URLString)) {
    request = requestSerializer()->requestWithMethod(method, *resolved, parameters, &error);
  } else {
    error = ns::Error::urlError(ns::URLErrorBadURL, URLString);
  }
  if (error || !request) {
    failLater(std::move(failure), error ? error : ns::Error::urlError(ns::URLErrorBadURL, URLString));
    return nullptr;
  }
  auto holder = std::make_shared<std::weak_ptr<ns::URLSessionDataTask>>();
  auto task = dataTaskWithRequest(*request, std::move(uploadProgress), std::move(downloadProgress),
                                  HCSuccessOrFailureCompletion(holder, std::move(success), std::move(failure)));
  *holder = task;
  return task;
}

namespace {

template <class Task>
Task resumed(Task task) {
  if (task) task->resume();
  return task;
}

}  // namespace

std::shared_ptr<ns::URLSessionDataTask> VVSocialHTTPSessionManager::GET(const std::string& URLString,
                                                                        const ns::Value& parameters,
                                                                        ProgressBlock downloadProgress, Success success,
                                                                        Failure failure) {
  return resumed(dataTaskWithHTTPMethod("GET", URLString, parameters, nullptr, std::move(downloadProgress),
                                        std::move(success), std::move(failure)));
}

std::shared_ptr<ns::URLSessionDataTask> VVSocialHTTPSessionManager::GET(const std::string& URLString,
                                                                        const ns::Value& parameters, Success success,
                                                                        Failure failure) {
  return GET(URLString, parameters, nullptr, std::move(success), std::move(failure));
}

std::shared_ptr<ns::URLSessionDataTask> VVSocialHTTPSessionManager::HEAD(const std::string& URLString,
                                                                         const ns::Value& parameters,
                                                                         HeadSuccess success, Failure failure) {
  Success wrapper;
  if (success) wrapper = [success](const auto& task, const auto&) { success(task); };
  return resumed(
      dataTaskWithHTTPMethod("HEAD", URLString, parameters, nullptr, nullptr, std::move(wrapper), std::move(failure)));
}

std::shared_ptr<ns::URLSessionDataTask> VVSocialHTTPSessionManager::POST(const std::string& URLString,
                                                                         const ns::Value& parameters,
                                                                         ProgressBlock uploadProgress, Success success,
                                                                         Failure failure) {
  return resumed(dataTaskWithHTTPMethod("POST", URLString, parameters, std::move(uploadProgress), nullptr,
                                        std::move(success), std::move(failure)));
}

std::shared_ptr<ns::URLSessionDataTask> VVSocialHTTPSessionManager::POST(const std::string& URLString,
                                                                         const ns::Value& parameters, Success success,
                                                                         Failure failure) {
  return POST(URLString, parameters, ProgressBlock(), std::move(success), std::move(failure));
}

std::shared_ptr<ns::URLSessionDataTask> VVSocialHTTPSessionManager::POST(const std::string& URLString,
                                                                         const ns::Value& parameters,
                                                                         ConstructingBody block,
                                                                         ProgressBlock uploadProgress, Success success,
                                                                         Failure failure) {
  ns::Error error;
  std::optional<ns::URLRequest> request;
  if (auto resolved = resolve(URLString)) {
    request = requestSerializer()->multipartFormRequestWithMethod("POST", *resolved, parameters, block, &error);
  }
  if (error || !request) {
    failLater(std::move(failure), error ? error : ns::Error::urlError(ns::URLErrorBadURL, URLString));
    return nullptr;
  }
  auto holder = std::make_shared<std::weak_ptr<ns::URLSessionDataTask>>();
  auto task =
      uploadTaskWithStreamedRequest(*request, std::move(uploadProgress),
                                    HCSuccessOrFailureCompletion(holder, std::move(success), std::move(failure)));
  *holder = task;
  return resumed(std::shared_ptr<ns::URLSessionDataTask>(task));
}

std::shared_ptr<ns::URLSessionDataTask> VVSocialHTTPSessionManager::POST(const std::string& URLString,
                                                                         const ns::Value& parameters,
                                                                         ConstructingBody block, Success success,
                                                                         Failure failure) {
  return POST(URLString, parameters, std::move(block), nullptr, std::move(success), std::move(failure));
}

std::shared_ptr<ns::URLSessionDataTask> VVSocialHTTPSessionManager::PUT(const std::string& URLString,
                                                                        const ns::Value& parameters, Success success,
                                                                        Failure failure) {
  return resumed(
      dataTaskWithHTTPMethod("PUT", URLString, parameters, nullptr, nullptr, std::move(success), std::move(failure)));
}

std::shared_ptr<ns::URLSessionDataTask> VVSocialHTTPSessionManager::PATCH(const std::string& URLString,
                                                                          const ns::Value& parameters, Success success,
                                                                          Failure failure) {
  return resumed(
      dataTaskWithHTTPMethod("PATCH", URLString, parameters, nullptr, nullptr, std::move(success), std::move(failure)));
}

std::shared_ptr<ns::URLSessionDataTask> VVSocialHTTPSessionManager::DELETE(const std::string& URLString,
                                                                           const ns::Value& parameters, Success success,
                                                                           Failure failure) {
  return resumed(dataTaskWithHTTPMethod("DELETE", URLString, parameters, nullptr, nullptr, std::move(success),
                                        std::move(failure)));
}

std::shared_ptr<VVSocialURLSessionManager> VVSocialHTTPSessionManager::copy() const {
  auto copy = create(baseURL_, sessionConfiguration());
  copy->setRequestSerializer(requestSerializer()->copy());
  if (auto response = std::dynamic_pointer_cast<VVSocialHTTPResponseSerializer>(responseSerializer()))
    copy->setResponseSerializer(response->copy());
  copy->setSecurityPolicy(securityPolicy()->copy());
  return copy;
}

std::string VVSocialHTTPSessionManager::description() const {
  return ns::format("<%@: %p, baseURL: %@, session: %@, operationQueue: %@>", className(),
                    static_cast<const void*>(this), baseURL_ ? ns::Value(baseURL_->absoluteString()) : ns::Value(),
                    ns::Value(std::static_pointer_cast<ns::Object>(session())),
                    ns::Value(std::static_pointer_cast<ns::Object>(operationQueue())));
}

void VVSocialHTTPSessionManager::encodeWithCoder(ns::KeyedArchiver& coder) const {
  VVSocialURLSessionManager::encodeWithCoder(coder);
  coder.encodeURL(baseURL_, "baseURL");
  coder.encodeObject(ns::Value(requestSerializer()), "requestSerializer");
  if (auto response = std::dynamic_pointer_cast<VVSocialHTTPResponseSerializer>(responseSerializer()))
    coder.encodeObject(ns::Value(std::static_pointer_cast<ns::Object>(response)), "responseSerializer");
}

std::shared_ptr<VVSocialHTTPSessionManager> VVSocialHTTPSessionManager::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto manager = create(coder.decodeURL("baseURL"), decodeConfiguration(coder));
  if (auto request = coder.decodeObject("requestSerializer").getObject<VVSocialHTTPRequestSerializer>())
    manager->setRequestSerializer(request);
  if (auto response = coder.decodeObject("responseSerializer").getObject<VVSocialHTTPResponseSerializer>())
    manager->setResponseSerializer(response);
  return manager;
}

std::vector<std::string> VVSocialHTTPSessionManager::archiveClassNames() {
  std::vector<std::string> names{"VVSocialHTTPSessionManager", "VVSocialURLSessionManager", "NSURL"};
  for (const auto& list :
       {VVSocialHTTPRequestSerializer::archiveClassNames(), VVSocialHTTPResponseSerializer::archiveClassNames()})
    names.insert(names.end(), list.begin(), list.end());
  return names;
}
