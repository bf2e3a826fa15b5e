#pragma once

// The HTTP session manager of both HTTP clients in this process, as one implementation over
// a traits type: the URL session manager's traits (URLTraits), the request serializer type,
// the class name and whether archives keep the security policy. Each client's public class
// is an alias of its instantiation; see HCHTTPSessionManager.h for what a manager does.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "httpclient/HCMultipartFormData.h"
#include "httpclient/HCURLSessionManagerTemplate.h"

template <class Traits>
class HCHTTPSessionManagerT : public HCURLSessionManagerT<typename Traits::URLTraits> {
public:
  using Base = HCURLSessionManagerT<typename Traits::URLTraits>;
  using RequestSerializer = typename Traits::RequestSerializer;
  using HTTPResponseSerializer = typename Traits::URLTraits::HTTPResponseSerializer;
  using ProgressBlock = HCSessionProgressBlock;
  using Success = std::function<void(const std::shared_ptr<ns::URLSessionDataTask>&, const std::optional<ns::Value>&)>;
  using HeadSuccess = std::function<void(const std::shared_ptr<ns::URLSessionDataTask>&)>;
  using Failure = std::function<void(const std::shared_ptr<ns::URLSessionDataTask>&, const ns::Error&)>;
  using ConstructingBody = std::function<void(HCMultipartFormData&)>;

  static std::shared_ptr<HCHTTPSessionManagerT> manager() { return create(std::nullopt, nullptr); }
  // A base URL with a path is kept with a trailing "/", so "list" on ".../api" resolves to
  // ".../api/list".
  static std::shared_ptr<HCHTTPSessionManagerT> create(std::optional<ns::URL> baseURL,
                                                       std::shared_ptr<ns::URLSessionConfiguration> configuration);

  const std::optional<ns::URL>& baseURL() const { return baseURL_; }
  std::shared_ptr<RequestSerializer> requestSerializer() const;
  void setRequestSerializer(std::shared_ptr<RequestSerializer> serializer);

  // The verbs with progress closures: only where a task's progress is bound to closures.
  std::shared_ptr<ns::URLSessionDataTask> GET(const std::string& URLString, const ns::Value& parameters,
                                              ProgressBlock downloadProgress, Success success,
                                              Failure failure) requires(!Traits::URLTraits::progressPerTask);
  std::shared_ptr<ns::URLSessionDataTask> GET(const std::string& URLString, const ns::Value& parameters,
                                              Success success, Failure failure);
  std::shared_ptr<ns::URLSessionDataTask> HEAD(const std::string& URLString, const ns::Value& parameters,
                                               HeadSuccess success, Failure failure);
  std::shared_ptr<ns::URLSessionDataTask> POST(const std::string& URLString, const ns::Value& parameters,
                                               ProgressBlock uploadProgress, Success success,
                                               Failure failure) requires(!Traits::URLTraits::progressPerTask);
  std::shared_ptr<ns::URLSessionDataTask> POST(const std::string& URLString, const ns::Value& parameters,
                                               Success success, Failure failure);
  // A streamed upload of a multipart body: every parameter a field, then `block`'s parts.
  std::shared_ptr<ns::URLSessionDataTask> POST(const std::string& URLString, const ns::Value& parameters,
                                               ConstructingBody block, ProgressBlock uploadProgress, Success success,
                                               Failure failure) requires(!Traits::URLTraits::progressPerTask);
  std::shared_ptr<ns::URLSessionDataTask> POST(const std::string& URLString, const ns::Value& parameters,
                                               ConstructingBody block, Success success, Failure failure);
  std::shared_ptr<ns::URLSessionDataTask> PUT(const std::string& URLString, const ns::Value& parameters,
                                              Success success, Failure failure);
  std::shared_ptr<ns::URLSessionDataTask> PATCH(const std::string& URLString, const ns::Value& parameters,
                                                Success success, Failure failure);
  std::shared_ptr<ns::URLSessionDataTask> DELETE(const std::string& URLString, const ns::Value& parameters,
                                                 Success success, Failure failure);

  // The common builder of the verbs; the task comes back suspended.
  std::shared_ptr<ns::URLSessionDataTask> dataTaskWithHTTPMethod(const std::string& method,
                                                                 const std::string& URLString,
                                                                 const ns::Value& parameters, Success success,
                                                                 Failure failure);
  std::shared_ptr<ns::URLSessionDataTask> dataTaskWithHTTPMethod(
      const std::string& method, const std::string& URLString, const ns::Value& parameters,
      ProgressBlock uploadProgress, ProgressBlock downloadProgress, Success success,
      Failure failure) requires(!Traits::URLTraits::progressPerTask);

  // Same base URL and configuration, copies of both serializers and, where the traits keep
  // it, of the security policy (else the default one).
  std::shared_ptr<Base> copy() const override;
  std::string className() const override { return Traits::httpSessionManagerName; }
  std::vector<std::string> superclassNames() const override {
    return {Traits::URLTraits::urlSessionManagerName, "NSObject"};
  }
  // Base URL, configuration identifier, both serializers and, where the traits say so, the
  // security policy.
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<HCHTTPSessionManagerT> initWithCoder(ns::KeyedUnarchiver& coder);
  // Every class an archive of a manager may hold.
  static std::vector<std::string> archiveClassNames();
  std::string description() const override;

protected:
  using Base::Base;

private:
  // The caller's text against the base URL; nullopt when it does not parse.
  std::optional<std::string> resolve(const std::string& URLString) const;
  // The verbs' builders; progress closures are null where progress is per task.
  std::shared_ptr<ns::URLSessionDataTask> makeDataTask(const std::string& method, const std::string& URLString,
                                                       const ns::Value& parameters, ProgressBlock uploadProgress,
                                                       ProgressBlock downloadProgress, Success success,
                                                       Failure failure);
  std::shared_ptr<ns::URLSessionDataTask> multipartPOST(const std::string& URLString, const ns::Value& parameters,
                                                        ConstructingBody block,
                                                        typename Base::TaskProgress uploadProgress, Success success,
                                                        Failure failure);
  void failLater(Failure failure, ns::Error error) const;

  std::optional<ns::URL> baseURL_;
  mutable dispatch::Mutex serializerMutex_;
  std::shared_ptr<RequestSerializer> requestSerializer_ GUARDED_BY(serializerMutex_);
};

// The completion of a verb's task: `failure` with the error, else `success` with the object;
// the task is read from `holder`, which is filled once the task exists.
HCSessionCompletionHandler HCSuccessOrFailureCompletion(
    const std::shared_ptr<std::weak_ptr<ns::URLSessionDataTask>>& holder,
    std::function<void(const std::shared_ptr<ns::URLSessionDataTask>&, const std::optional<ns::Value>&)> success,
    std::function<void(const std::shared_ptr<ns::URLSessionDataTask>&, const ns::Error&)> failure);
// A base URL with a path gets a trailing slash, so relative paths resolve below it.
std::optional<ns::URL> HCBaseURLForRelativePaths(std::optional<ns::URL> baseURL);
