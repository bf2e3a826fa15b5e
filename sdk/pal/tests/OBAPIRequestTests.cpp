/*
 * Tests a request object in three roles: as a dictionary of parameters, as a small state machine,
 * and as a typed request described by a registered class name. The state tests send nothing; they
 * call tryLoad, cancel and apiBaseDidResponse directly. Fixture ties a request to a Sender, which
 * records cancelled keys, and a Callback, which counts delivered answers. An answer is delivered
 * only while the request is loading, and from there either the answer or the cancel settles the
 * outcome, never both.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ns/Exception.h"
#include "pal/OBAPIRequest.h"

namespace {

class Sender : public OBAPIRequestSender {
public:
  // Not guarded by a lock: in the concurrent test one thread cancels, and the list is read only
  // after that thread is joined.
  std::vector<std::string> cancelled;
  void cancelWithRequestKey(const std::string& key) override { cancelled.push_back(key); }
};

class Callback : public OBAPIRequestDelegate {
public:
  // Atomic because the concurrent test delivers the answer on a thread of its own.
  std::atomic<int> answers{0};
  void cgiRequestDidResponse(OBAPIRequest&, const std::shared_ptr<APIResponse>&) override { ++answers; }
};

std::shared_ptr<APIResponse> answer(ns::Dictionary json) {
  auto response = std::make_shared<APIResponse>();
  response->jsonResponse = std::move(json);
  return response;
}

// Has neither target nor selector and is never opened; it only fills the call argument of
// apiBaseDidResponse.
std::shared_ptr<APIBase> anyCall() { return APIBase::create({}, {}, "GET"); }

// The sender, key and callback must all be set before cancel() or an answer, since these are what
// the state changes act on.
struct Fixture {
  std::shared_ptr<OBAPIRequest> request =
      std::make_shared<OBAPIRequest>(ns::URL::URLWithString("http://h/cgi"), "post");
  std::shared_ptr<Sender> sender = std::make_shared<Sender>();
  std::shared_ptr<Callback> callback = std::make_shared<Callback>();
  Fixture() {
    request->setOrbisOAuth(sender);
    request->setRequestKey("1001");
    request->setCallback(callback);
  }
};

TEST(OBAPIRequest, BehavesAsADictionary) {
  auto request = std::make_shared<OBAPIRequest>(ns::URL::URLWithString("http://h/cgi"), "post");
  EXPECT_EQ(request->method(), "post");
  request->setObject("v", "k");
  // Merging replaces existing keys: "k" goes from "v" to "w" and "n" is added, so the count is 2
  // and not 3.
  request->addEntriesFromDictionary({{"n", 1}, {"k", "w"}});
  EXPECT_EQ(request->count(), 2u);
  EXPECT_EQ(request->objectForKey("k"), ns::Value("w"));
  request->removeObjectForKey("k");
  EXPECT_EQ(request->allKeys(), std::vector<std::string>{"n"});

  request->setParamUserData("mine");
  EXPECT_EQ(request->objectForKey("userData"), ns::Value("mine"));
  // A null value removes the entry instead of storing a null.
  request->setParamUserData(nullptr);
  EXPECT_FALSE(request->params().contains("userData"));

  // The arrays are ignored: two pairs go in, and the result is a new request with no entries.
  auto empty = OBAPIRequest::withObjectsForKeys(ns::Array{1, 2}, ns::Array{"a", "b"});
  EXPECT_EQ(empty->count(), 0u);
  EXPECT_EQ(empty->state(), OBAPIRequest::New);
}

TEST(OBAPIRequest, StateTable) {
  {  // new: load once
    Fixture f;
    EXPECT_TRUE(f.request->tryLoad());
    EXPECT_FALSE(f.request->tryLoad());
    EXPECT_EQ(f.request->state(), OBAPIRequest::Loading);
  }
  {  // new -> cancelled: nothing was sent, but the pending key is still cancelled
    Fixture f;
    f.request->cancel();
    EXPECT_EQ(f.request->state(), OBAPIRequest::Cancelled);
    EXPECT_EQ(f.sender->cancelled, std::vector<std::string>{"1001"});
    EXPECT_FALSE(f.request->tryLoad());
    // Cancelling also drops the links to the sender and the callback, so nothing can be delivered
    // through them later.
    EXPECT_FALSE(f.request->requestKey() || f.request->orbisOAuth() || f.request->callback());
  }
  {  // loading -> answered -> cancel does nothing
    Fixture f;
    ASSERT_TRUE(f.request->tryLoad());
    auto call = anyCall();
    f.request->apiBaseDidResponse(*call, answer({{"ret", 0}}));
    EXPECT_EQ(f.request->state(), OBAPIRequest::Answered);
    EXPECT_EQ(f.callback->answers, 1);
    f.request->cancel();
    EXPECT_TRUE(f.sender->cancelled.empty());
    // Once answered, a cancel must neither reach the sender nor clear the key.
    EXPECT_EQ(f.request->requestKey(), "1001");
    // A second answer is kept, merged, but not delivered.
    f.request->apiBaseDidResponse(*call, answer({{"ret", 1}}));
    EXPECT_EQ(f.callback->answers, 1);
    // The newer JSON forms the top level and the earlier one is nested under "jsonResponse", so
    // ret 1 is outside and ret 0 inside.
    EXPECT_EQ(f.request->response()->jsonResponse,
              (ns::Dictionary{{"ret", 1}, {"jsonResponse", ns::Value::dictionary({{"ret", 0}})}}));
  }
  {  // an answer to a request that is not loading is kept, not delivered
    Fixture f;
    auto call = anyCall();
    f.request->apiBaseDidResponse(*call, answer({{"ret", 0}}));
    EXPECT_EQ(f.callback->answers, 0);
    EXPECT_TRUE(f.request->response());
    EXPECT_EQ(f.request->state(), OBAPIRequest::New);
  }
}

// Cancel and answer race for the same loading request, and whichever changes the state first must
// shut the other out. A single round shows only one order, hence the many repetitions.
TEST(OBAPIRequestConcurrency, CancelAndAnswerDecideOneWinner) {
  for (int round = 0; round < 200; ++round) {
    Fixture f;
    ASSERT_TRUE(f.request->tryLoad());
    auto call = anyCall();
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      // Both threads spin on the flag so that they start as close together as possible; without it
      // the first thread would usually finish before the second one exists.
      while (!go) {
      }
      f.request->cancel();
    });
    std::thread answerer([&] {
      while (!go) {
      }
      f.request->apiBaseDidResponse(*call, answer({{"ret", round}}));
    });
    go = true;
    canceller.join();
    answerer.join();
    const auto state = f.request->state();
    ASSERT_TRUE(state == OBAPIRequest::Cancelled || state == OBAPIRequest::Answered);
    // The state found after both joins must match the side effects: Answered means one delivery
    // and no cancelled key, Cancelled means the reverse.
    EXPECT_EQ(f.callback->answers, state == OBAPIRequest::Answered ? 1 : 0);
    EXPECT_EQ(f.sender->cancelled.size(), state == OBAPIRequest::Cancelled ? 1u : 0u);
    EXPECT_TRUE(f.request->response());  // kept either way
  }
}

TEST(OBAPIRequestTyped, DerivesPathAndMethodFromTheClassName) {
  // The base class comes first: it supplies the URL that the typed classes extend.
  OBAPIRequest::registerClass("PalCGI_", "OBAPIRequest", {}, "http://cgi.example/base");
  const auto info = OBAPIRequest::registerClass("PalCGI_user_info_GET", "PalCGI_", {"param_uin", "other"});
  // The prefix "PalCGI_" and the ending "_GET" are cut off, and the underscore in between stays
  // part of the path.
  EXPECT_EQ(info.apiPath, "user_info");
  EXPECT_EQ(info.apiMethod, "GET");
  EXPECT_EQ(OBAPIRequest::registerClass("PalCGI_send_POST", "PalCGI_").apiMethod, "POST");
  EXPECT_FALSE(OBAPIRequest::classInfo("PalCGI_")->apiPath);  // its base has no "_"

  auto request = OBAPIRequest::ofClass("PalCGI_user_info_GET");
  EXPECT_EQ(request->apiURL()->absoluteString(), "http://cgi.example/base/user_info");
  EXPECT_EQ(request->method(), "GET");
  // The setter's name leads to the property param_uin, whose value is stored under "uin", without
  // the "param_" prefix. Passing null removes it again.
  request->performParamSetter("setParam_uin:", "42");
  EXPECT_EQ(request->objectForKey("uin"), ns::Value("42"));
  EXPECT_EQ(request->param("param_uin"), ns::Value("42"));
  request->performParamSetter("setParam_uin:", nullptr);
  EXPECT_EQ(request->count(), 0u);
  // "other" was listed at registration but lacks the "param_" prefix, so it gets neither a getter
  // nor a setter.
  EXPECT_THROW(request->param("other"), ns::Exception);
  EXPECT_THROW(request->performParamSetter("setParam_other:", "x"), ns::Exception);

  // In order: no method at the end, a method other than POST or GET, a name without the base's
  // prefix, and a name with no path between prefix and method.
  for (const char* bad : {"PalCGI_user_info", "PalCGI_user_PUT", "Other_user_GET", "PalCGI_GET"}) {
    try {
      OBAPIRequest::registerClass(bad, "PalCGI_");
      ADD_FAILURE() << bad;
    } catch (const ns::Exception& e) {
      EXPECT_EQ(e.reason(),
                std::string("Class name[") + bad + "] isn't compatible with format: PalCGI_(cgi path)_(POST|GET)");
    }
  }
  // A refused name must leave nothing behind in the registry.
  EXPECT_FALSE(OBAPIRequest::classInfo("PalCGI_user_info"));
}

}  // namespace
