#pragma once

// A URL session and everything around its tasks. The manager is its session's only
// delegate: every task made through it gets a task delegate that keeps its progress and
// its body bytes, and at the end parses them with the response serializer on the
// process-wide concurrent queue "com.httpclient.networking.session.manager.processing",
// then calls the caller's completion in a dispatch group (one process-wide group unless
// completionGroup is set) on the completion queue (the main queue unless set), and posts
// "com.httpclient.networking.task.complete" on the main queue.
//
// Every platform callback can be overridden with a closure. Server-trust challenges are
// answered with the security policy. Resume and suspend notices of the manager's own tasks
// are relayed as "com.httpclient.networking.task.resume" / ".suspend" on the main queue.
//
// Lifetime: the session keeps its delegate, the manager, until it is invalidated
// (invalidateSessionCancelingTasks); a manager that is never invalidated stays alive.
//
// Threading: tasks may be made and properties set from any thread; callbacks run one at a
// time on operationQueue (width 1). The task registry is guarded by its mutex.

#include "httpclient/HCURLSessionManagerTemplate.h"
#include "share/net/VVSocialNetworkReachabilityManager.h"
#include "share/net/VVSocialSecurityPolicy.h"
#include "share/net/VVSocialURLResponseSerialization.h"

inline constexpr const char* VVSocialNetworkingTaskDidResumeNotification = "com.httpclient.networking.task.resume";
inline constexpr const char* VVSocialNetworkingTaskDidSuspendNotification = "com.httpclient.networking.task.suspend";
inline constexpr const char* VVSocialNetworkingTaskDidCompleteNotification = "com.httpclient.networking.task.complete";
inline constexpr const char* VVSocialURLSessionDidInvalidateNotification =
    "com.httpclient.networking.session.invalidate";
inline constexpr const char* VVSocialURLSessionDownloadTaskDidFailToMoveFileNotification =
    "com.httpclient.networking.session.download.file-manager-error";
inline constexpr const char* VVSocialNetworkingTaskDidCompleteResponseSerializerKey =
    "com.httpclient.networking.task.complete.responseserializer";
inline constexpr const char* VVSocialNetworkingTaskDidCompleteAssetPathKey =
    "com.httpclient.networking.task.complete.assetpath";
inline constexpr const char* VVSocialNetworkingTaskDidCompleteResponseDataKey =
    "com.httpclient.networking.complete.finish.responsedata";
inline constexpr const char* VVSocialNetworkingTaskDidCompleteSerializedResponseKey =
    "com.httpclient.networking.task.complete.serializedresponse";
inline constexpr const char* VVSocialNetworkingTaskDidCompleteErrorKey =
    "com.httpclient.networking.task.complete.error";

// The HTTP client's manager with the share client's types and names. Unlike the HTTP
// client's, each task has one progress object, made with the task and handed out through
// a place the upload and download operations take (see HCURLSessionManagerTaskDelegateT).
struct VVSocialURLSessionManagerTraits {
  using ResponseSerialization = VVSocialURLResponseSerialization;
  using HTTPResponseSerializer = VVSocialHTTPResponseSerializer;
  using JSONResponseSerializer = VVSocialJSONResponseSerializer;
  using SecurityPolicy = VVSocialSecurityPolicy;
  using ReachabilityManager = VVSocialNetworkReachabilityManager;
  static constexpr const char* urlSessionManagerName = "VVSocialURLSessionManager";
  static constexpr const char* taskDidResumeNotification = VVSocialNetworkingTaskDidResumeNotification;
  static constexpr const char* taskDidSuspendNotification = VVSocialNetworkingTaskDidSuspendNotification;
  static constexpr const char* taskDidCompleteNotification = VVSocialNetworkingTaskDidCompleteNotification;
  static constexpr const char* sessionDidInvalidateNotification = VVSocialURLSessionDidInvalidateNotification;
  static constexpr const char* downloadTaskDidFailToMoveFileNotification =
      VVSocialURLSessionDownloadTaskDidFailToMoveFileNotification;
  static constexpr const char* responseSerializerKey = VVSocialNetworkingTaskDidCompleteResponseSerializerKey;
  static constexpr const char* assetPathKey = VVSocialNetworkingTaskDidCompleteAssetPathKey;
  static constexpr const char* responseDataKey = VVSocialNetworkingTaskDidCompleteResponseDataKey;
  static constexpr const char* serializedResponseKey = VVSocialNetworkingTaskDidCompleteSerializedResponseKey;
  static constexpr const char* errorKey = VVSocialNetworkingTaskDidCompleteErrorKey;
  static constexpr bool progressPerTask = true;
};

using VVSocialURLSessionManager = HCURLSessionManagerT<VVSocialURLSessionManagerTraits>;
using VVSocialURLSessionManagerTaskDelegate = HCURLSessionManagerTaskDelegateT<VVSocialURLSessionManagerTraits>;
extern template class HCURLSessionManagerT<VVSocialURLSessionManagerTraits>;
extern template class HCURLSessionManagerTaskDelegateT<VVSocialURLSessionManagerTraits>;
