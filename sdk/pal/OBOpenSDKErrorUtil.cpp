/*
 * Translates server and URL loading codes into one small set of SDK codes and packs them as
 * dictionaries or responses. The mapping functions choose a code, openSDKErrorWithCode adds the
 * message and builds the dictionary, and apiResponse reads "ret" and "msg" back out of it. Inputs
 * without a more exact match end in a general code instead of failing.
 */
#include "pal/OBOpenSDKErrorUtil.h"

#include <utility>

namespace {

constexpr const char* kUnknownMessage = "未知错误";

}  // namespace

std::optional<std::string> OBOpenSDKErrorUtil::openSDKErrorMsgForErrorCode(std::int32_t code) {
  switch (code) {
    case -2:
      return "不支持的接口";
    case 0:
      return "操作成功";
    case 1:
      return kUnknownMessage;
    case 2:
      return "用户取消";
    case 3:
      return "请重新登录";
    case 4:
      return "应用没有操作权限";
    case 5:
      return "网络异常或没有网络";
    case 6:
      return "URL格式或协议错误";
    case 7:
      return "解析数据出错";
    case 8:
      return "传入参数有误";
    case 9:
      return "连接超时";
    case 10:
      return "安全问题";
    case 11:
      return "文件读写错误";
    case 12:
      return "服务器端错误";
    case 13:
      return "页面错误";
    case 65536:
      return "设置头像图片过大, 需要小于(3264 * 2448)";
    default:
      return std::nullopt;
  }
}

ns::Dictionary OBOpenSDKErrorUtil::openSDKErrorWithCode(std::int32_t code, const ns::Value& extraInfo) {
  auto message = openSDKErrorMsgForErrorCode(code);
  // A missing message is what marks a code as unknown. For -1 the result is "ret" 1 with the
  // unknown-error message, and the -1 itself is not kept.
  if (!message) {
    code = 1;
    message = kUnknownMessage;
  }
  ns::Dictionary error{{"ret", code}, {"msg", std::move(*message)}};
  if (!extraInfo.isNull()) error.set(OBOpenSDKErrorExtraInfoKey, extraInfo);
  return error;
}

// The range includes both ends: 100027 gives 3, while 100028 falls through to 8, as does any other
// nonzero code not named here.
std::int32_t OBOpenSDKErrorUtil::commonServerCode(std::int32_t serverCode) {
  if (serverCode == 0) return 0;
  if (serverCode == 100014 || serverCode == 100015 || (serverCode >= 100023 && serverCode <= 100027) ||
      serverCode == 100030)
    return 3;
  if (serverCode == 100031) return 4;
  return 8;
}

ns::Dictionary OBOpenSDKErrorUtil::openSDKErrorWithCommonServerCode(std::int32_t serverCode,
                                                                    const ns::Value& extraInfo) {
  return openSDKErrorWithCode(commonServerCode(serverCode), extraInfo);
}

std::int32_t OBOpenSDKErrorUtil::filterURLErrorCode(std::int64_t code) {
  switch (code) {
    case -1000:
    case -1002:
      return 6;
    case -1001:
      return 9;
    case -1003:
    case -1004:
    case -1005:
    case -1006:
    case -1009:
    case -1018:
    case -1019:
    case -1020:
      return 5;
    case -1007:
    case -1010:
    case -1011:
    case -1014:
      return 12;
    case -1008:
    case -1021:
      return 11;
    case -1012:
    case -1013:
    case -2000:
      return 10;
    case -1015:
    case -1016:
    case -1017:
      return 7;
    default:
      break;
  }
  // Codes are negative, so <= tests the end nearer zero. Both ends count: -1103 gives 11, -1104
  // falls to 1, and -1206 gives 10.
  if ((code <= -1100 && code >= -1103) || (code <= -3000 && code >= -3007)) return 11;
  if (code <= -1200 && code >= -1206) return 10;
  return 1;
}

ns::Dictionary OBOpenSDKErrorUtil::openSDKErrorFromOSError(const ns::Error& error) {
  // The domain is checked first because the numbers mean something only within it.
  const std::int32_t code = error.domain() == ns::URLErrorDomain ? filterURLErrorCode(error.code()) : 1;
  return openSDKErrorWithCode(code, error.userInfo());
}

std::shared_ptr<APIResponse> OBOpenSDKErrorUtil::apiResponse(const ns::Value& error) {
  const auto* dictionary = error.getDictionary();
  if (!dictionary) return nullptr;
  auto response = std::make_shared<APIResponse>();
  const ns::Value& ret = (*dictionary)["ret"];
  // Without a numeric "ret" any "msg" is ignored and the pair for code 1 is used. With one, a
  // "msg" that is not a string leaves errorMsg at its default.
  if (ret.isNumber()) {
    response->detailRetCode = ret.intValue();
    const ns::Value& msg = (*dictionary)["msg"];
    if (msg.isString()) response->errorMsg = *msg.getString();
  } else {
    response->detailRetCode = 1;
    response->errorMsg = kUnknownMessage;
  }
  return response;
}

std::shared_ptr<APIResponse> OBOpenSDKErrorUtil::apiResponseFromErrorCode(std::int32_t code) {
  return apiResponse(ns::Value(openSDKErrorWithCode(code)));
}

// Takes the full path through the dictionary: a reply "ret" of 100031 maps to 4, so detailRetCode
// becomes 4 and errorMsg the message of 4. A "ret" of 0 sets the success message. The converted
// response is not null, since its input is always a dictionary.
void OBOpenSDKErrorUtil::apiResponseConvert(APIResponse& response) {
  if (!response.jsonResponse) return;
  const ns::Value& ret = (*response.jsonResponse)["ret"];
  if (!ret.isNumber()) return;
  const auto converted =
      apiResponse(ns::Value(openSDKErrorWithCommonServerCode(static_cast<std::int32_t>(ret.integerValue()))));
  response.detailRetCode = converted->detailRetCode;
  response.errorMsg = converted->errorMsg;
}
