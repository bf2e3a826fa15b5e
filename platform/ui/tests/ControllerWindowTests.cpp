/*
 * Runs navigation, text entry, table scrolling and alerts in a real GTK window, using pointer and
 * keyboard input sent through the display server. The fixture opens that window and turns points
 * of the model's screen into screen points. A test builds its view tree, shows it and flushes a
 * frame. It then sends input, runs the main loop until the model shows the effect, and checks
 * model state or screenshot pixels. Without a display the tests are skipped.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "RgbTestSupport.h"
#include "ns/RunLoop.h"
#include "testkit/TempDevice.h"
#include "testkit/input/PointerInput.h"
#include "ui/Alert.h"
#include "ui/Button.h"
#include "ui/HostWindow.h"
#include "ui/NavigationController.h"
#include "ui/TableView.h"
#include "ui/TextField.h"
#include "ui/Window.h"

namespace {

using ui::Color;
using ui::Rect;

// The screen point under a point of the model's screen: the real window's drawing area
// starts at the window's origin.
class ControllerWindowTest : public ::testing::Test {
protected:
  // GTEST_SKIP leaves SetUp early and the test body is not run, but TearDown still is, with host_
  // null.
  void SetUp() override {
    host_ = ui::HostWindow::open();
    if (!host_) GTEST_SKIP() << "no display";
    // Other test processes open windows of their own at the display's top-left corner at
    // the same time: this one keeps to the bottom-right corner, raised.
    GdkDisplay* display = gtk_widget_get_display(host_->gtkWindow());
    // A display may name no primary monitor, in which case the first one is used.
    GdkRectangle area{0, 0, 0, 0};
    gdk_monitor_get_geometry(gdk_display_get_primary_monitor(display) ? gdk_display_get_primary_monitor(display)
                                                                      : gdk_display_get_monitor(display, 0),
                             &area);
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(host_->gtkWindow()), &w, &h);
    // On a 1280x800 monitor at the origin a 375x667 window goes to (905, 133). On one 640 high the
    // difference is -27, and the clamp puts the window at 0 so that its top stays on the screen.
    gtk_window_move(GTK_WINDOW(host_->gtkWindow()), std::max(0, area.x + area.width - w),
                    std::max(0, area.y + area.height - h));
    EXPECT_TRUE(host_->flush()) << "no frame reached the display";
  }
  void TearDown() override {
    for (const auto& w : ui::Window::visibleWindows()) w->setHidden(true);
    if (host_) host_->close();
  }
  // A widget without a GdkWindow of its own draws in its parent's, so the origin GDK returns is
  // the parent's and the widget's allocation has to be added.
  void origin(int& x, int& y) {
    GtkWidget* area = gtk_bin_get_child(GTK_BIN(host_->gtkWindow()));
    gdk_window_get_origin(gtk_widget_get_window(area), &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(area, &a);
    if (!gtk_widget_get_has_window(area)) x += a.x, y += a.y;
  }
  // The display server gives pointer events to the topmost window at a point, so this one must be
  // on top before any input is sent.
  void raise() {
    gdk_window_raise(gtk_widget_get_window(host_->gtkWindow()));
    EXPECT_TRUE(host_->flush()) << "no frame reached the display";
  }
  // The origin is read again for each click rather than kept, so a window moved in between is
  // still hit. Fractions are cut off: x = 187.5 presses 187 points right of the origin.
  void click(double x, double y) {
    raise();
    int ox = 0, oy = 0;
    origin(ox, oy);
    uitest::clickAtScreenPoint(ox + static_cast<int>(x), oy + static_cast<int>(y));
  }
  void drag(double x0, double y0, double x1, double y1) {
    raise();
    int ox = 0, oy = 0;
    origin(ox, oy);
    uitest::dragOnScreen(ox + static_cast<int>(x0), oy + static_cast<int>(y0), ox + static_cast<int>(x1),
                         oy + static_cast<int>(y1), 10);
  }
  // Input comes back as display events that the main loop has to deliver, so its effect can't be
  // checked straight after sending it. The 20 seconds are a limit for slow machines; callers
  // assert the result to catch a timeout.
  bool waitFor(const std::function<bool()>& done) {
    return ns::RunLoop::main().runUntil(done, std::chrono::seconds(20));
  }
  // Coordinates are image pixels, with no scaling from points. Rows are stepped by bytesPerRow,
  // which may include padding; at 32 bits a pixel, x = 20 is 80 bytes into its row. Without a
  // screenshot the result is -1 in each channel, which equals no byte value.
  Rgb pixelAt(int x, int y) {
    EXPECT_TRUE(host_->flush()) << "no frame reached the display";
    auto shot = host_->screenshot();
    if (!shot) return Rgb{-1, -1, -1};
    const std::size_t bytes = shot->bitsPerPixel() / 8;
    const std::uint8_t* p = shot->bytes() + static_cast<std::size_t>(y) * shot->bytesPerRow() + x * bytes;
    return Rgb{p[0], p[1], p[2]};
  }
  // Does nothing unless UI_SCREENSHOT_DIR is set, so ordinary runs write no pictures.
  void save(const std::string& name) {
    if (const char* dir = std::getenv("UI_SCREENSHOT_DIR")) {
      EXPECT_TRUE(host_->flush()) << "no frame reached the display";
      EXPECT_TRUE(host_->writeScreenshotPNG(std::string(dir) + "/" + name));
    }
  }

  testkit::TempDevice device_;
  // Not owned through this pointer: TearDown closes the window, and the fixture never deletes it.
  ui::HostWindow* host_ = nullptr;
};

// A screen with a coloured background and a button that runs `action`.
class Screen : public ui::ViewController {
public:
  Screen(std::string title, ui::ColorPtr color, std::function<void()> action)
      : color_(std::move(color)), action_(std::move(action)) {
    setTitle(title);
  }
  void viewDidLoad() override {
    view()->setBackgroundColor(color_);
    // A screen made without an action gets no button, so `button` stays null there. With an action
    // it is still null until the view has loaded.
    if (!action_) return;
    button = ui::Button::buttonWithType(ui::ButtonType::System);
    button->setFrame(Rect(100, 300, 175, 44));
    button->setTitle("Next", ui::ControlStateNormal);
    button->setBackgroundColor(Color::colorWithWhite(0.9, 1));
    // Captures the bare `this`, so the button must not be clicked once its screen is gone. A
    // shared pointer here would make the screen keep itself alive through its own button.
    button->addAction([this](ui::Control&, const ui::Event*) { action_(); }, ui::ControlEventTouchUpInside);
    view()->addSubview(button);
  }
  std::shared_ptr<ui::Button> button;

private:
  ui::ColorPtr color_;
  std::function<void()> action_;
};

TEST_F(ControllerWindowTest, AClickOnAButtonPushesTheNextScreenAndTheBackButtonPops) {
  // Declared before `first` because the button's action captures it by reference. It is still null
  // when the lambda is made and is set before any click can run it.
  std::shared_ptr<ui::NavigationController> nav;
  auto second = std::make_shared<Screen>("Second", Color::greenColor(), nullptr);
  auto first = std::make_shared<Screen>("First", Color::whiteColor(), [&] { nav->pushViewController(second, true); });
  nav = std::make_shared<ui::NavigationController>(first);
  auto window = ui::Window::create();
  window->setRootViewController(nav);
  window->makeKeyAndVisible();
  ASSERT_TRUE(host_->flush()) << "no frame reached the display";
  // (20, 400) is left of and below the button, which covers x 100 to 275 in its screen's view, so
  // the pixel is plain background.
  EXPECT_EQ(pixelAt(20, 400), (Rgb{255, 255, 255}));
  save("navigation-first.png");

  // The button's frame is relative to its screen's view, which the navigation controller places,
  // so the centre is converted instead of being written down as numbers.
  const ui::Point next = first->button->convertPointToView(
      ui::Point{first->button->bounds().midX(), first->button->bounds().midY()}, nullptr);
  click(next.x, next.y);
  ASSERT_TRUE(waitFor([&] { return second->isViewVisible(); }));
  EXPECT_EQ(nav->topViewController(), second);
  EXPECT_EQ(pixelAt(20, 400), (Rgb{0, 255, 0}));  // the pushed screen shows
  EXPECT_NE(pixelAt(187, 40), (Rgb{0, 255, 0}));  // under the navigation bar
  save("navigation-second.png");

  // The bar's back button, at its left end.
  auto back = nav->navigationBar()->backButton();
  ASSERT_TRUE(back);
  const ui::Point p = back->convertPointToView(ui::Point{back->bounds().midX(), back->bounds().midY()}, nullptr);
  click(p.x, p.y);
  ASSERT_TRUE(waitFor([&] { return first->isViewVisible(); }));
  // Back to one controller: the second screen was removed from the stack, not just covered.
  EXPECT_EQ(nav->viewControllers().size(), 1u);
  EXPECT_EQ(pixelAt(20, 400), (Rgb{255, 255, 255}));
}

TEST_F(ControllerWindowTest, TypingTableRowsScrollingAndAlertsWorkWithTheMouseAndKeyboard) {
  struct Rows : ui::TableViewDataSource, ui::TableViewDelegate {
    // -1 stands for no selection yet, since 0 is a real row.
    long selected = -1;
    // At 44 points a row, 40 rows make 1760 points in a table 500 high, which leaves 1260 to
    // scroll.
    long numberOfRowsInSection(ui::TableView&, long) override { return 40; }
    ui::TableViewCellPtr cellForRowAtIndexPath(ui::TableView& t, const ui::IndexPath& p) override {
      // The new cell carries the same identifier that is asked for here, or it could not be found
      // for reuse. The text is set on both paths because a reused cell still shows its former row.
      auto cell = t.dequeueReusableCellWithIdentifier("c");
      if (!cell) cell = std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, "c");
      cell->textLabel()->setText("Row " + std::to_string(p.row));
      return cell;
    }
    void didSelectRowAtIndexPath(ui::TableView&, const ui::IndexPath& p) override { selected = p.row; }
  };
  auto root = std::make_shared<ui::ViewController>();
  root->view()->setBackgroundColor(Color::whiteColor());
  auto field = std::make_shared<ui::TextField>(Rect(20, 40, 335, 36));
  field->setBorderStyle(ui::TextBorderStyle::RoundedRect);
  field->setPlaceholder("Search");
  root->view()->addSubview(field);
  auto table = std::make_shared<ui::TableView>(Rect(0, 100, 375, 500));
  auto rows = std::make_shared<Rows>();
  table->setDataSource(rows);
  table->setTableDelegate(rows);
  root->view()->addSubview(table);
  auto window = ui::Window::create();
  window->setRootViewController(root);
  window->makeKeyAndVisible();
  ASSERT_TRUE(host_->flush()) << "no frame reached the display";

  // The middle of the field, which spans y 40 to 76. Typing waits until the field is first
  // responder, as the keys would otherwise have nowhere to go.
  click(100, 58);
  ASSERT_TRUE(waitFor([&] { return field->isFirstResponder(); }));
  uitest::typeText("hello tea", false);
  ASSERT_TRUE(waitFor([&] { return field->text() == "hello tea"; }));

  // The table starts at y = 100, so row 2, counted from zero, spans 188 to 232 and its middle is
  // 210.
  click(100, 100 + 44 * 2 + 22);  // row 2
  ASSERT_TRUE(waitFor([&] { return rows->selected == 2; }));
  save("table.png");

  drag(200, 500, 200, 200);
  // Waits for the table to come to rest as well. The offset read next is the base for the wheel
  // check, and leftover motion would pass that check without the wheel.
  ASSERT_TRUE(waitFor([&] { return table->contentOffset().y > 100 && !table->isDecelerating(); }));
  EXPECT_EQ(rows->selected, 2);  // the drag selected nothing
  // The wheel scrolls too.
  const double before = table->contentOffset().y;
  // The wheel helper takes a screen point directly, so the raising and the origin that click()
  // sees to are done by hand.
  raise();
  int ox = 0, oy = 0;
  origin(ox, oy);
  uitest::wheelAtScreenPoint(ox + 200, oy + 300, true);
  ASSERT_TRUE(waitFor([&] { return table->contentOffset().y > before; }));

  bool handled = false;
  auto alert = ui::AlertController::alertControllerWithTitle("Saved", "", ui::AlertControllerStyle::Alert);
  alert->addAction(
      ui::AlertAction::actionWithTitle("OK", ui::AlertActionStyle::Cancel, [&](ui::AlertAction&) { handled = true; }));
  root->presentViewController(alert, true);
  ASSERT_TRUE(waitFor([&] { return alert->isViewVisible(); }));
  save("alert.png");
  // The one button spans the bottom of the centred box.
  auto shown = ui::visibleAlert();
  ASSERT_TRUE(shown);
  std::shared_ptr<ui::Button> ok;
  // A std::function, because the lambda has to call itself for the subviews. It walks the whole
  // tree, so with several matches the last one visited would be kept.
  std::function<void(const ui::ViewPtr&)> find = [&](const ui::ViewPtr& v) {
    if (auto b = std::dynamic_pointer_cast<ui::Button>(v); b && b->currentTitle() == "OK") ok = b;
    for (const auto& s : v->subviews()) find(s);
  };
  find(alert->view());
  ASSERT_TRUE(ok);
  const ui::Point p = ok->convertPointToView(ui::Point{ok->bounds().midX(), ok->bounds().midY()}, nullptr);
  click(p.x, p.y);
  ASSERT_TRUE(waitFor([&] { return handled; }));
  // Checked without a further wait: the alert must already be dismissed when the loop returns
  // after its handler ran.
  EXPECT_EQ(root->presentedViewController(), nullptr);
}

}  // namespace
