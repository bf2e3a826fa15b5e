/*
 * Connects the SDK's share content with the platform handlers and supplies the image, text and URL
 * scheme helpers they use. A click is passed by platform name to a registered or built-in handler,
 * and the outcome comes back through handleUIDelegate. The reply of another application reaches a
 * handler only if it was set as current beforehand, since handleOpenURL knows no other receiver.
 * An account upload chains two requests, and its completion runs after the second one. Application
 * information is held in memory, backed by the variable cache.
 */
#include "share/core/VVSocialSnsHandler.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "cg/ImageContext.h"
#include "common/VVSocialUtils.h"
#include "dispatch/Queue.h"
#include "ns/Bundle.h"
#include "ns/ConsoleLog.h"
#include "ns/FileManager.h"
#include "ns/PropertyList.h"
#include "ns/UTF8.h"
#include "share/core/VODCacheManager.h"
#include "share/core/VODUserManager.h"
#include "share/core/VVSocialAccountManager.h"
#include "share/core/VVSocialClassRegistry.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialDataService.h"
#include "share/core/VVSocialFacebookSnsHandler.h"
#include "share/core/VVSocialMailHandler.h"
#include "share/core/VVSocialOpAnalytics.h"
#include "share/core/VVSocialPartSlot.h"
#include "share/core/VVSocialPictureLoad.h"
#include "share/core/VVSocialSnsPlatformNames.h"
#include "share/core/VVSocialStartUp.h"
#include "share/core/VVSocialToast.h"
#include "ui/Alert.h"

namespace {

// The cache name that setAppInfo writes and appInfo reads; both must use the same one, or cached
// information is not found again.
constexpr const char* kAppInfoEntry = "appInfo";
constexpr std::int32_t kShareResponseType = 5;
constexpr std::int32_t kLoginResponseType = 9;

using Registry = VVSocialClassRegistry<VVSocialSnsHandlerDelegate>;

// What the handlers' scheme checks write to the console when the application declares no
// scheme they need, whatever the SDK's log switch.
void logMissingScheme() {
  const std::string dashes(42, '-');
  ns::logLine("\n" + dashes + "\n" + dashes + "\n" +
              "注意，使用zu社会化组件的微博SSO功能，需要按照文档要求在xcode设置url scheme！\n" + dashes + "\n" +
              dashes + "\n");
}

// The URL types the application's Info property list declares; null when it has none.
ns::Value declaredURLTypes() {
  // Each step passes a missing result on, so an absent bundle, path or file and an unreadable list
  // all end as the same null value. The file is read again at each call.
  const auto bundle = ns::Bundle::mainBundle();
  const auto path = bundle ? bundle->pathForResource("Info", "plist") : std::nullopt;
  const auto bytes = path ? ns::readFile(*path) : std::nullopt;
  const auto plist = bytes ? ns::PropertyList::read(*bytes) : std::nullopt;
  if (!plist) return ns::Value();
  return (*plist)["CFBundleURLTypes"];
}

// The first decoded element of the text's encoded bytes that does not fit ends the cut;
// bytes that are not UTF-8 count as one-byte characters.
std::string cutUTF8(const std::string& text, std::size_t budget) {
  // `end` stays on a character boundary: with a budget of 2, "aé" (3 bytes) moves to 1, then sees
  // 3 and stops, giving "a". The loop ends only because each decoded element has a length of at
  // least 1.
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t next = end + ns::utf8::decode(text, end).length;
    if (next > budget) break;
    end = next;
  }
  return text.substr(0, end);
}

}  // namespace

VVSocialSnsHandler::~VVSocialSnsHandler() = default;

std::shared_ptr<VVSocialSnsHandler> VVSocialSnsHandler::shareInstance() {
  // The start-up work runs before this factory builds the hub. A hub put in place with
  // setShareInstance does not come from this factory, so it does not trigger that work here.
  return VVSocialInstalledPart<VVSocialSnsHandler>([] {
    VVSocialStartUp::runOnce();
    return std::make_shared<VVSocialSnsHandler>();
  });
}

void VVSocialSnsHandler::setShareInstance(std::shared_ptr<VVSocialSnsHandler> hub) {
  VVSocialPartSlot<VVSocialSnsHandler>() = std::move(hub);
}

// --- Tools ---

ui::ImagePtr VVSocialSnsHandler::scaleImage(const ui::ImagePtr& image, ui::Size size) {
  // A null image, or one without a bitmap, goes back untouched, so callers must be ready for null
  // and for a scale other than 1.
  if (!image || !image->CGImage()) return image;
  // The displayed pixels: a turned image is measured the way it is drawn.
  const double w = image->size().width * image->scale();
  const double h = image->size().height * image->scale();
  // One side at or over its limit is enough to go on. At least one ratio below is then 1 or less,
  // and taking the smaller keeps the image from growing: 100x300 into 200x200 gives min(2, 0.667),
  // so 67x200.
  if (w <= 0 || h <= 0 || (w < size.width && h < size.height)) return image;
  const float factor = std::min(static_cast<float>(size.width / w), static_cast<float>(size.height / h));
  // Whole pixels: the single-precision factor lands a hair above the target (200.00001).
  const ui::Size scaled{std::max(1.0, std::round(factor * w)), std::max(1.0, std::round(factor * h))};
  // With scale 1, points and pixels are the same here. The result must be fetched before the
  // context ends, and the context must be ended on each path that began it.
  cg::beginImageContext(scaled, false, 1);
  image->drawInRect(ui::Rect(0, 0, scaled.width, scaled.height));
  ui::ImagePtr result = ui::imageFromCurrentImageContext();
  cg::endImageContext();
  return result;
}

std::optional<ns::Data> VVSocialSnsHandler::scaleAndComplessImage(const ui::ImagePtr& image, ui::Size size) {
  const auto scaled = scaleImage(image, size);
  if (!scaled) return std::nullopt;
  // An image that already fits is still encoded again. JPEG has no alpha channel, so transparency
  // is lost.
  return ui::imageJPEGRepresentation(scaled, 0.8);
}

VVSocialSnsHandler::Text VVSocialSnsHandler::subString(const Text& text, std::uint64_t encoding,
                                                       std::size_t bytesLength) {
  // This test comes before the encoding test, so an empty text turns into none whatever the
  // encoding.
  if (!text || text->empty()) return std::nullopt;
  if (encoding != VVSocialSnsHandlerUTF8Encoding || bytesLength == 0 || text->size() <= bytesLength) return text;
  // The cut can leave a present but empty text, as when a 3-byte character meets a budget of 2;
  // that differs from the none returned above.
  return cutUTF8(*text, bytesLength);
}

void VVSocialSnsHandler::getShareImage(const std::shared_ptr<VVSocialData>& data, const std::string& snsType,
                                       std::function<void(const ns::Value& image)> completion) {
  if (!completion) return;
  const auto config = data ? data->extConfig() : nullptr;
  const auto record = config ? config->snsData(snsType) : nullptr;
  const ns::Value recordImage = record ? record->shareImage() : ns::Value();
  const ns::Value dataImage = data ? data->shareImage() : ns::Value();
  // Type 0 counts as no address, so a record whose resource was never changed defers to the
  // content's.
  const bool recordHasResource = record && record->urlResource() && record->urlResource()->resourceType() != 0;
  // A record resource of any other type hides the content's resource, even when it is not a
  // picture address. The test below then fails and the pictures given directly are used.
  const auto resource = recordHasResource ? record->urlResource() : data ? data->urlResource() : nullptr;
  // The record's own picture, given without an address of its own, is what is shared.
  const bool recordPictureWins = !recordHasResource && !recordImage.isNull();
  // Captures copies, because a load may finish after this call has returned and its locals are
  // gone.
  const auto fallback = [recordImage, dataImage] { return !recordImage.isNull() ? recordImage : dataImage; };

  if (!recordPictureWins && resource && resource->resourceType() == VVSocialUrlResourceTypeImage && resource->url()) {
    VVSocialLoadPicture(*resource->url(), [completion, fallback](const ui::ImagePtr& picture) {
      completion(picture ? ns::Value(std::const_pointer_cast<ui::Image>(picture)) : fallback());
    });
    // Without this return the completion would be called a second time, with the fallback picture.
    return;
  }
  dispatch::Queue::main().async([completion, image = fallback()] { completion(image); });
}

// --- Handlers ---

bool VVSocialSnsHandler::handleOpenURL(const ns::URL& url) {
  const auto handler = currentSnsHandler_.lock();
  // Forgotten before the handler is called: a handler that sets itself again while handling the
  // URL would otherwise be wiped out afterwards. The local pointer keeps it alive during the call.
  // It is forgotten even if it answers false.
  currentSnsHandler_.reset();
  return handler ? handler->handleOpenURL(url) : false;
}

std::shared_ptr<VVSocialSnsHandlerDelegate> VVSocialSnsHandler::getSocialSnsHandler(
    const std::string& platformName) const {
  // The registry is asked at each call and nothing is kept here, so registering or removing a
  // class takes effect at the next lookup.
  if (platformName == VVShareToKiteSession || platformName == VVShareToKiteTimeline)
    return Registry::sharedInstance("VVSocialKiteHandler");
  // The built-in handlers are always there; a class registered under their name stands in
  // for them while it is registered.
  if (platformName == VVShareToEmail || platformName == VVShareToSms) {
    if (auto substitute = Registry::sharedInstance("VVSocialMailHandler")) return substitute;
    return VVSocialMailHandler::shareInstance();
  }
  if (platformName == VVShareToFacebook || platformName == VVShareToTwitter) {
    if (auto substitute = Registry::sharedInstance("VVSocialFacebookSnsHandler")) return substitute;
    return VVSocialFacebookSnsHandler::shareInstance();
  }
  if (platformName == VVShareToPal) return Registry::sharedInstance("VVSocialPalHandler");
  return nullptr;
}

void VVSocialSnsHandler::clickHandlerWithSnsName(const std::string& platformName,
                                                 const ui::ViewControllerPtr& controller,
                                                 const ControllerServicePtr& controllerService) {
  if (const auto handler = getSocialSnsHandler(platformName))
    handler->clickHandlerWithSnsName(platformName, controller, controllerService);
}

void VVSocialSnsHandler::handleClickHandler(const ControllerServicePtr& controllerService,
                                            const std::string& platformName) {
  if (!controllerService) return;
  const auto delegate = controllerService->socialUIDelegate();
  if (!delegate) return;
  // A delegate that throws must not stop the caller: the overload below still has to count the
  // click.
  try {
    delegate->didSelectSocialPlatform(platformName, controllerService->socialData());
  } catch (...) {
    VVSocialUtils::outLog("handleClickHandler exception");
  }
}

void VVSocialSnsHandler::handleClickHandler(const ControllerServicePtr& controllerService,
                                            const std::string& platformName, const Text& sourceOpType) {
  // The delegate is told first. The click is counted even when there is no service or delegate to
  // tell.
  handleClickHandler(controllerService, platformName);
  VVSocialOpAnalytics::postSocialAnalyticsFromSourceOpType("3", sourceOpType, platformName);
}

void VVSocialSnsHandler::handleUIDelegate(const std::shared_ptr<VVSocialUIDelegate>& delegate,
                                          const std::string& snsName, std::int32_t responseCode,
                                          const Text& errorString, const std::optional<ns::Error>& error,
                                          const ns::Value& context) {
  if (!delegate) return;
  // Building the response is inside the try as well, so an exception from either part ends as a
  // log entry and the platform handler carries on.
  try {
    auto response = std::make_shared<VVSocialResponseEntity>();
    response->setResponseCode(responseCode);
    response->setMessage(errorString);
    response->setViewControllerType(3);
    response->setResponseType(kShareResponseType);
    response->setData(ns::Value::dictionary({{snsName, ""}}));
    response->setError(error);
    response->setThirdPlatformResponse(context);
    delegate->didFinishGetVVSocialDataInViewController(response);
  } catch (...) {
    VVSocialUtils::outLog("handle UIDelegate error");
  }
}

// --- Counters and records ---

void VVSocialSnsHandler::postOpWithSnsName(const std::string& platformName) {
  // The same count as the three-argument handleClickHandler makes, but with no source and without
  // telling a delegate.
  VVSocialOpAnalytics::postSocialAnalyticsFromSourceOpType("3", std::nullopt, platformName);
}

void VVSocialSnsHandler::postOpWithText(const Text& text, const std::string& snsName) {
  VVSocialShareParameters record;
  // A missing text is recorded as an empty one.
  record.content = text.value_or(std::string());
  record.sourceOpType = "3";
  VVSocialDataService::defaultDataService()->postSNSWithTypesInternal({snsName}, record);
}

void VVSocialSnsHandler::upLoadSnsAccount(const VVSocialAccountEntityPtr& account,
                                          VVSocialResponseCompletion completion) {
  // A null account ends here, without a request and without calling the completion.
  if (!account) return;
  VVSocialUtils::outLog("snsAccount is %@", account);
  VVSocialAccountManager::postSnsAccountInternal(
      account,
      [account, completion](const VVSocialResponseEntityPtr& response) {
        // No reply at all is treated like a refusal.
        if (!response || response->responseCode() != VVSocialResponseCodeSuccess) {
          if (completion) {
            // A new entity is needed because the reply may be null. The service's own code and
            // message are not passed on.
            auto failure = std::make_shared<VVSocialResponseEntity>();
            failure->setResponseType(kLoginResponseType);
            failure->setViewControllerType(7);
            failure->setResponseCode(VVSocialResponseCodePlatformError);
            failure->setMessage("post sns info fail!");
            completion(failure);
          }
          // Shown with or without a completion, and after it has run. The empty delegate means
          // nobody is told how the alert was closed.
          std::make_shared<ui::AlertView>(
              VVSocialUtils::localizedString("oauth_error_title", "授权失败"),
              VVSocialUtils::localizedString("oauth_error_message", "服务器繁忙，授权失败，请稍后再试"),
              std::weak_ptr<ui::AlertViewDelegate>(), VVSocialUtils::localizedString("button_ok", "好"),
              std::vector<std::string>())
              ->show();
          return;
        }
        // This first reply is the object the completion finally receives, so it is put into its
        // success state now.
        response->setResponseCode(VVSocialResponseCodeSuccess);
        response->setMessage("no error");
        // The account is stored only once the service has accepted it; a failed upload leaves the
        // stored one as it was.
        VVSocialAccountManager::setSnsAccount(account);
        if (!completion) return;
        const std::string name = account->platformName();
        VVSocialDataService::defaultDataService()->requestSocialAccountWithCompletionInternal(
            [response, completion, name](const VVSocialResponseEntityPtr&) {
              response->setResponseType(kLoginResponseType);
              response->setViewControllerType(7);
              ns::Dictionary details;
              const auto accounts = VVSocialAccountManager::socialAccountDictionary();
              // An unknown account or a missing field is left out rather than reported: with only
              // a usid "12" stored for "pal", the data is {"pal": {"usid": "12"}}.
              if (const auto it = accounts.find(name); it != accounts.end() && it->second) {
                const auto& stored = *it->second;
                if (stored.usid()) details.set("usid", *stored.usid());
                if (stored.accessToken()) details.set("accessToken", *stored.accessToken());
                if (stored.userName()) details.set("username", *stored.userName());
              }
              response->setData(ns::Value::dictionary({{name, ns::Value(std::move(details))}}));
              completion(response);
            });
      },
      "4");
}

// --- Application information ---

void VVSocialSnsHandler::requestAppInfo(VVSocialResponseCompletion completion) {
  VODUserManager::shareInstance()->requestAppInfo(std::move(completion));
}

ns::Dictionary VVSocialSnsHandler::appInfo() {
  // Memory is asked first. A cache miss leaves the field unset, so the next call looks again,
  // while a cached empty dictionary counts as loaded. Callers get a copy, and changing it does not
  // alter the hub's.
  if (!appInfo_) {
    const ns::Value cached = VODCacheManager::shareInstance()->cacheData(kAppInfoEntry);
    if (const auto* dictionary = cached.getDictionary()) appInfo_ = *dictionary;
  }
  return appInfo_ ? *appInfo_ : ns::Dictionary();
}

void VVSocialSnsHandler::setAppInfo(const ns::Dictionary& appInfo) {
  // Memory and cache are replaced together, so this hub and one built later answer alike.
  appInfo_ = appInfo;
  VODCacheManager::shareInstance()->setCacheData(ns::Value(appInfo), kAppInfoEntry);
}

// --- URL schemes ---

bool VVSocialSnsHandler::searchForURLSchemeWithPrefix(const std::string& prefix) {
  // A miss also writes the console notice, since the search below does so.
  return getUrlSchemeWithPrefix(prefix).has_value();
}

VVSocialSnsHandler::Text VVSocialSnsHandler::getUrlSchemeWithPrefix(const std::string& prefix) {
  return searchForURLSchemeWithPrefix(prefix, declaredURLTypes());
}

VVSocialSnsHandler::Text VVSocialSnsHandler::searchForURLSchemeWithPrefix(const std::string& prefix,
                                                                          const ns::Value& urlTypes) {
  Text found;
  if (const auto* types = urlTypes.getArray()) {
    for (const auto& type : *types) {
      const auto* schemes = type["CFBundleURLSchemes"].getArray();
      if (!schemes) continue;
      for (const auto& scheme : *schemes) {
        const auto* text = scheme.getString();
        if (text && text->starts_with(prefix)) {
          found = *text;
          break;
        }
      }
    }
  }
  if (!found) {
    logMissingScheme();
    return std::nullopt;
  }
  return *found + "://";
}

bool VVSocialSnsHandler::searchForURLSchemeWithURLName(const std::string& wanted) {
  // Held in a local because getArray returns a pointer, and the value has to outlive the loop.
  const ns::Value declared = declaredURLTypes();
  if (const auto* types = declared.getArray()) {
    for (const auto& type : *types) {
      const auto* name = type["CFBundleURLName"].getString();
      // The whole name must be equal, unlike the prefix search, and the first hit ends it.
      if (name && *name == wanted) return true;
    }
  }
  logMissingScheme();
  return false;
}

void VVSocialSnsHandler::removeMaskView() {
  // The toast stays set after its removal, so a repeated call reaches the same object.
  if (toast_) toast_->removeToast();
}
