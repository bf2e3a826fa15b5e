/*
 * Pins down how requests and responses become the dictionary that the application exchanges, and
 * how such a dictionary is read back. Writing goes through ReqToData or RespToData, after which
 * propertList holds the result; reading starts from a dictionary, with the file bytes handed over
 * separately, and ends in DataToReq, DataToResp or one of the narrower readers. The command entry
 * decides which class a dictionary stands for. Most tests walk a table of cases and build a new
 * codec for each row, so no state carries over from one row to the next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kite/AppCommunicateData.h"
#include "kite/KiteApiUtil.h"
#include "kite/tests/KiteFixtures.h"
#include "testkit/TempDevice.h"

namespace {

using kitetest::pageShare;

using kitetest::units;

// GoogleTest builds a new fixture object for each test, so each test has its own TempDevice.
class AppCommunicateDataTest : public ::testing::Test {
protected:
  testkit::TempDevice device_;
};

// Filler of an exact size. The repeated letter is no image format, so it also serves as a
// thumbnail that must be refused.
ns::Data bytes(std::size_t count) { return ns::Data(std::string(count, 'b')); }

// A row changes one thing in a page share that is accepted as it stands, which the first row
// proves. A refusal can therefore be put down to that change alone.
TEST_F(AppCommunicateDataTest, EveryLimitRefusesTheWholeMessageJustPastItsEdge) {
  struct Case {
    const char* what;
    // Gets the request as well as its message, because text and the message itself are set on the
    // request while the other fields sit on the message.
    std::function<void(SendMessageToKTReq&, KTMediaMessage&)> change;
    bool accepted;
  };
  auto withObject = [](std::shared_ptr<KTMediaObject> object) {
    return [object](SendMessageToKTReq&, KTMediaMessage& m) { m.setMediaObject(object); };
  };
  auto file = [](std::optional<std::string> extension, std::size_t size) {
    auto object = KTFileObject::object();
    object->setFileExtension(std::move(extension));
    object->setFileData(bytes(size));
    return object;
  };
  auto extend = [](std::optional<std::string> info) {
    auto object = KTAppExtendObject::object();
    object->setExtInfo(std::move(info));
    return object;
  };
  auto page = [](std::string url) {
    auto object = KTWebpageObject::object();
    object->setWebpageUrl(std::move(url));
    return object;
  };
  auto music = [](std::string url, std::string lowBandData) {
    auto object = KTMusicObject::object();
    // An empty argument leaves the main URL unset instead of setting it to an empty string, which
    // gives the row for music that has just its low-band data URL.
    if (!url.empty()) object->setMusicUrl(std::move(url));
    object->setMusicLowBandDataUrl(std::move(lowBandData));
    return object;
  };
  // The optional keeps empty text apart from missing text; both are refused. The page message
  // stays in the request, and setBText(true) makes the text count.
  auto text = [](std::optional<std::string> t) {
    return [t](SendMessageToKTReq& r, KTMediaMessage&) {
      r.setBText(true);
      r.setText(t);
    };
  };
  // Most limits come as a pair, the largest size that passes and the next one that fails: a title
  // of 512 and 513, or a file of 10 * 1024 * 1024 = 10485760 bytes and one more. A thumbnail has
  // to be an image as well as small enough, so 100 filler bytes fail far below the limit. An app
  // object may carry extInfo alone. Text and location objects cannot be sent as media, although
  // the reading side rebuilds both.
  const std::vector<Case> cases = {
      {"the page share as it is", [](auto&, auto&) {}, true},
      {"text of 1 unit", text("a"), true},
      {"text of 10240 units", text(units(10240, true)), true},
      {"text of 10241 units", text(units(10241, true)), false},
      {"empty text", text(""), false},
      {"no text", text(std::nullopt), false},
      {"no media message", [](auto& r, auto&) { r.setMessage(nullptr); }, false},
      {"title of 512", [](auto&, auto& m) { m.setTitle(units(512, true)); }, true},
      {"title of 513", [](auto&, auto& m) { m.setTitle(units(513, true)); }, false},
      {"description of 1024", [](auto&, auto& m) { m.setDescription(units(1024)); }, true},
      {"description of 1025", [](auto&, auto& m) { m.setDescription(units(1025)); }, false},
      {"thumbnail of 32768 bytes", [](auto&, auto& m) { m.setThumbData(kitetest::jpegOfSize(32768)); }, true},
      {"thumbnail of 32769 bytes", [](auto&, auto& m) { m.setThumbData(kitetest::jpegOfSize(32769)); }, false},
      {"thumbnail that is no image", [](auto&, auto& m) { m.setThumbData(bytes(100)); }, false},
      {"tag of 64", [](auto&, auto& m) { m.setMediaTagName(units(64)); }, true},
      {"tag of 65", [](auto&, auto& m) { m.setMediaTagName(units(65)); }, false},
      {"messageExt of 2049", [](auto&, auto& m) { m.setMessageExt(units(2049)); }, false},
      {"messageAction of 2048", [](auto&, auto& m) { m.setMessageAction(units(2048)); }, true},
      {"messageAction of 2049", [](auto&, auto& m) { m.setMessageAction(units(2049)); }, false},
      {"page URL of 10240", withObject(page(units(10240))), true},
      {"page URL of 10241", withObject(page(units(10241))), false},
      {"music low-band data URL of 10241", withObject(music("http://m", units(10241))), false},
      {"music without its main URL", withObject(music("", "http://low")), false},
      {"extInfo of 2048 alone", withObject(extend(units(2048))), true},
      {"extInfo of 2049", withObject(extend(units(2049))), false},
      {"file extension of 65", withObject(file(units(65), 1)), false},
      {"file of 10 MiB", withObject(file("bin", 10485760)), true},
      {"file of 10 MiB and a byte", withObject(file("bin", 10485761)), false},
      {"image without its bytes", withObject(KTImageObject::object()), false},
      {"no media object", withObject(nullptr), false},
      {"a text object", withObject(KTTextObject::object()), false},
      {"a location object", withObject(KTLocationObject::object()), false},
  };
  for (const auto& c : cases) {
    auto request = pageShare();
    // The message is looked up before the change runs, so the row that clears it on the request is
    // still handed the old message and leaves it alone.
    c.change(*request, *request->message());
    AppCommunicateData message;
    EXPECT_EQ(message.ReqToData(*request), c.accepted) << c.what;
  }

  // The scope is required and the state optional; each may have up to 1024 units.
  struct AuthCase {
    std::optional<std::string> scope, state;
    bool accepted;
  };
  for (const auto& c : std::vector<AuthCase>{{"snsapi_userinfo", std::nullopt, true},
                                             {std::nullopt, "s", false},
                                             {units(1024), units(1024), true},
                                             {units(1025), "s", false},
                                             {"snsapi_userinfo", units(1025), false}}) {
    SendAuthReq request;
    request.setScope(c.scope);
    request.setState(c.state);
    AppCommunicateData message;
    // Prints the length of the scope, not its text, to keep the output short for long values. A
    // missing scope shows as 6, the length of "(none)".
    EXPECT_EQ(message.ReqToData(request), c.accepted) << c.scope.value_or("(none)").size();
    SendAuthResp response;
    response.setState(c.state);
    // A response has no scope, so its state alone decides: the row without a scope is refused as a
    // request but accepted as a response, and a state of 1025 fails in both.
    EXPECT_EQ(message.RespToData(response), !c.state || c.state->size() <= 1024);
  }
}

// Compares whole dictionaries, so a key too many fails just like a missing or wrong one.
TEST_F(AppCommunicateDataTest, EachClassBecomesItsExchangedDictionary) {
  // The four entries found in all the expected dictionaries, followed by those of the class.
  // Values are strings even where the field is a number, so an error code of -2 is expected as
  // "-2".
  auto common = [](const char* command, const char* returnFromApp, const char* result,
                   std::initializer_list<ns::Dictionary::Entry> body) {
    ns::Dictionary d{{"command", command}, {"returnFromApp", returnFromApp}, {"result", result}, {"sdkver", "1.6.3"}};
    for (const auto& [key, value] : body) d.set(key, value);
    return d;
  };
  const ns::Data thumb = kitetest::jpegOfSize(1000);
  const ns::Data payload = ns::Data::fromString("payload");
  // Gives all media shares the same six message fields, so that their dictionaries differ just by
  // what the media object adds.
  auto media = [&](std::shared_ptr<KTMediaObject> object) {
    auto message = KTMediaMessage::message();
    message->setTitle("T");
    message->setDescription("D");
    message->setThumbData(thumb);
    message->setMediaTagName("tag");
    message->setMessageExt("ext");
    message->setMessageAction("act");
    message->setMediaObject(std::move(object));
    return message;
  };
  // The scene belongs to the request and not to the message. An answer built with media() alone
  // therefore has none.
  auto share = [&](std::shared_ptr<KTMediaObject> object) {
    auto request = std::make_shared<SendMessageToKTReq>();
    request->setMessage(media(std::move(object)));
    request->setScene(2);
    return request;
  };
  // The expected side of media() and share(): its literals repeat the values set there, so a
  // change in one place needs the same change in the other.
  auto mediaKeys = [&](const char* type, std::initializer_list<ns::Dictionary::Entry> object) {
    ns::Dictionary d{{"title", "T"},        {"description", "D"},     {"thumbData", thumb}, {"mediaTagName", "tag"},
                     {"messageExt", "ext"}, {"messageAction", "act"}, {"objectType", type}, {"scene", "2"}};
    for (const auto& [key, value] : object) d.set(key, value);
    return d;
  };
  // Each field of an object gets a value of its own, so two URLs written under each other's keys
  // would show.
  auto music = KTMusicObject::object();
  music->setMusicUrl("m1");
  music->setMusicLowBandUrl("m2");
  music->setMusicDataUrl("m3");
  music->setMusicLowBandDataUrl("m4");
  auto video = KTVideoObject::object();
  video->setVideoUrl("v1");
  video->setVideoLowBandUrl("v2");
  auto image = KTImageObject::object();
  image->setImageData(payload);
  auto file = KTFileObject::object();
  file->setFileExtension("pdf");
  file->setFileData(payload);
  auto extend = KTAppExtendObject::object();
  extend->setUrl("app://x");
  extend->setExtInfo("info");
  extend->setFileData(payload);
  auto emoticon = KTEmoticonObject::object();
  emoticon->setEmoticonData(payload);
  auto textShare = std::make_shared<SendMessageToKTReq>();
  textShare->setBText(true);
  textShare->setText("hello");
  textShare->setScene(1);
  textShare->setOpenID("o1");
  auto auth = std::make_shared<SendAuthReq>();
  auth->setScope("snsapi_userinfo");
  auth->setState("st");
  auto get = std::make_shared<GetMessageFromKTReq>();
  get->setOpenID("o2");
  get->setLang("zh");
  get->setCountry("CN");
  // Handed to ReqToData beside the show and launch requests, which do not hold this content
  // themselves. Its numeric type 5 is expected as the string "5".
  auto internal = KTMediaInternalMessage::message();
  internal->setTitle("IT");
  internal->setObjectType(5);
  internal->setMediaUrl("https://example.com/i");
  auto show = std::make_shared<ShowMessageFromKTReq>();
  show->setLang("en");
  auto launch = std::make_shared<LaunchFromKTReq>();
  launch->setCountry("US");

  struct Case {
    const char* what;
    std::shared_ptr<BaseReq> request;
    // Null for the requests that carry their own content. For the show and launch rows it supplies
    // title, object type and media URL, while language or country comes from the request.
    std::shared_ptr<KTMediaInternalMessage> internal;
    ns::Dictionary expected;
  };
  // The position of a row matters: rows 1 to 6 are the media shares and are matched by index with
  // the types array below.
  const std::vector<Case> requests = {
      {"text share", textShare, nullptr,
       common("1020", "0", "1", {{"title", "hello"}, {"scene", "1"}, {"openID", "o1"}})},
      {"music", share(music), nullptr,
       common("1010", "0", "1",
              {{"mediaUrl", "m1"}, {"mediaLowBandUrl", "m2"}, {"mediaDataUrl", "m3"}, {"mediaLowBandDataUrl", "m4"}})},
      {"image", share(image), nullptr, common("1010", "0", "1", {{"fileData", payload}})},
      {"video", share(video), nullptr, common("1010", "0", "1", {{"mediaUrl", "v1"}, {"mediaLowBandUrl", "v2"}})},
      {"file", share(file), nullptr, common("1010", "0", "1", {{"fileExt", "pdf"}, {"fileData", payload}})},
      {"app data", share(extend), nullptr,
       common("1010", "0", "1", {{"mediaUrl", "app://x"}, {"extInfo", "info"}, {"fileData", payload}})},
      {"emoticon", share(emoticon), nullptr, common("1010", "0", "1", {{"fileData", payload}})},
      {"authorisation", auth, nullptr, common("1030", "0", "1", {{"scope", "snsapi_userinfo"}, {"state", "st"}})},
      {"get message", get, nullptr,
       common("2000", "0", "1", {{"openID", "o2"}, {"language", "zh"}, {"country", "CN"}})},
      {"show message", show, internal,
       common("1010", "0", "1",
              {{"title", "IT"}, {"objectType", "5"}, {"mediaUrl", "https://example.com/i"}, {"language", "en"}})},
      {"launch", launch, internal,
       common("2040", "0", "1",
              {{"title", "IT"}, {"objectType", "5"}, {"mediaUrl", "https://example.com/i"}, {"country", "US"}})},
  };
  // The object type expected for the request at the same index: music "3", image "2", video "4",
  // file "6", app data "7", emoticon "8". The text share at index 0 has none. A row inserted among
  // or before the media shares has to shift this array and the range check in the loop.
  const char* types[] = {nullptr, "3", "2", "4", "6", "7", "8"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& c = requests[i];
    ns::Dictionary expected = c.expected;
    if (i >= 1 && i <= 6) {
      // Adds the shared message entries here to save repeating them in six rows. They have no key
      // in common with the entries a row already lists.
      for (const auto& [key, value] : mediaKeys(types[i], {})) expected.insert(key, value);
    }
    AppCommunicateData message;
    ASSERT_TRUE(message.ReqToData(*c.request, c.internal)) << c.what;
    EXPECT_EQ(ns::Value(*message.propertList()), ns::Value(expected)) << c.what;
  }

  // Answers of the application: marked as returning, with the response's code as result,
  // and the account of the conversation they belong to.
  auto authResp = std::make_shared<SendAuthResp>();
  authResp->setErrCode(-2);
  authResp->setState("st");
  auto getText = std::make_shared<GetMessageFromKTResp>();
  getText->setBText(true);
  getText->setText("answer");
  // The same response class is written under two commands, depending on its content: "1020" for
  // text, which travels as the title, and "1010" for a media message.
  auto getMedia = std::make_shared<GetMessageFromKTResp>();
  getMedia->setMessage(media(video));
  auto sent = std::make_shared<SendMessageToKTResp>();
  sent->setErrCode(7);
  sent->setLang("en");
  auto created = std::make_shared<CreateChatRoomResp>();
  created->setExtMsg("room");
  auto joined = std::make_shared<JoinChatRoomResp>();
  joined->setExtMsg("joined");
  struct RespCase {
    const char* what;
    std::shared_ptr<BaseResp> response;
    ns::Dictionary expected;
  };
  // Starts from the entries of a video share, then drops the scene, since this message was never
  // part of a send request.
  ns::Dictionary videoKeys = mediaKeys("4", {{"mediaUrl", "v1"}, {"mediaLowBandUrl", "v2"}});
  videoKeys.remove("scene");
  ns::Dictionary mediaAnswer = common("1010", "1", "0", {});
  for (const auto& [key, value] : videoKeys) mediaAnswer.set(key, value);
  const std::vector<RespCase> responses = {
      {"authorisation", authResp, common("2030", "1", "-2", {{"state", "st"}})},
      {"text", getText, common("1020", "1", "0", {{"title", "answer"}})},
      {"media", getMedia, mediaAnswer},
      {"shown", std::make_shared<ShowMessageFromKTResp>(), common("1070", "1", "0", {})},
      {"sent", sent, common("2020", "1", "7", {{"language", "en"}})},
      {"chat room created", created, common("2050", "1", "0", {{"messageExt", "room"}})},
      {"chat room joined", joined, common("2060", "1", "0", {{"messageExt", "joined"}})},
  };
  for (const auto& c : responses) {
    AppCommunicateData message;
    // The account, the return mark and the result are set on the codec itself. They are expected
    // as "acct", "1" and, for the error code 7, "7". The requests above leave them unset and are
    // written with "0" as return mark and "1" as result.
    message.setConversationAccount("acct");
    message.setReturnFromApp(true);
    message.setResult(c.response->errCode());
    ASSERT_TRUE(message.RespToData(*c.response)) << c.what;
    ns::Dictionary expected = c.expected;
    // Added here for all rows, because the account comes from the codec and not from the response.
    expected.set("account", "acct");
    EXPECT_EQ(ns::Value(*message.propertList()), ns::Value(expected)) << c.what;
  }

  // Classes that travel as URL commands are not the codec's.
  AppCommunicateData message;
  EXPECT_FALSE(message.ReqToData(PayReq()));
  EXPECT_FALSE(message.ReqToData(OpenRankListReq()));
  EXPECT_FALSE(message.RespToData(PayResp()));
}

// Checks the version test first, then what it means for a file share: with version 6.1 the bytes
// are left out of the dictionary and have to be fetched from the codec.
TEST_F(AppCommunicateDataTest, BeforeSystem7TheFileDataTravelsBesideTheDictionary) {
  struct Case {
    const char* version;
    bool system7;
  };
  // Versions compare by number: "10.0.2" is later than 7 although it sorts before "7" as text. An
  // empty version counts as earlier than 7.
  for (const auto& c :
       std::vector<Case>{{"9.3", true}, {"10.0.2", true}, {"7", true}, {"6.9", false}, {"6.1.3", false}, {"", false}}) {
    device_.setProfileFact("systemVersion", c.version);
    EXPECT_EQ(KiteApiUtil::isiOS7plus(), c.system7) << c.version;
  }
  // The loop ended on the empty version, so the second half sets the one it needs.
  device_.setProfileFact("systemVersion", "6.1");
  auto file = KTFileObject::object();
  file->setFileExtension("txt");
  file->setFileData(ns::Data::fromString("contents"));
  auto request = pageShare();
  request->message()->setMediaObject(file);
  AppCommunicateData message;
  ASSERT_TRUE(message.ReqToData(*request));
  // Leaving the bytes out of the dictionary is no failure: ReqToData still succeeds, and a sender
  // has to pass on fileData() beside the dictionary.
  EXPECT_FALSE(message.propertList()->contains("fileData"));
  EXPECT_EQ(message.fileData(), ns::Data::fromString("contents"));
}

// A received message, its file data as the transport found it.
AppCommunicateData received(ns::Dictionary dictionary, std::optional<ns::Data> file = std::nullopt) {
  AppCommunicateData message(dictionary);
  message.setFileData(std::move(file));
  return message;
}

// The command selects the class. A command that stands for a request gives no response and the
// other way round, so 1010 yields nothing from DataToResp and 2010 nothing from DataToReq.
TEST_F(AppCommunicateDataTest, ReceivedMessagesBecomeWhatTheDelegateGets) {
  auto resp = [](ns::Dictionary d) { return received(std::move(d)).DataToResp(); };
  auto sent = std::dynamic_pointer_cast<SendMessageToKTResp>(
      resp({{"command", "2010"}, {"result", "-2"}, {"language", "zh"}, {"country", "CN"}, {"account", "a"}}));
  // The cast gives null for a response of another class too, so this checks the class and keeps
  // the lines below from using a null pointer.
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->errCode(), -2);
  EXPECT_EQ(sent->lang(), "zh");
  EXPECT_EQ(sent->country(), "CN");
  sent = std::dynamic_pointer_cast<SendMessageToKTResp>(resp({{"command", "2020"}, {"language", "zh"}}));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->errCode(), 0);  // no result: success
  // The dictionary does hold a language, but under command 2020 it is not taken over, unlike under
  // 2010 above.
  EXPECT_FALSE(sent->lang());
  auto auth = std::dynamic_pointer_cast<SendAuthResp>(resp({{"command", "2030"}, {"result", "-4"}, {"code", "c"}}));
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->errCode(), -4);
  EXPECT_FALSE(auth->code());  // the code comes only by the authorisation URL
  auto room = std::dynamic_pointer_cast<JoinChatRoomResp>(resp({{"command", "2060"}, {"messageExt", "x"}}));
  ASSERT_TRUE(room);
  EXPECT_EQ(room->extMsg(), "x");
  EXPECT_FALSE(resp({{"command", "1010"}}));

  auto show = std::dynamic_pointer_cast<ShowMessageFromKTReq>(
      received({{"command", "1010"}, {"objectType", "5"}, {"mediaUrl", "https://p"}, {"openID", "o"}}).DataToReq());
  ASSERT_TRUE(show);
  EXPECT_EQ(show->openID(), "o");
  // Object type "5" is rebuilt as a web page, whose URL comes from the mediaUrl entry.
  auto page = std::dynamic_pointer_cast<KTWebpageObject>(show->message()->mediaObject());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->webpageUrl(), "https://p");
  auto launch = std::dynamic_pointer_cast<LaunchFromKTReq>(
      received({{"command", "2040"}, {"messageExt", "e"}, {"messageAction", "a"}, {"title", "t"}}).DataToReq());
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->message()->messageExt(), "e");
  EXPECT_EQ(launch->message()->messageAction(), "a");
  // A launch takes the message's ext and action and leaves the title behind, although the
  // dictionary has one. No object type is needed here, while a show request without one is
  // refused.
  EXPECT_FALSE(launch->message()->title());
  EXPECT_TRUE(std::dynamic_pointer_cast<GetMessageFromKTReq>(received({{"command", "2000"}}).DataToReq()));
  EXPECT_FALSE(received({{"command", "2010"}}).DataToReq());
}

// A value of the wrong type is treated as if its key were absent. What follows depends on the key:
// without a usable command the whole dictionary is dropped, without a usable object type there is
// no media message, and any other field tried here just stays empty or at its default.
TEST_F(AppCommunicateDataTest, WronglyTypedValuesCountAsMissing) {
  struct Case {
    const char* what;
    ns::Dictionary dictionary;
    std::function<void(const AppCommunicateData&)> check;
  };
  const ns::Data data = ns::Data::fromString("x");
  const std::vector<Case> cases = {
      {"no command",
       {{"result", "5"}},
       [](const auto& m) {
         // The dictionary is not kept at all, so the result reads 0 in spite of the 5 it was
         // given.
         EXPECT_EQ(m.command(), 0u);
         EXPECT_FALSE(m.propertList());
         EXPECT_EQ(m.result(), 0);
       }},
      {"command as bytes",
       {{"command", data}, {"result", "-1"}},
       [](const auto& m) {
         // A command may be a numeric string or, as the next row shows, a number, but not bytes.
         // The same goes for the result, which falls back to 0 when it comes as bytes.
         EXPECT_FALSE(m.propertList());
         EXPECT_FALSE(m.DataToResp());
       }},
      {"command as a number",
       {{"command", 2020}, {"result", 3}},
       [](const auto& m) { EXPECT_EQ(m.DataToResp()->errCode(), 3); }},
      {"result as bytes",
       {{"command", "2020"}, {"result", data}},
       [](const auto& m) { EXPECT_EQ(m.DataToResp()->errCode(), 0); }},
      {"texts as other values",
       {{"command", "2010"},
        {"returnFromApp", 1},
        {"language", 5},
        {"account", ns::Value::array({"a"})},
        {"sdkver", data}},
       [](const auto& m) {
         // The text entries are stricter than command and result: a number is not converted for
         // them, so even a return mark of 1 reads as false.
         EXPECT_FALSE(m.returnFromApp());
         EXPECT_FALSE(m.lang());
         EXPECT_FALSE(m.conversationAccount());
         EXPECT_FALSE(m.sdkVer());
       }},
      {"no object type", {{"command", "1010"}, {"mediaUrl", "u"}}, [](const auto& m) { EXPECT_FALSE(m.DataToReq()); }},
      {"object type as bytes",
       {{"command", "1010"}, {"objectType", data}},
       [](const auto& m) { EXPECT_FALSE(m.mediaMessage()); }},
      {"unknown object type",
       {{"command", "1010"}, {"objectType", "9"}},
       [](const auto& m) { EXPECT_FALSE(m.mediaMessage()); }},
      {"message fields as other values",
       {{"command", "1010"}, {"objectType", "5"}, {"title", 1}, {"thumbData", "text"}, {"mediaUrl", ns::Dictionary()}},
       [](const auto& m) {
         auto message = m.mediaMessage();
         // This ASSERT returns from the lambda and not from the test, so the remaining rows still
         // run.
         ASSERT_TRUE(message);
         EXPECT_FALSE(message->title());
         EXPECT_FALSE(message->thumbData());
         // A URL of the wrong type does not cost the message its object: the page is still built,
         // just without its URL.
         EXPECT_FALSE(std::dynamic_pointer_cast<KTWebpageObject>(message->mediaObject())->webpageUrl());
       }},
      {"chat room extension as a number",
       {{"command", "2050"}, {"messageExt", 1}},
       [](const auto& m) { EXPECT_FALSE(std::dynamic_pointer_cast<CreateChatRoomResp>(m.DataToResp())->extMsg()); }},
  };
  for (const auto& c : cases) {
    // The checks inside the lambdas do not name their row, so the trace adds it to any failure.
    SCOPED_TRACE(c.what);
    // The temporary codec lives until the end of the full expression, so the reference passed to
    // the check stays valid while it runs.
    c.check(AppCommunicateData(c.dictionary));
  }
}

TEST_F(AppCommunicateDataTest, ReceivedMediaIsRebuiltByItsType) {
  // Returns just the media object. It dereferences mediaMessage() without a check, so it must be
  // called with a type the codec knows; an unknown one such as "9" gives no message.
  auto object = [](const char* type, std::optional<ns::Data> file, ns::Dictionary extra = {}) {
    ns::Dictionary d{{"command", "1010"}, {"objectType", type}};
    for (const auto& [key, value] : extra) d.set(key, value);
    return received(std::move(d), std::move(file)).mediaMessage()->mediaObject();
  };
  struct Place {
    const char* text;
    double lng, lat;
  };
  // A location travels in the file bytes as "longitude|latitude". Anything but two parts gives
  // -1000 for both values, as with "1|2|3" and "12.5". Two parts that are not numbers become 0, so
  // "east|north" reads as 0 and 0.
  for (const auto& c : std::vector<Place>{{"12.5|-3.25", 12.5, -3.25},
                                          {"1|2|3", -1000.0, -1000.0},
                                          {"12.5", -1000.0, -1000.0},
                                          {"east|north", 0, 0}}) {
    auto place = std::dynamic_pointer_cast<KTLocationObject>(object("14", ns::Data::fromString(c.text)));
    ASSERT_TRUE(place) << c.text;
    EXPECT_EQ(place->lng(), c.lng) << c.text;
    EXPECT_EQ(place->lat(), c.lat) << c.text;
  }
  // With no file bytes at all the longitude falls back to the same -1000 as with a malformed text.
  auto nowhere = std::dynamic_pointer_cast<KTLocationObject>(object("14", std::nullopt));
  EXPECT_EQ(nowhere->lng(), -1000.0);

  auto text = std::dynamic_pointer_cast<KTTextObject>(object("1", ns::Data::fromString("héllo")));
  EXPECT_EQ(text->contentText(), "héllo");
  text = std::dynamic_pointer_cast<KTTextObject>(object("1", ns::Data::fromString("\xff\xfe")));
  EXPECT_FALSE(text->contentText());  // no UTF-8

  // An app object is put together from both sources: URL and extInfo from the dictionary, the
  // content from the file bytes.
  auto extend = std::dynamic_pointer_cast<KTAppExtendObject>(
      object("7", ns::Data::fromString("f"), {{"mediaUrl", "app://x"}, {"extInfo", "i"}}));
  EXPECT_EQ(extend->url(), "app://x");
  EXPECT_EQ(extend->extInfo(), "i");
  EXPECT_EQ(extend->fileData(), ns::Data::fromString("f"));
  auto file = std::dynamic_pointer_cast<KTFileObject>(object("6", ns::Data::fromString("f"), {{"fileExt", "pdf"}}));
  EXPECT_EQ(file->fileExtension(), "pdf");

  // What the application writes reads back the same, for every class it can send.
  const ns::Data payload = ns::Data::fromString("payload");
  // Two of the four URLs are left unset, so the test can also see that an unset field comes back
  // missing and not empty.
  auto music = KTMusicObject::object();
  music->setMusicUrl("m1");
  music->setMusicLowBandDataUrl("m4");
  auto image = KTImageObject::object();
  image->setImageData(payload);
  auto emoticon = KTEmoticonObject::object();
  emoticon->setEmoticonData(payload);
  for (const auto& sent : std::vector<std::shared_ptr<KTMediaObject>>{music, image, emoticon}) {
    auto request = pageShare();
    request->message()->setMediaObject(sent);
    AppCommunicateData message;
    ASSERT_TRUE(message.ReqToData(*request));
    // The writer puts the bytes into the dictionary while the reader expects them separately, so
    // they are moved across here the way a transport would. Music has no bytes and passes none.
    // This needs a device version of 7 or later, since below that the bytes are not in the
    // dictionary.
    const ns::Data* file = (*message.propertList())["fileData"].getData();
    auto back = received(*message.propertList(), file ? std::optional(*file) : std::nullopt).mediaMessage();
    ASSERT_TRUE(back);
    // The title was set by pageShare(), so this shows that the message around the object survives
    // the trip too.
    EXPECT_EQ(back->title(), "title");
    if (auto m = std::dynamic_pointer_cast<KTMusicObject>(back->mediaObject())) {
      EXPECT_EQ(m->musicUrl(), "m1");
      EXPECT_EQ(m->musicLowBandDataUrl(), "m4");
      EXPECT_FALSE(m->musicDataUrl());
    } else if (auto i = std::dynamic_pointer_cast<KTImageObject>(back->mediaObject())) {
      EXPECT_EQ(i->imageData(), payload);
    } else {
      auto e = std::dynamic_pointer_cast<KTEmoticonObject>(back->mediaObject());
      // The last branch takes whatever is neither music nor image, so the class has to be checked
      // here.
      ASSERT_TRUE(e);
      EXPECT_EQ(e->emoticonData(), payload);
    }
  }
}

// These readers apply the limits of the writing side to received data and return nothing when one
// is exceeded, where DataToReq and DataToResp are tested above for the choice of class.
TEST_F(AppCommunicateDataTest, TheFurtherReadersCheckTheLimitsOfWhatTheyRead) {
  // An authorisation request needs command 1030 and a scope; the state may be missing but not
  // exceed 1024 units. The four lines break one condition at a time.
  EXPECT_TRUE(received({{"command", "1030"}, {"scope", "s"}}).authRequest());
  EXPECT_FALSE(received({{"command", "1030"}, {"state", "s"}}).authRequest());
  EXPECT_FALSE(received({{"command", "1030"}, {"scope", "s"}, {"state", units(1025)}}).authRequest());
  EXPECT_FALSE(received({{"command", "1020"}, {"scope", "s"}}).authRequest());
  // The response reader asks for no scope, so the dictionary refused as a request two lines of
  // checks earlier is accepted here.
  EXPECT_EQ(received({{"command", "1030"}, {"state", "s"}}).authResp()->state(), "s");
  EXPECT_FALSE(received({{"command", "1030"}, {"state", units(1025)}}).authResp());
  // The text of a text message is stored under the title key, yet it has the text limit of 10240
  // and not the title limit of 512.
  EXPECT_EQ(received({{"command", "1020"}, {"title", units(10240)}}).textMessage(), units(10240));
  EXPECT_FALSE(received({{"command", "1020"}, {"title", units(10241)}}).textMessage());

  const ns::Dictionary page{{"command", "1010"}, {"objectType", "5"}, {"mediaUrl", "u"}};
  auto internal = received(page).mediaInternalMessage();
  ASSERT_TRUE(internal);
  EXPECT_EQ(internal->objectType(), 5u);
  EXPECT_EQ(internal->mediaUrl(), "u");
  // Works on a copy, so the title is the one difference from the page that was just accepted.
  ns::Dictionary longTitle = page;
  longTitle.set("title", units(513));
  EXPECT_FALSE(received(longTitle).mediaInternalMessage());
  EXPECT_FALSE(received({{"command", "1010"}, {"objectType", "5"}}).mediaInternalMessage());  // nothing carried
  // File bytes count as content, so no URL is needed: 3 bytes are enough, and the next line goes
  // one byte past 10 MiB. The bytes are not checked for being an image.
  EXPECT_TRUE(received({{"command", "1010"}, {"objectType", "2"}}, bytes(3)).mediaInternalMessage());
  EXPECT_FALSE(received({{"command", "1010"}, {"objectType", "2"}}, bytes(10485761)).mediaInternalMessage());
}

}  // namespace
