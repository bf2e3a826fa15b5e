/*
 * Queues analytics records, has them built into envelope files, and opens the bytes again to check
 * layout, counters, signature, encryption, identity tracking and size limits. Records enter the
 * store directly or through stopSession(); makeEnvelopeData() then writes the file and returns its
 * bytes, which VVEnvelopeReader decodes. The later tests feed service replies to VVStatThrift and
 * follow their effect on the settings, the experiments and the next envelope. All of this runs on
 * process-wide singletons and on VVStatConfig, so the fixture resets the builders around each
 * test, and a test that changes stored builder state must reset them again before building.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "StatStoreFixture.h"
#include "analytics/VVANDeflated.h"
#include "analytics/VVANUtil.h"
#include "analytics/VVEnvelopeReader.h"
#include "analytics/VVStatConfig.h"
#include "analytics/VVStatEnvelope.h"
#include "analytics/VVStatThrift.h"
#include "analytics/VVStatUtility.h"
#include "ns/FileManager.h"
#include "ns/StringUtils.h"
#include "testkit/ConsoleLogCapture.h"
#include "testkit/PipedChild.h"
#include "testkit/peers/LogServicePeer.h"

namespace {

using stattest::pump;

// The store with the envelope builder and the imprint reader plugged in, and fresh builders.
class Envelopes : public stattest::StatStore {
protected:
  // The base fixture comes first, then every switch that would change an envelope is put to a
  // known value. The app id set here is what the envelopes carry as their address.
  void SetUp() override {
    StatStore::SetUp();
    VVStatApp::sharedInstance().setAppid(std::string("4c2e91b7a05d3f68e1b9c4a2"));
    VVStatApp::setEncryptEnabled(false);
    VVStatJob::sharedInstance().setDefcon(0);
    VVStatJob::sharedInstance().setLatency(0);
    VVStatJob::sharedInstance().setBDisguisedLatency(false);
    // The builders keep state in memory. New ones are needed so that they start from the settings
    // of this test and not from those of the previous one.
    VVStatEnvelope::resetSharedInstance();
    VVStatThrift::resetSharedInstance();
    VVStatInternal::Services services;
    services.imprintValue = &VVStatThrift::imprintPropertyValueWithKey;
    // The lambda looks the builder up at each call, so a test may reset the shared instance and
    // the store will use the new one.
    services.makeEnvelopeData = [] { return VVStatEnvelope::sharedInstance().makeEnvelopeData(); };
    VVStatInternal::setServices(services);
  }
  // Drops the builders before the base fixture is torn down, and lifts any defcon level that a
  // reply set, so neither reaches the next test.
  void TearDown() override {
    VVStatEnvelope::resetSharedInstance();
    VVStatThrift::resetSharedInstance();
    VVStatJob::sharedInstance().setDefcon(0);
    StatStore::TearDown();
  }

  // Puts the event straight into its container with a session id chosen by the test, which is what
  // decides how events are grouped into messages. Without a label the event is stored with none.
  static void addEvent(const std::string& id, const std::string& session, std::optional<std::string> label = {}) {
    auto event = std::make_shared<VVANEvent>();
    event->event_id = id;
    event->label = std::move(label);
    event->session_id = session;
    store().addEvent(event, VVStatInternal::Container::Events);
  }
  static void addError(const std::string& context, const std::string& session) {
    auto error = std::make_shared<VVANError>();
    error->context = context;
    error->session_id = session;
    store().addEvent(error, VVStatInternal::Container::Errors);
  }
  // The values cover a number and a string, which arrive as differently typed properties. With
  // `gkv` set the record gets the type that the envelope leaves out.
  static void addEkv(const std::string& id, const std::string& session, bool gkv) {
    auto ekv = std::make_shared<VVANEkv>();
    ekv->id = id;
    ekv->values = ns::Dictionary{{"n", 7}, {"s", "t"}};
    if (gkv) ekv->type = "gkv";
    ekv->session_id = session;
    store().addEvent(ekv, VVStatInternal::Container::Ekv);
  }

  // Builds one envelope file and opens it as the service would.
  static VVEnvelopeContents buildAndOpen() {
    // This call also writes the envelope file and uses up a serial number. On failure the result
    // is empty contents with null pointers, so callers that go on to use the entry should assert
    // it first.
    auto bytes = VVStatEnvelope::sharedInstance().makeEnvelopeData();
    EXPECT_TRUE(bytes);
    if (!bytes) return {};
    std::string error;
    auto contents = VVEnvelopeReader::open(*bytes, &error);
    EXPECT_TRUE(contents) << error;
    return contents.value_or(VVEnvelopeContents{});
  }

  // Hands a reply with code 1 to the same entry point that takes service replies. The ASSERT only
  // leaves this helper; the calling test runs on with its failure recorded.
  static void storeImprint(const testkit::LogServicePeer::Properties& properties) {
    ASSERT_TRUE(
        VVStatThrift::verifyResponseData(ns::Data::fromString(testkit::LogServicePeer::responseBytes(1, properties))));
  }
};

TEST_F(Envelopes, FirstEnvelopeMakesTheSignatureAndCarriesTheEntry) {
  addEvent("a", "S1", std::string("x"));
  addEvent("b", "S1");
  addError("boom", "S1");
  addError("bang", "S1");
  addEkv("k", "S1", false);
  addEkv("g", "S1", true);
  auto page = ns::Value::array({"home", 5});
  // A page view is a name and a number of seconds. The envelope uses milliseconds, so 5 comes back
  // as 5000, and the session's 30 as 30000.
  store().stopSession(30);
  // The list is reachable only as const, and the page must be in it before the envelope is built.
  const_cast<ns::Array&>(store().terminates().back()->pageViews).push_back(page);

  const auto contents = buildAndOpen();
  ASSERT_TRUE(contents.envelope);
  const VVEnvelope& envelope = *contents.envelope;
  EXPECT_EQ(envelope.version(), "V1.0");
  EXPECT_EQ(envelope.address(), "4c2e91b7a05d3f68e1b9c4a2");
  EXPECT_EQ(envelope.serial_num(), 1);
  // 0 means the entity is not encrypted: there is no imprint and the fixture turned the switch
  // off.
  EXPECT_EQ(envelope.codex(), 0);
  const ns::Value signature = VVStatConfig::configureWithKey("vvSignature");
  ASSERT_TRUE(signature.getData());
  EXPECT_EQ(signature.getData()->length(), 32u);
  // Two hex digits stand for one byte, so byte 30 is at characters 60 and 61. In the first
  // envelope the bytes that later carry the time are all zero.
  const std::string guid = *envelope.guid();
  for (std::size_t byte : {0, 1, 30, 31}) EXPECT_EQ(guid.substr(2 * byte, 2), "00") << byte;
  // The stored number is the one for the next envelope: 1 was used, so 2 is waiting.
  EXPECT_EQ(VVStatConfig::configureWithKey("vvSerialNum").intValue(), 2);

  const VVTUALogEntry& entry = *contents.entry;
  ASSERT_TRUE(entry.activate_msg());
  ASSERT_TRUE(entry.id_tracking());
  // Nothing was known before, so every identifier in the snapshots has a journal, and none has an
  // earlier value to name.
  EXPECT_EQ(entry.id_tracking()->snapshots()->size(), entry.id_tracking()->journals()->size());
  for (const auto& journal : *entry.id_tracking()->journals()) EXPECT_FALSE(journal->old_idIsSet());
  // Two events share a message; each error has its own; the ekv joins the last "S1"
  // message, the gkv adds nothing.
  ASSERT_EQ(entry.instant_msgs()->size(), 3u);
  EXPECT_EQ((*entry.instant_msgs())[0]->events()->size(), 2u);
  // An event's label travels as a property whose key is the event's own id.
  EXPECT_EQ((*(*entry.instant_msgs())[0]->events())[0]->properties()->at("a")->string_value(), "x");
  EXPECT_EQ((*entry.instant_msgs())[1]->errors()->at(0)->context(), "boom");
  ASSERT_TRUE((*entry.instant_msgs())[2]->events());
  ASSERT_EQ((*entry.instant_msgs())[2]->events()->size(), 1u);
  const auto& ekv = *(*entry.instant_msgs())[2]->events()->at(0);
  EXPECT_EQ(ekv.name(), "k");
  EXPECT_EQ(ekv.properties()->at("n")->long_value(), 7);
  EXPECT_EQ(ekv.properties()->at("s")->string_value(), "t");
  ASSERT_EQ(entry.sessions()->size(), 1u);
  EXPECT_EQ(entry.sessions()->at(0)->duration(), 30000);
  EXPECT_EQ(entry.sessions()->at(0)->pages()->at(0)->duration(), 5000);

  // The activation message went into the first file only.
  EXPECT_FALSE(VVStatConfig::configureWithKey("vvActivateMsg").isNull());
  EXPECT_EQ(VVStatUtility::envelopeFiles().size(), 1u);
  // Another session gives the second envelope something to carry, since the first build used up
  // the records.
  store().stopSession(1);
  const auto second = buildAndOpen();
  ASSERT_TRUE(second.entry);
  EXPECT_FALSE(second.entry->activate_msg());
  EXPECT_EQ(second.envelope->serial_num(), 2);
  // Made in the same millisecond as the first, it is kept beside it under the next name.
  EXPECT_EQ(VVStatUtility::envelopeFiles().size(), 2u);
  // The guid of a later envelope carries its time under the signature.
  const auto* sig = static_cast<const std::uint8_t*>(signature.getData()->bytes());
  const auto g = ns::Data::fromHex(*second.envelope->guid());
  const auto* gb = static_cast<const std::uint8_t*>(g->bytes());
  // Unsigned, so that the shift by 24 below brings in zeros and leaves just the top byte.
  const auto t = static_cast<std::uint32_t>(second.envelope->ts_secs());
  // XOR with the signature uncovers the time again: byte 0 holds its lowest 8 bits and byte 31 its
  // highest.
  EXPECT_EQ(gb[0] ^ sig[0], static_cast<int>(t & 0xff));
  EXPECT_EQ(gb[31] ^ sig[31], static_cast<int>(t >> 24));
}

TEST_F(Envelopes, ByteLayoutOfAGoldenEnvelope) {
  std::vector<std::uint8_t> signature(32);
  // Bytes a0 to bf, all different, so that a byte taken from the wrong place shows up in the guid.
  for (std::size_t i = 0; i < 32; ++i) signature[i] = static_cast<std::uint8_t>(0xa0 + i);
  VVStatConfig::setConfigure(ns::Value(ns::Data(signature.data(), signature.size())), "vvSignature");
  VVStatConfig::setConfigure(ns::Value(7), "vvSerialNum");
  // Needed after the two settings above: the builder made in SetUp has to be replaced by one that
  // starts from this signature and serial number.
  VVStatEnvelope::resetSharedInstance();
  store().stopSession(3);
  const auto entity = VVStatThrift::sharedInstance().entityData();
  const std::int32_t length = VVStatThrift::sharedInstance().length();
  // Four different bytes, 12 34 56 78, so that the guid shows which byte of the time went where.
  const std::int32_t ts = 0x12345678;
  const auto bytes = VVStatEnvelope::sharedInstance().toDataWithEntity(entity, ts, length);
  ASSERT_TRUE(bytes);
  const std::string text(reinterpret_cast<const char*>(bytes->bytes()), bytes->length());
  // Thrift's binary form: type 0b (string), field 1, a four-byte length of 4, then the text. The
  // explicit length of 11 is needed because the literal contains zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(text.substr(0, 11), std::string("\x0b\x00\x01\x00\x00\x00\x04V1.0", 11));
  // Type 08 (a 32-bit integer), field 000a = 10, the value 0, and a last zero byte that ends the
  // struct.
  EXPECT_EQ(text.substr(text.size() - 8), std::string("\x08\x00\x0a\x00\x00\x00\x00\x00", 8));
  auto contents = VVEnvelopeReader::open(*bytes);
  ASSERT_TRUE(contents);
  const VVEnvelope& envelope = *contents->envelope;
  EXPECT_EQ(envelope.serial_num(), 7);
  EXPECT_EQ(envelope.ts_secs(), ts);
  EXPECT_EQ(envelope.length(), length);
  EXPECT_EQ(envelope.signature(), VVANUtil::bytesToHexString(signature.data(), 32));
  // Signature bytes 0, 1, 30 and 31 under the time's bytes, least significant first.
  const std::string& guid = *envelope.guid();
  EXPECT_EQ(guid.substr(0, 4), "d8f7");   // a0^78 a1^56
  EXPECT_EQ(guid.substr(60, 4), "8aad");  // be^34 bf^12
  // The checksum covers the signature in hex, the serial number, the time, the length and the
  // guid, joined in that order without separators. The numbers are decimal, so the time goes in as
  // 305419896 and not as 12345678.
  EXPECT_EQ(envelope.checksum(), ns::lowercaseString(VVANUtil::md5(*envelope.signature() + "7" + std::to_string(ts) +
                                                                   std::to_string(length) + guid)));
}

TEST_F(Envelopes, CodexFollowsTheImprintElseTheSwitch) {
  struct Case {
    // The imprint's value, or nothing when no imprint is to be stored. When present it wins over
    // the switch: "0" with encryption on still gives 0.
    std::optional<std::string> codex;
    bool encrypt;
    int expected;
  };
  for (const Case& c :
       {Case{std::nullopt, false, 0}, Case{std::nullopt, true, 1}, Case{"0", true, 0}, Case{"1", false, 1}}) {
    // Replies are merged into the stored imprint, so the codex of the previous case would
    // otherwise still apply.
    VVStatConfig::removeConfigureWithKey("vvImprint");
    if (c.codex) storeImprint({{"codex", *c.codex}});
    VVStatApp::setEncryptEnabled(c.encrypt);
    store().stopSession(2);
    const auto contents = buildAndOpen();
    ASSERT_TRUE(contents.envelope);
    EXPECT_EQ(contents.envelope->codex(), c.expected) << c.codex.value_or("none") << c.encrypt;
    if (c.expected == 1) {
      // The cipher works in blocks of 16 bytes, so an encrypted entity has to be a whole number of
      // them.
      EXPECT_EQ(contents.envelope->entity()->length() % 16, 0u);
    }
  }
}

TEST_F(Envelopes, CipherPadsToWholeBlocks) {
  const std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Padding adds 1 to 16 bytes, never none: 15 bytes fill up to 16, while 16 and 0 each gain a
  // full block. That is what lets decryption recover the exact length.
  for (auto [in, out] : {std::pair{15u, 16u}, std::pair{16u, 32u}, std::pair{0u, 16u}}) {
    const ns::Data plain(std::string(in, 'p'));
    auto enciphered = VVStatUtility::AES128EncryptData(plain, key);
    ASSERT_TRUE(enciphered);
    EXPECT_EQ(enciphered->length(), out);
    EXPECT_EQ(VVStatUtility::AES128DecryptData(*enciphered, key), plain);
  }
}

// Known answers made now by the openssl command with the same key and the fixed vector: our
// cipher agrees with it both ways, padding included.
TEST_F(Envelopes, CipherAgreesWithOpensslEnc) {
  // The same 16 bytes as the hex after -K below; the two must be changed together.
  const std::uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
  for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 100u}) {
    std::string plain;
    // Varied bytes, including values above 127. From i = 37 on the sum passes 255 and wraps in the
    // conversion to char.
    for (std::size_t i = 0; i < length; ++i) plain.push_back(static_cast<char>(i * 7 + 3));
    // The raw key and vector are given and no salt is written, so the output is the bare
    // ciphertext. Standard error is discarded to keep warnings out of the bytes compared.
    testkit::PipedChild openssl({"openssl", "enc", "-aes-128-cbc", "-K", "2b7e151628aed2a6abf7158809cf4f3c", "-iv",
                                 "0e040b0211060d13050a010f0903124c", "-nosalt"},
                                testkit::PipedChild::StandardError::Discarded);
    ASSERT_TRUE(openssl.write(plain));
    // openssl writes the last, padded block only once its input ends, so this must come before the
    // wait.
    openssl.closeInput();
    const auto status = openssl.waitForExit();
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << length;
    const ns::Data expected = ns::Data::fromString(openssl.seen());
    // One block more than the full ones: 0 gives 16, 16 gives 32, 17 gives 32 and 100 gives 112.
    ASSERT_EQ(expected.length(), (length / 16 + 1) * 16) << length;
    EXPECT_EQ(VVStatUtility::AES128EncryptData(ns::Data::fromString(plain), key), expected) << length;
    EXPECT_EQ(VVStatUtility::AES128DecryptData(expected, key), ns::Data::fromString(plain)) << length;
  }
}

TEST_F(Envelopes, DefconLevelsReduceTheEntry) {
  for (int level : {2, 3}) {
    VVStatConfig::setConfigure(ns::Value(std::to_string(level)), "vvDefcon");
    addEvent("a", "S1");
    store().stopSession(2);
    // Two sessions, so that level 2 can be seen to keep just one.
    store().stopSession(3);
    const auto contents = buildAndOpen();
    ASSERT_TRUE(contents.entry);
    EXPECT_TRUE(contents.entry->instant_msgs()->empty());
    // Both levels leave out the messages. Level 2 still sends one session, whose duration is a
    // fixed 60000 instead of the 2000 or 3000 recorded; level 3 sends none.
    EXPECT_EQ(contents.entry->sessions()->size(), level == 2 ? 1u : 0u);
    if (level == 2) {
      EXPECT_EQ(contents.entry->sessions()->at(0)->duration(), 60000);
    }
  }
  // Only the events an envelope carries count toward the period's limit.
  for (const auto& [level, counted] : {std::pair{"1", 0}, std::pair{"0", 1}}) {
    // The count adds up over envelopes, so each level has to start without one.
    VVStatConfig::removeConfigureWithKey("vvPeriodEvtCount");
    VVStatConfig::setConfigure(ns::Value(level), "vvDefcon");
    addEvent("a", "S1");
    store().stopSession(2);
    store().generateEnvelopeFile();
    // The store is emptied at both levels, even at level 1, where the event was not carried and so
    // is not counted.
    EXPECT_FALSE(store().hasJob()) << level;
    EXPECT_EQ(VVStatConfig::configureWithKey("vvPeriodEvtCount").intValue(), counted) << level;
  }
  VVStatConfig::removeConfigureWithKey("vvDefcon");
}

TEST_F(Envelopes, LatentBlockOnlyWithLatencyOrDisguise) {
  // Puts the last sending two days back, which is the interval expected below.
  VVStatConfig::setConfigure(ns::Value(now() - 2 * 86400), "lastPostInterval");
  store().stopSession(2);
  EXPECT_FALSE(buildAndOpen().entry->control_policy());
  VVStatJob::sharedInstance().setBDisguisedLatency(true);
  store().stopSession(2);
  const auto contents = buildAndOpen();
  ASSERT_TRUE(contents.entry->control_policy());
  EXPECT_EQ(contents.entry->control_policy()->latent()->latency(), 0);
  // In milliseconds, two days being 172800000. The minute of tolerance covers the time that passes
  // between setting the value and building.
  EXPECT_NEAR(static_cast<double>(contents.entry->control_policy()->latent()->interval()), 2 * 86400000.0, 60000);
}

TEST_F(Envelopes, FilesAreNeverReplacedAndFailuresKeepTheRecords) {
  const std::string path = VVStatUtility::generateEnvelopeFileNameWithTS("1700000000000");
  // The first save under a name succeeds and the second is refused, leaving the first bytes in
  // place.
  ASSERT_TRUE(VVStatUtility::saveData(ns::Data::fromString("first"), path));
  EXPECT_FALSE(VVStatUtility::saveData(ns::Data::fromString("second"), path));
  EXPECT_EQ(ns::readFile(path), ns::Data::fromString("first"));
  EXPECT_EQ(VVStatUtility::itemsInAbsDir(VVStatUtility::vuvedDirectory()).size(), 1u);  // no temporary left

  // No folder to write into (a file took its name): no envelope, the records stay.
  const std::string folder = VVStatUtility::vuvedDirectory();
  auto& files = ns::FileManager::defaultManager();
  ASSERT_TRUE(files.removeItemAtPath(folder));
  // An ordinary file now has the folder's name, so no envelope can be created under it.
  ASSERT_TRUE(files.createFileAtPath(folder, ns::Data::fromString("in the way")));
  addEvent("kept", "S1");
  store().generateEnvelopeFile();
  EXPECT_EQ(store().events().size(), 1u);
  // The file is taken away again before the listing, and so that the folder's name is free for
  // what runs next.
  ASSERT_TRUE(files.removeItemAtPath(folder));
  EXPECT_TRUE(VVStatUtility::envelopeFiles().empty());
}

TEST_F(Envelopes, OversizedEntriesAreDroppedWithTheirRecords) {
  // Incompressible labels: the entity passes 209920 bytes long before the raw limit.
  std::string noise;
  // A fixed seed and 32-bit wrap-around arithmetic give the same noise on every run.
  std::uint32_t x = 12345;
  for (int i = 0; i < 300000; ++i) {
    x = x * 1103515245 + 12345;
    // Takes the better-mixed upper bits and maps them to the 90 characters from '!' to 'z'. Each
    // is worth about 6.5 bits, so 300000 of them need some 243000 bytes even when well compressed,
    // which is over the limit.
    noise += static_cast<char>('!' + (x >> 16) % 90);
  }
  for (int i = 0; i < 3; ++i) addEvent("big", "S1", noise.substr(i * 100000, 100000));
  EXPECT_FALSE(VVStatEnvelope::sharedInstance().makeEnvelopeData());
  // The records have to go along with the envelope; if they stayed, every later build would hit
  // the same limit.
  EXPECT_FALSE(store().hasJob());
  EXPECT_TRUE(VVStatUtility::envelopeFiles().empty());
}

TEST_F(Envelopes, IdentityJournalsRepeatUntilConfirmed) {
  store().stopSession(1);
  const auto first = buildAndOpen();
  ASSERT_FALSE(first.entry->id_tracking()->journals()->empty());
  store().stopSession(1);
  EXPECT_FALSE(buildAndOpen().entry->id_tracking()->journals()->empty());
  // Stands for the service's confirmation. The work is done on the main loop, so pump() must run
  // before the next build can see it.
  VVStatThrift::saveIdTrackingOnMain();
  pump();
  store().stopSession(1);
  EXPECT_TRUE(buildAndOpen().entry->id_tracking()->journals()->empty());
  // The next process starts from the confirmed snapshots: nothing changed, no journal.
  VVStatEnvelope::resetSharedInstance();
  // With both builders gone, the confirmed snapshots can come only from what was saved.
  VVStatThrift::resetSharedInstance();
  store().stopSession(1);
  EXPECT_TRUE(buildAndOpen().entry->id_tracking()->journals()->empty());
}

TEST_F(Envelopes, AVendorIdChangeIsJournaledUntilItsTwentiethVersion) {
  // Each launch is a new builder that reads the device's vendor identifier afresh.
  auto launchWithVendorId = [this](const std::string& id) {
    // Set before the builders are reset, because the new ones read it when they are next used.
    device_.setProfileFact("identifierForVendor", ns::Value(id));
    VVStatEnvelope::resetSharedInstance();
    VVStatThrift::resetSharedInstance();
    store().stopSession(1);
    const auto entry = buildAndOpen().entry;
    // The service confirms it: the journal is not sent again.
    VVStatThrift::saveIdTrackingOnMain();
    // The entry returned was built before this confirmation, so it still holds the journal of this
    // launch; only the next launch is without it.
    pump();
    return entry;
  };
  auto idfvJournals = [](const std::shared_ptr<VVTUALogEntry>& entry) {
    // Pairs of old and new identifier. The old one is absent the first time an identifier is seen.
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> changes;
    for (const auto& journal : *entry->id_tracking()->journals())
      if (journal->domain() == "idfv") changes.emplace_back(journal->old_id(), journal->new_id());
    return changes;
  };
  using Changes = decltype(idfvJournals(nullptr));
  const std::string a = "6F1C2B3A-0000-4000-8000-0000000000A1", b = "6F1C2B3A-0000-4000-8000-0000000000B2";

  // The all-zero identifier is none at all.
  auto entry = launchWithVendorId("00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(entry->id_tracking()->snapshots()->contains("idfv"));
  EXPECT_TRUE(idfvJournals(entry).empty());

  entry = launchWithVendorId(a);
  EXPECT_EQ(idfvJournals(entry), (Changes{{std::nullopt, a}}));
  EXPECT_EQ(entry->id_tracking()->snapshots()->at("idfv")->version(), 1);

  entry = launchWithVendorId(b);
  EXPECT_EQ(idfvJournals(entry), (Changes{{a, b}}));
  // The version counts the changes: first seen is 1, the change from a to b is 2. A launch with an
  // unchanged identifier adds no journal.
  EXPECT_EQ(entry->id_tracking()->snapshots()->at("idfv")->version(), 2);
  EXPECT_EQ(VVStatConfig::configureWithKey("vvidfvVersionNum").intValue(), 2);
  EXPECT_TRUE(idfvJournals(launchWithVendorId(b)).empty());

  // From the twentieth version on the domain is no longer tracked.
  VVStatConfig::setConfigure(ns::Value(19), "vvidfvVersionNum");
  // Starting from a stored 19, this change becomes version 20 and is still journaled. The one
  // after it is not, and the snapshot goes on naming `a` although the device now reports `b`.
  EXPECT_EQ(idfvJournals(launchWithVendorId(a)), (Changes{{b, a}}));
  EXPECT_EQ(VVStatConfig::configureWithKey("vvidfvVersionNum").intValue(), 20);
  entry = launchWithVendorId(b);
  EXPECT_TRUE(idfvJournals(entry).empty());
  EXPECT_EQ(entry->id_tracking()->snapshots()->at("idfv")->identity(), a);
}

TEST_F(Envelopes, ReaderRejectsDamagedEnvelopes) {
  store().stopSession(1);
  const auto bytes = VVStatEnvelope::sharedInstance().makeEnvelopeData();
  ASSERT_TRUE(bytes);
  std::string text(reinterpret_cast<const char*>(bytes->bytes()), bytes->length());
  std::string error;
  // One byte short, one bit changed in the middle and one byte too many must each be refused, not
  // read as far as possible.
  EXPECT_FALSE(VVEnvelopeReader::open(ns::Data::fromString(text.substr(0, text.size() - 1)), &error));
  EXPECT_FALSE(error.empty());
  std::string flipped = text;
  flipped[text.size() / 2] ^= 0x20;
  EXPECT_FALSE(VVEnvelopeReader::open(ns::Data::fromString(flipped), &error));
  EXPECT_FALSE(VVEnvelopeReader::open(ns::Data::fromString(text + "x"), &error));
}

// ---- imprint and experiments

using Imprint = Envelopes;

TEST_F(Imprint, ChecksumFoldsCaseAndLeavesOutUnsetValues) {
  VVTImprint imprint;
  auto map = std::make_shared<VVTMap<VVTImprintValue>>();
  (*map)["b"] = std::make_shared<VVTImprintValue>(std::string("2"), 5, std::string("gb"));
  auto unset = std::make_shared<VVTImprintValue>();
  unset->setTs(6);
  unset->setGuid("gA");
  (*map)["A"] = unset;
  imprint.setProperty(map);
  imprint.setVersion(3);
  // Entries are taken in key order as key, value, time and guid, and the version ends the text:
  // "A" + "6" + "gA", then "b" + "2" + "5" + "gb", then "3". The unset value of "A" adds nothing.
  EXPECT_EQ(VVStatThrift::generateImprintChecksum(imprint), ns::lowercaseString(VVANUtil::md5("A6gAb25gb3")));
}

TEST_F(Imprint, RepliesMergeAndSetTheDefcon) {
  // A reply takes effect in several places at once: the stored imprint, the saved defcon, the
  // running job's level and the send interval.
  storeImprint({{"defcon", "2"}, {"report_interval", "120"}, {"vvid", "v1"}});
  EXPECT_EQ(VVStatConfig::configureWithKey("vvDefcon").stringValue(), "2");
  EXPECT_EQ(VVStatJob::sharedInstance().defcon(), 2);
  EXPECT_EQ(VVStatThrift::imprintPropertyValueWithKey("vvid").stringValue(), "v1");
  EXPECT_EQ(VVStatApp::sharedInstance().logSendInterval(), 120);
  // The send interval is applied again only by a reply that names one of its sources.
  VVStatApp::sharedInstance().setLogSendInterval(500);
  storeImprint({{"defcon", "7"}});
  // 7 is not a level that is accepted, so 0 is stored. The other properties, which this reply does
  // not name, stay as they were.
  EXPECT_EQ(VVStatConfig::configureWithKey("vvDefcon").stringValue(), "0");
  EXPECT_EQ(VVStatThrift::imprintPropertyValueWithKey("report_interval").stringValue(), "120");
  EXPECT_EQ(VVStatApp::sharedInstance().logSendInterval(), 500);
  storeImprint({{"report_interval", "300"}});
  EXPECT_EQ(VVStatApp::sharedInstance().logSendInterval(), 300);
  EXPECT_EQ(VVStatThrift::imprintPropertyValueWithKey("vvid").stringValue(), "v1");
  // A property sent without a value is removed, unlike one that is simply not named.
  storeImprint({{"defcon", std::nullopt}, {"vvid", std::nullopt}});
  EXPECT_TRUE(VVStatConfig::configureWithKey("vvDefcon").isNull());
  EXPECT_TRUE(VVStatThrift::imprintPropertyValueWithKey("vvid").isNull());
  EXPECT_TRUE(VVStatThrift::validateImprintChecksum(VVStatThrift::storedImprint()));

  // A wrong checksum, another code or bytes that are no reply change nothing.
  const std::string forged = testkit::LogServicePeer::responseBytes(1, {{{"codex", "1"}}}, 1, "bad");
  // The result reflects the reply's code and not its checksum: this one returns true, yet its
  // codex is not taken over, as the last check shows.
  EXPECT_TRUE(VVStatThrift::verifyResponseData(ns::Data::fromString(forged)));
  EXPECT_FALSE(VVStatThrift::verifyResponseData(
      ns::Data::fromString(testkit::LogServicePeer::responseBytes(0, {{{"codex", "1"}}}))));
  EXPECT_FALSE(VVStatThrift::verifyResponseData(ns::Data::fromString("<html>")));
  EXPECT_TRUE(VVStatThrift::imprintPropertyValueWithKey("codex").isNull());
}

TEST_F(Imprint, ExperimentDescriptions) {
  // Without a signature every draw is 0: the first group of non-zero weight.
  VVStatConfig::removeConfigureWithKey("vvSignature");
  // Six fields separated by bars: the rule, its weights or group, a second rule and its value, the
  // key and the values to choose from. Groups count from 1, so group 1 selects 6 and group 2
  // selects 8.
  VVStatThrift::configureExperimentWithString("SIG7|0.5,0.5|SIG13|1|RPT|6,8");
  EXPECT_EQ(VVStatConfig::configureWithKey("vvExperimentGroupInfo")["RPT"].intValue(), 1);
  EXPECT_EQ(VVStatConfig::configureWithKey("vvExperimentRPT").intValue(), 6);
  VVStatThrift::configureExperimentWithString("SIG7|0,1|SIG13|1|RPT|6,8");
  EXPECT_EQ(VVStatConfig::configureWithKey("vvExperimentGroupInfo")["RPT"].intValue(), 2);
  EXPECT_EQ(VVStatConfig::configureWithKey("vvExperimentRPT").intValue(), 8);
  // Five fields: invalid, nothing changes.
  VVStatThrift::configureExperimentWithString("SIG7|1|SIG13|1|RPT");
  EXPECT_EQ(VVStatConfig::configureWithKey("vvExperimentRPT").intValue(), 8);
  // Group 3 of 2: the draw fails and the group is removed.
  VVStatThrift::configureExperimentWithString("FIXED|3|SIG13|1|RPT|6,8");
  EXPECT_TRUE(VVStatConfig::configureWithKey("vvExperimentGroupInfo")["RPT"].isNull());
  EXPECT_TRUE(VVStatConfig::configureWithKey("vvExperimentRPT").isNull());
  // The draw reads the first 20 bits at the position.
  std::vector<std::uint8_t> signature(32, 0);
  // The top bit alone is set, so the 20 bits from byte 6 are 0x80000, and 0x80000 / 0x100000 =
  // 0.5. The bytes from 12 on are zero and give 0.
  signature[6] = 0x80;
  VVStatConfig::setConfigure(ns::Value(ns::Data(signature.data(), signature.size())), "vvSignature");
  EXPECT_FLOAT_EQ(VVStatThrift::calcProbWithSigIndex(6), 0.5f);
  EXPECT_FLOAT_EQ(VVStatThrift::calcProbWithSigIndex(12), 0.0f);

  // Rules and test keys that are not known are said, whether or not the draw succeeded.
  VVStatApp::setLogEnabled(true);
  // The first two have a known rule and an unknown key, once with a draw that succeeds and once
  // with one that fails; the third has an unknown rule and a known key. Exactly one of the two
  // messages is expected for each.
  for (const char* description : {"FIXED|1|SIG13|1|KEY|6,8", "FIXED|3|SIG13|1|KEY|6,8", "RANDOM|1|SIG13|1|RPT|6"}) {
    testkit::ConsoleLogCapture log;
    VVStatThrift::configureExperimentWithString(description);
    const bool knownRule = std::string(description).starts_with("FIXED");
    EXPECT_EQ(log.text().find("VVLOG: ERROR: unknow experiment test key") != std::string::npos, knownRule)
        << description;
    EXPECT_EQ(log.text().find("VVLOG: ERROR: unknow experiment group key") != std::string::npos, !knownRule)
        << description;
  }
  VVStatApp::setLogEnabled(false);
}

TEST_F(Imprint, ClientTestFromTheReplyUnlessIntegratedTesting) {
  VVStatConfig::removeConfigureWithKey("vvSignature");
  // The policy that applies when no experiment sets one; the test falls back to this 1 further
  // down.
  VVStatConfig::setConfigure(ns::Value(1), "umcReportPolicy");
  // Builds an envelope and gives the group it reports, or nothing when the entry has no group
  // information or none for this key.
  auto groupInEntry = [] {
    store().stopSession(1);
    const auto entry = buildAndOpen().entry;
    EXPECT_TRUE(entry);
    const auto* info = entry ? entry->group_info().get() : nullptr;
    return info && info->contains("RPT") ? std::optional<std::int64_t>(info->at("RPT")) : std::nullopt;
  };
  storeImprint({{"client_test", "FIXED|2|SIG13|1|RPT|6,8"}});
  // FIXED names the group directly: group 2 of "6,8" is 8, which also becomes the report policy.
  EXPECT_EQ(VVStatConfig::configureWithKey("vvExperimentRPT").intValue(), 8);
  EXPECT_EQ(VVStatApp::sharedInstance().reportPolicy(), 8);
  EXPECT_EQ(groupInEntry(), 2);

  // In integrated-test mode the experiment is neither drawn again nor sent, nor does it set the policy.
  storeImprint({{"integrated_test", "1"}, {"client_test", "FIXED|1|SIG13|1|RPT|6,8"}});
  // The reply asks for group 1, but the stored group is still 2, so no new draw took place. The
  // policy nevertheless drops back to 1, and the entry leaves the group out.
  EXPECT_EQ(VVStatConfig::configureWithKey("vvExperimentGroupInfo")["RPT"].intValue(), 2);
  EXPECT_EQ(VVStatApp::sharedInstance().reportPolicy(), 1);
  EXPECT_EQ(groupInEntry(), std::nullopt);

  // Out of that mode, a client_test without a value ends the experiment.
  storeImprint({{"integrated_test", std::nullopt}, {"client_test", std::nullopt}});
  EXPECT_TRUE(VVStatConfig::configureWithKey("vvExperimentGroupInfo").isNull());
  EXPECT_TRUE(VVStatConfig::configureWithKey("vvExperimentRPT").isNull());
  // Ending the experiment removes its stored group and value, so the next envelope has no group to
  // report either.
  EXPECT_EQ(groupInEntry(), std::nullopt);
}

}  // namespace
