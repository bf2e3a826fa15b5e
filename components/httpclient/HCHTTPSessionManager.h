#pragma once

// The HTTP-verb front of the URL session manager: a base URL for relative paths, a request
// serializer (form encoding by default) and one operation per verb that builds the
// request, makes the task, resumes it and reports through a success or a failure closure
// on the completion queue. Replies are parsed by the response serializer (JSON by default).
//
// A request that cannot be built is reported asynchronously to the failure closure, with
// no task, and the operation answers null.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "httpclient/HCURLRequestSerialization.h"
#include "httpclient/HCURLSessionManager.h"

class HCHTTPSessionManager : public HCURLSessionManager {
public:
  using Success = std::function<void(const std::shared_ptr<ns::URLSessionDataTask>&, const std::optional<ns::Value>&)>;
  using HeadSuccess = std::function<void(const std::shared_ptr<ns::URLSessionDataTask>&)>;
  using Failure = std::function<void(const std::shared_ptr<ns::URLSessionDataTask>&, const ns::Error&)>;
  using ConstructingBody = HCHTTPRequestSerializer::ConstructingBody;

  static std::shared_ptr<HCHTTPSessionManager> manager() { return create(std::nullopt, nullptr); }
  // A base URL with a path is kept with a trailing "/", so "list" on ".../api" resolves to
  // ".../api/list".
  static std::shared_ptr<HCHTTPSessionManager> create(std::optional<ns::URL> baseURL,
                                                      std::shared_ptr<ns::URLSessionConfiguration> configuration);

  const std::optional<ns::URL>& baseURL() const { return baseURL_; }
  std::shared_ptr<HCHTTPRequestSerializer> requestSerializer() const;
  void setRequestSerializer(std::shared_ptr<HCHTTPRequestSerializer> serializer);

  std::shared_ptr<ns::URLSessionDataTask> GET(const std::string& URLString, const ns::Value& parameters,
                                              ProgressBlock downloadProgress, Success success, Failure failure);
  std::shared_ptr<ns::URLSessionDataTask> GET(const std::string& URLString, const ns::Value& parameters,
                                              Success success, Failure failure);
  std::shared_ptr<ns::URLSessionDataTask> HEAD(const std::string& URLString, const ns::Value& parameters,
                                               HeadSuccess success, Failure failure);
  std::shared_ptr<ns::URLSessionDataTask> POST(const std::string& URLString, const ns::Value& parameters,
                                               ProgressBlock uploadProgress, Success success, Failure failure);
  std::shared_ptr<ns::URLSessionDataTask> POST(const std::string& URLString, const ns::Value& parameters,
                                               Success success, Failure failure);
  // A streamed upload of a multipart body: every parameter a field, then `block`'s parts.
  std::shared_ptr<ns::URLSessionDataTask> POST(const std::string& URLString, const ns::Value& parameters,
                                               ConstructingBody block, ProgressBlock uploadProgress, Success success,
                                               Failure failure);
  std::shared_ptr<ns::URLSessionDataTask> POST(const std::string& URLString, const ns::Value& parameters,
                                               ConstructingBody block, Success success, Failure failure);
  std::shared_ptr<ns::URLSessionDataTask> PUT(const std::string& URLString, const ns::Value& parameters,
                                              Success success, Failure failure);
  std::shared_ptr<ns::URLSessionDataTask> PATCH(const std::string& URLString, const ns::Value& parameters,
                                                Success success, Failure failure);
  std::shared_ptr<ns::URLSessionDataTask> DELETE(const std::string& URLString, const ns::Value& parameters,
                                                 Success success, Failure failure);

  // The common builder of the verbs; the task comes back suspended.
  std::shared_ptr<ns::URLSessionDataTask> dataTaskWithHTTPMethod(
      const std::string& method, const std::string& URLString, const ns::Value& parameters,
      ProgressBlock uploadProgress, ProgressBlock downloadProgress, Success success, Failure failure);

  // Same base URL and configuration, copies of both serializers and the security policy.
  std::shared_ptr<HCURLSessionManager> copy() const override;
  std::string className() const override { return "HCHTTPSessionManager"; }
  std::vector<std::string> superclassNames() const override { return {"HCURLSessionManager", "NSObject"}; }
  // Base URL, configuration identifier, both serializers and the security policy.
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<HCHTTPSessionManager> initWithCoder(ns::KeyedUnarchiver& coder);
  // Every class an archive of a manager may hold.
  static std::vector<std::string> archiveClassNames();
  std::string description() const override;

protected:
  using HCURLSessionManager::HCURLSessionManager;

private:
  // The caller's text against the base URL; nullopt when it does not parse.
  std::optional<std::string> resolve(const std::string& URLString) const;
  void failLater(Failure failure, ns::Error error) const;

  std::optional<ns::URL> baseURL_;
  mutable dispatch::Mutex serializerMutex_;
  std::shared_ptr<HCHTTPRequestSerializer> requestSerializer_ GUARDED_BY(serializerMutex_);
};

// The completion of a verb's task: `failure` with the error, else `success` with the object;
// the task is read from `holder`, which is filled once the task exists.
HCURLSessionManager::CompletionHandler HCSuccessOrFailureCompletion(
    const std::shared_ptr<std::weak_ptr<ns::URLSessionDataTask>>& holder, HCHTTPSessionManager::Success success,
    HCHTTPSessionManager::Failure failure);
// A base URL with a path gets a trailing slash, so relative paths resolve below it.
std::optional<ns::URL> HCBaseURLForRelativePaths(std::optional<ns::URL> baseURL);
