/*
 * Exercises the exchange of Orbis messages between an application and PalSpace, from single
 * records up to whole URL round trips. The record tests archive items, read them back through
 * OrbisMessageParse and probe the size, kind and class rules on the way. The fixture tests launch
 * an application on a temporary device and run a PalPeer beside it. There a message travels as an
 * archive on the general pasteboard, while a URL names the pasteboard type to read. Both sides run
 * on the main run loop, so a test has to turn that loop before it looks at what arrived.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cg/ImageContext.h"
#include "ns/KeyedArchiver.h"
#include "ns/RunLoop.h"
#include "pal/OrbisApiInterface.h"
#include "pal/TcApiTool.h"
#include "testkit/PeerApplication.h"
#include "testkit/TempDevice.h"
#include "testkit/peers/PalPeer.h"
#include "ui/ApplicationDriver.h"
#include "ui/Image.h"
#include "ui/Pasteboard.h"

namespace {

constexpr std::size_t kMiB = 1048576;

// Yields a real PNG of 2 by 2 pixels, for the checks that tell images from other bytes. The image
// has to be taken while the context is still open.
ns::Data pngBytes() {
  cg::beginImageContext(cg::Size{2, 2}, true, 1);
  auto image = ui::imageFromCurrentImageContext();
  cg::endImageContext();
  return *ui::imagePNGRepresentation(image);
}

// Filler of an exact length. It is no image, so it suits only checks that look at size and not at
// content.
ns::Data bytesOf(std::size_t n) { return ns::Data(std::vector<std::uint8_t>(n, 'x')); }

// Archives the record under the key "object" and reads it back the way a received message is read.
// T is also the type asked for on return, so a caller may name a base class explicitly.
template <class T>
std::shared_ptr<T> roundTrip(const std::shared_ptr<T>& record) {
  ns::KeyedArchiver archiver;
  archiver.encodeObject(ns::Value(record), "object");
  auto data = archiver.encodedData();
  EXPECT_TRUE(data);
  return OrbisMessageParse::objectFromArchive(*data).template getObject<T>();
}

// A request as PalSpace sends it.
std::shared_ptr<OrbisApiReq> palSpaceRequest(std::int64_t platform = OrbisPlatformPalSpace) {
  auto req = std::make_shared<OrbisApiReq>();
  // The tests read 5 back as nMessageType and 42 as nSeq, so changing either number breaks their
  // expectations.
  req->setHeader(5, platform, 1, 42);
  req->sAppID = "100";
  req->arrMessage.push_back(std::make_shared<OrbisTextMessageObjV1>("hello"));
  return req;
}

// A record of a class the exchange does not know, with the given ancestors.
class ForeignItem : public OrbisTextMessageObjV1 {
public:
  ForeignItem(std::string name, std::vector<std::string> ancestors)
      : name_(std::move(name)), ancestors_(std::move(ancestors)) {}
  // The two overrides change the names the item gives for its class and ancestors. The fields are
  // still encoded by the text item, so only the names decide how the archive is read.
  std::string className() const override { return name_; }
  std::vector<std::string> superclassNames() const override { return ancestors_; }

private:
  std::string name_;
  std::vector<std::string> ancestors_;
};

// Sends one item of each kind through an archive, nested in a request that is itself nested in a
// response. This covers the links between records as well as their fields.
TEST(OrbisApiRecords, EveryItemArchivesWithItsKindsAndReadsBack) {
  auto req = palSpaceRequest();
  req->sDescription = "desc";
  auto image = OrbisImageMessageObjV1::initWithType(static_cast<std::int32_t>(2));
  image->dataImage = ns::Data::fromString("img");
  image->imageWidth = 1.5;
  image->imageHeight = 0.1;  // no 32-bit float holds it
  image->sName = "name";
  image->dictExpandInfo = ns::Dictionary{{"k", ns::Value("v")}};
  auto video = std::make_shared<OrbisVideoMessageV1>("http://v", 7);
  auto audio = std::make_shared<OrbisAudioMessageObjV1>("http://a");
  audio->dataImagePreview = ns::Data::fromString("preview");
  // These bytes are no image, so the address is kept and the image data is not. The end of the
  // test relies on that.
  auto both = OrbisImageAndVideoMessageObjV1::initWithMessage(ns::Data::fromString("not an image"), "http://both");
  // The text item from palSpaceRequest() stays first, so image, video, audio and the combined item
  // land at indexes 1 to 4.
  req->arrMessage.insert(req->arrMessage.end(), {image, video, audio, both});
  auto resp = OrbisApiResp::respFromReq(req);
  resp->nRetCode = -3;
  resp->sRetMsg = "msg";

  auto back = roundTrip(resp);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->nRetCode, -3);
  EXPECT_EQ(back->sRetMsg, "msg");
  ASSERT_TRUE(back->objReq);
  EXPECT_EQ(back->objReq->nMessageType(), 5);
  EXPECT_EQ(back->objReq->nPlatform(), OrbisPlatformPalSpace);
  EXPECT_EQ(back->objReq->nSeq(), 42);
  EXPECT_EQ(back->objReq->sDescription, "desc");
  // Has to be an ASSERT, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(back->objReq->arrMessage.size(), 5u);
  auto text = std::dynamic_pointer_cast<OrbisTextMessageObjV1>(back->objReq->arrMessage[0]);
  // The cast succeeds only if the reader rebuilt the concrete class and not just the base item.
  ASSERT_TRUE(text);
  EXPECT_EQ(text->sText, "hello");
  auto image2 = std::dynamic_pointer_cast<OrbisImageMessageObjV1>(back->objReq->arrMessage[1]);
  ASSERT_TRUE(image2);
  EXPECT_EQ(image2->nVersion, OrbisMessageVersionImage);
  EXPECT_EQ(image2->nType(), 2);
  EXPECT_EQ(image2->imageWidth, 1.5);
  // The height passes through a 32-bit float: 0.1 comes back as about 0.1000000015, which is not
  // equal to the double 0.1. The width 1.5 is exact in both sizes.
  EXPECT_EQ(image2->imageHeight, static_cast<double>(0.1f));
  EXPECT_EQ(image2->sName, "name");
  EXPECT_EQ((*image2->dictExpandInfo)["k"], ns::Value("v"));
  auto video2 = std::dynamic_pointer_cast<OrbisVideoMessageV1>(back->objReq->arrMessage[2]);
  ASSERT_TRUE(video2);
  EXPECT_EQ(video2->nType(), 7);
  EXPECT_EQ(video2->sUrl, "http://v");
  auto audio2 = std::dynamic_pointer_cast<OrbisAudioMessageObjV1>(back->objReq->arrMessage[3]);
  ASSERT_TRUE(audio2);
  EXPECT_EQ(audio2->dataImagePreview, ns::Data::fromString("preview"));
  auto both2 = std::dynamic_pointer_cast<OrbisImageAndVideoMessageObjV1>(back->objReq->arrMessage[4]);
  ASSERT_TRUE(both2);
  ASSERT_TRUE(both2->objImageMessage() && both2->objVideoMessage());
  EXPECT_EQ(both2->objVideoMessage()->sUrl, "http://both");
  EXPECT_FALSE(both2->objImageMessage()->dataImage);
}

TEST(OrbisApiRecords, ImageTypeIs32BitsVideoType64) {
  // A negative type shows that the sign survives in both widths.
  EXPECT_EQ(roundTrip(OrbisImageMessageObjV1::initWithType(-1))->nType(), -1);
  EXPECT_EQ(roundTrip(OrbisVideoMessageV1::initWithType(-1))->nType(), -1);
  // A video type beyond 32 bits comes whole from the sender's archive; an image type does not fit.
  class WideVideo : public OrbisVideoMessageV1 {
  public:
    void encodeWithCoder(ns::KeyedArchiver& coder) const override {
      OrbisVideoMessageV1::encodeWithCoder(coder);
      // Written after the parent's own nType under the same key, so this value is the one read.
      // 0x100000002 is 4294967298, and cut to 32 bits it would become 2, which would hide the loss
      // as an ordinary type.
      coder.encodeInt64(0x100000002, "nType");
    }
  };
  class WideImage : public OrbisImageMessageObjV1 {
  public:
    void encodeWithCoder(ns::KeyedArchiver& coder) const override {
      OrbisImageMessageObjV1::encodeWithCoder(coder);
      coder.encodeInt64(0x100000002, "nType");
    }
  };
  // The explicit type is needed: deduction would pick WideVideo, a class the reader does not
  // build.
  EXPECT_EQ(roundTrip<OrbisVideoMessageV1>(std::make_shared<WideVideo>())->nType(), 0x100000002);
  // Archived by hand because roundTrip() asks for a record, while here the whole result has to be
  // null.
  ns::KeyedArchiver archiver;
  archiver.encodeObject(ns::Value(std::make_shared<WideImage>()), "object");
  EXPECT_TRUE(OrbisMessageParse::objectFromArchive(*archiver.encodedData()).isNull());
}

// Two similarly named checks are compared here. isVaild() runs over every case in the table, and
// isValid() is then applied to texts, where it also limits their length.
TEST(OrbisApiRecords, SizeChecks) {
  const ns::Data png = pngBytes();
  // Leaves out whatever is not given, so a case can offer bytes without an address or the reverse.
  auto imageWith = [](std::int32_t type, std::optional<ns::Data> data, std::optional<std::string> url = {}) {
    auto item = OrbisImageMessageObjV1::initWithType(type);
    item->dataImage = std::move(data);
    item->sUrl = std::move(url);
    return item;
  };
  // A bare base item with nothing but a name, which leaves the name as the only thing that can
  // fail.
  auto named = [](std::size_t length) {
    auto item = std::make_shared<OrbisBaseMessageObj>(0);
    item->sName = std::string(length, 'n');
    return item;
  };
  auto textOf = [](std::size_t length) { return std::make_shared<OrbisTextMessageObjV1>(std::string(length, 't')); };
  auto audioDescribed = [](std::size_t length) {
    auto item = std::make_shared<OrbisAudioMessageObjV1>("u");
    item->sDescription = std::string(length, 'd');
    return item;
  };
  // Limits are tested in pairs, at the last length that passes and one past it: 10485760 bytes
  // against 10485761 for image data, 1048576 against 1048577 for names. Type decides what an image
  // needs: type 2 wants bytes that decode, type 1 wants an address, and type 0 accepts bytes of
  // either sort.
  const struct {
    const char* what;
    std::shared_ptr<OrbisBaseMessageObj> item;
    bool valid;
  } cases[] = {
      {"image of 10 MiB", imageWith(0, bytesOf(10 * kMiB)), true},
      {"image of 10 MiB + 1", imageWith(0, bytesOf(10 * kMiB + 1)), false},
      {"type 2, bytes that are no image", imageWith(2, ns::Data::fromString("no image")), false},
      {"type 0, bytes that are no image", imageWith(0, ns::Data::fromString("no image")), true},
      {"type 2, a PNG", imageWith(2, png), true},
      {"type 1 without address", imageWith(1, png), false},
      {"type 1 with address", imageWith(1, std::nullopt, "http://i"), true},
      {"name of 1 MiB", named(kMiB), true},
      {"name of 1 MiB + 1", named(kMiB + 1), false},
      {"text of 2 MiB (isVaild checks the name only)", textOf(2 * kMiB), true},
      {"audio description of 1 MiB + 1", audioDescribed(kMiB + 1), false},
      {"image and video without items", std::make_shared<OrbisImageAndVideoMessageObjV1>(), false},
      {"image and video with both items", OrbisImageAndVideoMessageObjV1::initWithMessage(png, "u"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.item->isVaild(), c.valid) << c.what;
  // The same 2 MiB text passed isVaild() in the table above. The two calls are not
  // interchangeable.
  EXPECT_FALSE(textOf(2 * kMiB)->isValid());
  EXPECT_TRUE(textOf(kMiB)->isValid());
  // Texts count characters, not bytes.
  auto wide = std::make_shared<OrbisTextMessageObjV1>(std::string(kMiB / 2, 'a') + [] {
    std::string s;
    // One character that takes three bytes in UTF-8.
    for (std::size_t i = 0; i < kMiB / 2; ++i) s += "\xe4\xb8\xad";
    return s;
  }());
  // 524288 letters and 524288 three-byte characters make 2097152 bytes but 1048576 characters,
  // which is exactly the limit. A count of bytes would refuse this text.
  EXPECT_TRUE(wide->isValid());
}

TEST(OrbisApiRecords, ImageAndVideoHoldOneOrTheOther) {
  const ns::Data png = pngBytes();
  // When both a decodable image and an address are given, the image wins. The video item still
  // exists, but without an address.
  auto withImage = OrbisImageAndVideoMessageObjV1::initWithMessage(png, "http://v");
  EXPECT_EQ(withImage->objImageMessage()->dataImage, png);
  EXPECT_FALSE(withImage->objVideoMessage()->sUrl);

  // Bytes that are no image lose to the address, the reverse of the case above.
  auto withVideo = OrbisImageAndVideoMessageObjV1::initWithMessage(ns::Data::fromString("xx"), "http://v");
  EXPECT_FALSE(withVideo->objImageMessage()->dataImage);
  EXPECT_EQ(withVideo->objVideoMessage()->sUrl, "http://v");

  withVideo->setDataImage(png);  // an image clears the address
  EXPECT_FALSE(withVideo->objVideoMessage()->sUrl);
  withVideo->setVideoUrl("http://w");  // and an address the image
  EXPECT_FALSE(withVideo->objImageMessage()->dataImage);
  withVideo->setDataImage(ns::Data::fromString("not an image"));  // bytes that are no image clear nothing
  EXPECT_EQ(withVideo->objVideoMessage()->sUrl, "http://w");

  auto empty = std::make_shared<OrbisImageAndVideoMessageObjV1>();
  // Setting an address on an empty item creates the video item with type 0 and leaves the image
  // item absent.
  empty->setVideoUrl("http://x");
  ASSERT_TRUE(empty->objVideoMessage());
  EXPECT_EQ(empty->objVideoMessage()->nType(), 0);
  EXPECT_FALSE(empty->objImageMessage());
}

// respFromReq() returns null for a null pointer, for a response and for a message item, so the
// argument's class is checked and not just its presence.
TEST(OrbisApiRecords, ResponseIsMadeOnlyFromARequest) {
  EXPECT_FALSE(OrbisApiResp::respFromReq(nullptr));
  EXPECT_FALSE(OrbisApiResp::respFromReq(std::make_shared<OrbisApiResp>()));
  EXPECT_FALSE(OrbisApiResp::respFromReq(std::make_shared<OrbisTextMessageObjV1>("x")));
  auto req = palSpaceRequest();
  auto resp = OrbisApiResp::respFromReq(req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->nRetCode, 0);
  // Compares pointers: the response shares the request and does not copy it. Later changes to the
  // request therefore show in the response too.
  EXPECT_EQ(resp->objReq, req);
  EXPECT_FALSE(OrbisApiReq::reqFromSeq(1, 1));
}

TEST(OrbisApiRecords, ForeignClassesReadOnlyAsTheExchangesOwnRecords) {
  // Wraps the item in an otherwise valid request, so that a null result can be put down to the
  // item alone.
  auto archiveOf = [](const std::shared_ptr<ns::Object>& item) {
    auto req = palSpaceRequest();
    req->arrMessage = {std::dynamic_pointer_cast<OrbisBaseMessageObj>(item)};
    ns::KeyedArchiver archiver;
    archiver.encodeObject(ns::Value(req), "object");
    return *archiver.encodedData();
  };
  // A newer item of the text kind reads as a text item.
  auto newer = std::make_shared<ForeignItem>(
      "OrbisTextMessageObjV2", std::vector<std::string>{"OrbisTextMessageObjV1", "OrbisBaseMessageObj", "NSObject"});
  // The newer class name is unknown to the reader, which falls back on the listed ancestor
  // OrbisTextMessageObjV1 and still finds this field.
  newer->sText = "newer";
  auto read = OrbisMessageParse::objectFromArchive(archiveOf(newer)).getObject<OrbisApiReq>();
  ASSERT_TRUE(read);
  auto text = std::dynamic_pointer_cast<OrbisTextMessageObjV1>(read->arrMessage.at(0));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->sText, "newer");

  // A class whose only known ancestor is the platform's root class is refused, whole.
  for (const auto& ancestors : {std::vector<std::string>{"NSObject"}, std::vector<std::string>{},
                                std::vector<std::string>{"NSTask", "NSObject"}}) {
    // The lists cover the root class alone, no ancestors at all, and a platform class that is no
    // message record.
    auto foreign = std::make_shared<ForeignItem>("Intruder", ancestors);
    // Null for the entire archive: the request around the item is not returned with the item left
    // out.
    EXPECT_TRUE(OrbisMessageParse::objectFromArchive(archiveOf(foreign)).isNull());
  }
  // Also as the root.
  ns::KeyedArchiver archiver;
  archiver.encodeObject(ns::Value(std::make_shared<ForeignItem>("Intruder", std::vector<std::string>{"NSObject"})),
                        "object");
  EXPECT_TRUE(OrbisMessageParse::objectFromArchive(*archiver.encodedData()).isNull());
  // Bytes that are no archive.
  EXPECT_TRUE(OrbisMessageParse::objectFromArchive(ns::Data::fromString("bplist00 not really")).isNull());
}

TEST(OrbisApiRecords, WrongKindsFailTheArchive) {
  class WrongKinds : public OrbisTextMessageObjV1 {
  public:
    // Skips the parent's encoding on purpose. nVersion has the right kind, and sText holds the
    // number 12 where a string belongs, so the text field is what makes the read fail.
    void encodeWithCoder(ns::KeyedArchiver& coder) const override {
      coder.encodeInt64(0, "nVersion");
      coder.encodeObject(ns::Value(12), "sText");
    }
  };
  auto req = palSpaceRequest();
  req->arrMessage = {std::make_shared<WrongKinds>()};
  ns::KeyedArchiver archiver;
  archiver.encodeObject(ns::Value(req), "object");
  EXPECT_TRUE(OrbisMessageParse::objectFromArchive(*archiver.encodedData()).isNull());
}

// Pins how the query is split. A repeated key keeps its last value, a key without "=" is dropped,
// and only the first "=" separates, so "c=x=y" gives "x=y". Percent escapes stay as they came.
TEST(OrbisUrlDecoder, SplitsWithoutDecoding) {
  auto decoder = OrbisUrlDecoder::decoderWithUrl(
      *ns::URL::URLWithString("orbisapiapp://kOrbiReqContent/kOrbisReqContent?a=1&b&kPastboardType=ab%20cd&a=2&c=x=y"));
  EXPECT_EQ(decoder.scheme, "orbisapiapp");
  EXPECT_EQ(decoder.host, "kOrbiReqContent");
  EXPECT_EQ(decoder.path, "kOrbisReqContent");
  EXPECT_EQ(decoder.queryItem["a"], ns::Value("2"));
  EXPECT_FALSE(decoder.queryItem.contains("b"));
  EXPECT_EQ(decoder.queryItem["kPastboardType"], ns::Value("ab%20cd"));
  EXPECT_EQ(decoder.queryItem["c"], ns::Value("x=y"));
  // A path of just "/" counts as no path. Otherwise the leading slash is removed, as "/ab"
  // becoming "ab" shows.
  EXPECT_FALSE(OrbisUrlDecoder::decoderWithUrl(*ns::URL::URLWithString("x://h/")).path);
  EXPECT_EQ(OrbisUrlDecoder::decoderWithUrl(*ns::URL::URLWithString("x://h/ab")).path, "ab");
}

TEST(OrbisMessagePack, ChecksOnlyPlainItems) {
  auto req = palSpaceRequest();
  req->arrMessage = {std::make_shared<OrbisTextMessageObjV1>(std::string(2 * kMiB, 't'))};
  // A text item of 2 MiB passes because messageVaild() does not apply the text limit. The sender
  // has to call isValid() on the item for that.
  EXPECT_TRUE(OrbisMessagePack::messageVaild(req));
  auto plain = std::make_shared<OrbisBaseMessageObj>(0);
  plain->sName = std::string(kMiB + 1, 'n');
  req->arrMessage.push_back(plain);
  EXPECT_FALSE(OrbisMessagePack::messageVaild(req));
  // A response is judged by the request it carries, so the long name fails it too. A response
  // without a request has nothing to check and passes.
  EXPECT_FALSE(OrbisMessagePack::messageVaild(OrbisApiResp::respFromReq(req)));
  EXPECT_TRUE(OrbisMessagePack::messageVaild(std::make_shared<OrbisApiResp>()));
  // A message item handed in by itself yields no data.
  EXPECT_FALSE(OrbisMessagePack::dataWithOrbisReqMessage(plain));
}

// The application with an own scheme for the exchange, PalSpace beside it, and a delegate that
// hands incoming URLs to the exchange.
class OrbisApiExchange : public ::testing::Test {
protected:
  class Delegate : public OrbisApiInterfaceDelegate {
  public:
    // Three states: true means the delegate answers by itself, false means it declines, and no
    // value stands for a delegate without the method.
    std::optional<bool> answer;
    std::vector<std::shared_ptr<OrbisApiReq>> requests;
    std::optional<bool> onOrbisReq(const std::shared_ptr<OrbisApiReq>& req) override {
      requests.push_back(req);
      return answer;
    }
  };

  // Hands each opened URL to the exchange and records the verdict. deliver() watches the length of
  // results to learn that a URL has been processed.
  class AppDelegate : public ui::ApplicationDelegate {
  public:
    std::shared_ptr<Delegate> orbis = std::make_shared<Delegate>();
    std::vector<bool> results;
    std::optional<bool> handleOpenURL(ui::Application&, const ns::URL& url) override {
      results.push_back(OrbisApiInterface::handleOpenURL(url, orbis));
      return results.back();
    }
  };

  // Registers two schemes, but only the second URL type carries OrbisApiIdentifier as its name.
  // The exchange finds its own scheme by that name, so "exampleapp" opens the application without
  // being taken as an Orbis URL.
  static testkit::TempDevice::Options options() {
    testkit::TempDevice::Options o;
    o.urlSchemes = {"exampleapp", "orbisapiapp"};
    o.info = ns::Value::dictionary(
        {{"CFBundleURLTypes",
          ns::Value::array({ns::Value::dictionary({{"CFBundleURLName", "com.example.app"},
                                                   {"CFBundleURLSchemes", ns::Value::array({"exampleapp"})}}),
                            ns::Value::dictionary({{"CFBundleURLName", OrbisApiIdentifier},
                                                   {"CFBundleURLSchemes", ns::Value::array({"orbisapiapp"})}})})}});
    return o;
  }

  void SetUp() override {
    delegate_ = std::make_shared<AppDelegate>();
    driver_ = ui::ApplicationDriver::create(delegate_);
    driver_->launch();
  }

  // Delivers the URL as PalSpace opens it and waits for the application's answer.
  bool deliver(const std::function<bool()>& send) {
    // The count is taken before sending, so an answer left by an earlier delivery cannot be
    // mistaken for this one. If none arrives, the result is false.
    const std::size_t before = delegate_->results.size();
    EXPECT_TRUE(send());
    EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return delegate_->results.size() > before; }));
    return delegate_->results.size() > before && delegate_->results.back();
  }

  std::shared_ptr<OrbisApiResp> responseTo(std::shared_ptr<OrbisApiReq> req) {
    auto resp = OrbisApiResp::respFromReq(std::move(req));
    return resp;
  }

  // Declared first so that the device is set up before the application and outlives it: members
  // are destroyed in reverse order.
  testkit::TempDevice device_{options()};
  std::shared_ptr<AppDelegate> delegate_;
  std::shared_ptr<ui::ApplicationDriver> driver_;
};

// Each step gets past one more check than the last: a missing response, the platform, whether
// PalSpace is installed, whether it supports the exchange, and finally the content.
TEST_F(OrbisApiExchange, SendResultsFollowTheChecksInOrder) {
  EXPECT_EQ(OrbisApiInterface::sendRespMessageToOrbisApp(nullptr), OrbisApiSendNoResponse);
  // A request from the other platform reports OK although no peer is running, so the platform is
  // looked at before the installation.
  EXPECT_EQ(OrbisApiInterface::sendRespMessageToOrbisApp(responseTo(palSpaceRequest(OrbisPlatformPal))),
            OrbisApiSendOK);
  EXPECT_EQ(OrbisApiInterface::sendRespMessageToOrbisApp(responseTo(palSpaceRequest())), OrbisApiSendNotInstalled);
  {
    testkit::PalPeer::Options withoutApi;
    // This peer has a scheme that shows PalSpace is present but not the one for the exchange. The
    // braces end it before the full peer starts.
    withoutApi.urlSchemes = {"mpalspace"};
    testkit::PalPeer palSpace(withoutApi);
    EXPECT_EQ(OrbisApiInterface::sendRespMessageToOrbisApp(responseTo(palSpaceRequest())), OrbisApiSendNotSupported);
  }
  testkit::PalPeer palSpace;
  auto invalid = palSpaceRequest();
  auto plain = std::make_shared<OrbisBaseMessageObj>(0);
  plain->sName = std::string(kMiB + 1, 'n');
  invalid->arrMessage.push_back(plain);
  EXPECT_EQ(OrbisApiInterface::sendRespMessageToOrbisApp(responseTo(invalid)), OrbisApiSendInvalid);
  // Not one of the sends above opened a URL in this peer, including the last, which failed on
  // content.
  EXPECT_TRUE(palSpace.application().receivedURLs().empty());
}

TEST_F(OrbisApiExchange, ArchivesUpTo10MiBAreSent) {
  testkit::PalPeer palSpace;
  // An image item whose bytes make the whole archive exactly `size` long.
  auto responseOfArchiveSize = [](std::size_t size) {
    auto image = OrbisImageMessageObjV1::initWithImageData(ns::Data());
    auto req = palSpaceRequest();
    req->arrMessage = {image};
    auto resp = OrbisApiResp::respFromReq(req);
    // Corrects the image length by the difference between the wanted and the measured size, in
    // either direction: 100 bytes with 1000 wanted and 1003 measured becomes 97. It measures again
    // each round because the archive's own overhead may shift with the length.
    for (int i = 0; i < 4; ++i) {
      const std::size_t now = OrbisMessagePack::dataWithOrbisReqMessage(resp)->length();
      if (now == size) break;
      image->dataImage = bytesOf(image->dataImage->length() + size - now);
    }
    EXPECT_EQ(OrbisMessagePack::dataWithOrbisReqMessage(resp)->length(), size);
    return resp;
  };
  // The archive that is one byte too long goes first. Waiting afterwards for exactly one response
  // then also shows that this one was not delivered.
  EXPECT_EQ(OrbisApiInterface::sendRespMessageToOrbisApp(responseOfArchiveSize(OrbisApiMaxArchiveLength + 1)),
            OrbisApiSendInvalid);
  EXPECT_EQ(OrbisApiInterface::sendRespMessageToOrbisApp(responseOfArchiveSize(OrbisApiMaxArchiveLength)),
            OrbisApiSendOK);
  ASSERT_TRUE(palSpace.application().waitForURLs(1));
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return palSpace.orbisResponses().size() == 1; }));
  const auto received = palSpace.orbisResponses()[0];
  // The type is the MD5 of the sending application's bundle identifier, so the receiver can tell
  // whose data it reads.
  EXPECT_EQ(received.pasteboardType, *TcApiTool::md5(std::string("com.example.app")));
  EXPECT_NE(received.url.find("orbisapi.palspace.reqContent://kOrbiReqContent/kOrbisRespContent?"), std::string::npos)
      << received.url;
  EXPECT_NE(received.url.find("kPastboardName=general"), std::string::npos);
  EXPECT_NE(received.url.find("sdkv=2.9.3"), std::string::npos);
  ASSERT_TRUE(received.response);
  // Archiving the received response again gives the same length, so nothing was cut off on the
  // way.
  EXPECT_EQ(OrbisMessagePack::dataWithOrbisReqMessage(received.response)->length(), OrbisApiMaxArchiveLength);
}

TEST_F(OrbisApiExchange, RequestsAreAnsweredUnlessTheDelegateDoes) {
  testkit::PalPeer palSpace;
  // For incoming requests the sender is PalSpace, so its identifier is the one hashed here.
  const std::string type = *TcApiTool::md5(palSpace.application().bundleIdentifier());

  // The delegate answers itself: nothing goes back.
  delegate_->orbis->answer = true;
  EXPECT_TRUE(deliver([&] { return palSpace.sendOrbisRequest(palSpaceRequest(), "orbisapiapp"); }));
  ASSERT_EQ(delegate_->orbis->requests.size(), 1u);
  EXPECT_EQ(delegate_->orbis->requests[0]->nSeq(), 42);
  // Read and cleared.
  EXPECT_EQ(ui::Pasteboard::generalPasteboard()->dataForPasteboardType(type), ns::Data());

  // It declines: a response with code -1 goes to PalSpace.
  delegate_->orbis->answer = false;
  // Declining still counts as having taken the URL: the result is true, and the answer travels
  // separately as a response.
  EXPECT_TRUE(deliver([&] { return palSpace.sendOrbisRequest(palSpaceRequest(), "orbisapiapp"); }));
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return palSpace.orbisResponses().size() == 1; }));
  auto resp = palSpace.orbisResponses()[0].response;
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->nRetCode, -1);
  // The reply carries the original request, number and items included, so PalSpace can match the
  // two.
  EXPECT_EQ(resp->objReq->nSeq(), 42);
  EXPECT_EQ(std::dynamic_pointer_cast<OrbisTextMessageObjV1>(resp->objReq->arrMessage.at(0))->sText, "hello");

  // Without the method the request is taken and not answered.
  delegate_->orbis->answer.reset();
  EXPECT_TRUE(deliver([&] { return palSpace.sendOrbisRequest(palSpaceRequest(), "orbisapiapp"); }));
  // Showing that nothing was sent needs the loop to run dry first. Without this the count below
  // could be read before a late response arrived. The one response counted is from the declined
  // request.
  ASSERT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
  EXPECT_EQ(palSpace.orbisResponses().size(), 1u);
}

TEST_F(OrbisApiExchange, ResponsesAreReadButNotHandled) {
  testkit::PalPeer palSpace;
  const std::string type = *TcApiTool::md5(palSpace.application().bundleIdentifier());
  auto resp = OrbisApiResp::respFromReq(palSpaceRequest());
  // The archive has to be on the pasteboard before the URL is opened, since the URL only names
  // where to find it.
  ASSERT_TRUE(ui::Pasteboard::generalPasteboard()->setData(*OrbisMessagePack::dataWithOrbisReqMessage(resp), type));
  // Unlike a request, a response makes handleOpenURL() return false, yet its pasteboard entry is
  // still read and emptied.
  EXPECT_FALSE(deliver([&] {
    return palSpace.application().openURL(
        "orbisapiapp://kOrbiReqContent/kOrbisRespContent?kPastboardName=general&"
        "kPastboardType=" +
        type);
  }));
  EXPECT_EQ(ui::Pasteboard::generalPasteboard()->dataForPasteboardType(type), ns::Data());
}

TEST_F(OrbisApiExchange, URLsNamingOtherPasteboardTypesReadNothing) {
  testkit::PalPeer palSpace;
  auto general = ui::Pasteboard::generalPasteboard();
  const auto archive = *OrbisMessagePack::dataWithOrbisReqMessage(palSpaceRequest());
  // A type is read only if it is exactly 32 lowercase hexadecimal digits. The list breaks that
  // rule by form, by case, by length on either side and by the single letter "g".
  const std::string types[] = {
      "public.utf8-plain-text",
      "com.orbis.orbis100",
      "0123456789ABCDEF0123456789ABCDEF",   // upper case is not what senders write
      "0123456789abcdef0123456789abcde",    // 31 digits
      "0123456789abcdef0123456789abcdefa",  // 33
      "0123456789abcdef0123456789abcdeg",
  };
  for (const auto& type : types) {
    ASSERT_TRUE(general->setData(archive, type)) << type;
    EXPECT_FALSE(deliver([&] { return palSpace.sendOrbisRequest(palSpaceRequest(), "orbisapiapp", type); })) << type;
    // Each entry holds a valid archive, so it is the type's name alone that stops the read.
    EXPECT_EQ(general->dataForPasteboardType(type), archive) << type;  // nothing read, nothing cleared
  }
  EXPECT_TRUE(delegate_->orbis->requests.empty());

  // The user's clipboard text survives a URL that names it.
  ASSERT_TRUE(general->setString("my clipboard"));
  // The path is a proper request path, so the refusal comes from the pasteboard type and not from
  // the URL's form.
  EXPECT_FALSE(deliver([&] {
    return palSpace.application().openURL(
        "orbisapiapp://kOrbiReqContent/kOrbisReqContent?kPastboardName=general&kPastboardType=public.utf8-plain-text");
  }));
  EXPECT_EQ(general->string(), "my clipboard");
}

TEST_F(OrbisApiExchange, OnlyTheOwnSchemeHostAndPathsAreTaken) {
  // The scheme is compared without regard to case, while host and path have to match in full: an
  // extra "X" on either is refused, as is a missing path. Both the request and the response path
  // are taken, and the query plays no part.
  const struct {
    const char* url;
    bool taken;
  } cases[] = {
      {"orbisapiapp://kOrbiReqContent/kOrbisReqContent?a=b", true},
      {"ORBISAPIAPP://kOrbiReqContent/kOrbisRespContent", true},
      {"exampleapp://kOrbiReqContent/kOrbisReqContent", false},  // a scheme of another URL name
      {"orbisapiapp://kOrbiReqContentX/kOrbisReqContent", false},
      {"orbisapiapp://kOrbiReqContent/kOrbisReqContentX", false},
      {"orbisapiapp://kOrbiReqContent/", false},
      {"orbisapiapp://kOrbiReqContent", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OrbisApiInterface::canOpenURL(*ns::URL::URLWithString(c.url)), c.taken) << c.url;
  }
  // Looks up schemes by URL name in the application's info dictionary. A name that is not listed
  // gives no value instead of an empty list.
  EXPECT_EQ(OrbisApiUtil::scheme(OrbisApiIdentifier), (std::vector<std::string>{"orbisapiapp"}));
  EXPECT_FALSE(OrbisApiUtil::scheme("nothing"));
}

}  // namespace
