/*
 * Drives the SDK's public entry points for sending requests and answers to Pal and for handling
 * the URLs Pal opens in return. A send is judged by its return code, by the shares that reach a
 * simulated Pal and by the usage reports that reach a simulated platform server; incoming URLs are
 * judged by what a recording delegate receives. The fixture must point the SDK at that server and
 * set the app's identity before the first call, and a test that needs Pal present constructs a
 * PalPeer first. Shares and reports can arrive after the call has returned, so tests wait for them
 * or drain the main run loop before counting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "PalTestSupport.h"
#include "ns/RunLoop.h"
#include "ns/StringUtils.h"
#include "pal/OBLoginViewKit.h"
#include "pal/OBOError.h"
#include "pal/OBWebViewKit.h"
#include "pal/OBWebViewLoadJs.h"
#include "pal/OpenApi.h"
#include "pal/OrbisOAuth.h"
#include "pal/PalApi.h"
#include "pal/PalApiDatastore.h"
#include "pal/PalApiInterface.h"
#include "pal/PalApiTask.h"
#include "pal/PalOpenApiUtility.h"
#include "pal/PalOpenUpload.h"
#include "pal/PalWebViewKit.h"
#include "pal/UINotifyView.h"
#include "testkit/MainThreadOnly.h"
#include "testkit/PeerApplication.h"
#include "testkit/TempDevice.h"
#include "testkit/peers/OpenPlatformPeer.h"
#include "testkit/peers/PalPeer.h"

namespace {

std::shared_ptr<PalBaseReq> request(std::shared_ptr<PalApiObject> object) {
  return SendMessageToPalReq::reqWithContent(std::move(object));
}

std::shared_ptr<PalApiObject> image() {
  return PalApiImageObject::objectWithData(ns::Data::fromString("img"), std::nullopt, "I", std::nullopt);
}

std::shared_ptr<PalApiObject> newsObject() {
  return PalApiNewsObject::objectWithURL(ns::URL::URLWithString("http://news.example/"), "N", "D",
                                         PalOptionalData(ns::Data::fromString("p")));
}

// Keeps what it is handed, in order of arrival, so a test can check both the contents and that
// nothing further was delivered.
class InterfaceDelegate : public PalApiInterfaceDelegate {
public:
  std::vector<std::shared_ptr<PalBaseReq>> requests;
  std::vector<std::shared_ptr<PalBaseResp>> responses;
  void onReq(const std::shared_ptr<PalBaseReq>& req) override { requests.push_back(req); }
  void onResp(const std::shared_ptr<PalBaseResp>& resp) override { responses.push_back(resp); }
};

class PalApiInterfaceTest : public ::testing::Test {
protected:
  // The identity lives in a process-wide store, so open id and uin are cleared explicitly;
  // otherwise values set by an earlier test would carry over.
  void SetUp() override {
    platform_.pointSDKHere();
    auto& store = PalApiDatastore::instance();
    store.setScheme(kScheme);
    store.setAppId("1234");
    store.setOpenId(std::nullopt);
    store.setUin(std::nullopt);
  }
  // The share sender is static state. Resetting it here happens before the fixture's members are
  // destroyed and keeps a sender from reaching the next test.
  void TearDown() override { PalApiTask::setShareSender(nullptr); }

  // The "SHARE_CHECK_SDK" reports so far (sorted: they arrive in any order).
  std::vector<std::string> reports() {
    // Work still queued on the main loop could add a report, so it is drained before the server's
    // requests are read.
    EXPECT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
    std::vector<std::string> out;
    for (const auto& r : platform_.requestsTo("/code.cgi")) {
      // Falls back to the raw query when it cannot be decoded, so a malformed request is still
      // examined.
      const std::string data = ns::removingPercentEncoding(r.query).value_or(r.query);
      const auto at = data.find("data=");
      if (data.find("cmd=SHARE_CHECK_SDK") != std::string::npos && at != std::string::npos) {
        // Cuts out the text between "data=" (5 characters) and "&openid". With "data=" at 10 and
        // "&openid" at 30 the length is 30 - 10 - 5 = 15, which fits "result=0&code=0". Reports
        // with share_type=4 get a suffix so the two kinds can be told apart after sorting.
        out.push_back(data.substr(at + 5, data.find("&openid") - at - 5) +
                      (data.find("share_type=4") != std::string::npos ? " palspace" : ""));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Reads the whole file on each call and gives an empty string when it does not exist yet.
  std::string log() const {
    std::ifstream in(device_.documentsPath() + "/PalApi.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Declared first, so the device is set up before the platform server and torn down after it.
  testkit::TempDevice device_;
  testkit::OpenPlatformPeer platform_;
};

TEST_F(PalApiInterfaceTest, RequestsAreCheckedAndReported) {
  EXPECT_EQ(PalApiInterface::sendReq(nullptr), -1);
  EXPECT_NE(log().find("PalAliInterface: req is nil at sendReq"), std::string::npos);
  // The null request above was logged; a request of an unsuitable class gives the same -1 without
  // adding to the log, which the unchanged size shows.
  const std::size_t before = log().size();
  EXPECT_EQ(PalApiInterface::sendReq(GetMessageFromPalReq::req()), -1);
  EXPECT_EQ(log().size(), before);
  // No Pal: 2, which is not reported.
  EXPECT_EQ(PalApiInterface::sendReq(request(image())), 2);
  EXPECT_TRUE(reports().empty());

  testkit::PalPeer pal;
  EXPECT_EQ(PalApiInterface::sendReq(request(nullptr)), 4);
  // The same web image gets a different code on each route: 2 for PalSpace, and 5 for a plain
  // send.
  EXPECT_EQ(PalApiInterface::SendReqToPalSpace(
                request(PalApiWebImageObject::objectWithPreviewImageURL(std::nullopt, std::nullopt, std::nullopt))),
            2);
  EXPECT_EQ(PalApiInterface::sendReq(
                request(PalApiWebImageObject::objectWithPreviewImageURL(std::nullopt, std::nullopt, std::nullopt))),
            5);
  EXPECT_EQ(PalApiInterface::sendReq(request(image())), 0);
  // Seven sends lead to three reports: those that returned 0, 4 and 5. The two refusals with -1
  // and the two results of 2 leave none. In a report, result is 0 for code 0 and 1 for the other
  // codes.
  ASSERT_TRUE(waitFor([&] { return reports().size() == 3; }));
  EXPECT_EQ(reports(), (std::vector<std::string>{"result=0&code=0", "result=1&code=4", "result=1&code=5"}));
}

TEST_F(PalApiInterfaceTest, PalSpaceTakesLinksAndSendsTextsAndImagesToAChat) {
  testkit::PalPeer pal;
  EXPECT_EQ(PalApiInterface::SendReqToPalSpace(request(newsObject())), 0);
  EXPECT_EQ(PalApiInterface::SendReqToPalSpace(request(image())), 0);
  auto tribe = image();
  tribe->setDescriptionText("for the tribe");
  tribe->setTitle("Tribe");
  EXPECT_EQ(PalApiInterface::SendReqToPalGroupTribe(request(tribe)), 0);
  ASSERT_TRUE(waitFor([&] { return pal.shares().size() == 3; }));
  // The shares are in call order: the link has shareType 1, the image sent through PalSpace 0 and
  // the tribe share 2.
  EXPECT_EQ(pal.shares()[0].query["shareType"], ns::Value("1"));
  EXPECT_EQ(pal.shares()[1].query["shareType"], ns::Value("0"));
  EXPECT_EQ(pal.shares()[2].query["shareType"], ns::Value("2"));
  ASSERT_TRUE(waitFor([&] { return reports().size() == 3; }));
  // Sorting puts the unmarked report first, because it is a prefix of the two marked ones.
  EXPECT_EQ(reports(),
            (std::vector<std::string>{"result=0&code=0", "result=0&code=0 palspace", "result=0&code=0 palspace"}));
}

TEST_F(PalApiInterfaceTest, PalsAnswersReachTheDelegate) {
  auto delegate = std::make_shared<InterfaceDelegate>();
  // The description travels base64-encoded in the URL, and the response must hold the decoded
  // text.
  const std::string description = PalOpenApiUtility::base64EncodedStringWithUTF8String("cancelled");
  EXPECT_TRUE(PalApiInterface::handleOpenURL(
      ns::URL::URLWithString(std::string(kScheme) + "://response_from_pal?error=-4&error_description=" + description),
      delegate.get()));
  ASSERT_EQ(delegate->responses.size(), 1u);
  auto* resp = dynamic_cast<SendMessageToPalResp*>(delegate->responses[0].get());
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->type(), 2);
  // The error number stays a string, sign included.
  EXPECT_EQ(resp->result(), "-4");
  EXPECT_EQ(resp->errorDescription(), "cancelled");

  EXPECT_TRUE(PalApiInterface::handleOpenURL(
      ns::URL::URLWithString(std::string(kScheme) + "://request_from_pal/pick?x=1"), delegate.get()));
  ASSERT_EQ(delegate->requests.size(), 1u);
  EXPECT_EQ(delegate->requests[0]->type(), 0);
  // A delegate that answers nothing: still one of the SDK's URLs.
  PalApiInterfaceDelegate silent;
  // The return value tells whether the URL was the SDK's, not whether the delegate did something
  // with it. The base delegate can be used as it is because its callbacks have default bodies.
  EXPECT_TRUE(PalApiInterface::handleOpenURL(
      ns::URL::URLWithString(std::string(kScheme) + "://request_from_pal/pick?x=1"), &silent));

  // Neither URL is claimed: the first has an unknown host, the second an ordinary web scheme. 4D2
  // is hexadecimal for 1234, the app id from SetUp.
  for (const char* other : {"Pal000004D2://elsewhere?x=1", "http://example.com/?error=0"}) {
    EXPECT_FALSE(PalApiInterface::handleOpenURL(ns::URL::URLWithString(other), delegate.get())) << other;
  }
  EXPECT_EQ(delegate->responses.size(), 1u);
  EXPECT_EQ(delegate->requests.size(), 1u);
}

// Requests and answers of classes derived from the ones the entry requires.
class DerivedSendReq : public SendMessageToPalReq {};
// Sets a type and a text itself, so a refusal cannot be put down to missing content.
class DerivedGetResp : public GetMessageFromPalResp {
public:
  DerivedGetResp() {
    type_ = 1;
    setMessage(PalApiTextObject::objectWithText("for Pal"));
  }
};
class DerivedShowResp : public ShowMessageFromPalResp {};

TEST_F(PalApiInterfaceTest, OnlyTheExactClassesAreSent) {
  testkit::PalPeer pal;
  // Built directly because the reqWithContent factory would not produce the derived class.
  auto req = std::make_shared<DerivedSendReq>();
  req->setMessage(image());
  // Pairs an entry point with the log line it must leave. The lines differ in their ending, which
  // names the inner step that refused.
  struct Case {
    const char* name;
    std::function<int()> send;
    const char* line;
  };
  const Case cases[] = {
      {"Pal", [&] { return PalApiInterface::sendReq(req); },
       "PalAliInterface: req is not member of class SendMessageToPalReq at sendMessageToPalWithReq"},
      {"PalSpace", [&] { return PalApiInterface::SendReqToPalSpace(req); },
       "PalAliInterface: req is not member of class SendMessageToPalReq at sendMessageToPalPalSpaceWithReq"},
      {"group tribe", [&] { return PalApiInterface::SendReqToPalGroupTribe(req); },
       "PalAliInterface: req is not member of class SendMessageToPalReq at sendMessageToPalGroupTribeWithReq"},
      {"get-message answer", [] { return PalApiInterface::sendResp(std::make_shared<DerivedGetResp>()); },
       "PalAliInterface: resp is not member of class GetMessageFromPalResp at sendGetMessageFromPalResp"},
      {"show-message answer", [] { return PalApiInterface::sendResp(std::make_shared<DerivedShowResp>()); },
       "PalAliInterface: resp is not member of class ShowMessageFromPalResp at sendShowMessageFromPalResp"},
  };
  // The log grows from one case to the next, so the search is sound only because no two cases
  // expect the same line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.send(), -1);
    EXPECT_NE(log().find(c.line), std::string::npos);
  }
  // Drained first, since a share or report still waiting on the loop would make the two empty
  // checks pass too early.
  ASSERT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
  EXPECT_TRUE(pal.shares().empty());
  EXPECT_TRUE(reports().empty());
}

TEST_F(PalApiInterfaceTest, AnswersToPalsRequests) {
  testkit::PalPeer pal;
  EXPECT_EQ(PalApiInterface::sendResp(nullptr), -1);
  EXPECT_EQ(
      PalApiInterface::sendResp(GetMessageFromPalResp::respWithContent(PalApiTextObject::objectWithText("for Pal"))),
      0);
  // The answer is delivered the way a share is, and messagetype marks it as a reply from the app.
  ASSERT_TRUE(waitFor([&] { return pal.shares().size() == 1; }));
  EXPECT_EQ(pal.shares()[0].query["messagetype"], ns::Value("responsefromapp"));
  // A show-message answer carries a result object, which the core does not send.
  EXPECT_EQ(PalApiInterface::sendResp(ShowMessageFromPalResp::respWithResult("0", std::nullopt)), 5);
  // A plain base response with type 1 is refused, so setting the number does not stand in for the
  // proper class.
  auto odd = std::make_shared<PalBaseResp>();
  odd->setType(1);
  EXPECT_EQ(PalApiInterface::sendResp(odd), -1);
}

// The SDK's process-wide state has no lock: its public calls belong to the main thread.
TEST_F(PalApiInterfaceTest, CallsFromAnotherThreadAreRefused) {
  auto req = request(image());
  InterfaceDelegate delegate;
  const auto answer = ns::URL::URLWithString(std::string(kScheme) + "://response_from_pal?error=0");
  // The two kits are created here, on the main thread, so that the calls below test their methods
  // and not their construction.
  auto webKit = std::make_shared<OBWebViewKit>();
  auto loginKit = OBLoginViewKit::create();
  // The lambdas capture locals by reference, so the calls must be finished before this function
  // returns. A name is the bare function name and may repeat, as instance and handleOpenURL do for
  // different classes.
  testkit::expectMainThreadOnly({
      {"sendReq", [&] { PalApiInterface::sendReq(req); }},
      {"handleOpenURL", [&] { (void)PalApiInterface::handleOpenURL(answer, &delegate); }},
      {"registerPalConnectAppId", [] { PalApi::registerPalConnectAppId("1234"); }},
      {"registerApp", [] { OpenApi::registerApp("1234"); }},
      {"create", [] { OrbisOAuth::create("1234", nullptr); }},
      {"waitingTaskCount", [] { PalApiTask::waitingTaskCount(); }},
      {"setShareSender", [] { PalApiTask::setShareSender(nullptr); }},
      {"sendMessage", [] { PalApiTask::sendMessage(nullptr); }},
      {"setLastOAuthError", [] { OBOError::setLastOAuthError(1, "off the main thread"); }},
      {"getLastPalApiError", [] { OBOError::getLastPalApiError(); }},
      {"instance", [] { PalOpenUpload::instance(); }},
      // The web and picture screens the SDK opens.
      {"instance", [] { PalWebViewKit::instance(); }},
      {"getInstance", [] { OBWebViewLoadJs::getInstance(); }},
      {"openWithUrl", [&] { webKit->openWithUrl("about:blank", std::nullopt, {}); }},
      {"handleOpenURL", [&] { (void)loginKit->handleOpenURL(*answer); }},
      {"notifyViewWithImage", [] { UINotifyView::notifyViewWithImage(nullptr, "off the main thread"); }},
  });
}

}  // namespace
