#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cg/ColorSpace.h"
#include "cg/DataProvider.h"
#include "cg/Image.h"
#include "ns/Format.h"
#include "ns/RunLoop.h"
#include "ns/StringUtils.h"
#include "pal/NSStringOAURLEncodingAdditions.h"
#include "pal/PalOpenUpload.h"
#include "pal/PalServiceAddresses.h"
#include "testkit/TempDevice.h"
#include "testkit/peers/OpenPlatformPeer.h"
#include "ui/Image.h"

namespace {

using testkit::OpenPlatformPeer;
using testkit::Reply;

// A picture with detail, so that JPEG quality shows in its size.
ns::Data picture(std::size_t side = 64) {
  std::vector<std::uint8_t> px(side * side * 4);
  // The remainders make neighbouring pixels jump, which JPEG has to spend bytes on. Alpha stays at
  // 255, so the premultiplied layout changes no colour.
  for (std::size_t i = 0; i < side * side; ++i) {
    px[i * 4 + 0] = static_cast<std::uint8_t>((i * 37) % 251);
    px[i * 4 + 1] = static_cast<std::uint8_t>((i * 91) % 241);
    px[i * 4 + 2] = static_cast<std::uint8_t>((i / side) * 3);
    px[i * 4 + 3] = 255;
  }
  auto bitmap =
      cg::Image::create(side, side, 8, 32, side * 4, cg::ColorSpace::createDeviceRGB(),
                        cg::BitmapLayoutBGRAPremultiplied, cg::DataProvider::create(ns::Data(px.data(), px.size())));
  return *ui::imagePNGRepresentation(ui::Image::imageWithCGImage(bitmap));
}

// Keeps results in order of arrival; run() takes the last one and empties the list.
class Receiver : public PalOpenUploadDelegate {
public:
  std::vector<ns::Dictionary> results;
  void onPalOpenUploadResult(const ns::Dictionary& result) override { results.push_back(result); }
};

class PalOpenUploadTest : public ::testing::Test {
protected:
  void SetUp() override {
    platform_.pointSDKHere();
    // The uploader is shared by the tests, so an upload still under way is cancelled before this
    // test's values go in.
    upload_.cancelUpload();
    upload_.uploadDelegate = receiver_;
    upload_.appId = "1234";
    upload_.openId = "OPENID";
    upload_.accessToken = "TOKEN";
  }
  void TearDown() override { upload_.cancelUpload(); }

  // Runs an upload of the data with the options and answers the result.
  ns::Dictionary run(std::optional<ns::Data> data, ns::Dictionary options) {
    // Every field has to be in place before postUploadImage(), which takes no arguments and works
    // from them.
    upload_.uploadDelegate = receiver_;
    upload_.uploadImageData = std::move(data);
    upload_.uploadDict = std::move(options);
    upload_.postUploadImage();
    EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return !receiver_->results.empty(); },
                                             std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    // The exchange empties the list, otherwise the next run() would find its wait already
    // satisfied by this result. After 30 s without a result the expectation above has failed and
    // the answer is an empty dictionary.
    return receiver_->results.empty() ? ns::Dictionary() : std::exchange(receiver_->results, {}).back();
  }
  std::string uploadURL() const {
    return NSStringOAURLEncodingAdditions::URLEncodedString(platform_.url(OpenPlatformPeer::kShareImageUploadPath));
  }

  testkit::TempDevice device_;
  OpenPlatformPeer platform_;
  PalOpenUpload& upload_ = PalOpenUpload::instance();
  std::shared_ptr<Receiver> receiver_ = std::make_shared<Receiver>();
};

TEST(PalOpenUploadOptions, TimeOutAndQualityTables) {
  // The bounds 30 and 300 are themselves accepted; 29, 301, text that is no number and a missing
  // entry all give 90. The last pair shows that a number is read as well as a string.
  const std::vector<std::pair<ns::Value, double>> timeouts = {
      {ns::Value(), 90}, {"30", 30}, {"300", 300}, {"29", 90}, {"301", 90}, {"abc", 90}, {ns::Value(45), 45}};
  for (const auto& [value, expected] : timeouts) {
    ns::Dictionary options;
    if (!value.isNull()) options.set("timeout", value);
    EXPECT_EQ(PalOpenUpload::getTimeoutValue(options), expected) << value.stringValue();
  }

  const ns::Data png = picture();
  auto image = ui::Image::imageWithData(png);
  const ns::Data atDefault = *ui::imageJPEGRepresentation(image, 0.4);
  const ns::Data atOne = *ui::imageJPEGRepresentation(image, 1);
  // If both qualities gave the same bytes, the table below could not tell the default from the
  // requested quality.
  ASSERT_NE(atDefault, atOne);
  // Zero already counts as out of range and falls back to 0.4, as do 1.5 and -1, while 1 is still
  // accepted.
  const std::vector<std::pair<ns::Value, ns::Data>> qualities = {
      {ns::Value(), atDefault}, {"0", atDefault}, {"1.5", atDefault}, {"-1", atDefault}, {"1", atOne}};
  for (const auto& [value, expected] : qualities) {
    ns::Dictionary options;
    if (!value.isNull()) options.set("quality", value);
    EXPECT_EQ(PalOpenUpload::compressImage(png, options), expected) << value.stringValue();
  }

  // GIF and bytes that are no picture go as they are.
  const ns::Data gif = ns::Data::fromString("GIF89a not really a gif");
  EXPECT_EQ(PalOpenUpload::compressImage(gif, {}), gif);
  const ns::Data text = ns::Data::fromString("plain text");
  EXPECT_EQ(PalOpenUpload::compressImage(text, {}), text);
  EXPECT_FALSE(PalOpenUpload::compressImage(std::nullopt, {}));
}

TEST_F(PalOpenUploadTest, PostsTheFormTheServiceReads) {
  const ns::Data png = picture();
  // Peeked before the run because the upload takes this number, and the file name it sends must
  // carry it.
  const std::uint32_t id = upload_.peekUploadID();
  const ns::Dictionary result = run(
      png, {{"url", uploadURL()}, {"quality", "1"}, {"upload_opts", "opts"}, {"context", "ctx"}, {"timeout", "45"}});
  EXPECT_EQ(result["context"], ns::Value("ctx"));
  const ns::Value& data = result["data"];
  ASSERT_EQ(data["retcode"].integerValue(), 0) << ns::Value(result).description();
  const ns::Value& parts = data["parts"];
  for (const auto& [name, value] : ns::Dictionary{{"appid", "1234"},
                                                  {"openid", "OPENID"},
                                                  {"accesstoken", "TOKEN"},
                                                  {"upload_opts", "opts"},
                                                  {"sdkv", "2.9.3"},
                                                  {"sdkp", "i"}}) {
    EXPECT_EQ(parts[name]["value"], value) << name;
  }
  EXPECT_TRUE(parts.getDictionary()->contains("status_machine"));
  const ns::Value& image = parts["share_image"];
  // The ending is doubled: with identifier 5 the name is OPENID_5_image.jpg.jpg.
  EXPECT_EQ(image["filename"], ns::Value(ns::format("OPENID_%u_image.jpg.jpg", id)));
  EXPECT_EQ(image["content_type"], ns::Value("image/jpg"));
  const ns::Data sent = *ui::imageJPEGRepresentation(ui::Image::imageWithData(png), 1);
  EXPECT_EQ(image["length"].integerValue(), static_cast<std::int64_t>(sent.length()));

  const auto requests = platform_.requestsTo(OpenPlatformPeer::kShareImageUploadPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "multipart/form-data; boundary=cC1122iAaB0xlJc");
  // The closing delimiter ends the body, with not even a line break after it.
  EXPECT_TRUE(requests[0].body.ends_with("\r\n--cC1122iAaB0xlJc--"));

  // The default quality makes a smaller file of the same picture.
  const ns::Dictionary smaller = run(png, {{"url", uploadURL()}});
  // Without the option the quality is 0.4 instead of 1. "image" still refers into the first
  // result, which lives on as a local.
  EXPECT_LT(smaller["data"]["parts"]["share_image"]["length"].integerValue(), image["length"].integerValue());
}

TEST_F(PalOpenUploadTest, ThePageCannotChooseAnotherHost) {
  // A second server that only has to stay untouched; one request here would mean that the page's
  // address was followed.
  testkit::HTTPPeer elsewhere;
  const std::vector<std::string> addresses = {
      NSStringOAURLEncodingAdditions::URLEncodedString(elsewhere.url("/steal")),
      "ftp://127.0.0.1/x",
      "",
  };
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    const ns::Dictionary result = run(picture(8), {{"url", address}});
    // A refused address does not fail the upload: it goes to the service's own address, so three
    // addresses make three requests there.
    EXPECT_EQ(result["data"]["retcode"].integerValue(), 0);
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(platform_.requestsTo(OpenPlatformPeer::kShareImageUploadPath).size(), addresses.size());
}

TEST_F(PalOpenUploadTest, FailuresReachThePageAsRecords) {
  const std::string path = OpenPlatformPeer::kShareImageUploadPath;
  // The data is present but has length zero. The record still says httpcode 200, although nothing
  // is sent.
  const ns::Dictionary empty = run(ns::Data(), {{"context", "c"}});
  EXPECT_EQ(
      empty,
      (ns::Dictionary{
          {"data", ns::Value::dictionary({{"retcode", "-8001"}, {"msg", "upload data empty"}, {"httpcode", "200"}})},
          {"context", "c"}}));
  EXPECT_TRUE(platform_.requestsTo(path).empty());

  // The queued reply answers the next request to this path: a bare status gives -8002 and keeps
  // the HTTP code, while a body that is not JSON gives -8003 further down.
  platform_.enqueue(path, Reply::status(502));
  const ns::Dictionary noBody = run(picture(8), {{"url", uploadURL()}});
  EXPECT_EQ(noBody["data"]["retcode"], ns::Value("-8002"));
  EXPECT_EQ(noBody["data"]["httpcode"], ns::Value("502"));

  platform_.enqueue(path, Reply::ok("<html>busy</html>"));
  EXPECT_EQ(run(picture(8), {{"url", uploadURL()}})["data"]["retcode"], ns::Value("-8003"));

  // A service that cannot be reached: the connection's own error.
  PalSetServiceAddress(PalService::ShareUpload, "http://127.0.0.1:1");
  const ns::Dictionary broken = run(picture(8), {});
  // The address is shared by the whole process, so it goes back before the checks.
  PalSetServiceAddress(PalService::ShareUpload, platform_.address());
  const std::int64_t code = ns::integerValue(broken["data"]["retcode"].stringValue());
  EXPECT_LT(code, 0);
  // Together the two bounds keep connection errors apart from the uploader's own codes: -1004
  // would pass, -8002 would not.
  EXPECT_GT(code, -8001);
  EXPECT_FALSE(broken["data"]["msg"].stringValue().empty());
}

TEST_F(PalOpenUploadTest, UploadIdentifiersCount) {
  // Taking an identifier moves the counter, peeking does not: first, first + 1, then first + 2 is
  // next. Only differences are compared, since other tests move the same counter.
  const std::uint32_t first = upload_.getUploadID();
  EXPECT_EQ(upload_.getUploadID(), first + 1);
  EXPECT_EQ(upload_.peekUploadID(), first + 2);
}

}  // namespace
