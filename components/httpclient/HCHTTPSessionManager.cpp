#include "httpclient/HCHTTPSessionManager.h"

#include "httpclient/HCHTTPSessionManagerTemplateImpl.h"

namespace {

const bool kRegistered = (ns::KeyedUnarchiver::registerClass<HCHTTPSessionManager>("HCHTTPSessionManager"), true);

}  // namespace

// The completion of a verb's task: failure with the error, else success with the object.
// The task is known only once it exists, so the closure reads it through a holder.
HCSessionCompletionHandler HCSuccessOrFailureCompletion(
    const std::shared_ptr<std::weak_ptr<ns::URLSessionDataTask>>& holder,
    std::function<void(const std::shared_ptr<ns::URLSessionDataTask>&, const std::optional<ns::Value>&)> success,
    std::function<void(const std::shared_ptr<ns::URLSessionDataTask>&, const ns::Error&)> failure) {
  return [holder, success = std::move(success), failure = std::move(failure)](
             const std::shared_ptr<ns::URLResponse>&, const std::optional<ns::Value>& object, const ns::Error& error) {
    auto task = holder->lock();
    if (error) {
      if (failure) failure(task, error);
    } else if (success) {
      success(task, object);
    }
  };
}

std::optional<ns::URL> HCBaseURLForRelativePaths(std::optional<ns::URL> baseURL) {
  if (baseURL) {
    const std::string text = baseURL->absoluteString();
    if (!baseURL->percentEncodedPath().empty() && !text.ends_with("/"))
      baseURL = baseURL->URLByAppendingPathComponent("");
  }
  return baseURL;
}

template class HCHTTPSessionManagerT<HCHTTPSessionManagerTraits>;
