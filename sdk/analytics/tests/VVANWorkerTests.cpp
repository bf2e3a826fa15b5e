/*
 * Checks how stored envelope files are sent and when sending is allowed. The Upload tests write
 * envelope files, run a VVANWorker on the store's send queue against local LogServicePeer servers,
 * and then look at the files left, the request counters and what the peers received. The Scheduler
 * tests add the gate in front of it: report policy, defcon level and latency decide whether a job
 * starts. Configuration, job, envelope and thrift state is shared by the whole process, so the
 * fixtures reset it around each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StatStoreFixture.h"
#include "analytics/VVANUtil.h"
#include "analytics/VVANWorker.h"
#include "analytics/VVStatConfig.h"
#include "analytics/VVStatEnvelope.h"
#include "analytics/VVStatServices.h"
#include "analytics/VVStatThrift.h"
#include "analytics/VVStatUtility.h"
#include "ns/OperationQueue.h"
#include "testkit/peers/LogServicePeer.h"

namespace {

using stattest::pump;
using testkit::LogServicePeer;
using testkit::Reply;

// Fixture for sending: it starts each test without counters, defcon level or imprint, so that the
// counts and replies seen in a test are its own.
class Upload : public stattest::StatStore {
protected:
  // The base fixture is set up first, because the steps after it work on the shared objects it
  // prepares.
  void SetUp() override {
    StatStore::SetUp();
    VVStatApp::sharedInstance().setAppid(std::string("4c2e91b7a05d3f68e1b9c4a2"));
    for (const char* key : {"vvDefcon", "vvSuccessfulRequests", "vvFailedRequests", "lastPostInterval", "vvImprint"})
      VVStatConfig::removeConfigureWithKey(key);
    // The level is held by the job object as well as in the configuration, so removing the key
    // above is not enough.
    VVStatJob::sharedInstance().setDefcon(0);
    VVStatEnvelope::resetSharedInstance();
    VVStatThrift::resetSharedInstance();
    VVStatInternal::Services services;
    services.imprintValue = &VVStatThrift::imprintPropertyValueWithKey;
    // The shared envelope is looked up on each call instead of being captured, so the service
    // still works after the instance has been reset.
    services.makeEnvelopeData = [] { return VVStatEnvelope::sharedInstance().makeEnvelopeData(); };
    VVStatInternal::setServices(services);
  }
  // Cleans up in reverse: the state added by this fixture goes first, then the base fixture takes
  // down its own.
  void TearDown() override {
    VVStatConfig::removeConfigureWithKey("vvDefcon");
    VVStatEnvelope::resetSharedInstance();
    VVStatThrift::resetSharedInstance();
    StatStore::TearDown();
  }

  // n envelope files, oldest first.
  static std::vector<std::string> makeFiles(int n) {
    for (int i = 0; i < n; ++i) {
      store().stopSession(i + 1);
      store().generateEnvelopeFile();
      // Moving the clock on gives each file its own creation time; with equal times the sort below
      // could not tell which file is the oldest.
      advance(1);
    }
    auto paths = VVStatUtility::envelopeFiles();
    VVStatUtility::sortFileWithCreatedTime(paths);
    return paths;
  }

  // Runs one worker on the store's send queue, as the store does.
  static void runWorker(std::vector<std::string> paths) {
    // The flag is raised by hand, as no scheduler runs here. The worker has to lower it again,
    // which is checked once the queue is empty; a flag left up would say that a job is still
    // running.
    VVStatJob::sharedInstance().setJobRunning(true);
    auto worker = VVANWorker::create(std::move(paths));
    store().sendLogQueue()->addOperation(worker);
    store().sendLogQueue()->waitUntilAllOperationsAreFinished();
    EXPECT_FALSE(VVStatJob::sharedInstance().jobRunning());
    pump();
  }

  // Reads a stored counter. The keys are removed in SetUp, so a count starts from nothing in each
  // test.
  static std::int32_t count(const char* key) { return VVStatConfig::configureWithKey(key).intValue(); }
};

TEST_F(Upload, SecondaryTakesOverAtDefconZero) {
  LogServicePeer primary, secondary;
  // The 503 makes the first endpoint fail. The second has no reply queued and answers with the
  // peer's default, which is accepted, so the same file counts once as failed and once as
  // successful.
  primary.enqueue(Reply::status(503).header("Content-Type", "text/html").body("busy"));
  VVANWorker::setServiceURLs({primary.url(), secondary.url()});
  const auto files = makeFiles(1);
  runWorker(files);
  EXPECT_TRUE(VVStatUtility::envelopeFiles().empty());
  EXPECT_EQ(count("vvFailedRequests"), 1);
  EXPECT_EQ(count("vvSuccessfulRequests"), 1);
  // A successful send also records the time of the post, which the scheduler rules depend on.
  EXPECT_FALSE(VVStatConfig::configureWithKey("lastPostInterval").isNull());
  const auto received = secondary.received();
  // Stops the test if nothing arrived, because the lines below read the first element.
  ASSERT_EQ(received.size(), 1u);
  const auto& request = received[0].request;
  EXPECT_EQ(request.header("Msg-Type"), "envelope");
  EXPECT_EQ(request.header("Content-Type"), "envelope");
  EXPECT_TRUE(request.header("X-Vuved-UTC"));
  EXPECT_TRUE(request.header("X-Vuved-Sdk")->starts_with("iOS/3.6.7 "));
  // The header ends with the upper-case MD5 of the app id set in SetUp, not with the id itself.
  EXPECT_TRUE(request.header("X-Vuved-Sdk")->ends_with(VVANUtil::md5("4c2e91b7a05d3f68e1b9c4a2")));
  EXPECT_TRUE(received[0].contents) << received[0].error;
}

TEST_F(Upload, RepliesThatAreNotAcceptedKeepTheFile) {
  LogServicePeer service;
  // One peer stands for both endpoints, so the queued replies are used up in order: the first by
  // the first endpoint, the second by its fallback.
  VVANWorker::setServiceURLs({service.url(), service.url()});
  const auto files = makeFiles(2);
  const std::string thrift = LogServicePeer::responseBytes(1);
  // A parameter after the type, and a 500 with a Thrift body: both endpoints fail, the
  // worker stops at the first file.
  service.enqueue(Reply::ok(thrift).header("Content-Type", "application/thrift; charset=utf-8"));
  service.enqueue(Reply::status(500).header("Content-Type", "application/thrift").body(thrift));
  runWorker(files);
  EXPECT_EQ(VVStatUtility::envelopeFiles().size(), 2u);
  // Two requests for two files show that the worker gave up after the first file; going on to the
  // second would have made it four.
  EXPECT_EQ(service.received().size(), 2u);
  EXPECT_EQ(count("vvFailedRequests"), 2);

  // A reply larger than the cap is not read to its end and not accepted.
  service.enqueue(
      Reply::ok(std::string(VVANWorker::kMaxReplyLength + 1, 'x')).header("Content-Type", "application/thrift"));
  // The same body without a length header: the cap has to hold while reading, not only against the
  // announced length.
  service.enqueue(Reply::ok(std::string(VVANWorker::kMaxReplyLength + 1, 'x'))
                      .header("Content-Type", "application/thrift")
                      .withoutLength());
  runWorker(files);
  EXPECT_EQ(VVStatUtility::envelopeFiles().size(), 2u);
  // The counters add up over the runs of a test: two failures from before and two from the
  // oversized replies.
  EXPECT_EQ(count("vvFailedRequests"), 4);

  // A 200 Thrift reply that is no response still takes the file; it counts as failed.
  service.enqueue(Reply::ok("not thrift").header("Content-Type", "application/thrift"));
  runWorker(files);
  EXPECT_TRUE(VVStatUtility::envelopeFiles().empty());
  // The first file meets the unreadable reply, which raises the failures from 4 to 5. The second
  // file gets the default reply and is the one success.
  EXPECT_EQ(count("vvFailedRequests"), 5);
  EXPECT_EQ(count("vvSuccessfulRequests"), 1);
}

TEST_F(Upload, BackOffDiscardsTheBatchOnFailure) {
  LogServicePeer primary, secondary;
  primary.enqueue(Reply::reset());
  VVANWorker::setServiceURLs({primary.url(), secondary.url()});
  const auto files = makeFiles(3);
  // A level other than zero changes what a failure means: the fallback endpoint is not tried, and
  // the whole batch of three files is deleted after one failed request.
  VVStatConfig::setConfigure(ns::Value("1"), "vvDefcon");
  runWorker(files);
  EXPECT_TRUE(VVStatUtility::envelopeFiles().empty());
  EXPECT_EQ(secondary.received().size(), 0u);
}

TEST_F(Upload, InTheBackgroundWithoutBackgroundTimeOneFileGoesPerJob) {
  LogServicePeer service;
  VVANWorker::setServiceURLs({service.url()});
  const auto files = makeFiles(3);
  session().setAppInBackGround(true);
  // Both conditions are needed for the limit: the app is in the background and has no background
  // time. The worker then sends the oldest file and leaves the other two for later jobs.
  VVStatApp::setBackgroundTaskEnabled(false);
  runWorker(files);
  EXPECT_EQ(service.received().size(), 1u);
  EXPECT_EQ(VVStatUtility::envelopeFiles().size(), 2u);
  EXPECT_FALSE(VVStatUtility::isExistAtPath(files[0]));
  // With background time the rest goes in one job.
  VVStatApp::setBackgroundTaskEnabled(true);
  runWorker({files[1], files[2]});
  // The peer counts across both runs: one request from the first job and two from this one.
  EXPECT_EQ(service.received().size(), 3u);
  EXPECT_TRUE(VVStatUtility::envelopeFiles().empty());
  // Puts the session back in the foreground, so that the background state does not outlast the
  // test.
  session().setAppInBackGround(false);
}

TEST_F(Upload, ReplyImprintIsAppliedAndIdentityConfirmed) {
  LogServicePeer service;
  // The reply carries an imprint with two properties. The worker has to apply them: "defcon"
  // changes the level of the job, and "vvid" can be read back by its key.
  service.enqueue(LogServicePeer::thriftReply(1, {{{"defcon", "3"}, {"vvid", "id-9"}}}));
  VVANWorker::setServiceURLs({service.url()});
  runWorker(makeFiles(1));
  EXPECT_EQ(VVStatJob::sharedInstance().defcon(), 3);
  EXPECT_EQ(VVStatThrift::imprintPropertyValueWithKey("vvid").stringValue(), "id-9");
  // A confirmed identity leaves no journal entries waiting to be sent.
  EXPECT_TRUE(VVStatThrift::sharedInstance().idTracking()->journals()->empty());
  // The next entry echoes the imprint.
  store().stopSession(1);
  // This envelope is built after the imprint was stored, which is why it can carry it. The first
  // file is already gone, so this is the only one in the next run.
  store().generateEnvelopeFile();
  // The first reply stored level 3; taking it out lets the second upload run without it.
  VVStatConfig::removeConfigureWithKey("vvDefcon");
  runWorker(VVStatUtility::envelopeFiles());
  const auto received = service.received();
  ASSERT_EQ(received.size(), 2u);
  // The checks go from the outside in, because each one guards the pointer that the next line
  // follows.
  ASSERT_TRUE(received[1].contents);
  ASSERT_TRUE(received[1].contents->entry->imprint());
  EXPECT_EQ(received[1].contents->entry->imprint()->property()->at("vvid")->value(), "id-9");
}

// ---- the send gate

class Scheduler : public Upload {
protected:
  // Latency flags are cleared because a pending latency job blocks sending whatever the policy
  // says, as the long silence test shows.
  void SetUp() override {
    Upload::SetUp();
    VVStatJob& job = VVStatJob::sharedInstance();
    job.setBLatencyJob(false);
    job.setBDisguisedLatency(false);
    job.setLatency_sdk(0);
  }
  void TearDown() override {
    VVStatConfig::removeConfigureWithKey("umcReportPolicy");
    VVStatConfig::removeConfigureWithKey("umcReportInterval");
    VVStatJob::sharedInstance().setBLatencyJob(false);
    Upload::TearDown();
  }
  // Pretends that the last post was the given number of seconds ago by storing a time relative to
  // the test clock.
  static void posted(double secondsAgo) {
    VVStatConfig::setConfigure(ns::Value(now() - secondsAgo), "lastPostInterval");
  }
  // Sets the policy in the configuration and on the app object together, so that the two cannot
  // disagree within a test.
  static void policy(int value) {
    VVStatConfig::setConfigure(ns::Value(value), "umcReportPolicy");
    VVStatApp::sharedInstance().setReportPolicy(value);
  }
};

TEST_F(Scheduler, PolicyRules) {
  // One row of the policy table. The flags default to foreground, no background time and no
  // integrated test, so a row names only what differs.
  struct Case {
    int policy;
    double since;  // -1: never posted
    int trigger;
    bool sends;
    bool background = false;
    bool backgroundTasks = false;
    bool integratedTest = false;
  };
  // This is the interval for policy 6: 60 seconds after a post is too early, 100 is late enough,
  // and without any earlier post it sends at once.
  VVStatConfig::setConfigure(ns::Value(90), "umcReportInterval");
  for (const Case& c : {Case{1, 1000, 0, true}, Case{1, 1000, 1, false}, Case{6, -1, 1, true}, Case{6, 60, 1, false},
                        Case{6, 100, 1, true}, Case{8, 3 * 3600 - 60, 1, false}, Case{8, 3 * 3600 + 60, 1, true},
                        // With background time, policy 8 sends when the session ends in the background, and in
                        // the foreground only after 36 h.
                        Case{8, 60, 1, true, true, true}, Case{8, 60, 1, false, true, false},
                        Case{8, 3 * 3600 + 60, 1, false, false, true}, Case{8, 36 * 3600 + 60, 1, true, false, true},
                        // Policy 0 holds only in the server's integrated-test mode: 15 s after the last post.
                        Case{0, 10, 1, false, false, false, true}, Case{0, 20, 1, true, false, false, true},
                        Case{0, 20, 1, false, false, false, false}}) {
    // The test mode comes from a server reply, so each row feeds one in: "1" turns it on, and an
    // absent value takes it away again. If the reply were not accepted, the row would run with the
    // mode of the row before.
    ASSERT_TRUE(VVStatThrift::verifyResponseData(ns::Data::fromString(LogServicePeer::responseBytes(
        1, LogServicePeer::Properties{
               {"integrated_test", c.integratedTest ? std::optional<std::string>("1") : std::nullopt}}))));
    policy(c.policy);
    session().setAppInBackGround(c.background);
    VVStatApp::setBackgroundTaskEnabled(c.backgroundTasks);
    // Set back for each row, so that an interval left by one policy does not influence the next.
    VVStatApp::sharedInstance().setLogSendInterval(VVStatApp::minReportInterval());
    if (c.since < 0)
      VVStatConfig::removeConfigureWithKey("lastPostInterval");
    else
      posted(c.since);
    EXPECT_EQ(VVStatJob::shouldCommitJob(c.trigger), c.sends) << c.policy << " " << c.since << " " << c.trigger << " "
                                                              << c.background << c.backgroundTasks << c.integratedTest;
  }
  session().setAppInBackGround(false);
}

TEST_F(Scheduler, DefconWaitsAfterThePost) {
  // At level 2 a wait follows each post: 7 hours are too short and 9 are enough. Without any
  // recorded post there is nothing to wait for, so the check passes.
  VVStatConfig::setConfigure(ns::Value("2"), "vvDefcon");
  posted(7 * 3600);
  EXPECT_FALSE(VVStatJob::defconPass());
  posted(9 * 3600);
  EXPECT_TRUE(VVStatJob::defconPass());
  VVStatConfig::removeConfigureWithKey("lastPostInterval");
  EXPECT_TRUE(VVStatJob::defconPass());
}

TEST_F(Scheduler, LongSilenceDelaysTheSendBelowTheBound) {
  // After 20 days of silence the check asks for a delay, and the raised flag holds back even
  // trigger 0, which policy 1 would let through.
  posted(20 * 86400);
  EXPECT_TRUE(VVStatJob::checkLatentCondition());
  EXPECT_TRUE(VVStatJob::sharedInstance().bLatencyJob());
  EXPECT_FALSE(VVStatJob::shouldCommitJob(0));
  VVStatJob::sharedInstance().setBLatencyJob(false);
  for (int i = 0; i < 200; ++i) {
    const std::int32_t latency = VVStatJob::sharedInstance().calculateLatency();
    // The delay is drawn at random, so many draws are checked against the two allowed bands: below
    // 10, or from 128 to 255.
    EXPECT_TRUE(latency < 10 || (latency >= 128 && latency <= 255)) << latency;
  }
  // The seeded draw stays in 128..255, with or without a signature.
  for (int i = 0; i < 50; ++i) {
    const std::int32_t drawn = VVStatJob::randomNumFrom(128, VVStatJob::latencySeed());
    EXPECT_GE(drawn, 128);
    EXPECT_LE(drawn, 255);
  }
  // Two days of silence still lead to a delay, but under the other flag; after one hour there is
  // none.
  posted(2 * 86400);
  EXPECT_TRUE(VVStatJob::checkLatentCondition());
  EXPECT_TRUE(VVStatJob::sharedInstance().bDisguisedLatency());
  posted(3600);
  EXPECT_FALSE(VVStatJob::checkLatentCondition());
}

TEST_F(Scheduler, SessionBeginSendsTheFirstEnvelopeToTheService) {
  LogServicePeer service;
  VVANWorker::setServiceURLs({service.url()});
  // Policy 1 sends on trigger 0 only, which is the trigger used below.
  policy(1);
  VVStatInstallServices();
  // The address is set again after the services are installed, so that the peer is the target when
  // the job starts.
  VVANWorker::setServiceURLs({service.url()});
  store().stopSession(5);
  VVStatJob::preparePerformJob(0);
  ASSERT_TRUE(service.waitForEnvelopes(1));
  // The peer has the envelope before the worker is done with it. Waiting for the queue lets the
  // worker delete the file and lower the running flag before both are checked.
  store().sendLogQueue()->waitUntilAllOperationsAreFinished();
  const auto received = service.received();
  ASSERT_EQ(received.size(), 1u);
  // The first envelope also reports the activation, together with the one session stopped above.
  EXPECT_TRUE(received[0].contents->entry->activate_msg());
  EXPECT_EQ(received[0].contents->entry->sessions()->size(), 1u);
  EXPECT_TRUE(VVStatUtility::envelopeFiles().empty());
  EXPECT_FALSE(VVStatJob::sharedInstance().jobRunning());
}

}  // namespace
