/*
 * Works out whether a share can be sent, builds the Pal URL for it, opens that URL and reports the
 * attempt. sendMessage is the centre: it sends customer-chat, group-chat and game-group objects to
 * their own senders, then runs the remaining messages through feature probes, type checks and
 * checkPalApiURLMessage before conversion. registerPluginWithId has to run first, because the
 * callback scheme it stores in PalApiDatastore is required on the main path. Apart from the error
 * page being shown, what is remembered between calls lives in that datastore. Refusals come back
 * as result codes, while a call to sendMessage off the main thread ends the process.
 */
#include "pal/PalApi.h"

#include <typeinfo>

#include "dispatch/MainThreadChecker.h"
#include "ns/Bundle.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/StringUtils.h"
#include "ns/Thread.h"
#include "pal/OBDataReport.h"
#include "pal/OBWebViewKit.h"
#include "pal/PalApiDatastore.h"
#include "pal/PalApiLog.h"
#include "pal/PalApiMessageAndUrlConverter.h"
#include "pal/PalApiTask.h"
#include "pal/PalOpenApiUtility.h"
#include "pal/PalPluginMetadata.h"
#include "pal/PalServiceAddresses.h"
#include "pal/PalWebViewKit.h"
#include "pal/TcApiTool.h"

namespace {

// Counts icons that were really loaded, so names that lead to no file do not use up the limit.
constexpr std::size_t kMaxIcons = 2;
constexpr const char* kPalInstallURL = "https://itunes.apple.com/cn/app/id444934666";

// Compares the dynamic type, so an object of a class derived from T does not match. Use isKind
// where derived classes should count too.
template <class T>
bool isExactly(const PalApiObject& object) {
  return typeid(object) == typeid(T);
}

template <class T>
bool isKind(const PalApiObject& object) {
  return dynamic_cast<const T*>(&object) != nullptr;
}

bool probe(const char* url) { return PalOpenApiUtility::canOpenURL(ns::URL::URLWithString(url)); }

// Takes the optional straight from URLWithString; a text that gives no URL counts as a failed
// open.
bool open(const std::optional<ns::URL>& url) { return url && PalOpenApiUtility::openURL(*url); }

// Logs the reason and hands the result back, so that a refusal stays a single return statement.
int refuse(const char* line, int result) {
  PAL_API_LOG(line);
  return result;
}

bool no(const char* line) {
  PAL_API_LOG(line);
  return false;
}

// Counts UTF-16 units, so a character outside the basic plane, such as most emoji, counts as two.
// A missing text has length 0.
std::size_t textLength(const PalOptionalText& text) { return text ? ns::utf16Length(*text) : 0; }

// The share core's calls come in from the main thread only; a call from elsewhere is a
// programming error of the caller.
void assertMainThread() {
  // Ends the process instead of returning a code, so a wrong-thread call cannot pass for an
  // ordinary refusal.
  if (!ns::Thread::isMainThread()) {
    PAL_API_LOG("OrbisOpenApi must be called at main thread");
    std::abort();
  }
}

std::vector<std::string> iconNames(const ns::Value& dictionary) {
  std::vector<std::string> names;
  for (const char* key : {"CFBundleIconFiles", "Icon files"}) {
    if (const ns::Array* list = dictionary[key].getArray(); list && !list->empty()) {
      for (const auto& name : *list) {
        if (const std::string* text = name.getString()) names.push_back(*text);
      }
      if (!names.empty()) return names;
    }
  }
  for (const char* key : {"CFBundleIconFile", "Icon file"}) {
    if (const std::string* name = dictionary[key].getString(); name && !name->empty()) return {*name};
  }
  return names;
}

}  // namespace

// As with the three setters below, nullopt erases the value stored before.
void PalApi::registerPalConnectAppId(std::optional<std::string> appId) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  PalApiDatastore::instance().setAppId(std::move(appId));
}

void PalApi::registerPalConnectOpenId(std::optional<std::string> openId) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  PalApiDatastore::instance().setOpenId(std::move(openId));
}

void PalApi::registerPalUin(std::optional<std::string> uin) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  PalApiDatastore::instance().setUin(std::move(uin));
}

void PalApi::registerAccessToken(std::optional<std::string> token) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // The token is kept under the datastore's webview token, the name to search for when tracing its
  // use.
  PalApiDatastore::instance().setWebviewToken(std::move(token));
}

// Collects the record from the main bundle, then publishes it and stores the scheme. Without a
// main bundle the record still goes out, with only the scheme, the display name and an empty icon
// set.
void PalApi::registerPluginWithId(const std::string& scheme) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto& store = PalApiDatastore::instance();
  auto metadata = std::make_shared<PalPluginMetadata>();
  metadata->setScheme(scheme);
  auto bundle = ns::Bundle::mainBundle();
  ns::Dictionary icons;
  if (bundle) {
    metadata->setBundleIdentifier(bundle->bundleIdentifier());
    const ns::Value* version = bundle->localizedInfoDictionary().getDictionary()
                                   ? bundle->localizedInfoDictionary().getDictionary()->find("CFBundleVersion")
                                   : nullptr;
    // The localized version wins. The plain info dictionary is asked when the localized value is
    // missing or is not a string.
    if (!version || !version->isString())
      version = bundle->infoDictionary().getDictionary()
                    ? bundle->infoDictionary().getDictionary()->find("CFBundleVersion")
                    : nullptr;
    if (version && version->isString()) metadata->setVersion(*version->getString());
    std::vector<std::string> names = iconNames(bundle->localizedInfoDictionary());
    if (names.empty()) names = iconNames(bundle->infoDictionary());
    for (const auto& name : names) {
      if (icons.size() >= kMaxIcons) break;
      // The lookup needs name and extension apart: "Icon.png" becomes "Icon" and "png". A name
      // without a dot gives one part and is skipped.
      const auto parts = ns::componentsSeparatedByString(name, ".");
      if (parts.size() < 2) continue;
      auto path = bundle->pathForResource(parts[0], parts[1]);
      if (!path) continue;
      if (auto data = ns::readFile(*path); data && data->length() > 0) icons.set(name, *data);
    }
    // Reached when no declared icon could be loaded; icon.png is then tried as the last resort.
    if (icons.empty()) {
      if (auto path = bundle->pathForResource("icon", "png")) {
        if (auto data = ns::readFile(*path)) icons.set("icon.png", *data);
      }
    }
  }
  const auto name = TcApiTool::getAppDisplayName();
  metadata->setDisplayName(name);
  store.setAppName(name);
  metadata->setIconFiles(std::move(icons));
  store.registerWithMetadata(metadata);
  // Stored whatever registerWithMetadata returned, so a failed pasteboard write does not stop
  // sendMessage from working.
  store.setScheme(scheme);
}

bool PalApi::isPalInstalled() { return probe("mpal://"); }
bool PalApi::isPalSupportApi() { return probe("mpalapi://"); }
bool PalApi::isPalSupportPalSpaceShare() { return probe("mpalopensdkapiV2://"); }
bool PalApi::isPalSupportApiForWallet() { return probe("mpalapiwallet://"); }
bool PalApi::isPalSupportAddFriend() { return probe("mpalopensdkfriend://"); }
bool PalApi::isPalSupportApiForWPA() { return probe("mpalwpa://"); }
bool PalApi::isPalSupportApiForGameConsortiumBindingGroup() { return probe("mpalgamebindinggroup://"); }
bool PalApi::isPalSupportApiForDataLine() { return probe("mpalopensdkdataline://"); }
bool PalApi::isPalSupportPalGroupTribeShare() { return probe("mpalopensdkgrouptribeshare://"); }

// The order of the checks decides which code the caller sees. For a null message, a device without
// Pal gives 2, a Pal without the API gives 1, a missing scheme gives 6, and only then does the
// type check give 3.
int PalApi::sendMessage(const std::shared_ptr<PalApiMessage>& message) {
  assertMainThread();
  const auto object = message ? message->object() : nullptr;
  const std::uint64_t cflag = object ? object->cflag() : 0;
  // Comes before the installation check, so these two kinds show the error page and return 8 even
  // when Pal is absent. The flag is compared as a whole value, not as a bit mask.
  if ((cflag == PalApiObjectCflagFavorites || cflag == PalApiObjectCflagDataLine) && !isPalSupportApiForDataLine()) {
    showErrorWithWebView(message);
    return PalApiSendFavoritesOrDataLineUnsupported;
  }
  // These objects leave before the installation, scheme and message type checks; their senders
  // rely on a probe of their own.
  if (object && (isKind<PalApiWPAObject>(*object) || isKind<PalApiGroupChatObject>(*object))) {
    return sendMessage_wpaAndGroupChat(message);
  }
  if (object && isKind<PalApiGameConsortiumBindingGroupObject>(*object)) {
    return sendMessage_GameConsortiumBindingGroup(message);
  }
  if (!isPalInstalled()) return PalApiSendPalNotInstalled;
  // Payment and add-friend objects have their own probes and answer 2 when the feature is missing;
  // everything else needs the general API and answers 1.
  if (object && isExactly<PalApiPayObject>(*object)) {
    if (!isPalSupportApiForWallet()) return PalApiSendPalNotInstalled;
  } else if (object && isExactly<PalApiAddFriendObject>(*object)) {
    if (!isPalSupportAddFriend()) return PalApiSendPalNotInstalled;
  } else if (!isPalSupportApi()) {
    return PalApiSendPalVersionTooOld;
  }
  // Set by registerPluginWithId, which must therefore have run before the first ordinary send.
  if (!PalApiDatastore::instance().scheme()) return PalApiSendAppNotRegistered;
  const std::uint64_t type = message ? message->type() : 0;
  // A null message has type 0 and ends here, so below this point the message is known to exist.
  if (type != 2 && type != 4 && type != 5 && type != 7 && type != 8) {
    return refuse("parame error: illegal message type", PalApiSendMessageTypeInvalid);
  }
  if (!object) return refuse("param error: nil object", PalApiSendMessageContentNull);

  if (type == PalApiMessageTypeSendMessageToPalSpaceRequest) {
    // PalSpace takes links only. Text and image get codes of their own, 10000 and 10001, and any
    // other object gets 2.
    if (!isKind<PalApiURLObject>(*object)) {
      PAL_API_LOG("param error:palspace not support type");
      if (isExactly<PalApiTextObject>(*object)) return PalApiSendPalSpaceNotSupportText;
      if (isExactly<PalApiImageObject>(*object)) return PalApiSendPalSpaceNotSupportImage;
      return PalApiSendPalNotInstalled;
    }
    if (!isPalSupportPalSpaceShare()) {
      // The URL is built only to learn whether the message can be converted, and is then dropped;
      // the web page receives the message itself.
      if (!PalApiMessageUtil::URLWithMessage(message)) {
        return refuse("param error: illegal object param", PalApiSendMessageContentInvalid);
      }
      cgiShareReportWithMessage(message, 3, 11, 2);
      return PalWebViewKit::instance()->openWebPalShare(message);
    }
  }
  if (type == PalApiMessageTypeSendMessageToPalGroupTribeRequest && !isPalSupportPalGroupTribeShare()) {
    return PalApiSendPalNotInstalled;
  }
  // Mixes exact and derived matching on purpose of the list: a class derived from the link,
  // common-content or payment objects passes, while one derived from the text or image object is
  // refused unless another entry covers it.
  const bool accepted = isExactly<PalApiTextObject>(*object) || isExactly<PalApiExtendObject>(*object) ||
                        isExactly<PalApiImageObject>(*object) || isKind<PalApiURLObject>(*object) ||
                        isKind<PalApiCommonContentObject>(*object) || isKind<PalApiPayObject>(*object) ||
                        isExactly<PalApiAddFriendObject>(*object) || isExactly<PalApiFileObject>(*object) ||
                        isExactly<PalApiGroupTribeImageObject>(*object) ||
                        isExactly<PalApiImageArrayForPalSpaceObject>(*object) ||
                        isExactly<PalApiVideoForPalSpaceObject>(*object);
  if (!accepted) return refuse("param error: illegal object type", PalApiSendMessageContentInvalid);
  if (auto link = std::dynamic_pointer_cast<PalApiURLObject>(object)) {
    if (!checkPalApiURLMessage(message)) return PalApiSendMessageContentInvalid;
    // A link with a preview address but no image bytes is handed to a download task and answered
    // with 7. A message that already belongs to a task goes on without the image, so an empty
    // download cannot start another one.
    if (!isAssociatedWithTask(message) && link->previewImageURL() &&
        (!link->previewImageData() || link->previewImageData()->length() == 0)) {
      PalApiTaskDownloadURLObjectPreviewData::initWithURLMessage(message)->postOnMainThread();
      return PalApiSendPending;
    }
  }
  // The converter has the object set only while this URL is built. The reset comes before the
  // returns below, so none of them can leave the object behind.
  PalApiMessageAndUrlConverter::setSendingObject(object);
  const auto url = PalApiMessageUtil::URLWithMessage(message);
  PalApiMessageAndUrlConverter::setSendingObject(nullptr);
  if (!url) return refuse("param error: illegal object param", PalApiSendMessageContentInvalid);
  // A failed open returns here, so the reports below count only URLs that were opened.
  if (!open(url)) return refuse("PalApi: open URL failed at sendMessage", PalApiSendFailed);
  if (cflag == PalApiObjectCflagFavorites) {
    cgiShareReportWithMessage(message, 28, 21, 1);
  } else if (cflag == PalApiObjectCflagDataLine) {
    cgiShareReportWithMessage(message, 28, 22, 1);
  } else {
    cgiShareReportWithMessage(message, 3, 10, 1);
  }
  return PalApiSendSuccess;
}

// Checks lengths for every object and the link rules for links only. Limits are inclusive: an
// ordinary title of 128 units passes and one of 129 fails.
bool PalApi::checkPalApiURLMessage(const std::shared_ptr<PalApiMessage>& message) {
  if (!message) return false;
  const auto& object = message->object();
  if (!object) return no("param error: object is nil");
  if (message->type() == PalApiMessageTypeSendMessageToPalGroupTribeRequest) {
    // Group-tribe posts have lower limits too, so both texts must be present. A title of 3 units
    // fails, 4 to 25 pass; a description needs 10 to 700.
    if (!object->title() || !object->descriptionText()) return false;
    const std::size_t title = textLength(object->title());
    const std::size_t description = textLength(object->descriptionText());
    if (title < 4 || title > 25 || description < 10 || description > 700) return false;
  } else {
    if (textLength(object->title()) > 128) return no("param error: title is too long");
    if (textLength(object->descriptionText()) > 512) return no("param error: description is too long");
  }
  const auto* link = dynamic_cast<const PalApiURLObject*>(object.get());
  if (!link) return true;
  // One mebibyte exactly still passes.
  if (link->previewImageData() && link->previewImageData()->length() > 1048576) {
    return no("param error: preview image data is too big");
  }
  // Favourites are the one kind of link that may go without a title.
  if ((!link->title() || link->title()->empty()) && link->cflag() != PalApiObjectCflagFavorites) {
    return no("param error: title is nil");
  }
  const std::string address = link->url() ? link->url()->absoluteString() : std::string();
  if (address.empty()) return no("param error: url is nil");
  if (ns::utf16Length(address) > 1024) return no("param error: url is too long");
  return true;
}

// Reports 1 when the feature is missing and 0 once the URL has opened. A failed conversion or a
// failed open sends no report.
int PalApi::sendMessage_wpaAndGroupChat(const std::shared_ptr<PalApiMessage>& message) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!isPalSupportApiForWPA()) {
    OBDataReport::cgiStatisticReport(1, 16);
    return PalApiSendPalNotInstalled;
  }
  const auto url = PalApiMessageUtil::URLWithMessage(message);
  if (!url) return refuse("param error: illegal object param", PalApiSendMessageContentInvalid);
  if (!open(url)) return PalApiSendPalVersionTooOld;
  OBDataReport::cgiStatisticReport(0, 16);
  return PalApiSendSuccess;
}

int PalApi::sendMessage_GameConsortiumBindingGroup(const std::shared_ptr<PalApiMessage>& message) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!isPalSupportApiForGameConsortiumBindingGroup()) {
    OBDataReport::cgiStatisticReport(1, 18);
    return PalApiSendPalNotInstalled;
  }
  const auto url = PalApiMessageUtil::URLWithMessage(message);
  if (!url) return refuse("param error: illegal object param", PalApiSendMessageContentInvalid);
  // If Pal does not open, the store page is tried instead; its outcome is not looked at, and the
  // call still reports 0 and returns success.
  if (!open(url)) open(ns::URL::URLWithString(getPalInstallURL()));
  OBDataReport::cgiStatisticReport(0, 18);
  return PalApiSendSuccess;
}

int PalApi::sendMessage_PalNotInstalledOrOld(const std::shared_ptr<PalApiMessage>&, bool isOld) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  return isOld ? PalApiSendPalVersionTooOld : PalApiSendPalNotInstalled;
}

// The page object is held in a static pointer because a local one would be released on return,
// while the page is still wanted. Assigning a new page drops the hold on the previous one.
void PalApi::showErrorWithWebView(const std::shared_ptr<PalApiMessage>& message) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // A missing message or object falls to the general share page.
  const bool favourites = message && message->object() && message->object()->cflag() == PalApiObjectCflagFavorites;
  const std::string page = PalServiceAddress(PalService::ErrorPages) +
                           (favourites ? "/favorite/favorite_error.html" : "/favorite/share_error.html");
  // One error page at a time; it stays until the user closes it or the next one replaces it.
  static auto* errorPage = new std::shared_ptr<OBWebViewKit>();
  *errorPage = std::make_shared<OBWebViewKit>();
  (*errorPage)->openWithUrl(page, "出错提示", {});
}

std::shared_ptr<PalApiMessage> PalApi::handleOpenURL(const std::optional<ns::URL>& url) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  return PalApiMessageUtil::messageWithURL(url);
}

std::optional<std::vector<std::shared_ptr<PalApiAdItem>>> PalApi::getAdItemArray() {
  return PalApiDatastore::instance().getAdItemArray();
}

// The delegate is passed weakly, so the request does not keep it alive; the caller has to.
void PalApi::getPalUinOnlineStatues(std::vector<std::string> uins, std::weak_ptr<PalApiInterfaceDelegate> delegate) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  PalApiTaskGetPalUinOnlineStatues::initWithPalUins(std::move(uins), std::move(delegate))->postOnMainThread();
}

std::string PalApi::getPalInstallURL() { return kPalInstallURL; }

bool PalApi::openPalApp() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  return open(
      ns::URL::URLWithString(ns::format("mpal://sourceScheme=%@", PalApiDatastore::instance().scheme().value_or(""))));
}

// The uin parameter is left out altogether when the group is missing or empty, and the key alone
// then names the group.
bool PalApi::joinGroup(const std::optional<std::string>& group, const std::string& key) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  const std::string text =
      group && !group->empty()
          ? ns::format(
                "mpalapi://card/show_pslcard?src_type=internal&version=1&uin=%@&key=%@&card_type=group&"
                "source=external",
                *group, key)
          : ns::format("mpalapi://card/show_pslcard?src_type=internal&version=1&key=%@&card_type=group&source=external",
                       key);
  return open(ns::URL::URLWithString(text));
}

void PalApi::cgiShareReportWithMessage(const std::shared_ptr<PalApiMessage>& message, int acttype, int reporttype,
                                       int callsource) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!message || !message->object()) return;
  const PalApiObject& object = *message->object();
  // Exact matches exclude one another, so the order of the tests does not matter. Objects of any
  // other class keep 0 and are not reported.
  int type = 0;
  if (isExactly<PalApiNewsObject>(object)) type = 1;
  if (isExactly<PalApiImageObject>(object)) type = 2;
  if (isExactly<PalApiAudioObject>(object)) type = 3;
  if (isExactly<PalApiTextObject>(object)) type = 5;
  if (type == 0) return;
  OBDataReport::cgiShareReport(0, type, 0, acttype, 0, reporttype, callsource);
}
