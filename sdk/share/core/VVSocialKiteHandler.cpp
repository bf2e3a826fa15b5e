#include "share/core/VVSocialKiteHandler.h"

#include <cstdlib>
#include <exception>
#include <vector>

#include "common/VVSocialUtils.h"
#include "dispatch/Queue.h"
#include "kite/AppCommunicateData.h"
#include "kite/WapAuthHandler.h"
#include "ns/ConsoleLog.h"
#include "ns/Date.h"
#include "ns/Format.h"
#include "ns/StringUtils.h"
#include "ns/UTF8.h"
#include "sec/Random.h"
#include "share/core/VODReplyValues.h"
#include "share/core/VVSocialAccountManager.h"
#include "share/core/VVSocialClassRegistry.h"
#include "share/core/VVSocialConfig.h"
#include "share/core/VVSocialConfigInternal.h"
#include "share/core/VVSocialData.h"
#include "share/core/VVSocialHttpClient.h"
#include "share/core/VVSocialOpAnalytics.h"
#include "share/core/VVSocialScreens.h"
#include "share/core/VVSocialSnsHandler.h"
#include "share/core/VVSocialSnsPlatformInternal.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "share/core/VVSocialSnsPlatformNames.h"
#include "share/core/VVSocialToast.h"
#include "share/net/VVSocialHTTPRequestOperation.h"
#include "ui/Alert.h"

namespace {

constexpr const char* kDefaultShareAddress = "https://www.vvsocial.com/social/";
constexpr const char* kAuthScope = "snsapi_message,snsapi_userinfo,snsapi_friend,snsapi_contact";
constexpr const char* kMissingKeys = "You must set Kite Appkey and AppSecret";
constexpr const char* kMissingSecret = "you must set kite app secrete";
constexpr const char* kTokenFailure = "post sns info fail!";
constexpr const char* kProfileFailure = "get user profile failed.";
constexpr const char* kSendFailure = "发送失败";
constexpr double kOpenPlatformTimeout = 60;
constexpr std::size_t kTitleBytes = 512;
constexpr std::size_t kFileDataFill = 10;
constexpr ui::Size kThumbnailSize{200, 200};

std::optional<std::string>& configuredOpenPlatform() {
  static auto* address = new std::optional<std::string>();
  return *address;
}

std::int32_t sceneOf(const std::string& name) {
  if (name == VVShareToKiteTimeline) return 1;
  if (name == VVShareToKiteFavorite) return 2;
  return 0;
}

bool isKitePlatform(const std::string& name) {
  return name == VVShareToKiteSession || name == VVShareToKiteTimeline || name == VVShareToKiteFavorite;
}

bool isSet(const std::optional<std::string>& text) { return text && !text->empty(); }

bool kiteCanTakeShares() { return KTApi::isKTAppInstalled() && KTApi::isKTAppSupportApi(); }

std::string queryValue(const std::optional<std::string>& text) { return VVSocialUtils::urlEncode(text.value_or("")); }

void showToast(const std::string& text) { VVSocialToast::makeText(text)->show(); }

// The state of a login's authorisation: 128 random bits no other application can guess.
std::optional<std::string> newAuthorisationState() {
  std::vector<std::uint8_t> bytes(16);
  if (sec::randomCopyBytes(bytes.size(), bytes.data()) != sec::errSecSuccess) return std::nullopt;
  return ns::Data(std::move(bytes)).hexString();
}

}  // namespace

// What a share has gathered before its picture is known.
struct VVSocialKiteHandler::Share {
  std::string platformName;
  std::shared_ptr<VVSocialData> data;
  std::shared_ptr<VVSocialKiteData> record;
  std::shared_ptr<VVSocialExtConfig> config;
  std::shared_ptr<SendMessageToKTReq> request;
  std::shared_ptr<KTMediaMessage> message;
  std::optional<std::string> text;
};

VVSocialKiteHandler::VVSocialKiteHandler() : queue_(std::make_shared<ns::OperationQueue>()) {}
VVSocialKiteHandler::~VVSocialKiteHandler() = default;

std::shared_ptr<VVSocialKiteHandler> VVSocialKiteHandler::shareInstance() {
  // Never destroyed: Kite's answers and the open-platform replies may arrive at any time.
  static auto* instance = [] {
    auto* handler = new std::shared_ptr<VVSocialKiteHandler>(std::make_shared<VVSocialKiteHandler>());
    VVSocialClassRegistry<VVSocialSnsHandlerDelegate>::registerClass("VVSocialKiteHandler", *handler);
    return handler;
  }();
  return *instance;
}

std::string VVSocialKiteHandler::defaultShareAddress() { return kDefaultShareAddress; }

std::string VVSocialKiteHandler::openPlatformAddress() {
  std::string address;
  if (configuredOpenPlatform()) {
    address = *configuredOpenPlatform();
  } else if (const char* environment = std::getenv("APP_KITE_API"); environment && *environment) {
    address = environment;
  } else {
    address = KTWebAuthorisationAddress();
  }
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

void VVSocialKiteHandler::setOpenPlatformAddress(const Text& address) { configuredOpenPlatform() = address; }

// --- Set-up ---

void VVSocialKiteHandler::setKTAppId(const Text& appId, const Text& appSecret, const Text& url) {
  const auto handler = shareInstance();
  VVSocialClassRegistry<VVSocialSnsHandlerDelegate>::registerClass("VVSocialKiteHandler", handler);
  handler->ktAppId_ = appId;
  handler->ktAppSecrete_ = appSecret;
  if (appId) {
    // The id is kept either way; whether Kite can be reached shows in isKTAppInstalled, which
    // hides the Kite platforms, so the registration's own result is not used.
    (void)KTApi::registerApp(*appId);
  } else {
    ns::log("请传入Kiteapp_Id");
  }
  handler->ktUrl_ = url ? *url : defaultShareAddress();

  auto& registry = VVSocialSnsPlatformManager::sharedInstance();
  registry.insertKitePlatforms({handler->getKitePlatform(VVShareToKiteSession),
                                handler->getKitePlatform(VVShareToKiteTimeline),
                                handler->getKitePlatform(VVShareToKiteFavorite)});
  for (const char* name : {VVShareToKiteSession, VVShareToKiteTimeline}) {
    if (const auto platform = registry.registeredPlatform(name))
      platform->platformInternal()->setSocialLoginDelegate(handler);
  }
  if (!kiteCanTakeShares()) {
    for (const char* name : {VVShareToKiteSession, VVShareToKiteTimeline, VVShareToKiteFavorite}) {
      const auto platform = registry.registeredPlatform(name);
      if (platform && VVSocialConfigInternal::hiddenTheNotInstalledPlatform(name))
        platform->platformInternal()->setIsHidden(true);
    }
  }
  VVSocialOpAnalytics::postSocialAnalytics("45");
}

VVSocialSnsPlatformPtr VVSocialKiteHandler::getKitePlatform(const std::string& platformName) {
  if (!isKitePlatform(platformName)) return nullptr;
  // The catalogue gives the Kite platforms their numbers, texts and icons.
  auto platform = VVSocialSnsPlatformManager::makeSnsPlatform(platformName);
  std::weak_ptr<VVSocialKiteHandler> weak = weak_from_this();
  platform->setSnsClickHandler(
      [weak, platformName](const ui::ViewControllerPtr& controller, const VVSocialControllerServicePtr& service, bool) {
        VVSocialSnsHandler::shareInstance()->postOpWithSnsName(platformName);
        if (const auto self = weak.lock()) self->clickHandlerWithSnsName(platformName, controller, service);
      });
  if (platformName != VVShareToKiteFavorite) {
    platform->setLoginClickHandler([weak, platformName](const ui::ViewControllerPtr& controller,
                                                        const VVSocialControllerServicePtr&, bool,
                                                        VVSocialResponseCompletion completion) {
      if (const auto self = weak.lock()) self->loginWithController(controller, std::move(completion), platformName);
    });
  }
  return platform;
}

// --- Share ---

void VVSocialKiteHandler::clickHandlerWithSnsName(const std::string& platformName,
                                                  const ui::ViewControllerPtr& /*controller*/,
                                                  const std::shared_ptr<VVSocialControllerService>& controllerService) {
  const auto hub = VVSocialSnsHandler::shareInstance();
  if (!hub->searchForURLSchemeWithPrefix("kt")) return;
  if (!isSet(ktAppId_) || !isSet(ktAppSecrete_)) {
    ns::log(kMissingKeys);
    return;
  }
  if (!kiteCanTakeShares()) {
    const std::string message =
        KTApi::isKTAppInstalled() ? VVSocialUtils::localizedString("share_kite_no_message", "您的Kite版本不支持OpenApi")
                                  : VVSocialUtils::localizedString("share_kite_no_message", "您的设备没有安装Kite");
    std::make_shared<ui::AlertView>(VVSocialUtils::localizedString("share_kite_no_title", "温馨提示"), message,
                                    std::weak_ptr<ui::AlertViewDelegate>(),
                                    VVSocialUtils::localizedString("button_ok", "好"), std::vector<std::string>())
        ->show();
    return;
  }
  socialControllerService_ = controllerService;
  if (controllerService && controllerService->currentNavigationController()) controllerService->close();
  hub->handleClickHandler(controllerService, platformName);

  auto share = std::make_shared<Share>();
  share->platformName = platformName;
  share->data = controllerService ? controllerService->socialData() : nullptr;
  share->config = share->data ? share->data->extConfig() : nullptr;
  if (share->config) {
    if (platformName == VVShareToKiteSession) share->record = share->config->kiteSessionData();
    if (platformName == VVShareToKiteTimeline) share->record = share->config->kiteTimelineData();
    if (platformName == VVShareToKiteFavorite) share->record = share->config->kiteFavoriteData();
  }
  share->request = std::make_shared<SendMessageToKTReq>();
  share->request->setBText(true);
  share->message = KTMediaMessage::message();
  share->text = share->record && share->record->shareText() ? share->record->shareText()
                : share->data                               ? share->data->shareText()
                                                            : std::nullopt;
  share->request->setText(share->text);
  shareText_ = share->text;

  std::optional<std::string> title;
  if (share->record && share->record->title) {
    title = share->record->title;
  } else if (share->config && share->config->title()) {
    title = share->config->title();
  } else {
    title = VVSocialSnsHandler::subString(share->text, VVSocialSnsHandlerUTF8Encoding, kTitleBytes);
  }
  share->message->setTitle(title);
  share->message->setDescription(share->text);

  std::weak_ptr<VVSocialKiteHandler> weak = weak_from_this();
  VVSocialSnsHandler::getShareImage(share->data, platformName, [weak, share](const ns::Value& image) {
    if (const auto self = weak.lock()) self->send(share, image);
  });
}

void VVSocialKiteHandler::send(const std::shared_ptr<Share>& share, const ns::Value& picture) {
  const auto& record = share->record;
  const auto& config = share->config;
  const auto& message = share->message;
  const auto& request = share->request;

  VVSocialUrlResourcePtr resource = record && record->urlResource() && record->urlResource()->resourceType() != 0
                                        ? record->urlResource()
                                    : share->data ? share->data->urlResource()
                                                  : nullptr;
  std::optional<ns::Data> emoticonData;
  ui::ImagePtr image = picture.getObject<ui::Image>();
  if (const ns::Data* bytes = picture.getData()) {
    emoticonData = *bytes;
    image = ui::Image::imageWithData(*bytes);
  }
  message->setThumbData(image ? VVSocialSnsHandler::scaleAndComplessImage(image, kThumbnailSize) : std::nullopt);

  std::int32_t kind = KindNone;
  if (record && record->ktMessageType != 0) {
    kind = record->ktMessageType;
  } else if (config && config->ktMessageType() != 0) {
    kind = config->ktMessageType();
  } else if (resource && resource->resourceType() == VVSocialUrlResourceTypeVideo) {
    kind = KindVideo;
  } else if (resource && resource->resourceType() == VVSocialUrlResourceTypeMusic) {
    kind = KindMusic;
  } else {
    kind = image ? KindWebpage : KindNone;
  }

  std::string address = defaultShareAddress();
  if (record && record->url) {
    address = *record->url;
  } else if (ktUrl_) {
    address = *ktUrl_;
  }

  const auto customObject = [&]() -> std::shared_ptr<KTMediaObject> {
    const auto wrapped = config ? config->ktMediaObject().getObject<VVSocialKiteMediaObject>() : nullptr;
    return wrapped ? wrapped->mediaObject() : nullptr;
  };
  const auto attach = [&](std::shared_ptr<KTMediaObject> object) {
    message->setMediaObject(std::move(object));
    request->setMessage(message);
    request->setBText(false);
  };

  if (kind == KindApplication) {
    if (share->platformName == VVShareToKiteFavorite) {
      kind = KindWebpage;
    } else {
      auto application = std::dynamic_pointer_cast<KTAppExtendObject>(customObject());
      if (!application) {
        application = KTAppExtendObject::object();
        application->setUrl(address);
        application->setFileData(record && record->fileData ? *record->fileData
                                                            : ns::Data(std::string(kFileDataFill, '\0')));
        if (record && record->extInfo) application->setExtInfo(record->extInfo);
      }
      attach(application);
    }
  }
  switch (kind) {
    case KindText:
      request->setMessage(message);
      request->setBText(true);
      break;
    case KindImage: {
      auto object = KTImageObject::object();
      if (image) object->setImageData(ui::imageJPEGRepresentation(image, 0.9));
      attach(object);
      break;
    }
    case KindWebpage: {
      auto object = KTWebpageObject::object();
      object->setWebpageUrl(address);
      attach(object);
      break;
    }
    case KindMusic: {
      auto object = KTMusicObject::object();
      object->setMusicUrl(resource ? resource->url() : std::nullopt);
      object->setMusicDataUrl(resource ? resource->url() : std::nullopt);
      attach(object);
      break;
    }
    case KindVideo: {
      auto object = KTVideoObject::object();
      object->setVideoUrl(resource ? resource->url() : std::nullopt);
      attach(object);
      break;
    }
    case KindEmoticon: {
      auto object = KTEmoticonObject::object();
      object->setEmoticonData(emoticonData);
      attach(object);
      break;
    }
    case KindCustom:
      attach(customObject());
      break;
    default:
      break;
  }

  shareToKTType_ = share->platformName;
  request->setScene(sceneOf(share->platformName));
  // Kite's SDK refuses a media message whose description is over its limit; the text is
  // the description, so such a share cannot be sent as it is.
  if (!request->bText() && message->description() &&
      ns::utf16Length(*message->description()) > KTMessageLimits::description) {
    VVSocialUtils::outLog("Message description is too long");
    refused(share->platformName, "the text is too long for a Kite message");
    return;
  }
  const auto hub = VVSocialSnsHandler::shareInstance();
  hub->setCurrentSnsHandler(shared_from_this());
  if (KTApi::sendReq(request)) return;
  if (message->title() && ns::utf16Length(*message->title()) > KTMessageLimits::title)
    VVSocialUtils::outLog("Message title is too long");
  if (hub->currentSnsHandler().get() == this) hub->setCurrentSnsHandler(nullptr);
  refused(share->platformName, "Kite did not take the message");
}

void VVSocialKiteHandler::refused(const std::string& platformName, const std::string& reason) {
  showToast(kSendFailure);
  VVSocialSnsHandler::shareInstance()->handleUIDelegate(
      socialControllerService_ ? socialControllerService_->socialUIDelegate() : nullptr, platformName,
      VVSocialResponseCodePlatformError, reason, std::nullopt, ns::Value());
}

// --- Kite's answers ---

void VVSocialKiteHandler::onResp(const std::shared_ptr<BaseResp>& response) {
  baseResp_ = response;
  try {
    if (auto share = std::dynamic_pointer_cast<SendMessageToKTResp>(response)) {
      onShareResp(share);
    } else if (auto auth = std::dynamic_pointer_cast<SendAuthResp>(response)) {
      onAuthResp(auth);
    }
  } catch (const std::exception&) {
    VVSocialUtils::outLog("kite handle onResp error!");
  }
}

void VVSocialKiteHandler::onShareResp(const std::shared_ptr<SendMessageToKTResp>& response) {
  const auto hub = VVSocialSnsHandler::shareInstance();
  std::int32_t code = response->errCode();
  if (code == 0) {
    hub->postOpWithText(shareText_, shareToKTType_);
    showToast(VVSocialUtils::localizedString("shareEdit_post_finish", "发送成功"));
    code = VVSocialResponseCodeSuccess;
  } else if (code == -2) {
    response->setErrStr(std::string(kVVSocialCancelledMessage));
    code = VVSocialResponseCodeCancel;
  } else if (code == VVSocialResponseCodeSuccess) {
    // Kite's own failure codes pass through; one that reads as success must not.
    code = VVSocialResponseCodePlatformError;
  }
  hub->handleUIDelegate(socialControllerService_ ? socialControllerService_->socialUIDelegate() : nullptr,
                        shareToKTType_, code, response->errStr(), std::nullopt,
                        ns::Value(std::make_shared<VVSocialKiteResponse>(response)));
}

void VVSocialKiteHandler::onAuthResp(const std::shared_ptr<SendAuthResp>& response) {
  // Only the answer to this handler's own login is exchanged with the application's secret.
  if (!authorisationState_ || response->state() != authorisationState_) {
    ns::log("share: a Kite authorisation that no login of this application waits for is ignored");
    return;
  }
  authorisationState_.reset();
  switch (response->errCode()) {
    case 0:
      if (!isSet(ktAppSecrete_)) {
        ns::log(kMissingSecret);
        finishLogin(VVSocialResponseCodePlatformError, std::string(kMissingSecret));
      } else if (!isSet(response->code())) {
        finishLogin(VVSocialResponseCodePlatformError, std::string("Kite gave no authorisation code"));
      } else {
        VVSocialScreens::sharedInstance()->showHUD();
        accessKiteAuthWithCode(*response->code());
      }
      break;
    case -2:
      finishLogin(VVSocialResponseCodeCancel, std::string(kVVSocialCancelledMessage));
      break;
    default:
      finishLogin(VVSocialResponseCodePlatformError,
                  response->errStr() ? response->errStr()
                                     : ns::format("Kite refused the authorisation (%d)", response->errCode()));
      break;
  }
}

void VVSocialKiteHandler::finishLogin(std::int32_t code, const Text& message) {
  auto completion = std::move(completion_);
  completion_ = nullptr;
  if (!completion) return;
  auto result = std::make_shared<VVSocialResponseEntity>();
  result->setResponseType(kVVSocialLoginResponseType);
  result->setViewControllerType(kVVSocialLoginControllerType);
  result->setResponseCode(code);
  result->setMessage(message);
  completion(result);
}

// --- Login ---

void VVSocialKiteHandler::loginWithController(const ui::ViewControllerPtr& controller,
                                              VVSocialResponseCompletion completion, const std::string& snsName) {
  const auto hub = VVSocialSnsHandler::shareInstance();
  const auto fail = [&completion](const char* reason) {
    if (!completion) return;
    auto result = std::make_shared<VVSocialResponseEntity>();
    result->setResponseType(kVVSocialLoginResponseType);
    result->setViewControllerType(kVVSocialLoginControllerType);
    result->setResponseCode(VVSocialResponseCodePlatformError);
    result->setMessage(std::string(reason));
    completion(result);
  };
  if (!hub->searchForURLSchemeWithPrefix("kt")) return fail("the application declares no Kite URL scheme");
  if (!isSet(ktAppId_) || !isSet(ktAppSecrete_)) {
    ns::log(kMissingKeys);
    return fail(kMissingKeys);
  }
  shareToKTType_ = snsName;
  VVSocialOpAnalytics::postSocialAnalytics("4", snsName);
  hub->setCurrentSnsHandler(shared_from_this());
  completion_ = std::move(completion);
  authorisationState_ = newAuthorisationState();
  if (!authorisationState_) return finishLogin(VVSocialResponseCodePlatformError, std::string("no random state"));
  auto request = std::make_shared<SendAuthReq>();
  request->setScope(std::string(kAuthScope));
  request->setState(authorisationState_);
  if (!KTApi::sendAuthReq(request, controller, shared_from_this()))
    finishLogin(VVSocialResponseCodePlatformError, std::string("the authorisation request was not sent"));
}

void VVSocialKiteHandler::getFromOpenPlatform(const std::string& pathAndQuery,
                                              std::function<void(std::optional<ns::Value>)> done) {
  const std::string address = openPlatformAddress() + pathAndQuery;
  ns::Error error;
  auto request = VVSocialHttpClient::sharedInstance()->sessionManager()->requestSerializer()->requestWithMethod(
      "GET", address, ns::Value(), &error);
  if (!request) {
    dispatch::Queue::main().async([done = std::move(done)] { done(std::nullopt); });
    return;
  }
  request->setTimeoutInterval(kOpenPlatformTimeout);
  request->setCachePolicy(ns::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  auto operation = std::make_shared<VVSocialHTTPRequestOperation>(*request);
  operation->setCompletionBlockWithSuccess(
      [done](const std::shared_ptr<VVSocialHTTPRequestOperation>&, const ns::Value& body) {
        const ns::Data* bytes = body.getData();
        std::optional<std::string> text;
        if (bytes && ns::isValidUTF8(bytes->toString())) text = bytes->toString();
        done(text ? VVSocialUtils::JSONValue(std::string_view(*text)) : std::nullopt);
      },
      [done](const std::shared_ptr<VVSocialHTTPRequestOperation>&, const ns::Error&) { done(std::nullopt); });
  queue_->addOperation(operation);
}

void VVSocialKiteHandler::accessKiteAuthWithCode(const std::string& code) {
  const std::string path = "/sns/oauth2/access_token?appid=" + queryValue(ktAppId_) +
                           "&secret=" + queryValue(ktAppSecrete_) + "&code=" + queryValue(code) +
                           "&grant_type=authorization_code";
  std::weak_ptr<VVSocialKiteHandler> weak = weak_from_this();
  getFromOpenPlatform(path, [weak](std::optional<ns::Value> reply) {
    const auto self = weak.lock();
    if (!self) return;
    const ns::Value none;
    const ns::Value& fields = reply ? *reply : none;
    const auto token = fields.isDictionary() ? VVSocialTextValue(fields["access_token"]) : std::nullopt;
    const auto openId = fields.isDictionary() ? VVSocialTextValue(fields["openid"]) : std::nullopt;
    // An error reply (or a reply that names no user) yields no account.
    if (!isSet(token) || !isSet(openId)) {
      self->finishLogin(VVSocialResponseCodePlatformError, std::string(kTokenFailure));
      VVSocialScreens::sharedInstance()->hideHUD();
      return;
    }
    auto account = std::make_shared<VVSocialAccountEntity>(self->shareToKTType_);
    account->setAccessToken(token);
    account->setOpenId(openId);
    account->setRefreshToken(VVSocialTextValue(fields["refresh_token"]));
    account->setUnionId(VVSocialTextValue(fields["unionid"]));
    account->setUsid(openId);
    account->setExpirationDate(ns::Date::fromTimeIntervalSinceNow(VVSocialInt32Value(fields["expires_in"])));
    VVSocialSnsHandler::shareInstance()->upLoadSnsAccount(account, nullptr);
    self->accessUserProfile(account);
  });
}

void VVSocialKiteHandler::accessUserProfile(const VVSocialAccountEntityPtr& account) {
  if (!account) return;
  const std::string path = "/sns/userinfo?access_token=" + queryValue(account->accessToken()) +
                           "&openid=" + queryValue(account->openId()) + "&lang=zh_CN";
  std::weak_ptr<VVSocialKiteHandler> weak = weak_from_this();
  getFromOpenPlatform(path, [weak, account](std::optional<ns::Value> reply) {
    const auto self = weak.lock();
    if (!self) return;
    VVSocialScreens::sharedInstance()->hideHUD();
    const bool profile = reply && reply->isDictionary() && (*reply)["errcode"].isNull();
    if (!profile) {
      self->finishLogin(VVSocialResponseCodePlatformError, std::string(kProfileFailure));
      return;
    }
    account->setUserName(VVSocialTextValue((*reply)["nickname"]));
    account->setIconURL(VVSocialTextValue((*reply)["headimgurl"]));
    VVSocialAccountManager::setSnsAccount(account);

    auto completion = std::move(self->completion_);
    self->completion_ = nullptr;
    if (!completion) return;
    ns::Dictionary details;
    details.set("usid", VVSocialTextObject(account->usid()));
    details.set("accessToken", VVSocialTextObject(account->accessToken()));
    details.set("username", VVSocialTextObject(account->userName()));
    auto result = std::make_shared<VVSocialResponseEntity>();
    result->setResponseType(kVVSocialLoginResponseType);
    result->setViewControllerType(kVVSocialLoginControllerType);
    result->setResponseCode(VVSocialResponseCodeSuccess);
    result->setThirdPlatformUserProfile(*reply);
    if (self->baseResp_)
      result->setThirdPlatformResponse(ns::Value(std::make_shared<VVSocialKiteResponse>(self->baseResp_)));
    result->setData(ns::Value(ns::Dictionary{{self->shareToKTType_, ns::Value(std::move(details))}}));
    completion(result);
  });
}

// --- URLs and Kite's presence ---

bool VVSocialKiteHandler::handleOpenURL(const ns::URL& url) {
  VVSocialSnsHandler::shareInstance()->setCurrentSnsHandler(shared_from_this());
  return KTApi::handleOpenURL(url, shared_from_this());
}

bool VVSocialKiteHandler::handleOpenURL(const ns::URL& url, const std::shared_ptr<KTApiDelegate>& delegate) {
  return KTApi::handleOpenURL(url, delegate ? delegate : shared_from_this());
}

bool VVSocialKiteHandler::isClientInstall(const std::string&) { return kiteCanTakeShares(); }

bool VVSocialKiteHandler::checkUrlSchema() {
  return VVSocialSnsHandler::shareInstance()->searchForURLSchemeWithPrefix("kt");
}

ui::ImagePtr VVSocialKiteHandler::scaleAndComplessImage(const ui::ImagePtr& image, ui::Size size) {
  const auto jpeg = VVSocialSnsHandler::scaleAndComplessImage(image, size);
  return jpeg ? ui::Image::imageWithData(*jpeg) : nullptr;
}
