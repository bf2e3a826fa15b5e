/*
 * Checks the Kite message model without sending anything: what new requests, responses and
 * location objects hold before a setter runs, how a media message lets go of one media object for
 * another, and how an image becomes thumbnail bytes.
 */
#include <gtest/gtest.h>

#include "kite/BaseReq.h"
#include "kite/BaseResp.h"
#include "kite/KTMediaMessage.h"
#include "kite/tests/KiteFixtures.h"

namespace {

TEST(KTMessageModel, NewRecordsAreEmptyExceptALocationsUnknownPlace) {
  SendMessageToKTReq send;
  EXPECT_FALSE(send.bText());  // unless changed: a media message to a chat session
  EXPECT_EQ(send.scene(), 0);
  EXPECT_FALSE(send.text());
  EXPECT_FALSE(send.message());
  EXPECT_FALSE(send.openID());

  SendAuthResp auth;
  EXPECT_EQ(auth.errCode(), 0);
  EXPECT_FALSE(auth.code());
  EXPECT_FALSE(auth.errStr());

  EXPECT_FALSE(KTMediaMessage::message()->mediaObject());
  auto place = KTLocationObject::object();
  EXPECT_EQ(place->lng(), -1000.0);
  EXPECT_EQ(place->lat(), -1000.0);
}

TEST(KTMessageModel, ASecondMediaObjectReplacesTheFirst) {
  auto message = KTMediaMessage::message();
  auto first = KTImageObject::object();
  message->setMediaObject(first);
  message->setMediaObject(KTWebpageObject::object());
  // One owner left means the message dropped its reference to the image object; had it kept both,
  // the count would be 2.
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_TRUE(std::dynamic_pointer_cast<KTWebpageObject>(message->mediaObject()));
}

TEST(KTMessageModel, AThumbnailImageIsStoredAsJPEGAtQualityPointSix) {
  auto message = KTMediaMessage::message();
  const ns::Data earlier = ns::Data::fromString("earlier");
  message->setThumbData(earlier);
  // A null image leaves the earlier bytes in place instead of clearing them.
  message->setThumbImage(nullptr);
  EXPECT_EQ(message->thumbData(), earlier);

  auto image = kitetest::picture();
  message->setThumbImage(image);
  ASSERT_TRUE(message->thumbData());
  EXPECT_EQ(*message->thumbData(), *ui::imageJPEGRepresentation(image, 0.6));
  // A second quality must give other bytes, or the match with 0.6 would prove little.
  EXPECT_NE(*message->thumbData(), *ui::imageJPEGRepresentation(image, 0.9));
  auto back = ui::Image::imageWithData(*message->thumbData());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->CGImage()->width(), 4u);
}

}  // namespace
