/*
 * Builds and runs alerts and action sheets in two styles, one a presented view controller, the
 * other a view in a window of its own, and keeps a list of those showing. Both styles reduce their
 * buttons to the same specs and share one layout routine, which reports a click as an index into
 * those specs. On showing, an alert adds an entry of closures to the list, so the free functions
 * at the end can read, tap or key the newest live alert without knowing its style. An answered
 * alert leaves the list through forget() on its way out. A controller runs its action's handler
 * after the dismissal; the delegate style reports the click first and then dismisses.
 */
#include "ui/Alert.h"

#include <algorithm>

#include "dispatch/MainThreadChecker.h"
#include "ns/ConsoleLog.h"
#include "ui/Button.h"
#include "ui/Commit.h"
#include "ui/Label.h"
#include "ui/Screen.h"

namespace ui {

namespace {

constexpr double kAlertWidth = 270;
constexpr double kButtonHeight = 44;
// Seconds, for both the fade in and the fade out of the delegate style; a controller fades through
// its modal transition instead.
constexpr double kFadeDuration = 0.2;

// What the layout needs to know of a button, whichever style it comes from. The position in the
// spec list is the index handed back on a click.
struct ButtonSpec {
  std::string title;
  AlertActionStyle style;
  bool enabled;
};

// The alerts shown now, oldest first.
struct Shown {
  // Weak, so being listed doesn't keep an alert alive; readers of the list must skip or prune
  // expired entries.
  std::weak_ptr<const void> owner;
  // The three closures hide which style is shown. They too hold the alert weakly and do nothing,
  // or give an empty answer, once it is gone.
  std::function<VisibleAlert()> info;
  std::function<bool(const std::string&)> tap;
  std::function<void(AlertKey)> key;
};

std::vector<Shown>& shownAlerts() {
  // Allocated once and never deleted, so the list can still be used while other statics are being
  // destroyed at exit.
  static auto* shown = new std::vector<Shown>();
  return *shown;
}

// Matches by address and drops expired entries in the same pass. Forgetting an alert that isn't
// listed does nothing, so the several closing paths may each call it.
void forget(const void* owner) {
  std::erase_if(shownAlerts(), [&](const Shown& s) { return s.owner.expired() || s.owner.lock().get() == owner; });
}

// The button a key answers among `count` (cancel and preferred: indexes, or -1), or -1.
long keyedButton(AlertKey key, long count, long cancel, long preferred) {
  // A lone button answers either key, whatever its style.
  if (count == 1) return 0;
  if (key == AlertKey::Escape) return cancel;
  if (preferred >= 0) return preferred;
  // With two buttons, 1 - cancel is the other one: cancel at 0 gives 1, cancel at 1 gives 0. With
  // three or more and no preferred button, Return has no clear answer and gets -1.
  return count == 2 && cancel >= 0 ? 1 - cancel : -1;
}

// The action Escape answers: it dismisses, so the action that only closes the alert (one
// without a handler), the cancel-style one when several only close. An alert whose cancel
// button acts (the update offer's opens the store) is left by its button that does nothing.
// With no such button, the cancel-style action is still the alert's declared way out.
long dismissingAction(const std::vector<std::shared_ptr<AlertAction>>& actions, long cancel) {
  // A cancel action without a handler wins at once, however many others are also without one.
  if (cancel >= 0 && actions[static_cast<std::size_t>(cancel)]->onlyCloses()) return cancel;
  long inert = -1, inertCount = 0;
  for (std::size_t i = 0; i < actions.size(); ++i)
    if (actions[i]->onlyCloses()) inert = static_cast<long>(i), ++inertCount;
  // Example: a cancel action with a handler at 0 and a plain closing action at 1 give inert = 1
  // and a count of 1, so Escape answers 1. Were there two plain closing actions, neither would
  // stand out and the choice falls to the cancel action below.
  if (inertCount == 1) return inert;
  return keyedButton(AlertKey::Escape, static_cast<long>(actions.size()), cancel, -1);
}

ViewPtr separator(const Rect& r) {
  auto v = std::make_shared<View>(r);
  v->setBackgroundColor(Color::colorWithWhite(0, 0.2));
  return v;
}

std::shared_ptr<Label> textLabel(const std::string& text, FontPtr font, double width) {
  auto label = std::make_shared<Label>();
  label->setText(text);
  label->setFont(std::move(font));
  label->setNumberOfLines(0);
  label->setTextAlignment(TextAlignment::Center);
  // Only the height is taken from the measurement. The frame keeps the full width, so that centred
  // text is centred in the box and not in its own narrower extent.
  const Size s = label->sizeThatFits(Size{width, 0});
  label->setFrame(Rect(0, 0, width, s.height));
  return label;
}

// The dimmed screen with the alert's box (centred) or the sheet's boxes (at the bottom).
ViewPtr buildAlertContent(const Rect& screen, const std::string& title, const std::string& message,
                          const std::vector<ButtonSpec>& specs, bool sheet,
                          const std::function<void(std::size_t)>& onTap) {
  auto root = std::make_shared<View>(screen);
  root->setBackgroundColor(Color::colorWithWhite(0, 0.4));
  root->setAutoresizingMask(ViewAutoresizingFlexibleWidth | ViewAutoresizingFlexibleHeight);
  // A sheet leaves 10 at each side, matching the x of 10 its boxes get below: a screen 320 wide
  // gives boxes 300 wide.
  const double width = sheet ? screen.width() - 20 : kAlertWidth;

  auto makeBox = [] {
    auto box = std::make_shared<View>();
    box->setBackgroundColor(Color::colorWithWhite(0.97, 1));
    box->layer()->setCornerRadius(13);
    box->setClipsToBounds(true);
    return box;
  };
  auto box = makeBox();
  // The running bottom edge of the content, and in the end the height of the box. Title 20 high
  // and message 16 high: 20, then 44 after the title and its gap, 60 after the message, 80 with
  // the bottom padding. With no text it stays 0 and the buttons start at the top.
  double y = 0;
  if (!title.empty() || !message.empty()) {
    y = 20;
    if (!title.empty()) {
      auto t = textLabel(title, sheet ? Font::systemFontOfSize(13) : Font::boldSystemFontOfSize(17), width - 32);
      if (sheet) t->setTextColor(Color::colorWithWhite(0.56, 1));
      t->setFrame(Rect(16, y, width - 32, t->frame().height()));
      box->addSubview(t);
      y += t->frame().height() + 4;
    }
    if (!message.empty()) {
      auto m = textLabel(message, Font::systemFontOfSize(13), width - 32);
      m->setFrame(Rect(16, y, width - 32, m->frame().height()));
      box->addSubview(m);
      y += m->frame().height();
    }
    y += 20;
  }
  // Takes the index into specs, not the place on screen, so the reordering below doesn't change
  // which action a click reports.
  auto makeButton = [&](std::size_t index, const Rect& frame) {
    const auto& spec = specs[index];
    auto b = Button::buttonWithType(ButtonType::System);
    b->setFrame(frame);
    b->setTitle(spec.title, ControlStateNormal);
    b->titleLabel()->setFont(spec.style == AlertActionStyle::Cancel ? Font::boldSystemFontOfSize(17)
                                                                    : Font::systemFontOfSize(17));
    if (spec.style == AlertActionStyle::Destructive) b->setTitleColor(Color::redColor(), ControlStateNormal);
    b->setEnabled(spec.enabled);
    // Copies onTap and the index, since the button outlives this call and the references that
    // makeButton itself works with.
    b->addAction([onTap, index](Control&, const Event*) { onTap(index); }, ControlEventTouchUpInside);
    return b;
  };
  // Sheets put the cancel button in a box of its own under the others.
  std::optional<std::size_t> cancelApart;
  // Both callers mark at most one spec as cancel, so a single index is enough here.
  if (sheet)
    for (std::size_t i = 0; i < specs.size(); ++i)
      if (specs[i].style == AlertActionStyle::Cancel) cancelApart = i;
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < specs.size(); ++i)
    if (!cancelApart || i != *cancelApart) order.push_back(i);
  if (!sheet && order.size() == 2) {
    // Side by side, the cancel button on the left.
    if (specs[order[1]].style == AlertActionStyle::Cancel) std::swap(order[0], order[1]);
    box->addSubview(separator(Rect(0, y, width, 0.5)));
    box->addSubview(makeButton(order[0], Rect(0, y, width / 2, kButtonHeight)));
    box->addSubview(separator(Rect(width / 2, y, 0.5, kButtonHeight)));
    box->addSubview(makeButton(order[1], Rect(width / 2, y, width / 2, kButtonHeight)));
    y += kButtonHeight;
  } else {
    // The partition is stable, so the other buttons keep the order the caller gave them.
    if (!sheet) {
      // Stacked, the cancel button last.
      std::stable_partition(order.begin(), order.end(),
                            [&](std::size_t i) { return specs[i].style != AlertActionStyle::Cancel; });
    }
    for (std::size_t i : order) {
      // No line above the first button when there is no text over it, as y is still 0 then.
      if (y > 0) box->addSubview(separator(Rect(0, y, width, 0.5)));
      box->addSubview(makeButton(i, Rect(0, y, width, kButtonHeight)));
      y += kButtonHeight;
    }
  }
  if (sheet) {
    // Sheets are laid out from the bottom up. On a screen 568 high bottom starts at 558; the
    // cancel box takes 514 to 558, and bottom moves to 506, leaving a gap of 8. A main box 88 high
    // then spans 418 to 506.
    double bottom = screen.height() - 10;
    if (cancelApart) {
      auto cancelBox = makeBox();
      cancelBox->setFrame(Rect(10, bottom - kButtonHeight, width, kButtonHeight));
      cancelBox->addSubview(makeButton(*cancelApart, Rect(0, 0, width, kButtonHeight)));
      root->addSubview(cancelBox);
      bottom -= kButtonHeight + 8;
    }
    box->setFrame(Rect(10, bottom - y, width, y));
    // A flexible top margin holds the sheet at its distance from the bottom edge when the screen
    // view changes size; the alert's four flexible margins keep it centred.
    box->setAutoresizingMask(ViewAutoresizingFlexibleTopMargin);
  } else {
    box->setFrame(Rect((screen.width() - width) / 2, (screen.height() - y) / 2, width, y));
    box->setAutoresizingMask(ViewAutoresizingFlexibleTopMargin | ViewAutoresizingFlexibleBottomMargin |
                             ViewAutoresizingFlexibleLeftMargin | ViewAutoresizingFlexibleRightMargin);
  }
  root->addSubview(box);
  return root;
}

// The window the delegate-style alerts show in; the platform's name keeps code that walks
// the application's windows from taking it for one of its own.
class AlertOverlayWindow : public Window {
public:
  using Window::Window;
  std::string className() const override { return "_UIAlertOverlayWindow"; }
};

}  // namespace

// --- Controller style ---

std::shared_ptr<AlertAction> AlertAction::actionWithTitle(std::string title, AlertActionStyle style, Handler handler) {
  return std::make_shared<AlertAction>(std::move(title), style, std::move(handler));
}

std::shared_ptr<AlertController> AlertController::alertControllerWithTitle(std::string title, std::string message,
                                                                           AlertControllerStyle style) {
  return std::make_shared<AlertController>(std::move(title), std::move(message), style);
}

AlertController::AlertController(std::string title, std::string message, AlertControllerStyle style)
    : message_(std::move(message)), style_(style) {
  setTitle(title);
  // Over full screen leaves the presenting views in place, and the translucent root of the alert's
  // content lets them show through.
  setModalPresentationStyle(ModalPresentationStyle::OverFullScreen);
  setModalTransitionStyle(ModalTransitionStyle::CrossDissolve);
}

// Keeps two rules the rest relies on: no action in the list is null, and at most one has the
// cancel style. The layout and the Escape key each work with one cancel index. A null action is
// ignored silently, a second cancel is logged and dropped.
void AlertController::addAction(const AlertActionPtr& action) {
  if (!action) return;
  if (action->style() == AlertActionStyle::Cancel &&
      std::any_of(actions_.begin(), actions_.end(),
                  [](const AlertActionPtr& a) { return a->style() == AlertActionStyle::Cancel; })) {
    ns::log("UIAlertController can only have one action with a style of UIAlertActionStyleCancel");
    return;
  }
  actions_.push_back(action);
}

// Copies the titles, styles and enabled states into specs as they are when the view loads, so
// actions should be added before then. Spec i stands for actions_[i], which is how the click finds
// its action again.
void AlertController::loadView() {
  std::vector<ButtonSpec> specs;
  for (const auto& a : actions_) specs.push_back({a->title(), a->style(), a->isEnabled()});
  // Weak, because the controller owns its view, which owns the buttons and so this closure; a
  // strong pointer would make a cycle that is never freed.
  std::weak_ptr<ViewController> weak = self();
  auto onTap = [weak](std::size_t index) {
    auto me = std::static_pointer_cast<AlertController>(weak.lock());
    // A button takes no click while the alert fades in: the second click of a double click
    // on what opened it would answer it unread.
    if (me && !me->isBeingPresented() && index < me->actions_.size()) me->tap(me->actions_[index]);
  };
  setView(buildAlertContent(Screen::mainScreen()->bounds(), title(), message_, specs,
                            style_ == AlertControllerStyle::ActionSheet, onTap));
}

void AlertController::viewWillAppear(bool) {
  std::weak_ptr<ViewController> weak = self();
  // Removing an earlier entry first keeps one entry per alert, and the new one goes to the back,
  // which is the frontmost place.
  forget(this);
  std::weak_ptr<const void> owner = std::static_pointer_cast<const void>(self());
  shownAlerts().push_back({owner,
                           [weak] {
                             auto me = std::static_pointer_cast<AlertController>(weak.lock());
                             VisibleAlert info;
                             if (!me) return info;
                             info.title = me->title();
                             info.message = me->message_;
                             for (const auto& a : me->actions_) info.buttons.push_back(a->title());
                             return info;
                           },
                           [weak](const std::string& title) {
                             auto me = std::static_pointer_cast<AlertController>(weak.lock());
                             return me && me->tapButtonWithTitle(title);
                           },
                           [weak](AlertKey key) {
                             auto me = std::static_pointer_cast<AlertController>(weak.lock());
                             // A key is dropped once a button has been tapped or the alert is
                             // closing, when the entry may still be listed.
                             if (!me || me->tapped_ || !me->presentingViewController() || me->isBeingDismissed())
                               return;
                             const auto& actions = me->actions_;
                             long cancel = -1, preferred = -1;
                             for (std::size_t i = 0; i < actions.size(); ++i) {
                               if (actions[i]->style() == AlertActionStyle::Cancel) cancel = static_cast<long>(i);
                               // Compared by identity, not by title. With no preferred action set,
                               // or one that was never added, nothing matches and preferred stays
                               // -1.
                               if (actions[i] == me->preferred_) preferred = static_cast<long>(i);
                             }
                             const long i =
                                 key == AlertKey::Escape
                                     ? dismissingAction(actions, cancel)
                                     : keyedButton(key, static_cast<long>(actions.size()), cancel, preferred);
                             // A disabled choice is not replaced by another button; the key simply
                             // does nothing.
                             if (i >= 0 && actions[static_cast<std::size_t>(i)]->isEnabled())
                               me->tap(actions[static_cast<std::size_t>(i)]);
                           }});
}

// Covers dismissals that didn't come from a button. After a tap the entry may already be gone,
// which does no harm.
void AlertController::viewDidDisappear(bool) { forget(this); }

bool AlertController::tapButtonWithTitle(const std::string& title) {
  // The same state checks as for a key, made before the search so that an alert on its way out
  // reports false.
  if (tapped_ || !presentingViewController() || isBeingDismissed()) return false;
  for (const auto& a : actions_)
    if (a->title() == title && a->isEnabled()) {
      // True means the tap was accepted; the action's handler runs from the dismissal's
      // completion.
      tap(a);
      return true;
    }
  return false;
}

// The one route to a handler, for clicks, keys and taps by title alike. tapped_ is set before the
// dismissal starts, so a second answer during the fade out is ignored.
void AlertController::tap(const AlertActionPtr& action) {
  if (tapped_ || !presentingViewController()) return;
  tapped_ = true;
  auto me = std::static_pointer_cast<AlertController>(self());
  // The strong captures keep the controller and the action alive until the dismissal completes,
  // even if the presenter was their last owner.
  dismissViewControllerAnimated(true, [me, action] {
    // The entry and the flag are cleared before the handler runs, so a handler that asks for the
    // frontmost alert doesn't find this one, and one that presents this controller again gets
    // buttons that answer.
    forget(me.get());
    me->tapped_ = false;
    if (action->handler_) action->handler_(*action);
  });
}

// --- Delegate style ---

long ButtonAlert::addButtonWithTitle(const std::string& title) {
  // Returns the new button's index, which the constructors store as the cancel or destructive
  // index.
  buttons_.push_back(title);
  return static_cast<long>(buttons_.size()) - 1;
}

std::string ButtonAlert::buttonTitleAtIndex(long index) const {
  return index >= 0 && index < numberOfButtons() ? buttons_[static_cast<std::size_t>(index)] : std::string();
}

// Shows the alert once: a call while it has a window does nothing. The content is rebuilt at each
// showing, so buttons added since the last one appear.
void ButtonAlert::present(bool sheet, const std::string& message) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (window_) return;
  const Rect screen = Screen::mainScreen()->bounds();
  std::vector<ButtonSpec> specs;
  // An index that is both cancel and destructive counts as cancel. An unset index is -1 and
  // matches no button.
  for (long i = 0; i < numberOfButtons(); ++i)
    specs.push_back({buttons_[static_cast<std::size_t>(i)],
                     i == cancel_ ? AlertActionStyle::Cancel
                                  : (i == destructive_ ? AlertActionStyle::Destructive : AlertActionStyle::Default),
                     true});
  std::weak_ptr<View> weak = std::static_pointer_cast<View>(shared_from_this());
  // As an alert controller's: no click while it fades in.
  auto onTap = [weak](std::size_t index) {
    auto me = std::static_pointer_cast<ButtonAlert>(weak.lock());
    if (me && !me->fadingIn_) me->tapIndex(static_cast<long>(index));
  };
  setFrame(screen);
  // Loops over a copy, since removing a view changes the list of subviews being walked.
  for (const auto& v : std::vector<ViewPtr>(subviews())) v->removeFromSuperview();
  addSubview(buildAlertContent(screen, title_, message, specs, sheet, onTap));
  window_ = std::make_shared<AlertOverlayWindow>(screen);
  window_->setWindowLevel(WindowLevelAlert);
  window_->addSubview(std::static_pointer_cast<View>(shared_from_this()));
  window_->setHidden(false);
  std::weak_ptr<const void> owner = std::static_pointer_cast<const void>(shared_from_this());
  const bool isSheet = sheet;
  shownAlerts().push_back({owner,
                           [weak, message, isSheet] {
                             auto me = std::static_pointer_cast<ButtonAlert>(weak.lock());
                             VisibleAlert info;
                             if (!me) return info;
                             info.title = me->title_;
                             // The message is the one given at presentation, while the title and
                             // buttons are read from the alert when asked.
                             if (!isSheet) info.message = message;
                             info.buttons = me->buttons_;
                             return info;
                           },
                           [weak](const std::string& title) {
                             auto me = std::static_pointer_cast<ButtonAlert>(weak.lock());
                             return me && me->tapButtonWithTitle(title);
                           },
                           [weak](AlertKey key) {
                             auto me = std::static_pointer_cast<ButtonAlert>(weak.lock());
                             if (!me) return;
                             // This style has no preferred button, hence -1. With buttons at 0 and
                             // 1 and cancel at 0, Return taps 1 and Escape taps 0; with three
                             // buttons Return taps none.
                             const long i = keyedButton(key, me->numberOfButtons(), me->cancel_, -1);
                             if (i >= 0) me->tapIndex(i);
                           }});
  setAlpha(0);
  // Set before the animation starts, so the completion that clears it can't come first.
  fadingIn_ = true;
  View::animate(
      kFadeDuration, [this] { setAlpha(1); },
      [weak](bool) {
        // Through the weak pointer, as the alert may be gone by the time the fade ends.
        if (auto me = std::static_pointer_cast<ButtonAlert>(weak.lock())) me->fadingIn_ = false;
      });
}

bool ButtonAlert::tapButtonWithTitle(const std::string& title) {
  if (!window_) return false;
  auto it = std::find(buttons_.begin(), buttons_.end(), title);
  if (it == buttons_.end()) return false;
  // The first button with the title is taken, so a later duplicate can be reached by index but not
  // by title.
  tapIndex(static_cast<long>(it - buttons_.begin()));
  return true;
}

void ButtonAlert::tapIndex(long index) {
  if (!window_) return;
  // The delegate may drop the last outside reference in the clicked call, and the object is still
  // needed for the dismissal after it.
  auto keep = shared_from_this();
  clicked(index);
  // If the delegate already dismissed the alert from the clicked call, window_ is null and this
  // returns at once, so will and did dismiss are not reported twice.
  dismissWithClickedButtonIndex(index, true);
}

void ButtonAlert::dismissWithClickedButtonIndex(long index, bool animated) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!window_) return;
  auto me = std::static_pointer_cast<ButtonAlert>(shared_from_this());
  forget(me.get());
  // Moving the window out marks the alert as not visible before the delegate hears of it. A second
  // dismissal from within willDismiss, or a tap during the fade out, then finds no window and
  // stops.
  auto window = std::move(window_);
  willDismiss(index);
  // Holds the alert and its window until the fade ends. didDismiss comes last, with the window
  // hidden, the view detached and the alpha back at 1, so the delegate finds the alert fully
  // closed and ready to be shown again.
  auto finish = [me, window, index](bool) {
    window->setHidden(true);
    me->removeFromSuperview();
    me->setAlpha(1);
    me->didDismiss(index);
  };
  // Without animation the whole sequence, didDismiss included, is over before the call returns.
  if (animated)
    View::animate(
        kFadeDuration, [me] { me->setAlpha(0); }, finish);
  else
    finish(true);
}

AlertView::AlertView(std::string title, std::string message, std::weak_ptr<AlertViewDelegate> delegate,
                     const std::string& cancelButtonTitle, const std::vector<std::string>& otherButtonTitles)
    : message_(std::move(message)), delegate_(std::move(delegate)) {
  setTitle(title);
  // Added first so that it gets index 0. Without a cancel title cancel_ stays -1 and the other
  // buttons start at 0.
  if (!cancelButtonTitle.empty()) cancel_ = addButtonWithTitle(cancelButtonTitle);
  for (const auto& t : otherButtonTitles) addButtonWithTitle(t);
}

void AlertView::show() { present(false, message_); }

void AlertView::clicked(long index) {
  // The delegate is held weakly and locked for each call; once it is gone, the alert still closes
  // and the calls are skipped.
  if (auto d = delegate_.lock()) d->alertViewClickedButtonAtIndex(*this, index);
}

void AlertView::willDismiss(long index) {
  if (auto d = delegate_.lock()) d->alertViewWillDismissWithButtonIndex(*this, index);
}

void AlertView::didDismiss(long index) {
  if (auto d = delegate_.lock()) d->alertViewDidDismissWithButtonIndex(*this, index);
}

ActionSheet::ActionSheet(std::string title, std::weak_ptr<ActionSheetDelegate> delegate,
                         const std::string& cancelButtonTitle, const std::string& destructiveButtonTitle,
                         const std::vector<std::string>& otherButtonTitles)
    : delegate_(std::move(delegate)) {
  setTitle(title);
  // The order of adding sets the indexes: a destructive title, two others and a cancel title get
  // 0, 1 and 2, and 3. Without a destructive title the others start at 0.
  if (!destructiveButtonTitle.empty()) destructive_ = addButtonWithTitle(destructiveButtonTitle);
  for (const auto& t : otherButtonTitles) addButtonWithTitle(t);
  if (!cancelButtonTitle.empty()) cancel_ = addButtonWithTitle(cancelButtonTitle);
}

void ActionSheet::showInView(const ViewPtr&) { present(true, std::string()); }

void ActionSheet::clicked(long index) {
  if (auto d = delegate_.lock()) d->actionSheetClickedButtonAtIndex(*this, index);
}

void ActionSheet::willDismiss(long index) {
  if (auto d = delegate_.lock()) d->actionSheetWillDismissWithButtonIndex(*this, index);
}

void ActionSheet::didDismiss(long index) {
  if (auto d = delegate_.lock()) d->actionSheetDidDismissWithButtonIndex(*this, index);
}

// --- Frontmost ---

std::optional<VisibleAlert> visibleAlert() {
  auto& shown = shownAlerts();
  // Expired entries go first, so that back() is a live alert and not the remains of one destroyed
  // while shown.
  std::erase_if(shown, [](const Shown& s) { return s.owner.expired(); });
  if (shown.empty()) return std::nullopt;
  return shown.back().info();
}

bool tapAlertButton(const std::string& title) {
  auto shown = shownAlerts();  // tapping changes the list
  // Newest first. The first live alert decides alone: if it has no such button the answer is
  // false, and alerts beneath it are not tried.
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
    if (it->owner.expired()) continue;
    return it->tap(title);
  }
  return false;
}

bool answerAlertWithKey(AlertKey key) {
  // The copy also keeps the closure being called alive when the answer removes its entry from the
  // list.
  auto shown = shownAlerts();  // answering changes the list
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
    if (it->owner.expired()) continue;
    it->key(key);
    return true;
  }
  return false;
}

}  // namespace ui
