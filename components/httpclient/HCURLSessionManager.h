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
// answered by the session-level challenge closure when one is set, else by the task-level
// one when that is set, else with the security policy. Resume and suspend notices of the manager's own tasks
// are relayed as "com.httpclient.networking.task.resume" / ".suspend" on the main queue.
//
// Lifetime: the session keeps its delegate, the manager, until it is invalidated
// (invalidateSessionCancelingTasks); a manager that is never invalidated stays alive.
//
// Threading: tasks may be made and properties set from any thread; callbacks run one at a
// time on operationQueue (width 1). The task registry is guarded by its mutex.

#include "httpclient/HCNetworkReachabilityManager.h"
#include "httpclient/HCSecurityPolicy.h"
#include "httpclient/HCURLResponseSerialization.h"
#include "httpclient/HCURLSessionManagerTemplate.h"

inline constexpr const char* HCNetworkingTaskDidResumeNotification = "com.httpclient.networking.task.resume";
inline constexpr const char* HCNetworkingTaskDidSuspendNotification = "com.httpclient.networking.task.suspend";
inline constexpr const char* HCNetworkingTaskDidCompleteNotification = "com.httpclient.networking.task.complete";
inline constexpr const char* HCURLSessionDidInvalidateNotification = "com.httpclient.networking.session.invalidate";
inline constexpr const char* HCURLSessionDownloadTaskDidFailToMoveFileNotification =
    "com.httpclient.networking.session.download.file-manager-error";
inline constexpr const char* HCNetworkingTaskDidCompleteResponseSerializerKey =
    "com.httpclient.networking.task.complete.responseserializer";
inline constexpr const char* HCNetworkingTaskDidCompleteAssetPathKey =
    "com.httpclient.networking.task.complete.assetpath";
inline constexpr const char* HCNetworkingTaskDidCompleteResponseDataKey =
    "com.httpclient.networking.complete.finish.responsedata";
inline constexpr const char* HCNetworkingTaskDidCompleteSerializedResponseKey =
    "com.httpclient.networking.task.complete.serializedresponse";
inline constexpr const char* HCNetworkingTaskDidCompleteErrorKey = "com.httpclient.networking.task.complete.error";

struct HCURLSessionManagerTraits {
  using ResponseSerialization = HCURLResponseSerialization;
  using HTTPResponseSerializer = HCHTTPResponseSerializer;
  using JSONResponseSerializer = HCJSONResponseSerializer;
  using SecurityPolicy = HCSecurityPolicy;
  using ReachabilityManager = HCNetworkReachabilityManager;
  static constexpr const char* urlSessionManagerName = "HCURLSessionManager";
  static constexpr const char* taskDidResumeNotification = HCNetworkingTaskDidResumeNotification;
  static constexpr const char* taskDidSuspendNotification = HCNetworkingTaskDidSuspendNotification;
  static constexpr const char* taskDidCompleteNotification = HCNetworkingTaskDidCompleteNotification;
  static constexpr const char* sessionDidInvalidateNotification = HCURLSessionDidInvalidateNotification;
  static constexpr const char* downloadTaskDidFailToMoveFileNotification =
      HCURLSessionDownloadTaskDidFailToMoveFileNotification;
  static constexpr const char* responseSerializerKey = HCNetworkingTaskDidCompleteResponseSerializerKey;
  static constexpr const char* assetPathKey = HCNetworkingTaskDidCompleteAssetPathKey;
  static constexpr const char* responseDataKey = HCNetworkingTaskDidCompleteResponseDataKey;
  static constexpr const char* serializedResponseKey = HCNetworkingTaskDidCompleteSerializedResponseKey;
  static constexpr const char* errorKey = HCNetworkingTaskDidCompleteErrorKey;
  // An upload and a download progress object per task, bound to its counters and told to
  // the caller's progress closures.
  static constexpr bool progressPerTask = false;
};

using HCURLSessionManager = HCURLSessionManagerT<HCURLSessionManagerTraits>;
using HCURLSessionManagerTaskDelegate = HCURLSessionManagerTaskDelegateT<HCURLSessionManagerTraits>;
extern template class HCURLSessionManagerT<HCURLSessionManagerTraits>;
extern template class HCURLSessionManagerTaskDelegateT<HCURLSessionManagerTraits>;
