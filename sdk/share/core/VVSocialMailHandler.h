#pragma once

// The handler of "email" and "sms", which share through the device's mail and message
// composers. On this desktop the mail composer hands the mail (text, picture attached) to
// the desktop's mail program through xdg-email when one is set up, and keeps a standard
// .eml copy in the device's outbox (<device root>/outbox) either way, saying where on the
// standard error; the message composer writes the message to <device root>/outbox/sms.
// Each outcome reaches the share's UI delegate; a sent share is recorded.
//
// The composers are a seam (VVSocialComposers): tests put their own in place.
//
// One instance, built in: the hub finds it for "email" and "sms" unless a class is registered
// under "VVSocialMailHandler" in its place.
// Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ns/Error.h"
#include "share/core/VVSocialMailMessage.h"
#include "share/core/VVSocialSnsHandlerDelegate.h"
#include "share/core/VVSocialSnsPlatform.h"

class VVSocialControllerService;

// A message for the message composer: the text and the picture to attach.
struct VVSocialTextMessage {
  std::string body;
  std::optional<VVSocialMailMessage::Attachment> attachment;
};

// The device's composers. Mail results: 0 cancelled, 1 saved, 2 sent, 3 failed; message
// results: 0 cancelled, 1 sent, 2 failed. Completions run on the main thread.
class VVSocialComposers {
public:
  using MailCompletion = std::function<void(int result, const std::optional<ns::Error>& error)>;
  using MessageCompletion = std::function<void(int result)>;

  virtual ~VVSocialComposers() = default;
  // The desktop's, unless others were put in place.
  static std::shared_ptr<VVSocialComposers> sharedInstance();
  // Null brings back the desktop's.
  static void setSharedInstance(std::shared_ptr<VVSocialComposers> composers);

  virtual bool canSendMail() = 0;
  virtual bool canSendText() = 0;
  virtual bool canSendAttachments() = 0;
  // `plainText` is the body for mail programs that take no HTML.
  virtual void composeMail(const VVSocialMailMessage& mail, const std::string& plainText,
                           MailCompletion completion) = 0;
  virtual void composeMessage(const VVSocialTextMessage& message, MessageCompletion completion) = 0;
};

// The desktop's composers: the outbox, and xdg-email ($APP_MAIL_PROGRAM names another
// program taking its arguments) when a mail program is set up.
class VVSocialDesktopComposers : public VVSocialComposers {
public:
  // The outbox of the current device.
  static std::string outboxPath();
  // The program to hand mail to, or none: $APP_MAIL_PROGRAM when set, else xdg-email when
  // the desktop has a handler for mailto: addresses.
  static std::optional<std::string> mailProgram();

  bool canSendMail() override { return true; }
  bool canSendText() override { return true; }
  bool canSendAttachments() override { return true; }
  void composeMail(const VVSocialMailMessage& mail, const std::string& plainText, MailCompletion completion) override;
  void composeMessage(const VVSocialTextMessage& message, MessageCompletion completion) override;
};

class VVSocialMailHandler : public VVSocialSnsHandlerDelegate {
public:
  static std::shared_ptr<VVSocialMailHandler> shareInstance();

  // The "email" or "sms" platform record; for another name a bare record with that name.
  VVSocialSnsPlatformPtr getEmailSmsPlatform(const std::string& platformName);

  void clickHandlerWithSnsName(const std::string& platformName, const ui::ViewControllerPtr& controller,
                               const std::shared_ptr<VVSocialControllerService>& controllerService) override;

  // The filled mail, or none when mail cannot be sent. `plainText` (optional) gets the body
  // as plain text.
  std::optional<VVSocialMailMessage> getEditEmailController(
      const std::shared_ptr<VVSocialControllerService>& controllerService, std::string* plainText = nullptr);
  // The filled message, or none when texts cannot be sent. A picture that is an address is
  // fetched first: the completion gets the message on the main thread.
  void getEditSMSController(const std::shared_ptr<VVSocialControllerService>& controllerService,
                            std::function<void(std::optional<VVSocialTextMessage>)> completion);

  void mailComposeControllerDidFinish(int result, const std::optional<ns::Error>& error);
  void messageComposeViewControllerDidFinish(int result);

  const std::optional<std::string>& shareText() const { return shareText_; }

private:
  void finish(const std::string& platformName, const VVSocialMailMessage::Outcome& outcome,
              const std::optional<ns::Error>& error);

  std::shared_ptr<VVSocialControllerService> socialControllerService_;
  std::optional<std::string> shareText_;
};
