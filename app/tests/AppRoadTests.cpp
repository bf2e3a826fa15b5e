// The application as a person uses it: the real executable and the content server's and
// Kite's stand-ins (the programs scripts/run.sh starts), on a display of their own, driven with
// xdotool and looked at through the application's own screenshots. Each step's picture is
// kept under $APP_ROAD_SHOTS when that is set.
//
// Everything runs in a network namespace of the test's own, so the application's local server
// has its port 8888 and the stand-in its fixed ports whatever else runs on the machine.
// The places clicked are where the bundle's pages put their controls on the 375x667 screen.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testkit/Eventually.h"
#include "testkit/ScratchDirectory.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A child process with extra environment, its output appended to a file.
class Child {
public:
  Child(std::vector<std::string> args, std::map<std::string, std::string> env, const std::string& log) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (!log.empty()) {
      std::freopen(log.c_str(), "a", stdout);
      std::freopen(log.c_str(), "a", stderr);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ~Child() { stop(SIGKILL); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Ends it with the signal and reaps it: its exit status, or 128 + the signal that ended it.
  int stop(int signal = SIGTERM) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int status = 0;
    if (!testkit::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 60s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Waits for it to end by itself: its exit status, or -1.
  int wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  pid_t pid_ = -1;
};

int run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  return Child(args, env, "/dev/null").wait();
}

// An X server of the test's own; its number as the server itself gives it.
class Display {
public:
  Display() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 3);
      std::freopen("/dev/null", "w", stderr);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "800x800x24", "-nolisten", "tcp", "-noreset",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&p, 1, 30000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~Display() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

private:
  pid_t pid_ = -1;
  std::string name_;
};

// A picture of the window, in its pixels (points, one to one).
class Picture {
public:
  explicit Picture(const std::string& path) : pixbuf_(gdk_pixbuf_new_from_file(path.c_str(), nullptr)) {}
  ~Picture() {
    if (pixbuf_) g_object_unref(pixbuf_);
  }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  explicit operator bool() const { return pixbuf_ != nullptr; }

  struct Rgb {
    int r, g, b;
    int spread() const { return std::max({r, g, b}) - std::min({r, g, b}); }
    bool near(const Rgb& o, int tolerance = 12) const {
      return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance && std::abs(b - o.b) <= tolerance;
    }
  };
  Rgb at(int x, int y) const {
    if (!pixbuf_ || x < 0 || y < 0 || x >= gdk_pixbuf_get_width(pixbuf_) || y >= gdk_pixbuf_get_height(pixbuf_))
      return {0, 0, 0};
    const guchar* p = gdk_pixbuf_read_pixels(pixbuf_) + y * gdk_pixbuf_get_rowstride(pixbuf_) +
                      x * gdk_pixbuf_get_n_channels(pixbuf_);
    return {p[0], p[1], p[2]};
  }
  // A coloured tile (a template's picture) rather than white, grey or the page's background.
  bool coloured(int x, int y) const { return at(x, y).spread() > 40; }

private:
  GdkPixbuf* pixbuf_;
};

// The mean difference of two pictures' channels, over the first's size (both decoded).
double difference(const std::string& a, const std::string& b) {
  GdkPixbuf* pa = gdk_pixbuf_new_from_file(a.c_str(), nullptr);
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(b.c_str(), nullptr);
  double sum = 0;
  std::size_t n = 0;
  if (pa && pb && gdk_pixbuf_get_width(pa) == gdk_pixbuf_get_width(pb) &&
      gdk_pixbuf_get_height(pa) == gdk_pixbuf_get_height(pb)) {
    for (int y = 0; y < gdk_pixbuf_get_height(pa); y += 3) {
      for (int x = 0; x < gdk_pixbuf_get_width(pa); x += 3) {
        const guchar* p =
            gdk_pixbuf_read_pixels(pa) + y * gdk_pixbuf_get_rowstride(pa) + x * gdk_pixbuf_get_n_channels(pa);
        const guchar* q =
            gdk_pixbuf_read_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * gdk_pixbuf_get_n_channels(pb);
        for (int c = 0; c < 3; ++c) sum += std::abs(p[c] - q[c]);
        n += 3;
      }
    }
  }
  if (pa) g_object_unref(pa);
  if (pb) g_object_unref(pb);
  return n ? sum / static_cast<double>(n) : 255;
}

// Brings up the loopback interface of the test's own network namespace.
bool loopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

class AppRoad : public ::testing::Test {
protected:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET) != 0 || !loopbackUp())
      GTEST_SKIP() << "no network namespace of its own (needs root): " << std::strerror(errno);
    display_ = std::make_unique<Display>();
    if (display_->name().empty()) GTEST_SKIP() << "no virtual display (Xvfb)";
    if (run({"xdotool", "version"}, {{"DISPLAY", display_->name()}}) != 0)
      GTEST_SKIP() << "xdotool is missing (scripts/setup.sh installs it)";
    fs::create_directories(device_);
    fs::create_directories(state_);
    std::ofstream(opener_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << opened_ << "\n";
    fs::permissions(opener_, fs::perms::owner_all);
    if (const char* dir = std::getenv("APP_ROAD_SHOTS"); dir && *dir) {
      shots_ = dir;
      fs::create_directories(shots_);
    }
  }
  void TearDown() override {
    // A failed walk keeps the programs' logs beside its screenshots.
    if (HasFailure() && !shots_.empty()) {
      std::error_code ignored;
      fs::copy_file(appLog_, shots_ + "/app.log", fs::copy_options::overwrite_existing, ignored);
      fs::copy_file(serverLog_, shots_ + "/content-server.log", fs::copy_options::overwrite_existing, ignored);
    }
    if (app_) {
      EXPECT_EQ(app_->stop(SIGTERM), 0) << tail(appLog_);
    }
    app_.reset();
    server_.reset();
  }

  // --- The two programs ---

  // Started again, it says it is ready once more in the same log.
  void startServer() {
    const std::size_t ready = count(readFile(serverLog_), "content server at");
    server_ = std::make_unique<Child>(std::vector<std::string>{CONTENT_SERVER_EXECUTABLE, "--state", state_},
                                      std::map<std::string, std::string>{}, serverLog_);
    ASSERT_TRUE(testkit::eventually([&] { return count(readFile(serverLog_), "content server at") > ready; }))
        << readFile(serverLog_);
  }
  void startApp() {
    shotsTaken_ = count(readFile(appLog_), kShotWritten);
    app_ = std::make_unique<Child>(
        std::vector<std::string>{APP_EXECUTABLE, "--screenshot", screenshot_, "--screenshot-delay", "100000"},
        std::map<std::string, std::string>{{"DISPLAY", display_->name()},
                                           {"DEVICE_ROOT", device_},
                                           {"APP_BUNDLE", APP_BUNDLE_DIR},
                                           {"APP_URL_OPENER", opener_},
                                           {"APP_CONTENT_SERVER", "http://127.0.0.1:8710"},
                                           {"APP_RESTRICTED_HOST", "http://127.0.0.1:8711"},
                                           {"NO_AT_BRIDGE", "1"}},
        appLog_);
    ASSERT_TRUE(testkit::eventually(
        [&] { return readFile(appLog_).find("Started HTTP Server on port 8888") != std::string::npos; }, 120s))
        << tail(appLog_);
    ASSERT_TRUE(testkit::eventually(
        [&] {
          return run({"xdotool", "search", "--name", "Glimwick"}, {{"DISPLAY", display_->name()}}) == 0;
        },
        120s));
    // Ready once its main loop answers: the window is there before the launch lets go of the
    // main thread, and on a crowded machine the first pages can hold it for a minute. The
    // looks that follow then each have their own time.
    ::kill(app_->pid(), SIGUSR2);
    ASSERT_TRUE(testkit::eventually([&] { return count(readFile(appLog_), kShotWritten) > shotsTaken_; }, 120s))
        << tail(appLog_);
    shotsTaken_ = count(readFile(appLog_), kShotWritten);
  }
  void restart() {
    ASSERT_EQ(app_->stop(SIGTERM), 0) << tail(appLog_);
    ASSERT_EQ(server_->stop(SIGTERM), 0) << readFile(serverLog_);
    startServer();
    startApp();
  }

  // --- What a person does ---

  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    ASSERT_EQ(run(args, {{"DISPLAY", display_->name()}}), 0) << args[1];
  }
  void click(int x, int y) { xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}); }
  void type(const std::string& text) { xdotool({"type", "--delay", "60", text}); }
  // Clicks a page's text field and types once the page shows it has the focus (its focus
  // ring along the field's top edge at `ringY`), then waits until the page has every key.
  // The web view hands a page its keys one at a time, each once the page has taken the one
  // before, while a click goes on at once: on a busy machine a click right after the typing
  // reached the page before the last keys (the form sent "Roa" for "Road card", and the
  // typed space pressed its button again). A selection made from the keyboard shows only
  // after all the keys typed before it.
  void typeInto(int x, int y, int ringY, const std::string& text, const std::string& name) {
    click(x, y);
    ASSERT_TRUE(focusRing(*lookUntil(name + "-focused", [&](const Picture& p) { return focusRing(p, ringY); }), ringY))
        << name;
    type(text);
    key("shift+Home");
    ASSERT_TRUE(selection(*lookUntil(name, [&](const Picture& p) { return selection(p, ringY); }), ringY)) << name;
  }
  void key(const std::string& name) { xdotool({"key", name}); }

  // What the window shows now, kept as `name`.
  std::unique_ptr<Picture> look(const std::string& name) {
    EXPECT_TRUE(app_ && app_->running()) << tail(appLog_);
    const std::size_t before = shotsTaken_;
    ::kill(app_->pid(), SIGUSR2);
    EXPECT_TRUE(testkit::eventually([&] { return count(readFile(appLog_), kShotWritten) > before; }, 60s))
        << tail(appLog_);
    shotsTaken_ = count(readFile(appLog_), kShotWritten);
    fs::copy_file(screenshot_, kept(name), fs::copy_options::overwrite_existing);
    if (!shots_.empty()) fs::copy_file(screenshot_, shots_ + "/" + name + ".png", fs::copy_options::overwrite_existing);
    return std::make_unique<Picture>(kept(name));
  }
  std::string kept(const std::string& name) const { return scratch_.path() + "/" + name + ".png"; }
  // Looks until the window shows what `shows` wants on two looks in a row (not a frame of a
  // page sliding past); the last look is kept as `name`.
  std::unique_ptr<Picture> lookUntil(const std::string& name, const std::function<bool(const Picture&)>& shows,
                                     std::chrono::seconds limit = 90s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (int held = 0;;) {
      auto picture = look(name);
      held = *picture && shows(*picture) ? held + 1 : 0;
      if (held == 2 || std::chrono::steady_clock::now() > until) return picture;
      std::this_thread::sleep_for(200ms);
    }
  }

  // What `shows` wants, on a window that did not change since the look before (a page at
  // rest, not one still scrolling or filling in), to be used with lookUntil.
  static std::function<bool(const Picture&)> resting(std::function<bool(const Picture&)> shows) {
    return [shows = std::move(shows), last = std::vector<Picture::Rgb>()](const Picture& p) mutable {
      std::vector<Picture::Rgb> now;
      for (int y = 64; y < 600; y += 4)
        for (int x = 4; x < 360; x += 4) now.push_back(p.at(x, y));
      const bool same = now.size() == last.size() &&
                        std::equal(now.begin(), now.end(), last.begin(),
                                   [](const Picture::Rgb& a, const Picture::Rgb& b) { return a.near(b, 4); });
      last = std::move(now);
      return same && shows(p);
    };
  }

  // --- Reading the screen ---

  // The tab shown (0 to 3), or -1 on a pushed page (no tab bar): the selected item is grey.
  static int tab(const Picture& p) {
    if (!p.at(187, 10).near({0xff, 0x5a, 0x5f}, 30)) return -2;  // something covers the screen
    int selected = -1, white = 0;
    for (int i = 0; i < 4; ++i) {
      const auto c = p.at(i * 94 + 8, 618);
      if (c.near({255, 255, 255}, 6))
        ++white;
      else if (c.spread() < 10 && c.r < 245 && c.r > 180)
        selected = i;
    }
    return white == 3 ? selected : -1;
  }
  // The coloured tiles down a column: one per template a list or grid shows.
  static std::vector<Picture::Rgb> tiles(const Picture& p, int x, int top, int bottom) {
    std::vector<Picture::Rgb> out;
    bool inside = false;
    for (int y = top; y < bottom; ++y) {
      const bool c = p.coloured(x, y);
      if (c && !inside) out.push_back(p.at(x, y + 20));
      inside = c;
    }
    return out;
  }
  // The chips of the search page's history row (the placeholder "还没有搜索过" is one too).
  static int historyChips(const Picture& p) {
    int chips = 0, run = 0;
    for (int x = 0; x < 375; ++x) {
      run = p.at(x, 256).near({255, 255, 255}, 4) ? run + 1 : 0;
      if (run == 20) ++chips;
    }
    return chips;
  }
  // The first and last column in a box where `ink` is, or {-1, -1}.
  static std::pair<int, int> inkColumns(const Picture& p, int x0, int x1, int y0, int y1,
                                        const std::function<bool(const Picture::Rgb&)>& ink) {
    std::pair<int, int> out{-1, -1};
    for (int x = x0; x <= x1; ++x) {
      for (int y = y0; y <= y1; ++y) {
        if (!ink(p.at(x, y))) continue;
        if (out.first < 0) out.first = x;
        out.second = x;
        break;
      }
    }
    return out;
  }
  // The caret in the navigation bar's search field: our text field is taking the typing.
  static bool navFieldCaret(const Picture& p) {
    for (int y = 30; y <= 54; y += 2)
      for (int x = 46; x < 320; ++x)
        if (const auto c = p.at(x, y); c.b > c.r + 60 && c.b > 180) return true;
    return false;
  }
  // Text selected in the field whose focus ring runs along `ringY`: its light blue highlight
  // where the text starts, clear of the ring's sides.
  static bool selection(const Picture& p, int ringY) {
    for (int y = ringY + 10; y <= ringY + 34; y += 2)
      for (int x = 24; x < 44; ++x)
        if (const auto c = p.at(x, y); c.b > 230 && c.b > c.r + 35 && c.g > c.r + 10) return true;
    return false;
  }
  static bool focusRing(const Picture& p, int y) {
    for (int dy = -2; dy <= 2; ++dy)
      for (int x = 0; x < 375; x += 3)
        if (const auto c = p.at(x, y + dy); c.b > c.r + 60 && c.b > 180) return true;
    return false;
  }
  // The white box of an alert, centred on the screen over the dimmed window: the y of its
  // bottom edge, or -1.
  static int alertBottom(const Picture& p) {
    if (!p.at(187, 333).near({248, 248, 248}, 12)) return -1;
    for (int y = 333; y < 667; ++y)
      if (const auto c = p.at(187, y); c.r < 170 && c.spread() < 10) return y;
    return -1;
  }
  static bool alertShown(const Picture& p) { return alertBottom(p) > 0 && p.at(10, 333).r < 200; }
  // The contribution form with no photo in its box, and the photo picker over it.
  static bool contributeShown(const Picture& p) {
    return tab(p) == -1 && p.at(187, 176).near({0xee, 0xee, 0xee}, 6) && p.at(187, 309).near({255, 255, 255}, 4);
  }
  static bool pickerShown(const Picture& p) { return tab(p) == -2 && p.at(187, 400).near({255, 255, 255}, 4); }

  std::string tail(const std::string& path) {
    const std::string text = readFile(path);
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }
  std::vector<std::string> album() {
    std::vector<std::string> files;
    if (fs::is_directory(device_ + "/DCIM"))
      for (const auto& e : fs::directory_iterator(device_ + "/DCIM")) files.push_back(e.path().string());
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
      return fs::last_write_time(a) < fs::last_write_time(b);
    });
    return files;
  }
  std::set<std::string> pictures() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(state_ + "/made")) out.insert(e.path().string());
    return out;
  }

  static constexpr const char* kShotWritten = "app: screenshot written to";
  testkit::ScratchDirectory scratch_{"app-road"};
  const std::string device_ = scratch_.path() + "/device";
  const std::string state_ = scratch_.path() + "/content-server";
  const std::string appLog_ = scratch_.path() + "/app.log";
  const std::string serverLog_ = scratch_.path() + "/content-server.log";
  const std::string screenshot_ = scratch_.path() + "/window.png";
  const std::string opener_ = scratch_.path() + "/opener";
  const std::string opened_ = scratch_.path() + "/opened";
  std::string shots_;
  std::size_t shotsTaken_ = 0;
  std::unique_ptr<Display> display_;
  std::unique_ptr<Child> server_, app_;
};

// Where the pages put things.
constexpr int kTabY = 645;
constexpr int kTabX[] = {47, 140, 234, 328};
constexpr int kChipY = 229;
constexpr int kChipX[] = {37, 95, 153, 211, 269, 327};
const char* const kChips[] = {"热门", "最新", "节日", "表情", "情侣", "搞笑"};

TEST_F(AppRoad, APersonMakesSavesKeepsSearchesAndRenamesAcrossARestart) {
  startServer();
  startApp();
  auto homeLoaded = [](const Picture& p) { return tab(p) == 0 && p.coloured(30, 310); };
  ASSERT_TRUE(homeLoaded(*lookUntil("01-home", homeLoaded))) << tail(appLog_);

  // A tab switch and back, a card pushed, back: the page still takes a click each time.
  click(kTabX[1], kTabY);
  EXPECT_EQ(tab(*lookUntil("02-search-tab", [](const Picture& p) { return tab(p) == 1; })), 1);
  click(kTabX[0], kTabY);
  EXPECT_EQ(tab(*lookUntil("03-home-again", [](const Picture& p) { return tab(p) == 0; })), 0);
  // The template page: its preview, and its first field.
  auto templateShown = [](const Picture& p) {
    return tab(p) == -1 && p.coloured(30, 150) && p.at(187, 309).near({255, 255, 255}, 4);
  };
  click(97, 347);
  EXPECT_TRUE(templateShown(*lookUntil("04-card-pushed", templateShown)));
  click(22, 42);
  EXPECT_EQ(tab(*lookUntil("05-back-home", [](const Picture& p) { return tab(p) == 0; })), 0);

  // The first picture: template 1, pushed by a click on the page shown again.
  click(97, 347);
  ASSERT_TRUE(templateShown(*lookUntil("06-template", templateShown)));
  typeInto(187, 309, 287, "Road one", "06-typed");
  click(187, 419);
  // The picture shown where the template page has its second field.
  auto madeShown = [](const Picture& p) { return tab(p) == -1 && p.coloured(187, 330) && p.coloured(100, 300); };
  ASSERT_TRUE(madeShown(*lookUntil("07-made-one", madeShown))) << tail(appLog_);
  ASSERT_EQ(pictures().size(), 1u);
  const std::string first = *pictures().begin();
  click(187, 437);  // 保存到相册
  ASSERT_TRUE(alertShown(*lookUntil("08-saved-one", alertShown)));
  ASSERT_EQ(album().size(), 1u);
  // A photo in the person's album has the usual mode of a desktop photo's file.
  EXPECT_EQ(fs::status(album().front()).permissions() & fs::perms::mask, fs::perms(0644));
  {
    const auto p = look("08-saved-one");
    click(187, alertBottom(*p) - 22);  // 确定
  }
  ASSERT_TRUE(madeShown(*lookUntil("09-alert-closed", madeShown)));

  // A favourite: the heart on the home page's first card, then the favourites tab lists it.
  click(22, 42);
  ASSERT_TRUE(templateShown(*lookUntil("09-template", templateShown)));
  click(22, 42);
  ASSERT_EQ(tab(*lookUntil("09-home", [](const Picture& p) { return tab(p) == 0; })), 0);
  click(165, 315);
  ASSERT_TRUE(testkit::eventually([&] { return readFile(serverLog_).find("favourite 1") != std::string::npos; }, 60s));
  auto marked = lookUntil("10-kept", [](const Picture& p) { return p.at(158, 316).near({0xff, 0x5a, 0x5f}, 40); });
  EXPECT_TRUE(marked->at(158, 316).near({0xff, 0x5a, 0x5f}, 40)) << "the heart is not marked";
  click(kTabX[2], kTabY);
  auto favourites = lookUntil("11-favourites", [](const Picture& p) { return tab(p) == 2 && p.coloured(30, 140); });
  EXPECT_EQ(tiles(*favourites, 30, 90, 600).size(), 1u);

  // A search typed on the search tab finds a template.
  click(kTabX[1], kTabY);
  auto searchShown = [](const Picture& p) { return tab(p) == 1 && p.at(120, 94).near({255, 255, 255}, 4); };
  ASSERT_TRUE(searchShown(*lookUntil("12-search", searchShown)));
  typeInto(120, 94, 73, "加班", "12-typed");
  key("Return");
  // The results page pushed: on the search tab the field's focus ring would count as a tile.
  auto resultsShown = [](const Picture& p) { return tab(p) == -1 && p.coloured(30, 150); };
  auto found = lookUntil("13-found", resultsShown);
  ASSERT_TRUE(resultsShown(*found));
  EXPECT_EQ(tiles(*found, 30, 90, 600).size(), 1u);
  click(22, 42);
  ASSERT_EQ(tab(*lookUntil("14-search-again", [](const Picture& p) { return tab(p) == 1; })), 1);

  // A search typed in the navigation bar's field joins the history as well: the field has the
  // typing as soon as the search page opens, and Return searches.
  click(302, 42);
  // The search page loaded: its own box and its red 搜索 button.
  auto searchPage = [](const Picture& p) {
    return tab(p) == -1 && p.at(250, 94).near({255, 255, 255}, 4) && p.at(333, 94).near({0xff, 0x5a, 0x5f}, 30);
  };
  auto typingThere = [&](const Picture& p) { return searchPage(p) && navFieldCaret(p); };
  ASSERT_TRUE(typingThere(*lookUntil("14-search-page", typingThere)));
  type("road");
  key("Return");
  auto resultPage = [](const Picture& p) { return tab(p) == -1 && p.at(250, 94).near({0xf6, 0xf6, 0xf8}, 6); };
  ASSERT_TRUE(resultPage(*lookUntil("14-nav-found", resultPage)));
  click(22, 42);
  auto twoSearches = [&](const Picture& p) { return searchPage(p) && historyChips(p) == 2; };
  EXPECT_EQ(historyChips(*lookUntil("14-history", twoSearches)), 2);
  click(22, 42);
  ASSERT_EQ(tab(*lookUntil("14-search-tab", [](const Picture& p) { return tab(p) == 1; })), 1);
  EXPECT_EQ(historyChips(*lookUntil("14-search-tab-history", [](const Picture& p) { return historyChips(p) == 2; })),
            2);

  // Each chip opens its own list: as many rows as the catalogue has in that category, and no
  // two lists alike.
  click(kTabX[0], kTabY);
  ASSERT_EQ(tab(*lookUntil("15-home", [](const Picture& p) { return tab(p) == 0; })), 0);
  std::vector<std::vector<Picture::Rgb>> lists;
  for (int i = 0; i < 6; ++i) {
    click(kChipX[i], kChipY);
    auto list = lookUntil(std::string("16-list-") + std::to_string(i), [](const Picture& p) {
      return tab(p) == -1 && p.coloured(30, 139) && p.at(370, 620).near({0xf6, 0xf6, 0xf8}, 4);
    });
    lists.push_back(tiles(*list, 30, 100, 660));
    EXPECT_EQ(lists.back().size(), i < 2 ? 6u : 3u) << kChips[i];
    click(22, 42);
    ASSERT_EQ(tab(*lookUntil("17-home", [](const Picture& p) { return tab(p) == 0; })), 0);
  }
  for (std::size_t a = 0; a < lists.size(); ++a) {
    for (std::size_t b = a + 1; b < lists.size(); ++b) {
      bool same = lists[a].size() == lists[b].size();
      for (std::size_t k = 0; same && k < lists[a].size(); ++k) same = lists[a][k].near(lists[b][k], 4);
      EXPECT_FALSE(same) << kChips[a] << " and " << kChips[b] << " list the same templates";
    }
  }

  // The name, edited on the profile tab.
  click(kTabX[3], kTabY);
  auto profileShown = [](const Picture& p) { return tab(p) == 3 && p.coloured(300, 100); };
  auto before = lookUntil("18-profile", profileShown);
  ASSERT_TRUE(profileShown(*before));
  click(110, 112);
  ASSERT_TRUE(focusRing(*lookUntil("19-name-editor", [](const Picture& p) { return focusRing(p, 101); }), 101));
  key("ctrl+a");
  type("Kiwi Road");
  key("Return");
  ASSERT_TRUE(
      testkit::eventually([&] { return readFile(serverLog_).find("name \"Kiwi Road\"") != std::string::npos; }, 60s))
      << readFile(serverLog_);
  lookUntil("19-renamed", [](const Picture& p) { return !focusRing(p, 101); });

  // The update offer opens the store address in the desktop's browser.
  click(187, 386);  // 检查更新
  auto offer = lookUntil("20-update", alertShown);
  ASSERT_TRUE(alertShown(*offer));
  click(187 - 67, alertBottom(*offer) - 22);  // 前往AppStore
  EXPECT_TRUE(testkit::eventually([&] { return readFile(opened_) == "http://127.0.0.1:8710/download\n"; }, 60s))
      << readFile(opened_);

  // The photo picker opened and closed; the page still takes the next click, which opens it
  // again, and the picture picked there goes up as a contribution with what was typed.
  click(187, 213);  // 我要投稿
  ASSERT_TRUE(contributeShown(*lookUntil("21-contribute", contributeShown)));
  click(187, 176);
  auto picker = lookUntil("22-picker", pickerShown);
  ASSERT_TRUE(pickerShown(*picker));
  // Its bar in the application's language: "照片" and "取消", narrower than "Photos" (63 points
  // wide) and "Cancel" (from x 307).
  const auto title =
      inkColumns(*picker, 100, 280, 30, 54, [](const Picture::Rgb& c) { return c.r < 100 && c.g < 100; });
  const auto cancel =
      inkColumns(*picker, 250, 374, 30, 54, [](const Picture::Rgb& c) { return c.b > c.r + 60 && c.b > 180; });
  EXPECT_GT(title.first, 0);
  EXPECT_LT(title.second - title.first, 45) << "the title is not 照片";
  EXPECT_GT(cancel.first, 320) << "the button is not 取消";
  click(349, 42);  // 取消
  ASSERT_EQ(tab(*lookUntil("23-picker-closed", [](const Picture& p) { return tab(p) == -1; })), -1);
  click(187, 176);
  ASSERT_TRUE(pickerShown(*lookUntil("24-picker-again", pickerShown)));
  click(46, 110);  // the album's first photo
  ASSERT_TRUE(lookUntil("25-picked", [](const Picture& p) {
                return tab(p) == -1 && p.coloured(187, 176);
              })->coloured(187, 176));
  typeInto(187, 309, 287, "Road card", "25-typed");
  click(187, 418);  // 提交投稿
  EXPECT_TRUE(testkit::eventually(
      [&] { return readFile(serverLog_).find("contribution \"Road card\"") != std::string::npos; }, 60s))
      << readFile(serverLog_);
  auto thanked = lookUntil("26-contributed", alertShown);
  ASSERT_TRUE(alertShown(*thanked));
  click(187, alertBottom(*thanked) - 22);
  EXPECT_FALSE(lookUntil("27-form-cleared", [](const Picture& p) { return !alertShown(p) && !p.coloured(187, 176); })
                   ->coloured(187, 176))
      << "the form kept the photo";

  // A last search from the navigation bar, and the application ended as soon as its results
  // show: the word is kept all the same.
  click(22, 42);
  ASSERT_EQ(tab(*lookUntil("27-profile", [](const Picture& p) { return tab(p) == 3; })), 3);
  click(302, 42);
  ASSERT_TRUE(typingThere(*lookUntil("27-search-page", typingThere)));
  type("night");
  key("Return");
  ASSERT_TRUE(resultPage(*lookUntil("27-nav-found", resultPage)));

  // Both restarted: the same server, and a second picture (another template) saved.
  restart();
  ASSERT_TRUE(homeLoaded(*lookUntil("28-home-restarted", homeLoaded))) << tail(appLog_);
  // The search history is still there, the last word included.
  click(kTabX[1], kTabY);
  auto historyKept = [](const Picture& p) { return tab(p) == 1 && historyChips(p) == 3; };
  EXPECT_TRUE(historyKept(*lookUntil("28-history-restarted", historyKept)));
  click(kTabX[0], kTabY);
  ASSERT_TRUE(homeLoaded(*lookUntil("28-home-again", homeLoaded)));
  click(277, 347);
  ASSERT_TRUE(templateShown(*lookUntil("29-template-two", templateShown)));
  typeInto(187, 309, 287, "Road two", "29-typed");
  click(187, 419);
  ASSERT_TRUE(madeShown(*lookUntil("30-made-two", madeShown))) << tail(appLog_);
  ASSERT_EQ(pictures().size(), 2u);
  std::string second;
  for (const auto& p : pictures())
    if (p != first) second = p;
  click(187, 437);
  ASSERT_TRUE(alertShown(*lookUntil("31-saved-two", alertShown)));
  ASSERT_EQ(album().size(), 2u);
  // The album holds the picture made and shown, not the one made before the restart.
  const std::string saved = album().back();
  EXPECT_LT(difference(saved, second), 8.0);
  EXPECT_GT(difference(saved, first), 20.0);

  // The name reads back from the server after the restart.
  {
    const auto p = look("31-saved-two");
    click(187, alertBottom(*p) - 22);
  }
  ASSERT_TRUE(madeShown(*lookUntil("32-alert-closed", madeShown)));
  click(22, 42);
  ASSERT_TRUE(templateShown(*lookUntil("32-template", templateShown)));
  click(22, 42);
  ASSERT_EQ(tab(*lookUntil("32-home", [](const Picture& p) { return tab(p) == 0; })), 0);
  click(kTabX[3], kTabY);
  const Picture renamed(kept("19-renamed"));
  // The name is read back from the server after the page shows: looked for until it is there.
  auto showsRenamed = [&](const Picture& p) {
    for (int y = 102; y < 122; ++y)
      for (int x = 92; x < 200; ++x)
        if (!p.at(x, y).near(renamed.at(x, y), 30)) return false;
    return true;
  };
  auto after = lookUntil("33-profile-restarted", [&](const Picture& p) { return profileShown(p) && showsRenamed(p); });
  bool sameName = true, changed = false;
  for (int y = 102; y < 122; ++y) {
    for (int x = 92; x < 200; ++x) {
      sameName = sameName && after->at(x, y).near(renamed.at(x, y), 30);
      changed = changed || !before->at(x, y).near(after->at(x, y), 30);
    }
  }
  EXPECT_TRUE(changed) << "the profile still shows the old name";
  EXPECT_TRUE(sameName) << "the profile shows another name than the one edited";
}

// One application per device, and peers that are really there: a second launch on the device
// is refused before it touches anything of the first's; Kite, stopped, is still offered, and a
// share to it starts it and is answered; once its program is gone the window says that neither
// messenger is installed.
TEST_F(AppRoad, ASecondLaunchIsRefusedAndAStoppedKiteIsStartedByAShare) {
  startServer();
  // Kite as scripts/run.sh starts it, from a copy of its program that the test can take away.
  const std::string kite = scratch_.path() + "/kite_peer", kiteLog = scratch_.path() + "/kite_peer.log";
  fs::copy_file(KITE_PEER_EXECUTABLE, kite);
  auto kitePeer = std::make_unique<Child>(std::vector<std::string>{kite, "--log", kiteLog},
                                          std::map<std::string, std::string>{{"DEVICE_ROOT", device_}}, kiteLog);
  ASSERT_TRUE(testkit::eventually([&] { return readFile(kiteLog).find("Kite is installed") != std::string::npos; }))
      << readFile(kiteLog);
  startApp();
  auto homeLoaded = [](const Picture& p) { return tab(p) == 0 && p.coloured(30, 310); };
  ASSERT_TRUE(homeLoaded(*lookUntil("k01-home", homeLoaded))) << tail(appLog_);

  const std::string shot = readFile(screenshot_);
  const std::string secondLog = scratch_.path() + "/second.log";
  Child second({APP_EXECUTABLE, "--screenshot", screenshot_, "--screenshot-delay", "0"},
               {{"DISPLAY", display_->name()}, {"DEVICE_ROOT", device_}, {"APP_BUNDLE", APP_BUNDLE_DIR}}, secondLog);
  EXPECT_EQ(second.wait(), 1) << readFile(secondLog);
  EXPECT_EQ(readFile(secondLog), "app: the application already runs on the device " + device_ + ", as process " +
                                     std::to_string(app_->pid()) +
                                     "; end it first, or give this one another device (DEVICE_ROOT)\n");
  EXPECT_EQ(readFile(screenshot_), shot) << "the second launch wrote a screenshot";
  // scripts/run.sh on the same device says the same before it builds or starts anything: its
  // one line is all it prints.
  const std::string script = scratch_.path() + "/run.log";
  EXPECT_EQ(Child({"bash", APP_SOURCE_DIR "/scripts/run.sh"}, {{"DEVICE_ROOT", device_}}, script).wait(), 1);
  EXPECT_EQ(readFile(script), "run: the application already runs on the device " + device_ + ", as process " +
                                  std::to_string(app_->pid()) + "; end it first (kill " + std::to_string(app_->pid()) +
                                  "), or run this one on another device (DEVICE_ROOT=<folder> scripts/run.sh)\n");
  ASSERT_TRUE(homeLoaded(*lookUntil("k02-first-still-runs", homeLoaded))) << tail(appLog_);

  // Kite stopped: the share button still offers it, and sharing to it starts it.
  const pid_t first = kitePeer->pid();
  EXPECT_EQ(kitePeer->stop(SIGKILL), 128 + SIGKILL);
  const std::size_t shared = count(readFile(appLog_), "分享成功！");
  auto panelShown = [](const Picture& p) {
    return p.at(112, 310).near({40, 184, 89}, 30) && p.at(187, 300).near({255, 255, 255}, 4);
  };
  click(345, 42);  // the navigation bar's share button
  ASSERT_TRUE(panelShown(*lookUntil("k03-panel", panelShown)));
  click(125, 325);  // Kite
  EXPECT_TRUE(testkit::eventually([&] {
    return readFile(kiteLog).find("sendreq from kt3d7a0c94b2e1f658, answered 0") != std::string::npos;
  })) << readFile(kiteLog);
  EXPECT_TRUE(testkit::eventually([&] { return count(readFile(appLog_), "分享成功！") > shared; }, 60s))
      << tail(appLog_);
  ASSERT_TRUE(homeLoaded(*lookUntil("k04-shared", homeLoaded)));

  // Its program gone, and Kite stopped again: no messenger is offered.
  fs::remove(kite);
  const pid_t started = std::atoi(readFile(device_ + "/apps/com.kite.messenger.lock").c_str());
  ASSERT_GT(started, 0);
  ASSERT_NE(started, first);
  ::kill(started, SIGTERM);
  ASSERT_TRUE(testkit::eventually([&] { return !fs::exists("/proc/" + std::to_string(started)); }, 60s));
  click(345, 42);
  auto refused = lookUntil("k05-not-installed", alertShown);
  ASSERT_TRUE(alertShown(*refused));
  click(187, alertBottom(*refused) - 22);  // 确定
  ASSERT_TRUE(homeLoaded(*lookUntil("k06-home", homeLoaded)));
}

// The keyboard where a person tries it: an alert shown over a page answers Return and Escape,
// and a key pressed then reaches nothing it covers (Return once pressed the page's focused
// button again behind it, and the alert came back as soon as it was closed); Escape closes the
// enlarged picture, the share panel and the photo picker.
TEST_F(AppRoad, TheKeyboardAnswersAlertsAndClosesWhatCoversThePage) {
  startServer();
  // Kite installed, so that the share panel is offered.
  const std::string kiteLog = scratch_.path() + "/kite_peer.log";
  Child kite({KITE_PEER_EXECUTABLE, "--log", kiteLog}, {{"DEVICE_ROOT", device_}}, kiteLog);
  ASSERT_TRUE(testkit::eventually([&] { return readFile(kiteLog).find("Kite is installed") != std::string::npos; }))
      << readFile(kiteLog);
  startApp();
  auto homeLoaded = [](const Picture& p) { return tab(p) == 0 && p.coloured(30, 310); };
  ASSERT_TRUE(homeLoaded(*lookUntil("a01-home", homeLoaded))) << tail(appLog_);
  auto templateShown = [](const Picture& p) {
    return tab(p) == -1 && p.coloured(30, 150) && p.at(187, 309).near({255, 255, 255}, 4);
  };
  click(97, 347);
  ASSERT_TRUE(templateShown(*lookUntil("a02-template", templateShown)));
  for (const char* answer : {"Return", "Escape"}) {
    const std::string name = std::string("a03-") + answer;
    click(187, 419);  // 生成图片, with nothing written: "请先写上第一行文字"
    ASSERT_TRUE(alertShown(*lookUntil(name + "-alert", alertShown))) << answer;
    key(answer);
    EXPECT_TRUE(templateShown(*lookUntil(name + "-closed", templateShown))) << answer << " left the alert open";
    EXPECT_FALSE(alertShown(*look(name + "-still-closed"))) << answer << " pressed the button behind the alert";
  }
  // The page takes the typing again, and makes the picture. Escape in the field leaves the
  // field, not the page: what was typed stays, to be made.
  typeInto(187, 309, 287, "Keys", "a04-typed");
  key("Escape");
  auto fieldLeft =
      lookUntil("a04-field-left", [&](const Picture& p) { return templateShown(p) && !focusRing(p, 287); });
  ASSERT_TRUE(templateShown(*fieldLeft)) << "Escape in the page's field left the page";
  EXPECT_FALSE(focusRing(*fieldLeft, 287)) << "Escape left the field with the keys";
  click(187, 419);
  auto madeShown = [](const Picture& p) { return tab(p) == -1 && p.coloured(187, 330) && p.coloured(100, 300); };
  ASSERT_TRUE(madeShown(*lookUntil("a05-made", madeShown))) << tail(appLog_);

  // Escape closes what covers the page, as a tap on its way out does: the picture enlarged, the
  // share panel, the photo picker.
  auto viewerShown = [](const Picture& p) { return p.at(187, 40).near({0, 0, 0}, 4) && p.coloured(187, 330); };
  click(187, 220);
  ASSERT_TRUE(viewerShown(*lookUntil("a06-viewer", viewerShown)));
  key("Escape");
  EXPECT_TRUE(madeShown(*lookUntil("a07-viewer-closed", madeShown)));
  auto panelShown = [](const Picture& p) {
    return p.at(112, 310).near({40, 184, 89}, 30) && p.at(187, 300).near({255, 255, 255}, 4);
  };
  click(187, 493);  // 分享给好友
  ASSERT_TRUE(panelShown(*lookUntil("a08-panel", panelShown)));
  key("Escape");
  EXPECT_TRUE(madeShown(*lookUntil("a09-panel-closed", madeShown)));
  // Alt+Left and Escape on a pushed page do what its back arrow does.
  key("alt+Left");
  ASSERT_TRUE(templateShown(*lookUntil("a10-template", templateShown)));
  key("Escape");
  ASSERT_TRUE(homeLoaded(*lookUntil("a10-home", homeLoaded)));
  key("Escape");  // the tab's first page has no way back: it stays
  EXPECT_TRUE(homeLoaded(*look("a10-home-stays")));
  click(kTabX[3], kTabY);
  auto profileShown = [](const Picture& p) { return tab(p) == 3 && p.coloured(300, 100); };
  ASSERT_TRUE(profileShown(*lookUntil("a11-profile", profileShown)));
  click(187, 213);  // 我要投稿
  ASSERT_TRUE(contributeShown(*lookUntil("a12-contribute", contributeShown)));
  click(187, 176);
  ASSERT_TRUE(pickerShown(*lookUntil("a13-picker", pickerShown)));
  key("Escape");
  EXPECT_TRUE(contributeShown(*lookUntil("a14-picker-closed", contributeShown)));
}

// Where the earlier walks did not go: a tap on the selected tab of a page scrolled with the
// wheel, double clicks on what opens or closes a page or an alert, and a contribution sent
// while the content server is away.
TEST_F(AppRoad, DoubleClicksOpenAndCloseOnePageAndAFailedUploadKeepsTheForm) {
  // A photo in the album for the contribution.
  {
    fs::create_directories(device_ + "/DCIM");
    GdkPixbuf* photo = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 120, 90);
    gdk_pixbuf_fill(photo, 0x3f7fdfff);
    ASSERT_TRUE(gdk_pixbuf_save(photo, (device_ + "/DCIM/IMG_0001.JPG").c_str(), "jpeg", nullptr, nullptr));
    g_object_unref(photo);
  }
  startServer();
  startApp();
  auto homeLoaded = [](const Picture& p) { return tab(p) == 0 && p.coloured(30, 310); };
  const auto top = lookUntil("d01-home", resting(homeLoaded));
  ASSERT_TRUE(homeLoaded(*top)) << tail(appLog_);

  // Scrolled down with the wheel, the home page goes back to its top (the chips and the cards
  // where they were at first; the banner above them turns) when its tab is tapped again.
  // The window's first columns are left out: an animated scroll can leave a dot of its
  // frames there (a repaint fault of its own, not where the page stands).
  auto offTop = [&](const Picture& p) -> std::optional<std::pair<int, int>> {
    for (int y = 212; y < 600; y += 4)
      for (int x = 4; x < 360; x += 4)
        if (!p.at(x, y).near(top->at(x, y), 16)) return std::pair{x, y};
    return std::nullopt;
  };
  auto atTop = [&](const Picture& p) { return tab(p) == 0 && !offTop(p); };
  // The wheel's scroll is let come to rest first, as a person sees it stop, so that the tap is
  // the last thing the page was asked to do.
  xdotool({"mousemove", "187", "400", "click", "--repeat", "10", "--delay", "30", "5"});
  ASSERT_FALSE(atTop(*lookUntil("d02-scrolled", resting([&](const Picture& p) { return tab(p) == 0 && !atTop(p); }))));
  click(kTabX[0], kTabY);
  const auto again = lookUntil("d03-tab-again", atTop, 30s);
  if (const auto off = offTop(*again); tab(*again) != 0 || off) {
    ADD_FAILURE() << "the page stayed where the wheel left it: tab " << tab(*again) << ", first change at ("
                  << (off ? off->first : -1) << ", " << (off ? off->second : -1) << ")\n"
                  << tail(appLog_);
  }

  // A double click on a card opens one template page: back leads home.
  auto templateShown = [](const Picture& p) {
    return tab(p) == -1 && p.coloured(30, 150) && p.at(187, 309).near({255, 255, 255}, 4);
  };
  xdotool({"mousemove", "97", "347", "click", "--repeat", "2", "--delay", "80", "1"});
  ASSERT_TRUE(templateShown(*lookUntil("d04-card-double", templateShown)));
  click(22, 42);
  if (tab(*lookUntil(
          "d05-back-home", [](const Picture& p) { return tab(p) == 0; }, 30s)) != 0) {
    ADD_FAILURE() << "a second template page was left under the first";
    click(22, 42);
  }
  ASSERT_EQ(tab(*lookUntil("d05-home", [](const Picture& p) { return tab(p) == 0; })), 0);

  // A double click on back closes one page: from a template opened from a list, the list.
  auto listShown = [](const Picture& p) {
    return tab(p) == -1 && p.coloured(30, 139) && p.at(370, 620).near({0xf6, 0xf6, 0xf8}, 4);
  };
  click(347, 276);  // 更多 ›
  ASSERT_TRUE(listShown(*lookUntil("d06-list", listShown)));
  click(187, 140);
  ASSERT_TRUE(templateShown(*lookUntil("d07-template", templateShown)));
  xdotool({"mousemove", "22", "42", "click", "--repeat", "2", "--delay", "80", "1"});
  EXPECT_TRUE(listShown(*lookUntil("d08-back-double", listShown, 30s))) << "the list was closed as well";
  click(22, 42);
  ASSERT_EQ(tab(*lookUntil("d09-home", [](const Picture& p) { return tab(p) == 0; })), 0);

  // A contribution while the content server is stopped: the form stays as it was.
  click(kTabX[3], kTabY);
  auto profileShown = [](const Picture& p) { return tab(p) == 3 && p.coloured(300, 100); };
  ASSERT_TRUE(profileShown(*lookUntil("d10-profile", profileShown)));

  // A double click on 检查更新: the second click lands where the offer's buttons come up, and
  // leaves the offer to be read (it once took 前往AppStore for the person). Escape then
  // dismisses it: 稍后, not the store (the offer's cancel-style button).
  xdotool({"mousemove", "187", "380", "click", "--repeat", "2", "--delay", "200", "1"});
  auto offer = lookUntil("d10-update-offer", alertShown, 30s);
  EXPECT_EQ(readFile(opened_), "") << "the double click opened the store";
  if (alertShown(*offer))
    key("Escape");
  else
    ADD_FAILURE() << "the offer was answered before it was read";
  ASSERT_TRUE(profileShown(*lookUntil("d10-profile-again", profileShown)));
  EXPECT_EQ(readFile(opened_), "") << "Escape opened the store";
  click(187, 213);  // 我要投稿
  ASSERT_TRUE(contributeShown(*lookUntil("d11-contribute", contributeShown)));
  click(187, 176);
  ASSERT_TRUE(pickerShown(*lookUntil("d12-picker", pickerShown)));
  click(46, 110);  // the album's photo
  ASSERT_TRUE(lookUntil("d13-picked", [](const Picture& p) {
                return tab(p) == -1 && p.coloured(187, 176);
              })->coloured(187, 176));
  typeInto(187, 309, 287, "Offline card", "d13-typed");
  ASSERT_EQ(server_->stop(SIGTERM), 0);
  auto errorsLogged = [&] {
    const std::string log = readFile(appLog_);
    std::size_t n = 0;
    for (auto at = log.find("Error: "); at != std::string::npos; at = log.find("Error: ", at + 1)) ++n;
    return n;
  };
  const std::size_t errorsBefore = errorsLogged();
  click(187, 418);  // 提交投稿
  EXPECT_TRUE(testkit::eventually([&] { return readFile(appLog_).find("a=contribute") != std::string::npos; }, 60s))
      << tail(appLog_);
  // A failed upload only hides the HUD (a success says the server's message and clears the
  // form); the form keeps what was typed and picked, to be sent again.
  EXPECT_TRUE(testkit::eventually([&] { return errorsLogged() > errorsBefore; }, 60s)) << tail(appLog_);
  EXPECT_TRUE(lookUntil("d15-kept", [](const Picture& p) {
                return !alertShown(p) && p.coloured(187, 176);
              })->coloured(187, 176));
}

// What a person is told, and keys typed at once: the navigation bar's search field takes
// the word typed as soon as the search page opens (the keys typed while it slid in were
// lost); a new name sent while the content server is away stays in the editor, the window
// says so, and the same name is saved once the server is back.
TEST_F(AppRoad, EarlyKeysReachTheSearchAndANameNotSavedStaysInTheEditor) {
  startServer();
  startApp();
  auto homeLoaded = [](const Picture& p) { return tab(p) == 0 && p.coloured(30, 310); };
  ASSERT_TRUE(homeLoaded(*lookUntil("e01-home", homeLoaded))) << tail(appLog_);

  // The dark ink of the word in the navigation bar's field: its first and last column.
  auto word = [](const Picture& p) {
    return inkColumns(p, 46, 320, 30, 54, [](const Picture::Rgb& c) { return c.r < 110 && c.g < 110 && c.b < 110; });
  };
  auto searchPage = [](const Picture& p) {
    return tab(p) == -1 && p.at(250, 94).near({255, 255, 255}, 4) && p.at(333, 94).near({0xff, 0x5a, 0x5f}, 30);
  };
  click(302, 42);
  type("abc");  // at once, while the search page slides in
  auto typed = lookUntil("e02-typed-at-once", [&](const Picture& p) { return searchPage(p) && navFieldCaret(p); });
  ASSERT_TRUE(searchPage(*typed));
  const auto early = word(*typed);
  // The same word typed again once the page stands: as wide as the one typed at once.
  for (int i = 0; i < 6; ++i) key("BackSpace");
  ASSERT_EQ(word(*lookUntil("e03-emptied", [&](const Picture& p) { return word(p).first < 0; })).first, -1);
  type("abc");
  const auto late = word(*lookUntil("e04-typed-again", [&](const Picture& p) { return word(p).first >= 0; }));
  ASSERT_GE(late.first, 0);
  EXPECT_EQ(early, late) << "the keys typed as the field showed did not all arrive";
  // Escape leaves the field, the word staying; a second one goes back, as the arrow does.
  key("Escape");
  auto left = lookUntil("e05-field-left", [&](const Picture& p) { return searchPage(p) && !navFieldCaret(p); });
  EXPECT_FALSE(navFieldCaret(*left)) << "Escape left the caret in the field";
  EXPECT_EQ(word(*left), late);
  key("Escape");
  ASSERT_TRUE(homeLoaded(*lookUntil("e05-home", homeLoaded)));

  // The name, edited while the content server is stopped; Escape first cancels an edit.
  click(kTabX[3], kTabY);
  auto profileShown = [](const Picture& p) { return tab(p) == 3 && p.coloured(300, 100); };
  const auto before = lookUntil("e06-profile", profileShown);
  ASSERT_TRUE(profileShown(*before));
  click(110, 112);
  ASSERT_TRUE(focusRing(*lookUntil("e06-name-editor", [](const Picture& p) { return focusRing(p, 101); }), 101));
  key("Escape");
  EXPECT_FALSE(focusRing(*lookUntil("e06-name-cancelled", [](const Picture& p) { return !focusRing(p, 101); }), 101))
      << "Escape left the name editor open";
  click(110, 112);
  ASSERT_TRUE(focusRing(*lookUntil("e07-name-editor", [](const Picture& p) { return focusRing(p, 101); }), 101));
  key("ctrl+a");
  type("Lost Name");
  const auto editing = look("e07-name-typed");
  ASSERT_EQ(server_->stop(SIGTERM), 0);
  key("Return");
  auto told = lookUntil("e08-not-saved", alertShown);
  ASSERT_TRUE(alertShown(*told)) << "nothing said the name was not saved";
  key("Return");  // 确定
  // The editor is still there with the name typed, where the saved name would show.
  auto editorKept = [&](const Picture& p) {
    if (tab(p) != 3 || alertShown(p)) return false;
    int same = 0, total = 0;
    for (int y = 92; y < 132; y += 2)
      for (int x = 20; x < 355; x += 3, ++total) same += p.at(x, y).near(editing->at(x, y), 24);
    return same * 10 > total * 9;
  };
  EXPECT_TRUE(editorKept(*lookUntil("e09-editor-kept", editorKept))) << "the editor closed on a name not saved";

  // The server back, the same name saved from the editor: it shows as the name.
  startServer();
  click(110, 112);
  key("Return");
  ASSERT_TRUE(
      testkit::eventually([&] { return readFile(serverLog_).find("name \"Lost Name\"") != std::string::npos; }, 60s))
      << readFile(serverLog_);
  EXPECT_FALSE(editorKept(*lookUntil("e10-saved", [&](const Picture& p) { return profileShown(p) && !editorKept(p); })))
      << "the editor stayed after the name was saved";
}

}  // namespace
