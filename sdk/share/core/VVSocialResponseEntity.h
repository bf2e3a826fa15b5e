#pragma once

// The one result record of the share SDK: every completion and every result handed to a
// UI delegate receives a fresh one.
//
// responseCode: 200 success; 510 a Pal login without an account, or the share service's
// answer to a share whose platforms failed (each platform's own code under its name in
// `data`); 5020 no user id after an authorisation page; 5050 network failure (`error` holds
// the cause); 5051 the platform refused or gave no profile; 5052 cancelled by the user;
// 5053 the platform's system account is not signed in; any other code is a service reply's
// status or a platform SDK's own code, passed through.
// responseType: the service action the result belongs to (5 a share to platforms, 8 an
// authorisation cancelled, 9 an authorisation or login).
// viewControllerType: the screen kind (2 share list, 3 share edit and every client share,
// 7 authorisation or login).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ns/Error.h"
#include "ns/Object.h"
#include "ns/Value.h"

enum VVSocialResponseCode : std::int32_t {
  VVSocialResponseCodeSuccess = 200,
  VVSocialResponseCodeFailed = 510,
  VVSocialResponseCodeNoUid = 5020,
  VVSocialResponseCodeNetworkError = 5050,
  VVSocialResponseCodePlatformError = 5051,
  VVSocialResponseCodeCancel = 5052,
  VVSocialResponseCodeNotLogin = 5053,
};

class VVSocialResponseEntity : public ns::Object {
public:
  std::int32_t responseCode() const { return responseCode_; }
  void setResponseCode(std::int32_t code) { responseCode_ = code; }
  std::int32_t responseType() const { return responseType_; }
  void setResponseType(std::int32_t type) { responseType_ = type; }
  std::int32_t viewControllerType() const { return viewControllerType_; }
  void setViewControllerType(std::int32_t type) { viewControllerType_ = type; }
  const std::optional<std::string>& message() const { return message_; }
  void setMessage(std::optional<std::string> message) { message_ = std::move(message); }
  // A dictionary: for the SDK's own share and login results {platform name: ""}; for
  // service results the reply's "data".
  const ns::Value& data() const { return data_; }
  void setData(ns::Value data) { data_ = std::move(data); }
  // The platform's user profile after a login.
  const ns::Value& thirdPlatformUserProfile() const { return thirdPlatformUserProfile_; }
  void setThirdPlatformUserProfile(ns::Value profile) { thirdPlatformUserProfile_ = std::move(profile); }
  // The platform SDK's raw reply.
  const ns::Value& thirdPlatformResponse() const { return thirdPlatformResponse_; }
  void setThirdPlatformResponse(ns::Value response) { thirdPlatformResponse_ = std::move(response); }
  const std::optional<ns::Error>& error() const { return error_; }
  void setError(std::optional<ns::Error> error) { error_ = std::move(error); }

  // The text of a dictionary of the fields that are set, under "responseCode", "data",
  // "message", "responseType", "viewControllerType", "error", "thirdPlatformResponse" and
  // "thirdPlatformUserProfile" (integers only when not 0).
  std::string description() const override;
  std::string className() const override { return "VVSocialResponseEntity"; }

private:
  std::int32_t responseCode_ = 0;
  std::int32_t responseType_ = 0;
  std::int32_t viewControllerType_ = 0;
  std::optional<std::string> message_;
  ns::Value data_;
  ns::Value thirdPlatformUserProfile_;
  ns::Value thirdPlatformResponse_;
  std::optional<ns::Error> error_;
};

using VVSocialResponseEntityPtr = std::shared_ptr<VVSocialResponseEntity>;
// What completes a request, a share or a login.
using VVSocialResponseCompletion = std::function<void(const VVSocialResponseEntityPtr& response)>;
