// The SDK against the open platform's stand-in, as the application meets it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "ns/RunLoop.h"
#include "ns/url/URLConnection.h"
#include "pal/APIBase.h"
#include "pal/PalOpenApiUtility.h"
#include "pal/PalServiceAddresses.h"
#include "testkit/peers/OpenPlatformPeer.h"

namespace {

// Receives the response for call(), which polls this slot from the main run loop until it is
// filled.
class Target : public APIBaseTarget {
public:
  std::shared_ptr<APIResponse> response;
};

std::shared_ptr<APIResponse> call(const std::shared_ptr<Target>& target, const std::string& url) {
  // The callback is handed the base type. The downcast holds because call() accepts nothing but a
  // Target.
  auto base = APIBase::create(
      target, [](APIBaseTarget& t, const std::shared_ptr<APIResponse>& r) { static_cast<Target&>(t).response = r; },
      "GET");
  ns::Dictionary params;
  base->openUrl(url, "token", "openid", "100", params);
  EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return target->response != nullptr; },
                                           std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  // Emptying the slot lets one target serve several calls. With the old reply left in it, the next
  // wait would end at once and return that reply.
  return std::exchange(target->response, nullptr);
}

TEST(OpenPlatform, ServesEveryServiceOfTheSDK) {
  testkit::OpenPlatformPeer platform;
  platform.pointSDKHere();
  for (const auto& info : PalServices()) EXPECT_EQ(PalServiceAddress(info.service), platform.address());

  auto target = std::make_shared<Target>();
  auto ok = call(target, PalServiceAddress(PalService::OpenApi) + "/user/get_user_info");
  EXPECT_EQ(ok->retCode, 0);
  EXPECT_EQ(ok->jsonResponse->find("ret")->integerValue(), 0);

  // A reply in GB18030 is not JSON to the SDK, but its text still comes through.
  platform.enqueue("/cgi", testkit::OpenPlatformPeer::gb18030Json(ns::Value::dictionary({{"msg", "你好"}})));
  auto gbk = call(target, PalServiceAddress(PalService::ConnectCGI) + "/cgi");
  EXPECT_EQ(gbk->retCode, 1);
  EXPECT_EQ(gbk->message, "{\"msg\":\"你好\"}");

  // This reply is well-formed JSON with an error code but no "ret". The SDK reports 1, not 100014.
  platform.enqueue("/cgi", testkit::OpenPlatformPeer::json(ns::Value::dictionary({{"error_code", 100014}})));
  EXPECT_EQ(call(target, PalServiceAddress(PalService::ConnectCGI) + "/cgi")->retCode, 1);
  // The count covers the two /cgi calls and leaves out the earlier one to /user/get_user_info.
  EXPECT_EQ(platform.requestsTo("/cgi").size(), 2u);

  // The presence query and its reply, read back by the SDK.
  platform.setOffline("10002");
  // A synchronous load may not run on the main thread.
  auto presence = std::async(std::launch::async, [] {
                    // The worker makes the load while get() blocks the main thread, so the reply
                    // has to arrive without the main run loop turning.
                    return ns::URLConnection::sendSynchronousRequest(
                        ns::URLRequest::withString(PalOpenApiUtility::urlStringWithPalUinsArray({"10001", "10002"})));
                  }).get();
  // Only 10002 was set offline, so 10001 reads as "YES" and 10002 as "NO".
  EXPECT_EQ(PalOpenApiUtility::dictionaryWithReturnString(presence.body.toString(), {"10001", "10002"}),
            (ns::Dictionary{{"10001", "YES"}, {"10002", "NO"}}));
}

TEST(OpenPlatform, AddressesComeBackToTheirConfiguration) {
  const std::string configured = PalServiceAddress(PalService::Presence);
  {
    // The inner scope matters: the addresses return to their configuration when the peer is
    // destroyed.
    testkit::OpenPlatformPeer platform;
    platform.pointSDKHere();
    EXPECT_NE(PalServiceAddress(PalService::Presence), configured);
  }
  EXPECT_EQ(PalServiceAddress(PalService::Presence), configured);
  PalSetServiceAddress(PalService::Presence, "https://presence.example/");
  // The trailing slash is dropped, so callers can append paths that begin with one.
  EXPECT_EQ(PalServiceAddress(PalService::Presence), "https://presence.example");
  // Passing no address removes the override, which would otherwise stay in place for later tests
  // in the process.
  PalSetServiceAddress(PalService::Presence, std::nullopt);
}

}  // namespace
