/*
 * Holds the error tables in place: SDK codes to messages, and server codes and URL errors to SDK
 * codes. The last test follows those mappings into API responses, both built from an error and
 * converted from a server's reply. The mappings share one idea of an unknown error, code 1 with
 * its own message, except for server codes, which fall back to 8.
 */
#include <gtest/gtest.h>

#include "pal/OBOpenSDKErrorUtil.h"

namespace {

TEST(OBOpenSDKErrorUtilTest, MessagesAndUnknownCodes) {
  EXPECT_EQ(OBOpenSDKErrorUtil::openSDKErrorMsgForErrorCode(-2), "不支持的接口");
  EXPECT_EQ(OBOpenSDKErrorUtil::openSDKErrorMsgForErrorCode(0), "操作成功");
  EXPECT_EQ(OBOpenSDKErrorUtil::openSDKErrorMsgForErrorCode(13), "页面错误");
  EXPECT_EQ(OBOpenSDKErrorUtil::openSDKErrorMsgForErrorCode(65536), "设置头像图片过大, 需要小于(3264 * 2448)");
  // These sit just outside known codes: -1 and -3 around -2, 14 after 13, and 65535 before 65536.
  // They have no message of their own, but the error built from them becomes code 1 with the
  // general text.
  for (std::int32_t code : {-1, 14, 65535, -3}) {
    EXPECT_FALSE(OBOpenSDKErrorUtil::openSDKErrorMsgForErrorCode(code)) << code;
    const ns::Dictionary expected{{"ret", 1}, {"msg", "未知错误"}};
    EXPECT_EQ(OBOpenSDKErrorUtil::openSDKErrorWithCode(code), expected) << code;
  }
  // The code and the message make two entries; the extra information adds a third only when it is
  // given.
  EXPECT_EQ(OBOpenSDKErrorUtil::openSDKErrorWithCode(3).size(), 2u);
  const auto withExtra = OBOpenSDKErrorUtil::openSDKErrorWithCode(5, ns::Value("detail"));
  EXPECT_EQ(withExtra.size(), 3u);
  EXPECT_EQ(withExtra[OBOpenSDKErrorExtraInfoKey].stringValue(), "detail");
  EXPECT_EQ(withExtra["msg"].stringValue(), "网络异常或没有网络");
}

// The last three rows are not in the server's table and get 8, the same as many listed codes. Only
// 0 maps to success.
TEST(OBOpenSDKErrorUtilTest, ServerCodesMapByTable) {
  const std::pair<std::int32_t, std::int32_t> cases[] = {
      {0, 0},      {100000, 8}, {100013, 8}, {100014, 3}, {100015, 3}, {100016, 8},
      {100022, 8}, {100023, 3}, {100027, 3}, {100028, 8}, {100029, 8}, {100030, 3},
      {100031, 4}, {100032, 8}, {99999, 8},  {-1, 8},     {1, 8},
  };
  for (auto [server, sdk] : cases)
    EXPECT_EQ(OBOpenSDKErrorUtil::openSDKErrorWithCommonServerCode(server)["ret"].intValue(), sdk) << server;
}

// Several rows check the edges of a range: -3007 gives 11 but -3008 gives 1, -1206 gives 10 but
// -1207 gives 1, and -1103 gives 11 but -1104 gives 1.
TEST(OBOpenSDKErrorUtilTest, URLErrorsMapByTable) {
  const std::pair<std::int64_t, std::int32_t> cases[] = {
      {-1000, 6},  {-1002, 6},  {-1001, 9},  {-1003, 5},  {-1009, 5},  {-1020, 5},  {-1007, 12}, {-1014, 12},
      {-1008, 11}, {-1021, 11}, {-1100, 11}, {-1103, 11}, {-3000, 11}, {-3003, 11}, {-3007, 11}, {-3008, 1},
      {-1012, 10}, {-1013, 10}, {-1200, 10}, {-1202, 10}, {-1206, 10}, {-1207, 1},  {-2000, 10}, {-1015, 7},
      {-1017, 7},  {-999, 1},   {-1, 1},     {0, 1},      {-1104, 1},
  };
  for (auto [platform, sdk] : cases) EXPECT_EQ(OBOpenSDKErrorUtil::filterURLErrorCode(platform), sdk) << platform;

  const auto timedOut = OBOpenSDKErrorUtil::openSDKErrorFromOSError(ns::Error::urlError(-1001, "http://a.example/"));
  EXPECT_EQ(timedOut["ret"].intValue(), 9);
  EXPECT_EQ(timedOut[OBOpenSDKErrorExtraInfoKey][ns::URLErrorFailingURLStringErrorKey].stringValue(),
            "http://a.example/");
  // The table applies to the URL error domain only: -1001 gives 9 there, but the same number in
  // the POSIX domain gives 1.
  EXPECT_EQ(OBOpenSDKErrorUtil::openSDKErrorFromOSError(ns::Error(ns::POSIXErrorDomain, -1001))["ret"].intValue(), 1);
}

TEST(OBOpenSDKErrorUtilTest, ResponsesFromErrorsAndReplies) {
  auto fromCode = OBOpenSDKErrorUtil::apiResponseFromErrorCode(2);
  ASSERT_TRUE(fromCode);
  // The code goes into detailRetCode, while retCode stays 0.
  EXPECT_EQ(fromCode->retCode, 0);
  EXPECT_EQ(fromCode->detailRetCode, 2);
  EXPECT_EQ(fromCode->errorMsg, "用户取消");
  EXPECT_FALSE(OBOpenSDKErrorUtil::apiResponse(ns::Value("not a dictionary")));
  // The "ret" here is a string and does not count as a code, so the reply is treated as an unknown
  // error and its own message is dropped.
  auto noRet = OBOpenSDKErrorUtil::apiResponse(ns::Value::dictionary({{"ret", "3"}, {"msg", "x"}}));
  ASSERT_TRUE(noRet);
  EXPECT_EQ(noRet->detailRetCode, 1);
  EXPECT_EQ(noRet->errorMsg, "未知错误");

  const struct {
    ns::Value ret;
    std::int32_t detail;
    std::optional<std::string> message;
  } cases[] = {
      {ns::Value(0), 0, "操作成功"},
      {ns::Value(100030), 3, "请重新登录"},
      {ns::Value(100031), 4, "应用没有操作权限"},
      {ns::Value(std::int64_t{4294967296LL + 100030}), 3, "请重新登录"},  // taken as 32 bits
      {ns::Value("100030"), 77, std::nullopt},                            // a string is not converted
  };
  for (const auto& c : cases) {
    APIResponse response;
    response.retCode = 0;
    // 77 marks a field the conversion has not touched: it survives only in the row where "ret" is
    // a string.
    response.detailRetCode = 77;
    response.jsonResponse = ns::Dictionary{{"ret", c.ret}, {"data", "kept"}};
    OBOpenSDKErrorUtil::apiResponseConvert(response);
    EXPECT_EQ(response.detailRetCode, c.detail) << c.ret.stringValue();
    EXPECT_EQ(response.errorMsg, c.message) << c.ret.stringValue();
    // The conversion fills in the detail code and message, and leaves the reply's other entries
    // and retCode as they were.
    EXPECT_EQ((*response.jsonResponse)["data"].stringValue(), "kept");
    EXPECT_EQ(response.retCode, 0);
  }
  // Without a JSON reply there is nothing to convert, and the response keeps its defaults.
  APIResponse empty;
  OBOpenSDKErrorUtil::apiResponseConvert(empty);
  EXPECT_EQ(empty.detailRetCode, 0);
  EXPECT_FALSE(empty.errorMsg);
}

}  // namespace
