/*
 * Carries out the requests a web page sends over the script bridge. performOperation finds the
 * name in a fixed table and calls the matching member with the request, whose owner is the page
 * controller that shows HUDs and alerts and runs scripts in the page. Work that needs the network
 * or a download finishes later in callbacks, which hold the request or its owner until then.
 * Server replies are acted on when their status is 1, though edit_userName also accepts a reply
 * without one.
 */
#include "shell/Test.h"

#include <cstdio>

#include "dispatch/MainThreadChecker.h"
#include "httpclient/HCHTTPSessionManager.h"
#include "httpclient/HCImageDownloader.h"
#include "httpclient/HCMultipartFormData.h"
#include "imagekit/cache/IKDiskCache.h"
#include "imagekit/cache/IKImageCache.h"
#include "imagekit/cache/IKMemoryCache.h"
#include "imagekit/webimage/IKWebImageManager.h"
#include "ns/Bundle.h"
#include "ns/ConsoleLog.h"
#include "ns/Format.h"
#include "ns/JSON.h"
#include "ns/url/URLRequest.h"
#include "overlays/PopupViewAnimationSpring.h"
#include "overlays/PopupViewController.h"
#include "shell/AppDelegate.h"
#include "shell/CustomWkWebViewController.h"
#include "shell/PageScripts.h"
#include "shell/ScanImageViewController.h"
#include "shell/ShareViewController.h"
#include "shell/SocialServices.h"
#include "ui/Image.h"
#include "ui/NavigationController.h"
#include "ui/PhotoAlbum.h"

namespace {

using Operation = void (Test::*)(const Test::Param&);

// The names include the trailing colon, so "open" alone is not found, and an operation must be
// listed here to be reachable. The map is made once and never freed, so no destructor runs for it
// at exit.
const std::map<std::string, Operation>& operations() {
  static const auto* table = new std::map<std::string, Operation>{
      {"open:", &Test::open},
      {"openNewWindow:", &Test::openNewWindow},
      {"post:", &Test::post},
      {"save:", &Test::save},
      {"share:", &Test::share},
      {"show_loading:", &Test::show_loading},
      {"hide_loading:", &Test::hide_loading},
      {"search:", &Test::search},
      {"cache:", &Test::cache},
      {"clearCache:", &Test::clearCache},
      {"setListClickIdx:", &Test::setListClickIdx},
      {"setListClickIdx2:", &Test::setListClickIdx2},
      {"setIds:", &Test::setIds},
      {"patchSCStyls_ios:", &Test::patchSCStyls_ios},
      {"contribute:", &Test::contribute},
      {"open_photos:", &Test::open_photos},
      {"edit_userName:", &Test::edit_userName},
      {"checkVersion:", &Test::checkVersion},
      {"keep:", &Test::keep},
      {"scan_image:", &Test::scan_image},
  };
  return *table;
}

std::shared_ptr<IKImageCache> sharedCache() {
  const auto manager = IKWebImageManager::sharedManager();
  return manager ? manager->cache() : nullptr;
}

std::string compactJson(const ns::Value& v) {
  return CustomWkWebViewController::bv_jsonStringWithPrettyPrint(false, v);
}

void saveToAlbum(CustomWkWebViewController& owner, const ui::ImagePtr& image) {
  ns::Error error;
  std::optional<ns::URL> saved;
  if (auto jpeg = ui::imageJPEGRepresentation(image, 1.0)) saved = ui::PhotoAlbum::writeImageData(*jpeg, &error);
  // When the encoding failed, the album was never asked and `error` is still unset; one is made
  // here so that the owner gets a real error with the failure.
  if (!saved && !error) error = ns::Error("PhotoAlbum", 1, "the picture cannot be encoded");
  owner.imageDidFinishSaving(saved ? std::nullopt : std::optional<ns::Error>(error));
}

// Puts the panel up over the owner's navigation controller; without one, the panel is prepared but
// not shown.
void showShare(const std::shared_ptr<CustomWkWebViewController>& ownerPtr, const ui::ImagePtr& image,
               const std::string& title) {
  auto share = std::make_shared<ShareViewController>();
  CustomWkWebViewController& owner = *ownerPtr;
  // The panel finds the pop-up to dismiss through this controller, so it must be set before the
  // user can tap.
  share->setViewController(ownerPtr);
  share->setImage(image);
  share->setContent(title);
  // The pop-up receives only the view, and the buttons refer to their controller weakly. Unless
  // something holds the controller, taps on the items do nothing.
  owner.setShareVC(share);
  if (auto nav = owner.navigationController())
    popup_presentPopupView(nav, share->view(), std::make_shared<PopupViewAnimationSpring>(), [] {});
}

}  // namespace

void Test::registerClass() {
  registerJSBridgeClass("Test", [] { return std::make_shared<Test>(); });
}

// Returns false for an unknown name or a request without an owner; that check lets the operations
// use param->owner() without testing it. True means that the operation was started, not that it
// succeeded.
bool Test::performOperation(const std::string& operation, const Param& param) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  const auto it = operations().find(operation);
  if (it == operations().end() || !param || !param->owner()) return false;
  (this->*(it->second))(param);
  return true;
}

std::string Test::GetUUID() const { return CustomWkWebViewController::GetUUID(); }

// Differs from openNewWindow only in logging the request first.
void Test::open(const Param& param) {
  ns::log("-rec-%@", ns::boundedForLog(compactJson(param->body())));
  openNewWindow(param);
}

void Test::openNewWindow(const Param& param) {
  const auto& owner = param->owner();
  auto info = std::make_shared<CWCInfo>();
  info->setBody(param->body());
  // A new page is one level below its opener, so level 1 opens level 2. The search list has a
  // fixed level whichever page opens it.
  info->setLevel(param->body()["urlStr"].stringValue() == "search_list.html" ? CustomWkWebViewController::kSearchLevel
                                                                             : owner->level() + 1);
  owner->push(std::move(info));
}

// Sends the page's fields with an added "mime", then opens a new window whose body is those same
// fields plus the address of the picture made by the server.
void Test::post(const Param& param) {
  ns::log("-rec-%@", ns::boundedForLog(compactJson(param->body())));
  const auto owner = param->owner();
  owner->setMsg("生成中...");
  // A body that is not a dictionary is replaced by an empty one, so that the fields below can be
  // added to it.
  ns::Value fields = param->body().isDictionary() ? param->body() : ns::Value::dictionary();
  fields.set("mime", GetUUID());
  // Serves this one request: both callbacks hold the manager until the answer comes and then
  // invalidate its session.
  auto manager = HCHTTPSessionManager::manager();
  auto self = shared_from_this();
  manager->POST(
      page_scripts::actionURL("start_qx", false), fields,
      [self, param, fields, manager](const std::shared_ptr<ns::URLSessionDataTask>&,
                                     const std::optional<ns::Value>& reply) mutable {
        manager->invalidateSessionCancelingTasks(false);
        param->owner()->hideHud();
        const ns::Value r = reply.value_or(ns::Value());
        // The status is an optional, and an empty one is unequal to 1, so a reply without a
        // readable status stops here too.
        if (page_scripts::status(r) != 1) return;
        // Only a picture's address can stand for the result; anything else is no result.
        if (!r["data"].isString() || r["data"].stringValue().empty()) {
          param->owner()->showAlert(page_scripts::kNetworkFailure);
          return;
        }
        fields.set("imgUrl", r["data"]);
        // The request object is reused: openNewWindow reads its body, so the new fields must be in
        // place before that call.
        param->setBody(fields);
        self->openNewWindow(param);
      },
      [param, manager](const std::shared_ptr<ns::URLSessionDataTask>&, const ns::Error& error) {
        manager->invalidateSessionCancelingTasks(false);
        ns::log("Error: %@", ns::boundedForLog(error.description()));
        param->owner()->hideHud();
        param->owner()->showAlert(page_scripts::kNetworkFailure);
      });
}

// Hands `done` the picture at the address: before returning when it is cached, otherwise after a
// download under a HUD. If the download fails, `done` is not called and the user gets the alert
// instead, so callers must not count on it for clean-up.
void Test::withPicture(const Param& param, const ns::URL& url, const std::string& hudText,
                       std::function<void(const ui::ImagePtr&)> done) {
  const auto cache = sharedCache();
  // The same key as in ScanImageViewController, so a picture fetched by one is found in the shared
  // cache by the other.
  const std::string key = url.absoluteString();
  if (auto image = cache ? cache->getImageForKey(key) : nullptr) {
    done(image);
    return;
  }
  param->owner()->setMsg(hudText);
  auto self = shared_from_this();
  HCImageDownloader::defaultInstance()->downloadImageForURLRequest(
      ns::URLRequest(url),
      [self, param, cache, key, done](const ns::URLRequest&, const std::shared_ptr<ns::HTTPURLResponse>&,
                                      const ui::ImagePtr& image) {
        param->owner()->hideHud();
        done(image);
        // Only a real picture is stored; after an empty one, the next request for the address
        // downloads again.
        if (cache && image) cache->setImage(image, key);
      },
      [self, param](const ns::URLRequest&, const std::shared_ptr<ns::HTTPURLResponse>&, const ns::Error&) {
        param->owner()->hideHud();
        param->owner()->showAlert(page_scripts::kNetworkFailure);
      });
}

void Test::save(const Param& param) {
  const auto url = ns::URL::URLWithString(param->body()["imgUrl"].stringValue());
  // Empty text is tested apart from the parsing, so the outcome does not depend on how the URL
  // parser treats it.
  if (!url || param->body()["imgUrl"].stringValue().empty()) return;
  const auto owner = param->owner();
  // The owner is captured strongly, which keeps the reference passed to saveToAlbum valid however
  // long the download takes.
  withPicture(param, *url, "正在保存...", [owner](const ui::ImagePtr& image) { saveToAlbum(*owner, image); });
}

void Test::share(const Param& param) {
  const auto owner = param->owner();
  const auto services = SocialServices::shared();
  // One installed application is enough, since the panel offers only the rows of those it finds.
  if (!services || (!services->isKTAppInstalled() && !services->isPalInstalled())) {
    owner->showAlert("请安装Pal或Kite");
    return;
  }
  const auto url = ns::URL::URLWithString(param->body()["imgUrl"].stringValue());
  if (!url || param->body()["imgUrl"].stringValue().empty()) return;
  const std::string title = param->body()["title"].stringValue();
  // Both kinds are set before the picture is fetched, so they are in place by the time the panel
  // can post. They live in the share SDK's default data and stay set after this share.
  services->setPalMessageType(1);
  services->setKtMessageType(2);
  withPicture(param, *url, "", [owner, title](const ui::ImagePtr& image) { showShare(owner, image, title); });
}

void Test::show_loading(const Param& param) { param->owner()->setMsg(param->body()["msg"].stringValue()); }

void Test::hide_loading(const Param& param) { param->owner()->hideHud(); }

void Test::search(const Param& param) { param->owner()->setSearchInfo(param->body()["title"].stringValue()); }

std::string Test::cacheText(std::int64_t bytes) {
  // Multiplying twice by 0.0009765625, which is 1/1024, turns bytes into units of 1048576: 1572864
  // bytes give "1.5M". A negative size is printed as "0.0M".
  const float megabytes = static_cast<float>(bytes) * 0.0009765625f * 0.0009765625f;
  char text[64];
  std::snprintf(text, sizeof text, "%.1fM", bytes < 0 ? 0.0 : static_cast<double>(megabytes));
  return text;
}

void Test::cache(const Param& param) {
  const auto cache = sharedCache();
  // Counts the disk cache alone; without one the page is told "0.0M".
  const std::int64_t bytes = cache && cache->diskCache() ? cache->diskCache()->totalCost() : 0;
  param->owner()->evaluate(ns::format("setCache(%@)", JSStringLiteral(cacheText(bytes))));
}

void Test::clearCache(const Param& param) {
  const auto owner = param->owner();
  owner->setMsg("清理中...");
  if (const auto cache = sharedCache()) {
    // Empties the memory layer as well, although the size shown to the page covers only the disk.
    if (cache->memoryCache()) cache->memoryCache()->removeAllObjects();
    if (cache->diskCache()) cache->diskCache()->removeAllObjects();
  }
  owner->hideHud();
  // The same text that cacheText(0) gives, sent without measuring again.
  owner->evaluate("setCache('0.0M')");
  owner->showAlert("清理成功");
}

// A missing or non-numeric index is stored as 0, the same as a real 0; setListClickIdx2 does
// likewise with its own field.
void Test::setListClickIdx(const Param& param) {
  if (auto delegate = AppDelegate::shared())
    delegate->setList_click_idx(page_scripts::integer(param->body()["list_click_idx"]).value_or(0));
}

void Test::setListClickIdx2(const Param& param) {
  if (auto delegate = AppDelegate::shared())
    delegate->setList_click_idx2(page_scripts::integer(param->body()["list_click_idx2"]).value_or(0));
}

// Keeps the page's ids in the application delegate, from where patchSCStyls_ios gets them through
// idsText, so this must run first for the ids to reach that script. Null clears the stored ids.
void Test::setIds(const Param& param) {
  const auto delegate = AppDelegate::shared();
  if (!delegate) return;
  const ns::Value& ids = param->body()["ids"];
  // Kept as script text: a list as its JSON text, text as it is (only an array literal is
  // ever put into a script).
  if (ids.isNull())
    delegate->setIds(std::nullopt);
  else
    delegate->setIds(ids.isString() ? ids.stringValue() : compactJson(ids));
}

void Test::patchSCStyls_ios(const Param& param) {
  // Any non-zero type patches `_data`; 0, a missing type or one that is no number patches
  // `_datas`.
  const auto type = page_scripts::integer(param->body()["type"]).value_or(0);
  param->owner()->evaluate(type != 0 ? ns::format("patchSCStyls(_data,%@)", page_scripts::idsText())
                                     : ns::format("patchSCStyls(_datas, %@)", page_scripts::idsText()));
}

void Test::contribute(const Param& param) {
  const auto owner = param->owner();
  // Uses the picture the page controller holds at this moment. Having no picture and failing to
  // encode it lead to the same request to choose one.
  const auto jpeg = owner->image() ? ui::imageJPEGRepresentation(owner->image(), 0.8f) : std::nullopt;
  if (!jpeg || jpeg->empty()) {
    owner->showAlert("请先选择一张图片");
    return;
  }
  owner->setMsg("上传中...");
  const ns::Value fields = ns::Value::dictionary(
      {{"connect", param->body()["connect"]}, {"description", param->body()["description"]}, {"mime", GetUUID()}});
  const ns::Data bytes = *jpeg;
  auto request = HCHTTPRequestSerializer::serializer()->multipartFormRequestWithMethod(
      "POST", page_scripts::actionURL("contribute", true), fields,
      [bytes](HCMultipartFormData& form) { form.appendPartWithFileData(bytes, "img", "img.jpg", "image/jpeg"); },
      nullptr);
  // No callback will run without a request, so the HUD shown above has to be taken down here.
  if (!request) {
    owner->hideHud();
    return;
  }
  auto manager = HCURLSessionManager::create();
  auto self = shared_from_this();
  auto task = manager->uploadTaskWithStreamedRequest(
      *request, nullptr,
      [self, param, manager](const std::shared_ptr<ns::URLResponse>& response, const std::optional<ns::Value>& reply,
                             const ns::Error& error) {
        manager->invalidateSessionCancelingTasks(false);
        const auto owner = param->owner();
        owner->hideHud();
        // One callback serves both outcomes, so the error is looked at before the reply.
        if (error) {
          ns::log("Error: %@", ns::boundedForLog(error.description()));
          return;
        }
        const ns::Value r = reply.value_or(ns::Value());
        ns::log("%@ %@", ns::boundedForLog(response ? response->description() : std::string("(null)")),
                ns::boundedForLog(compactJson(r)));
        if (page_scripts::status(r) != 1) return;
        // The page's form and the held picture are cleared only once the server has accepted them.
        // After a failure the user can send the same picture again; after a success the next
        // contribution needs a new one.
        owner->evaluate("clear();");
        owner->showAlert(r["message"].stringValue());
        owner->setImage(nullptr);
      });
  // The task is created suspended: nothing is uploaded until it is resumed.
  if (task) task->resume();
}

void Test::open_photos(const Param& param) {
  const auto owner = param->owner();
  picker_ = std::make_shared<ui::ImagePickerController>();
  picker_->setSourceType(ui::ImagePickerControllerSourceType::PhotoLibrary);
  // The picker reports to the page controller rather than to this object, and the controller's
  // picture is what contribute later uploads.
  picker_->setPickerDelegate(std::static_pointer_cast<ui::ImagePickerControllerDelegate>(owner));
  picker_->setModalTransitionStyle(ui::ModalTransitionStyle::FlipHorizontal);
  owner->presentViewController(picker_, true, [] {});
}

void Test::edit_userName(const Param& param) {
  // Copied for the callback, so the page is given back the name that was sent, not one taken from
  // the reply.
  const ns::Value username = param->body()["username"];
  const ns::Value fields = ns::Value::dictionary({{"username", username}, {"mime", GetUUID()}});
  auto self = shared_from_this();
  param->owner()->postDataWithurl(
      page_scripts::actionURL("editUser", true), fields,
      [self, param, username](const ns::Value& reply) {
        const auto owner = param->owner();
        owner->hideHud();
        // A name the server refused (a "status" other than 1) stays in the editor, with the
        // server's reason when it gives one; a reply that says nothing of its status took it.
        const ns::Value& status = reply["status"];
        // A status of 1 or "1", or none at all, goes on to close the editor. A status of 0, or one
        // that is present but no number, counts as a refusal.
        if (!status.isNull() && page_scripts::status(reply) != 1) {
          const ns::Value& message = reply["message"];
          owner->showAlert(message.isString() && !message.stringValue().empty()
                               ? message.stringValue()
                               : std::string(page_scripts::kNameNotSaved));
          return;
        }
        // The name is free text, so it enters the script as a string literal; otherwise a quote in
        // it would break the call.
        owner->evaluate(ns::format("close(%@)", JSStringLiteral(username.stringValue())));
      },
      nullptr);
}

void Test::checkVersion(const Param& param) {
  auto self = shared_from_this();
  param->owner()->postDataWithurl(
      page_scripts::actionURL("Version", true), ns::Value::dictionary({{"channel", "ios"}}),
      [self, param](const ns::Value& reply) {
        const auto owner = param->owner();
        owner->hideHud();
        if (page_scripts::status(reply) != 1) return;
        const auto bundle = ns::Bundle::mainBundle();
        const ns::Value current =
            bundle ? bundle->objectForInfoDictionaryKey("CFBundleShortVersionString") : ns::Value();
        const ns::Value& data = reply["data"];
        // The versions are compared as text for equality, not order: with "1.2" installed, both
        // "1.3" and "1.1" lead to updateVersion, as does a version missing on either side.
        if (current.isString() && data["version"].isString() && current.stringValue() == data["version"].stringValue())
          owner->showAlert("当前已是最新版本");
        else
          owner->updateVersion(data["updateLog"].stringValue(), data["download"].stringValue());
      },
      nullptr);
}

void Test::keep(const Param& param) {
  param->owner()->setMsg("");
  // Copied for the callback, which needs the id again to tell the page what was kept.
  const ns::Value id = param->body()["id"];
  const ns::Value fields = ns::Value::dictionary({{"mime", GetUUID()}, {"mid", id}});
  auto self = shared_from_this();
  param->owner()->postDataWithurl(
      page_scripts::actionURL("collect", true), fields,
      [self, param, id](const ns::Value& reply) {
        param->owner()->hideHud();
        if (page_scripts::status(reply) != 1) return;
        // The id goes in as digits or as a JSON string, never as raw page text.
        const std::string text = id.stringValue();
        // The id 42 becomes addKeep(42) and a1 becomes addKeep("a1"). Empty text does not count as
        // digits, so it goes in as an empty string, and text that cannot be written as JSON
        // becomes null.
        const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        param->owner()->evaluate(ns::format(
            "addKeep(%@)",
            digits ? text : ns::JSON::write(ns::Value(text), ns::JSON::WritingFragmentsAllowed).value_or("null")));
      },
      nullptr);
}

void Test::scan_image(const Param& param) {
  auto viewer = std::make_shared<ScanImageViewController>();
  // The viewer holds the request weakly and reads its body in viewDidLoad, so the request must
  // still be alive when the viewer's view loads.
  viewer->setParam(param);
  viewer->setModalTransitionStyle(ui::ModalTransitionStyle::CrossDissolve);
  param->owner()->presentViewController(viewer, true);
}
