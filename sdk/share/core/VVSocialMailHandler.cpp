/*
 * Shares a text, link or picture by mail or text message and reports each outcome to the share
 * hub. The handler builds a message from the share's data, passes it to the installed composers
 * and gets a numeric result back through a completion. The desktop composers write the message to
 * an outbox directory first and, for mail, then start a mail program. The service and text of the
 * running share sit in the handler's fields from the building step until finish reads them, so one
 * share at a time is tracked. The composers' slot and the handler's instance are checked to be
 * used on the main thread.
 */
#include "share/core/VVSocialMailHandler.h"

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/VVSocialUtils.h"
#include "device/Device.h"
#include "dispatch/MainThreadChecker.h"
#include "ns/ConsoleLog.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialData.h"
#include "share/core/VVSocialExtConfig.h"
#include "share/core/VVSocialPartSlot.h"
#include "share/core/VVSocialPictureLoad.h"
#include "share/core/VVSocialSnsData.h"
#include "share/core/VVSocialSnsHandler.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "share/core/VVSocialSnsPlatformNames.h"
#include "ui/Alert.h"
#include "ui/Image.h"

namespace {

constexpr double kJPEGQuality = 0.9;
// Mail and text messages use separate scales: 2 means sent for a mail but failed for a text
// message. A code must therefore go to the outcome function of its own kind, mailOutcome or
// messageOutcome.
constexpr int kMailSent = 2;
constexpr int kMailFailed = 3;
constexpr int kMessageSent = 1;
constexpr int kMessageFailed = 2;

std::string text(const std::string& key, const std::string& fallback) {
  return VVSocialUtils::localizedString(key, fallback);
}

// An image object as JPEG; raw bytes as they are.
std::optional<ns::Data> pictureBytes(const ns::Value& image) {
  // Bytes are tried first so that an encoded picture isn't compressed again. A null value, or an
  // object that is no image, gives none.
  if (const ns::Data* bytes = image.getData()) return *bytes;
  if (const auto picture = image.getObject<ui::Image>()) return ui::imageJPEGRepresentation(picture, kJPEGQuality);
  return std::nullopt;
}

bool isImageAddress(const VVSocialUrlResourcePtr& resource) {
  return resource && resource->resourceType() == VVSocialUrlResourceTypeImage && resource->url() &&
         !resource->url()->empty();
}

// The share's own configuration wins; without one the default data's is used. The result can still
// be null, so callers check it.
VVSocialExtConfigPtr extConfigOf(const VVSocialDataPtr& data) {
  if (data && data->extConfig()) return data->extConfig();
  const auto fallback = VVSocialData::defaultData();
  return fallback ? fallback->extConfig() : nullptr;
}

// The delegate is an empty weak pointer, so nothing here learns when the alert is dismissed;
// callers finish the share without waiting for it.
void showAlert(const std::string& titleKey, const std::string& title, const std::string& messageKey,
               const std::string& message) {
  std::make_shared<ui::AlertView>(text(titleKey, title), text(messageKey, message),
                                  std::weak_ptr<ui::AlertViewDelegate>(), text("button_ok", "好"),
                                  std::vector<std::string>())
      ->show();
}

// Writes the bytes beside the outbox's messages, owner-only; the path, or none.
std::optional<std::string> writeAttachment(const std::string& messagePath,
                                           const VVSocialMailMessage::Attachment& part) {
  // The message's extension is dropped and the part's name appended, which ties the two files
  // together: "out/m1.eml" with "p.png" gives "out/m1-p.png".
  const std::string path = std::filesystem::path(messagePath).replace_extension().string() + "-" + part.fileName;
  gchar* contents = const_cast<gchar*>(reinterpret_cast<const gchar*>(part.bytes.bytes()));
  GError* error = nullptr;
  // The consistent flag makes GLib write a temporary file and rename it, so a reader never sees a
  // half-written attachment under this name.
  if (!g_file_set_contents_full(path.c_str(), contents, static_cast<gssize>(part.bytes.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
    ns::logLine(std::string("share: cannot keep the attachment: ") + (error ? error->message : "?"));
    g_clear_error(&error);
    return std::nullopt;
  }
  return path;
}

// The slot is allocated once and never freed, so it stays usable while other static objects are
// destroyed at exit.
std::shared_ptr<VVSocialComposers>& installedComposers() {
  static auto* slot = new std::shared_ptr<VVSocialComposers>();
  return *slot;
}

}  // namespace

// --- Composers ---

std::shared_ptr<VVSocialComposers> VVSocialComposers::sharedInstance() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto& slot = installedComposers();
  // The desktop composers are created on first use only, so others installed earlier are kept.
  // Installing null brings the desktop ones back at the next call.
  if (!slot) slot = std::make_shared<VVSocialDesktopComposers>();
  return slot;
}

void VVSocialComposers::setSharedInstance(std::shared_ptr<VVSocialComposers> composers) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  installedComposers() = std::move(composers);
}

std::string VVSocialDesktopComposers::outboxPath() { return device::Device::current()->rootPath() + "/outbox"; }

std::optional<std::string> VVSocialDesktopComposers::mailProgram() {
  // A non-empty setting decides alone: if that program isn't found the answer is none, with no
  // fall back to xdg-email. An empty variable counts as unset.
  if (const char* configured = std::getenv("APP_MAIL_PROGRAM"); configured && *configured) {
    gchar* found = g_find_program_in_path(configured);
    if (!found) return std::nullopt;
    std::string program = found;
    g_free(found);
    return program;
  }
  gchar* program = g_find_program_in_path("xdg-email");
  gchar* query = g_find_program_in_path("xdg-mime");
  std::optional<std::string> out;
  if (program && query) {
    // xdg-email falls back to a browser when nothing takes mailto: addresses.
    gchar* argv[] = {query, const_cast<gchar*>("query"), const_cast<gchar*>("default"),
                     const_cast<gchar*>("x-scheme-handler/mailto"), nullptr};
    gchar* answer = nullptr;
    gint status = 0;
    // This blocks until xdg-mime exits. Success needs a clean exit and some text left after
    // stripping, so an answer of just a newline means no mail program. The strip works in place,
    // so answer is still the pointer to free.
    if (g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &answer, nullptr, &status,
                     nullptr) &&
        g_spawn_check_wait_status(status, nullptr) && answer && *g_strstrip(answer))
      out = std::string(program);
    g_free(answer);
  }
  g_free(program);
  g_free(query);
  return out;
}

// The outbox copy comes first and decides the result: a failed write is the one case reported as
// failed. Once the mail is stored it counts as sent, even if no program is found or it can't be
// started. The completion runs before this method returns.
void VVSocialDesktopComposers::composeMail(const VVSocialMailMessage& mail, const std::string& plainText,
                                           MailCompletion completion) {
  ns::Error error;
  const auto path = mail.writeToOutbox(outboxPath(), &error);
  if (!path) {
    ns::logLine("share: the mail could not be written to the outbox: " + error.localizedDescription());
    if (completion) completion(kMailFailed, error);
    return;
  }
  const auto program = mailProgram();
  if (!program) {
    ns::logLine("share: no mail program on this desktop; the mail is in " + *path);
    if (completion) completion(kMailSent, std::nullopt);
    return;
  }
  // The program gets the plain text, not the HTML body, and no recipient. A program named in
  // APP_MAIL_PROGRAM is given these same xdg-email options, so it has to understand them.
  std::vector<std::string> args = {*program, "--utf8", "--subject", mail.subject, "--body", plainText};
  if (mail.attachment) {
    // An attachment that can't be written is left out and the mail still goes to the program.
    if (const auto attached = writeAttachment(*path, *mail.attachment)) {
      args.push_back("--attach");
      args.push_back(*attached);
    }
  }
  // argv borrows the strings inside args, so args must not grow or change between here and the
  // spawn. The closing null marks the end of the list for GLib.
  std::vector<gchar*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  GError* spawnError = nullptr;
  // The call returns once the program has started, so success says nothing about what the user
  // then does with the mail.
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &spawnError)) {
    const std::string reason = spawnError ? spawnError->message : "?";
    g_clear_error(&spawnError);
    ns::logLine("share: cannot start " + *program + " (" + reason + "); the mail is in " + *path);
    if (completion) completion(kMailSent, std::nullopt);
    return;
  }
  ns::logLine("share: the mail went to " + *program + "; a copy is in " + *path);
  if (completion) completion(kMailSent, std::nullopt);
}

// Stores the message in the mail format under "sms" in the outbox and starts no program; being
// stored counts as sent. The body is escaped because the field it goes into holds HTML.
void VVSocialDesktopComposers::composeMessage(const VVSocialTextMessage& message, MessageCompletion completion) {
  VVSocialMailMessage stored;
  stored.htmlBody = VVSocialMailMessage::escapeHTML(message.body);
  stored.attachment = message.attachment;
  ns::Error error;
  const auto path = stored.writeToOutbox(outboxPath() + "/sms", &error);
  if (!path) {
    ns::logLine("share: the message could not be written to the outbox: " + error.localizedDescription());
    if (completion) completion(kMessageFailed);
    return;
  }
  ns::logLine("share: the message is in " + *path);
  if (completion) completion(kMessageSent);
}

// --- Handler ---

std::shared_ptr<VVSocialMailHandler> VVSocialMailHandler::shareInstance() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  static auto* instance = new std::shared_ptr<VVSocialMailHandler>(std::make_shared<VVSocialMailHandler>());
  return *instance;
}

VVSocialSnsPlatformPtr VVSocialMailHandler::getEmailSmsPlatform(const std::string& platformName) {
  return VVSocialSnsPlatformManager::makeSnsPlatform(platformName);
}

// Call this on the shared instance: the building steps store the service and text in this object,
// while the composers' completions go to shareInstance().
void VVSocialMailHandler::clickHandlerWithSnsName(const std::string& platformName, const ui::ViewControllerPtr&,
                                                  const std::shared_ptr<VVSocialControllerService>& controllerService) {
  if (platformName != VVShareToEmail && platformName != VVShareToSms) return;
  const auto hub = VVSocialSnsHandler::shareInstance();
  // The hub hears of the click before the composers are asked, so a share that can't be composed
  // is announced too.
  hub->handleClickHandler(controllerService, platformName);
  const auto composers = VVSocialComposers::sharedInstance();
  const auto self = shareInstance();
  if (platformName == VVShareToEmail) {
    if (!composers->canSendMail()) {
      showAlert("share_email_no_osSupport", "邮件功能未开启", "share_email_no_osSupport_message",
                "U您当前的邮件服务处于未启用状态，请先前往系统设置中配置邮件服务后，再进行分享");
      // The share still ends with a result.
      socialControllerService_ = controllerService;
      // Cleared so that finish can't see the text of an earlier share.
      shareText_.reset();
      finish(platformName, VVSocialMailMessage::mailOutcome(kMailFailed), std::nullopt);
      return;
    }
    std::string plain;
    const auto mail = getEditEmailController(controllerService, &plain);
    if (!mail) return;
    // The completion may run inside composeMail, as it does with the desktop composers, so nothing
    // after this call may rely on the share's fields.
    composers->composeMail(*mail, plain, [self](int result, const std::optional<ns::Error>& error) {
      self->mailComposeControllerDidFinish(result, error);
    });
    return;
  }
  if (!composers->canSendText()) {
    showAlert("share_sms_no_osSupport", "短信功能未开启", "share_sms_no_osSupport_message", "您当前的设备不能发送短信");
    socialControllerService_ = controllerService;
    shareText_.reset();
    finish(platformName, VVSocialMailMessage::messageOutcome(kMessageFailed), std::nullopt);
    return;
  }
  // The message may arrive later, after a picture has loaded. Capturing the composers keeps them
  // alive until then, even if others are installed meanwhile.
  getEditSMSController(controllerService, [self, composers](std::optional<VVSocialTextMessage> message) {
    if (!message) return;
    composers->composeMessage(*message, [self](int result) { self->messageComposeViewControllerDidFinish(result); });
  });
}

// Besides returning the mail, this stores the service and text that finish will report, so it has
// to run before the mail is composed.
std::optional<VVSocialMailMessage> VVSocialMailHandler::getEditEmailController(
    const std::shared_ptr<VVSocialControllerService>& controllerService, std::string* plainText) {
  if (!VVSocialComposers::sharedInstance()->canSendMail()) return std::nullopt;
  socialControllerService_ = controllerService;
  // The default data stands in only when there is no service. A service without data leaves this
  // null, hence the checks below.
  const auto data = controllerService ? controllerService->socialData() : VVSocialData::defaultData();
  const auto config = extConfigOf(data);
  const auto record = config ? config->emailData() : nullptr;

  VVSocialUrlResourcePtr resource;
  // The mail record's own resource comes first, unless its type is the default one. The general
  // resource is used only if the record has no picture, since an address would otherwise displace
  // that picture further down.
  if (record && record->urlResource() && record->urlResource()->resourceType() != VVSocialUrlResourceTypeDefault)
    resource = record->urlResource();
  else if (!(record && !record->shareImage().isNull()) && data)
    resource = data->urlResource();
  // A text that is present but empty still wins over the general one, because only its presence is
  // tested.
  shareText_ = record && record->shareText() ? record->shareText() : data ? data->shareText() : std::nullopt;
  const ns::Value image = record && !record->shareImage().isNull() ? record->shareImage()
                          : data                                   ? data->shareImage()
                                                                   : ns::Value();
  VVSocialMailMessage mail;
  if (record && record->title)
    mail.subject = *record->title;
  else if (config && config->title())
    mail.subject = *config->title();
  else
    mail.subject = "分享给你";

  std::optional<std::string> pictureAddress;
  // An image address goes into the HTML body and nothing is attached. Without one the picture's
  // bytes become the attachment, and empty bytes are dropped.
  if (isImageAddress(resource)) {
    pictureAddress = resource->url();
  } else if (const auto bytes = pictureBytes(image); bytes && !bytes->empty()) {
    mail.attachment = VVSocialMailMessage::attachmentFor(*bytes);
  }
  mail.htmlBody = VVSocialMailMessage::htmlBodyFor(shareText_, pictureAddress);
  // The plain form carries the address on a line of its own: text "Hi" gives "Hi", a line break
  // and the address, while an empty text gives the address alone.
  if (plainText) {
    *plainText = shareText_.value_or("");
    if (pictureAddress) *plainText += (plainText->empty() ? "" : "\n") + *pictureAddress;
  }
  return mail;
}

// Each path ends in the completion, if there is one: at once in the simple cases, after the
// picture load otherwise. The service and text are stored before any load starts.
void VVSocialMailHandler::getEditSMSController(const std::shared_ptr<VVSocialControllerService>& controllerService,
                                               std::function<void(std::optional<VVSocialTextMessage>)> completion) {
  const auto composers = VVSocialComposers::sharedInstance();
  if (!composers->canSendText()) {
    if (completion) completion(std::nullopt);
    return;
  }
  const auto data = controllerService ? controllerService->socialData() : VVSocialData::defaultData();
  const auto config = extConfigOf(data);
  const auto record = config ? config->smsData() : nullptr;

  // A record that holds only a picture sends the picture alone, never an earlier share's text.
  const bool pictureOnly = record && !record->shareImage().isNull() &&
                           (!record->urlResource() || record->urlResource()->resourceType() == 0);
  // The record's text comes first, then the general text unless the record is picture-only. In the
  // remaining cases the field is cleared, as it may still hold the last share's text.
  if (record && record->shareText())
    shareText_ = record->shareText();
  else if (!pictureOnly && data)
    shareText_ = data->shareText();
  else
    shareText_.reset();
  const ns::Value image = record && !record->shareImage().isNull() ? record->shareImage()
                          : data                                   ? data->shareImage()
                                                                   : ns::Value();
  VVSocialUrlResourcePtr resource;
  if (record && isImageAddress(record->urlResource()))
    resource = record->urlResource();
  else if (data && isImageAddress(data->urlResource()))
    resource = data->urlResource();
  socialControllerService_ = controllerService;

  VVSocialTextMessage message;
  message.body = shareText_.value_or("");
  // Composers that take no attachments get the body alone, which also avoids a pointless picture
  // load.
  if (!composers->canSendAttachments()) {
    if (completion) completion(std::move(message));
    return;
  }
  const auto attach = [](VVSocialTextMessage& out, const std::optional<ns::Data>& bytes) {
    if (!bytes || bytes->empty()) return;
    auto part = VVSocialMailMessage::attachmentFor(*bytes);
    // The attachment is renamed but keeps everything from the first dot on: "image.jpg" becomes
    // "picture.jpg", and a name without a dot becomes just "picture".
    const auto dot = part.fileName.find('.');
    part.fileName = "picture" + (dot == std::string::npos ? std::string() : part.fileName.substr(dot));
    out.attachment = std::move(part);
  };
  if (!resource) {
    attach(message, pictureBytes(image));
    if (completion) completion(std::move(message));
    return;
  }
  // The picture at the address replaces the image; one that cannot be had leaves the image.
  VVSocialLoadPicture(*resource->url(), [message = std::move(message), image, attach,
                                         completion = std::move(completion)](const ui::ImagePtr& picture) mutable {
    // A loaded picture is encoded again as JPEG, whatever format it had at the address.
    attach(message, picture ? ui::imageJPEGRepresentation(picture, kJPEGQuality) : pictureBytes(image));
    // The captured message is moved out here, which is why the lambda is mutable and good for one
    // call.
    if (completion) completion(std::move(message));
  });
}

void VVSocialMailHandler::mailComposeControllerDidFinish(int result, const std::optional<ns::Error>& error) {
  finish(VVShareToEmail, VVSocialMailMessage::mailOutcome(result), error);
}

void VVSocialMailHandler::messageComposeViewControllerDidFinish(int result) {
  finish(VVShareToSms, VVSocialMailMessage::messageOutcome(result), std::nullopt);
}

// Both kinds of share end here, whether composed or turned down beforehand. The outcome decides if
// the share is recorded with the hub; the delegate is told in either case.
void VVSocialMailHandler::finish(const std::string& platformName, const VVSocialMailMessage::Outcome& outcome,
                                 const std::optional<ns::Error>& error) {
  // The service leaves the field before the hub is called, so a new share started from within the
  // delegate can store its own without losing it. The local copy keeps the old service alive until
  // the delegate has been told.
  const auto service = std::move(socialControllerService_);
  socialControllerService_.reset();
  try {
    const auto hub = VVSocialSnsHandler::shareInstance();
    if (outcome.recordShare) hub->postOpWithText(shareText_, platformName);
    // Without a service the hub gets a null delegate along with the outcome. A standard exception
    // thrown by the hub or the delegate is logged below and doesn't reach the composer.
    hub->handleUIDelegate(service ? service->socialUIDelegate() : nullptr, platformName, outcome.code, outcome.message,
                          error, ns::Value());
  } catch (const std::exception&) {
    VVSocialUtils::outLog(platformName == VVShareToEmail ? "email handle delegate error!"
                                                         : "sms handle delegate error!");
  }
}
