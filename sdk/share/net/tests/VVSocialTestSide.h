#pragma once

// The share client's classes and names for the suites both HTTP clients run
// (httpclient/tests/*Suites.h), and what this client does differently.

#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "share/net/VVSocialHTTPSessionManager.h"
#include "share/net/VVSocialMultipartFormData.h"
#include "share/net/VVSocialNetworkReachabilityManager.h"
#include "share/net/VVSocialURLRequestSerialization.h"
#include "share/net/VVSocialURLResponseSerialization.h"

struct VVSocialTestSide {
  // Session managers.
  using HTTPSessionManager = VVSocialHTTPSessionManager;
  using URLSessionManager = VVSocialURLSessionManager;
  using SecurityPolicy = VVSocialSecurityPolicy;
  static constexpr auto pinningModePublicKey = VVSocialSSLPinningModePublicKey;
  static constexpr const char* taskDidResumeNotification = VVSocialNetworkingTaskDidResumeNotification;
  static constexpr const char* taskDidSuspendNotification = VVSocialNetworkingTaskDidSuspendNotification;
  static constexpr const char* taskDidCompleteNotification = VVSocialNetworkingTaskDidCompleteNotification;
  static constexpr const char* downloadTaskDidFailToMoveFileNotification =
      VVSocialURLSessionDownloadTaskDidFailToMoveFileNotification;
  static constexpr const char* responseSerializerKey = VVSocialNetworkingTaskDidCompleteResponseSerializerKey;
  static constexpr const char* responseDataKey = VVSocialNetworkingTaskDidCompleteResponseDataKey;
  static constexpr const char* serializedResponseKey = VVSocialNetworkingTaskDidCompleteSerializedResponseKey;
  static constexpr const char* errorKey = VVSocialNetworkingTaskDidCompleteErrorKey;
  // An unarchived or copied manager starts with the default security policy.
  static constexpr bool keepsSecurityPolicy = false;
  // One progress object per task, handed out through a place.
  static constexpr bool progressPerTask = true;

  // Request serialization.
  using HTTPRequestSerializer = VVSocialHTTPRequestSerializer;
  using JSONRequestSerializer = VVSocialJSONRequestSerializer;
  using PropertyListRequestSerializer = VVSocialPropertyListRequestSerializer;
  using MultipartFormData = VVSocialMultipartFormData;
  using StreamingMultipartFormData = VVSocialStreamingMultipartFormData;
  using MultipartBodyStream = VVSocialMultipartBodyStream;
  static constexpr const char* requestSerializationErrorDomain = VVSocialURLRequestSerializationErrorDomain;
  // A request without parameters stays as it is; an empty query is written into the URL.
  static constexpr bool parameterlessRequestUnchanged = true;
  static constexpr bool emptyQueryInURI = true;
  static std::string defaultAcceptLanguage(const std::vector<std::string>& languages) {
    return VVSocialDefaultAcceptLanguage(languages);
  }
  static std::string asciiTransliteration(const std::string& text) { return VVSocialASCIITransliteration(text); }
  static std::string contentTypeForPathExtension(const std::string& extension) {
    return VVSocialContentTypeForPathExtension(extension);
  }

  // Response serialization.
  using HTTPResponseSerializer = VVSocialHTTPResponseSerializer;
  using JSONResponseSerializer = VVSocialJSONResponseSerializer;
  using XMLParserResponseSerializer = VVSocialXMLParserResponseSerializer;
  using PropertyListResponseSerializer = VVSocialPropertyListResponseSerializer;
  using ImageResponseSerializer = VVSocialImageResponseSerializer;
  using CompoundResponseSerializer = VVSocialCompoundResponseSerializer;
  static constexpr const char* responseSerializationErrorDomain = VVSocialURLResponseSerializationErrorDomain;
  static constexpr const char* failingURLResponseErrorKey = VVSocialNetworkingOperationFailingURLResponseErrorKey;
  static constexpr const char* failingURLResponseDataErrorKey =
      VVSocialNetworkingOperationFailingURLResponseDataErrorKey;
  // A 204 reply without a content type fails validation (without an error: there is no body).
  static constexpr bool noContentWithoutTypeIsValid = false;
  // A validation error leaves an empty body out.
  static constexpr bool emptyBodyGoesInTheError = false;

  // Reachability.
  using ReachabilityManager = VVSocialNetworkReachabilityManager;
  using ReachabilityStatus = VVSocialNetworkReachabilityStatus;
  static constexpr auto statusUnknown = VVSocialNetworkReachabilityStatusUnknown;
  static constexpr auto statusNotReachable = VVSocialNetworkReachabilityStatusNotReachable;
  static constexpr auto statusReachableViaWWAN = VVSocialNetworkReachabilityStatusReachableViaWWAN;
  static constexpr auto statusReachableViaWiFi = VVSocialNetworkReachabilityStatusReachableViaWiFi;
  static constexpr const char* reachabilityDidChangeNotification = VVSocialNetworkingReachabilityDidChangeNotification;
  static constexpr const char* reachabilityStatusItem = VVSocialNetworkingReachabilityNotificationStatusItem;
  // A manager of the whole network (the IPv4 zero address).
  static std::shared_ptr<VVSocialNetworkReachabilityManager> networkReachabilityManager() {
    sockaddr_in zero;
    std::memset(&zero, 0, sizeof zero);
    zero.sin_family = AF_INET;
    return VVSocialNetworkReachabilityManager::managerForAddress(reinterpret_cast<const sockaddr*>(&zero));
  }
};
