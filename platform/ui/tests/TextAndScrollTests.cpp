/*
 * Drives text fields, text views, search bars, scroll views, tables and small indicators, and
 * checks the state and callbacks they end with. Most tests work through a shared fixture: touches
 * enter by the window, time moves by a manual clock, and the main run loop is turned after each
 * step so that timers and queued work have run before the next check. Small delegate structs log
 * their callbacks as strings, so one vector comparison checks both which calls came and their
 * order. Offsets, frames and row positions are compared with exact numbers worked out from the
 * sizes each test sets.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ns/Clock.h"
#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"
#include "testkit/TempDevice.h"
#include "ui/Indicators.h"
#include "ui/SearchBar.h"
#include "ui/TableView.h"
#include "ui/TextField.h"
#include "ui/Window.h"

namespace {

using ui::Point;
using ui::Rect;
using ui::TouchPhase;

// Gives each test a key window of 375 by 667 points, a temporary device and a clock that stands
// still between calls to advance. A test that needs a timer or an animation to finish has to call
// advance itself.
class ModelTest : public ::testing::Test {
protected:
  // The window is made here and not in a member initialiser, so the device and the manual clock
  // are both in place before it appears.
  void SetUp() override {
    window_ = std::make_shared<ui::Window>(Rect(0, 0, 375, 667));
    window_->makeKeyAndVisible();
  }
  // A visible window is kept alive even when its owner lets go, so dropping window_ would not be
  // enough: it would still be on show in the next test.
  void TearDown() override { window_->setHidden(true); }
  // Moves the manual clock, then lets the loop take two turns of its own: a turn runs the
  // work performed on the loop and then fires the timers that fell due, so the timers fire
  // in the first and what they queued or made due at once runs in the second.
  void advance(double seconds) {
    // The clock moves before the loop turns, because the timers that fire are those due at the new
    // time.
    ns::Clock::advance(seconds);
    for (int turn = 0; turn < 2; ++turn) {
      bool ran = false;
      // The queued block sets the flag and runUntil turns the loop until it is set, so one pass
      // here means the loop has really run. A failed ASSERT leaves advance but not the test that
      // called it.
      ns::RunLoop::main().perform([&] { ran = true; });
      ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return ran; }));
    }
  }
  // The touch id is fixed at 1, so a Began, its moves and its Ended belong to one finger. End one
  // touch before beginning another; tests with two fingers call handleTouchInput directly.
  void touch(TouchPhase phase, double x, double y) { window_->handleTouchInput({{1, phase, Point{x, y}}}); }
  // A drag from one point to another in `steps` moves, `dt` seconds apart.
  void drag(Point from, Point to, int steps, double dt) {
    touch(TouchPhase::Began, from.x, from.y);
    for (int i = 1; i <= steps; ++i) {
      // Time passes before each move, which sets the finger's speed: 150 points in 10 steps of 0.1
      // s is 15 points a step, or 150 points per second.
      advance(dt);
      touch(TouchPhase::Moved, from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps);
    }
    // The finger lifts where the last move left it and with no time in between, so it is still in
    // motion when the drag ends.
    touch(TouchPhase::Ended, to.x, to.y);
  }

  // Members are destroyed in reverse order, so the fixture's hold on the window goes first, then
  // the manual clock, then the device. Keep this order when adding members.
  testkit::TempDevice device_;
  ns::Clock::ManualScope clock_;
  std::shared_ptr<ui::Window> window_;
};

// --- Text ---

struct FieldLog : ui::TextFieldDelegate {
  std::vector<std::string> log;
  // When false, text holding a digit is refused. A deletion passes an empty string, in which no
  // digit is found, so it still goes through.
  bool allowDigits = true;
  bool textFieldShouldBeginEditing(ui::TextField&) override {
    log.push_back("should-begin");
    return true;
  }
  void textFieldDidBeginEditing(ui::TextField&) override { log.push_back("did-begin"); }
  void textFieldDidEndEditing(ui::TextField&) override { log.push_back("did-end"); }
  bool textFieldShouldChangeCharactersInRange(ui::TextField&, ns::Range r, const std::string& s) override {
    // Logged before the answer is given, so a refused change shows in the log as well.
    log.push_back("change " + std::to_string(r.location) + "," + std::to_string(r.length) + " '" + s + "'");
    return allowDigits || s.find_first_of("0123456789") == std::string::npos;
  }
  bool textFieldShouldReturn(ui::TextField&) override {
    log.push_back("return");
    return true;
  }
};

// Follows one field through a whole editing session: tap, typing, a refused change, a replacement,
// return, and handing over to a second field. The log, the notices and the action counter are
// three separate views of the same edits and have to agree.
TEST_F(ModelTest, TextFieldEditsThroughItsDelegateAndTheKeyboardComesAndGoes) {
  auto field = std::make_shared<ui::TextField>(Rect(10, 100, 200, 30));
  window_->addSubview(field);
  auto delegate = std::make_shared<FieldLog>();
  field->setDelegate(delegate);
  field->setKeyboardType(ui::KeyboardType::NumberPad);
  std::vector<std::string> notices;
  std::vector<Rect> frames;
  std::vector<std::shared_ptr<ns::NotificationObserver>> observers;
  for (const char* name :
       {ui::KeyboardWillShowNotification, ui::KeyboardWillHideNotification, ui::TextFieldTextDidChangeNotification}) {
    // The observer captures locals of this test by reference, so it must be removed before they go
    // out of scope; the last line of the test does that.
    observers.push_back(
        ns::NotificationCenter::defaultCenter().addObserver(std::string(name), nullptr, [&](const ns::Notification& n) {
          notices.push_back(n.name());
          // The text notice carries no keyboard frame, so frames holds one entry for each keyboard
          // notice only.
          if (n.name() != ui::TextFieldTextDidChangeNotification) frames.push_back(ui::keyboardFrameEnd(n));
        }));
  }
  int changed = 0;
  field->addAction([&](ui::Control&, const ui::Event*) { ++changed; }, ui::ControlEventEditingChanged);

  field->insertText("x");  // not editing: nothing
  EXPECT_EQ(field->text(), "");
  // A tap on the field begins editing.
  touch(TouchPhase::Began, 20, 110);
  // The point (20, 110) lies inside the field, which covers 10 to 210 across and 100 to 130 down.
  touch(TouchPhase::Ended, 20, 110);
  EXPECT_TRUE(field->isFirstResponder());
  EXPECT_TRUE(field->isEditing());
  EXPECT_EQ(delegate->log, (std::vector<std::string>{"should-begin", "did-begin"}));
  // One frame means that the keyboard was announced once, and that its end frame sits on the
  // window's bottom edge.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], Rect(0, 667 - ui::KeyboardHeight, 375, ui::KeyboardHeight));

  field->insertText("ab");
  field->insertText("\xe4\xb8\xad");  // one UTF-16 unit
  // Removes the whole character, which is three bytes in UTF-8 but one unit in the range passed to
  // the delegate. That is why the log below shows the change as 2,1.
  field->deleteBackward();
  field->insertText("c");
  EXPECT_EQ(field->text(), "abc");
  delegate->allowDigits = false;
  field->insertText("7");  // refused: no change, no event, no notice
  EXPECT_EQ(field->text(), "abc");
  // The range covers the b of abc, so two letters take the place of one.
  EXPECT_TRUE(field->replaceCharactersInRange(ns::Range{1, 1}, "XY"));
  EXPECT_EQ(field->text(), "aXYc");
  // The five are ab, the Chinese character, the deletion, c and XY. The x typed before editing and
  // the refused 7 count for nothing.
  EXPECT_EQ(changed, 5);
  EXPECT_EQ(std::count(notices.begin(), notices.end(), ui::TextFieldTextDidChangeNotification), 5);
  // Skips should-begin and did-begin, which the tap logged first. The refused 7 is in this list,
  // since the delegate is asked before anything changes.
  const std::vector<std::string> changes(delegate->log.begin() + 2, delegate->log.end());
  EXPECT_EQ(changes, (std::vector<std::string>{"change 0,0 'ab'", "change 2,0 '\xe4\xb8\xad'", "change 2,1 ''",
                                               "change 2,0 'c'", "change 3,0 '7'", "change 1,1 'XY'"}));

  // Return: the delegate is asked; with an end-on-exit action the field resigns.
  field->addAction([](ui::Control&, const ui::Event*) {}, ui::ControlEventEditingDidEndOnExit);
  delegate->log.clear();
  // In a single-line field a newline is the return key, not text: the log gets no change entry for
  // it.
  field->insertText("\n");
  EXPECT_EQ(delegate->log, (std::vector<std::string>{"return", "did-end"}));
  EXPECT_FALSE(field->isFirstResponder());
  EXPECT_EQ(notices.back(), ui::KeyboardWillHideNotification);
  // The hide notice gives the frame the keyboard ends in, which starts at the window's bottom
  // edge, just out of sight.
  EXPECT_EQ(frames.back().minY(), 667);
  EXPECT_EQ(field->keyboardType(), ui::KeyboardType::NumberPad);

  // Moving from one field to another keeps the keyboard up.
  auto other = std::make_shared<ui::TextField>(Rect(10, 200, 200, 30));
  window_->addSubview(other);
  field->becomeFirstResponder();
  // Drops the notices of the first field's own start, so what is left comes from the handover
  // alone.
  notices.clear();
  EXPECT_TRUE(other->becomeFirstResponder());
  EXPECT_FALSE(field->isEditing());
  // A single show notice and no hide in between: the first field gives up editing without sending
  // the keyboard away.
  EXPECT_EQ(notices, (std::vector<std::string>{ui::KeyboardWillShowNotification}));
  EXPECT_TRUE(window_->endEditing(true));
  EXPECT_EQ(notices.back(), ui::KeyboardWillHideNotification);
  // The default notification centre outlives the test, and the observers write to vectors that are
  // about to be destroyed.
  for (const auto& o : observers) ns::NotificationCenter::defaultCenter().removeObserver(o);
}

// The delegate always refuses to end editing. A polite request respects that; a forced end and
// removal from the window do not, yet the delegate still hears that editing ended.
TEST_F(ModelTest, AForcedEndOrLeavingTheWindowEndsEditingEvenWhenTheDelegateRefuses) {
  struct Stubborn : ui::TextFieldDelegate {
    int ends = 0;
    bool textFieldShouldEndEditing(ui::TextField&) override { return false; }
    void textFieldDidEndEditing(ui::TextField&) override { ++ends; }
  };
  auto field = std::make_shared<ui::TextField>(Rect(10, 100, 200, 30));
  window_->addSubview(field);
  auto stubborn = std::make_shared<Stubborn>();
  field->setDelegate(stubborn);
  ASSERT_TRUE(field->becomeFirstResponder());
  EXPECT_FALSE(field->resignFirstResponder());
  // Without force the refusal comes back as false and the field goes on editing, so callers must
  // check the result.
  EXPECT_FALSE(window_->endEditing(false));
  EXPECT_TRUE(field->isEditing());
  EXPECT_TRUE(window_->endEditing(true));
  EXPECT_FALSE(field->isEditing());
  EXPECT_FALSE(field->isFirstResponder());
  EXPECT_EQ(stubborn->ends, 1);
  ASSERT_TRUE(field->becomeFirstResponder());
  field->removeFromSuperview();
  EXPECT_FALSE(field->isEditing());
  // Taken out of the tree while editing, the field reports a second end, and the window no longer
  // points to it as first responder.
  EXPECT_EQ(stubborn->ends, 2);
  EXPECT_EQ(window_->firstResponder(), nullptr);
}

// One object serves as delegate of both controls, so the log also shows the order of calls across
// them.
TEST_F(ModelTest, TextViewAndSearchBarReportTheirChanges) {
  struct ViewLog : ui::TextViewDelegate, ui::SearchBarDelegate {
    std::vector<std::string> log;
    bool textViewShouldChangeTextInRange(ui::TextView&, ns::Range, const std::string& s) override { return s != "!"; }
    void textViewDidChange(ui::TextView& v) override { log.push_back("view " + v.text()); }
    void searchBarTextDidChange(ui::SearchBar&, const std::string& text) override { log.push_back("bar " + text); }
    void searchBarSearchButtonClicked(ui::SearchBar& b) override { log.push_back("search " + b.text()); }
  };
  auto log = std::make_shared<ViewLog>();
  auto view = std::make_shared<ui::TextView>(Rect(0, 0, 200, 100));
  window_->addSubview(view);
  view->setDelegate(log);
  ASSERT_TRUE(view->becomeFirstResponder());
  view->insertText("hi");
  // Refused by the delegate, so neither the text nor the log gets it.
  view->insertText("!");
  // A text view takes the newline as text, while the same newline in the search field below means
  // search.
  view->insertText("\n");
  EXPECT_EQ(view->text(), "hi\n");
  auto bar = std::make_shared<ui::SearchBar>();
  window_->addSubview(bar);
  bar->setDelegate(log);
  ASSERT_TRUE(bar->becomeFirstResponder());
  // The window has one first responder, so starting in the bar ends editing in the text view.
  EXPECT_FALSE(view->isEditing());
  bar->searchField()->insertText("tea");
  bar->searchField()->insertText("\n");
  EXPECT_EQ(log->log, (std::vector<std::string>{"view hi", "view hi\n", "bar tea", "search tea"}));
}

// --- Scrolling ---

struct ScrollLog : ui::ScrollViewDelegate {
  std::vector<std::string> log;
  // Scroll callbacks are counted apart from the log, so the log reads the same however many moves
  // a drag takes.
  int scrolls = 0;
  void scrollViewDidScroll(ui::ScrollView&) override { ++scrolls; }
  void scrollViewWillBeginDragging(ui::ScrollView&) override { log.push_back("begin-drag"); }
  void scrollViewDidEndDragging(ui::ScrollView&, bool d) override {
    log.push_back(d ? "end-drag decelerate" : "end-drag");
  }
  void scrollViewDidEndDecelerating(ui::ScrollView&) override { log.push_back("end-decelerate"); }
  void scrollViewDidEndScrollingAnimation(ui::ScrollView&) override { log.push_back("end-animation"); }
};

// Five pages of 375 points give offsets from 0 to 1500. Where a drag settles depends on both
// distance and speed: half a page is 187.5 points, so a slow drag of 150 goes back and one of 250
// goes on.
TEST_F(ModelTest, ADragScrollsAndPagingSettlesOnAPage) {
  auto scroll = std::make_shared<ui::ScrollView>(Rect(0, 0, 375, 667));
  scroll->setContentSize(ui::Size{375 * 5, 667});
  scroll->setPagingEnabled(true);
  scroll->setBounces(false);
  window_->addSubview(scroll);
  auto log = std::make_shared<ScrollLog>();
  scroll->setDelegate(log);

  // A slow drag of 150 points left stays on the first page.
  drag(Point{300, 300}, Point{150, 300}, 10, 0.1);
  // Read before the clock moves: the offset already holds the page the view will settle on.
  EXPECT_EQ(scroll->contentOffset().x, 0);
  advance(1);
  EXPECT_EQ(log->log, (std::vector<std::string>{"begin-drag", "end-drag decelerate", "end-decelerate"}));
  // A slow drag past half a page lands on the next one.
  log->log.clear();
  drag(Point{300, 300}, Point{50, 300}, 10, 0.1);
  advance(1);
  EXPECT_EQ(scroll->contentOffset().x, 375);
  // A quick flick turns a page even when short.
  drag(Point{300, 300}, Point{250, 300}, 2, 0.01);
  advance(1);
  // The flick covers 50 points in 0.02 s, or 2500 points per second, so the page turns from 375 to
  // 750 although 50 is far below half a page.
  EXPECT_EQ(scroll->contentOffset().x, 750);
  // No bouncing: a drag past the start stops at the edge.
  scroll->setContentOffset(Point{0, 0});
  touch(TouchPhase::Began, 100, 300);
  touch(TouchPhase::Moved, 200, 300);
  // The finger moved 100 points right, which would give an offset of -100 if it were not held at
  // the edge.
  EXPECT_EQ(scroll->contentOffset().x, 0);
  touch(TouchPhase::Ended, 200, 300);
  advance(1);

  scroll->setContentOffset(Point{375 * 4, 0}, true);
  EXPECT_EQ(scroll->contentOffset().x, 1500);  // the model at once
  // Taken after the offset has jumped, so the check below shows that the running animation adds no
  // scroll callbacks of its own.
  const int before = log->scrolls;
  advance(1);
  EXPECT_EQ(log->log.back(), "end-animation");
  EXPECT_EQ(log->scrolls, before);
}

TEST_F(ModelTest, APullPastTheTopStartsTheRefreshControl) {
  auto scroll = std::make_shared<ui::ScrollView>(Rect(0, 0, 375, 667));
  scroll->setContentSize(ui::Size{375, 2000});
  window_->addSubview(scroll);
  auto refresh = std::make_shared<ui::RefreshControl>();
  scroll->addSubview(refresh);
  int refreshes = 0;
  refresh->addAction([&](ui::Control&, const ui::Event*) { ++refreshes; }, ui::ControlEventValueChanged);
  // Bouncing: the content follows half the pull past the edge.
  touch(TouchPhase::Began, 100, 100);
  touch(TouchPhase::Moved, 100, 160);
  EXPECT_EQ(scroll->contentOffset().y, -30);  // half the 60-point pull
  // The finger is now 200 points below its start, which by the same halving is 100 points past the
  // edge.
  touch(TouchPhase::Moved, 100, 300);
  touch(TouchPhase::Ended, 100, 300);
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(refresh->isRefreshing());
  advance(1);
  // While refreshing, the top inset holds the content down by the control's height, and the offset
  // rests at minus that height so the control stays in sight.
  EXPECT_EQ(scroll->contentInset().top, ui::RefreshControl::kHeight);
  EXPECT_EQ(scroll->contentOffset().y, -ui::RefreshControl::kHeight);
  // Ending takes the inset away again, and the content slides back to the top.
  refresh->endRefreshing();
  advance(1);
  EXPECT_EQ(scroll->contentInset().top, 0);
  EXPECT_EQ(scroll->contentOffset().y, 0);
  // A short pull does not refresh.
  drag(Point{100, 100}, Point{100, 150}, 5, 0.1);
  advance(1);
  // A 50-point pull moves the content 25 points, too little to start another refresh, so the count
  // stays at one.
  EXPECT_EQ(refreshes, 1);
}

TEST_F(ModelTest, ZoomingScalesTheDelegatesViewAndAPinchZooms) {
  struct Zoom : ui::ScrollViewDelegate {
    ui::ViewPtr picture = std::make_shared<ui::View>(Rect(0, 0, 400, 300));
    int zooms = 0;
    ui::ViewPtr viewForZoomingInScrollView(ui::ScrollView&) override { return picture; }
    void scrollViewDidZoom(ui::ScrollView&) override { ++zooms; }
  };
  auto scroll = std::make_shared<ui::ScrollView>(Rect(0, 0, 375, 667));
  auto zoom = std::make_shared<Zoom>();
  scroll->addSubview(zoom->picture);
  scroll->setDelegate(zoom);
  window_->addSubview(scroll);
  scroll->setMinimumZoomScale(0.5);
  scroll->setMaximumZoomScale(2);
  scroll->setZoomScale(0.5);
  // The content size was not set by the test: it follows the zoomed view, 400 times 0.5.
  EXPECT_EQ(scroll->contentSize().width, 200);
  EXPECT_EQ(zoom->picture->frame(), Rect(0, 0, 200, 150));
  scroll->setZoomScale(5);  // clamped
  EXPECT_EQ(scroll->zoomScale(), 2);
  // Back to 1, so the pinch factor can be read directly as the new scale.
  scroll->setZoomScale(1);
  // Two fingers spreading from 100 to 150 points apart zoom by 1.5.
  window_->handleTouchInput({{1, TouchPhase::Began, Point{100, 200}}, {2, TouchPhase::Began, Point{200, 200}}});
  // Both fingers move in one call, so the distance goes from 100 to 150 in a single step.
  window_->handleTouchInput({{1, TouchPhase::Moved, Point{75, 200}}, {2, TouchPhase::Moved, Point{225, 200}}});
  EXPECT_DOUBLE_EQ(scroll->zoomScale(), 1.5);
  EXPECT_TRUE(scroll->isZooming());
  window_->handleTouchInput({{1, TouchPhase::Ended, Point{75, 200}}, {2, TouchPhase::Ended, Point{225, 200}}});
  EXPECT_FALSE(scroll->isZooming());
  EXPECT_EQ(scroll->contentSize().width, 600);
  // The scales 0.5, 2, 1 and 1.5 make four changes. The bound is a minimum, so a pinch may report
  // more often.
  EXPECT_GE(zoom->zooms, 4);
}

// --- Tables ---

struct Rows : ui::TableViewDataSource, ui::TableViewDelegate {
  long sections = 2;
  long rows = 30;
  // Counts the cells really built, which is how the tests see whether cells are reused.
  int made = 0;
  std::vector<std::string> selected;
  long numberOfSectionsInTableView(ui::TableView&) override { return sections; }
  long numberOfRowsInSection(ui::TableView&, long) override { return rows; }
  ui::TableViewCellPtr cellForRowAtIndexPath(ui::TableView& table, const ui::IndexPath& p) override {
    auto cell = table.dequeueReusableCellWithIdentifier("row");
    if (!cell) {
      // The identifier must match the one asked for above, or cells handed back to the pool would
      // not be found again.
      cell = std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, "row");
      ++made;
    }
    // Set on each call, because a reused cell still shows the text of its former row.
    cell->textLabel()->setText(std::to_string(p.section) + "." + std::to_string(p.row));
    return cell;
  }
  std::string titleForHeaderInSection(ui::TableView&, long s) override { return "Section " + std::to_string(s); }
  std::vector<std::string> sectionIndexTitlesForTableView(ui::TableView&) override { return {"A", "B"}; }
  std::optional<ui::IndexPath> willSelectRowAtIndexPath(ui::TableView&, const ui::IndexPath& p) override {
    if (p.row == 3) return std::nullopt;  // row 3 cannot be selected
    return p;
  }
  void didSelectRowAtIndexPath(ui::TableView&, const ui::IndexPath& p) override {
    selected.push_back(std::to_string(p.section) + "." + std::to_string(p.row));
  }
};

TEST_F(ModelTest, TableReusesCellsAsItScrollsAndSelectsByTap) {
  auto table = std::make_shared<ui::TableView>(Rect(0, 0, 375, 440));
  auto rows = std::make_shared<Rows>();
  table->setDataSource(rows);
  table->setTableDelegate(rows);
  window_->addSubview(table);
  // Cells are made during layout, so the table has to be laid out before they can be counted. Row
  // 9 starts at 22 + 9 * 44 = 418 and is partly in sight; row 10 would start at 462.
  table->layoutIfNeeded();
  // 22-point header + 10 rows of 44 fill 440 points (the tenth only partly).
  EXPECT_EQ(table->visibleCells().size(), 10u);
  EXPECT_EQ(rows->made, 10);
  EXPECT_EQ(table->contentSize().height, 2 * (22 + 30 * 44));
  EXPECT_EQ(table->cellForRowAtIndexPath(ui::IndexPath{0, 0})->textLabel()->text(), "0.0");

  // Scrolling through the whole table makes no new cells: they come back from the pool.
  for (double y = 0; y < table->contentSize().height - 440; y += 100) {
    table->setContentOffset(Point{0, y});
    table->layoutIfNeeded();
  }
  // A height of 440 can touch at most 11 rows of 44 at once, so 12 leaves one to spare. Without
  // reuse the number would grow with the 60 rows.
  EXPECT_LE(rows->made, 12);
  table->setContentOffset(Point{0, 0});
  table->layoutIfNeeded();
  EXPECT_EQ(table->cellForRowAtIndexPath(ui::IndexPath{0, 1})->textLabel()->text(), "0.1");

  // A tap on row 1 (y 22 + 44 + 22) selects it; row 3 is refused by the delegate.
  touch(TouchPhase::Began, 100, 88);
  touch(TouchPhase::Ended, 100, 88);
  EXPECT_EQ(rows->selected, (std::vector<std::string>{"0.1"}));
  EXPECT_TRUE(table->cellForRowAtIndexPath(ui::IndexPath{0, 1})->isSelected());
  table->tapRowAtIndexPath(ui::IndexPath{0, 3});
  // A refused tap leaves the earlier selection in place.
  EXPECT_EQ(table->indexPathForSelectedRow(), (ui::IndexPath{0, 1}));
  // A drag over the rows scrolls and selects nothing.
  drag(Point{100, 300}, Point{100, 100}, 5, 0.1);
  EXPECT_EQ(rows->selected.size(), 1u);
  EXPECT_GT(table->contentOffset().y, 0);
  // Lets the drag come to rest, so that the offset checked after the index tap is due to the tap
  // alone.
  advance(1);

  // The section index jumps to its section.
  EXPECT_EQ(table->sectionIndexTitles(), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(table->tapSectionIndexTitle("B"));
  // Section 1 starts at 22 + 30 * 44 = 1342, below the largest offset of 2684 - 440 = 2244, so the
  // jump can reach it in full.
  EXPECT_EQ(table->contentOffset().y, table->rectForSection(1).minY());
  // Reloading with fewer rows drops what no longer exists.
  rows->rows = 1;
  table->reloadData();
  EXPECT_EQ(table->numberOfRowsInSection(0), 1);
  // The selected row 0.1 is gone now that each section has one row, so the selection has to go
  // with it.
  EXPECT_FALSE(table->indexPathForSelectedRow());
}

TEST_F(ModelTest, RowsOfOwnHeightsAreFoundByPoint) {
  // Row r of each section is 10 * (r + 1) high; headers are 22 (titles), footers none.
  struct Heights : Rows {
    double heightForRowAtIndexPath(ui::TableView&, const ui::IndexPath& p) override { return 10.0 * (p.row + 1); }
  };
  auto rows = std::make_shared<Heights>();
  // The rows add up to 10 + 20 + 30 + 40 = 100, so a section with its header is 122 high.
  rows->rows = 4;
  auto table = std::make_shared<ui::TableView>(Rect(0, 0, 375, 100));
  table->setDataSource(rows);
  table->setTableDelegate(rows);
  // Section 0: header 0-22, rows at 22, 32, 52, 82 (to 122); section 1 from 122.
  EXPECT_EQ(table->rectForRowAtIndexPath(ui::IndexPath{0, 3}), Rect(0, 82, 375, 40));
  EXPECT_EQ(table->rectForSection(1), Rect(0, 122, 375, 122));
  struct Case {
    double y;
    std::optional<ui::IndexPath> row;
  };
  // Each row owns its top edge but not its bottom one: 31.9 is still row 0 and 32 is row 1.
  // Headers and points past the end at 244 give no row.
  const Case cases[] = {{0, std::nullopt},           {21.9, std::nullopt},       {22, ui::IndexPath{0, 0}},
                        {31.9, ui::IndexPath{0, 0}}, {32, ui::IndexPath{0, 1}},  {121, ui::IndexPath{0, 3}},
                        {130, std::nullopt},         {144, ui::IndexPath{1, 0}}, {243, ui::IndexPath{1, 3}},
                        {244, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(table->indexPathForRowAtPoint(Point{10, c.y}), c.row) << c.y;
  window_->addSubview(table);
  table->setContentOffset(Point{0, 40});
  table->layoutIfNeeded();
  // In sight: 40 to 140, rows 0.1 (32-52) to 0.3, then 1.0 is at 144: not yet.
  EXPECT_EQ(table->indexPathsForVisibleRows(),
            (std::vector<ui::IndexPath>{ui::IndexPath{0, 1}, ui::IndexPath{0, 2}, ui::IndexPath{0, 3}}));
}

// Takes the search field and the pan recognizer out of their owners, lets the owners die, and uses
// both parts elsewhere. A part that still called its first owner would reach freed memory here.
TEST_F(ModelTest, PartsKeptAfterTheirViewIsGoneCallNothingBack) {
  std::shared_ptr<ui::TextField> field;
  std::shared_ptr<ui::PanGestureRecognizer> pan;
  {
    // The bar and the scroll view are held by this block alone, so both are destroyed at its end
    // while field and pan live on.
    auto bar = std::make_shared<ui::SearchBar>();
    field = bar->searchField();
    auto scroll = std::make_shared<ui::ScrollView>(Rect(0, 0, 100, 100));
    pan = scroll->panGestureRecognizer();
  }
  // The field edits in another view, the recognizer serves another view: no dangling calls.
  auto holder = std::make_shared<ui::View>(Rect(0, 0, 375, 667));
  window_->addSubview(holder);
  holder->addSubview(field);
  ASSERT_TRUE(field->becomeFirstResponder());
  field->insertText("x");
  holder->addGestureRecognizer(pan);
  drag(Point{100, 300}, Point{100, 100}, 3, 0.1);
  EXPECT_EQ(field->text(), "x");
}

// Checks limits at both ends: progress is held to 0 to 1, and the current page to the last index,
// so 9 of 5 pages becomes 4. These views work without being in a window.
TEST_F(ModelTest, SmallIndicatorsKeepTheirValues) {
  ui::ProgressView progress;
  progress.setProgress(1.7);
  EXPECT_EQ(progress.progress(), 1);
  progress.setProgress(-1);
  EXPECT_EQ(progress.progress(), 0);
  ui::PageControl pages(Rect(0, 0, 200, 37));
  pages.setNumberOfPages(5);
  pages.setCurrentPage(9);
  EXPECT_EQ(pages.currentPage(), 4);
  pages.setHidesForSinglePage(true);
  pages.setNumberOfPages(1);
  EXPECT_TRUE(pages.isHidden());
  ui::ActivityIndicatorView spinner(ui::ActivityIndicatorViewStyle::Gray);
  EXPECT_TRUE(spinner.isHidden());
  spinner.startAnimating();
  EXPECT_TRUE(spinner.isAnimating());
  EXPECT_FALSE(spinner.isHidden());
  // The spinning is an animation on the layer, so its keys show that it really runs and is not
  // just flagged as running.
  EXPECT_FALSE(spinner.layer()->animationKeys().empty());
  spinner.stopAnimating();
  EXPECT_TRUE(spinner.isHidden());
}

}  // namespace
