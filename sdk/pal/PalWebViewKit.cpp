/*
 * Runs a share through a web page: it turns the message into page parameters, opens the page and
 * sends the outcome back as a callback URL. Both open methods begin with reset() and use one web
 * view object, so the state of a single share is held at a time. Navigations of the open page
 * arrive in webViewKitShouldStartLoadWithRequest, which ends the share on a callback URL and runs
 * page commands on openjsbridge URLs. isClosed_ limits the answers to one per share. Images travel
 * apart from the page address, through PalOpenUpload.
 */
#include "pal/PalWebViewKit.h"

#include <typeinfo>

#include "dispatch/MainThreadChecker.h"
#include "dispatch/Queue.h"
#include "ns/Bundle.h"
#include "ns/JSON.h"
#include "ns/StringUtils.h"
#include "ns/url/URLConnection.h"
#include "pal/ConfigManager.h"
#include "pal/NSStringOAURLEncodingAdditions.h"
#include "pal/OBLoginViewKit.h"
#include "pal/OBOSDKReachability.h"
#include "pal/PalApiDatastore.h"
#include "pal/PalApiLog.h"
#include "pal/PalOpenApiUtility.h"
#include "pal/TcApiTool.h"
#include "ui/Device.h"

namespace {

// Each cut is one unit below its limit: a title of 40 units stays whole, while one of 41 is cut to
// 39.
constexpr std::size_t kTitleLimit = 40;
constexpr std::size_t kTitleCut = 39;
constexpr std::size_t kSummaryLimit = 200;
constexpr std::size_t kSummaryCut = 199;
constexpr std::size_t kMaxFetchedImageSize = 5 * 1024 * 1024;

// Compares the dynamic type, so unlike dynamic_cast it rejects classes derived from T.
template <class T>
bool isExactly(const PalApiObject& object) {
  return typeid(object) == typeid(T);
}

bool emptyText(const std::optional<std::string>& text) { return !text || text->empty(); }
bool emptyData(const std::optional<ns::Data>& data) { return !data || data->length() == 0; }

// The text's first `keep` UTF-16 units when it has more than `limit`.
std::string cut(const std::string& text, std::size_t limit, std::size_t keep) {
  // Lengths count UTF-16 units while the string is held in bytes, so the cut position has to be
  // converted before substr.
  if (ns::utf16Length(text) <= limit) return text;
  auto end = ns::byteOffsetForUTF16Offset(text, keep);
  // A cut inside a surrogate pair keeps the pair out.
  if (!end) end = ns::byteOffsetForUTF16Offset(text, keep - 1);
  return text.substr(0, end.value_or(0));
}

// For the app id "123" this gives "orbis123". Without an app id there is no scheme, and sameText
// then matches nothing against it.
std::optional<std::string> orbisScheme() {
  auto appId = PalApiDatastore::instance().appId();
  if (emptyText(appId)) return std::nullopt;
  return "orbis" + *appId;
}

// Two absent values do not count as equal, so a URL without a scheme or host cannot match a
// setting that is also absent.
bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && ns::caseInsensitiveCompare(*a, *b) == ns::ComparisonResult::OrderedSame;
}

// Numbers become their text, so a code sent as 0 or as "0" reads the same; null becomes an empty
// string.
std::string text(const ns::Value& value) {
  if (const std::string* s = value.getString()) return *s;
  return value.isNull() ? std::string() : value.stringValue();
}

std::optional<std::string> queryText(const ns::Dictionary& query, std::string_view key) {
  if (const ns::Value* value = query.find(key)) {
    if (const std::string* s = value->getString()) return *s;
  }
  return std::nullopt;
}

// Fragments are allowed so that a bare string or number can be written too. A value that cannot be
// written becomes "null", which keeps the script or URL built around it well formed.
std::string jsonText(const ns::Value& value) {
  return ns::JSON::write(value, ns::JSON::WritingFragmentsAllowed).value_or("null");
}

}  // namespace

std::string PalAuthCallbackHost() { return OBLoginViewKitCallbackHost; }

std::shared_ptr<PalWebViewKit> PalWebViewKit::instance() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Held by a shared_ptr because weak_from_this() must work when the kit passes itself as a
  // delegate. The pointer is leaked on purpose of lifetime: the kit lasts as long as the process.
  static auto* kit = new std::shared_ptr<PalWebViewKit>(std::make_shared<PalWebViewKit>());
  return *kit;
}

PalWebViewKit::PalWebViewKit() : webViewKit_(std::make_shared<OBWebViewKit>()) {}

PalWebViewKit::~PalWebViewKit() {
  webViewKit_.reset();
  PalOpenUpload::instance().uploadDelegate.reset();
}

// Must run before each share; a leftover isClosed_ would swallow the new share's callback, and a
// leftover isComplete_ would turn a cancel into a success.
void PalWebViewKit::reset() {
  isComplete_ = false;
  ret_ = 0;
  isClosed_ = 0;
}

// ---- share parameters and pages

int PalWebViewKit::setSDKWebShareParam(const PalApiMessage& message, ns::Dictionary& param) {
  // Returns 0 on success, 1 for a missing or unsupported object, 5 for a link without an address
  // and -1 without an app id. On failure param may be partly filled, so the callers drop it.
  const auto& objectPtr = message.object();
  if (!objectPtr) return 1;
  const PalApiObject& object = *objectPtr;
  std::string shareType;
  bool uploads = false;
  const auto* link = dynamic_cast<const PalApiURLObject*>(&object);
  // The type code tells the page both the kind of content and whether an image will be uploaded.
  // News with preview bytes and no preview URL gives "2" and an upload; news with a preview URL
  // gives "3" and none.
  if (auto* news = dynamic_cast<const PalApiNewsObject*>(&object)) {
    uploads = !news->previewImageURL() && !emptyData(news->previewImageData());
    shareType = uploads ? "2" : "3";
  } else if (auto* audio = dynamic_cast<const PalApiAudioObject*>(&object)) {
    uploads = !emptyData(audio->previewImageData());
    shareType = uploads ? "7" : "4";
  } else if (auto* video = dynamic_cast<const PalApiVideoObject*>(&object)) {
    uploads = !emptyData(video->previewImageData());
    shareType = uploads ? "8" : "5";
  } else if (dynamic_cast<const PalApiImageObject*>(&object) || isExactly<PalApiWebImageObject>(object)) {
    uploads = true;
    shareType = "1";
  } else if (isExactly<PalApiTextObject>(object)) {
    shareType = "6";
  } else {
    return 1;
  }

  if (object.title()) param.set("title", cut(*object.title(), kTitleLimit, kTitleCut));
  if (object.descriptionText()) param.set("summary", cut(*object.descriptionText(), kSummaryLimit, kSummaryCut));
  if (link) {
    if (!link->url() || link->url()->absoluteString().empty()) return 5;
    param.set("targeturl", link->url()->absoluteString());
    if (link->previewImageURL() && !link->previewImageURL()->absoluteString().empty()) {
      param.set("imageUrl", link->previewImageURL()->absoluteString());
    }
  }
  param.set("shareType", shareType);
  // The page address carries only this id; the image itself waits in PalOpenUpload until the page
  // asks for it.
  if (uploads) param.set("uploadid", ns::format("%u", PalOpenUpload::instance().getUploadID()));
  // The cast holds because "6" is set only in the branch that has checked for exactly
  // PalApiTextObject.
  if (shareType == "6") param.set("textData", static_cast<const PalApiTextObject&>(object).text().value_or(""));
  for (const auto& [key, value] : TcApiTool::SDKInfo()) param.set(key, value);
  auto appId = PalApiDatastore::instance().appId();
  if (emptyText(appId)) {
    PAL_API_LOG("PalWebViewKit: the length of appId is less than or equal to 0 at setSDKWebShareParam");
    return -1;
  }
  param.set("appId", *appId);
  param.set("nobar", "1");
  param.set("wifi", OBOSDKReachability::networkStatus() == OBOSDKNetworkStatus::ReachableViaWiFi ? "1" : "0");
  if (auto bundle = ns::Bundle::mainBundle()) {
    if (auto identifier = bundle->bundleIdentifier()) param.set("bundleid", *identifier);
  }
  return 0;
}

int PalWebViewKit::setShareParam(const PalApiMessage& message, ns::Dictionary& param) {
  // Stricter than setSDKWebShareParam: only link objects are accepted, and a missing or empty
  // title fails with 5, as a missing address does.
  const auto* link = dynamic_cast<const PalApiURLObject*>(message.object().get());
  if (!link) return 1;
  if (emptyText(link->title())) return 5;
  param.set("title", cut(*link->title(), kTitleLimit, kTitleCut));
  if (link->descriptionText()) param.set("summary", cut(*link->descriptionText(), kSummaryLimit, kSummaryCut));
  if (!link->url() || link->url()->absoluteString().empty()) return 5;
  param.set("targeturl", link->url()->absoluteString());
  if (link->previewImageURL() && !link->previewImageURL()->absoluteString().empty()) {
    param.set("imageUrl", link->previewImageURL()->absoluteString());
  }
  for (const auto& [key, value] : TcApiTool::SDKInfo()) param.set(key, value);
  auto appId = PalApiDatastore::instance().appId();
  if (emptyText(appId)) {
    PAL_API_LOG("PalWebViewKit: the length of appId is less than or equal to 0 at setShareParam");
    return -1;
  }
  param.set("appId", *appId);
  if (auto bundle = ns::Bundle::mainBundle()) {
    if (auto identifier = bundle->bundleIdentifier()) param.set("bundleid", *identifier);
  }
  return 0;
}

std::string PalWebViewKit::pageURL(PalService service, const char* path, ns::Dictionary& param) const {
  // Added here, just before the address is built, so that all four page builders send it. An
  // address that cannot be built comes back as an empty string.
  if (auto name = PalApiDatastore::instance().appName()) param.set("site", *name);
  return TcApiTool::GetURLWithParam(PalServiceAddress(service) + path, param).value_or("");
}

std::string PalWebViewKit::webShareToFriend(const PalApiMessage&, ns::Dictionary& param) {
  auto& store = PalApiDatastore::instance();
  // An absent login is sent as empty strings, so the parameters are present in either case.
  param.set("openid", store.openId().value_or(""));
  param.set("access_token", store.webviewToken().value_or(""));
  param.set("page", "shareindex.html");
  param.set("style", "9");
  return pageURL(PalService::StaticPages, PalWebShareFriendPath, param);
}

std::string PalWebViewKit::webShareToPalSpace(const PalApiMessage&, ns::Dictionary& param) {
  auto& store = PalApiDatastore::instance();
  param.set("openid", store.openId().value_or(""));
  param.set("access_token", store.webviewToken().value_or(""));
  param.set("page", "psshare.html");
  param.set("loginpage", "loginindex.html");
  param.set("logintype", "palspace");
  return pageURL(PalService::StaticPages, PalWebSharePalSpacePath, param);
}

std::string PalWebViewKit::shareToFriend(const PalApiMessage&, ns::Dictionary& param) {
  // Unlike webShareToFriend, this page gets no openid or access token.
  param.set("page", "shareindex.html");
  param.set("style", "9");
  return pageURL(PalService::OpenPlatformPages, PalOldShareFriendPath, param);
}

std::string PalWebViewKit::shareToPalSpace(const PalApiMessage&, ns::Dictionary& param) {
  param.set("page", "psshare.html");
  param.set("loginpage", "loginindex.html");
  param.set("logintype", "palspace");
  return pageURL(PalService::OpenPlatformPages, PalOldSharePalSpacePath, param);
}

void PalWebViewKit::setUploadImageData(const PalApiMessage& message) {
  auto& upload = PalOpenUpload::instance();
  // Both are cleared first, so that a text share following an image share cannot upload the
  // earlier picture.
  upload.uploadImageData.reset();
  upload.uploadImageUrl.reset();
  if (const auto& objectPtr = message.object()) {
    const PalApiObject& object = *objectPtr;
    if (auto* link = dynamic_cast<const PalApiURLObject*>(&object)) {
      if (!link->previewImageURL() && !emptyData(link->previewImageData())) {
        upload.uploadImageData = link->previewImageData();
      }
    } else if (isExactly<PalApiImageObject>(object)) {
      upload.uploadImageData = static_cast<const PalApiImageObject&>(object).data();
    } else if (isExactly<PalApiWebImageObject>(object)) {
      // Only the address is kept here; doUploadImage fetches the bytes once the page asks for
      // them.
      upload.uploadImageUrl = static_cast<const PalApiWebImageObject&>(object).previewImageURL();
    }
  }
  upload.appId = PalApiDatastore::instance().appId();
}

int PalWebViewKit::openWebPalShare(const MessagePtr& message) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  reset();
  if (!message) return 1;
  ns::Dictionary param;
  if (int result = setShareParam(*message, param); result != 0) return result;
  const std::string url = message->type() == PalApiMessageTypeSendMessageToPalSpaceRequest
                              ? shareToPalSpace(*message, param)
                              : shareToFriend(*message, param);
  auto device = ui::Device::currentDevice();
  // Checked before anything opens: without the registered orbis scheme or multitasking the share
  // fails with 1 and no page is shown.
  if (!TcApiTool::isRegistSchemeInfoPlistFile(orbisScheme()) || !device || !device->isMultitaskingSupported()) {
    return 1;
  }
  // This object watches the page as it does the newer one's: the page's callback, or the
  // cancel sent when the user closes it, is the share's one answer.
  webViewKit_->openWithUrl(url, std::nullopt, weak_from_this());
  return 0;
}

int PalWebViewKit::openSDKWebPalShare(const MessagePtr& message) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  reset();
  if (!message) return 1;
  ns::Dictionary param;
  if (int result = setSDKWebShareParam(*message, param); result != 0) return result;
  const std::string url = message->type() == PalApiMessageTypeSendMessageToPalSpaceRequest
                              ? webShareToPalSpace(*message, param)
                              : webShareToFriend(*message, param);
  if (!TcApiTool::isRegistSchemeInfoPlistFile(orbisScheme())) return 1;
  // Has to precede openWithUrl, since the page may ask for the image with an uploadImage command
  // as soon as it loads.
  setUploadImageData(*message);
  webViewKit_->openWithUrl(url, "分享", weak_from_this());
  return 0;
}

// ---- callbacks

bool PalWebViewKit::isShareCallback(const ns::URL& url) {
  auto& store = PalApiDatastore::instance();
  // The host is compared first because it is needed in every case; after that any of three schemes
  // will do: the orbis one, the configured one or the bare app id.
  if (!sameText(url.host(), PalAuthCallbackHost())) return false;
  const auto scheme = url.scheme();
  return sameText(scheme, orbisScheme()) || sameText(scheme, store.scheme()) ||
         (!emptyText(store.appId()) && sameText(scheme, store.appId()));
}

bool PalWebViewKit::canHanleOpenUrlFromSafari(const ns::URL& url) {
  return sameText(url.scheme(), orbisScheme()) && sameText(url.host(), PalAuthCallbackHost());
}

PalWebViewKit::MessagePtr PalWebViewKit::messageWithSafariUrl(const ns::URL& url) {
  // Takes the same URL form that webViewKitDidFinishedWithError builds. A URL ending in
  // "?#action=shareToPal&result=cancel" becomes a response message with error "-4"; a foreign URL
  // or another action gives null.
  if (!canHanleOpenUrlFromSafari(url)) return nullptr;
  const ns::Dictionary pairs = dictionaryByParseUrlFromSeparator(url.absoluteString(), "?#");
  const std::string action = queryText(pairs, "action").value_or("");
  if (action != "shareToPal" && action != "share") return nullptr;
  auto result = std::make_shared<PalApiResultObject>();
  const std::string outcome = queryText(pairs, "result").value_or("");
  if (outcome == "cancel") {
    result->setError("-4");
    result->setErrorDescription("the user give up the current operation");
  } else if (outcome == "complete") {
    const ns::Value response = JSONValue(queryText(pairs, "response"));
    const ns::Value& ret = response["ret"];
    // Accepts the code as a string or a number and passes it on as text, so {"ret":0} sets the
    // error to "0".
    if (ret.isString() || ret.isNumber()) {
      result->setError(text(ret));
      if (const ns::Value* msg = response.isDictionary() ? response.getDictionary()->find("msg") : nullptr) {
        result->setErrorDescription(text(*msg));
      }
    } else {
      // A completed share without a readable code is no success.
      result->setError("-5");
      result->setErrorDescription("unknown error");
    }
  } else {
    result->setError("-5");
    result->setErrorDescription("unknown error");
  }
  return PalApiMessage::messageWithObject(result, PalApiMessageTypeSendMessageToPalResponse);
}

ns::Dictionary PalWebViewKit::dictionaryByParseUrlFromSeparator(std::string_view text, std::string_view separator) {
  ns::Dictionary pairs;
  const auto at = separator.empty() ? std::string_view::npos : text.find(separator);
  if (at == std::string_view::npos) return pairs;
  for (const auto& piece : ns::componentsSeparatedByString(text.substr(at + separator.size()), "&")) {
    const auto parts = ns::componentsSeparatedByString(piece, "=");
    // Splitting comes before decoding, so an encoded "=" or "&" inside a value survives. A piece
    // with a second raw "=" is skipped whole.
    if (parts.size() != 2 || parts[0].empty()) continue;
    auto key = ns::removingPercentEncoding(parts[0]);
    auto value = ns::removingPercentEncoding(parts[1]);
    if (!key || !value || key->empty()) continue;
    pairs.set(*key, ns::Value(*value));
  }
  return pairs;
}

ns::Value PalWebViewKit::JSONValue(const std::optional<std::string>& text) {
  // Absent text and text that does not parse both give a null value; only the second is logged.
  if (!text) return ns::Value();
  ns::Error error;
  auto value = ns::JSON::read(*text, ns::JSON::MutableContainers, &error);
  if (!value) {
    PAL_API_LOG("JSONValue errcode = %ld, msg = %@", static_cast<long>(error.code()), error.localizedDescription());
    return ns::Value();
  }
  return *value;
}

// Reads the ordinary query of a bridge URL, unlike dictionaryByParseUrlFromSeparator. A piece may
// hold more than one "=", but only the part between the first and second becomes the value.
ns::Dictionary PalWebViewKit::parseJSURLParamter(const ns::URL& url) {
  ns::Dictionary pairs;
  for (const auto& piece : ns::componentsSeparatedByString(url.query().value_or(""), "&")) {
    const auto parts = ns::componentsSeparatedByString(piece, "=");
    if (parts.size() < 2) continue;
    auto key = ns::removingPercentEncoding(parts[0]);
    auto value = ns::removingPercentEncoding(parts[1]);
    if (!key || !value) continue;
    pairs.set(*key, ns::Value(*value));
  }
  return pairs;
}

bool PalWebViewKit::webViewKitShouldStartLoadWithRequest(OBWebViewKit&, const ns::URLRequest& request,
                                                         wk::UIWebViewNavigationType) {
  // Returning true lets the page load the request; false stops it, which is how callback and
  // bridge URLs are taken out of normal navigation.
  const auto& url = request.url();
  if (!url) return true;
  if (isShareCallback(*url)) {
    const ns::Dictionary pairs = dictionaryByParseUrlFromSeparator(url->absoluteString(), "?#");
    const std::string action = queryText(pairs, "action").value_or("");
    if (action != "shareToPal" && action != "share") return true;
    // The share's one callback has gone out already.
    if (isClosed_) return false;
    const std::string outcome = queryText(pairs, "result").value_or("");
    if (outcome == "cancel") PalOpenUpload::instance().cancelUpload();
    if (outcome == "complete") {
      isComplete_ = true;
      ret_ = JSONValue(queryText(pairs, "response"))["ret"].intValue();
    }
    // Set before doClose, so that a finish report arriving because of the closing finds the share
    // answered and sends no second callback.
    isClosed_ = 1;
    if (webViewKit_) webViewKit_->doClose();
    // The page is closed either way; the answer goes back to the application if it can.
    (void)PalOpenApiUtility::openURL(*url);
    return false;
  }
  if (sameText(url->scheme(), std::string("openjsbridge"))) {
    handleOpenJSBridge(*url);
    return false;
  }
  return true;
}

// Covers the page going away without a callback of its own. The upload is cancelled even when the
// share has been answered, since no page is left to receive its result.
void PalWebViewKit::webViewKitDidFinishedWithError(OBWebViewKit&, const ns::Error&) {
  PalOpenUpload::instance().cancelUpload();
  if (isClosed_) return;
  isClosed_ = 1;
  if (webViewKit_) webViewKit_->doClose();
  auto scheme = orbisScheme();
  if (!scheme) return;
  std::string text = *scheme + "://" + PalAuthCallbackHost() + "/?#action=shareToPal&result=";
  if (isComplete_) {
    ns::Dictionary response;
    response.set("ret", ret_);
    // The JSON is percent-encoded because its quotes and braces do not belong in a URL; the parser
    // decodes it after splitting the pairs.
    text += "complete&response=" + NSStringOAURLEncodingAdditions::URLEncodedString(jsonText(ns::Value(response)));
  } else {
    text += "cancel";
  }
  if (auto url = ns::URL::URLWithString(text)) (void)PalOpenApiUtility::openURL(*url);  // as above
}

// ---- the page bridge

void PalWebViewKit::handleOpenJSBridge(const ns::URL& url) {
  const std::string command = url.host().value_or("");
  const ns::Dictionary query = parseJSURLParamter(url);
  if (command == "uploadImage") {
    doUploadImage(query);
  } else if (command == "updateSDKWebShare") {
    doUpdateSDKsWebShareEnableConfig(query);
  } else if (command == "updateShareResult") {
    doUpdateShareResult(query);
  }
}

void PalWebViewKit::doUploadImage(const ns::Dictionary& query) {
  auto& upload = PalOpenUpload::instance();
  upload.openId = queryText(query, "openid");
  upload.accessToken = queryText(query, "access_token");
  upload.uploadDict = query;
  // Lets the upload report back through onPalOpenUploadResult; being weak, it does not keep this
  // object alive.
  upload.uploadDelegate = weak_from_this();
  // Bytes staged by setUploadImageData are posted at once; only a share that left an address and
  // no data goes on to the fetch.
  if (!emptyData(upload.uploadImageData)) {
    upload.postUploadImage();
    return;
  }
  if (upload.uploadImageData || !upload.uploadImageUrl) return;
  // The image is fetched off the main thread and uploaded from it.
  const ns::URL address = *upload.uploadImageUrl;
  // The request is synchronous and would block the main thread. The address is captured by value,
  // since the block outlives this call and must not read the shared upload state from another
  // thread.
  dispatch::Queue::global().async([address] {
    ns::ReplyLimits limits = ns::ReplyLimits::standard();
    // Caps the picture at 5 * 1024 * 1024 = 5242880 bytes.
    limits.maxBodyLength = static_cast<std::int64_t>(kMaxFetchedImageSize);
    auto load = ns::URLConnection::sendSynchronousRequest(ns::URLRequest(address), std::nullopt, limits);
    if (load.body.length() == 0) return;
    dispatch::Queue::main().async([body = std::move(load.body)] {
      auto& upload = PalOpenUpload::instance();
      upload.uploadImageData = body;
      upload.postUploadImage();
    });
  });
}

void PalWebViewKit::doUpdateSDKsWebShareEnableConfig(const ns::Dictionary& query) {
  const auto appId = queryText(query, "appid");
  const auto enable = queryText(query, "sdkWebShare");
  // A page may change the switch only for the app id this application runs under.
  if (!appId || *appId != PalApiDatastore::instance().appId() || emptyText(enable)) return;
  const auto value = ns::integerValue(*enable);
  // The page's 1 is stored as 1 and its 0 as 2; other numbers leave the setting alone.
  if (value == 1) ConfigManager::GetInstance()->updateServerSDKWebPalShare(1);
  if (value == 0) ConfigManager::GetInstance()->updateServerSDKWebPalShare(2);
}

void PalWebViewKit::doUpdateShareResult(const ns::Dictionary& query) {
  // Records the outcome without closing the page; webViewKitDidFinishedWithError uses it later.
  // After a nonzero code the share is not marked complete here.
  if (auto value = queryText(query, "ret")) ret_ = static_cast<int>(ns::integerValue(*value));
  if (ret_ == 0) isComplete_ = true;
}

void PalWebViewKit::onPalOpenUploadResult(const ns::Dictionary& result) { returnResultToJs(result); }

void PalWebViewKit::returnResultToJs(const ns::Dictionary& result) {
  // The JSON text stands in the script as a literal argument, so the page receives an object
  // rather than a string to parse.
  executeJsScript(ns::format("uploadImageCallback(%@)", jsonText(ns::Value(result))));
}

void PalWebViewKit::executeJsScript(const std::string& script) {
  // Captured weakly, so a queued script does not keep the web view kit alive. The view is looked
  // up when the block runs, and the script is dropped if the page has gone by then.
  std::weak_ptr<OBWebViewKit> weakKit = webViewKit_;
  dispatch::Queue::main().async([weakKit, script] {
    auto kit = weakKit.lock();
    if (!kit || !kit->webViewController() || !kit->webViewController()->webview) return;
    kit->webViewController()->webview->stringByEvaluatingJavaScriptFromString(script);
  });
}

// Tells the newer browser by its URL scheme; isOldPalBrowserInstall asks the same for the older
// scheme.
bool PalWebViewKit::isNewPalBrowserInstall() const {
  return PalOpenApiUtility::canOpenURL(ns::URL::URLWithString("mpalbrowser://"));
}

bool PalWebViewKit::isOldPalBrowserInstall() const {
  return PalOpenApiUtility::canOpenURL(ns::URL::URLWithString("mttbrowser://"));
}
