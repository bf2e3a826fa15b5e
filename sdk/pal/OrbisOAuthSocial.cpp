// The login object's requests that need the user's hand: stories, invitations, challenges
// and gifts (through PalSpace or the SDK's local page) and the head picture (through the
// head-picture editor and the "user/set_user_face" upload).
#include <utility>

#include "dispatch/MainThreadChecker.h"
#include "ns/Bundle.h"
#include "ns/ConsoleLog.h"
#include "ns/Date.h"
#include "ns/StringUtils.h"
#include "ns/URL.h"
#include "pal/OBDataReport.h"
#include "pal/OBOpenSDKErrorUtil.h"
#include "pal/OrbisOAuth.h"
#include "pal/TcApiTool.h"
#include "ui/Alert.h"

// Answers the editor and the web container for a login object, which it does not own.
class OrbisOAuthSocialAdapter : public setHeadImageDelegate, public OBWebViewKitDelegate {
public:
  // The login object holds this adapter in social_, so a strong reference back would keep both
  // alive for good.
  explicit OrbisOAuthSocialAdapter(std::weak_ptr<OrbisOAuth> oauth) : oauth_(std::move(oauth)) {}
  std::optional<std::int32_t> didFinishedSetUserLocalPic(SetHeadImageViewController&, const ui::ImagePtr& image,
                                                         const std::string& fileName) override {
    auto oauth = oauth_.lock();
    // -1 is also what the login object answers when no upload was started, so the editor need not
    // tell the two apart.
    return oauth ? oauth->didFinishedSetUserLocalPic(image, fileName) : -1;
  }
  bool didCancelled(std::int32_t seq) override {
    auto oauth = oauth_.lock();
    return oauth && oauth->didCancelled(seq);
  }
  bool webViewKitShouldStartLoadWithRequest(OBWebViewKit& kit, const ns::URLRequest& request,
                                            wk::UIWebViewNavigationType) override {
    auto oauth = oauth_.lock();
    // With the login object gone there is nobody to take the page's answer, so the navigation
    // simply goes on.
    return !oauth || oauth->webViewKitShouldStartLoad(kit, request);
  }

private:
  std::weak_ptr<OrbisOAuth> oauth_;
};

namespace {

constexpr const char* kPlatform = "iosps";
// Width times height, in points, of the largest head picture taken (3264 x 2448).
constexpr double kLargestHeadPicture = 7990272;
// In bytes: 100 * 1024. A PNG above it is replaced by a JPEG in didFinishedSetUserLocalPic.
constexpr std::size_t kLargestPNG = 102400;

// Turns a missing value into an empty text, so the commands and page requests below carry the same
// set of keys whatever the caller left out.
std::string text(const std::optional<std::string>& value) { return value.value_or(""); }

std::string trimmed(const std::optional<std::string>& value) { return ns::trimWhitespaceAndNewlines(text(value)); }

// The fields every PalSpace command of the social requests starts with.
ns::Dictionary palSpaceCommand(const std::string& appId, const std::string& openId, const std::string& token) {
  ns::Dictionary command;
  command.set("appid", appId);
  command.set("hopenid", openId);
  command.set("keytype", "0x80");
  command.set("keystr", token);
  command.set("platform", kPlatform);
  return command;
}

// The fields every social request to the local page starts with.
ns::Dictionary localPageRequest(const char* iface, const std::string& appId, const std::string& openId,
                                const std::string& token, const std::string& encryptedToken) {
  ns::Dictionary page;
  page.set("iface", iface);
  page.set("platform", kPlatform);
  page.set("oauth_consumer_key", appId);
  page.set("openid", openId);
  page.set("access_token", token);
  page.set("encrytoken", encryptedToken);
  return page;
}

void showAlert(const std::string& title, const std::string& message, const std::string& button) {
  // No delegate is given, so the application never learns that the alert was closed.
  std::make_shared<ui::AlertView>(title, message, std::weak_ptr<ui::AlertViewDelegate>(), button,
                                  std::vector<std::string>())
      ->show();
}

// The file URL of the SDK's page "local.html", as the web container recognises it; none
// when the application does not bundle the page.
std::optional<std::string> localPageURL() {
  // Each step passes a missing result on to the next, so one check at the end covers a missing
  // main bundle, SDK bundle or page.
  const auto main = ns::Bundle::mainBundle();
  const auto bundlePath = main ? main->pathForResource("OrbisOpenApi_IOS_Bundle", "bundle") : std::nullopt;
  const auto bundle = bundlePath ? ns::Bundle::bundleWithPath(*bundlePath) : nullptr;
  const auto path = bundle ? bundle->pathForResource("local", "html") : std::nullopt;
  if (!path) return std::nullopt;
  const std::string url = ns::URL::fileURLWithPath(*path).absoluteString();
  return "file://localhost" + url.substr(std::string("file://").size());
}

// "a=1&b=%E4%B8%AD" as a dictionary: pairs of exactly two pieces, values percent-decoded.
ns::Dictionary queryDictionary(const std::optional<std::string>& query) {
  ns::Dictionary json;
  if (!query) return json;
  for (const std::string& pair : ns::componentsSeparatedByString(*query, "&")) {
    const auto pieces = ns::componentsSeparatedByString(pair, "=");
    // In "a=1&b&c=x=y" only "a" is kept: "b" has one piece and "c=x=y" has three. A value that
    // holds a bare "=" is therefore lost unless the sender encoded it as "%3D".
    if (pieces.size() != 2) continue;
    // A value that cannot be percent-decoded is left out, not stored raw. Names are taken as they
    // stand, without decoding.
    if (auto value = ns::removingPercentEncoding(pieces[1])) json.set(pieces[0], *value);
  }
  return json;
}

}  // namespace

// Unlike the other social requests, a story goes to the local page whatever version of PalSpace is
// installed. The caller's parameters are copied into the page request, so the dictionary passed in
// is not changed.
bool OrbisOAuth::sendStory(const ns::Dictionary& params, const ns::Array& friendList) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!isSessionValid() || !isOpenIdValid()) return false;
  const ns::Value* title = params.find("title");
  // A title of nothing but spaces or line breaks counts as missing, since the copy below would
  // trim it to an empty text.
  if (!title || !title->isString() || ns::trimWhitespaceAndNewlines(title->stringValue()).empty()) {
    showAlert("分享失败", "标题不能为空", "我知道啦");
    return false;
  }
  if (!friendList.empty())
    OBDataReport::reportDataWithTime(0, std::string("10784"), appId_, ns::Date::now().timeIntervalSince1970(),
                                     std::nullopt);

  ns::Dictionary page;
  for (const auto& [key, value] : params) {
    // "userData" is not passed on to the page. The three text fields are trimmed, so " Hi "
    // arrives as "Hi"; the other entries are copied unchanged.
    if (key == "userData") continue;
    if ((key == "title" || key == "summary" || key == "description") && value.isString())
      page.set(key, ns::trimWhitespaceAndNewlines(value.stringValue()));
    else
      page.set(key, value);
  }
  std::vector<std::string> receivers;
  for (const ns::Value& entry : friendList) {
    // Entries that are not texts are skipped: "A", 5, "B" ends up as the receiver "A,B". An empty
    // list gives an empty receiver, and the story is still shown.
    if (entry.isString()) receivers.push_back(entry.stringValue());
  }
  // Set after the caller's entries, so that a parameter named "source", "openid" or "access_token"
  // cannot displace the SDK's own value.
  page.set("source", "4");
  page.set("iface", "SendStory");
  page.set("platform", kPlatform);
  page.set("access_token", text(accessToken_));
  page.set("keytype", "21");
  page.set("openid", text(openId_));
  page.set("oauth_consumer_key", text(appId_));
  page.set("receiver", ns::componentsJoinedByString(receivers, ","));
  showLocalPage(page, "分享");
  OBDataReport::statReportApi(std::string("story"));
  // True means that the request was accepted, not that the user sent the story; that outcome comes
  // later through webViewKitShouldStartLoad.
  return true;
}

// Chooses between two channels: PalSpace from version 4 on, otherwise the local page. The
// description is trimmed before the choice, so both get the same text.
bool OrbisOAuth::sendAppInvitationWithDescription(const std::optional<std::string>& desc,
                                                  const std::optional<std::string>& imageURL,
                                                  const std::optional<std::string>& source) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!isSessionValid() || !isOpenIdValid()) return false;
  const std::string description = trimmed(desc);
  if (OpenApi::palspaceVersion() >= 4) {
    ns::Dictionary command = palSpaceCommand(text(appId_), text(openId_), text(accessToken_));
    command.set("desc", description);
    command.set("picurl", text(imageURL));
    // The caller's source is called "app_custom" in the PalSpace command but "source" in the page
    // request.
    command.set("app_custom", text(source));
    // The call answers that the request was made, whether PalSpace took it or not.
    (void)OpenApi::sendCommandToPalSpace("AppInvitation", command);
    return true;
  }
  ns::Dictionary page =
      localPageRequest("AppInvitation", text(appId_), text(openId_), text(accessToken_), text(localEncrytedToken()));
  page.set("desc", description);
  page.set("picurl", text(imageURL));
  page.set("source", text(source));
  showLocalPage(page, "应用邀请");
  return true;
}

// Needs a receiver and a type of exactly "pk" or "brag"; "PK" is refused as well. A refusal shows
// the alert and sends nothing.
bool OrbisOAuth::sendChallenge(const std::optional<std::string>& receiver, const std::optional<std::string>& type,
                               const std::optional<std::string>& imageURL, const std::optional<std::string>& message,
                               const std::optional<std::string>& source) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!isSessionValid() || !isOpenIdValid()) return false;
  const std::string kind = text(type);
  if (text(receiver).empty() || (kind != "pk" && kind != "brag")) {
    showAlert("挑战炫耀",
              "参数错误: (receiver.length > 0 && ([type isEqualToString:@\"pk\"] || [type isEqualToString:@\"brag\"]))",
              "OK");
    return false;
  }
  const std::string msg = trimmed(message);
  if (OpenApi::palspaceVersion() >= 4) {
    ns::Dictionary command = palSpaceCommand(text(appId_), text(openId_), text(accessToken_));
    command.set("receiver", text(receiver));
    // The check above leaves just two kinds, so whatever is not "pk" is "brag" here. PalSpace gets
    // a number for the kind, whereas the page gets the word itself.
    command.set("typeid", kind == "pk" ? "53" : "52");
    command.set("picurl", text(imageURL));
    command.set("sendmsg", msg);
    command.set("app_custom", text(source));
    // The call answers that the request was made, whether PalSpace took it or not.
    (void)OpenApi::sendCommandToPalSpace("AppChallenge", command);
    return true;
  }
  ns::Dictionary page =
      localPageRequest("AppChallenge", text(appId_), text(openId_), text(accessToken_), text(localEncrytedToken()));
  page.set("receiver", text(receiver));
  page.set("type", kind);
  // The page's names differ from the command's: "img" and "msg" here stand for "picurl" and
  // "sendmsg" there. A new field has to be added to both branches under the name each side uses.
  page.set("img", text(imageURL));
  page.set("msg", msg);
  page.set("source", text(source));
  showLocalPage(page, kind == "pk" ? "发送挑战" : "向TA炫耀");
  return true;
}

// Only the type is checked: unlike in sendChallenge, an empty receiver is let through and sent as
// an empty text.
bool OrbisOAuth::sendGiftRequest(const std::optional<std::string>& receiver, const std::optional<std::string>& exclude,
                                 const std::optional<std::string>& specified, bool only,
                                 const std::optional<std::string>& type, const std::optional<std::string>& title,
                                 const std::optional<std::string>& message, const std::optional<std::string>& imageURL,
                                 const std::optional<std::string>& source) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!isSessionValid() || !isOpenIdValid()) return false;
  const std::string kind = text(type);
  if (kind != "request" && kind != "freegift") {
    showAlert("请求/赠送礼物",
              "参数错误: (([type isEqualToString:@\"request\"] || [type isEqualToString:@\"freegift\"]))", "OK");
    return false;
  }
  const std::string msg = trimmed(message);
  // Both channels take the flag as the text "1" or "0", so it is converted once before they part.
  const std::string onlyText = only ? "1" : "0";
  if (OpenApi::palspaceVersion() >= 4) {
    ns::Dictionary command = palSpaceCommand(text(appId_), text(openId_), text(accessToken_));
    command.set("receiver", text(receiver));
    // As in sendChallenge, the type check makes the second value stand for "freegift" alone:
    // "request" is sent as "50" and "freegift" as "1".
    command.set("typeid", kind == "request" ? "50" : "1");
    command.set("title", text(title));
    command.set("picurl", text(imageURL));
    command.set("sendmsg", msg);
    command.set("app_custom", text(source));
    command.set("exclude", text(exclude));
    command.set("specified", text(specified));
    command.set("only", onlyText);
    // The call answers that the request was made, whether PalSpace took it or not.
    (void)OpenApi::sendCommandToPalSpace("AppGiftRequest", command);
    return true;
  }
  ns::Dictionary page =
      localPageRequest("AppGiftRequest", text(appId_), text(openId_), text(accessToken_), text(localEncrytedToken()));
  page.set("receiver", text(receiver));
  page.set("type", kind);
  page.set("title", text(title));
  page.set("img", text(imageURL));
  page.set("msg", msg);
  page.set("source", text(source));
  page.set("exclude", text(exclude));
  page.set("specified", text(specified));
  page.set("only", onlyText);
  showLocalPage(page, kind == "request" ? "请求礼物" : "赠送礼物");
  return true;
}

// The page is looked up first, so an application that does not bundle it gets no kit and no
// adapter made on its behalf.
void OrbisOAuth::showLocalPage(const ns::Dictionary& params, const std::string& title) {
  const auto url = localPageURL();
  if (!url) return;
  // The kit and the adapter are made on first use and kept. setUserHeadpic uses the same two, so
  // the editor and the local pages share one kit.
  if (!uiKit_) uiKit_ = std::make_shared<OBUiKit>(appId_);
  if (!social_) social_ = std::make_shared<OrbisOAuthSocialAdapter>(weak_from_this());
  uiKit_->popWebViewWnd(*TcApiTool::GetURLWithParam(url, params), title, social_);
}

// Maps the path to a response built from an error code (0, 2 or 12) and then sets retCode by hand:
// 0 for "/success" and "/fail", 1 for "/cancel". The comparison is exact, so "/success/" gives
// null.
std::shared_ptr<APIResponse> OrbisOAuth::responseOfPageAnswer(const ns::URL& url) {
  const std::string path = url.path().value_or("");
  std::shared_ptr<APIResponse> response;
  if (path == "/success") {
    response = OBOpenSDKErrorUtil::apiResponseFromErrorCode(0);
    response->retCode = 0;
    response->detailRetCode = 0;
  } else if (path == "/cancel") {
    response = OBOpenSDKErrorUtil::apiResponseFromErrorCode(2);
    response->retCode = 1;
  } else if (path == "/fail") {
    response = OBOpenSDKErrorUtil::apiResponseFromErrorCode(12);
    response->retCode = 0;
  } else {
    return nullptr;
  }
  // An address without a query gives an empty dictionary, so jsonResponse is set for all three
  // answers.
  response->jsonResponse = queryDictionary(url.query());
  return response;
}

// True lets the page load. From the scheme match on every path returns false, because such an
// address carries an answer and is not a page to load.
bool OrbisOAuth::webViewKitShouldStartLoad(OBWebViewKit& kit, const ns::URLRequest& request) {
  const auto& url = request.url();
  // With the app id "100" the scheme looked for is "orbis100". The address's scheme is lower-cased
  // first, so "ORBIS100" matches too. Without an app id every navigation is let through.
  if (!url || !appId_ || ns::lowercaseString(url->scheme().value_or("")) != "orbis" + *appId_) return true;
  // Closed before the answer is examined, so the page also goes away when the answer is unknown or
  // no delegate is there to hear it.
  kit.doClose();
  const auto host = url->host();
  auto delegate = sessionDelegate_.lock();
  if (!host || host->empty() || !delegate || !delegate->handlesResponses()) return false;
  const auto response = responseOfPageAnswer(*url);
  if (!response) return false;
  if (*host != "SendStory" || !delegate->sendStoryResponse(response)) delegate->responseDidReceived(response, *host);
  return false;
}

// True can also mean that the request was already answered with an error through
// setUserHeadpicResponse, so the caller must not take it as a sign that the editor is open.
bool OrbisOAuth::setUserHeadpic(const ui::ImagePtr& pic, const std::optional<std::string>& fileName,
                                std::shared_ptr<ui::ViewController>* viewController) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!isSessionValid() || !isOpenIdValid()) return false;
  // The area counts, not each side: 8000 x 900 is 7200000 and passes, 3264 x 2449 is 7993536 and
  // is refused. Exactly 3264 x 2448 is still accepted.
  if (!pic || pic->size().width * pic->size().height > kLargestHeadPicture) {
    ns::log("Image must be small than (3264 * 2448)");
    auto response = std::make_shared<APIResponse>();
    response->retCode = 1;
    response->errorMsg = "设置头像图片过大, 需要小于(3264 * 2448)";
    response->detailRetCode = 65536;
    if (auto delegate = sessionDelegate_.lock()) delegate->setUserHeadpicResponse(response);
    return true;
  }
  if (!uiKit_) uiKit_ = std::make_shared<OBUiKit>(appId_);
  if (!social_) social_ = std::make_shared<OrbisOAuthSocialAdapter>(weak_from_this());
  // The editor does not wait for the nick. It is opened with userNick_ as it stands, and
  // getUserInfoNotUserResponse hands a nick that arrives later to the kit.
  if (!userNick_ || userNick_->empty()) {
    userInfoFlag_ = false;
    // A call that cannot start must not leave the flag down: the login's open id depends on it.
    if (!getUserInfo()) userInfoFlag_ = true;
  }
  // With an out parameter the kit shows no window; presenting the controller, and taking it down
  // again after orbisOAuthDoCloseViewController, is left to the application.
  if (viewController) {
    *viewController = uiKit_->getHeadImageViewController(social_, pic, fileName, userNick_);
    return true;
  }
  return uiKit_->popSetHeadImageViewWnd(social_, pic, fileName, userNick_);
}

// Takes the nick for the head-picture editor out of a user-info reply. A failed reply or one
// without a nickname leaves userNick_ as it was, so while it is still empty the next
// setUserHeadpic asks again.
void OrbisOAuth::getUserInfoNotUserResponse(const std::shared_ptr<APIResponse>& response) {
  if (!response) return;
  // Removed before the result is looked at, so that a failed reply does not leave its call among
  // the pending ones.
  deleteAPIRequestBySeq(std::to_string(response->seq));
  if (response->retCode != 0 || !response->jsonResponse) return;
  const ns::Value* nick = response->jsonResponse->find("nickname");
  if (!nick || !nick->isString()) return;
  // The nick can hold HTML escapes, which the editor would show literally: "&lt;Tom&gt;" is stored
  // as "<Tom>".
  userNick_ = replacingHtmlEscapes(nick->stringValue());
  // False when the kit shows no editor of its own; one it handed out has the nick anyway.
  if (uiKit_) (void)uiKit_->setViewControllerData(ns::Value::dictionary({{"nick", *userNick_}}));
}

// Encodes the edited picture and starts its upload. Every failure before that, such as an image
// that cannot be encoded, is answered with -1 and reaches no delegate from here.
std::int32_t OrbisOAuth::didFinishedSetUserLocalPic(const ui::ImagePtr& image,
                                                    const std::optional<std::string>& fileName) {
  if (!image) return -1;
  auto bytes = ui::imagePNGRepresentation(image);
  if (!bytes || bytes->empty()) return -1;
  // A PNG of exactly 102400 bytes is still sent as it is. A larger one is encoded again from the
  // image as JPEG at quality 0.5, and that result is taken whatever its size.
  if (bytes->size() > kLargestPNG) {
    bytes = ui::imageJPEGRepresentation(image, 0.5);
    if (!bytes || bytes->empty()) return -1;
  }
  ns::Dictionary params;
  params.set("picture", *bytes);
  // An empty file name is treated like a missing one, so the upload always names a file.
  params.set("filename", fileName && !fileName->empty() ? *fileName : std::string(SetHeadImageDefaultFileName));
  return startApiCall(OrbisOAuthApi::SetUserHeadpic, std::move(params));
}

// The sequence number is ignored: any cancel closes the editor, and an upload already started is
// not cancelled here.
bool OrbisOAuth::didCancelled(std::int32_t) {
  // A second cancel within 0.1 s replaces the first timer, so the delegate is told and the kit
  // closed once, counted from the later call.
  if (closeTimer_) closeTimer_->invalidate();
  // The object holds the timer, so the timer's function must not hold the object; if the object
  // goes first, the function does nothing.
  std::weak_ptr<OrbisOAuth> weak = weak_from_this();
  closeTimer_ = ns::Timer::scheduledTimer(0.1, false, [weak](ns::Timer&) {
    auto self = weak.lock();
    if (!self) return;
    self->closeTimer_.reset();
    if (!self->uiKit_) return;
    std::shared_ptr<ui::ViewController> editor = self->uiKit_->headImageViewController();
    // When the SDK shows the editor in its own window, the delegate gets that window's root
    // controller; otherwise it gets the controller handed out to the application.
    if (const auto& window = self->uiKit_->window()) editor = window->rootViewController();
    // Told before doClose, while the kit still has the editor, so the delegate can dismiss the
    // controller it is given. The kit is closed even when no delegate is left.
    if (auto delegate = self->sessionDelegate_.lock()) delegate->orbisOAuthDoCloseViewController(*self, editor);
    self->uiKit_->doClose();
  });
  return true;
}
