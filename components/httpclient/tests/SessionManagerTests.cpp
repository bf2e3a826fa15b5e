#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "httpclient/HCHTTPSessionManager.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "sec/Certificate.h"
#include "testkit/FormBody.h"
#include "testkit/HTTPPeer.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/TestCertificates.h"

namespace {

using testkit::Reply;

bool runMainUntil(const std::function<bool()>& done) {
  return ns::RunLoop::main().runUntil(done, std::chrono::seconds(30));
}

// Invalidates the manager's session when the test ends (the session keeps its manager
// until then) and waits until the session has let go.
template <class M>
class Scoped {
public:
  explicit Scoped(std::shared_ptr<M> manager) : manager_(std::move(manager)) {}
  ~Scoped() {
    std::atomic<bool> invalid = false;
    manager_->setSessionDidBecomeInvalidBlock([&](const auto&, const auto&) { invalid = true; });
    manager_->invalidateSessionCancelingTasks(true);
    runMainUntil([&] { return invalid.load(); });
  }
  M* operator->() const { return manager_.get(); }
  const std::shared_ptr<M>& get() const { return manager_; }

private:
  std::shared_ptr<M> manager_;
};

Reply json(int status, std::string body) {
  return Reply::status(status).header("Content-Type", "application/json").body(std::move(body));
}

struct Outcome {
  std::atomic<bool> done = false;
  bool success = false;
  bool onMainThread = false;
  std::shared_ptr<ns::URLSessionDataTask> task;
  std::optional<ns::Value> object;
  ns::Error error;

  HCHTTPSessionManager::Success onSuccess() {
    return [this](const auto& t, const auto& o) {
      task = t;
      object = o;
      success = true;
      onMainThread = ns::Thread::isMainThread();
      done = true;
    };
  }
  HCHTTPSessionManager::Failure onFailure() {
    return [this](const auto& t, const ns::Error& e) {
      task = t;
      error = e;
      onMainThread = ns::Thread::isMainThread();
      done = true;
    };
  }
  bool wait() {
    return runMainUntil([this] { return done.load(); });
  }
};

TEST(HTTPSessionManager, GETParsesJSONAndPostsTheCompletion) {
  testkit::HTTPPeer peer;
  peer.route("/api/list", json(200, R"({"status":1,"data":[1,2]})"));
  Scoped manager(HCHTTPSessionManager::create(ns::URL::URLWithString(peer.url("/api")), nullptr));
  EXPECT_EQ(manager->baseURL()->absoluteString(), peer.url("/api/"));

  std::optional<ns::Value> posted;
  auto observer = ns::NotificationCenter::defaultCenter().addObserver(
      std::string(HCNetworkingTaskDidCompleteNotification), nullptr,
      [&](const ns::Notification& note) { posted = note.userInfo(); });
  Outcome outcome;
  auto task = manager->GET("list", ns::Value::dictionary({{"page", 2}, {"q", "a b"}}), outcome.onSuccess(),
                           outcome.onFailure());
  ASSERT_TRUE(task);
  EXPECT_NE(task->state(), ns::URLSessionTask::State::Suspended);
  ASSERT_TRUE(outcome.wait());
  ASSERT_TRUE(outcome.success) << outcome.error;
  EXPECT_TRUE(outcome.onMainThread);
  EXPECT_EQ(outcome.task, task);
  EXPECT_EQ((*outcome.object)["status"].intValue(), 1);
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].target, "/api/list?page=2&q=a%20b");
  EXPECT_TRUE(peer.requests()[0].header("User-Agent"));

  ASSERT_TRUE(runMainUntil([&] { return posted.has_value(); }));
  EXPECT_TRUE(posted->contains(HCNetworkingTaskDidCompleteResponseSerializerKey));
  EXPECT_EQ((*posted)[HCNetworkingTaskDidCompleteResponseDataKey].getData()->toString(),
            R"({"status":1,"data":[1,2]})");
  EXPECT_EQ((*posted)[HCNetworkingTaskDidCompleteSerializedResponseKey], *outcome.object);
  EXPECT_FALSE(posted->contains(HCNetworkingTaskDidCompleteErrorKey));
  ns::NotificationCenter::defaultCenter().removeObserver(observer);
}

TEST(HTTPSessionManager, BaseURLResolution) {
  const std::pair<const char*, const char*> bases[] = {
      {"http://h.test/api", "http://h.test/api/"},
      {"http://h.test/api/", "http://h.test/api/"},
      {"http://h.test/", "http://h.test/"},
      {"http://h.test", "http://h.test"},
  };
  for (const auto& [base, stored] : bases) {
    Scoped manager(HCHTTPSessionManager::create(ns::URL::URLWithString(base), nullptr));
    EXPECT_EQ(manager->baseURL()->absoluteString(), stored);
  }
  testkit::HTTPPeer peer;
  peer.route("/elsewhere", json(200, "{}"));
  Scoped manager(HCHTTPSessionManager::create(ns::URL::URLWithString("http://h.invalid/api"), nullptr));
  Outcome outcome;
  manager->GET(peer.url("/elsewhere"), ns::Value(), outcome.onSuccess(), outcome.onFailure());
  ASSERT_TRUE(outcome.wait());
  EXPECT_TRUE(outcome.success) << outcome.error;
}

TEST(HTTPSessionManager, CopiesAndArchivesKeepBaseURLSerializersAndPolicy) {
  auto original = HCHTTPSessionManager::create(ns::URL::URLWithString("http://h.test/api"), nullptr);
  Scoped scoped(original);
  auto request = HCJSONRequestSerializer::serializer();
  request->setValue("1", "X-Kept");
  original->setRequestSerializer(request);
  original->setResponseSerializer(HCPropertyListResponseSerializer::serializer());
  original->setSecurityPolicy(HCSecurityPolicy::policyWithPinningMode(HCSSLPinningModePublicKey, std::nullopt));

  auto data = ns::KeyedArchiver::archivedData(ns::Value(original));
  ASSERT_TRUE(data);
  auto value = ns::KeyedUnarchiver::unarchivedObject(*data, HCHTTPSessionManager::archiveClassNames());
  ASSERT_TRUE(value);
  auto restored = value->getObject<HCHTTPSessionManager>();
  ASSERT_TRUE(restored);
  Scoped restoredScope(restored);
  auto copied = std::dynamic_pointer_cast<HCHTTPSessionManager>(original->copy());
  ASSERT_TRUE(copied);
  Scoped copiedScope(copied);
  for (const auto& m : {restored, copied}) {
    EXPECT_EQ(m->baseURL()->absoluteString(), "http://h.test/api/");
    EXPECT_TRUE(std::dynamic_pointer_cast<HCJSONRequestSerializer>(m->requestSerializer()));
    EXPECT_EQ(m->requestSerializer()->valueForHTTPHeaderField("X-Kept"), "1");
    EXPECT_TRUE(std::dynamic_pointer_cast<HCPropertyListResponseSerializer>(m->responseSerializer()));
    EXPECT_EQ(m->securityPolicy()->SSLPinningMode(), HCSSLPinningModePublicKey);
    EXPECT_NE(m->session(), original->session());
  }
}

TEST(HTTPSessionManager, FailuresCarryTheTaskAndTheError) {
  testkit::HTTPPeer peer;
  peer.route("/missing", json(404, R"({"msg":"no"})"));
  peer.route("/html", Reply::ok("<p>").header("Content-Type", "text/html"));
  peer.route("/cut", Reply::ok().header("Content-Length", "100").piece("partial").resetAfter());
  Scoped manager(HCHTTPSessionManager::manager());
  struct Case {
    const char* path;
    const char* domain;
    std::int64_t code;
  };
  const Case cases[] = {
      {"/missing", HCURLResponseSerializationErrorDomain, -1011},
      {"/html", HCURLResponseSerializationErrorDomain, -1016},
      {"/cut", ns::URLErrorDomain, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Outcome outcome;
    auto task = manager->GET(peer.url(c.path), ns::Value(), outcome.onSuccess(), outcome.onFailure());
    ASSERT_TRUE(outcome.wait());
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.task, task);
    EXPECT_EQ(outcome.error.domain(), c.domain);
    if (c.code) {
      EXPECT_EQ(outcome.error.code(), c.code);
    }
  }
}

TEST(HTTPSessionManager, RequestBuildErrorsAreReportedLaterWithoutATask) {
  Scoped manager(HCHTTPSessionManager::manager());
  auto serializer = HCJSONRequestSerializer::serializer();
  manager->setRequestSerializer(serializer);
  Outcome outcome;
  auto task = manager->POST("http://127.0.0.1:9/x", ns::Value::dictionary({{"d", ns::Date()}}), outcome.onSuccess(),
                            outcome.onFailure());
  EXPECT_FALSE(task);
  EXPECT_FALSE(outcome.done);  // never before the call has returned
  ASSERT_TRUE(outcome.wait());
  EXPECT_FALSE(outcome.success);
  EXPECT_FALSE(outcome.task);
  EXPECT_EQ(outcome.error.code(), 3840);
}

TEST(HTTPSessionManager, HEADPOSTAndMultipart) {
  testkit::HTTPPeer peer;
  peer.setDefault([](const testkit::RecordedRequest&) { return json(200, R"({"ok":true})"); });
  Scoped manager(HCHTTPSessionManager::manager());

  std::atomic<bool> headDone = false;
  std::shared_ptr<ns::URLSessionDataTask> headTask;
  manager->HEAD(
      peer.url("/head"), ns::Value(),
      [&](const auto& task) {
        headTask = task;
        headDone = true;
      },
      [&](const auto&, const ns::Error& error) {
        ADD_FAILURE() << error;
        headDone = true;
      });
  ASSERT_TRUE(runMainUntil([&] { return headDone.load(); }));
  EXPECT_TRUE(headTask);

  Outcome empty;
  manager->POST(peer.url("/empty"), ns::Value(), empty.onSuccess(), empty.onFailure());
  ASSERT_TRUE(empty.wait());
  auto emptyRequest = peer.requests("/empty").at(0);
  EXPECT_EQ(emptyRequest.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(emptyRequest.body, "");

  std::atomic<std::int64_t> sent = 0;
  Outcome upload;
  const std::string picture(300000, 'j');
  auto task = manager->POST(
      peer.url("/contribute"), ns::Value::dictionary({{"uid", 5}}),
      [&](HCMultipartFormData& form) {
        form.appendPartWithFileData(ns::Data::fromString(picture), "file", "photo.jpg", "image/jpeg");
      },
      [&](const std::shared_ptr<ns::Progress>& progress) { sent = progress->completedUnitCount(); }, upload.onSuccess(),
      upload.onFailure());
  ASSERT_TRUE(task);
  ASSERT_TRUE(upload.wait());
  EXPECT_TRUE(upload.success) << upload.error;
  auto received = peer.requests("/contribute").at(0);
  auto boundary = testkit::multipartBoundary(received.header("Content-Type").value_or(""));
  ASSERT_TRUE(boundary);
  auto parts = testkit::parseMultipart(received.body, *boundary);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].body, "5");
  EXPECT_EQ((*parts)[1].body, picture);
  EXPECT_GT(sent.load(), 300000);
}

TEST(URLSessionManager, DownloadDestinationAndMoveFailure) {
  testkit::HTTPPeer peer;
  peer.route("/file", Reply::ok("downloaded bytes"));
  testkit::ScratchDirectory dir("session-manager");
  Scoped manager(HCURLSessionManager::create());
  for (const bool movable : {true, false}) {
    const ns::URL destination =
        ns::URL::fileURLWithPath(movable ? dir.path() + "/saved.txt" : dir.path() + "/missing/dir/saved.txt");
    std::atomic<bool> done = false, moveFailed = false;
    std::optional<ns::Value> object;
    ns::Error failure;
    auto observer = ns::NotificationCenter::defaultCenter().addObserver(
        std::string(HCURLSessionDownloadTaskDidFailToMoveFileNotification), nullptr,
        [&](const ns::Notification&) { moveFailed = true; });
    auto task = manager->downloadTaskWithRequest(
        ns::URLRequest::withString(peer.url("/file")), nullptr,
        [&](const ns::URL&, const std::shared_ptr<ns::URLResponse>&) { return destination; },
        [&](const auto&, const std::optional<ns::Value>& o, const ns::Error& e) {
          object = o;
          failure = e;
          done = true;
        });
    ASSERT_TRUE(task);
    EXPECT_EQ(task->state(), ns::URLSessionTask::State::Suspended);
    task->resume();
    ASSERT_TRUE(runMainUntil([&] { return done.load(); }));
    ns::NotificationCenter::defaultCenter().removeObserver(observer);
    EXPECT_EQ(moveFailed.load(), !movable);
    if (!movable) {
      // The file is not at the destination: the failure is reported, not the place.
      EXPECT_TRUE(failure);
      EXPECT_FALSE(object);
      continue;
    }
    EXPECT_FALSE(failure) << failure;
    ASSERT_TRUE(object);
    EXPECT_EQ(object->getObject<ns::URL>()->path(), destination.path());
    EXPECT_TRUE(std::filesystem::exists(*destination.path()));
  }
}

TEST(URLSessionManager, TaskListFromTheDelegateQueueDoesNotDeadlock) {
  testkit::HTTPPeer peer;
  peer.route("/slow", Reply::ok().piece("a").delay(std::chrono::milliseconds(50)).piece("b"));
  Scoped manager(HCURLSessionManager::create());
  manager->setResponseSerializer(HCHTTPResponseSerializer::serializer());
  std::atomic<std::size_t> seen = 99;
  manager->setDataTaskDidReceiveDataBlock([&](const auto&, const auto&, const ns::Data&) {
    if (seen == 99) seen = manager->dataTasks().size();
  });
  std::atomic<bool> done = false;
  auto task = manager->dataTaskWithRequest(ns::URLRequest::withString(peer.url("/slow")),
                                           [&](const auto&, const auto&, const ns::Error&) { done = true; });
  EXPECT_EQ(manager->tasks().size(), 1u);
  EXPECT_EQ(manager->uploadTasks().size(), 0u);
  task->resume();
  ASSERT_TRUE(runMainUntil([&] { return done.load(); }));
  EXPECT_EQ(seen.load(), 1u);
}

TEST(URLSessionManagerConcurrency, ResumeAndSuspendAreRelayedForOwnTasksOnly) {
  testkit::HTTPPeer peer;
  auto gate = std::make_shared<testkit::Gate>();
  peer.route("/held", [gate](const auto&) { return Reply::ok().wait(gate).piece("x"); });
  Scoped manager(HCURLSessionManager::create());
  std::vector<std::pair<std::string, std::shared_ptr<ns::Object>>> relayed;
  auto record = [&](const ns::Notification& note) {
    EXPECT_TRUE(ns::Thread::isMainThread());
    relayed.emplace_back(note.name(), note.object());
  };
  auto& center = ns::NotificationCenter::defaultCenter();
  auto a = center.addObserver(std::string(HCNetworkingTaskDidResumeNotification), nullptr, record);
  auto b = center.addObserver(std::string(HCNetworkingTaskDidSuspendNotification), nullptr, record);

  auto own = manager->dataTaskWithRequest(ns::URLRequest::withString(peer.url("/held")), nullptr);
  auto renamed = manager->dataTaskWithRequest(ns::URLRequest::withString(peer.url("/held")), nullptr);
  renamed->setTaskDescription("mine");
  own->resume();
  own->resume();  // already running: no notice
  own->suspend();
  own->suspend();  // already suspended: no notice
  renamed->resume();
  ASSERT_TRUE(runMainUntil([&] { return relayed.size() >= 2; }));
  ns::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(200));
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_EQ(relayed[0].first, HCNetworkingTaskDidResumeNotification);
  EXPECT_EQ(relayed[0].second, own);
  EXPECT_EQ(relayed[1].first, HCNetworkingTaskDidSuspendNotification);
  gate->open();
  center.removeObserver(a);
  center.removeObserver(b);
}

TEST(URLSessionManagerConcurrency, CompletionsRunInTheGroupOnTheChosenQueue) {
  testkit::HTTPPeer peer;
  peer.setDefault([](const testkit::RecordedRequest& r) { return json(200, "{\"path\":\"" + r.path + "\"}"); });
  auto manager = HCHTTPSessionManager::manager();
  const dispatch::Queue queue("test.completions");
  dispatch::Group group;
  manager->setCompletionQueue(queue);
  manager->setCompletionGroup(group);
  constexpr int kCount = 20;
  std::atomic<int> succeeded = 0, onQueue = 0;
  for (int i = 0; i < kCount; ++i) {
    manager->GET(
        peer.url("/r" + std::to_string(i)), ns::Value(),
        [&](const auto&, const auto& object) {
          if (object && (*object)["path"].isString()) ++succeeded;
          if (dispatch::Queue::current().label() == "test.completions") ++onQueue;
        },
        [&](const auto&, const ns::Error& error) { ADD_FAILURE() << error; });
  }
  ASSERT_TRUE(runMainUntil([&] { return succeeded.load() == kCount; }));
  EXPECT_FALSE(group.wait(30.0));
  EXPECT_EQ(onQueue.load(), kCount);
  std::atomic<bool> invalid = false;
  manager->setSessionDidBecomeInvalidBlock([&](const auto&, const auto&) { invalid = true; });
  manager->invalidateSessionCancelingTasks(false);
  ASSERT_TRUE(runMainUntil([&] { return invalid.load(); }));
}

class Pinning : public ::testing::Test {
protected:
  void SetUp() override {
    sec::Trust::setSystemAnchorCertificates(
        sec::Certificate::createFromPEM(testkit::TestCertificates::shared().authorityPEM()));
  }
  void TearDown() override { sec::Trust::setSystemAnchorCertificates(std::nullopt); }

  // Whether a GET over TLS to the peer succeeds under the policy.
  static bool succeeds(const std::shared_ptr<HCSecurityPolicy>& policy, bool byName) {
    testkit::HTTPPeer::Options options;
    options.tls = true;
    testkit::HTTPPeer peer(options);
    peer.route("/secure", json(200, "{}"));
    Scoped manager(HCHTTPSessionManager::manager());
    manager->setSecurityPolicy(policy);
    Outcome outcome;
    manager->GET(byName ? peer.localhostURL("/secure") : peer.url("/secure"), ns::Value(), outcome.onSuccess(),
                 outcome.onFailure());
    EXPECT_TRUE(outcome.wait());
    return outcome.success;
  }
};

TEST_F(Pinning, CertificatesMadeAtTestTime) {
  const auto& certs = testkit::TestCertificates::shared();
  const ns::Data leaf = ns::Data::fromString(certs.leafDER());
  testkit::TestCertificates::Options o;
  o.selfSigned = true;
  const ns::Data unrelated = ns::Data::fromString(testkit::TestCertificates::make(o)->leafDER());

  EXPECT_TRUE(succeeds(HCSecurityPolicy::defaultPolicy(), true));
  EXPECT_TRUE(succeeds(HCSecurityPolicy::policyWithPinningMode(HCSSLPinningModePublicKey, {{leaf}}), true));
  EXPECT_FALSE(succeeds(HCSecurityPolicy::policyWithPinningMode(HCSSLPinningModePublicKey, {{unrelated}}), true));
  EXPECT_TRUE(succeeds(HCSecurityPolicy::policyWithPinningMode(HCSSLPinningModeCertificate, {{leaf}}), true));
  EXPECT_FALSE(succeeds(HCSecurityPolicy::policyWithPinningMode(HCSSLPinningModeCertificate, {{unrelated}}), true));
}

}  // namespace
