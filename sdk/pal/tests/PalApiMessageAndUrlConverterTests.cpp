/*
 * Checks how a PalApiMessage becomes the URL that opens Pal, and how URLs sent by Pal become
 * messages. Converter::urlWithMessage puts short values into the query and hands image and file
 * bytes over in the large-data record of PalApiDatastore, so the tests compare both the decoded
 * query and the record. The store and the converter's sending object are shared by the whole
 * process, which is why the fixture resets them around each test. Further tests cover the size
 * limits with their log lines, and the URL encoder and decoder on their own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "PalTestSupport.h"
#include "device/Device.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/StringUtils.h"
#include "pal/PalApiDatastore.h"
#include "pal/PalApiMessageAndUrlConverter.h"
#include "pal/PalApiURLDecoder.h"
#include "pal/PalApiURLEncoder.h"
#include "pal/PalOpenApiUtility.h"
#include "pal/PalWebViewKit.h"
#include "testkit/TempDevice.h"
#include "testkit/peers/PalPeer.h"

namespace {

using Converter = PalApiMessageAndUrlConverter;

// Expected values go through the SDK's own base64, so these tests show which fields are encoded
// rather than how. The literals "YWJj" for "abc" and "YWI=" for "ab" pin the encoding itself.
std::string b64(std::string_view text) { return PalOpenApiUtility::base64EncodedStringWithUTF8String(text); }
ns::Data filledData(std::size_t n, char fill = 'x') { return ns::Data::fromString(std::string(n, fill)); }
// The query as Pal reads it: split at the first "=", values percent-decoded.
ns::Dictionary palQuery(const ns::URL& address) {
  ns::Dictionary query;
  // Pairs are split before anything is unescaped, so an escaped separator stays inside its value:
  // order_no=order%261%3D2 gives "order&1=2". Unescaping first would cut the value at the "&".
  for (const auto& [key, value] : PalApiURLDecoder::queryItemWithQuery(address.query().value_or(""))) {
    query.set(*ns::removingPercentEncoding(key), ns::Value(*ns::removingPercentEncoding(value.stringValue())));
  }
  return query;
}

// Leaves the query out, so that a table row can check the target and the keys separately.
std::string where(const ns::URL& address) {
  return address.scheme().value_or("") + "://" + address.host().value_or("") + address.path().value_or("");
}

class PalApiMessageAndUrlConverterTest : public ::testing::Test {
protected:
  // The optional values are cleared because tests compare whole queries: an openId or app name
  // left by an earlier test would turn up as an extra key. device_ is a member, so the temporary
  // device already exists when this runs.
  void SetUp() override {
    auto& store = PalApiDatastore::instance();
    store.setScheme(kScheme);
    store.setAppId("1234");
    store.setOpenId(std::nullopt);
    store.setUin(std::nullopt);
    store.setAppName(std::nullopt);
    store.setWebviewToken(std::nullopt);
    Converter::setSendingObject(nullptr);
  }
  // The sending object is static state of the converter and would otherwise outlast the test that
  // set it.
  void TearDown() override { Converter::setSendingObject(nullptr); }

  // A log that does not exist yet reads as empty text, so its size can be taken before anything
  // has been logged.
  std::string log() const {
    std::ifstream in(device_.documentsPath() + "/PalApi.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  ns::Value record() { return PalApiDatastore::instance().getApiLargeData(); }

  testkit::TempDevice device_;
};

TEST_F(PalApiMessageAndUrlConverterTest, TextShareCarriesExactlyTheCommonKeys) {
  auto address = Converter::urlWithMessage(message(PalApiTextObject::objectWithText("abc")));
  ASSERT_TRUE(address);
  EXPECT_TRUE(address->absoluteString().starts_with("mpalapi://share/to_fri?"));
  EXPECT_FALSE(address->absoluteString().ends_with("&"));
  // The whole dictionary is compared, so an extra key fails just as an absent one does. With no
  // title, openId or uin set, their keys must be left out rather than sent empty.
  EXPECT_EQ(palQuery(*address), (ns::Dictionary{{"src_type", "app"},
                                                {"version", "1"},
                                                {"file_type", "text"},
                                                {"callback_type", "scheme"},
                                                {"callback_name", kScheme},
                                                {"file_data", "YWJj"},
                                                {"shareType", "0"}}));

  // Everything the registration, the object and the device add.
  auto& store = PalApiDatastore::instance();
  store.setOpenId("OPENID");
  store.setUin("10001");
  store.setAppName("我的应用");
  testkit::PalPeer pal;  // reads the general pasteboard
  auto object = PalApiTextObject::objectWithText("abc");
  object->setTitle("T");
  object->setDescriptionText("D");
  object->setCflag(16);
  Converter::setSendingObject(object);
  // Type 7 is the request for PalSpace; it turns shareType from the "0" of the first share into
  // "1".
  address = Converter::urlWithMessage(message(object, 7));
  ASSERT_TRUE(address);
  const ns::Dictionary query = palQuery(*address);
  // Title, description and app name travel as base64, while the identifiers and flags are plain
  // text. The cflag is written as a decimal number.
  EXPECT_EQ(query["title"], ns::Value(b64("T")));
  EXPECT_EQ(query["description"], ns::Value(b64("D")));
  EXPECT_EQ(query["thirdAppDisplayName"], ns::Value(b64("我的应用")));
  EXPECT_EQ(query["openId"], ns::Value("OPENID"));
  EXPECT_EQ(query["uin"], ns::Value("10001"));
  EXPECT_EQ(query["generalpastboard"], ns::Value("1"));
  EXPECT_EQ(query["cflag"], ns::Value("16"));
  EXPECT_EQ(query["shareType"], ns::Value("1"));
}

TEST_F(PalApiMessageAndUrlConverterTest, EachObjectHasItsQueryAndRecord) {
  // News is given a preview address and the audio object preview bytes. The address goes into the
  // query as previewimageUrl, the bytes into the record as previewimagedata.
  auto news =
      PalApiNewsObject::objectWithURL(url("http://n.example/a?b=1&c=2"), "News", "Body", url("http://n.example/p.png"));
  auto audio = PalApiAudioObject::objectWithURL(url("http://a.example/s"), "Song", std::nullopt, filledData(3, 'p'));
  audio->setFlashURL(url("http://a.example/s.mp3"));
  // The explicit PalOptionalURL picks the form of objectWithURL that takes a preview address
  // instead of preview bytes.
  auto link = PalApiURLObject::objectWithURL(url("http://l.example/"), "Link", std::nullopt,
                                             PalOptionalURL(url("http://l.example/p.png")), 0);
  auto file = PalApiFileObject::objectWithData(filledData(4, 'f'), std::nullopt, "F", std::nullopt);
  // This name holds the query's own separators and a space. It is sent percent-encoded and not as
  // base64, so it comes back readable after one unescaping.
  file->setFileName("a&b=c d.txt");
  auto tribe = PalApiGroupTribeImageObject::objectWithData(filledData(2, 'i'), std::nullopt, "Tribe", std::nullopt);
  tribe->setBid("42");
  tribe->setBname("部落");
  // Sent without base64 too. A raw "&" would end the order number early and a raw "#" would end
  // the query, so both strings must come back whole.
  auto pay = PalApiPayObject::objectWithOrderNo("order&1=2", "info#x");
  auto friendObject = PalApiAddFriendObject::objecWithOpenID("FRIEND");
  friendObject->setSubID("sub");
  friendObject->setRemark("hi");
  auto game = PalApiGameConsortiumBindingGroupObject::objectWithGameConsortium("sig", "union", "zone", "Game");

  struct Case {
    const char* name;
    std::shared_ptr<PalApiObject> object;
    std::string where;
    ns::Dictionary keys;  // besides the common ones, as Pal reads them
    // An empty dictionary is not the same as null: news with a preview address replaces the old
    // record with an empty one, while a PalSpace video leaves the old record in place.
    ns::Value record;     // the large-data record afterwards (null: not written)
  };
  const ns::Dictionary none;
  // In the records, main bytes are under file_data, a preview under previewimagedata and a list of
  // pictures under image_data_list. The objectlocation key alone does not prove that a record was
  // written: the web image row has it although the record stays untouched.
  const std::vector<Case> cases = {
      {"extend",
       PalApiExtendObject::objectWithData(filledData(5, 'd'), filledData(2, 'p'), std::nullopt, std::nullopt),
       "mpalapi://share/to_fri",
       {{"file_type", "file"}, {"objectlocation", "pasteboard"}},
       ns::Value::dictionary({{"previewimagedata", filledData(2, 'p')}, {"file_data", filledData(5, 'd')}})},
      {"image",
       PalApiImageObject::objectWithData(filledData(5, 'd'), std::nullopt, std::nullopt, std::nullopt,
                                         {filledData(1, 'a'), filledData(1, 'b')}),
       "mpalapi://share/to_fri",
       {{"file_type", "img"}, {"objectlocation", "pasteboard"}},
       ns::Value::dictionary({{"file_data", filledData(5, 'd')},
                              {"image_data_list", ns::Value::array({filledData(1, 'a'), filledData(1, 'b')})}})},
      {"group tribe image",
       tribe,
       "mpalapi://share/to_fri",
       {{"file_type", "img"},
        {"objectlocation", "pasteboard"},
        {"groupTribe_bid", b64("42")},
        {"groupTribe_name", b64("部落")},
        {"title", b64("Tribe")}},
       ns::Value::dictionary({{"file_data", filledData(2, 'i')}})},
      {"file",
       file,
       "mpalapi://share/to_fri",
       {{"file_type", "localFile"}, {"objectlocation", "pasteboard"}, {"fileName", "a&b=c d.txt"}, {"title", b64("F")}},
       ns::Value::dictionary({{"file_data", filledData(4, 'f')}})},
      {"PalSpace images",
       PalApiImageArrayForPalSpaceObject::objectWithimageDataArray({filledData(1, 'a')}, std::nullopt),
       "mpalapi://share/to_fri",
       {{"file_type", "palspace"}, {"objectlocation", "pasteboard"}},
       ns::Value::dictionary({{"image_data_list", ns::Value::array({filledData(1, 'a')})}})},
      {"PalSpace video",
       PalApiVideoForPalSpaceObject::objectWithAssetURL("assets-library://v?id=1", "V"),
       "mpalapi://share/to_fri",
       {{"file_type", "palspace"}, {"video_assetURL", b64("assets-library://v?id=1")}, {"title", b64("V")}},
       ns::Value()},
      {"web image",
       PalApiWebImageObject::objectWithPreviewImageURL(url("http://w.example/i.png"), std::nullopt, std::nullopt),
       "mpalapi://share/to_fri",
       {{"file_type", "img"}, {"objectlocation", "pasteboard"}},
       ns::Value()},
      {"news",
       news,
       "mpalapi://share/to_fri",
       {{"file_type", "news"},
        {"objectlocation", "pasteboard"},
        {"url", b64("http://n.example/a?b=1&c=2")},
        {"previewimageUrl", b64("http://n.example/p.png")},
        {"title", b64("News")},
        {"description", b64("Body")}},
       ns::Value::dictionary()},
      {"audio",
       audio,
       "mpalapi://share/to_fri",
       {{"file_type", "audio"},
        {"objectlocation", "pasteboard"},
        {"url", b64("http://a.example/s")},
        {"flashurl", b64("http://a.example/s.mp3")},
        {"title", b64("Song")}},
       ns::Value::dictionary({{"previewimagedata", filledData(3, 'p')}})},
      {"link",
       link,
       "mpalapi://share/to_fri",
       {{"file_type", "url"},
        {"objectlocation", "pasteboard"},
        {"url", b64("http://l.example/")},
        {"previewimageUrl", b64("http://l.example/p.png")},
        {"title", b64("Link")}},
       ns::Value::dictionary()},
      {"pay",
       pay,
       "mpalapiwallet://wallet/pay",
       {{"src_type", "app"},
        {"version", "1"},
        {"callback_type", "scheme"},
        {"order_no", "order&1=2"},
        {"app_info", "info#x"},
        {"callback_name", kScheme}},
       ns::Value()},
      {"chat",
       PalApiWPAObject::objectWithUin("20002"),
       "mpalwpa://im/chat",
       {{"chat_type", "wpa"},
        {"src_type", "app"},
        {"version", "1"},
        {"uin", "20002"},
        {"callback_type", "scheme"},
        {"callback_name", kScheme},
        {"thirdAppDisplayName", b64("TempApp")}},
       ns::Value()},
      {"group chat",
       PalApiGroupChatObject::objectWithGroup("g&1"),
       "mpalwpa://im/chat",
       {{"chat_type", "group"},
        {"src_type", "app"},
        {"version", "1"},
        {"uin", "g&1"},
        {"callback_type", "scheme"},
        {"callback_name", kScheme},
        {"thirdAppDisplayName", b64("TempApp")}},
       ns::Value()},
      {"add friend",
       friendObject,
       "mpalopensdkfriend://friend/addfriend",
       {{"addfriend_to_openid", "FRIEND"},
        {"addfriend_sourceid", "sub"},
        {"addfriend_remark", b64("hi")},
        {"callback_type", "scheme"},
        {"callback_name", kScheme},
        {"src_type", "app"},
        {"version", "1"},
        {"addfriend_displayname", b64("TempApp")}},
       ns::Value()},
      {"game group binding",
       game,
       "mpalgamebindinggroup://game/bindinggroup",
       {{"appid", "1234"},
        {"signature", "sig"},
        {"unionid", "union"},
        {"zoneid", "zone"},
        {"displayName", b64("Game")},
        {"callback_type", "scheme"},
        {"callback_name", kScheme},
        {"src_type", "app"},
        {"version", "1"}},
       ns::Value()},
  };
  // The chat, group chat and add friend rows expect this bundle name, as base64. The share rows
  // expect no thirdAppDisplayName at all, since SetUp cleared the registered app name.
  device_.setInfo("CFBundleDisplayName", ns::Value("TempApp"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each row, because the row before may have replaced it. Finding it afterwards
    // proves that the converter did not write; with an empty record to start from, "not written"
    // and "written empty" would look alike.
    PalApiDatastore::instance().setApiLargeData(ns::Value::dictionary({{"stale", "yes"}}));
    auto address = Converter::urlWithMessage(message(c.object));
    ASSERT_TRUE(address);
    EXPECT_EQ(where(*address), c.where);
    ns::Dictionary expected = c.keys;
    // file_type is not among the added keys, since it differs from row to row and each share row
    // names its own.
    if (c.where == "mpalapi://share/to_fri") {
      for (const auto& [key, value] : ns::Dictionary{{"src_type", "app"},
                                                     {"version", "1"},
                                                     {"callback_type", "scheme"},
                                                     {"callback_name", kScheme},
                                                     {"shareType", "0"}}) {
        expected.insert(key, value);
      }
    }
    EXPECT_EQ(palQuery(*address), expected);
    const ns::Value stale = ns::Value::dictionary({{"stale", "yes"}});
    EXPECT_EQ(record(), c.record.isNull() ? stale : c.record);
  }
}

// A picture that cannot be put on the pasteboard (a full device) makes no URL: Pal would
// answer the share with nothing to show, and the person would hear nothing of it. A text,
// which travels in the URL itself, still goes.
TEST_F(PalApiMessageAndUrlConverterTest, NoURLWhenThePictureCannotBePutOnThePasteboard) {
  const std::string boards = device_.device()->pasteboardsPath();
  // A plain file now stands where the folder was, so nothing can be created below that path. This
  // makes pasteboard writes fail without having to fill a disk.
  std::filesystem::remove_all(boards);
  std::ofstream(boards) << "not a folder";
  auto image = PalApiImageObject::objectWithData(filledData(8, 'i'), filledData(2, 'p'), "Pic", std::nullopt);
  // Here only the preview bytes need the pasteboard, the address itself fits into the query;
  // failing to store the preview is still enough to refuse the share.
  auto news = PalApiNewsObject::objectWithURL(url("http://n.example/"), "News", "Body", filledData(2, 'p'));
  for (const auto& object : std::vector<std::shared_ptr<PalApiObject>>{image, news}) {
    EXPECT_FALSE(Converter::urlWithMessage(message(object)));
  }
  EXPECT_NE(log().find("the pasteboard cannot be written"), std::string::npos) << log();
  EXPECT_TRUE(Converter::urlWithMessage(message(PalApiTextObject::objectWithText("ab"))));
}

TEST_F(PalApiMessageAndUrlConverterTest, RawValuesCannotSplitTheQuery) {
  auto file = PalApiFileObject::objectWithData(filledData(1), std::nullopt, std::nullopt, std::nullopt);
  // Unescaped, this name would add a second callback_name and a y to the query. Escaped, its "&"
  // becomes %26 and the text stays one value.
  file->setFileName("x&callback_name=evil&y=1#z");
  auto address = Converter::urlWithMessage(message(file));
  ASSERT_TRUE(address);
  // A reader that does not unescape still sees one fileName and the real callback.
  const ns::Dictionary raw = PalApiURLDecoder::decoderWithUrl(address)->queryItem();
  // The decoder keeps the last of several equal keys, so an injected callback_name placed after
  // the real one would win.
  EXPECT_EQ(raw["callback_name"], ns::Value(kScheme));
  EXPECT_FALSE(raw.contains("y"));
  // An unescaped "#" would start the fragment and take the rest of the query with it.
  EXPECT_FALSE(address->fragment().has_value());
  EXPECT_EQ(palQuery(*address)["fileName"], ns::Value("x&callback_name=evil&y=1#z"));
  // Base64 padding is left as it is.
  auto text = Converter::urlWithMessage(message(PalApiTextObject::objectWithText("ab")));
  // The pair reads file_data=YWI= and is split at its first "=" only, so the padding stays with
  // the value.
  EXPECT_EQ(PalApiURLDecoder::decoderWithUrl(text)->queryItem()["file_data"], ns::Value("YWI="));
}

TEST_F(PalApiMessageAndUrlConverterTest, LimitsHoldAtEachEdge) {
  auto text = [](std::size_t n) { return PalApiTextObject::objectWithText(std::string(n, 'a')); };
  // A preview size of 0 means no preview at all, not an empty one, so the rows for the image data
  // test that limit alone.
  auto image = [](std::size_t data, std::size_t preview) {
    return PalApiImageObject::objectWithData(
        filledData(data), preview ? PalOptionalData(filledData(preview)) : std::nullopt, std::nullopt, std::nullopt);
  };
  // The one-letter text is valid by itself, which leaves the title or the description as the only
  // possible cause of a refusal. A size of 0 sets an empty string, not an absent one.
  auto titled = [&](std::size_t title, std::size_t description) {
    auto object = text(1);
    object->setTitle(std::string(title, 'T'));
    object->setDescriptionText(std::string(description, 'D'));
    return object;
  };
  // The length counts the whole address. The prefix takes 17 characters, so 1024 adds 1007 letters
  // and 30 adds 13; a length below 17 would wrap around in the unsigned subtraction.
  auto link = [](std::size_t length, const PalOptionalText& title, std::uint64_t cflag) {
    auto object = PalApiURLObject::objectWithURL(
        url("http://l.example/" + std::string(length - std::string("http://l.example/").size(), 'u')));
    object->setTitle(title);
    object->setCflag(cflag);
    return object;
  };
  // Chinese text counts UTF-16 units: 1536 of them pass.
  std::string chinese;
  // The character takes three bytes in UTF-8, 4608 for the whole text, so a limit counted in bytes
  // would refuse it.
  for (int i = 0; i < 1536; ++i) chinese += "字";

  struct Case {
    const char* name;
    std::shared_ptr<PalApiObject> object;
    // The type decides which limits hold: under 5 a title of one letter passes, as the description
    // rows show, while under 8 three letters are too few.
    std::uint64_t type;
    bool accepted;
    const char* line;  // the log line of a refusal, or nullptr for none
  };
  // Limits are tested in pairs, the largest accepted size and one more: 5242880 bytes is 5 times
  // 1048576. The refusals under type 8 write no "param error" line, hence their nullptr. A link
  // needs a title, except with the cflag 8 of the favourite row.
  const std::vector<Case> cases = {
      {"text 1536", text(1536), 5, true, nullptr},
      {"chinese 1536", PalApiTextObject::objectWithText(chinese), 5, true, nullptr},
      {"text 1537", text(1537), 5, false, "param error: text is too long"},
      {"empty text", text(0), 5, false, "param error: text is nil"},
      {"image 5 MiB", image(5242880, 0), 5, true, nullptr},
      {"image 5 MiB + 1", image(5242881, 0), 5, false, "param error: image data is too big"},
      {"empty image", image(0, 0), 5, false, "param error: image data is nil"},
      {"preview 1 MiB", image(1, 1048576), 5, true, nullptr},
      {"preview 1 MiB + 1", image(1, 1048577), 5, false, "param error: preview image data is too big"},
      {"title 128", titled(128, 0), 5, true, nullptr},
      {"title 129", titled(129, 0), 5, false, "param error: title is too long"},
      {"description 512", titled(1, 512), 5, true, nullptr},
      {"description 513", titled(1, 513), 5, false, "param error: description is too long"},
      {"tribe title 4, description 10", titled(4, 10), 8, true, nullptr},
      {"tribe title 3", titled(3, 10), 8, false, nullptr},
      {"tribe title 26", titled(26, 10), 8, false, nullptr},
      {"tribe description 701", titled(4, 701), 8, false, nullptr},
      {"url 1024", link(1024, "t", 0), 5, true, nullptr},
      {"url 1025", link(1025, "t", 0), 5, false, "param error: url is too long"},
      {"link without title", link(30, std::nullopt, 0), 5, false, "param error: title is nil"},
      {"favourite without title", link(30, std::nullopt, 8), 5, true, nullptr},
      {"no object", nullptr, 5, false, "param error: object is nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows through all rows, so only the text added after this point belongs to the
    // current one. Searching the whole log would find the refusals of earlier rows.
    const std::size_t before = log().size();
    EXPECT_EQ(Converter::urlWithMessage(message(c.object, c.type)).has_value(), c.accepted);
    const std::string lines = log().substr(before);
    if (c.line) {
      EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    } else {
      // Holds for accepted messages and also for the refusals that are expected to stay silent.
      EXPECT_EQ(lines.find("param error"), std::string::npos) << lines;
    }
  }
}

TEST_F(PalApiMessageAndUrlConverterTest, RepliesAndRequestsFromPalDecode) {
  // Stored before any URL is read, because a file_type=img request carries no bytes of its own.
  PalApiDatastore::instance().setApiLargeData(
      ns::Value::dictionary({{"file_data", filledData(3, 'f')}, {"previewimagedata", filledData(2, 'p')}}));
  const std::string desc = b64("用户取消");
  struct Case {
    std::string url;
    std::uint64_t type;  // 0: no message
    // Empty when a message is expected but without an object, as for a pick request or an unknown
    // file_type.
    std::string objectClass;
    std::function<void(const PalApiObject&)> check;
  };
  // The scheme ends in the app id 1234 as eight hexadecimal digits: 4D2 is 1024 + 208 + 2. A
  // response gives type 6, a pick request 3 and a view request 1. The same pick address without a
  // query gives no message, whereas an unknown file_type still gives one.
  const std::vector<Case> cases = {
      {"Pal000004D2://response_from_pal?error=-4&error_description=" + desc, 6, "PalApiResultObject",
       [&](const PalApiObject& o) {
         auto& r = static_cast<const PalApiResultObject&>(o);
         EXPECT_EQ(r.error(), "-4");
         EXPECT_EQ(r.errorDescription(), "用户取消");
         // This URL has no error_extend_info, which must read as absent and not as an empty
         // string.
         EXPECT_FALSE(r.extendInfo());
       }},
      // Values are read as sent, escapes included.
      {"Pal000004D2://response_from_pal?error=%2D1&error_extend_info=" + b64("x"), 6, "PalApiResultObject",
       [](const PalApiObject& o) {
         auto& r = static_cast<const PalApiResultObject&>(o);
         EXPECT_EQ(r.error(), "%2D1");
         EXPECT_EQ(r.extendInfo(), "x");
       }},
      {"Pal000004D2://request_from_pal/pick?x=1", 3, "", nullptr},
      {"Pal000004D2://request_from_pal/pick", 0, "", nullptr},
      {"Pal000004D2://request_from_pal/other?x=1", 0, "", nullptr},
      {"Pal000004D2://somewhere_else?x=1", 0, "", nullptr},
      {"Pal000004D2://request_from_pal/view?file_type=text&file_data=" + b64("hello") + "&title=" + b64("T"), 1,
       "PalApiTextObject",
       [](const PalApiObject& o) {
         EXPECT_EQ(static_cast<const PalApiTextObject&>(o).text(), "hello");
         EXPECT_EQ(o.title(), "T");
       }},
      {"Pal000004D2://request_from_pal/view?file_type=img", 1, "PalApiImageObject",
       [](const PalApiObject& o) {
         // The URL names only the kind; both byte fields come from the record stored at the start
         // of the test.
         EXPECT_EQ(static_cast<const PalApiImageObject&>(o).data(), filledData(3, 'f'));
         EXPECT_EQ(static_cast<const PalApiImageObject&>(o).previewImageData(), filledData(2, 'p'));
       }},
      {"Pal000004D2://request_from_pal/view?file_type=news&url=" + b64("http://n.example/"), 1, "PalApiNewsObject",
       [](const PalApiObject& o) {
         EXPECT_EQ(static_cast<const PalApiURLObject&>(o).url()->absoluteString(), "http://n.example/");
       }},
      {"Pal000004D2://request_from_pal/view?file_type=palspace&video_assetURL=" + b64("v"), 1,
       "PalApiVideoForPalSpaceObject", nullptr},
      {"Pal000004D2://request_from_pal/view?file_type=mystery", 1, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = PalApiMessageUtil::messageWithURL(ns::URL::URLWithString(c.url));
    // Type 0 stands for no message here, so there is nothing further to inspect and the row ends.
    if (c.type == 0) {
      EXPECT_FALSE(result);
      continue;
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(result->type(), c.type);
    if (c.objectClass.empty()) {
      EXPECT_FALSE(result->object());
      continue;
    }
    ASSERT_TRUE(result->object());
    EXPECT_EQ(result->object()->className(), c.objectClass);
    if (c.check) c.check(*result->object());
  }
  EXPECT_FALSE(PalApiMessageUtil::messageWithURL(std::nullopt));
}

TEST(PalApiURLDecoder, SplitsPairsAtTheirFirstEquals) {
  auto decoder = PalApiURLDecoder::decoderWithUrl(ns::URL::URLWithString("s://h/p?a=b=c&flag&e=&a2=1&a2=2"));
  ASSERT_TRUE(decoder);
  EXPECT_EQ(decoder->scheme(), "s");
  EXPECT_EQ(decoder->host(), "h");
  EXPECT_EQ(decoder->path(), "/p");
  // "a=b=c" keeps "b=c" as its value, "flag" is dropped because it has no "=", "e=" stays with an
  // empty value, and the second a2 replaces the first.
  EXPECT_EQ(decoder->queryItem(), (ns::Dictionary{{"a", "b=c"}, {"e", ""}, {"a2", "2"}}));
  EXPECT_FALSE(PalApiURLDecoder::decoderWithUrl(std::nullopt));
}

TEST(PalApiURLEncoder, EscapesWhatAURLCannotHold) {
  // Without query items there is no trailing "?".
  EXPECT_EQ(PalApiURLEncoder::urlTextWithScheme("s", "h", "/p", {}), "s://h/p");
  // The space becomes %20 and the Chinese character its three UTF-8 bytes. "+", "/" and "=" stay
  // as they are, so base64 values pass through unchanged.
  EXPECT_EQ(PalApiURLEncoder::urlTextWithScheme("s", "h", "/p", {{"k", "a b+c/d=="}, {"z", "中"}}),
            "s://h/p?k=a%20b+c/d==&z=%E4%B8%AD");
  // An absent scheme gives no text at all, not an address without a scheme.
  EXPECT_FALSE(PalApiURLEncoder::urlTextWithScheme(std::nullopt, "h", "/p", {}));
}

}  // namespace
