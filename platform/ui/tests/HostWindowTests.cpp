#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "RgbTestSupport.h"
#include "dispatch/Queue.h"
#include "ns/RunLoop.h"
#include "ns/Timer.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/TempDevice.h"
#include "testkit/input/PointerInput.h"
#include "ui/Animation.h"
#include "ui/HostWindow.h"
#include "ui/Screen.h"
#include "ui/TextField.h"
#include "ui/View.h"
#include "ui/Window.h"

namespace {

using ui::Color;
using ui::Rect;
using ui::View;

Rgb pixel(const cg::ImageRef& image, int x, int y) {
  const std::size_t bytes = image->bitsPerPixel() / 8;
  const std::uint8_t* p = image->bytes() + static_cast<std::size_t>(y) * image->bytesPerRow() + x * bytes;
  return Rgb{p[0], p[1], p[2]};
}

// Logs the touches that reach it, in its own coordinates.
class TouchLog : public View {
public:
  using View::View;
  std::vector<std::string> log;
  void touchesBegan(const ui::TouchSet& t, const ui::Event*) override { note("began", t); }
  void touchesMoved(const ui::TouchSet& t, const ui::Event*) override { note("moved", t); }
  void touchesEnded(const ui::TouchSet& t, const ui::Event*) override { note("ended", t); }

private:
  void note(const char* what, const ui::TouchSet& t) {
    const auto p = t.front()->locationInView(this);
    log.push_back(std::string(what) + " " + std::to_string(static_cast<int>(p.x)) + "," +
                  std::to_string(static_cast<int>(p.y)));
  }
};

// The real window needs a display: the test script runs these under a virtual one.
class HostWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    host_ = ui::HostWindow::open();
    if (!host_) GTEST_SKIP() << "no display";
  }
  void TearDown() override {
    for (const auto& w : ui::Window::visibleWindows()) w->setHidden(true);
    if (host_) host_->close();
  }
  // A press and release of the first button at a point of `widget`, as the display server
  // gives them (the pointer moves there first).
  static void click(GtkWidget* widget, int x, int y) {
    GdkWindow* gw = gtk_widget_get_window(widget);
    ASSERT_NE(gw, nullptr);
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gw, &ox, &oy);
    if (!gtk_widget_get_has_window(widget)) ox += a.x, oy += a.y;
    uitest::clickAtScreenPoint(ox + x, oy + y);
  }
  GtkWidget* drawingArea() { return gtk_bin_get_child(GTK_BIN(host_->gtkWindow())); }

  testkit::TempDevice device_;
  ui::HostWindow* host_ = nullptr;
};

TEST_F(HostWindowTest, ShowsTheTreeAndAClickReachesTheViewUnderIt) {
  auto window = ui::Window::create();
  window->setBackgroundColor(Color::whiteColor());
  auto red = std::make_shared<View>(Rect(20, 20, 100, 100));
  red->setBackgroundColor(Color::redColor());
  red->layer()->setCornerRadius(20);
  auto target = std::make_shared<TouchLog>(Rect(150, 300, 100, 100));
  target->setBackgroundColor(Color::blueColor());
  window->addSubview(red);
  window->addSubview(target);
  window->makeKeyAndVisible();
  EXPECT_TRUE(host_->flush());  // a frame was drawn for it

  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(host_->gtkWindow()), &w, &h);
  EXPECT_EQ(w, 375);  // the device screen in points
  EXPECT_EQ(h, 667);
  auto shot = host_->screenshot();
  ASSERT_TRUE(shot);
  EXPECT_EQ(pixel(shot, 70, 70), (Rgb{255, 0, 0}));
  EXPECT_EQ(pixel(shot, 22, 22), (Rgb{255, 255, 255}));  // outside the rounded corner
  EXPECT_EQ(pixel(shot, 200, 350), (Rgb{0, 0, 255}));
  EXPECT_EQ(pixel(shot, 5, 600), (Rgb{255, 255, 255}));

  click(drawingArea(), 200, 350);
  EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return target->log.size() >= 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(target->log, (std::vector<std::string>{"began 50,50", "ended 50,50"}));

  // A change of the model shows on a later frame.
  const auto frames = host_->framesDrawn();
  red->setBackgroundColor(Color::greenColor());
  EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return host_->framesDrawn() > frames; }, std::chrono::seconds(20)));
  ASSERT_TRUE(host_->flush()) << "no frame reached the display";
  EXPECT_EQ(pixel(host_->screenshot(), 70, 70), (Rgb{0, 255, 0}));

  if (const char* dir = std::getenv("UI_SCREENSHOT_DIR"))
    EXPECT_TRUE(host_->writeScreenshotPNG(std::string(dir) + "/window.png"));
}

// A heavy screen on a slow machine: every paint takes longer than a frame while an endless
// animation asks for the next one. The application's own work must still get its turns.
TEST_F(HostWindowTest, WorkStillRunsWhilePaintingIsSlowerThanTheFrameRate) {
  auto window = ui::Window::create();
  window->setBackgroundColor(Color::whiteColor());
  auto pulse = std::make_shared<View>(Rect(20, 20, 100, 100));
  pulse->setBackgroundColor(Color::redColor());
  window->addSubview(pulse);
  window->makeKeyAndVisible();
  ASSERT_TRUE(host_->flush());

  const gulong slow = g_signal_connect(host_->gtkWindow(), "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) {
                                         g_usleep(40 * 1000);
                                         return FALSE;
                                       }),
                                       nullptr);
  auto fade = ui::BasicAnimation::animationWithKeyPath("opacity");
  fade->setFromValue(1.0);
  fade->setToValue(0.2);
  fade->setDuration(0.5);
  fade->setRepeatCount(HUGE_VAL);
  pulse->layer()->addAnimation(fade, "pulse");
  const auto start = host_->framesDrawn();
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return host_->framesDrawn() > start + 2; }, std::chrono::seconds(20)));

  bool queued = false, fired = false;
  dispatch::Queue::main().async([&] { queued = true; });
  auto timer = ns::Timer::scheduledTimer(0.01, false, [&](ns::Timer&) { fired = true; });
  EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return queued && fired; }, std::chrono::seconds(20)));
  // Painting goes on meanwhile.
  const auto later = host_->framesDrawn();
  EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return host_->framesDrawn() > later + 2; }, std::chrono::seconds(20)));

  pulse->layer()->removeAllAnimations();
  g_signal_handler_disconnect(host_->gtkWindow(), slow);
}

TEST_F(HostWindowTest, NativeWidgetsFollowTheirViewsUnderTheViewsDrawnOverThem) {
  auto window = ui::Window::create();
  window->setBackgroundColor(Color::whiteColor());
  auto host = std::make_shared<TouchLog>(Rect(20, 100, 200, 100));
  auto badge = std::make_shared<TouchLog>(Rect(150, 10, 40, 40));  // drawn over the native widget
  badge->setBackgroundColor(Color::yellowColor());
  host->addSubview(badge);
  window->addSubview(host);
  window->makeKeyAndVisible();

  // A native widget that paints itself green and counts its presses.
  GtkWidget* native = gtk_event_box_new();
  g_object_ref_sink(native);  // the test's own reference
  gtk_widget_set_app_paintable(native, TRUE);
  g_signal_connect(native, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                     cairo_set_source_rgb(cr, 0, 1, 0);
                     cairo_paint(cr);
                     return FALSE;
                   }),
                   nullptr);
  int presses = 0;
  g_signal_connect(native, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     ++*static_cast<int*>(data);
                     return TRUE;
                   }),
                   &presses);
  host->setNativeWidget(native);
  ASSERT_TRUE(host_->flush()) << "no frame reached the display";
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return gtk_widget_get_mapped(native); }, std::chrono::seconds(20)))
      << "timed out";
  ASSERT_TRUE(host_->flush()) << "no frame reached the display";
  auto shot = host_->screenshot();
  ASSERT_TRUE(shot);
  EXPECT_EQ(pixel(shot, 60, 150), (Rgb{0, 255, 0}));
  EXPECT_EQ(pixel(shot, 190, 130), (Rgb{255, 255, 0}));  // the badge, over the widget
  EXPECT_EQ(pixel(shot, 10, 150), (Rgb{255, 255, 255}));

  click(native, 40, 50);  // on the widget itself: the widget's own input
  EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return presses > 0; }, std::chrono::seconds(20)));
  EXPECT_TRUE(host->log.empty());
  click(native, 170, 30);  // on the badge: a touch of ours, though the widget is below
  EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return badge->log.size() >= 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(badge->log.front(), "began 20,20");
  EXPECT_EQ(presses, 1);

  // The widget follows its view.
  host->setFrame(Rect(20, 300, 200, 100));
  // The display server places the widget's window on its own time: a frame at a time until
  // the picture shows it moved.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    ASSERT_TRUE(host_->flush()) << "no frame reached the display";
    shot = host_->screenshot();
  } while (!(shot && pixel(shot, 60, 350) == Rgb{0, 255, 0}) && std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(shot);
  EXPECT_EQ(pixel(shot, 60, 350), (Rgb{0, 255, 0}));
  EXPECT_EQ(pixel(shot, 60, 150), (Rgb{255, 255, 255}));
  host->setHidden(true);
  ASSERT_TRUE(host_->flush()) << "no frame reached the display";
  EXPECT_FALSE(gtk_widget_get_visible(native));
  host->setNativeWidget(nullptr);
  ASSERT_TRUE(host_->flush()) << "no frame reached the display";
  EXPECT_EQ(gtk_widget_get_parent(native), nullptr);
  g_object_unref(native);
}

// A widget that has nothing to draw yet (a web page before its first frame) shows its view's
// background, not the window under it.
TEST_F(HostWindowTest, ANativeWidgetThatDrawsNothingShowsItsViewsBackground) {
  auto window = ui::Window::create();
  window->setBackgroundColor(Color::whiteColor());
  auto host = std::make_shared<TouchLog>(Rect(20, 100, 200, 100));
  host->setBackgroundColor(Color::blueColor());
  window->addSubview(host);
  window->makeKeyAndVisible();
  GtkWidget* native = gtk_event_box_new();
  g_object_ref_sink(native);
  gtk_widget_set_app_paintable(native, TRUE);
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(native), FALSE);
  host->setNativeWidget(native);
  ASSERT_TRUE(host_->flush()) << "no frame reached the display";
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return gtk_widget_get_mapped(native); }, std::chrono::seconds(20)));
  ASSERT_TRUE(host_->flush()) << "no frame reached the display";
  const auto shot = host_->screenshot();
  ASSERT_TRUE(shot);
  EXPECT_EQ(pixel(shot, 60, 150), (Rgb{0, 0, 255}));
  EXPECT_EQ(pixel(shot, 10, 150), (Rgb{255, 255, 255}));
  host->setNativeWidget(nullptr);
  ASSERT_TRUE(host_->flush()) << "no frame reached the display";
  g_object_unref(native);
}

// What a tab switch, a pushed page coming back or a closed picker does to a page's widget:
// it is hidden and shown, or leaves the tree and comes back (made anew in the window). Its
// clicks still reach it, and what is drawn over it still shows over it. A widget moved past
// the screen's edge (a page sliding away) leaves the window its size.
TEST_F(HostWindowTest, ANativeWidgetShownAgainStillTakesClicksAndNothingGrowsTheWindow) {
  auto window = ui::Window::create();
  window->setBackgroundColor(Color::whiteColor());
  auto host = std::make_shared<TouchLog>(Rect(20, 100, 200, 100));
  auto badge = std::make_shared<TouchLog>(Rect(150, 10, 40, 40));
  badge->setBackgroundColor(Color::yellowColor());
  host->addSubview(badge);
  window->addSubview(host);
  window->makeKeyAndVisible();
  GtkWidget* native = gtk_event_box_new();
  g_object_ref_sink(native);
  gtk_widget_set_app_paintable(native, TRUE);
  g_signal_connect(native, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                     cairo_set_source_rgb(cr, 0, 1, 0);
                     cairo_paint(cr);
                     return FALSE;
                   }),
                   nullptr);
  int presses = 0;
  g_signal_connect(native, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     ++*static_cast<int*>(data);
                     return TRUE;
                   }),
                   &presses);
  host->setNativeWidget(native);
  const auto shown = [&] {
    EXPECT_TRUE(host_->flush()) << "no frame reached the display";
    return ns::RunLoop::main().runUntil([&] { return gtk_widget_get_mapped(native); }, std::chrono::seconds(20));
  };
  ASSERT_TRUE(shown());

  const struct {
    const char* name;
    std::function<void()> away, back;
  } cases[] = {
      {"hidden and shown", [&] { host->setHidden(true); }, [&] { host->setHidden(false); }},
      {"out of the tree and back", [&] { host->removeFromSuperview(); }, [&] { window->addSubview(host); }},
      {"slid past the edge and back", [&] { host->setFrame(Rect(300, 500, 200, 300)); },
       [&] { host->setFrame(Rect(20, 100, 200, 100)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.away();
    ASSERT_TRUE(host_->flush()) << "no frame reached the display";
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(host_->gtkWindow()), &w, &h);
    EXPECT_EQ(w, 375);
    EXPECT_EQ(h, 667);
    c.back();
    ASSERT_TRUE(shown());
    ASSERT_TRUE(host_->flush()) << "no frame reached the display";
    const auto shot = host_->screenshot();
    ASSERT_TRUE(shot);
    EXPECT_EQ(pixel(shot, 60, 150), (Rgb{0, 255, 0}));
    EXPECT_EQ(pixel(shot, 190, 130), (Rgb{255, 255, 0}));  // the badge is still over it
    const int before = presses;
    click(native, 40, 50);
    EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return presses > before; }, std::chrono::seconds(20)));
  }
  EXPECT_TRUE(host->log.empty());
  host->setNativeWidget(nullptr);
  ASSERT_TRUE(host_->flush()) << "no frame reached the display";
  g_object_unref(native);
}

// A page's own field (a native widget) clicked while a field of ours is editing: ours stops,
// and the keys typed next reach the page's field, not ours; and the other way round.
TEST_F(HostWindowTest, TheKeysFollowAClickBetweenOurTextFieldAndANativeOne) {
  auto window = ui::Window::create();
  window->setBackgroundColor(Color::whiteColor());
  auto field = std::make_shared<ui::TextField>(Rect(20, 40, 335, 36));
  field->setBorderStyle(ui::TextBorderStyle::RoundedRect);
  auto page = std::make_shared<View>(Rect(20, 200, 335, 40));
  window->addSubview(field);
  window->addSubview(page);
  window->makeKeyAndVisible();
  GtkWidget* entry = gtk_entry_new();
  g_object_ref_sink(entry);
  page->setNativeWidget(entry);
  ASSERT_TRUE(host_->flush()) << "no frame reached the display";
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return gtk_widget_get_mapped(entry); }, std::chrono::seconds(20)));
  const auto waitFor = [](const std::function<bool()>& done) {
    return ns::RunLoop::main().runUntil(done, std::chrono::seconds(20));
  };

  ASSERT_TRUE(uitest::clickInHostWindow(*host_, 100, 58)) << "no frame reached the display";
  ASSERT_TRUE(waitFor([&] { return field->isFirstResponder(); }));
  uitest::typeText("ours", false);
  ASSERT_TRUE(waitFor([&] { return field->text() == "ours"; }));

  ASSERT_TRUE(uitest::clickInHostWindow(*host_, 100, 220)) << "no frame reached the display";
  ASSERT_TRUE(waitFor([&] { return !field->isFirstResponder() && gtk_widget_has_focus(entry); }));
  EXPECT_FALSE(field->isEditing());
  uitest::typeText("page", false);
  ASSERT_TRUE(waitFor([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "page"; }));
  EXPECT_EQ(field->text(), "ours");

  // And back: our field has the keys, the page's field no longer shows that it has them.
  ASSERT_TRUE(uitest::clickInHostWindow(*host_, 100, 58)) << "no frame reached the display";
  ASSERT_TRUE(waitFor([&] { return field->isFirstResponder() && !gtk_widget_has_focus(entry); }));
  uitest::typeText("s", false);
  ASSERT_TRUE(waitFor([&] { return field->text() == "ourss"; }));
  EXPECT_EQ(std::string(gtk_entry_get_text(GTK_ENTRY(entry))), "page");

  page->setNativeWidget(nullptr);
  ASSERT_TRUE(host_->flush()) << "no frame reached the display";
  g_object_unref(entry);
}

// A view that closes on the escape gesture, and one inside it standing for a page whose
// field may have the keys.
class Closing : public View {
public:
  using View::View;
  int escapes = 0;
  bool accessibilityPerformEscape() override { return ++escapes, true; }
};
class PageWithField : public View {
public:
  using View::View;
  bool editing = false;
  bool keepsEscapeKey() const override { return editing; }
};

// Escape and Alt+Left are the escape gesture, offered from the middle of the screen, but
// Escape stays with a page whose field has the keys (it leaves the field there), while
// Alt+Left still goes back.
TEST_F(HostWindowTest, EscapeStaysWithAPageFieldThatHasTheKeysAndAltLeftStillGoesBack) {
  auto window = ui::Window::create();
  window->setBackgroundColor(Color::whiteColor());
  auto closing = std::make_shared<Closing>(ui::Screen::mainScreen()->bounds());
  auto page = std::make_shared<PageWithField>(closing->bounds());
  closing->addSubview(page);
  window->addSubview(closing);
  window->makeKeyAndVisible();
  ASSERT_TRUE(host_->flush()) << "no frame reached the display";
  const auto waitFor = [](const std::function<bool()>& done) {
    return ns::RunLoop::main().runUntil(done, std::chrono::seconds(20));
  };
  ASSERT_TRUE(uitest::clickInHostWindow(*host_, 100, 100)) << "no frame reached the display";
  uitest::pressKeys({"Escape"});
  ASSERT_TRUE(waitFor([&] { return closing->escapes == 1; }));
  page->editing = true;
  uitest::pressKeys({"Escape", "alt+Left"});  // the keys arrive in order: the first is done once the second is
  ASSERT_TRUE(waitFor([&] { return closing->escapes >= 2; }));
  EXPECT_EQ(closing->escapes, 2) << "Escape went past the field that had the keys";
  page->editing = false;
  uitest::pressKeys({"Escape"});
  EXPECT_TRUE(waitFor([&] { return closing->escapes == 3; }));
}

// The keys a desktop user edits with, in a field of ours: the caret moves, Backspace and
// Delete take the character on their side of it, Shift selects, typing replaces the
// selection, the clipboard keys reach the desktop's clipboard, a click places the caret, and
// what the input method makes (a character entered by its code) lands at the caret too.
TEST_F(HostWindowTest, ATextFieldEditsAtItsCaretWithTheDesktopsKeys) {
  auto window = ui::Window::create();
  window->setBackgroundColor(Color::whiteColor());
  auto field = std::make_shared<ui::TextField>(Rect(20, 40, 335, 36));
  field->setBorderStyle(ui::TextBorderStyle::RoundedRect);
  window->addSubview(field);
  window->makeKeyAndVisible();
  const auto waitFor = [](const std::function<bool()>& done) {
    return ns::RunLoop::main().runUntil(done, std::chrono::seconds(20));
  };
  const auto clipboard = [] {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string s = text ? text : "";
    g_free(text);
    return s;
  };
  ASSERT_TRUE(uitest::clickInHostWindow(*host_, 100, 58)) << "no frame reached the display";
  ASSERT_TRUE(waitFor([&] { return field->isFirstResponder(); }));

  uitest::typeText("abcd", false);
  uitest::pressKeys({"BackSpace", "Left", "Left", "BackSpace", "Home", "shift+x", "End", "shift+y"});
  ASSERT_TRUE(waitFor([&] { return field->text() == "XbcY"; })) << field->text();
  EXPECT_EQ(field->selectedRange(), (ns::Range{4, 0}));

  struct Step {
    std::initializer_list<const char*> keys;
    std::string text;
    ns::Range selection;
  };
  const Step steps[] = {
      {{"Home", "Delete"}, "bcY", {0, 0}},
      {{"Right", "shift+End"}, "bcY", {1, 2}},
      {{"q"}, "bq", {2, 0}},
      {{"shift+Left", "shift+Left", "shift+Right"}, "bq", {1, 1}},
      {{"Left"}, "bq", {1, 0}},
      {{"ctrl+a"}, "bq", {0, 2}},
      {{"ctrl+c", "End", "ctrl+v"}, "bqbq", {4, 0}},
      {{"ctrl+a", "ctrl+x"}, "", {0, 0}},
      {{"ctrl+v", "ctrl+v"}, "bqbqbqbq", {8, 0}},
      // The input method's own entry of a character by its code: U+4E2D at the caret.
      {{"Home", "Right", "ctrl+shift+u", "4", "e", "2", "d", "space"}, "b\xe4\xb8\xadqbqbqbq", {2, 0}},
      {{"BackSpace", "ctrl+End", "shift+Home", "BackSpace"}, "", {0, 0}},
  };
  for (const Step& step : steps) {
    uitest::pressKeys(step.keys);
    ASSERT_TRUE(waitFor([&] { return field->text() == step.text && field->selectedRange() == step.selection; }))
        << "after " << *step.keys.begin() << ": \"" << field->text() << "\" " << field->selectedRange().location << "+"
        << field->selectedRange().length;
    if (std::string(*step.keys.begin()) == "ctrl+a" && step.text == "") EXPECT_EQ(clipboard(), "bqbq");
  }
  EXPECT_EQ(clipboard(), "bqbq");

  // A click places the caret between the characters it falls between.
  uitest::typeText("abcd", false);
  ASSERT_TRUE(waitFor([&] { return field->text() == "abcd"; }));
  field->moveCaret(ui::CaretMove::Left, false);
  field->moveCaret(ui::CaretMove::Left, false);
  const double between = field->caretRect().minX();  // between b and c, in the field
  field->moveCaret(ui::CaretMove::DocumentEnd, false);
  ASSERT_TRUE(uitest::clickInHostWindow(*host_, 20 + between + 1, 58)) << "no frame reached the display";
  ASSERT_TRUE(waitFor([&] { return field->selectedRange() == ns::Range{2, 0}; })) << field->selectedRange().location;
  uitest::typeText("x", false);
  ASSERT_TRUE(waitFor([&] { return field->text() == "abxcd"; })) << field->text();

  // A password's characters do not leave it through the clipboard.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "before", -1);
  field->setSecureTextEntry(true);
  uitest::pressKeys({"ctrl+a", "ctrl+c", "ctrl+x"});
  ASSERT_TRUE(waitFor([&] { return field->selectedRange() == ns::Range{0, 5}; }));
  EXPECT_EQ(field->text(), "abxcd");
  EXPECT_EQ(clipboard(), "before");
}

// Text wider than the field scrolls while it is typed, so that the caret and what was typed
// last stay in sight (no ellipsis at the caret), and back when the caret goes home.
TEST_F(HostWindowTest, ALongTextScrollsToKeepTheCaretInSight) {
  auto window = ui::Window::create();
  window->setBackgroundColor(Color::whiteColor());
  auto field = std::make_shared<ui::TextField>(Rect(20, 40, 200, 36));
  field->setBorderStyle(ui::TextBorderStyle::RoundedRect);
  field->setTextColor(Color::blackColor());
  window->addSubview(field);
  window->makeKeyAndVisible();
  const auto waitFor = [](const std::function<bool()>& done) {
    return ns::RunLoop::main().runUntil(done, std::chrono::seconds(20));
  };
  ASSERT_TRUE(uitest::clickInHostWindow(*host_, 100, 58)) << "no frame reached the display";
  ASSERT_TRUE(waitFor([&] { return field->isFirstResponder(); }));
  const std::string typed = "the quick brown fox jumps over the lazy dog again and again";
  uitest::typeText(typed.c_str(), false);
  ASSERT_TRUE(waitFor([&] { return field->text() == typed; }));
  const Rect text = field->textRectForBounds(field->bounds());
  const auto caretShows = [&] {
    const Rect caret = field->caretRect();
    return caret.minX() >= text.minX() && caret.maxX() <= text.maxX();
  };
  EXPECT_TRUE(caretShows());
  EXPECT_GT(field->caretRect().minX(), text.maxX() - 20);  // at the right end: the text scrolled
  // What the display shows at the caret's left is ink of the last letters, not an ellipsis
  // followed by blank space.
  ASSERT_TRUE(host_->flush());
  auto shot = host_->screenshot();
  ASSERT_TRUE(shot);
  const double scale = shot->width() / ui::Screen::mainScreen()->bounds().width();
  int dark = 0;
  for (double x = 20 + text.maxX() - 30; x < 20 + text.maxX() - 4; x += 0.5)
    for (double y = 48; y < 68; y += 0.5) {
      const Rgb p = pixel(shot, static_cast<int>(x * scale), static_cast<int>(y * scale));
      dark += p.r < 100 && p.g < 100 && p.b < 100;
    }
  EXPECT_GT(dark, 20);

  uitest::pressKeys({"Home"});
  ASSERT_TRUE(waitFor([&] { return field->selectedRange() == ns::Range{0, 0}; }));
  EXPECT_TRUE(caretShows());
  EXPECT_LT(field->caretRect().minX(), text.minX() + 4);
  uitest::pressKeys({"End"});
  ASSERT_TRUE(waitFor([&] { return field->selectedRange().location == ns::utf16Length(typed); }));
  EXPECT_TRUE(caretShows());
}

// The multi-line view: Return breaks the line at the caret, Up and Down go between lines,
// Home and End to the ends of the caret's line, and the view scrolls down with the caret.
TEST_F(HostWindowTest, ATextViewEditsAcrossItsLines) {
  auto window = ui::Window::create();
  window->setBackgroundColor(Color::whiteColor());
  auto view = std::make_shared<ui::TextView>(Rect(20, 40, 300, 80));
  view->setFont(ui::Font::systemFontOfSize(14));
  window->addSubview(view);
  window->makeKeyAndVisible();
  const auto waitFor = [](const std::function<bool()>& done) {
    return ns::RunLoop::main().runUntil(done, std::chrono::seconds(20));
  };
  ASSERT_TRUE(uitest::clickInHostWindow(*host_, 100, 60)) << "no frame reached the display";
  ASSERT_TRUE(waitFor([&] { return view->isFirstResponder(); }));
  uitest::typeText("one", true);
  uitest::typeText("two", false);
  ASSERT_TRUE(waitFor([&] { return view->text() == "one\ntwo"; })) << view->text();
  uitest::pressKeys({"Up", "Home", "x", "End", "y", "Down", "Home", "z", "ctrl+Home", "Delete", "ctrl+End", "w"});
  ASSERT_TRUE(waitFor([&] { return view->text() == "oney\nztwow"; })) << view->text();
  uitest::pressKeys({"Left", "shift+Up", "BackSpace"});
  ASSERT_TRUE(waitFor([&] { return view->text().size() < 10; })) << view->text();
  EXPECT_EQ(view->text().substr(view->text().size() - 1), "w");
  EXPECT_EQ(view->selectedRange().length, 0u);

  for (int i = 0; i < 12; ++i) uitest::typeText("line", true);
  ASSERT_TRUE(waitFor([&] { return std::count(view->text().begin(), view->text().end(), '\n') >= 12; }));
  const Rect caret = view->caretRect();
  EXPECT_GE(caret.minY(), 0);
  EXPECT_LE(caret.maxY(), view->bounds().height());
  uitest::pressKeys({"ctrl+Home"});
  ASSERT_TRUE(waitFor([&] { return view->selectedRange() == ns::Range{0, 0}; }));
  EXPECT_GE(view->caretRect().minY(), 0);
  EXPECT_LT(view->caretRect().minY(), 20);
}

// Ctrl with the caret keys goes by words, as the desktop's own fields find them: left to the
// start of the word before the caret, right to the end of the one after it (punctuation and
// spaces between are passed over; a run of CJK text between punctuation is one word; a
// combining mark or a character outside the basic plane stays whole); Shift extends the
// selection so; Ctrl+Backspace and Ctrl+Delete take what that move passes over, or the
// selection. Without Shift a field's selection collapses to its edge, while a view moves on
// from there (by a word or a line). A password shows no words: its ends.
TEST_F(HostWindowTest, CtrlWithTheCaretKeysGoesByWords) {
  auto window = ui::Window::create();
  window->setBackgroundColor(Color::whiteColor());
  auto field = std::make_shared<ui::TextField>(Rect(20, 40, 335, 36));
  field->setBorderStyle(ui::TextBorderStyle::RoundedRect);
  auto password = std::make_shared<ui::TextField>(Rect(20, 90, 335, 36));
  password->setSecureTextEntry(true);
  auto view = std::make_shared<ui::TextView>(Rect(20, 140, 300, 80));
  view->setFont(ui::Font::systemFontOfSize(14));
  window->addSubview(field);
  window->addSubview(password);
  window->addSubview(view);
  window->makeKeyAndVisible();
  const auto waitFor = [](const std::function<bool()>& done) {
    return ns::RunLoop::main().runUntil(done, std::chrono::seconds(20));
  };
  ASSERT_TRUE(uitest::clickInHostWindow(*host_, 100, 58)) << "no frame reached the display";
  ASSERT_TRUE(waitFor([&] { return field->isFirstResponder(); }));

  const std::string words = "hello, world  foo.bar";
  const std::string cjk =
      "\xe4\xb8\xad\xe6\x96\x87\xef\xbc\x8c\xe8\xbe\x93\xe5\x85\xa5\xe6\xb3\x95 test";  // 中文，输入法
  const std::string marks = "e\xcc\x81te cafe\xcc\x81 x";                               // e and U+0301, twice
  const std::string astral =
      "a\xf0\x9f\x98\x80"
      "b c";  // U+1F600: two UTF-16 units
  const std::string lines = "one two\nthree four";
  enum Input { Field, Password, View };
  struct Case {
    Input input;
    std::string text;
    ns::Range before;  // the caret at its end
    std::initializer_list<const char*> keys;
    std::string after;  // empty: the text unchanged
    ns::Range selection;
  };
  const Case cases[] = {
      {Field, words, {21, 0}, {"ctrl+Left"}, "", {18, 0}},
      {Field, words, {21, 0}, {"ctrl+Left", "ctrl+Left"}, "", {14, 0}},
      {Field, words, {21, 0}, {"ctrl+Left", "ctrl+Left", "ctrl+Left"}, "", {7, 0}},
      {Field, words, {17, 0}, {"ctrl+Left"}, "", {14, 0}},
      {Field, words, {3, 0}, {"ctrl+Left"}, "", {0, 0}},
      {Field, words, {0, 0}, {"ctrl+Right"}, "", {5, 0}},
      {Field, words, {0, 0}, {"ctrl+Right", "ctrl+Right"}, "", {12, 0}},
      {Field, words, {6, 0}, {"ctrl+Right", "ctrl+Right", "ctrl+Right"}, "", {21, 0}},
      {Field, words, {9, 0}, {"ctrl+shift+Right"}, "", {9, 3}},
      {Field, words, {9, 0}, {"ctrl+shift+Right", "ctrl+shift+Left", "ctrl+shift+Left"}, "", {0, 9}},
      {Field, words, {3, 6}, {"ctrl+Right"}, "", {9, 0}},
      {Field, words, {3, 6}, {"ctrl+Left"}, "", {3, 0}},
      {Field, words, {9, 0}, {"ctrl+BackSpace"}, "hello, rld  foo.bar", {7, 0}},
      {Field, words, {14, 0}, {"ctrl+BackSpace"}, "hello, foo.bar", {7, 0}},
      {Field, words, {9, 0}, {"ctrl+Delete"}, "hello, wo  foo.bar", {9, 0}},
      {Field, words, {12, 0}, {"ctrl+Delete"}, "hello, world.bar", {12, 0}},
      {Field, words, {3, 6}, {"ctrl+Delete"}, "helrld  foo.bar", {3, 0}},
      {Field, words, {3, 6}, {"ctrl+BackSpace"}, "helrld  foo.bar", {3, 0}},
      {Field, words, {9, 0}, {"shift+Home"}, "", {0, 9}},
      {Field, words, {9, 0}, {"shift+Home", "shift+End"}, "", {9, 12}},
      {Field, cjk, {11, 0}, {"ctrl+Left"}, "", {7, 0}},
      {Field, cjk, {11, 0}, {"ctrl+Left", "ctrl+Left"}, "", {3, 0}},
      {Field, cjk, {0, 0}, {"ctrl+Right"}, "", {2, 0}},
      {Field, cjk, {2, 0}, {"ctrl+Right"}, "", {6, 0}},
      {Field, cjk, {6, 0}, {"ctrl+BackSpace"}, "\xe4\xb8\xad\xe6\x96\x87\xef\xbc\x8c test", {3, 0}},
      {Field, marks, {0, 0}, {"ctrl+Right"}, "", {4, 0}},
      {Field, marks, {5, 0}, {"ctrl+Right"}, "", {10, 0}},
      {Field, marks, {10, 0}, {"ctrl+BackSpace"}, "e\xcc\x81te  x", {5, 0}},
      {Field, marks, {0, 0}, {"ctrl+Delete"}, " cafe\xcc\x81 x", {0, 0}},
      {Field, astral, {0, 0}, {"ctrl+Right", "ctrl+Right"}, "", {4, 0}},
      {Field, astral, {6, 0}, {"ctrl+Left", "ctrl+Left"}, "", {3, 0}},
      {Field, astral, {3, 0}, {"ctrl+shift+Left"}, "", {0, 3}},
      {Field, astral, {3, 0}, {"ctrl+BackSpace"}, "b c", {0, 0}},
      {Password, "abc def", {7, 0}, {"ctrl+Left"}, "", {0, 0}},
      {Password, "abc def", {1, 0}, {"ctrl+Delete"}, "a", {1, 0}},
      {View, lines, {9, 0}, {"ctrl+Left"}, "", {8, 0}},
      {View, lines, {9, 0}, {"ctrl+Left", "ctrl+Left"}, "", {4, 0}},
      {View, lines, {5, 0}, {"ctrl+Right", "ctrl+Right"}, "", {13, 0}},
      {View, lines, {1, 4}, {"ctrl+Right"}, "", {7, 0}},
      {View, lines, {1, 4}, {"ctrl+Left"}, "", {0, 0}},
      {View, lines, {8, 0}, {"ctrl+BackSpace"}, "one three four", {4, 0}},
      {View, lines, {7, 0}, {"ctrl+Delete"}, "one two four", {7, 0}},
      {View, lines, {12, 0}, {"shift+Home"}, "", {8, 4}},
      {View, lines, {12, 0}, {"shift+Home", "shift+End"}, "", {12, 6}},
      {View, lines, {8, 5}, {"Up"}, "", {0, 0}},
      {View, lines, {8, 0}, {"shift+Up", "Down"}, "", {18, 0}},
  };
  for (const Case& c : cases) {
    const std::shared_ptr<ui::TextInput> input = c.input == Field ? std::static_pointer_cast<ui::TextInput>(field)
                                                 : c.input == Password
                                                     ? std::static_pointer_cast<ui::TextInput>(password)
                                                     : std::static_pointer_cast<ui::TextInput>(view);
    ASSERT_TRUE(std::dynamic_pointer_cast<ui::Responder>(input)->becomeFirstResponder());
    if (c.input == View)
      view->setText(c.text);
    else
      std::static_pointer_cast<ui::TextField>(input)->setText(c.text);
    input->setSelectedRange(c.before);
    const std::string after = c.after.empty() ? c.text : c.after;
    // Each case changes something, so that waiting for its outcome waits for its keys.
    ASSERT_FALSE(after == c.text && c.selection == input->selectedRange()) << *c.keys.begin() << " on " << c.text;
    uitest::pressKeys(c.keys);
    EXPECT_TRUE(waitFor([&] { return input->text() == after && input->selectedRange() == c.selection; }))
        << *c.keys.begin() << " (" << c.keys.size() << " keys) on \"" << c.text << "\" at " << c.before.location << "+"
        << c.before.length << ": \"" << input->text() << "\" " << input->selectedRange().location << "+"
        << input->selectedRange().length;
  }

  // Text the input method makes is words like any: two characters entered by their code
  // after a comma, and Ctrl+Left goes back over both.
  ASSERT_TRUE(field->becomeFirstResponder());
  field->setText("ab,");
  uitest::pressKeys({"ctrl+shift+u", "4", "e", "2", "d", "space", "ctrl+shift+u", "6", "5", "8", "7", "space"});
  ASSERT_TRUE(waitFor([&] { return field->text() == "ab,\xe4\xb8\xad\xe6\x96\x87"; })) << field->text();
  uitest::pressKeys({"ctrl+Left"});
  ASSERT_TRUE(waitFor([&] { return field->selectedRange() == ns::Range{3, 0}; })) << field->selectedRange().location;
  uitest::pressKeys({"ctrl+Delete"});
  ASSERT_TRUE(waitFor([&] { return field->text() == "ab,"; })) << field->text();
}

}  // namespace
