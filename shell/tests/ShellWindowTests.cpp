// The application in its real window with real pages, under the test display: launched
// through the driver as the executable launches it, the tabs, a tab switched by a click in
// the window, a bridge call answered by a script that changes the page, a screenshot, the
// main road against the content server's stand-in (a template filled in, the picture made,
// shown and saved), and the share road: the share panel opened and its Kite and Pal buttons
// clicked, answered by the Kite and Pal peers on the device.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ShellScreenFixture.h"
#include "ns/PropertyList.h"
#include "ns/RunLoop.h"
#include "overlays/OVProgressHUD.h"
#include "overlays/PopupViewController.h"
#include "share/core/VVSocialToast.h"
#include "shell/AppDelegate.h"
#include "shell/CWCInfo.h"
#include "shell/CustomWkWebViewController.h"
#include "shell/JSBridge.h"
#include "shell/PageScripts.h"
#include "shell/ShareViewController.h"
#include "shell/Test.h"
#include "testkit/ConsoleLogCapture.h"
#include "testkit/ContentServerPeer.h"
#include "testkit/PeerApplication.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/TempDevice.h"
#include "testkit/input/PointerInput.h"
#include "testkit/peers/KitePeer.h"
#include "testkit/peers/PalPeer.h"
#include "ui/Alert.h"
#include "ui/Animation.h"
#include "ui/ApplicationDriver.h"
#include "ui/HostWindow.h"
#include "ui/Label.h"
#include "ui/Layer.h"
#include "ui/NavigationController.h"
#include "ui/PhotoAlbum.h"
#include "ui/Window.h"

namespace {

// Whether a layer runs an animation that comes to an end (an endless spinner's does not
// count), here or below.
bool slides(const ui::Layer& layer, double now) {
  for (const auto& key : layer.animationKeys()) {
    const auto animation = layer.animationForKey(key);
    if (animation && std::isfinite(animation->activeDuration()) &&
        animation->beginTime() + animation->activeDuration() > now)
      return true;
  }
  for (const auto& sublayer : layer.sublayers())
    if (slides(*sublayer, now)) return true;
  return false;
}

using namespace std::chrono_literals;

bool waitForScreen(const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
  return ns::RunLoop::main().runUntil(done, timeout);
}

// The device declares the URL schemes the application's Info.plist does, so that Kite's and
// Pal's answers find it.
testkit::TempDevice::Options appOptions() {
  testkit::TempDevice::Options options;
  options.urlSchemes.clear();
  const auto info = ns::PropertyList::read(ns::Data::fromString(shell_test::readBundleFile("Info.plist")));
  const ns::Array* types = info ? (*info)["CFBundleURLTypes"].getArray() : nullptr;
  for (const auto& type : types ? *types : ns::Array()) {
    const ns::Array* schemes = type["CFBundleURLSchemes"].getArray();
    for (const auto& scheme : schemes ? *schemes : ns::Array())
      if (const std::string* text = scheme.getString()) options.urlSchemes.push_back(*text);
  }
  return options;
}

// Answers the profile page's size request with a script that shows the size.
class CacheBridge : public JSBridge {
public:
  static int& calls() {
    static int n = 0;
    return n;
  }
  bool performOperation(const std::string& operation, const std::shared_ptr<ExtendJSParam>& param) override {
    if (operation != "cache:") return false;
    ++calls();
    param->owner()->evaluate("setCache(" + JSStringLiteral("3.5M") + ")");
    return true;
  }
};

// The application's bridge, noting the HUD texts each operation has left on its page when
// it returns.
class HudNotingBridge : public ::Test {
public:
  static std::vector<std::string>& texts() {
    static std::vector<std::string> t;
    return t;
  }
  bool performOperation(const std::string& operation, const Param& param) override {
    const bool performed = ::Test::performOperation(operation, param);
    if (performed)
      for (const auto& hud : OVProgressHUD::allHUDsForView(param->owner()->webView()))
        texts().push_back(operation + " " + hud->labelText());
    return performed;
  }
};

class ShellWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    host_ = ui::HostWindow::open();
    if (!host_) GTEST_SKIP() << "no display";
    const std::filesystem::path bundle(APP_BUNDLE_SOURCE_DIR);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(bundle)) {
      if (!entry.is_regular_file() || entry.path().filename() == "Info.plist") continue;
      const std::string relative = std::filesystem::relative(entry.path(), bundle).string();
      device_.addResource(relative, shell_test::readBundleFile(relative));
    }
    // The application's own names, as its bundle gives them.
    device_.setInfo("CFBundleName", ns::Value("PictureMaker"));
    device_.setInfo("CFBundleDisplayName", ns::Value("Glimwick"));
    CacheBridge::calls() = 0;
    registerJSBridgeClass("Test", [] { return std::make_shared<CacheBridge>(); });
    // Pages get their data from the content server's stand-in after each load.
    page_scripts::setSiteAddress(server_.siteAddress());
    page_scripts::install();
    CustomWkWebViewController::pageHooks().appleCheck = nullptr;
    delegate_ = std::make_shared<AppDelegate>(0);
    driver_ = ui::ApplicationDriver::create(delegate_);
    ASSERT_TRUE(driver_->launch());
  }
  void TearDown() override {
    if (!host_) return;
    driver_->terminate();
    for (const auto& w : ui::Window::visibleWindows()) w->setHidden(true);
    host_->close();
    registerJSBridgeClass("Test", nullptr);
    CustomWkWebViewController::pageHooks() = {};
  }

  std::shared_ptr<CustomWkWebViewController> root(std::size_t tab) {
    auto nav =
        std::static_pointer_cast<ui::NavigationController>(delegate_->tabBarController()->viewControllers()[tab]);
    return std::static_pointer_cast<CustomWkWebViewController>(nav->viewControllers()[0]);
  }
  bool loaded(CustomWkWebViewController& page, const std::string& name) {
    return waitForScreen([&] {
      const auto& web = page.webView();
      return web && web->URL() && web->URL()->absoluteString().ends_with("/mobile/" + name) && !web->isLoading();
    });
  }
  ns::Value evaluate(CustomWkWebViewController& page, const std::string& script) {
    bool done = false;
    ns::Value value;
    page.evaluate(script, [&](const ns::Value& v, const std::optional<ns::Error>&) {
      value = v;
      done = true;
    });
    EXPECT_TRUE(waitForScreen([&] { return done; })) << script;
    return value;
  }
  // Keeps a picture of the window for people to look at: under SHELL_RENDER_DIR when set.
  void keep(const std::string& name) {
    const char* dir = std::getenv("SHELL_RENDER_DIR");
    if (!dir || !*dir) return;
    EXPECT_TRUE(host_->flush()) << "no frame reached the display";
    EXPECT_TRUE(host_->writeScreenshotPNG(std::string(dir) + "/" + name + ".png"));
  }
  void click(double x, double y) {
    gdk_window_raise(gtk_widget_get_window(host_->gtkWindow()));
    EXPECT_TRUE(host_->flush()) << "no frame reached the display";
    GtkWidget* area = gtk_bin_get_child(GTK_BIN(host_->gtkWindow()));
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(area), &ox, &oy);
    GtkAllocation a;
    gtk_widget_get_allocation(area, &a);
    if (!gtk_widget_get_has_window(area)) ox += a.x, oy += a.y;
    uitest::clickAtScreenPoint(ox + static_cast<int>(x), oy + static_cast<int>(y));
  }

  ui::HostWindow* host_ = nullptr;
  testkit::ContentServerPeer server_;
  testkit::TempDevice device_{appOptions()};
  std::shared_ptr<AppDelegate> delegate_;
  std::shared_ptr<ui::ApplicationDriver> driver_;
};

TEST_F(ShellWindowTest, ShowsTheTabsPagesAndAnswersTheBridge) {
  const auto tabs = delegate_->tabBarController();
  ASSERT_EQ(tabs->viewControllers().size(), 4u);
  const auto home = root(0);
  ASSERT_TRUE(loaded(*home, "index.html"));
  EXPECT_TRUE(
      waitForScreen([&] { return evaluate(*home, "document.querySelectorAll('.card').length") == ns::Value(12); }));
  EXPECT_TRUE(waitForScreen([&] { return OVProgressHUD::allHUDsForView(home->webView()).empty(); })) << "the load HUD";
  int items = 0;
  for (const auto& sub : home->tabBarView()->subviews()) items += sub->tag() >= TabBarView::kItemTagBase;
  EXPECT_EQ(items, 4);

  // A click on the second tab's item shows its page.
  const ui::Rect bar = home->tabBarView()->frame();
  for (int attempt = 0; attempt < 3 && tabs->selectedIndex() != 1; ++attempt) {
    click(bar.size.width / 4 * 1.5, bar.origin.y + bar.size.height / 2);
    waitForScreen([&] { return tabs->selectedIndex() == 1; }, 10s);
  }
  ASSERT_EQ(tabs->selectedIndex(), 1u);
  const auto search = root(1);
  ASSERT_TRUE(loaded(*search, "search.html"));
  EXPECT_EQ(evaluate(*search, "document.title"), ns::Value("搜索"));
  keep("window-search");

  // The profile page asks for the cache size through the bridge; the answer shows in it.
  tabs->setSelectedIndex(3);
  const auto my = root(3);
  ASSERT_TRUE(loaded(*my, "my.html"));
  ASSERT_TRUE(waitForScreen([] { return CacheBridge::calls() > 0; }));
  EXPECT_TRUE(waitForScreen([&] { return evaluate(*my, "document.getElementById('cache').textContent") == "3.5M"; }));
  keep("window-my");

  // What a person sees: the bars and a page with content, not a blank window.
  testkit::ScratchDirectory scratch("shell-window");
  const std::string path = scratch.path() + "/window.png";
  tabs->setSelectedIndex(0);
  ASSERT_TRUE(host_->flush()) << "no frame reached the display";
  ASSERT_TRUE(waitForScreen([&] {
    EXPECT_TRUE(host_->flush()) << "no frame reached the display";
    return host_->writeScreenshotPNG(path);
  }));
  EXPECT_GT(std::filesystem::file_size(path), 1000u);
  keep("window-home");
  const auto shot = host_->screenshot();
  ASSERT_NE(shot, nullptr);
  const double scale = static_cast<double>(shot->width()) / bar.size.width;
  std::set<int> colours;
  for (double y = 70; y < bar.origin.y - 10; y += 7) {
    for (double x = 5; x < bar.size.width - 5; x += 7) {
      const std::uint8_t* p = shot->bytes() + static_cast<std::size_t>(y * scale) * shot->bytesPerRow() +
                              static_cast<std::size_t>(x * scale) * (shot->bitsPerPixel() / 8);
      colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
    }
  }
  EXPECT_GT(colours.size(), 20u) << "the page area looks blank";
}

// The home page's banner changes slide in a few timed steps and asks the engine for nothing
// in between: no animation frame, no CSS transition or animation (each would have the page
// and the window drawn at every display frame). Hidden behind another tab it stops, and it
// goes on once shown again.
TEST_F(ShellWindowTest, TheHomeBannerAsksForNothingBetweenSlides) {
  const auto home = root(0);
  ASSERT_TRUE(loaded(*home, "index.html"));
  ASSERT_TRUE(
      waitForScreen([&] { return evaluate(*home, "document.querySelectorAll('.card').length") == ns::Value(12); }));
  // What the page asks for from here on, and the slide changes, counted.
  ASSERT_EQ(evaluate(*home, R"((function () {
    var asked = window.asked = { frames: 0, timers: 0, transitions: 0, changes: 0 };
    var frame = window.requestAnimationFrame, later = window.setTimeout;
    window.requestAnimationFrame = function (f) { asked.frames++; return frame.call(window, f); };
    window.setTimeout = function (f, ms) { asked.timers++; return later.call(window, f, ms); };
    ['transitionrun', 'animationstart'].forEach(function (name) {
      document.addEventListener(name, function () { asked.transitions++; }, true);
    });
    new MutationObserver(function (records) {
      records.forEach(function (r) { if (r.target.classList.contains('on')) asked.changes++; });
    }).observe(document.querySelector('.dots'), { subtree: true, attributeFilter: ['class'] });
    return true;
  })())"),
            ns::Value(true));
  // At rest: one slide wholly shown, the others not at all.
  const std::string atRest =
      "Array.prototype.map.call(document.querySelectorAll('.slide'), function (s) {"
      "  return getComputedStyle(s).opacity; }).sort().join() === '0,0,1'";
  auto changes = [&] { return evaluate(*home, "asked.changes").getDouble().value_or(0); };
  ASSERT_TRUE(waitForScreen([&] { return changes() >= 3 && evaluate(*home, atRest) == ns::Value(true); }));
  // The changes and the timers read at one instant, so that no change falls between the two.
  const ns::Value counts = evaluate(*home, "[asked.changes, asked.timers]");
  const double seen = counts[std::size_t{0}].getDouble().value_or(0);
  EXPECT_EQ(evaluate(*home, "asked.frames"), ns::Value(0));
  EXPECT_EQ(evaluate(*home, "asked.transitions"), ns::Value(0));
  EXPECT_EQ(evaluate(*home, "document.getAnimations().length"), ns::Value(0));
  // Two timed steps after each change's own; a fade under way when the count began adds two.
  EXPECT_LE(counts[std::size_t{1}].getDouble().value_or(1e9), 2 * seen + 2) << "timers per change";

  // Hidden, then shown again: the slides go on.
  delegate_->tabBarController()->setSelectedIndex(2);
  ASSERT_TRUE(waitForScreen([&] { return evaluate(*home, "document.hidden") == ns::Value(true); }));
  EXPECT_EQ(evaluate(*home, atRest), ns::Value(true));
  const double hidden = changes();
  delegate_->tabBarController()->setSelectedIndex(0);
  EXPECT_TRUE(waitForScreen([&] { return changes() > hidden && evaluate(*home, atRest) == ns::Value(true); }));
  EXPECT_EQ(evaluate(*home, "asked.frames"), ns::Value(0));
  EXPECT_EQ(evaluate(*home, "asked.transitions"), ns::Value(0));
}

TEST_F(ShellWindowTest, ATemplateFilledInBecomesAPictureShownAndSaved) {
  testkit::ContentServerPeer& server = server_;
  HudNotingBridge::texts().clear();
  registerJSBridgeClass("Test", [] { return std::make_shared<HudNotingBridge>(); });
  testkit::ScratchDirectory scratch("shell-main-road");
  auto shoot = [&](const std::string& name) {
    // Lets the push finish sliding, so the picture shows the step's page alone.
    EXPECT_TRUE(ns::RunLoop::main().runUntil([] {
      const double now = ui::currentMediaTime();
      for (const auto& window : ui::Window::visibleWindows())
        if (slides(*window->layer(), now)) return false;
      return true;
    })) << name;
    EXPECT_TRUE(host_->flush()) << "no frame reached the display";
    EXPECT_TRUE(host_->writeScreenshotPNG(scratch.path() + "/" + name + ".png")) << name;
    keep("road-" + name);
  };
  auto nav = std::static_pointer_cast<ui::NavigationController>(delegate_->tabBarController()->viewControllers()[0]);
  auto top = [&] { return std::static_pointer_cast<CustomWkWebViewController>(nav->topViewController()); };

  auto home = root(0);
  ASSERT_TRUE(loaded(*home, "index.html"));
  evaluate(*home, "_datas = [{id: '2', title: '新年祝福'}]; openItem(0);");
  ASSERT_TRUE(waitForScreen([&] { return top() != home; }));
  auto make = top();
  ASSERT_TRUE(loaded(*make, "make.html"));
  EXPECT_TRUE(waitForScreen([&] { return evaluate(*make, "tpl.title || ''") == ns::Value("新年祝福"); }));
  evaluate(*make, "document.getElementById('line1').value = '万事如意';");
  shoot("1-template");

  evaluate(*make, "make();");
  ASSERT_TRUE(waitForScreen([&] { return top() != make; }));
  // The page's post showed the generating HUD, which the reply took away.
  const auto& texts = HudNotingBridge::texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "post: 生成中..."), texts.end());
  EXPECT_TRUE(OVProgressHUD::allHUDsForView(make->webView()).empty());
  auto made = top();
  EXPECT_EQ(made->level(), make->level() + 1);
  ASSERT_TRUE(loaded(*made, "made.html"));
  ASSERT_EQ(server.madeCount(), 1u);
  // The page shows the picture: it loads from the address it was given.
  EXPECT_TRUE(
      waitForScreen([&] { return evaluate(*made, "made.imgUrl || ''") == ns::Value(server.madeAddresses().front()); }));
  evaluate(
      *made,
      "window.shown = 0; var probe = new Image(); probe.onload = function () { window.shown = probe.naturalWidth; };"
      " probe.src = made.imgUrl;");
  EXPECT_TRUE(waitForScreen([&] { return evaluate(*made, "window.shown").integerValue() == 600; }));
  shoot("2-made");

  const auto albumFiles = [] { return shell_test::albumFileCount(ui::PhotoAlbum::albumPath()); };
  const std::size_t before = albumFiles();
  evaluate(*made, "bridge('save', { imgUrl: made.imgUrl });");
  ASSERT_TRUE(waitForScreen([&] {
    return std::dynamic_pointer_cast<ui::AlertController>(delegate_->tabBarController()->presentedViewController()) !=
           nullptr;
  }));
  EXPECT_EQ(
      std::dynamic_pointer_cast<ui::AlertController>(delegate_->tabBarController()->presentedViewController())->title(),
      "已保存到相册");
  EXPECT_EQ(albumFiles(), before + 1);
  shoot("3-saved");
}

// The list pages as a person sees them while their answer is on its way: they say they load,
// and once started they are empty only when the templates came and none belongs there, and
// say so when none came.
TEST_F(ShellWindowTest, ListsSayTheyLoadAndAreEmptyOnlyWhenTheAnswerIsEmpty) {
  auto home = root(0);
  ASSERT_TRUE(loaded(*home, "index.html"));
  // Nothing starts the pages after their loads: each stays as it is until its answer comes.
  CustomWkWebViewController::pageHooks().runTaskWithUrl = nullptr;
  auto nav = std::static_pointer_cast<ui::NavigationController>(delegate_->tabBarController()->viewControllers()[0]);
  const struct {
    const char* page;
    const char* element;
    const char* loading;
    std::vector<std::pair<const char*, const char*>> answers;  // a start script, what it shows
  } cases[] = {
      {"list.html",
       "list",
       "正在加载模板…",
       {{"window.data = undefined; init(null, 0, {title: '最新'})", "模板没有加载出来"},
        {"window.data = {data: []}; init(null, 0, {title: '最新'})", "暂时没有内容"},
        {"window.data = {data: [{id: '1', title: '早安打卡'}]}; init(null, 0, {title: '最新'})", "早安打卡"}}},
      {"mykeep.html",
       "grid",
       "正在加载收藏…",
       {{"init(null, null)", "收藏没有加载出来"},
        {"init([], [])", "还没有收藏"},
        {"init([{id: '1', title: '早安打卡'}], [1])", "早安打卡"}}},
      {"search_list.html",
       "grid",
       "正在搜索…",
       {{"window.data = undefined; init('早安', null)", "模板没有加载出来"},
        {"window.data = {data: []}; init('早安', null)", "没有找到相关模板"},
        {"window.data = {data: [{id: '1', title: '早安打卡'}]}; init('早安', null)", "早安打卡"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto info = std::make_shared<CWCInfo>();
    info->setBody(ns::Value::dictionary({{"title", "最新"}, {"urlStr", c.page}}));
    info->setLevel(1);
    auto page = CustomWkWebViewController::create(info);
    nav->pushViewController(page, false);
    ASSERT_TRUE(loaded(*page, c.page));
    const std::string shown = std::string("document.getElementById('") + c.element + "').textContent";
    EXPECT_EQ(evaluate(*page, shown), ns::Value(c.loading));
    keep(std::string("loading-") + c.page);
    for (const auto& [script, text] : c.answers) {
      evaluate(*page, script);
      EXPECT_NE(evaluate(*page, shown).stringValue().find(text), std::string::npos) << script;
    }
    nav->popViewControllerAnimated(false);
  }

  // The home page whose templates do not come says so instead of loading for ever.
  const std::string grid = "document.getElementById('grid').textContent";
  evaluate(*home, "_datas = []; window.data = undefined; init([]);");
  for (auto failure : {testkit::Reply::status(500), testkit::Reply::ok("{\"status\":0}")}) {
    server_.peer().route("/kavo/index.php", failure);
    home->requestData();
    EXPECT_TRUE(waitForScreen(
        [&] { return evaluate(*home, grid).stringValue().find("模板没有加载出来") != std::string::npos; }));
    evaluate(*home, "init([]);");
  }
}

// The picture made, then shared: a click on the page's share button brings up the panel
// over the window with the installed applications' icons and their names in a grey that
// reads on the white panel.
TEST_F(ShellWindowTest, ThePictureMadeOpensASharePanelWithReadableNames) {
  testkit::KitePeer kite;
  testkit::PeerApplication pal("com.example.pal", {"mpal"});
  registerJSBridgeClass("Test", [] { return std::make_shared<::Test>(); });
  auto nav = std::static_pointer_cast<ui::NavigationController>(delegate_->tabBarController()->viewControllers()[0]);
  auto top = [&] { return std::static_pointer_cast<CustomWkWebViewController>(nav->topViewController()); };
  auto home = root(0);
  ASSERT_TRUE(loaded(*home, "index.html"));
  evaluate(*home, "_datas = [{id: '3', title: '生日快乐'}]; openItem(0);");
  ASSERT_TRUE(waitForScreen([&] { return top() != home; }));
  auto make = top();
  ASSERT_TRUE(loaded(*make, "make.html"));
  evaluate(*make, "document.getElementById('line1').value = '天天开心'; make();");
  ASSERT_TRUE(waitForScreen([&] { return top() != make; }));
  auto made = top();
  ASSERT_TRUE(loaded(*made, "made.html"));
  ASSERT_TRUE(waitForScreen([&] { return !evaluate(*made, "made.imgUrl || ''").stringValue().empty(); }));

  // Where the share button is in the window.
  const ns::Value box = evaluate(*made,
                                 "(function () { var r = document.querySelector('.button.ghost')"
                                 ".getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()");
  ASSERT_TRUE(box.isArray());
  const ui::Point button =
      made->webView()->convertPointToView(ui::Point{box[0].doubleValue(), box[1].doubleValue()}, nullptr);
  for (int attempt = 0; attempt < 3 && !lewPopupView(nav); ++attempt) {
    click(button.x, button.y);
    waitForScreen([&] { return lewPopupView(nav) != nullptr; }, 20s);
  }
  const auto panel = lewPopupView(nav);
  ASSERT_NE(panel, nullptr) << "the share button did nothing";
  ASSERT_EQ(panel->subviews().size(), 4u);
  // The dark pixels of each item's name in what the window shows now.
  auto darkInNames = [&] {
    std::vector<int> counts;
    EXPECT_TRUE(host_->flush()) << "no frame reached the display";
    const auto shot = host_->screenshot();
    if (!shot) return counts;
    const double scale = static_cast<double>(shot->width()) / nav->view()->bounds().size.width;
    for (const auto& cell : panel->subviews()) {
      const ui::Rect name = cell->convertRectToView(cell->subviews().at(1)->frame(), nullptr);
      int dark = 0;
      for (double y = name.origin.y; y < name.origin.y + name.size.height; y += 0.5) {
        for (double x = name.origin.x; x < name.origin.x + name.size.width; x += 0.5) {
          if (x < 0 || y < 0 || x * scale >= shot->width() || y * scale >= shot->height()) continue;
          const std::uint8_t* p = shot->bytes() + static_cast<std::size_t>(y * scale) * shot->bytesPerRow() +
                                  static_cast<std::size_t>(x * scale) * (shot->bitsPerPixel() / 8);
          dark += p[0] < 170 && p[1] < 170 && p[2] < 170;
        }
      }
      counts.push_back(dark);
    }
    return counts;
  };
  // The panel springs in; its names read once it has settled.
  std::vector<int> dark;
  waitForScreen(
      [&] {
        dark = darkInNames();
        return dark.size() == 4 && std::all_of(dark.begin(), dark.end(), [](int n) { return n > 10; });
      },
      30s);
  keep("share-panel");
  ASSERT_EQ(dark.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_GT(dark[i], 10) << "the name of item " << i << " is too pale to read";
  popup_dismissPopupView(nav);
}

// The share road as a person takes it: the share button opens the panel, and a click on
// Kite's or Pal's button shares the application through the real SDKs to that peer, whose
// answer comes back through the application's URL entry and shows the success toast.
TEST_F(ShellWindowTest, TheSharePanelSharesToKiteAndPal) {
  testkit::KitePeer kite;
  testkit::PalPeer pal;
  testkit::ConsoleLogCapture console;
  testkit::ScratchDirectory scratch("shell-share-road");
  const auto nav =
      std::static_pointer_cast<ui::NavigationController>(delegate_->tabBarController()->viewControllers()[0]);
  const auto home = root(0);
  ASSERT_TRUE(loaded(*home, "index.html"));
  const auto window = ui::Application::sharedApplication()->windows().front();
  const auto centre = [&](const ui::View& view) {
    const ui::Rect r = view.convertRectToView(view.bounds(), window.get());
    return ui::Point{r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2};
  };
  const auto toast = [&]() -> std::string {
    const auto box = window->viewWithTag(VVSocialToast::kViewTag);
    if (!box || box->subviews().empty()) return "";
    const auto label = std::dynamic_pointer_cast<ui::Label>(box->subviews().back());
    return label ? label->text() : "";
  };
  const auto shoot = [&](const std::string& name) {
    EXPECT_TRUE(host_->flush()) << "no frame reached the display";
    EXPECT_TRUE(host_->writeScreenshotPNG(scratch.path() + "/" + name + ".png")) << name;
    keep("share-" + name);
  };
  const auto successLines = [&] {
    const std::string text = console.text();
    std::size_t n = 0;
    for (auto at = text.find("分享成功！"); at != std::string::npos; at = text.find("分享成功！", at + 1)) ++n;
    return n;
  };

  struct Case {
    const char* name;
    std::size_t cell;  // the panel's cell: 0 Kite, 2 Pal
    std::function<std::size_t()> received;
    const char* toast;
  };
  const Case cases[] = {
      {"kite", 0, [&] { return kite.exchanges().size(); }, "发送成功"},
      {"pal", 2, [&] { return pal.shares().size(); }, "分享成功"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (const auto box = window->viewWithTag(VVSocialToast::kViewTag)) box->removeFromSuperview();
    const std::size_t before = c.received();
    const std::size_t lines = successLines();

    const ui::Point share = centre(*home->navView()->rightItem());
    for (int attempt = 0; attempt < 3 && !lewPopupView(nav); ++attempt) {
      click(share.x, share.y);
      waitForScreen([&] { return lewPopupView(nav) != nullptr; }, 10s);
    }
    const auto panel = lewPopupView(nav);
    ASSERT_TRUE(panel) << "the share button opened no panel";
    // Both applications are installed: Kite's row and Pal's row.
    ASSERT_EQ(panel->subviews().size(), 4u);
    // Lets the spring settle before the picture.
    EXPECT_TRUE(ns::RunLoop::main().runUntil([] {
      const double now = ui::currentMediaTime();
      for (const auto& window : ui::Window::visibleWindows())
        if (slides(*window->layer(), now)) return false;
      return true;
    }));
    shoot(std::string(c.name) + "-1-panel");

    const ui::Point button = centre(*panel->subviews()[c.cell]->subviews().at(0));
    click(button.x, button.y);
    ASSERT_TRUE(waitForScreen([&] { return c.received() > before; }, 30s)) << "the peer received nothing";
    ASSERT_TRUE(waitForScreen([&] { return toast() == c.toast; }, 30s)) << "toast: " << toast();
    // The answer covers neither bar: the navigation bar's title stays readable, and the tabs.
    {
      const auto box = window->viewWithTag(VVSocialToast::kViewTag);
      ASSERT_TRUE(box);
      const auto inWindow = [&](const ui::View& view) { return view.convertRectToView(view.bounds(), window.get()); };
      const ui::Rect shown = inWindow(*box);
      EXPECT_TRUE(window->bounds().contains(shown));
      EXPECT_FALSE(shown.intersects(inWindow(*home->navView())));
      ASSERT_TRUE(home->tabBarView());
      EXPECT_FALSE(shown.intersects(inWindow(*home->tabBarView())));
    }
    // The panel went away before the share (its fade ends on the clock).
    EXPECT_TRUE(waitForScreen([&] { return !lewPopupView(nav); }, 30s));
    EXPECT_TRUE(waitForScreen([&] { return successLines() == lines + 1; }, 30s));
    shoot(std::string(c.name) + "-2-toast");
  }
  // What Pal received: the application's link with its title, text and preview.
  const auto sent = pal.shares().back();
  EXPECT_EQ(sent.fileType, "news");
  EXPECT_EQ(sent.title, "Glimwick");
  EXPECT_TRUE(sent.largeData["previewimagedata"].isData());
}

}  // namespace
