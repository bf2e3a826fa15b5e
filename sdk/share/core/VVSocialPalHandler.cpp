/*
 * Turns a tap on "pal" or "palspace" into one Pal API object and hands the app's answer, or a
 * login's outcome, back to whoever asked. A share runs from the click closures through
 * clickHandlerWithSnsName to handlePalSendObject, in some cases after an asynchronous picture load
 * or link exchange, and ends in onResp and deliver. A login runs from loginWithController through
 * the session callbacks to finishLogin. Both paths share snsName_ and orbisPal_, so set-up has to
 * come first and the latest tap or login decides which platform an answer is reported for.
 */
#include "share/core/VVSocialPalHandler.h"

#include <charconv>
#include <exception>

#include "ns/ConsoleLog.h"
#include "ns/Format.h"
#include "ns/StringUtils.h"
#include "pal/PalApiInterface.h"
#include "pal/PalBaseReq.h"
#include "pal/PalWebViewKit.h"
#include "share/core/VODReplyValues.h"
#include "share/core/VVSocialAccountManager.h"
#include "share/core/VVSocialClassRegistry.h"
#include "share/core/VVSocialConfig.h"
#include "share/core/VVSocialConfigInternal.h"
#include "share/core/VVSocialData.h"
#include "share/core/VVSocialDataService.h"
#include "share/core/VVSocialExtConfig.h"
#include "share/core/VVSocialScreens.h"
#include "share/core/VVSocialSnsHandler.h"
#include "share/core/VVSocialSnsPlatformInternal.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "share/core/VVSocialSnsPlatformNames.h"
#include "share/core/VVSocialToast.h"
#include "share/core/VVSocialUtils.h"
#include "ui/Alert.h"
#include "ui/Image.h"

namespace {

using Registry = VVSocialClassRegistry<VVSocialSnsHandlerDelegate>;

// Both registerClass calls have to use the same name, since it is the key of this handler in the
// class table.
constexpr const char* kClassName = "VVSocialPalHandler";
// Pal's limits in characters, and the UTF-8 bytes a longer text is cut to.
constexpr std::size_t kPalTitleLimit = 128;
constexpr std::size_t kPalTitleBytes = 127;
constexpr std::size_t kPalTextLimit = 512;
constexpr std::size_t kPalTextBytes = 511;
constexpr ui::Size kPreviewSize{150, 150};

// Installed alone is not enough: the installed Pal must also support single sign-on, or set-up may
// hide "pal" and isClientInstall looks to PalSpace instead.
bool palCanTakeShares() { return OrbisOAuth::iphonePalInstalled() && OrbisOAuth::iphonePalSupportSSOLogin(); }

bool palSpaceCanTakeShares() {
  return OrbisOAuth::iphonePalSpaceInstalled() && OrbisOAuth::iphonePalSpaceSupportSSOLogin();
}

// The alert has no delegate and no buttons besides the OK one, so nothing here learns when it is
// dismissed. Each text falls back to the default given beside its key.
void showAlert(const std::string& messageKey, const std::string& messageDefault) {
  std::make_shared<ui::AlertView>(VVSocialUtils::localizedString("sharePal_error", "抱歉"),
                                  VVSocialUtils::localizedString(messageKey, messageDefault),
                                  std::weak_ptr<ui::AlertViewDelegate>(),
                                  VVSocialUtils::localizedString("button_ok", "好"), std::vector<std::string>())
      ->show();
}

// The title and address of the Pal and PalSpace records; none for other records.
std::optional<std::string> recordTitle(const VVSocialSnsDataPtr& record) {
  // A cast of a null record gives null as well, so callers may pass a null record and get none
  // back.
  if (const auto pal = std::dynamic_pointer_cast<VVSocialPalData>(record)) return pal->title;
  if (const auto space = std::dynamic_pointer_cast<VVSocialPalSpaceData>(record)) return space->title;
  return std::nullopt;
}

std::optional<std::string> recordUrl(const VVSocialSnsDataPtr& record) {
  if (const auto pal = std::dynamic_pointer_cast<VVSocialPalData>(record)) return pal->url;
  if (const auto space = std::dynamic_pointer_cast<VVSocialPalSpaceData>(record)) return space->url;
  return std::nullopt;
}

// A null resource reads as Default. Code that has seen Image, Music or Video from this function
// may therefore dereference the resource without a null check of its own.
std::int32_t resourceTypeOf(const VVSocialUrlResourcePtr& resource) {
  return resource ? resource->resourceType() : VVSocialUrlResourceTypeDefault;
}

std::optional<ns::URL> urlOf(const std::optional<std::string>& text) {
  return text ? ns::URL::URLWithString(*text) : std::nullopt;
}

// The text cut to `bytes` UTF-8 bytes when it has `limit` characters or more.
std::optional<std::string> cutToLimit(const std::optional<std::string>& text, std::size_t limit, std::size_t bytes,
                                      const char* notice) {
  // The test counts UTF-16 units while the cut counts UTF-8 bytes. A title of exactly 128 units
  // passes whole; 129 ASCII letters become 127, but 129 Chinese characters at three bytes each
  // leave room for 42 at most (126 bytes).
  if (!text || ns::utf16Length(*text) <= limit) return text;
  VVSocialUtils::outLog("%@", notice);
  return VVSocialSnsHandler::subString(text, VVSocialSnsHandlerUTF8Encoding, bytes);
}

// Pal's result text as a number; none unless the whole text is one.
std::optional<std::int32_t> resultCode(const std::optional<std::string>& text) {
  // from_chars takes a leading minus but no plus sign or spaces. "-4" gives -4, while "4x" stops
  // before the end, and "99999999999" overflows 32 bits; both of these give none, as does an empty
  // text.
  if (!text || text->empty()) return std::nullopt;
  std::int32_t value = 0;
  const char* end = text->data() + text->size();
  const auto [at, error] = std::from_chars(text->data(), end, value);
  if (error != std::errc() || at != end) return std::nullopt;
  return value;
}

// Every login outcome in this handler is built here, so the response type and controller type are
// the same for success, failure and cancel.
VVSocialResponseEntityPtr loginResult(std::int32_t code, std::optional<std::string> message) {
  auto result = std::make_shared<VVSocialResponseEntity>();
  result->setResponseType(kVVSocialLoginResponseType);
  result->setViewControllerType(kVVSocialLoginControllerType);
  result->setResponseCode(code);
  result->setMessage(std::move(message));
  return result;
}

}  // namespace

const std::vector<std::string>& VVSocialPalHandler::loginPermissions() {
  // Allocated once and never freed, so the returned reference stays valid even while the process
  // is shutting down.
  static const auto* permissions = new std::vector<std::string>{
      "get_user_info",
      "get_simple_userinfo",
      "add_album",
      "add_idol",
      "add_one_blog",
      "add_pic_t",
      "add_share",
      "add_topic",
      "check_page_fans",
      "del_idol",
      "del_t",
      "get_fanslist",
      "get_idollist",
      "get_info",
      "get_other_info",
      "get_repost_list",
      "list_album",
      "upload_pic",
      "get_vip_info",
      "get_vip_rich_info",
      "get_intimate_friends_weibo",
      "match_nick_tips_weibo",
  };
  return *permissions;
}

VVSocialPalHandler::VVSocialPalHandler() = default;
VVSocialPalHandler::~VVSocialPalHandler() = default;

std::shared_ptr<VVSocialPalHandler> VVSocialPalHandler::shareInstance() {
  // Never destroyed: Pal's answers may arrive at any time.
  static auto* instance = [] {
    // The heap-held shared_ptr keeps one reference for good, so the weak pointers taken from this
    // instance by the closures can still be locked whenever they run. Registration here happens on
    // the first call only.
    auto* handler = new std::shared_ptr<VVSocialPalHandler>(std::make_shared<VVSocialPalHandler>());
    Registry::registerClass(kClassName, *handler);
    return handler;
  }();
  return *instance;
}

// --- Set-up ---

void VVSocialPalHandler::setPalWithAppId(const Text& appId, const Text& appKey, const Text& url) {
  const auto handler = shareInstance();
  // shareInstance registers only when it creates the handler; repeating it here puts the handler
  // in the table on each set-up, also when the instance was made earlier.
  Registry::registerClass(kClassName, handler);
  const auto platform = handler->getPalPlatform();
  // These values are read later, at tap or login time: the address as the fallback link of a
  // share, the id whenever a login object is made.
  handler->palUrl_ = url;
  handler->palAppId_ = appId;
  handler->palAppKey_ = appKey;
  auto& registry = VVSocialSnsPlatformManager::sharedInstance();
  registry.insertPalPlatform(platform);
  // A "pal" record registered earlier stays; it takes this handler's closures.
  if (const auto registered = registry.registeredPlatform(VVShareToPal); registered && registered != platform) {
    // The click closure captured the handler and not the new platform record, so it can be moved
    // to the registered one. The login closure is made afresh because the registry builds it for a
    // given record.
    registered->setSnsClickHandler(platform->snsClickHandler());
    registry.makeLoginHandlerWithPlatform(registered);
  }
  handler->shareToPalSpaceWithAppId(appId, url);

  if (const auto palspace = registry.registeredPlatform(VVShareToPalSpace)) {
    const auto internal = palspace->platformInternal();
    internal->setSocialLoginDelegate(handler);
    // "palspace" is hidden only when neither app can take shares and the configuration asks for
    // it. With PalSpace alone on the device it stays visible, while "pal", judged below by Pal
    // alone, may be hidden.
    if (!palCanTakeShares() && !palSpaceCanTakeShares() &&
        VVSocialConfigInternal::hiddenTheNotInstalledPlatform(VVShareToPalSpace))
      internal->setIsHidden(true);
  }
  if (const auto pal = registry.registeredPlatform(VVShareToPal)) {
    const auto internal = pal->platformInternal();
    internal->setSocialLoginDelegate(handler);
    if (!palCanTakeShares() && VVSocialConfigInternal::hiddenTheNotInstalledPlatform(VVShareToPal))
      internal->setIsHidden(true);
  }
}

void VVSocialPalHandler::setSupportWebView(bool support) { shareInstance()->supportPalSpaceWebView_ = support; }

void VVSocialPalHandler::setSupportPalSpaceSSO(bool support) {
  VVSocialConfigInternal::shareInstance().setSupportPalSpaceSSO(support);
}

VVSocialSnsPlatformPtr VVSocialPalHandler::getPalPlatform() {
  // The catalogue gives "pal" its number, text and icons.
  auto platform = VVSocialSnsPlatformManager::makeSnsPlatform(VVShareToPal);
  // A weak reference, so that a platform record kept by the registry does not keep the handler
  // alive.
  std::weak_ptr<VVSocialPalHandler> weak = weak_from_this();
  platform->setSnsClickHandler(
      [weak](const ui::ViewControllerPtr& controller, const VVSocialControllerServicePtr& service, bool) {
        // Posted before the lock, so the tap is reported even when the handler is gone and no
        // share follows.
        VVSocialSnsHandler::shareInstance()->postOpWithSnsName(VVShareToPal);
        if (const auto self = weak.lock()) {
          // Set before the share starts, because the statistics and deliver read the platform from
          // this field and not from an argument.
          self->snsName_ = VVShareToPal;
          self->clickHandlerWithSnsName(VVShareToPal, controller, service);
        }
      });
  VVSocialSnsPlatformManager::sharedInstance().makeLoginHandlerWithPlatform(platform);
  return platform;
}

void VVSocialPalHandler::shareToPalSpaceWithAppId(const Text&, const Text&) {
  // This method never creates "palspace"; the record must already be registered, or the call has
  // no effect.
  const auto platform = VVSocialSnsPlatformManager::sharedInstance().registeredPlatform(VVShareToPalSpace);
  if (!platform) return;
  std::weak_ptr<VVSocialPalHandler> weak = weak_from_this();
  platform->setSnsClickHandler(
      [weak](const ui::ViewControllerPtr& controller, const VVSocialControllerServicePtr& service, bool) {
        VVSocialSnsHandler::shareInstance()->postOpWithSnsName(VVShareToPalSpace);
        if (const auto self = weak.lock()) {
          self->snsName_ = VVShareToPalSpace;
          self->clickHandlerWithSnsName(VVShareToPalSpace, controller, service);
        }
      });
}

VVSocialPalHandler::Text VVSocialPalHandler::palspaceAppId() {
  const ns::Dictionary info = VVSocialSnsHandler::shareInstance()->appInfo();
  const ns::Value* entry = info.find(VVShareToPalSpace);
  if (!entry) return std::nullopt;
  return VVSocialTextValue((*entry)["key"]);
}

// --- Share ---

void VVSocialPalHandler::clickHandlerWithSnsName(const std::string& platformName, const ui::ViewControllerPtr&,
                                                 const std::shared_ptr<VVSocialControllerService>& controllerService) {
  // The checks come before any object is built. Those that return before setCurrentSnsHandler
  // leave the hub's current handler as it was; the empty-content check comes after it and has to
  // undo it.
  const auto hub = VVSocialSnsHandler::shareInstance();
  const auto data = controllerService ? controllerService->socialData() : nullptr;
  // A picture in the share's data needs an application address, because a picture without a
  // resource goes out as a news link. Without the address the tap ends here with a log line.
  if (!palUrl_ && data && !data->shareImage().isNull()) {
    ns::log("使用手机Pal图文分享，请先设置应用url");
    return;
  }
  if (!hub->searchForURLSchemeWithPrefix("Pal")) {
    showAlert("sharePal_notInstall", "您的设备没有安装Pal客户端");
    return;
  }
  hub->setCurrentSnsHandler(shared_from_this());
  if (!palAppId_) ns::log("you must set the palAppID!");
  socialController_ = controllerService;
  snsName_ = platformName;

  const bool toPalSpace = platformName == VVShareToPalSpace;
  const auto config = data ? data->extConfig() : nullptr;
  // Settings made for the tapped platform, or null when the share has none. Its values take
  // precedence over the general ones below.
  const VVSocialSnsDataPtr record = !config      ? nullptr
                                    : toPalSpace ? VVSocialSnsDataPtr(config->palspaceData())
                                                 : VVSocialSnsDataPtr(config->palData());
  ns::Value image = data ? data->shareImage() : ns::Value();
  // A record's text wins whenever it is present, even as an empty string. With an empty record
  // text, general text "hello" and no picture, the next check therefore ends the share as empty.
  std::optional<std::string> text = record && record->shareText() ? record->shareText()
                                    : data                        ? data->shareText()
                                                                  : std::nullopt;
  // Either a picture or a text is enough; only a share with neither is turned down.
  if (image.isNull() && (!text || text->empty())) {
    // Released only while this handler is still the current one, so another handler that has taken
    // the place is not removed.
    if (hub->currentSnsHandler().get() == this) hub->setCurrentSnsHandler(nullptr);
    showAlert("shareEdit_error_not_empty", "分享内容不能为空");
    return;
  }

  // Making the login object registers the application with Pal's share layer.
  makeLoginObject();
  hub->handleClickHandler(controllerService, platformName);

  // The title falls back from the record to the configuration and then to the share text. This
  // must precede the cuts, as each has its own limit: 600 ASCII letters with no title set give a
  // 127-byte title and a 511-byte text.
  std::optional<std::string> title = recordTitle(record);
  if (!title && config) title = config->title();
  if (!title) title = text;
  title = cutToLimit(title, kPalTitleLimit, kPalTitleBytes, "使用手机Pal客户端分享，分享标题不能超过128个字符");
  text = cutToLimit(text, kPalTextLimit, kPalTextBytes, "使用手机Pal客户端分享，分享内容不能超过512个字符");

  // The application's default record for the platform may carry the picture.
  const auto defaultConfig = VVSocialData::defaultData()->extConfig();
  // The preset is looked up by platform name, so "pal" and "palspace" can each have a picture of
  // their own.
  const auto preset = defaultConfig ? defaultConfig->snsData(platformName) : nullptr;
  // The preset's picture counts only when the preset has no resource of another type. When it
  // counts, it replaces even a picture that came with the share.
  const bool presetPicture = preset && resourceTypeOf(preset->urlResource()) == VVSocialUrlResourceTypeDefault &&
                             !preset->shareImage().isNull();
  if (presetPicture) image = preset->shareImage();

  VVSocialUrlResourcePtr resource;
  // The record's own resource comes first. The share's resource is used only without a preset
  // picture, which would otherwise compete with it; if neither applies, the resource stays null
  // and reads as Default.
  if (record && resourceTypeOf(record->urlResource()) != VVSocialUrlResourceTypeDefault) {
    resource = record->urlResource();
  } else if (!presetPicture && data) {
    resource = data->urlResource();
  }
  const std::int32_t resourceType = resourceTypeOf(resource);
  // Only an image resource gives a preview address. It serves the two cases where the picture is
  // known by address: loading it first, or letting a news link point to it.
  const std::optional<ns::URL> previewURL =
      resourceType == VVSocialUrlResourceTypeImage ? urlOf(resource->url()) : std::nullopt;
  std::optional<std::string> address = recordUrl(record);
  if (!address) address = palUrl_;

  std::optional<ns::Data> bytes;
  ui::ImagePtr picture = image.getObject<ui::Image>();
  // The picture may arrive as a ui::Image or as encoded bytes. The bytes are kept as well as
  // decoded, so that the image message can send them without encoding them again.
  if (const ns::Data* given = image.getData()) {
    bytes = *given;
    picture = ui::Image::imageWithData(*given);
  }
  const std::optional<ns::Data> preview =
      picture ? ui::imagePNGRepresentation(VVSocialSnsHandler::scaleImage(picture, kPreviewSize)) : std::nullopt;

  // PalSpace is given both a text and a picture: a missing text becomes an empty one and a missing
  // picture the application's "icon" image. With a picture in hand, a share without a resource
  // then takes the news branch below, not the text one.
  if (toPalSpace) {
    if (!text) {
      text = std::string();
      ns::log("分享到Pal空间必须设置图片+文字消息");
    }
    if (!picture) {
      picture = ui::Image::imageNamed("icon");
      ns::log("分享到Pal空间必须设置图片+文字消息");
    }
  }

  const auto palRecord = std::dynamic_pointer_cast<VVSocialPalData>(record);
  // Message type 1 asks for the bare picture, so this branch returns before the choice by resource
  // type and no link is sent.
  if (palRecord && palRecord->palMessageType == 1) {
    if (previewURL) {
      // The picture is given by address: sent once it has been loaded.
      std::weak_ptr<VVSocialPalHandler> weak = weak_from_this();
      // The load finishes after this method has returned, so the closure copies the preview, texts
      // and name, and holds the handler weakly.
      VVSocialSnsHandler::getShareImage(
          data, platformName, [weak, preview, title, text, platformName](const ns::Value& loaded) {
            const auto self = weak.lock();
            if (!self) return;
            ui::ImagePtr full = loaded.getObject<ui::Image>();
            if (const ns::Data* given = loaded.getData()) full = ui::Image::imageWithData(*given);
            // If nothing usable was loaded there are no JPEG bytes. The result still goes through
            // handlePalSendObject, which ignores a null object.
            const auto jpeg = full ? ui::imageJPEGRepresentation(full, 0.8) : std::nullopt;
            self->handlePalSendObject(PalApiImageObject::objectWithData(jpeg, preview, title, text), platformName);
          });
      return;
    }
    // Bytes given by the caller go out unchanged, whatever their format; only a ui::Image is
    // encoded here, at quality 0.9.
    const auto jpeg = bytes ? bytes : picture ? ui::imageJPEGRepresentation(picture, 0.9) : std::nullopt;
    handlePalSendObject(PalApiImageObject::objectWithData(jpeg, preview, title, text), platformName);
    return;
  }

  std::shared_ptr<PalApiObject> object;
  std::shared_ptr<PalApiNewsObject> news;
  // The order decides. Without a resource, a picture makes a news link and a text alone a text
  // object. An image resource sends the picture if one is in hand, and otherwise a news link with
  // the picture's address as preview. Cases that match nothing end as text.
  if (resourceType == VVSocialUrlResourceTypeDefault && picture) {
    news = PalApiNewsObject::objectWithURL(urlOf(address), title, text, preview);
  } else if (resourceType == VVSocialUrlResourceTypeImage && picture) {
    object = PalApiImageObject::objectWithData(ui::imageJPEGRepresentation(picture, 0.9), preview, title, text);
  } else if (resourceType == VVSocialUrlResourceTypeImage && address) {
    news = PalApiNewsObject::objectWithURL(urlOf(address), title, text, previewURL);
  } else if (resourceType == VVSocialUrlResourceTypeMusic) {
    object = PalApiAudioObject::objectWithURL(urlOf(resource->url()), title, text, preview);
  } else if (resourceType == VVSocialUrlResourceTypeVideo) {
    object = PalApiVideoObject::objectWithURL(urlOf(resource->url()), title, text, preview);
  } else {
    object = PalApiTextObject::objectWithText(text);
  }
  // Only one of the two pointers is set. A news link whose address is missing or did not parse has
  // nothing to exchange and is sent at once.
  if (!news || !news->url()) {
    handlePalSendObject(news ? std::shared_ptr<PalApiObject>(news) : object, platformName);
    return;
  }
  // A link may first be exchanged for its inverse-flow address.
  std::weak_ptr<VVSocialPalHandler> weak = weak_from_this();
  // The news object is shared with the closure, which changes its link in place before sending.
  // Nothing goes to Pal until the service has replied.
  VVSocialDataService::defaultDataService()->getInverseFlowsWithPlatForm(
      platformName, news->url()->absoluteString(), [weak, news, platformName](const VVSocialResponseEntityPtr& reply) {
        const auto self = weak.lock();
        if (!self) return;
        // A missing reply or one without a "new" text is logged and the original link kept; a
        // "new" text that is no URL also leaves it unchanged. The share is sent in all these
        // cases, so a failed exchange does not stop it.
        const ns::Value replyData = reply ? reply->data() : ns::Value();
        const ns::Dictionary* fields = replyData.getDictionary();
        const ns::Value* fresh = fields ? fields->find("new") : nullptr;
        if (fresh && fresh->getString()) {
          if (const auto url = ns::URL::URLWithString(*fresh->getString())) news->setUrl(url);
        } else {
          VVSocialUtils::outLog("response error data is %@", replyData);
        }
        self->handlePalSendObject(news, platformName);
      });
}

void VVSocialPalHandler::handlePalSendObject(const std::shared_ptr<PalApiObject>& object, const std::string& snsName) {
  if (!object) return;
  // Catches objects that came without a title, such as the text object, which is built from the
  // text alone.
  if (!object->title()) object->setTitle(VVSocialUtils::localizedString("custom_share_title", "zu分享"));
  const auto request = SendMessageToPalReq::reqWithContent(object);
  int result = 0;
  // The name picks the target app; any other name returns before anything is sent or reported.
  if (snsName == VVShareToPal) {
    result = PalApiInterface::sendReq(request);
  } else if (snsName == VVShareToPalSpace) {
    result = PalApiInterface::SendReqToPalSpace(request);
  } else {
    return;
  }
  const auto hub = VVSocialSnsHandler::shareInstance();
  // 7: Pal's SDK fetches the preview first and sends on its own.
  if (result != 0 && result != 7) {
    ns::log("sent to pal result is %d", result);
    if (hub->currentSnsHandler().get() == this) hub->setCurrentSnsHandler(nullptr);
    showAlert("sharePal_ShareFail", "分享到Pal失败");
    // The share is over: its caller hears so, rather than waiting for an answer that never comes.
    deliver(VVSocialResponseCodePlatformError, ns::format("Pal's SDK refused the share (%d)", result), ns::Value());
    return;
  }
  // The share is posted to the statistics in one of two places: here once Pal has accepted the
  // request, or in onResp after a successful answer. Both test the same setting with opposite
  // sense, so change them together to avoid counting twice or not at all.
  if (!VVSocialConfig::shareInstance().statisticsAfterShareEventReturned()) {
    const auto data = socialController_ ? socialController_->socialData() : nullptr;
    hub->postOpWithText(data ? data->shareText() : std::nullopt, snsName_);
  }
}

void VVSocialPalHandler::onResp(const std::shared_ptr<PalBaseResp>& response) {
  try {
    // An exception from any step below is caught and logged at the end, so it does not travel back
    // into the code that delivered Pal's answer.
    const auto hub = VVSocialSnsHandler::shareInstance();
    const auto answer = resultCode(response ? response->result() : std::nullopt);
    // This value stands for an answer that is no number, and for a non-zero code that happens to
    // equal VVSocialResponseCodeSuccess. Otherwise "-4" becomes a cancel, "0" a success with its
    // toast, and other numbers pass through as they are.
    std::int32_t code = VVSocialResponseCodePlatformError;
    Text errorString;
    if (!answer) {
      // Read as a number, a missing result would count as sent.
      errorString = std::string("Pal's answer carries no result");
    } else if (*answer == -4) {
      code = VVSocialResponseCodeCancel;
    } else if (*answer == 0) {
      if (VVSocialConfig::shareInstance().statisticsAfterShareEventReturned()) {
        const auto data = socialController_ ? socialController_->socialData() : nullptr;
        hub->postOpWithText(data ? data->shareText() : std::nullopt, snsName_);
      }
      VVSocialToast::makeText(VVSocialUtils::localizedString("shareEdit_post_finish", "分享成功"))->show();
      code = VVSocialResponseCodeSuccess;
    } else if (*answer != VVSocialResponseCodeSuccess) {
      // Pal's own failure codes pass through; one that reads as success must not.
      code = *answer;
    }
    deliver(code, errorString, ns::Value(std::make_shared<VVSocialPalResponse>(response)));
  } catch (const std::exception&) {
    VVSocialUtils::outLog("share to pal delegate fail!");
  }
}

void VVSocialPalHandler::deliver(std::int32_t code, const Text& errorString, const ns::Value& context) {
  // The controller and name are those of the latest tap or login, not taken from the answer.
  // Without a controller the hub gets a null delegate.
  VVSocialSnsHandler::shareInstance()->handleUIDelegate(
      socialController_ ? socialController_->socialUIDelegate() : nullptr, snsName_, code, errorString, std::nullopt,
      context);
}

// --- Login ---

void VVSocialPalHandler::makeLoginObject() {
  // Each login and each accepted tap replaces the former login object. shared_from_this needs a
  // handler already owned by a shared_ptr, so this cannot be called from the constructor.
  orbisPal_ = OrbisOAuth::create(palAppId_, std::static_pointer_cast<OrbisSessionDelegate>(shared_from_this()));
}

void VVSocialPalHandler::loginWithController(const ui::ViewControllerPtr&, VVSocialResponseCompletion completion,
                                             const std::string& snsName) {
  // Completion and name are stored before authorize, since the session callbacks read both and
  // take neither as an argument.
  completion_ = std::move(completion);
  snsName_ = snsName;
  makeLoginObject();
  orbisPal_->authorize(loginPermissions(), palAppId_, false);
}

void VVSocialPalHandler::finishLogin(const VVSocialResponseEntityPtr& result) {
  // Emptied before the call, so a second callback finds nothing to run, and a completion that
  // starts another login does not have its newly stored one wiped afterwards.
  auto completion = std::move(completion_);
  completion_ = nullptr;
  if (completion) completion(result);
}

void VVSocialPalHandler::orbisDidLogin() {
  // The local copy keeps the login object alive through this method even if orbisPal_ is replaced
  // meanwhile.
  const auto login = orbisPal_;
  if (!login) return;
  auto account = std::make_shared<VVSocialAccountEntity>(snsName_);
  account->setUsid(login->openId());
  account->setAccessToken(login->accessToken());
  account->setOpenId(login->openId());
  account->setExpirationDate(login->expirationDate());
  // Stored before the profile is requested, because getUserInfoResponse looks the account up again
  // by platform name to add the name and picture.
  VVSocialAccountManager::setSnsAccount(account);
  // True means the profile request is under way: the HUD stays until getUserInfoResponse hides it
  // and finishes the login. On false no answer will come, so the login is ended here as failed,
  // though the account remains stored.
  if (login->getUserInfo()) {
    VVSocialScreens::sharedInstance()->showHUD();
  } else {
    finishLogin(loginResult(VVSocialResponseCodeFailed, std::string("login failed.")));
  }
  // Runs whichever way the profile request went; with no completion passed, nothing here waits for
  // the upload.
  VVSocialSnsHandler::shareInstance()->upLoadSnsAccount(account, nullptr);
}

void VVSocialPalHandler::getUserInfoResponse(const std::shared_ptr<APIResponse>& response) {
  VVSocialScreens::sharedInstance()->hideHUD();
  const ns::Value json = response && response->jsonResponse ? ns::Value(*response->jsonResponse) : ns::Value();
  const auto accounts = VVSocialAccountManager::socialAccountDictionary();
  const auto stored = accounts.find(snsName_);
  // The account may be absent from the store. The result is still built in that case, with no
  // account values in its details.
  const VVSocialAccountEntityPtr account = stored == accounts.end() ? nullptr : stored->second;
  if (account && json.isDictionary()) {
    account->setIconURL(VVSocialTextValue(json["figureurl_pal_2"]));
    account->setUserName(VVSocialTextValue(json["nickname"]));
    // Kept with the name and picture the profile gave.
    VVSocialAccountManager::setSnsAccount(account);
  }
  VVSocialResponseEntityPtr result;
  // Two levels of failure are told apart: a non-zero retCode means the request itself failed,
  // while retCode 0 with a non-zero "ret" is a refusal in the reply, reported with the reply's own
  // "msg" and content.
  if (!response || response->retCode != 0) {
    result = loginResult(VVSocialResponseCodePlatformError, std::string("get user profile failed"));
  } else if (VVSocialInt32Value(json["ret"]) != 0) {
    result = loginResult(VVSocialResponseCodePlatformError, VVSocialTextValue(json["msg"]));
    result->setThirdPlatformResponse(json);
  } else {
    result = loginResult(VVSocialResponseCodeSuccess, std::string("no error"));
    result->setThirdPlatformUserProfile(json);
    if (orbisPal_) result->setThirdPlatformResponse(ns::Value(std::make_shared<VVSocialPalLogin>(orbisPal_)));
    ns::Dictionary details;
    details.set("usid", VVSocialTextObject(account ? account->usid() : std::nullopt));
    details.set("accessToken", VVSocialTextObject(account ? account->accessToken() : std::nullopt));
    details.set("username", VVSocialTextObject(account ? account->userName() : std::nullopt));
    // The details sit under the platform's name, for example {"pal": {"usid": ..., "accessToken":
    // ..., "username": ...}}, so a reader needs the name to reach them.
    result->setData(ns::Value(ns::Dictionary{{snsName_, ns::Value(std::move(details))}}));
  }
  finishLogin(result);
}

// The flag is ignored: any login that did not complete is reported as cancelled, with an empty
// text under the platform's name in place of the account details.
void VVSocialPalHandler::orbisDidNotLogin(bool) {
  auto result = loginResult(VVSocialResponseCodeCancel, std::string(kVVSocialCancelledMessage));
  result->setData(ns::Value(ns::Dictionary{{snsName_, ns::Value(std::string())}}));
  finishLogin(result);
}

void VVSocialPalHandler::orbisDidNotNetWork() {
  VVSocialUtils::outLog("orbisDidNotNetWork!");
  // Without a network the login is over; its caller must not wait for it.
  finishLogin(loginResult(VVSocialResponseCodeNetworkError, std::string("the network is not reachable")));
}

// --- URLs and Pal's presence ---

bool VVSocialPalHandler::handleOpenURL(const ns::URL& url) {
  const std::string& text = url.absoluteString();
  // The prefixes are case-sensitive. An "orbis" URL goes to the share interface first, and if that
  // does not take it, falls through to the login, so a login answer is not lost.
  if (text.starts_with("orbis")) {
    // The web share's answer comes on the login's scheme; only the share interface reads it.
    if (PalWebViewKit::canHanleOpenUrlFromSafari(url) && PalApiInterface::handleOpenURL(url, this)) return true;
    return OrbisOAuth::HandleOpenURL(url);
  }
  if (text.starts_with("Pal")) return PalApiInterface::handleOpenURL(url, this);
  return false;
}

bool VVSocialPalHandler::isClientInstall(const std::string& platformName) {
  const auto platform = VVSocialSnsPlatformManager::sharedInstance().registeredPlatform(platformName);
  // A share status of "0" counts as installed without looking at the device. Otherwise either app
  // will do, whichever platform was asked about.
  if (platform && platform->platformInternal()->shareStatus() == "0") return true;
  return palCanTakeShares() || palSpaceCanTakeShares();
}

bool VVSocialPalHandler::checkUrlSchema() {
  // "orbis" is the prefix handleOpenURL passes on to the login, so this looks for the scheme on
  // which login answers come back.
  return VVSocialSnsHandler::shareInstance()->searchForURLSchemeWithPrefix("orbis");
}

void VVSocialPalHandler::logOut() {
  // Does nothing before the first login or share has made a login object. The object itself is
  // kept afterwards.
  if (orbisPal_) orbisPal_->logout(std::static_pointer_cast<OrbisSessionDelegate>(shared_from_this()));
}
