#pragma once

// The HTTP client's classes and names for the suites both HTTP clients run
// (httpclient/tests/*Suites.h), and what this client does differently.

#include <string>
#include <vector>

#include "httpclient/HCHTTPSessionManager.h"
#include "httpclient/HCMultipartFormData.h"
#include "httpclient/HCNetworkReachabilityManager.h"
#include "httpclient/HCURLRequestSerialization.h"
#include "httpclient/HCURLResponseSerialization.h"

struct HCTestSide {
  // Session managers.
  using HTTPSessionManager = HCHTTPSessionManager;
  using URLSessionManager = HCURLSessionManager;
  using SecurityPolicy = HCSecurityPolicy;
  static constexpr auto pinningModePublicKey = HCSSLPinningModePublicKey;
  static constexpr const char* taskDidResumeNotification = HCNetworkingTaskDidResumeNotification;
  static constexpr const char* taskDidSuspendNotification = HCNetworkingTaskDidSuspendNotification;
  static constexpr const char* taskDidCompleteNotification = HCNetworkingTaskDidCompleteNotification;
  static constexpr const char* downloadTaskDidFailToMoveFileNotification =
      HCURLSessionDownloadTaskDidFailToMoveFileNotification;
  static constexpr const char* responseSerializerKey = HCNetworkingTaskDidCompleteResponseSerializerKey;
  static constexpr const char* responseDataKey = HCNetworkingTaskDidCompleteResponseDataKey;
  static constexpr const char* serializedResponseKey = HCNetworkingTaskDidCompleteSerializedResponseKey;
  static constexpr const char* errorKey = HCNetworkingTaskDidCompleteErrorKey;
  // An unarchived or copied manager has the security policy it was archived or copied with.
  static constexpr bool keepsSecurityPolicy = true;
  // Two progress objects per task, bound to progress closures.
  static constexpr bool progressPerTask = false;

  // Request serialization.
  using HTTPRequestSerializer = HCHTTPRequestSerializer;
  using JSONRequestSerializer = HCJSONRequestSerializer;
  using PropertyListRequestSerializer = HCPropertyListRequestSerializer;
  using MultipartFormData = HCMultipartFormData;
  using StreamingMultipartFormData = HCStreamingMultipartFormData;
  using MultipartBodyStream = HCMultipartBodyStream;
  static constexpr const char* requestSerializationErrorDomain = HCURLRequestSerializationErrorDomain;
  // A request without parameters gets a form body all the same; an empty query is not
  // written into the URL.
  static constexpr bool parameterlessRequestUnchanged = false;
  static constexpr bool emptyQueryInURI = false;
  static std::string defaultAcceptLanguage(const std::vector<std::string>& languages) {
    return HCDefaultAcceptLanguage(languages);
  }
  static std::string asciiTransliteration(const std::string& text) { return HCASCIITransliteration(text); }
  static std::string contentTypeForPathExtension(const std::string& extension) {
    return HCContentTypeForPathExtension(extension);
  }

  // Response serialization.
  using HTTPResponseSerializer = HCHTTPResponseSerializer;
  using JSONResponseSerializer = HCJSONResponseSerializer;
  using XMLParserResponseSerializer = HCXMLParserResponseSerializer;
  using PropertyListResponseSerializer = HCPropertyListResponseSerializer;
  using ImageResponseSerializer = HCImageResponseSerializer;
  using CompoundResponseSerializer = HCCompoundResponseSerializer;
  static constexpr const char* responseSerializationErrorDomain = HCURLResponseSerializationErrorDomain;
  static constexpr const char* failingURLResponseErrorKey = HCNetworkingOperationFailingURLResponseErrorKey;
  static constexpr const char* failingURLResponseDataErrorKey = HCNetworkingOperationFailingURLResponseDataErrorKey;
  // A 204 reply without a content type or a body passes validation.
  static constexpr bool noContentWithoutTypeIsValid = true;
  // A validation error carries the reply's body even when it is empty.
  static constexpr bool emptyBodyGoesInTheError = true;

  // Reachability.
  using ReachabilityManager = HCNetworkReachabilityManager;
  using ReachabilityStatus = HCNetworkReachabilityStatus;
  static constexpr auto statusUnknown = HCNetworkReachabilityStatusUnknown;
  static constexpr auto statusNotReachable = HCNetworkReachabilityStatusNotReachable;
  static constexpr auto statusReachableViaWWAN = HCNetworkReachabilityStatusReachableViaWWAN;
  static constexpr auto statusReachableViaWiFi = HCNetworkReachabilityStatusReachableViaWiFi;
  static constexpr const char* reachabilityDidChangeNotification = HCNetworkingReachabilityDidChangeNotification;
  static constexpr const char* reachabilityStatusItem = HCNetworkingReachabilityNotificationStatusItem;
  // A manager of the whole network.
  static std::shared_ptr<HCNetworkReachabilityManager> networkReachabilityManager() {
    return HCNetworkReachabilityManager::manager();
  }
};
