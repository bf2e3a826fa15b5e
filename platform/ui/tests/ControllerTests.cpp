/*
 * Checks the order in which view controllers load, appear and disappear as windows, navigation
 * stacks, tab bars and modal presentations move them about. Logged controllers write their calls
 * into one log owned by the fixture; a test makes a change, takes the log and compares it whole,
 * then advances the manual clock to let an animation end and takes the log again. The later tests
 * put the photo picker over a temporary device's album, with odd files, a save that runs out of
 * room and other languages. The last one makes calls from another thread and expects refusals.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cg/Context.h"
#include "device/SharedFile.h"
#include "ns/Bundle.h"
#include "ns/Clock.h"
#include "ns/FileManager.h"
#include "ns/RunLoop.h"
#include "testkit/FileSizeLimit.h"
#include "testkit/MainThreadOnly.h"
#include "testkit/TempDevice.h"
#include "ui/Animation.h"
#include "ui/Button.h"
#include "ui/ImagePickerController.h"
#include "ui/Label.h"
#include "ui/NavigationController.h"
#include "ui/PhotoAlbum.h"
#include "ui/TabBarController.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

namespace {

using ui::NavigationController;
using ui::TabBarController;
using ui::ViewController;
using ui::ViewControllerPtr;

using Log = std::vector<std::string>;

// Writes its name and each cycle call into a shared log.
class Logged : public ViewController {
public:
  // Keeps a reference to the log, so the log has to outlive the controller. The fixture's log
  // does: it is a member, and the calls made while TearDown hides windows can still write to it.
  Logged(std::string name, Log& log) : name_(std::move(name)), log_(log) {}
  void viewDidLoad() override { log_.push_back(name_ + " load"); }
  void viewWillAppear(bool) override { log_.push_back(name_ + " will-appear"); }
  void viewDidAppear(bool) override { log_.push_back(name_ + " did-appear"); }
  void viewWillDisappear(bool) override { log_.push_back(name_ + " will-disappear"); }
  void viewDidDisappear(bool) override { log_.push_back(name_ + " did-disappear"); }

private:
  std::string name_;
  Log& log_;
};

class ControllerTest : public ::testing::Test {
protected:
  // Moves the clock and then runs the main loop until it is idle, so that animation ends due by
  // then have run their completions before the next check.
  void advance(double seconds) {
    ns::Clock::advance(seconds);
    settle();
  }
  void settle() { EXPECT_TRUE(ns::RunLoop::main().runUntilIdle()); }
  std::shared_ptr<Logged> make(const std::string& name) { return std::make_shared<Logged>(name, log_); }
  // Installs the root before showing the window, so a first show logs the load and then the two
  // appear calls. The caller keeps the returned window for the length of the test.
  std::shared_ptr<ui::Window> show(const ViewControllerPtr& root) {
    auto window = ui::Window::create();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    return window;
  }
  // Empties the log as it returns it, so each check sees only the calls made since the last one.
  Log take() { return std::exchange(log_, {}); }
  void TearDown() override {
    for (const auto& w : ui::Window::visibleWindows()) w->setHidden(true);
  }

  testkit::TempDevice device_;
  ns::Clock::ManualScope clock_;
  Log log_;
};

// Loading and appearing are separate steps: setting the root loads its view, and showing the
// window makes it appear.
TEST_F(ControllerTest, ViewLoadsOnFirstUseAndTheWindowRootAppearsWithTheWindow) {
  auto root = make("A");
  EXPECT_FALSE(root->isViewLoaded());
  auto window = ui::Window::create();
  window->setRootViewController(root);
  EXPECT_EQ(take(), (Log{"A load"}));  // installed, but the window is hidden
  EXPECT_EQ(root->view()->superview(), window);
  EXPECT_EQ(root->view()->frame(), window->bounds());
  window->makeKeyAndVisible();
  EXPECT_EQ(take(), (Log{"A will-appear", "A did-appear"}));
  EXPECT_TRUE(root->isViewVisible());
  // The responder chain goes from the view to its controller and on to the window, the view's
  // superview.
  EXPECT_EQ(root->view()->nextResponder(), root);
  EXPECT_EQ(root->nextResponder(), window);

  // Replacing the root: the old one leaves, the new one comes.
  auto other = make("B");
  window->setRootViewController(other);
  EXPECT_EQ(take(), (Log{"A will-disappear", "A did-disappear", "B load", "B will-appear", "B did-appear"}));
  EXPECT_EQ(root->view()->superview(), nullptr);
  window->setHidden(true);
  EXPECT_EQ(take(), (Log{"B will-disappear", "B did-disappear"}));
}

// An animated push or pop has two halves: the will calls come at once, the did calls when the
// animation ends. The stack, the bar and the top controller already show the result during the
// animation.
TEST_F(ControllerTest, PushAndPopRunTheCycleInThePlatformOrder) {
  auto a = make("A");
  auto nav = std::make_shared<NavigationController>(a);
  auto window = show(nav);
  EXPECT_EQ(take(), (Log{"A load", "A will-appear", "A did-appear"}));
  EXPECT_EQ(a->navigationController(), nav);
  EXPECT_EQ(a->parentViewController(), nav);

  auto b = make("B");
  b->setTitle("Second");
  nav->pushViewController(b, true);
  EXPECT_EQ(take(), (Log{"B load", "A will-disappear", "B will-appear"}));
  EXPECT_EQ(nav->topViewController(), b);  // the stack changes at once
  EXPECT_EQ(nav->viewControllers().size(), 2u);
  EXPECT_EQ(nav->navigationBar()->topItem()->title(), "Second");
  EXPECT_TRUE(b->isMovingToParentViewController());
  advance(NavigationController::kPushDuration + 0.05);
  EXPECT_EQ(take(), (Log{"A did-disappear", "B did-appear"}));
  EXPECT_FALSE(b->isMovingToParentViewController());
  EXPECT_EQ(a->view()->superview(), nullptr);
  EXPECT_EQ(b->view()->superview(), nav->view());
  // The pushed view fills what the status bar and the navigation bar leave.
  const ui::Rect whole = nav->view()->bounds();
  EXPECT_EQ(nav->navigationBar()->frame().maxY(), 64);
  EXPECT_EQ(b->view()->frame(), ui::Rect(0, 64, whole.width(), whole.height() - 64));

  // The bar's back button pops, animated.
  ASSERT_TRUE(nav->navigationBar()->backButton());
  EXPECT_EQ(nav->navigationBar()->backButton()->currentTitle(), "\u2039 Back");
  nav->navigationBar()->backButton()->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
  // A's view was kept while it was covered, so there is no second load.
  EXPECT_EQ(take(), (Log{"B will-disappear", "A will-appear"}));
  EXPECT_EQ(nav->topViewController(), a);
  advance(1);
  EXPECT_EQ(take(), (Log{"B did-disappear", "A did-appear"}));
  EXPECT_EQ(b->parentViewController(), nullptr);
  EXPECT_EQ(b->view()->superview(), nullptr);

  // Without animation it all happens at once; only the root cannot be popped.
  nav->pushViewController(b, false);
  // Same four calls as the animated push, in the same order, with no clock step between. B was
  // loaded by the first push, so no load is logged.
  EXPECT_EQ(take(), (Log{"A will-disappear", "B will-appear", "A did-disappear", "B did-appear"}));
  EXPECT_EQ(nav->popViewControllerAnimated(false), b);
  // Drops the calls of the real pop, so that the empty log below speaks for the refused one alone.
  take();
  EXPECT_EQ(nav->popViewControllerAnimated(false), nullptr);
  EXPECT_TRUE(take().empty());
}

// Nothing of the top view lies under the bar: it fills the area below a shown bar, the whole
// view while the bar is hidden, and follows the window's size.
TEST_F(ControllerTest, TheTopViewFillsWhatTheNavigationBarLeaves) {
  auto root = make("A");
  auto nav = std::make_shared<NavigationController>(root);
  auto window = show(nav);
  take();
  struct Case {
    bool barHidden;
    ui::Size window;
    ui::Rect expected;
  };
  // The height is the window's less 64 with the bar shown: 667 - 64 = 603 upright, 375 - 64 = 311
  // on its side. The cases share one controller and switch the bar off and on again, so a leftover
  // inset from the case before would show.
  for (const Case& c :
       {Case{false, {375, 667}, ui::Rect(0, 64, 375, 603)}, Case{true, {375, 667}, ui::Rect(0, 0, 375, 667)},
        Case{false, {667, 375}, ui::Rect(0, 64, 667, 311)}, Case{true, {667, 375}, ui::Rect(0, 0, 667, 375)}}) {
    window->setFrame(ui::Rect(0, 0, c.window.width, c.window.height));
    nav->setNavigationBarHidden(c.barHidden);
    // The frame is read only after the loop is idle, which gives layout put off to the loop its
    // turn.
    settle();
    EXPECT_EQ(root->view()->frame(), c.expected) << c.barHidden << " " << c.window.width;
    EXPECT_EQ(nav->navigationBar()->isHidden(), c.barHidden);
  }
}

TEST_F(ControllerTest, ASecondTransitionFinishesTheFirstAndPopToRootSkipsTheMiddle) {
  auto a = make("A");
  auto nav = std::make_shared<NavigationController>(a);
  auto window = show(nav);
  take();
  auto b = make("B"), c = make("C");
  bool done = false;
  nav->pushViewController(b, true);
  nav->pushViewController(c, true);  // B's push ends first
  // The second push comes while the first is still running. B therefore gets its did-appear before
  // its will-disappear, and no controller is left with half a cycle.
  EXPECT_EQ(take(), (Log{"B load", "A will-disappear", "B will-appear", "A did-disappear", "B did-appear", "C load",
                         "B will-disappear", "C will-appear"}));
  advance(1);
  EXPECT_EQ(take(), (Log{"B did-disappear", "C did-appear"}));
  auto popped = nav->popToRootViewControllerAnimated(true);
  EXPECT_EQ(popped, (std::vector<ViewControllerPtr>{b, c}));
  advance(1);
  EXPECT_EQ(take(), (Log{"C will-disappear", "A will-appear", "C did-disappear", "A did-appear"}));  // B not at all
  EXPECT_EQ(nav->viewControllers(), (std::vector<ViewControllerPtr>{a}));
  EXPECT_EQ(c->parentViewController(), nullptr);
  (void)done;
}

TEST_F(ControllerTest, TabSwitchAndControllersInTabs) {
  auto a = make("A"), b = make("B");
  auto navB = std::make_shared<NavigationController>(b);
  auto tabs = std::make_shared<TabBarController>();
  tabs->setViewControllers({a, navB});
  a->tabBarItem().setTitle("One");
  auto window = show(tabs);
  // Only the selected tab's view is loaded; B waits for its first selection.
  EXPECT_EQ(take(), (Log{"A load", "A will-appear", "A did-appear"}));
  EXPECT_EQ(tabs->selectedIndex(), 0u);
  EXPECT_EQ(tabs->tabBar()->items().size(), 2u);
  EXPECT_EQ(b->tabBarController(), tabs);
  EXPECT_EQ(b->navigationController(), navB);

  tabs->setSelectedIndex(1);
  EXPECT_EQ(take(), (Log{"B load", "A will-disappear", "B will-appear", "A did-disappear", "B did-appear"}));
  EXPECT_EQ(tabs->selectedViewController(), navB);
  // The bar shows the item of the tab's own controller, navB, and not that of the B inside it.
  EXPECT_EQ(tabs->tabBar()->selectedItem(), navB->tabBarItemPtr());
  tabs->setSelectedIndex(7);  // out of range: nothing
  EXPECT_EQ(tabs->selectedIndex(), 1u);

  // A tap on the bar asks the delegate, which may refuse.
  struct Refuser : ui::TabBarControllerDelegate {
    bool allow = false;
    int selected = 0;
    bool shouldSelectViewController(TabBarController&, const ViewControllerPtr&) override { return allow; }
    void didSelectViewController(TabBarController&, const ViewControllerPtr&) override { ++selected; }
  };
  auto delegate = std::make_shared<Refuser>();
  tabs->setDelegate(delegate);
  // The tap is refused while allow is false, and the refused tap does not reach didSelect: after
  // both taps the count is 1.
  tabs->tabBar()->buttonAtIndex(0)->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
  EXPECT_EQ(tabs->selectedIndex(), 1u);
  delegate->allow = true;
  tabs->tabBar()->buttonAtIndex(0)->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
  EXPECT_EQ(tabs->selectedIndex(), 0u);
  EXPECT_EQ(delegate->selected, 1);
  take();

  tabs->tabBar()->setHidden(true);
  EXPECT_TRUE(tabs->tabBar()->isHidden());
  tabs->setViewControllers({});
  // Removing the tabs takes the visible A off screen with its two calls, and the index becomes
  // kNoSelection rather than staying at 0.
  EXPECT_EQ(take(), (Log{"A will-disappear", "A did-disappear"}));
  EXPECT_EQ(tabs->selectedIndex(), TabBarController::kNoSelection);
}

TEST_F(ControllerTest, PresentAndDismissRunTheCycleAndTheCompletions) {
  auto a = make("A");
  auto nav = std::make_shared<NavigationController>(a);
  auto window = show(nav);
  take();
  auto m = make("M");
  m->setModalTransitionStyle(ui::ModalTransitionStyle::CrossDissolve);
  int completions = 0;
  a->presentViewController(m, true, [&] { ++completions; });
  // The outermost container presents.
  EXPECT_EQ(nav->presentedViewController(), m);
  EXPECT_EQ(m->presentingViewController(), nav);
  EXPECT_TRUE(m->isBeingPresented());
  EXPECT_EQ(take(), (Log{"M load", "A will-disappear", "M will-appear"}));
  EXPECT_EQ(completions, 0);
  advance(1);
  // The one arriving is told first here, and in the dismissal below; in a push the one leaving
  // gets its did call first.
  EXPECT_EQ(take(), (Log{"M did-appear", "A did-disappear"}));
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(m->view()->superview(), window);
  EXPECT_EQ(nav->view()->superview(), nullptr);  // full screen: the presenter's view leaves
  EXPECT_EQ(nav->visibleViewController(), m);

  // Presenting again on a controller that presents is refused.
  auto other = make("X");
  // Refused without an error: the call returns and X simply has no presenter. The next log check
  // also shows that X's view was not loaded.
  nav->presentViewController(other, false);
  EXPECT_EQ(other->presentingViewController(), nullptr);

  m->dismissViewControllerAnimated(true, [&] { ++completions; });
  EXPECT_EQ(take(), (Log{"M will-disappear", "A will-appear"}));
  EXPECT_TRUE(m->isBeingDismissed());
  EXPECT_EQ(nav->view()->superview(), window);
  advance(1);
  EXPECT_EQ(take(), (Log{"A did-appear", "M did-disappear"}));
  EXPECT_EQ(completions, 2);
  EXPECT_EQ(nav->presentedViewController(), nullptr);
  EXPECT_EQ(m->view()->superview(), nullptr);

  // Over-full-screen keeps the presenter (no cycle calls for it); flip and cover vertical
  // complete too.
  m->setModalPresentationStyle(ui::ModalPresentationStyle::OverFullScreen);
  a->presentViewController(m, false);
  // M keeps its loaded view from the first time, so no load is logged, and A gets no calls since
  // nav's view stays in the window.
  EXPECT_EQ(take(), (Log{"M will-appear", "M did-appear"}));
  EXPECT_EQ(nav->view()->superview(), window);
  a->dismissViewControllerAnimated(false);  // from the presenter side
  EXPECT_EQ(take(), (Log{"M will-disappear", "M did-disappear"}));
  for (auto style : {ui::ModalTransitionStyle::FlipHorizontal, ui::ModalTransitionStyle::CoverVertical}) {
    auto s = make("S");
    s->setModalTransitionStyle(style);
    bool shown = false, gone = false;
    a->presentViewController(s, true, [&] { shown = true; });
    advance(1);
    EXPECT_TRUE(shown);
    EXPECT_EQ(s->view()->frame(), window->bounds());
    s->dismissViewControllerAnimated(true, [&] { gone = true; });
    advance(1);
    EXPECT_TRUE(gone);
    EXPECT_EQ(nav->presentedViewController(), nullptr);
    EXPECT_EQ(nav->view()->superview(), window);
  }
}

TEST_F(ControllerTest, ADismissalRightAfterAnAnimatedPresentationFinishesThePresentationFirst) {
  auto a = make("A");
  auto window = show(a);
  take();
  auto m = make("M");
  std::vector<std::string> done;
  a->presentViewController(m, true, [&] { done.push_back("presented"); });
  m->dismissViewControllerAnimated(true, [&] { done.push_back("dismissed"); });
  // The clock has not moved since the presentation began, so this completion was run by the
  // dismissal itself, which finishes the presentation before starting its own animation.
  EXPECT_EQ(done, (std::vector<std::string>{"presented"}));
  EXPECT_EQ(take(), (Log{"M load", "A will-disappear", "M will-appear", "M did-appear", "A did-disappear",
                         "M will-disappear", "A will-appear"}));
  advance(1);
  EXPECT_EQ(done, (std::vector<std::string>{"presented", "dismissed"}));
  EXPECT_EQ(take(), (Log{"A did-appear", "M did-disappear"}));
  EXPECT_EQ(a->view()->superview(), window);
  EXPECT_EQ(m->view()->superview(), nullptr);
  // The late end of the first animation changes nothing.
  advance(1);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(done.size(), 2u);
}

TEST_F(ControllerTest, PresentingFromAViewOutsideAWindowIsRefused) {
  auto a = make("A");
  auto m = make("M");
  // A's view is in no window, so the call is dropped and neither controller records the other.
  a->presentViewController(m, false);
  EXPECT_EQ(a->presentedViewController(), nullptr);
  EXPECT_EQ(m->presentingViewController(), nullptr);
}

TEST_F(ControllerTest, ChildrenFollowTheirParentAndSizeTransitionsReachThem) {
  struct Sized : ViewController {
    ui::Size seen{0, 0};
    void viewWillTransitionToSize(ui::Size size, ui::TransitionCoordinator& c) override {
      seen = size;
      // The base call passes the size on to the children; without it the child would keep its 0 by
      // 0.
      ViewController::viewWillTransitionToSize(size, c);
    }
  };
  auto parent = std::make_shared<Sized>();
  auto child = std::make_shared<Sized>();
  // The child is added first, then its view, and then it is told that the move is done. Removal
  // runs the other way: told with a null parent first, then taken out.
  parent->addChildViewController(child);
  parent->view()->addSubview(child->view());
  child->didMoveToParentViewController(parent);
  EXPECT_EQ(parent->appearanceChildren(), (std::vector<ViewControllerPtr>{child}));
  auto window = show(parent);
  EXPECT_TRUE(child->isViewVisible());
  ui::TransitionCoordinator coordinator(0);
  bool alongside = false;
  // The first argument, the change to animate, is empty; only the completion is given, and run()
  // below has to call it.
  coordinator.animateAlongsideTransition({}, [&] { alongside = true; });
  parent->viewWillTransitionToSize(ui::Size{667, 375}, coordinator);
  coordinator.run();
  EXPECT_EQ(child->seen.width, 667);
  EXPECT_TRUE(alongside);
  child->willMoveToParentViewController(nullptr);
  child->removeFromParentViewController();
  EXPECT_EQ(child->parentViewController(), nullptr);
  EXPECT_TRUE(parent->childViewControllers().empty());
}

}  // namespace

namespace {

// The picker's "No Photos" line, when it is showing.
std::shared_ptr<ui::Label> shownEmptyAlbumNote(ui::ImagePickerController& picker) {
  // Looks at the direct subviews only and returns the first label that is not hidden, or null.
  for (const auto& v : picker.topViewController()->view()->subviews())
    if (auto label = std::dynamic_pointer_cast<ui::Label>(v); label && !label->isHidden()) return label;
  return nullptr;
}

TEST_F(ControllerTest, ThePhotoPickerSaysWhenTheAlbumIsEmpty) {
  auto root = make("A");
  auto window = show(root);
  auto picker = std::make_shared<ui::ImagePickerController>();
  root->presentViewController(picker, false);
  auto note = shownEmptyAlbumNote(*picker);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->text(), "No Photos");
}

TEST_F(ControllerTest, ThePhotoPickerShowsTheAlbumAndReportsThePickedPicture) {
  // Two photos in the album: 30 x 20 and 40 x 10.
  for (auto [w, h] : {std::pair{30, 20}, std::pair{40, 10}}) {
    // The sizes differ so that the picked image can be told by its width: 40 means the second.
    auto ctx = cg::Context::createBitmap(nullptr, w, h, 8, 0, cg::BitmapLayoutBGRAPremultiplied);
    auto png = ui::imagePNGRepresentation(ui::Image::imageWithCGImage(ctx->makeImage()));
    ASSERT_TRUE(png);
    ASSERT_TRUE(ui::PhotoAlbum::writeImageData(*png));
  }
  struct Delegate : ui::ImagePickerControllerDelegate {
    ns::Value info;
    int cancels = 0;
    void imagePickerControllerDidFinishPickingMediaWithInfo(ui::ImagePickerController&, const ns::Value& i) override {
      info = i;
    }
    // The delegate dismisses on cancel but not on a pick, so the picker is still up when Cancel is
    // performed at the end.
    void imagePickerControllerDidCancel(ui::ImagePickerController& picker) override {
      ++cancels;
      picker.dismissViewControllerAnimated(false);
    }
  };
  EXPECT_FALSE(ui::ImagePickerController::isSourceTypeAvailable(ui::ImagePickerControllerSourceType::Camera));
  auto root = make("A");
  auto window = show(root);
  auto picker = std::make_shared<ui::ImagePickerController>();
  auto delegate = std::make_shared<Delegate>();
  picker->setPickerDelegate(delegate);
  picker->setModalTransitionStyle(ui::ModalTransitionStyle::FlipHorizontal);
  root->presentViewController(picker, false);
  EXPECT_EQ(picker->topViewController()->title(), "Photos");
  ASSERT_EQ(picker->photoPaths().size(), 2u);
  EXPECT_FALSE(shownEmptyAlbumNote(*picker));

  // A tap on the second thumbnail.
  auto grid = picker->topViewController()->view();
  grid->layoutIfNeeded();
  // Thumbnails are tagged with their index, counted from 0, so tag 1 is the second picture.
  auto thumb = grid->viewWithTag(1);
  ASSERT_TRUE(thumb);
  if (const char* dir = std::getenv("UI_SCREENSHOT_DIR"))
    EXPECT_TRUE(window->writePNG(std::string(dir) + "/picker.png", 1));
  // A null target converts to window coordinates, which is what handleTouchInput takes. The point
  // 5, 5 is a little inside the thumbnail's corner.
  const ui::Point p = thumb->convertPointToView(ui::Point{5, 5}, nullptr);
  window->handleTouchInput({{1, ui::TouchPhase::Began, p}});
  window->handleTouchInput({{1, ui::TouchPhase::Ended, p}});
  auto image = delegate->info[ui::ImagePickerControllerOriginalImage].getObject<ui::Image>();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size().width, 40);
  EXPECT_EQ(delegate->info[ui::ImagePickerControllerMediaType].stringValue(), "public.image");
  EXPECT_FALSE(picker->pickPhotoAtIndex(5));

  // Cancel is the bar's right item.
  picker->topViewController()->navigationItem().rightBarButtonItem()->perform();
  EXPECT_EQ(delegate->cancels, 1);
  EXPECT_EQ(root->presentedViewController(), nullptr);
}

// The album is the person's and other applications write into it: the picker offers only
// the pictures that are files of the album itself. A link (here to a picture outside the
// album), a FIFO, a link to a FIFO and a picture padded beyond the shared-file cap are
// neither shown nor read, and presenting the picker with them there does not wait on any.
TEST_F(ControllerTest, ThePhotoPickerOffersOnlyTheAlbumsOwnPictureFiles) {
  auto ctx = cg::Context::createBitmap(nullptr, 30, 20, 8, 0, cg::BitmapLayoutBGRAPremultiplied);
  auto png = ui::imagePNGRepresentation(ui::Image::imageWithCGImage(ctx->makeImage()));
  ASSERT_TRUE(png);
  // The one real album picture, saved the ordinary way; it shows that the checks below refuse the
  // others for what they are and do not refuse everything.
  auto saved = ui::PhotoAlbum::writeImageData(*png);
  ASSERT_TRUE(saved && saved->path());
  const std::string album = ui::PhotoAlbum::albumPath();
  auto write = [](const std::string& path, const ns::Data& data) {
    // O_EXCL makes the open fail if the name is already taken, a link included, so the helper
    // cannot write over or through an existing entry.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, data.bytes(), data.length()), static_cast<ssize_t>(data.length()));
    ::close(fd);
  };
  const std::string outside = device_.rootPath() + "/outside.png";
  write(outside, *png);
  ASSERT_EQ(::symlink(outside.c_str(), (album + "/IMG_0100.png").c_str()), 0);
  // Opening a FIFO to read normally blocks until a writer opens it, and nothing here opens it to
  // write; a picker that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((album + "/IMG_0101.png").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((album + "/IMG_0101.png").c_str(), (album + "/IMG_0102.png").c_str()), 0);
  // A picture that decodes, followed by a hole past the cap (a sparse file).
  const std::string large = album + "/IMG_0103.png";
  write(large, *png);
  // Extends the file to one byte over the cap without writing the data, so its start is still a
  // valid PNG and the length is the only thing against it.
  ASSERT_EQ(::truncate(large.c_str(), static_cast<off_t>(device::kSharedFileMaxLength) + 1), 0);
  EXPECT_EQ(ui::Image::imageWithContentsOfSharedFile(large), nullptr);
  EXPECT_EQ(ui::Image::imageWithContentsOfSharedFile(album + "/IMG_0100.png"), nullptr);
  ASSERT_NE(ui::Image::imageWithContentsOfSharedFile(*saved->path()), nullptr);

  auto root = make("A");
  auto window = show(root);
  auto picker = std::make_shared<ui::ImagePickerController>();
  root->presentViewController(picker, false);
  EXPECT_EQ(picker->photoPaths(), std::vector<std::string>{*saved->path()});
  EXPECT_TRUE(picker->pickPhotoAtIndex(0));
  EXPECT_FALSE(picker->pickPhotoAtIndex(1));
}

// A save the file system refuses for want of room (a file-size limit here, as a full disk
// refuses it) fails whole, with the system's reason under the album's error, and leaves
// nothing behind in the album.
TEST_F(ControllerTest, AnAlbumSaveWithoutRoomFailsWithTheSystemsReason) {
  auto ctx = cg::Context::createBitmap(nullptr, 300, 200, 8, 0, cg::BitmapLayoutBGRAPremultiplied);
  auto png = ui::imagePNGRepresentation(ui::Image::imageWithCGImage(ctx->makeImage()));
  ASSERT_TRUE(png && png->length() > 16);
  ASSERT_TRUE(ui::PhotoAlbum::writeImageData(*png));  // the album's folder made
  // Half the picture's length lets the write begin and then fail partway: for a PNG of 800 bytes
  // the limit is 400. That is the case in which a partial file could be left behind.
  testkit::FileSizeLimit limit(png->length() / 2);
  ASSERT_TRUE(limit.ok());
  ns::Error error;
  const auto saved = ui::PhotoAlbum::writeImageData(*png, &error);
  // Lifted right after the save, before any check or listing, so that nothing else is written
  // under the limit.
  limit.lift();
  EXPECT_FALSE(saved);
  EXPECT_EQ(error.domain(), ui::AssetsLibraryErrorDomain);
  EXPECT_EQ(error.code(), ui::AssetsLibraryWriteFailedError);
  const auto reason = error.underlyingError();
  ASSERT_TRUE(reason);
  // EFBIG is what a write past the file-size limit returns. It sits beneath the album's own error
  // code, so a caller can read both.
  EXPECT_EQ(reason->domain(), ns::POSIXErrorDomain);
  EXPECT_EQ(reason->code(), EFBIG);
  const auto names = ns::FileManager::defaultManager().contentsOfDirectoryAtPath(ui::PhotoAlbum::albumPath());
  ASSERT_TRUE(names);
  // The name belongs to the first save, made before the limit; a partial file of the second would
  // be a further entry.
  EXPECT_EQ(*names, std::vector<std::string>{"IMG_0001.PNG"});
}

// The picker's bar and note are in the application's language, not the device's: an
// application written in Chinese shows Chinese on a device set to English, unless it is
// localised in the language the person prefers.
TEST_F(ControllerTest, ThePhotoPickerSpeaksTheApplicationsLanguage) {
  struct Case {
    const char* developmentRegion;
    const char* localization;  // an .lproj folder the bundle gains, or none
    std::vector<std::string> preferred;
    const char* title;
    const char* cancel;
    const char* empty;
  };
  // Case two prefers English but gets Chinese, the development region, because no en folder
  // exists. Case three adds that folder and English wins. In case four zh-TW is matched by
  // zh-Hant, giving traditional text, and wins over the en folder still there because it is
  // preferred first.
  const Case cases[] = {
      {"en", nullptr, {"en"}, "Photos", "Cancel", "No Photos"},
      {"zh_CN", nullptr, {"en"}, "照片", "取消", "没有照片"},
      {"zh_CN", "en", {"en"}, "Photos", "Cancel", "No Photos"},
      {"en", "zh-Hant", {"zh-TW", "en"}, "照片", "取消", "沒有照片"},
  };
  // Each case keeps the folders the ones before it added.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.developmentRegion) + " " + c.preferred.front());
    if (c.localization) device_.addResource(std::string(c.localization) + ".lproj/Localizable.strings", "");
    device_.setInfo("CFBundleDevelopmentRegion", ns::Value(c.developmentRegion));
    ns::Bundle::setPreferredLanguages(c.preferred);
    auto root = make("A");
    auto window = show(root);
    auto picker = std::make_shared<ui::ImagePickerController>();
    root->presentViewController(picker, false);
    EXPECT_EQ(picker->topViewController()->title(), c.title);
    EXPECT_EQ(picker->topViewController()->navigationItem().rightBarButtonItem()->title(), c.cancel);
    auto note = shownEmptyAlbumNote(*picker);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->text(), c.empty);
    root->dismissViewControllerAnimated(false);
    window->setHidden(true);
  }
}

// Views, controllers and controls belong to the main thread: debug builds refuse a call
// from any other, naming the function that checked.
TEST_F(ControllerTest, CallsFromAnotherThreadAreRefused) {
  // The objects are made on the test's own thread, so that the listed call is the only thing done
  // from another.
  auto root = make("A");
  auto next = make("B");
  auto navigation = std::make_shared<NavigationController>(root);
  auto view = std::make_shared<ui::View>();
  auto subview = std::make_shared<ui::View>();
  auto button = std::make_shared<ui::Button>();
  // Each entry pairs the name of the function that does the check with a call that leads to it.
  // The names may differ from the call: setAlpha is caught in change, and addSubview in
  // attachSubview.
  testkit::expectMainThreadOnly({
      {"change", [&] { view->setAlpha(0.5); }},
      {"setNeedsCommit", [&] { view->setNeedsDisplay(); }},
      {"attachSubview", [&] { view->addSubview(subview); }},
      {"view", [&] { root->view(); }},
      {"pushViewController", [&] { navigation->pushViewController(next, false); }},
      {"sendActionsForControlEvents", [&] { button->sendActionsForControlEvents(ui::ControlEventTouchUpInside); }},
      {"transactions", [] { ui::Transaction::begin(); }},
  });
}

}  // namespace
