/*
 * Checks the base view class: geometry and point conversion, the order of subviews and their
 * layers, the hooks on entering and leaving a tree, layout, windows, hit testing, first responder
 * and touches. Trees are built by hand and small view subclasses record what is called on them.
 * There is no fixture, so a test that shows a window hides it again at the end; visible windows
 * are shared by the whole process, and one test expects to find none.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "ns/RunLoop.h"
#include "ui/Application.h"
#include "ui/View.h"
#include "ui/Window.h"

namespace {

using ui::AffineTransform;
using ui::Point;
using ui::Rect;
using ui::Size;
using ui::View;
using ui::ViewPtr;

// Views are made as shared pointers because the tree methods take and return them that way.
ViewPtr makeView(double x, double y, double w, double h) { return std::make_shared<View>(Rect(x, y, w, h)); }

// Compares within a tiny tolerance, since a turn by pi / 2 goes through a sine and cosine that are
// not exact in floating point.
void expectPoint(Point p, double x, double y) {
  EXPECT_NEAR(p.x, x, 1e-9);
  EXPECT_NEAR(p.y, y, 1e-9);
}

void expectRect(const Rect& r, double x, double y, double w, double h) {
  EXPECT_NEAR(r.origin.x, x, 1e-9);
  EXPECT_NEAR(r.origin.y, y, 1e-9);
  EXPECT_NEAR(r.size.width, w, 1e-9);
  EXPECT_NEAR(r.size.height, h, 1e-9);
}

// Records the hooks and layout passes a view goes through.
class RecordingView : public View {
public:
  using View::View;
  // Not owned, and null when only the layout count matters. Several views may share one log, which
  // is how the order of calls between parent and child becomes visible.
  std::vector<std::string>* log = nullptr;
  std::string name;
  // Counted even without a log.
  int layouts = 0;
  void layoutSubviews() override {
    ++layouts;
    if (log) log->push_back(name + ".layout");
  }
  void willMoveToSuperview(const ViewPtr& s) override {
    // A null superview means the view is being taken out, so it gets a name of its own. The did
    // hooks below use one name for both directions.
    if (log) log->push_back(name + (s ? ".willMoveToSuperview" : ".willMoveToNoSuperview"));
  }
  void didMoveToSuperview() override {
    if (log) log->push_back(name + ".didMoveToSuperview");
  }
  void willMoveToWindow(const std::shared_ptr<ui::Window>& w) override {
    if (log) log->push_back(name + (w ? ".willMoveToWindow" : ".willMoveToNoWindow"));
  }
  void didMoveToWindow() override {
    if (log) log->push_back(name + ".didMoveToWindow");
  }
};

// The centre, the bounds and the transform determine the frame, so each step changes one of them
// and reads the frame back. The centre of (10, 20, 100, 50) is (60, 45).
TEST(ViewGeometry, FrameBoundsCenterAndTransformStayConsistent) {
  auto v = makeView(10, 20, 100, 50);
  expectRect(v->bounds(), 0, 0, 100, 50);
  expectPoint(v->center(), 60, 45);

  v->setBounds(Rect(5, 5, 200, 50));  // grows about the centre; the origin scrolls the content
  // Twice the width about x = 60 gives 60 - 100 = -40. The bounds origin of (5, 5) does not move
  // the frame.
  expectRect(v->frame(), -40, 20, 200, 50);
  v->setCenter(Point{0, 0});
  expectRect(v->frame(), -100, -25, 200, 50);

  // A transform turns about the centre; the frame is the bounding box.
  v->setTransform(AffineTransform::makeRotation(std::numbers::pi / 2));
  // The 200 by 50 view turned a quarter about (0, 0) covers 50 by 200. The bounds stay as they
  // were, since they are in the view's own space.
  expectRect(v->frame(), -25, -100, 50, 200);
  expectRect(v->bounds(), 5, 5, 200, 50);
  // Replaces the rotation and does not add to it, so the frame is 400 wide and 100 high.
  v->setTransform(AffineTransform::makeScale(2, 2));
  expectRect(v->frame(), -200, -50, 400, 100);
  // The transform goes back to identity first, so that the new frame maps directly to a centre and
  // a size.
  v->setTransform(AffineTransform());
  v->setFrame(Rect(1, 2, 3, 4));
  // Setting the frame changes the bounds size but keeps the bounds origin. The centre becomes 1 +
  // 3 / 2 = 2.5 and 2 + 4 / 2 = 4.
  expectRect(v->bounds(), 5, 5, 3, 4);
  expectPoint(v->center(), 2.5, 4);
}

// Each case is converted forward and, when it has a target view, back again in two ways, so the
// two directions are checked against each other.
TEST(ViewGeometry, ConvertsPointsAndRectanglesThroughTheTree) {
  auto window = std::make_shared<ui::Window>(Rect(0, 0, 320, 480));
  auto outer = makeView(20, 30, 200, 200);
  auto inner = makeView(10, 10, 50, 50);
  auto scrolled = makeView(100, 100, 100, 100);
  scrolled->setBounds(Rect(0, 40, 100, 100));  // content scrolled up by 40
  auto turned = makeView(0, 0, 100, 50);
  // Turned about its centre (50, 25), the view covers 25 to 75 across and -25 to 75 down in outer.
  turned->setTransform(AffineTransform::makeRotation(std::numbers::pi / 2));
  window->addSubview(outer);
  outer->addSubview(inner);
  outer->addSubview(scrolled);
  outer->addSubview(turned);

  // A null target stands for the window. For the sibling case, inner's origin is (10, 10) in
  // outer; taking off scrolled's position of (100, 100) and adding its bounds origin of (0, 40)
  // gives (-90, -50).
  struct Case {
    const char* name;
    const View* from;
    const View* to;
    Point p;
    Point expected;
  } cases[] = {
      {"inner to window", inner.get(), window.get(), {0, 0}, {30, 40}},
      {"inner to nil (window)", inner.get(), nullptr, {5, 5}, {35, 45}},
      {"window to inner", window.get(), inner.get(), {30, 40}, {0, 0}},
      {"inner to sibling with bounds origin", inner.get(), scrolled.get(), {0, 0}, {-90, -50}},
      {"scrolled to outer", scrolled.get(), outer.get(), {0, 40}, {100, 100}},
      // The turned view's centre stays at (50, 25); its local x axis points down.
      {"turned to outer", turned.get(), outer.get(), {50, 25}, {50, 25}},
      {"turned x axis", turned.get(), outer.get(), {60, 25}, {50, 35}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Point got = c.from->convertPointToView(c.p, c.to);
    expectPoint(got, c.expected.x, c.expected.y);
    // A null target has no view to convert back from, so the return trip is left out for it.
    if (c.to) {
      const Point back = c.to->convertPointToView(got, c.from);
      expectPoint(back, c.p.x, c.p.y);
      const Point from = c.from->convertPointFromView(got, c.to);
      expectPoint(from, c.p.x, c.p.y);
    }
  }
  expectRect(inner->convertRectToView(Rect(0, 0, 10, 20), window.get()), 30, 40, 10, 20);
  // A turned rectangle converts to its bounding box.
  expectRect(turned->convertRectToView(Rect(0, 0, 100, 50), outer.get()), 25, -25, 50, 100);

  // Views of two windows meet on the screen: the windows' frames count.
  auto other = std::make_shared<ui::Window>(Rect(100, 0, 100, 100));
  auto there = makeView(10, 10, 10, 10);
  other->addSubview(there);
  // The point is (10, 10) in its window and (110, 10) on the screen. The origin of inner is at
  // (30, 40) there, which leaves (80, -30).
  expectPoint(there->convertPointToView(Point{0, 0}, inner.get()), 80, -30);
}

// Runs through the operations that change order, on four views tagged 1 to 4. The order is read as
// a string of tags from back to front, so 312 means that c is at the back and b in front.
TEST(ViewTree, OrderOperationsKeepSubviewsAndLayersInStep) {
  auto root = makeView(0, 0, 100, 100);
  auto a = makeView(0, 0, 1, 1), b = makeView(0, 0, 1, 1), c = makeView(0, 0, 1, 1), d = makeView(0, 0, 1, 1);
  a->setTag(1), b->setTag(2), c->setTag(3), d->setTag(4);
  // Walks the sublayers in their own order and looks up the view of each, so layers gives the
  // layer order in tags. A missing or misplaced layer makes the strings differ. It uses EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  auto order = [&] {
    std::string s;
    for (const auto& v : root->subviews()) s += std::to_string(v->tag());
    std::string layers;
    for (const auto& l : root->layer()->sublayers())
      for (const auto& v : root->subviews())
        if (v->layer() == l) layers += std::to_string(v->tag());
    EXPECT_EQ(s, layers) << "layers out of step with subviews";
    return s;
  };
  root->addSubview(a);
  root->addSubview(b);
  root->insertSubview(c, 0);
  EXPECT_EQ(order(), "312");
  // Above means directly in front of the given view, not at the very front: 4 lands right after 3.
  root->insertSubviewAbove(d, c);
  EXPECT_EQ(order(), "3412");
  root->bringSubviewToFront(c);
  EXPECT_EQ(order(), "4123");
  root->sendSubviewToBack(b);
  EXPECT_EQ(order(), "2413");
  // The view is already a subview, so it is moved and not added twice: 2413 without the 2 is 413,
  // and 2 goes in just before 3.
  root->insertSubviewBelow(b, c);
  EXPECT_EQ(order(), "4123");
  root->exchangeSubviewAtIndex(0, 3);
  EXPECT_EQ(order(), "3124");
  // An index past the end is cut to the end, so the view comes to the front.
  root->insertSubview(a, 99);
  EXPECT_EQ(order(), "3241");
  a->removeFromSuperview();
  EXPECT_EQ(order(), "324");
  EXPECT_EQ(a->superview(), nullptr);
  // The layer has to leave its parent along with the view, or it would still belong to the old
  // tree.
  EXPECT_EQ(a->layer()->superlayer(), nullptr);

  // Moving a view to another superview takes it out of the first.
  auto other = makeView(0, 0, 1, 1);
  other->addSubview(c);
  EXPECT_EQ(order(), "24");
  EXPECT_EQ(c->superview(), other);
  // An ancestor cannot become a subview, nor the view itself.
  c->addSubview(other);
  c->addSubview(c);
  // Either call would close a loop in the tree, so both are ignored and c stays without subviews.
  EXPECT_TRUE(c->subviews().empty());

  EXPECT_EQ(root->viewWithTag(4), d);
  // View c carries tag 3 and now lives under other, so a search from root no longer finds it.
  EXPECT_EQ(root->viewWithTag(3), nullptr);
  EXPECT_TRUE(d->isDescendantOfView(root.get()));
}

TEST(ViewTree, WindowAndSuperviewHooksComeInOrder) {
  // Declared before the views that write to it, so it is destroyed after them.
  std::vector<std::string> log;
  auto window = std::make_shared<ui::Window>(Rect(0, 0, 100, 100));
  auto parent = std::make_shared<RecordingView>(Rect(0, 0, 50, 50));
  auto child = std::make_shared<RecordingView>(Rect(0, 0, 10, 10));
  parent->name = "parent", child->name = "child";
  parent->log = child->log = &log;
  parent->addSubview(child);
  // There is no window yet, so the superview hooks come alone.
  EXPECT_EQ(log, (std::vector<std::string>{"child.willMoveToSuperview", "child.didMoveToSuperview"}));
  log.clear();
  window->addSubview(parent);
  // The calls nest: will hooks go from parent to child, did hooks from child to parent, and the
  // superview pair encloses the window pair. The child hears nothing about superviews, as its own
  // has not changed.
  EXPECT_EQ(log,
            (std::vector<std::string>{"parent.willMoveToSuperview", "parent.willMoveToWindow", "child.willMoveToWindow",
                                      "child.didMoveToWindow", "parent.didMoveToWindow", "parent.didMoveToSuperview"}));
  EXPECT_EQ(child->window(), window);
  // A window counts as being in itself, so code that asks a view for its window need not treat
  // windows apart.
  EXPECT_EQ(window->window(), window);
  log.clear();
  parent->removeFromSuperview();
  EXPECT_EQ(log, (std::vector<std::string>{"parent.willMoveToNoSuperview", "parent.willMoveToNoWindow",
                                           "child.willMoveToNoWindow", "child.didMoveToWindow",
                                           "parent.didMoveToWindow", "parent.didMoveToSuperview"}));
  EXPECT_EQ(child->window(), nullptr);
}

// Growth of the parent is split among the flexible margins and sizes in proportion to their old
// lengths; parts that are not flexible keep theirs. Here the parent grows by 100 in both
// directions.
TEST(ViewLayout, AutoresizingSharesTheChangeAmongFlexibleParts) {
  struct Case {
    const char* name;
    unsigned mask;
    Rect expected;  // for a child at (20, 10, 60, 30) in 100 x 50 grown to 200 x 150
  } cases[] = {
      {"none", ui::ViewAutoresizingNone, Rect(20, 10, 60, 30)},
      {"flexible width", ui::ViewAutoresizingFlexibleWidth, Rect(20, 10, 160, 30)},
      {"flexible height", ui::ViewAutoresizingFlexibleHeight, Rect(20, 10, 60, 130)},
      {"flexible size", ui::ViewAutoresizingFlexibleWidth | ui::ViewAutoresizingFlexibleHeight, Rect(20, 10, 160, 130)},
      {"flexible left", ui::ViewAutoresizingFlexibleLeftMargin, Rect(120, 10, 60, 30)},
      {"flexible right", ui::ViewAutoresizingFlexibleRightMargin, Rect(20, 10, 60, 30)},
      // Margins 20 and 20 share 100 equally: stays centred horizontally.
      {"centred", 45, Rect(70, 60, 60, 30)},
      // Left 20, width 60 share 100 as 1:3.
      {"left and width", ui::ViewAutoresizingFlexibleLeftMargin | ui::ViewAutoresizingFlexibleWidth,
       Rect(45, 10, 135, 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because a resize changes the child's frame and the next share
    // would start from the wrong lengths.
    auto parent = makeView(0, 0, 100, 50);
    auto child = makeView(20, 10, 60, 30);
    // The mask has to be set before the parent changes size, since that change is what moves the
    // child.
    child->setAutoresizingMask(c.mask);
    parent->addSubview(child);
    parent->setFrame(Rect(0, 0, 200, 150));
    const Rect f = child->frame();
    expectRect(f, c.expected.origin.x, c.expected.origin.y, c.expected.size.width, c.expected.size.height);
  }
  // Zero-length flexible parts share equally; a view that does not autoresize its subviews
  // leaves them alone.
  auto parent = makeView(0, 0, 100, 100);
  auto fill = makeView(0, 0, 100, 100);
  fill->setAutoresizingMask(45);
  parent->addSubview(fill);
  parent->setBounds(Rect(0, 0, 200, 100));
  // Both side margins start at 0, so there is no proportion to go by; each gets half of the extra
  // 100. The height did not change, so y stays 0.
  expectRect(fill->frame(), 50, 0, 100, 100);
  parent->setAutoresizesSubviews(false);
  parent->setBounds(Rect(0, 0, 300, 100));
  expectRect(fill->frame(), 50, 0, 100, 100);
}

TEST(ViewLayout, LayoutRunsWhereMarkedAndOncePerTurnInAVisibleWindow) {
  auto parent = std::make_shared<RecordingView>(Rect(0, 0, 100, 100));
  auto child = std::make_shared<RecordingView>(Rect(0, 0, 10, 10));
  parent->addSubview(child);
  // New views start out marked. The call lays out the view and its marked subviews at once, with
  // no window needed.
  parent->layoutIfNeeded();
  EXPECT_EQ(parent->layouts, 1);
  EXPECT_EQ(child->layouts, 1);
  parent->layoutIfNeeded();
  EXPECT_EQ(parent->layouts, 1);
  // A size change marks the view; a move does not.
  child->setCenter(Point{50, 50});
  parent->layoutIfNeeded();
  EXPECT_EQ(child->layouts, 1);
  child->setBounds(Rect(0, 0, 20, 20));
  parent->layoutIfNeeded();
  EXPECT_EQ(child->layouts, 2);
  // The pass reached the child through a parent that was not marked, and the parent's own layout
  // did not run again.
  EXPECT_EQ(parent->layouts, 1);

  // In a visible window, marked views are laid out on the next main-loop turn, and several
  // marks in one turn make one pass.
  auto window = std::make_shared<ui::Window>(Rect(0, 0, 100, 100));
  window->addSubview(parent);
  window->makeKeyAndVisible();
  // Joining the window may cause passes of its own. They have to be over before the count is
  // taken, or they would be mistaken for the pass under test.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !parent->needsLayout() && !window->needsLayout(); }))
      << "timed out";
  const int before = parent->layouts;
  parent->setNeedsLayout();
  parent->setNeedsLayout();
  EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return parent->layouts > before; }));
  EXPECT_TRUE(ns::RunLoop::main().runUntilIdle());  // a second pass would be queued by now
  EXPECT_EQ(parent->layouts, before + 1);
  // Hidden again so that the window leaves the list of visible windows before the next test.
  window->setHidden(true);
}

TEST(ViewTree, WindowsAreListedShownByLevelAndOneIsKey) {
  auto app = ui::Application::sharedApplication();
  // Other windows may exist in the process, so the counts below are relative to this one.
  const auto before = app->windows().size();
  auto a = std::make_shared<ui::Window>(Rect(0, 0, 10, 10));
  auto b = std::make_shared<ui::Window>(Rect(0, 0, 10, 10));
  EXPECT_EQ(app->windows().size(), before + 2);
  EXPECT_TRUE(a->isHidden());  // windows start hidden
  EXPECT_TRUE(ui::Window::visibleWindows().empty());
  b->setWindowLevel(ui::WindowLevelAlert);
  b->makeKeyAndVisible();
  // Shown after b and now key, yet listed before it: the list goes by level, and b is at alert
  // level. Being key and being in front are separate things.
  a->makeKeyAndVisible();
  EXPECT_TRUE(a->isKeyWindow());
  EXPECT_FALSE(b->isKeyWindow());
  EXPECT_EQ(app->keyWindow(), a);
  EXPECT_EQ(ui::Window::visibleWindows(), (std::vector<std::shared_ptr<ui::Window>>{a, b}));  // by level
  // Visible windows are kept alive; hidden ones go when their owner lets go.
  std::weak_ptr<ui::Window> weak = b;
  b.reset();
  EXPECT_FALSE(weak.expired());
  // The pointer from lock lasts until the end of the statement, so the window lives through its
  // own hiding and is destroyed right after it.
  weak.lock()->setHidden(true);
  EXPECT_TRUE(weak.expired());
  a->setHidden(true);
  // Window b is gone from the application's list, while a is hidden but still owned here and so
  // still listed.
  EXPECT_EQ(app->windows().size(), before + 1);
}

// The search goes from the front subview to the back one and into each, and a view that is
// disabled, hidden or nearly transparent is passed over together with its subviews.
TEST(ViewEvents, HitTestingFindsTheFrontmostInteractiveView) {
  auto root = makeView(0, 0, 200, 200);
  auto back = makeView(0, 0, 100, 100);
  auto front = makeView(50, 50, 100, 100);
  auto inFront = makeView(10, 10, 20, 20);   // at (60, 60) in root
  auto outside = makeView(150, 0, 100, 20);  // reaches past root's right edge
  root->addSubview(back);
  root->addSubview(front);
  front->addSubview(inFront);
  root->addSubview(outside);
  auto hit = [&](double x, double y) { return root->hitTest(Point{x, y}, nullptr); };
  EXPECT_EQ(hit(10, 10), back);
  EXPECT_EQ(hit(60, 60), inFront);
  EXPECT_EQ(hit(100, 100), front);
  // This view covers 150 to 250 across, so x = 199 is in both it and root, while 210 is in it
  // alone.
  EXPECT_EQ(hit(199, 5), outside);
  EXPECT_EQ(hit(210, 5), nullptr);  // outside root: subviews are not searched
  front->setUserInteractionEnabled(false);
  EXPECT_EQ(hit(60, 60), back);
  // At (120, 120) front was the only subview, so with it out of play the point falls to root
  // itself.
  EXPECT_EQ(hit(120, 120), root);
  front->setUserInteractionEnabled(true);
  front->setHidden(true);
  EXPECT_EQ(hit(60, 60), back);
  front->setHidden(false);
  // An alpha this low counts as invisible for touches although it is not zero.
  front->setAlpha(0.005);
  EXPECT_EQ(hit(60, 60), back);
  front->setAlpha(1);
  front->setTransform(AffineTransform::makeScale(0.5, 0.5));  // now covers 75..125
  // The scaled front starts at 75, so (60, 60) now misses it and reaches back.
  EXPECT_EQ(hit(60, 60), back);
  EXPECT_EQ(hit(80, 80), inFront);  // inFront lies at 80..90 after the scale
}

// Takes the first responder when asked.
class FieldView : public View {
public:
  using View::View;
  // Makes the view refuse to give up first responder when asked politely; a forced endEditing goes
  // past it.
  bool refuse = false;
  bool canBecomeFirstResponder() const override { return true; }
  bool canResignFirstResponder() const override { return !refuse; }
};

TEST(ViewEvents, EndEditingResignsTheFirstResponderInside) {
  auto window = std::make_shared<ui::Window>(Rect(0, 0, 100, 100));
  auto form = makeView(0, 0, 100, 100);
  auto field = std::make_shared<FieldView>(Rect(0, 0, 10, 10));
  auto elsewhere = makeView(0, 0, 10, 10);
  window->addSubview(form);
  window->addSubview(elsewhere);
  form->addSubview(field);
  EXPECT_FALSE(std::make_shared<FieldView>()->becomeFirstResponder());  // not in a window
  ASSERT_TRUE(field->becomeFirstResponder());
  EXPECT_TRUE(field->isFirstResponder());
  // The responder is not inside this view, so there is nothing to end: the answer is true and the
  // field keeps its state.
  EXPECT_TRUE(elsewhere->endEditing(false));
  EXPECT_TRUE(field->isFirstResponder());
  field->refuse = true;
  EXPECT_FALSE(form->endEditing(false));
  EXPECT_TRUE(field->isFirstResponder());
  // Force overrides the refusal, and the result is true because editing did end.
  EXPECT_TRUE(form->endEditing(true));
  EXPECT_FALSE(field->isFirstResponder());
  // Leaving the window gives up the first responder too.
  field->refuse = false;
  ASSERT_TRUE(field->becomeFirstResponder());
  form->removeFromSuperview();
  EXPECT_EQ(window->firstResponder(), nullptr);
}

// Logs the touches it gets.
class TouchView : public View {
public:
  using View::View;
  std::vector<std::string> log;
  void touchesBegan(const ui::TouchSet& t, const ui::Event* e) override { note("began", t); }
  void touchesMoved(const ui::TouchSet& t, const ui::Event* e) override { note("moved", t); }
  void touchesEnded(const ui::TouchSet& t, const ui::Event* e) override { note("ended", t); }
  void touchesCancelled(const ui::TouchSet& t, const ui::Event* e) override { note("cancelled", t); }

private:
  // Logs the first touch of the set in this view's own coordinates, cut to whole numbers, with its
  // tap count. A touch at (60, 60) in the window reads as 10,10 x1 in a view placed at (50, 50).
  // The set must not be empty.
  void note(const char* what, const ui::TouchSet& t) {
    const Point p = t.front()->locationInView(this);
    log.push_back(std::string(what) + " " + std::to_string(static_cast<int>(p.x)) + "," +
                  std::to_string(static_cast<int>(p.y)) + " x" + std::to_string(t.front()->tapCount()));
  }
};

// A touch belongs to the view it began on until it ends. Since plain has no handlers, its touches
// travel up to target, which logs them in its own coordinates.
TEST(ViewEvents, TouchesFollowTheViewTheyBeganOnAndUnhandledOnesGoUp) {
  auto window = std::make_shared<ui::Window>(Rect(0, 0, 200, 200));
  auto target = std::make_shared<TouchView>(Rect(50, 50, 50, 50));
  // In window coordinates it covers 60 to 80 both ways, so (65, 65) is on it and (55, 55) is on
  // target itself.
  auto plain = makeView(10, 10, 20, 20);  // passes its touches to its superview
  target->addSubview(plain);
  window->addSubview(target);
  window->makeKeyAndVisible();
  using ui::TouchPhase;
  window->handleTouchInput({{1, TouchPhase::Began, {60, 60}}});
  window->handleTouchInput({{1, TouchPhase::Moved, {150, 150}}});  // outside: still its touch
  window->handleTouchInput({{1, TouchPhase::Ended, {150, 150}}});
  window->handleTouchInput({{2, TouchPhase::Began, {65, 65}}});  // on `plain`: handled by target
  window->handleTouchInput({{2, TouchPhase::Ended, {65, 65}}});
  window->handleTouchInput({{3, TouchPhase::Moved, {1, 1}}});  // unknown touch: ignored
  window->handleTouchInput({{4, TouchPhase::Began, {55, 55}}});
  // Only touch 4 is still down, so one cancelled entry follows, at the place where that touch was
  // last seen.
  window->cancelAllTouches();
  EXPECT_EQ(target->log,
            (std::vector<std::string>{"began 10,10 x1", "moved 100,100 x1", "ended 100,100 x1", "began 15,15 x1",
                                      "ended 15,15 x1", "began 5,5 x1", "cancelled 5,5 x1"}));
  window->setHidden(true);
}

}  // namespace
