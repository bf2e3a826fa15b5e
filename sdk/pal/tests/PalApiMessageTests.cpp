/*
 * Checks the message and object classes and, above all, what is left of them after an archive. An
 * archived PalApiMessage holds its object as bytes that are themselves an archive, whose root is a
 * PalApiObjectCoderImpl wrapper, so reading takes two steps that can fail separately. fieldsOf()
 * flattens an object into a dictionary, which lets one table compare a sent object with the one
 * read back. ForgedRecord writes archives with chosen class names and keys for the version and
 * error cases. The last tests cover the dictionary form of PalApiCommonContentObject and the
 * version check of PalApiAdItem.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PalTestSupport.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "pal/PalApiAdItem.h"
#include "pal/PalApiMessage.h"
#include "pal/PalApiObjectCoderImpl.h"

namespace {
// These three helpers turn an absent value into a null ns::Value, so a field that is absent does
// not compare equal to one that is empty.
ns::Value text(const PalOptionalText& t) { return t ? ns::Value(*t) : ns::Value(); }
ns::Value data(const PalOptionalData& d) { return d ? ns::Value(*d) : ns::Value(); }
ns::Value link(const PalOptionalURL& u) { return u ? ns::Value(u->absoluteString()) : ns::Value(); }

// Everything a reader can observe of an object, for comparing objects of any class.
ns::Dictionary fieldsOf(const PalApiObject& object) {
  // The class name is part of the comparison: a pay object that comes back as a plain PalApiObject
  // must not pass for the same thing.
  ns::Dictionary f{{"class", object.className()},
                   {"title", text(object.title())},
                   {"description", text(object.descriptionText())},
                   {"cflag", object.cflag()}};
  // The casts are separate tests and not an else chain, so that an object adds the fields of each
  // listed class it derives from. A new field has to be added here as well; until then the archive
  // test cannot notice that it was lost or changed.
  if (auto* o = dynamic_cast<const PalApiTextObject*>(&object)) f.set("text", text(o->text()));
  if (auto* o = dynamic_cast<const PalApiExtendObject*>(&object)) {
    f.set("data", data(o->data()));
    f.set("previewImageData", data(o->previewImageData()));
    f.set("imageDataArray", ns::Value::arrayOf(o->imageDataArray()));
  }
  if (auto* o = dynamic_cast<const PalApiGroupTribeImageObject*>(&object)) {
    f.set("bid", text(o->bid()));
    f.set("bname", text(o->bname()));
  }
  if (auto* o = dynamic_cast<const PalApiFileObject*>(&object)) f.set("fileName", text(o->fileName()));
  if (auto* o = dynamic_cast<const PalApiImageArrayForPalSpaceObject*>(&object)) {
    f.set("imageDataArray", ns::Value::arrayOf(o->imageDataArray()));
  }
  if (auto* o = dynamic_cast<const PalApiVideoForPalSpaceObject*>(&object)) f.set("assetURL", text(o->assetURL()));
  if (auto* o = dynamic_cast<const PalApiWebImageObject*>(&object)) {
    f.set("previewImageURL", link(o->previewImageURL()));
  }
  if (auto* o = dynamic_cast<const PalApiURLObject*>(&object)) {
    f.set("url", link(o->url()));
    f.set("previewImageData", data(o->previewImageData()));
    f.set("targetContentType", o->targetContentType());
    f.set("previewImageURL", link(o->previewImageURL()));
  }
  if (auto* o = dynamic_cast<const PalApiFlashURLObject*>(&object)) f.set("flashURL", link(o->flashURL()));
  if (auto* o = dynamic_cast<const PalApiResultObject*>(&object)) {
    f.set("error", text(o->error()));
    f.set("errorDescription", text(o->errorDescription()));
    f.set("extendInfo", text(o->extendInfo()));
  }
  if (auto* o = dynamic_cast<const PalApiPayObject*>(&object)) {
    f.set("OrderNo", text(o->OrderNo()));
    f.set("AppInfo", text(o->AppInfo()));
  }
  if (auto* o = dynamic_cast<const PalApiCommonContentObject*>(&object)) f.set("dictionary", o->toDictionary());
  if (auto* o = dynamic_cast<const PalApiWPAObject*>(&object)) f.set("uin", text(o->uin()));
  if (auto* o = dynamic_cast<const PalApiAddFriendObject*>(&object)) {
    f.set("openID", text(o->openID()));
    f.set("subID", text(o->subID()));
    f.set("remark", text(o->remark()));
  }
  if (auto* o = dynamic_cast<const PalApiGameConsortiumBindingGroupObject*>(&object)) {
    f.set("signature", text(o->signature()));
    f.set("unionid", text(o->unionid()));
    f.set("zoneID", text(o->zoneID()));
    f.set("appDisplayName", text(o->appDisplayName()));
  }
  if (auto* o = dynamic_cast<const PalApiGroupChatObject*>(&object)) f.set("groupID", text(o->groupID()));
  return f;
}

// Fills the fields common to all objects and returns the pointer with its own type, so that calls
// can be nested and setters of the class stay available.
template <class T>
std::shared_ptr<T> titled(std::shared_ptr<T> object) {
  object->setTitle("标题 title");
  object->setDescriptionText("描述 description");
  // asRead() does not set this flag, so the table expects it to be lost in the archive.
  object->setCflag(PalApiObjectCflagDataLine);
  return object;
}

// What survives an archive: the row's class and fields, with title and description.
template <class T>
std::shared_ptr<T> asRead(std::shared_ptr<T> object) {
  object->setTitle("标题 title");
  object->setDescriptionText("描述 description");
  return object;
}

// Uses EXPECT because the ASSERT macros need a function that returns void. Failures therefore come
// back as a null pointer, which callers must check before they use the message.
std::shared_ptr<PalApiMessage> roundTrip(const PalApiMessage& message) {
  auto archive = PalApiMessage::archivedMessage(message);
  EXPECT_TRUE(archive);
  if (!archive) return nullptr;
  ns::Error error;
  auto read = PalApiMessage::unarchivedMessage(*archive, &error);
  EXPECT_TRUE(read) << error.description();
  return read;
}

TEST(PalApiMessage, ConstructorsMakeTheirOwnClass) {
  // Without a type argument a message gets type 5.
  EXPECT_EQ(PalApiMessage::messageWithObject(PalApiTextObject::objectWithText("t"))->type(), 5u);
  EXPECT_EQ(PalApiMessage::messageWithObject(nullptr, 7)->type(), 7u);
  // The factories share names such as objectWithData and objectWithURL across classes. These
  // checks make sure that each call builds the class it was named on and not a base class.
  auto image = PalApiImageObject::objectWithData(bytes("img"), bytes("pre"), "t", "d");
  EXPECT_EQ(image->className(), "PalApiImageObject");
  EXPECT_EQ(PalApiFileObject::objectWithData(bytes("f"), {}, {}, {})->className(), "PalApiFileObject");
  EXPECT_EQ(PalApiExtendObject::objectWithData(bytes("f"), {}, {}, {})->className(), "PalApiExtendObject");
  // Both ways to give a preview, as bytes or as an address, must set the same content type: 3 for
  // news. Audio has 1, video 2 and a plain link 0.
  EXPECT_EQ(PalApiNewsObject::objectWithURL(url("http://a/n"), "t", "d", bytes("p"))->targetContentType(), 3);
  EXPECT_EQ(PalApiNewsObject::objectWithURL(url("http://a/n"), "t", "d", url("http://a/p.png"))->targetContentType(),
            3);
  EXPECT_EQ(PalApiAudioObject::objectWithURL(url("http://a/m"), "t", "d", bytes("p"))->targetContentType(), 1);
  EXPECT_EQ(PalApiVideoObject::objectWithURL(url("http://a/v"), "t", "d", bytes("p"))->targetContentType(), 2);
  EXPECT_EQ(PalApiURLObject::objectWithURL(url("http://a/"))->targetContentType(), 0);
  auto game = PalApiGameConsortiumBindingGroupObject::objectWithGameConsortium("sig", "u", "z", "App");
  EXPECT_EQ(game->signature(), "sig");
  EXPECT_EQ(PalApiAddFriendObject::objecWithOpenID("open")->openID(), "open");
}

TEST(PalApiMessage, EveryObjectClassThroughAnArchive) {
  // Sets a stream address on audio and video. Their expected objects have none, so the row shows
  // that it does not survive the archive.
  auto flash = [](auto object) {
    object->setFlashURL(url("http://a/stream"));
    return object;
  };
  // Comes back as a PalApiImageObject with its bytes and preview; bid and bname are lost with the
  // class.
  auto groupTribe = titled(PalApiGroupTribeImageObject::objectWithData(bytes("img"), bytes("pre"), {}, {}));
  groupTribe->setBid("42");
  groupTribe->setBname("tribe");
  // Comes back as a PalApiExtendObject, which has no place for the file name.
  auto file = titled(PalApiFileObject::objectWithData(bytes("file"), bytes("pre"), {}, {}));
  file->setFileName("a.pdf");
  auto result = titled(std::make_shared<PalApiResultObject>());
  result->setError("-4");
  result->setErrorDescription("cancelled");
  // The expected result object leaves this out: error and errorDescription survive, extendInfo
  // does not.
  result->setExtendInfo("extend");
  auto friendObject = titled(PalApiAddFriendObject::objecWithOpenID("open"));
  friendObject->setRemark("hello");
  // The same list goes into two rows: the PalSpace object keeps it, while the extend object is
  // expected back without it.
  const std::vector<ns::Data> images = {bytes("one"), bytes("two")};

  // "read" is what arrives, not a copy of "sent". Web image, pay, common content, chat, add
  // friend, game group and group chat objects come back as a plain PalApiObject with only title
  // and description.
  const struct {
    const char* name;
    std::shared_ptr<PalApiObject> sent;
    std::shared_ptr<PalApiObject> read;
  } cases[] = {
      {"text", titled(PalApiTextObject::objectWithText("正文")), asRead(PalApiTextObject::objectWithText("正文"))},
      {"extend", titled(PalApiExtendObject::objectWithData(bytes("d"), bytes("p"), {}, {}, images)),
       asRead(PalApiExtendObject::objectWithData(bytes("d"), bytes("p"), {}, {}))},
      {"image", titled(PalApiImageObject::objectWithData(bytes("d"), bytes("p"), {}, {})),
       asRead(PalApiImageObject::objectWithData(bytes("d"), bytes("p"), {}, {}))},
      {"group tribe image as an image", groupTribe,
       asRead(PalApiImageObject::objectWithData(bytes("img"), bytes("pre"), {}, {}))},
      {"file as an extend object", file,
       asRead(PalApiExtendObject::objectWithData(bytes("file"), bytes("pre"), {}, {}))},
      {"PalSpace images", titled(PalApiImageArrayForPalSpaceObject::objectWithimageDataArray(images, {})),
       [&] {
         // Built with a title alone and without asRead(), because the description set on the sent
         // object is expected to be lost. The PalSpace video row does the same.
         auto o = PalApiImageArrayForPalSpaceObject::objectWithimageDataArray(images, "标题 title");
         return o;
       }()},
      {"PalSpace video", titled(PalApiVideoForPalSpaceObject::objectWithAssetURL("assets-library://v", {})),
       PalApiVideoForPalSpaceObject::objectWithAssetURL("assets-library://v", "标题 title")},
      {"link", titled(PalApiURLObject::objectWithURL(url("http://a/l"), {}, {}, bytes("p"), 0)),
       asRead(PalApiURLObject::objectWithURL(url("http://a/l"), {}, {}, bytes("p"), 0))},
      {"news loses its preview image URL",
       titled(PalApiNewsObject::objectWithURL(url("http://a/n"), {}, {}, url("http://a/p.png"))),
       asRead(PalApiNewsObject::objectWithURL(url("http://a/n"), {}, {}, PalOptionalData()))},
      {"audio", flash(titled(PalApiAudioObject::objectWithURL(url("http://a/m"), {}, {}, bytes("p")))),
       asRead(PalApiAudioObject::objectWithURL(url("http://a/m"), {}, {}, bytes("p")))},
      {"video", flash(titled(PalApiVideoObject::objectWithURL(url("http://a/v"), {}, {}, bytes("p")))),
       asRead(PalApiVideoObject::objectWithURL(url("http://a/v"), {}, {}, bytes("p")))},
      {"result", result,
       [] {
         // Built in steps because error and errorDescription have setters and no factory argument
         // here.
         auto o = asRead(std::make_shared<PalApiResultObject>());
         o->setError("-4");
         o->setErrorDescription("cancelled");
         return o;
       }()},
      {"web image", titled(PalApiWebImageObject::objectWithPreviewImageURL(url("http://a/i.png"), {}, {})),
       asRead(std::make_shared<PalApiObject>())},
      {"pay", titled(PalApiPayObject::objectWithOrderNo("order", "info")), asRead(std::make_shared<PalApiObject>())},
      {"common content",
       titled(PalApiCommonContentObject::objectWithLayoutType(2, {"t"}, {bytes("pic")}, bytes("pre"))),
       asRead(std::make_shared<PalApiObject>())},
      {"chat", titled(PalApiWPAObject::objectWithUin("10001")), asRead(std::make_shared<PalApiObject>())},
      {"add friend", friendObject, asRead(std::make_shared<PalApiObject>())},
      {"game group", titled(PalApiGameConsortiumBindingGroupObject::objectWithGameConsortium("s", "u", "z", "A")),
       asRead(std::make_shared<PalApiObject>())},
      {"group chat", titled(PalApiGroupChatObject::objectWithGroup("20002")), asRead(std::make_shared<PalApiObject>())},
      {"plain object", titled(std::make_shared<PalApiObject>()), asRead(std::make_shared<PalApiObject>())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent with a type other than the default 5, so that the 7 checked below must come from the
    // archive.
    auto read = roundTrip(*PalApiMessage::messageWithObject(c.sent, PalApiMessageTypeSendMessageToPalSpaceRequest));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->type(), 7u);
    ASSERT_TRUE(read->object());
    EXPECT_EQ(ns::Value(fieldsOf(*read->object())), ns::Value(fieldsOf(*c.read)));
  }

  // Without an object, and with empty fields.
  auto empty = roundTrip(PalApiMessage(nullptr, 6));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->type(), 6u);
  EXPECT_FALSE(empty->object());
  // No field is set here, and the absent text must come back absent and not as an empty string.
  auto bare = roundTrip(*PalApiMessage::messageWithObject(std::make_shared<PalApiTextObject>()));
  ASSERT_TRUE(bare && bare->object());
  EXPECT_EQ(ns::Value(fieldsOf(*bare->object())), ns::Value(fieldsOf(PalApiTextObject())));
}

// Writes what another application might: a class name of the SDK with keys of its choosing.
class ForgedRecord : public ns::Object, public ns::Coding {
public:
  ForgedRecord(std::string name, std::function<void(ns::KeyedArchiver&)> write)
      : name_(std::move(name)), write_(std::move(write)) {}
  // The archive stores the record under this name, so a reader takes it for the real class and
  // looks for that class's keys.
  std::string className() const override { return name_; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override { write_(coder); }

private:
  std::string name_;
  std::function<void(ns::KeyedArchiver&)> write_;
};

// The record exists only while it is being archived; callers get the finished bytes.
ns::Data forged(std::string name, std::function<void(ns::KeyedArchiver&)> write) {
  return *ns::KeyedArchiver::archivedData(ns::Value(std::make_shared<ForgedRecord>(std::move(name), std::move(write))));
}

// The wrapper keeps the class name of the object under "objectType" and the object's fields next
// to it, all in one record.
ns::Data forgedObject(std::function<void(ns::KeyedArchiver&)> write) {
  return forged("PalApiObjectCoderImpl", std::move(write));
}

// Builds the outer archive around the bytes of an inner one. The type is fixed at 5, so a test can
// tell a type that was read from one left at 0.
ns::Data forgedMessage(int apiVersion, const ns::Data& object) {
  return forged("PalApiMessage", [=](ns::KeyedArchiver& coder) {
    coder.encodeInt32(apiVersion, "ApiVersion");
    coder.encodeInt64(5, "type");
    // Stored as data and not as a nested object: the inner archive is opened by its own reader,
    // with its own list of permitted classes.
    coder.encodeObject(ns::Value(object), "object");
  });
}

TEST(PalApiMessage, ArchivesOfOtherApplications) {
  // Only the kind, the version and the text are written. Keys that are left out, such as the
  // title, do not make the archive unreadable.
  const ns::Data text = forgedObject([](ns::KeyedArchiver& coder) {
    coder.encodeObject(ns::Value("PalApiTextObject"), "objectType");
    coder.encodeInt32(1, "ApiVersion");
    coder.encodeObject(ns::Value("hi"), "text");
  });
  auto read = PalApiMessage::unarchivedMessage(forgedMessage(1, text));
  ASSERT_TRUE(read && read->object());
  EXPECT_EQ(std::dynamic_pointer_cast<PalApiTextObject>(read->object())->text(), "hi");

  // An "ApiVersion" of 0 leaves the message empty.
  auto old = PalApiMessage::unarchivedMessage(forgedMessage(0, text));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->type(), 0u);
  EXPECT_FALSE(old->object());

  // The same for the object: its class, but none of its fields.
  const ns::Data oldObject = forgedObject([](ns::KeyedArchiver& coder) {
    coder.encodeObject(ns::Value("PalApiTextObject"), "objectType");
    coder.encodeInt32(0, "ApiVersion");
    coder.encodeObject(ns::Value("hi"), "text");
  });
  // The outer version is 1 this time, so the message is read in full and only the inner version
  // check applies.
  read = PalApiMessage::unarchivedMessage(forgedMessage(1, oldObject));
  ASSERT_TRUE(read && read->object());
  EXPECT_EQ(read->object()->className(), "PalApiTextObject");
  EXPECT_FALSE(std::dynamic_pointer_cast<PalApiTextObject>(read->object())->text());

  // A kind the table does not name gives no object.
  const ns::Data unknown = forgedObject([](ns::KeyedArchiver& coder) {
    coder.encodeObject(ns::Value("PalApiFileObject"), "objectType");
    coder.encodeInt32(1, "ApiVersion");
  });
  read = PalApiMessage::unarchivedMessage(forgedMessage(1, unknown));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->type(), 5u);
  EXPECT_FALSE(read->object());
}

TEST(PalApiMessage, DamagedArchivesFailWithAnError) {
  // Text stands where the image bytes belong. The inner archive is well formed, so it is the kind
  // of the value that has to be refused.
  const ns::Data wrongKind = forgedObject([](ns::KeyedArchiver& coder) {
    coder.encodeObject(ns::Value("PalApiImageObject"), "objectType");
    coder.encodeInt32(1, "ApiVersion");
    coder.encodeObject(ns::Value("not bytes"), "data");
  });
  // A number stands under "url", which cannot become an address.
  const ns::Data wrongURL = forgedObject([](ns::KeyedArchiver& coder) {
    coder.encodeObject(ns::Value("PalApiNewsObject"), "objectType");
    coder.encodeInt32(1, "ApiVersion");
    coder.encodeObject(ns::Value(7), "url");
  });
  // Some rows damage the outer archive and some the inner one. An error in the inner archive must
  // make the whole message fail and not yield a message without an object.
  const struct {
    const char* name;
    ns::Data archive;
  } cases[] = {
      {"no archive", ns::Data()},
      {"not an archive", bytes("bplist00 but not really")},
      {"a field of the wrong kind", forgedMessage(1, wrongKind)},
      {"a link that is no URL", forgedMessage(1, wrongURL)},
      {"object bytes that are no archive", forgedMessage(1, bytes("junk"))},
      {"another class at the root", *ns::KeyedArchiver::archivedData(ns::Value(std::make_shared<PalApiAdItem>()))},
      {"a class no reader of messages expects", forged("NSSomethingElse", [](ns::KeyedArchiver&) {})},
      {"a plain value at the root", *ns::KeyedArchiver::archivedData(ns::Value("PalApiMessage"))},
      // The message reader allows no wrapper at the root, and the wrapper reader no message.
      {"a wrapper at the root", *PalApiObjectCoderImpl::archivedObject(PalApiTextObject::objectWithText("t"))},
  };
  for (const auto& c : cases) {
    // A new error for each row, so that a code left over from the row before cannot satisfy the
    // checks.
    ns::Error error;
    EXPECT_FALSE(PalApiMessage::unarchivedMessage(c.archive, &error)) << c.name;
    // Callers see the same domain and code whatever the damage was, so they need to handle only
    // one error.
    EXPECT_EQ(error.domain(), ns::CocoaErrorDomain) << c.name;
    EXPECT_EQ(error.code(), ns::CoderReadCorruptError) << c.name;
  }
  // The other direction: a valid message archive, given to the reader of wrappers, is refused
  // because of the class at its root.
  auto message = *PalApiMessage::archivedMessage(*PalApiMessage::messageWithObject(nullptr));
  EXPECT_FALSE(PalApiObjectCoderImpl::unarchivedWrapper(message));
}

TEST(PalApiCommonContentObject, DictionaryForm) {
  auto object = PalApiCommonContentObject::objectWithLayoutType(3, {"a", "b"}, {bytes("p")}, bytes("preview"));
  const ns::Dictionary dictionary = object->toDictionary();
  EXPECT_EQ(dictionary["layoutType"], ns::Value(3));
  // This key is spelled with a capital D, unlike the previewimagedata of the large-data record.
  EXPECT_EQ(dictionary["previewimageData"], ns::Value(bytes("preview")));
  // The dictionary made from the object must be enough to build it again; equal dictionaries on
  // both sides show that no field was dropped.
  auto back = PalApiCommonContentObject::objectWithDictionary(ns::Value(dictionary));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->toDictionary(), dictionary);

  // One of the two arrays is enough and may be empty, but a dictionary with neither makes no
  // object. A value of the wrong kind refuses the whole dictionary and is not skipped, with one
  // exception: layoutType may also be text.
  const struct {
    const char* name;
    ns::Value dictionary;
    bool made;
  } cases[] = {
      {"neither array", ns::Value::dictionary({{"layoutType", 1}}), false},
      {"texts only", ns::Value::dictionary({{"textArray", ns::Value::array({"t"})}}), true},
      {"pictures only", ns::Value::dictionary({{"pictureArray", ns::Value::array({bytes("p")})}}), true},
      {"layout as text", ns::Value::dictionary({{"textArray", ns::Value::array()}, {"layoutType", "2"}}), true},
      {"texts that are not texts", ns::Value::dictionary({{"textArray", ns::Value::array({1})}}), false},
      {"pictures that are not data", ns::Value::dictionary({{"pictureArray", "p"}}), false},
      {"preview that is not data", ns::Value::dictionary({{"textArray", ns::Value::array()}, {"previewimageData", 1}}),
       false},
      {"not a dictionary", ns::Value("textArray"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PalApiCommonContentObject::objectWithDictionary(c.dictionary) != nullptr, c.made) << c.name;
  }
  // Index 3 is the "layout as text" row, whose "2" must be read as the number 2. A row inserted
  // before it would shift the index.
  EXPECT_EQ(PalApiCommonContentObject::objectWithDictionary(cases[3].dictionary)->layoutType(), 2u);
}

TEST(PalApiAdItem, ReadsOnlyVersionOne) {
  PalApiAdItem::archivedClassNames();
  auto item = std::make_shared<PalApiAdItem>();
  item->setTitle("ad");
  item->setDescriptionText("desc");
  item->setImageData(bytes("img"));
  item->setTarget(url("https://example.com/ad"));
  // Archived without a wrapper: the item is the root object, so the list of class names passed to
  // the reader must include its own.
  auto archive = ns::KeyedArchiver::archivedData(ns::Value(item));
  ASSERT_TRUE(archive);
  auto read =
      ns::KeyedUnarchiver::unarchivedObject(*archive, PalApiAdItem::archivedClassNames())->getObject<PalApiAdItem>();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->title(), "ad");
  EXPECT_EQ(read->descriptionText(), "desc");
  EXPECT_EQ(read->imageData(), bytes("img"));
  EXPECT_EQ(read->target()->absoluteString(), "https://example.com/ad");

  // The versions on either side of 1. The record has the name and the title key of a real item, so
  // only the version can be the reason that the title is not read.
  for (int version : {0, 2}) {
    const ns::Data other = forged("PalApiAdItem", [version](ns::KeyedArchiver& coder) {
      coder.encodeInt32(version, "version");
      coder.encodeObject(ns::Value("ad"), "title");
    });
    auto skipped =
        ns::KeyedUnarchiver::unarchivedObject(other, PalApiAdItem::archivedClassNames())->getObject<PalApiAdItem>();
    // An unknown version is no error: the item is created, but its title stays unset.
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(skipped->title()) << version;
  }
}

}  // namespace
