#pragma once

// The Pal SDK's error codes, each with its fixed message, and the mappings into them from a
// server reply's "ret" and from a URL loading error. Stateless; usable from any thread.
//
// An SDK error dictionary holds "ret" (the code), "msg" (its message) and, when extra
// information was given, OBOpenSDKErrorExtraInfoKey.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ns/Error.h"
#include "ns/Value.h"
#include "pal/APIBase.h"

inline constexpr const char* OBOpenSDKErrorExtraInfoKey = "OBOpenSDKErrorExtraInfoKey";

class OBOpenSDKErrorUtil {
public:
  // The message of a code, or nullopt for a code without one (-1 among them).
  static std::optional<std::string> openSDKErrorMsgForErrorCode(std::int32_t code);
  // A code without a message becomes 1 ("未知错误"). A null extra information adds no entry.
  static ns::Dictionary openSDKErrorWithCode(std::int32_t code, const ns::Value& extraInfo = {});
  // The dictionary of the SDK code a server "ret" maps to.
  static ns::Dictionary openSDKErrorWithCommonServerCode(std::int32_t serverCode, const ns::Value& extraInfo = {});
  static std::int32_t commonServerCode(std::int32_t serverCode);
  // The SDK code of a code of the URL error domain.
  static std::int32_t filterURLErrorCode(std::int64_t code);
  // URL errors map by their code, any other domain gives 1; the extra information is the
  // error's user information.
  static ns::Dictionary openSDKErrorFromOSError(const ns::Error& error);
  // A response with detailRetCode and errorMsg from an SDK error dictionary (retCode 0);
  // null for anything but a dictionary.
  static std::shared_ptr<APIResponse> apiResponse(const ns::Value& error);
  static std::shared_ptr<APIResponse> apiResponseFromErrorCode(std::int32_t code);
  // When the reply dictionary's "ret" is a number: detailRetCode and errorMsg of its mapped
  // code. Nothing else of the response changes.
  static void apiResponseConvert(APIResponse& response);
};
