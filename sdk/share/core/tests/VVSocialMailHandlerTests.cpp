/*
 * Drives the mail and text message share handler from a platform click to the delegate's result.
 * The fixture registers the handler and installs fake composers, and a tap runs the platform's
 * click handler and then drains the main run loop. The handler turns the content and the
 * per-platform records into a message, the composer answers with a number, and the tests compare
 * the message, the response code and the logged calls. The last test swaps the fake for the
 * desktop composers and reads the files they write. Registry entry and composers are process-wide,
 * so the fixture puts them back afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ShareCoreTestSupport.h"
#include "cg/ImageContext.h"
#include "device/Device.h"
#include "ns/RunLoop.h"
#include "share/core/VVSocialClassRegistry.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialData.h"
#include "share/core/VVSocialExtConfig.h"
#include "share/core/VVSocialMailHandler.h"
#include "share/core/VVSocialSnsData.h"
#include "share/core/VVSocialSnsHandler.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "testkit/TempDevice.h"
#include "testkit/share/ShareCoreFakes.h"
#include "ui/Alert.h"
#include "ui/Image.h"
#include "ui/Window.h"

namespace {

using Registry = VVSocialClassRegistry<VVSocialSnsHandlerDelegate>;

// Composers that answer with a set result and keep what they were given.
class FakeComposers : public VVSocialComposers {
public:
  bool canSendMail() override { return mail; }
  bool canSendText() override { return text; }
  bool canSendAttachments() override { return attachments; }
  // Stores the message before calling done, which runs inside this call. Whatever the handler does
  // on completion therefore already sees the mail recorded, and no window or user input is needed.
  void composeMail(const VVSocialMailMessage& message, const std::string& plain, MailCompletion done) override {
    mails.push_back(message);
    plainTexts.push_back(plain);
    done(result, std::nullopt);
  }
  void composeMessage(const VVSocialTextMessage& message, MessageCompletion done) override {
    messages.push_back(message);
    done(result);
  }
  // The answers are read afresh on each query, so a test can flip one between two taps and the
  // next tap sees it.
  bool mail = true, text = true, attachments = true;
  // The number's meaning depends on which composer returns it: 2 ends a mail share with code 200,
  // but an sms share with code 2. The default 0 counts as a cancel for both.
  int result = 0;
  std::vector<VVSocialMailMessage> mails;
  std::vector<std::string> plainTexts;
  std::vector<VVSocialTextMessage> messages;
};

// Looks at one directory level only, so files in the outbox's "sms" folder are not counted as
// mails. The extension includes its dot. If the directory can't be opened, the error code overload
// gives an empty list instead of throwing, and the caller's size check reports it.
std::vector<std::string> filesIn(const std::string& directory, const std::string& extension) {
  std::vector<std::string> out;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    if (entry.path().extension() == extension) out.push_back(entry.path().string());
  }
  return out;
}

// The real handler, under the share SDK's fakes, with a content object of its own.
class MailHandlerTest : public ::testing::Test {
protected:
  MailHandlerTest() {
    // Has to happen before the first tap, as tests reach the handler through the registered
    // platform and not by calling it directly.
    Registry::registerClass("VVSocialMailHandler", handler);
    data->setExtConfig(config);
    data->setShareText(std::string("the content's text"));
    service->setSocialUIDelegate(delegate);
    window->makeKeyAndVisible();
    VVSocialComposers::setSharedInstance(composers);
  }
  ~MailHandlerTest() override {
    // An alert without that button would otherwise keep this loop spinning.
    while (ui::visibleAlert()) {
      // Closing one alert may reveal another, hence the loop. A failed tap leaves the alert up, so
      // the loop must be left by hand. ADD_FAILURE is used because the ASSERT macros return from
      // the function, which a destructor doesn't allow.
      if (!ui::tapAlertButton("好")) {
        ADD_FAILURE() << "an alert without the button 好 is left up";
        break;
      }
    }
    // Null brings back the desktop composers, which the outbox test relies on too.
    VVSocialComposers::setSharedInstance(nullptr);
    Registry::registerClass("VVSocialMailHandler", nullptr);
    window->setHidden(true);
  }
  // A failed ASSERT here returns from this helper only, not from the calling test, so callers
  // check the number of results or messages themselves.
  void tap(const std::string& name) {
    const auto platform = VVSocialSnsPlatformManager::sharedInstance().registeredPlatform(name);
    ASSERT_TRUE(platform && platform->snsClickHandler());
    platform->snsClickHandler()(nullptr, service, false);
    // Work queued on the main loop by the click must finish first, or the checks after the tap
    // could run before the result arrives.
    ASSERT_TRUE(ns::RunLoop::main().runUntilIdle());
  }

  testkit::TempDevice device;
  share_test::ScopedShareParts parts;
  std::shared_ptr<VVSocialMailHandler> handler = VVSocialMailHandler::shareInstance();
  std::shared_ptr<FakeComposers> composers = std::make_shared<FakeComposers>();
  std::shared_ptr<VVSocialExtConfig> config = std::make_shared<VVSocialExtConfig>();
  std::shared_ptr<VVSocialData> data = std::make_shared<VVSocialData>("mail-item");
  // Members are built in declaration order, so data must stay above service, which takes it as an
  // argument.
  std::shared_ptr<VVSocialControllerService> service = VVSocialControllerService::create(data);
  std::shared_ptr<ResultsDelegate> delegate = std::make_shared<ResultsDelegate>();
  std::shared_ptr<ui::Window> window = std::make_shared<ui::Window>(ui::Rect(0, 0, 320, 480));
};

TEST_F(MailHandlerTest, RecordsForMailAndMessages) {
  struct Case {
    const char* name;
    std::int32_t type;
    const char* display;
  };
  for (const Case& c : {Case{"email", 17, "邮件"}, Case{"sms", 18, "短信"}}) {
    const auto platform = handler->getEmailSmsPlatform(c.name);
    ASSERT_TRUE(platform);
    EXPECT_EQ(platform->shareToType(), c.type);
    EXPECT_EQ(platform->displayName(), c.display);
  }
  // An unknown name still gives a record that carries the name but has no display name, rather
  // than null.
  const auto bare = handler->getEmailSmsPlatform("other");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->platformName(), "other");
  EXPECT_FALSE(bare->displayName());
  EXPECT_EQ(parts.hub->getSocialSnsHandler("sms"), handler);
}

TEST_F(MailHandlerTest, EveryComposerOutcomeReachesTheDelegate) {
  struct Case {
    const char* platform;
    int result;
    std::int32_t code;
    std::optional<std::string> message;
    bool recorded;
  };
  // Cancel becomes 5052 with a message and sent becomes 200; other results pass through as the
  // code. For example, a failed mail gives 3 and a failed text message gives 2. Only a sent share
  // is posted to the server log.
  const Case cases[] = {
      {"email", 0, 5052, "user cancel the operation", false},
      {"email", 1, 1, std::nullopt, false},  // a saved draft
      {"email", 2, 200, std::nullopt, true},
      {"email", 3, 3, std::nullopt, false},
      {"sms", 0, 5052, "user cancel the operation", false},
      {"sms", 1, 200, std::nullopt, true},
      {"sms", 2, 2, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + std::to_string(c.result));
    // Results and log gather across taps, so both are emptied to make the counts below belong to
    // one case.
    delegate->results.clear();
    parts.log->clear();
    composers->result = c.result;
    tap(c.platform);
    ASSERT_EQ(delegate->results.size(), 1u);
    const auto& response = delegate->results.front();
    EXPECT_EQ(response->responseCode(), c.code);
    EXPECT_EQ(response->message(), c.message);
    EXPECT_TRUE(response->data()[c.platform].isString());
    EXPECT_EQ(parts.calls("postSNSWithTypes").size(), c.recorded ? 1u : 0u);
    if (c.recorded) {
      EXPECT_EQ(parts.calls("postSNSWithTypes").front(),
                std::string("postSNSWithTypes ") + c.platform + " the content's text - - 3");
    }
  }
}

TEST_F(MailHandlerTest, TheMailTakesTheRecordsSubjectTextAndPicture) {
  // A picture as an address goes into the body and nothing is attached.
  auto resource = VVSocialUrlResource::initWithSnsResourceType(VVSocialUrlResourceTypeImage,
                                                               std::string("http://img.example/a.jpg?x=1&y=2"));
  data->setUrlResource(resource);
  config->setTitle(std::string("默认标题"));
  composers->result = 2;
  tap("email");
  ASSERT_EQ(composers->mails.size(), 1u);
  EXPECT_EQ(composers->mails[0].subject, "默认标题");
  // The address is escaped for the HTML attribute, so & becomes &amp;, while the plain text
  // variant below keeps it raw after a line break.
  EXPECT_EQ(composers->mails[0].htmlBody, "the content's text<br><img src='http://img.example/a.jpg?x=1&amp;y=2'>");
  EXPECT_FALSE(composers->mails[0].attachment);
  EXPECT_EQ(composers->plainTexts[0], "the content's text\nhttp://img.example/a.jpg?x=1&y=2");

  // The record's own picture (bytes) wins over the content's address and is attached as the
  // JPEG it is; its own title and text win too.
  config->emailData()->title = std::string("看这个");
  config->emailData()->setShareText(std::string("邮件的文字"));
  const ns::Data jpeg = jpegBytes();
  config->emailData()->setShareImage(jpeg);
  tap("email");
  ASSERT_EQ(composers->mails.size(), 2u);
  const auto& mail = composers->mails[1];
  EXPECT_EQ(mail.subject, "看这个");
  EXPECT_EQ(mail.htmlBody, "邮件的文字");
  ASSERT_TRUE(mail.attachment);
  EXPECT_EQ(mail.attachment->fileName, "Image.jpg");
  EXPECT_EQ(mail.attachment->mimeType, "image/jpeg");
  EXPECT_EQ(mail.attachment->bytes.toString(), jpeg.toString());
  // The handler holds on to the text of the latest share, which is why the next test checks that
  // it gets cleared.
  EXPECT_EQ(handler->shareText(), std::optional<std::string>("邮件的文字"));

  // Neither title: "分享给你".
  config->emailData()->title.reset();
  config->setTitle(std::nullopt);
  tap("email");
  EXPECT_EQ(composers->mails.back().subject, "分享给你");
}

TEST_F(MailHandlerTest, AMessageWithOnlyAPictureKeepsNoEarlierText) {
  composers->result = 1;
  tap("sms");
  ASSERT_EQ(composers->messages.size(), 1u);
  EXPECT_EQ(composers->messages[0].body, "the content's text");
  EXPECT_FALSE(composers->messages[0].attachment);

  // A record with a picture but no text doesn't fall back to the content's text. The body must be
  // empty, and the text kept from the first tap must be gone.
  config->smsData()->setShareImage(jpegBytes());
  tap("sms");
  ASSERT_EQ(composers->messages.size(), 2u);
  EXPECT_EQ(composers->messages[1].body, "");
  ASSERT_TRUE(composers->messages[1].attachment);
  EXPECT_EQ(composers->messages[1].attachment->fileName, "picture.jpg");
  EXPECT_EQ(composers->messages[1].attachment->mimeType, "image/jpeg");
  EXPECT_FALSE(handler->shareText());

  // Without attachments only the text goes.
  composers->attachments = false;
  // The picture set earlier is still in the record, so its absence below comes from the
  // attachments answer alone.
  config->smsData()->setShareText(std::string("短信"));
  tap("sms");
  EXPECT_EQ(composers->messages[2].body, "短信");
  EXPECT_FALSE(composers->messages[2].attachment);
}

TEST_F(MailHandlerTest, UnavailableComposersAlertAndStillEndTheShare) {
  struct Case {
    const char* platform;
    const char* title;
    std::int32_t code;
  };
  composers->mail = false;
  composers->text = false;
  // The codes equal those of a failed compose. The fake's result is still 0, which would have
  // given 5052, so they can't have come from a composer.
  for (const Case& c : {Case{"email", "邮件功能未开启", 3}, Case{"sms", "短信功能未开启", 2}}) {
    SCOPED_TRACE(c.platform);
    delegate->results.clear();
    tap(c.platform);
    const auto alert = ui::visibleAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title, c.title);
    EXPECT_TRUE(ui::tapAlertButton("好"));
    ASSERT_EQ(delegate->results.size(), 1u);
    EXPECT_EQ(delegate->results[0]->responseCode(), c.code);
  }
  EXPECT_TRUE(composers->mails.empty());
  EXPECT_TRUE(composers->messages.empty());
  EXPECT_FALSE(handler->getEditEmailController(service));
}

// The desktop's composers without a mail program: the mail is a standard .eml in the
// device's outbox, the message one in its "sms" folder; both count as sent.
TEST_F(MailHandlerTest, WithoutAMailProgramTheDesktopWritesToTheOutbox) {
  VVSocialComposers::setSharedInstance(nullptr);
  ::setenv("APP_MAIL_PROGRAM", "no-such-mail-program-here", 1);
  // A precondition: were a program found, the mail could go to it instead of the outbox.
  ASSERT_FALSE(VVSocialDesktopComposers::mailProgram());
  config->emailData()->title = std::string("周末照片");
  const ns::Data jpeg = jpegBytes();
  config->emailData()->setShareImage(jpeg);
  tap("email");
  tap("sms");
  ::unsetenv("APP_MAIL_PROGRAM");

  ASSERT_EQ(delegate->results.size(), 2u);
  EXPECT_EQ(delegate->results[0]->responseCode(), 200);
  EXPECT_EQ(delegate->results[1]->responseCode(), 200);
  const std::string outbox = device.device()->rootPath() + "/outbox";
  EXPECT_EQ(VVSocialDesktopComposers::outboxPath(), outbox);
  const auto mails = filesIn(outbox, ".eml");
  ASSERT_EQ(mails.size(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat(mails[0].c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string eml = readFile(mails[0]);
  // A header holds ASCII only, so the title travels as a base64 encoded word. Its four characters
  // take three UTF-8 bytes each, and 12 bytes give 16 base64 characters without padding.
  EXPECT_NE(eml.find("Subject: =?UTF-8?B?5ZGo5pyr54Wn54mH?="), std::string::npos) << eml.substr(0, 200);
  EXPECT_NE(eml.find("Content-Type: image/jpeg; name=\"Image.jpg\""), std::string::npos);
  // MIME folds base64 into short lines, so line breaks are removed to find the picture as one
  // unbroken string. This comes after the header checks because it joins the header lines as well.
  std::erase(eml, '\r');
  std::erase(eml, '\n');
  EXPECT_NE(eml.find(jpeg.base64EncodedString()), std::string::npos) << "the picture, byte for byte";
  const auto messages = filesIn(outbox + "/sms", ".eml");
  ASSERT_EQ(messages.size(), 1u);
  const std::string message = readFile(messages[0]);
  EXPECT_NE(message.find("Content-Type: text/html; charset=UTF-8"), std::string::npos);
}

}  // namespace
