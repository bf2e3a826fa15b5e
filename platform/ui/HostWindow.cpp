#include "ui/HostWindow.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "dispatch/MainThreadChecker.h"
#include "ns/Bundle.h"
#include "ns/Exception.h"
#include "ns/RunLoop.h"
#include "ui/Alert.h"
#include "ui/Commit.h"
#include "ui/Renderer.h"
#include "ui/Screen.h"
#include "ui/ScrollView.h"
#include "ui/TextField.h"
#include "ui/Window.h"

namespace ui {

struct HostWindow::Impl {
  GtkWidget* window = nullptr;
  // Stacked in one container, bottom to top: the screen with every view (under the native
  // widgets), the native widgets, and the views drawn over them (which lets input through).
  // A layout, not a fixed container: its size is the screen's whatever its children do, so
  // a web view sliding off the screen neither grows the window nor shows beyond it.
  GtkWidget* layout = nullptr;
  GtkWidget* under = nullptr;
  GtkWidget* over = nullptr;
  unsigned long frames = 0;
  guint tick = 0;
  bool animating = false;
  bool hasNative = false;
  bool touching = false;
  std::weak_ptr<Window> touchWindow;
  struct Placed {
    std::weak_ptr<View> view;
    Rect rect;
    bool shown = false;
  };
  std::map<GtkWidget*, Placed> placed;
  std::function<void()> onClose;
  GtkIMContext* im = nullptr;
  bool imFocused = false;
  double touchpadScale = 1;  // the running touchpad pinch's scale at its last update

  void update();
  void placeNativeWidgets();
  void raiseOver();
  void draw(cairo_t* cr, Renderer::Part part);
  void ensureTicking();
  bool handleEvent(GdkEvent* event);
  bool focusCovered() const;
  bool performEscape(bool escapeKey) const;
  // The editing keys for the text input with the focus; false for keys it does not take.
  static bool editWithKey(TextInput& input, const GdkEventKey& key);
  Point screenPoint(GdkWindow* eventWindow, double x, double y) const;
};

namespace {

HostWindow* instance = nullptr;  // main thread only

// Nothing thrown by the model may cross GTK's C callbacks: what escapes an event handler is
// uncaught, as on the platform.
template <class F>
auto guarded(const char* what, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    ns::exceptionEscaped("ui::HostWindow", what);
  }
}

// A window's point from a point of the screen (the real window's space).
Point toWindow(const Window& w, Point screen) { return w.layer()->model().toSuperlayer().inverted().apply(screen); }

// What a click at a screen point reaches: the frontmost window that takes input there, the
// point in it, and the view its hit test finds (null where the window has none there).
struct ScreenHit {
  std::shared_ptr<Window> window;
  Point local;
  ViewPtr view;
};
std::optional<ScreenHit> hitAtScreenPoint(Point screen) {
  auto windows = Window::visibleWindows();
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    const Point local = toWindow(**it, screen);
    if (!(*it)->isUserInteractionEnabled() || !(*it)->pointInside(local, nullptr)) continue;
    return ScreenHit{*it, local, (*it)->hitTest(local, nullptr)};
  }
  return std::nullopt;
}

bool visibleChain(const View* v) {
  for (; v;) {
    if (v->isHidden() || v->alpha() < 0.01) return false;
    auto sup = v->superview();
    v = sup.get();
  }
  return true;
}

void collectNative(const ViewPtr& view, std::vector<ViewPtr>& out) {
  if (view->nativeWidget()) out.push_back(view);
  for (const auto& sub : view->subviews()) collectNative(sub, out);
}

}  // namespace

// From a point of the window an event came in to the screen's space (the drawing area's).
Point HostWindow::Impl::screenPoint(GdkWindow* eventWindow, double x, double y) const {
  int ex = 0, ey = 0, ox = 0, oy = 0;
  if (eventWindow) gdk_window_get_origin(eventWindow, &ex, &ey);
  if (GdkWindow* gw = gtk_widget_get_window(under)) gdk_window_get_origin(gw, &ox, &oy);
  return Point{x + ex - ox, y + ey - oy};
}

void HostWindow::Impl::update() {
  placeNativeWidgets();
  gtk_widget_queue_draw(under);
  gtk_widget_queue_draw(over);
}

void HostWindow::Impl::placeNativeWidgets() {
  std::set<GtkWidget*> seen;
  bool raised = false;
  hasNative = false;
  for (const auto& window : Window::visibleWindows()) {
    std::vector<ViewPtr> hosts;
    collectNative(window, hosts);
    for (const auto& view : hosts) {
      GtkWidget* widget = view->nativeWidget();
      // Where the view shows now (animations included), up to the screen.
      AffineTransform toScreen;
      for (const Layer* l = view->layer().get(); l; l = l->superlayer()) {
        toScreen =
            toScreen.concatenating(l->hasAnimations() ? l->presentation().toSuperlayer() : l->model().toSuperlayer());
      }
      const Rect area = view->layer()->hasAnimations() ? view->layer()->presentation().bounds : view->bounds();
      const Rect r = area.applying(toScreen).integral();
      const bool shown = visibleChain(view.get()) && r.width() > 0 && r.height() > 0;
      auto it = placed.find(widget);
      if (it == placed.end()) {
        gtk_layout_put(GTK_LAYOUT(layout), widget, static_cast<int>(r.minX()), static_cast<int>(r.minY()));
        gtk_widget_set_size_request(widget, static_cast<int>(r.width()), static_cast<int>(r.height()));
        it = placed.emplace(widget, Placed{view, r, !shown}).first;
      } else if (it->second.rect != r) {
        gtk_layout_move(GTK_LAYOUT(layout), widget, static_cast<int>(r.minX()), static_cast<int>(r.minY()));
        gtk_widget_set_size_request(widget, static_cast<int>(r.width()), static_cast<int>(r.height()));
      }
      it->second.view = view;
      it->second.rect = r;
      if (it->second.shown != shown) {
        if (shown) {
          // Showing a widget raises its window above the top drawing area: put that back on top.
          gtk_widget_show(widget);
          raised = true;
        } else {
          gtk_widget_hide(widget);
        }
        it->second.shown = shown;
      }
      hasNative = hasNative || shown;
      seen.insert(widget);
    }
  }
  for (auto it = placed.begin(); it != placed.end();) {
    if (seen.count(it->first)) {
      ++it;
      continue;
    }
    gtk_container_remove(GTK_CONTAINER(layout), it->first);
    it = placed.erase(it);
  }
  if (raised) raiseOver();
}

// Whether the native widget with the keys is hidden or has something of ours over it (a
// pop-up, a presented screen), tried at its centre as a click there would be.
bool HostWindow::Impl::focusCovered() const {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
  if (!focus) return false;
  for (const auto& [widget, at] : placed) {
    if (widget != focus && !gtk_widget_is_ancestor(focus, widget)) continue;
    auto view = at.view.lock();
    if (!view || !at.shown) return true;
    const auto hit = hitAtScreenPoint(Point{at.rect.midX(), at.rect.midY()});
    return hit && hit->view != view;
  }
  return false;
}

// Offers the escape gesture along the responder chain from the view in the middle of the
// screen (what a presented screen or a pop-up covers first); true when one took it. The
// Escape key stops at a responder whose field keeps it.
bool HostWindow::Impl::performEscape(bool escapeKey) const {
  const Rect screen = Screen::mainScreen()->bounds();
  const auto hit = hitAtScreenPoint(Point{screen.midX(), screen.midY()});
  if (!hit) return false;
  for (std::shared_ptr<Responder> r = hit->view; r; r = r->nextResponder()) {
    if (escapeKey && r->keepsEscapeKey()) return false;
    if (r->accessibilityPerformEscape()) return true;
  }
  return false;
}

// Children's windows are drawn, and take input, in their stacking order.
void HostWindow::Impl::raiseOver() {
  if (GdkWindow* top = gtk_widget_get_window(over)) gdk_window_raise(top);
}

void HostWindow::Impl::draw(cairo_t* cr, Renderer::Part part) {
  Renderer renderer(part);
  for (const auto& window : Window::visibleWindows()) {
    window->layoutIfNeeded();
    renderer.draw(*window->layer(), cr);
  }
  if (renderer.isAnimating()) {
    animating = true;
    ensureTicking();
  }
}

void HostWindow::Impl::ensureTicking() {
  if (tick) return;
  tick = gtk_widget_add_tick_callback(
      under,
      [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        if (!impl->animating) {
          impl->tick = 0;
          return G_SOURCE_REMOVE;
        }
        impl->animating = false;  // the next draw says whether it still runs
        impl->placeNativeWidgets();
        gtk_widget_queue_draw(impl->under);
        gtk_widget_queue_draw(impl->over);
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
}

bool HostWindow::Impl::editWithKey(TextInput& input, const GdkEventKey& key) {
  const bool shift = key.state & GDK_SHIFT_MASK;
  const bool control = key.state & GDK_CONTROL_MASK;
  if (key.state & GDK_MOD1_MASK) return false;
  const guint keyval = key.keyval;
  const auto move = [&](CaretMove m) {
    input.moveCaret(m, shift);
    return true;
  };
  switch (keyval) {
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
      return move(control ? CaretMove::WordLeft : CaretMove::Left);
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right:
      return move(control ? CaretMove::WordRight : CaretMove::Right);
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up:
      return move(CaretMove::Up);
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down:
      return move(CaretMove::Down);
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home:
      return move(control ? CaretMove::DocumentStart : CaretMove::LineStart);
    case GDK_KEY_End:
    case GDK_KEY_KP_End:
      return move(control ? CaretMove::DocumentEnd : CaretMove::LineEnd);
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete:
      control ? input.deleteWordForward() : input.deleteForward();
      return true;
    case GDK_KEY_BackSpace:
      control ? input.deleteWordBackward() : input.deleteBackward();
      return true;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
      input.insertText("\n");
      return true;
    default:
      break;
  }
  if (control) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    switch (gdk_keyval_to_lower(keyval)) {
      case GDK_KEY_a:
        input.selectAll();
        return true;
      case GDK_KEY_c:
      case GDK_KEY_x:
        if (const std::string text = input.selectedText(); !text.empty()) {
          gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
          if (gdk_keyval_to_lower(keyval) == GDK_KEY_x) input.replaceCharactersInRange(input.selectedRange(), "");
        }
        return true;
      case GDK_KEY_v: {
        // The text arrives later (another program may own the clipboard): it goes where the
        // caret is then, if the same input still has the keys.
        auto* target = new std::weak_ptr<Responder>(dynamic_cast<Responder&>(input).shared_from_this());
        gtk_clipboard_request_text(
            clipboard,
            +[](GtkClipboard*, const gchar* text, gpointer data) {
              std::unique_ptr<std::weak_ptr<Responder>> target(static_cast<std::weak_ptr<Responder>*>(data));
              guarded("pasting", [&] {
                auto responder = target->lock();
                auto input = std::dynamic_pointer_cast<TextInput>(responder);
                if (text && input && responder->isFirstResponder()) input->paste(text);
              });
            },
            target);
        return true;
      }
      default:
        return false;
    }
  }
  const gunichar c = gdk_keyval_to_unicode(keyval);
  if (c < 0x20 || c == 0x7f) return false;
  char utf8[8] = {};
  g_unichar_to_utf8(c, utf8);
  input.insertText(utf8);
  return true;
}

bool HostWindow::Impl::handleEvent(GdkEvent* event) {
  switch (event->type) {
    case GDK_BUTTON_PRESS: {
      if (event->button.button != 1) return false;
      const auto hit = hitAtScreenPoint(screenPoint(event->button.window, event->button.x, event->button.y));
      if (!hit) return false;
      if (hit->view && hit->view->nativeWidget()) {
        // The native widget takes it, and the keys from now on (a page's own field): a text
        // input of ours stops editing, as one does when another field is tapped.
        if (auto key = Window::keyWindow(); key && std::dynamic_pointer_cast<TextInput>(key->firstResponder()))
          key->endEditing(true);
        return false;
      }
      // Ours: a native widget with the keys (a page's field) loses them, as a field does when
      // a person clicks elsewhere.
      if (gtk_window_get_focus(GTK_WINDOW(window))) gtk_window_set_focus(GTK_WINDOW(window), nullptr);
      touching = true;
      touchWindow = hit->window;
      hit->window->handleTouchInput({{1, TouchPhase::Began, hit->local}});
      return true;
    }
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
      return touching;  // our touches count their taps themselves
    case GDK_MOTION_NOTIFY: {
      if (!touching) return false;
      if (auto w = touchWindow.lock()) {
        const Point local = toWindow(*w, screenPoint(event->motion.window, event->motion.x, event->motion.y));
        w->handleTouchInput({{1, TouchPhase::Moved, local}});
      }
      return true;
    }
    case GDK_BUTTON_RELEASE: {
      if (!touching || event->button.button != 1) return touching;
      touching = false;
      if (auto w = touchWindow.lock()) {
        const Point local = toWindow(*w, screenPoint(event->button.window, event->button.x, event->button.y));
        w->handleTouchInput({{1, TouchPhase::Ended, local}});
      }
      return true;
    }
    case GDK_SCROLL: {
      // The wheel scrolls the innermost scroll view under the pointer (native widgets scroll
      // themselves).
      double dx = 0, dy = 0;
      switch (event->scroll.direction) {
        case GDK_SCROLL_UP:
          dy = -1;
          break;
        case GDK_SCROLL_DOWN:
          dy = 1;
          break;
        case GDK_SCROLL_LEFT:
          dx = -1;
          break;
        case GDK_SCROLL_RIGHT:
          dx = 1;
          break;
        case GDK_SCROLL_SMOOTH:
          gdk_event_get_scroll_deltas(event, &dx, &dy);
          break;
      }
      const auto hit = hitAtScreenPoint(screenPoint(event->scroll.window, event->scroll.x, event->scroll.y));
      if (!hit || !hit->view || hit->view->nativeWidget()) return false;
      // Ctrl+wheel zooms, Shift+wheel or Alt+wheel turns, where a view under the pointer takes it
      // (up: larger, clockwise).
      const auto modifiers = event->scroll.state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK);
      if (modifiers) {
        const double notches = dy != 0 ? -dy : -dx;
        constexpr double kZoomStep = 1.1, kTurnStep = 3.14159265358979323846 / 12;
        const bool zoom = modifiers == GDK_CONTROL_MASK, turn = !(modifiers & GDK_CONTROL_MASK);
        for (std::shared_ptr<Responder> r = hit->view; r && notches != 0; r = r->nextResponder()) {
          if (zoom && r->magnifyWithPointer(std::pow(kZoomStep, notches))) return true;
          if (turn && r->rotateWithPointer(notches * kTurnStep)) return true;
        }
      }
      for (ViewPtr v = hit->view; v; v = v->superview()) {
        auto scroll = std::dynamic_pointer_cast<ScrollView>(v);
        if (!scroll || !scroll->isScrollEnabled()) continue;
        const Point lo = scroll->minimumContentOffset(), hi = scroll->maximumContentOffset();
        const Point o = scroll->contentOffset();
        constexpr double kStep = 40;
        scroll->setContentOffset(
            Point{std::clamp(o.x + dx * kStep, lo.x, hi.x), std::clamp(o.y + dy * kStep, lo.y, hi.y)});
        return true;
      }
      return false;
    }
    case GDK_TOUCHPAD_PINCH: {
      // A touchpad's pinch zooms and its rotation turns, as Ctrl+wheel and Shift+wheel do:
      // each update by its change since the last one.
      const GdkEventTouchpadPinch& pinch = event->touchpad_pinch;
      if (pinch.phase == GDK_TOUCHPAD_GESTURE_PHASE_BEGIN) touchpadScale = 1;
      if (pinch.phase != GDK_TOUCHPAD_GESTURE_PHASE_UPDATE) return true;
      const auto hit = hitAtScreenPoint(screenPoint(pinch.window, pinch.x, pinch.y));
      if (!hit || !hit->view || hit->view->nativeWidget()) return false;
      const double step = touchpadScale > 0 ? pinch.scale / touchpadScale : 1;
      touchpadScale = pinch.scale;
      for (std::shared_ptr<Responder> r = hit->view; r; r = r->nextResponder()) {
        const bool zoomed = std::isfinite(step) && step > 0 && step != 1 && r->magnifyWithPointer(step);
        const bool turned = pinch.angle_delta != 0 && r->rotateWithPointer(pinch.angle_delta);
        if (zoomed || turned) return true;
      }
      return false;
    }
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE: {
      // An alert takes every key, so nothing it covers acts on one (Return pressing a page's
      // button again behind it): Return and Escape answer it.
      if (visibleAlert()) {
        if (event->type == GDK_KEY_PRESS) {
          // An alert is shown, so each answers true: the key was its own.
          const guint keyval = event->key.keyval;
          if (keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter)
            (void)answerAlertWithKey(AlertKey::Return);
          else if (keyval == GDK_KEY_Escape)
            (void)answerAlertWithKey(AlertKey::Escape);
        }
        return true;
      }
      // Typed text goes to our text input when it is the key window's first responder,
      // through the input method (compose sequences, other scripts); otherwise on to GTK (a
      // web view with the focus) while nothing of ours covers it.
      auto key = Window::keyWindow();
      auto input = key ? std::dynamic_pointer_cast<TextInput>(key->firstResponder()) : nullptr;
      // Alt+Left goes back, as the escape gesture does (a pushed page's back arrow), from a
      // field too.
      if (event->type == GDK_KEY_PRESS && (event->key.keyval == GDK_KEY_Left || event->key.keyval == GDK_KEY_KP_Left) &&
          (event->key.state & (GDK_MOD1_MASK | GDK_CONTROL_MASK | GDK_SHIFT_MASK)) == GDK_MOD1_MASK &&
          performEscape(false))
        return true;
      if (!input) {
        if (imFocused) {
          gtk_im_context_focus_out(im);
          imFocused = false;
        }
        if (event->type == GDK_KEY_PRESS && event->key.keyval == GDK_KEY_Escape && performEscape(true)) return true;
        return focusCovered();
      }
      if (!imFocused) {
        gtk_im_context_focus_in(im);
        imFocused = true;
      }
      if (gtk_im_context_filter_keypress(im, &event->key)) return true;
      if (event->type == GDK_KEY_RELEASE) return true;
      // Escape leaves the field, as its delegate allows (a second one then reaches the page:
      // its way back).
      if (event->key.keyval == GDK_KEY_Escape) {
        if (auto responder = std::dynamic_pointer_cast<Responder>(input)) (void)responder->resignFirstResponder();
        return true;
      }
      return editWithKey(*input, event->key);
    }
    case GDK_GRAB_BROKEN:
      if (touching) {
        touching = false;
        if (auto w = touchWindow.lock()) w->cancelAllTouches();
      }
      return false;
    default:
      return false;
  }
}

HostWindow::HostWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HostWindow::~HostWindow() = default;

HostWindow* HostWindow::current() { return instance; }

HostWindow* HostWindow::open(bool shown) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (instance) {
    if (shown) instance->show();
    return instance;
  }
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  auto impl = std::make_unique<Impl>();
  Impl* p = impl.get();
  const Rect screen = Screen::mainScreen()->bounds();
  const int w = std::max(1, static_cast<int>(std::lround(screen.width())));
  const int h = std::max(1, static_cast<int>(std::lround(screen.height())));

  p->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  std::string title = "Application";
  if (auto bundle = ns::Bundle::mainBundle()) {
    // The name people see: the display name where the bundle gives one.
    for (const char* key : {"CFBundleName", "CFBundleDisplayName"}) {
      const ns::Value& name = bundle->infoDictionary()[key];
      if (name.isString() && !name.stringValue().empty()) title = name.stringValue();
    }
  }
  gtk_window_set_title(GTK_WINDOW(p->window), title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(p->window), FALSE);
  p->layout = gtk_layout_new(nullptr, nullptr);
  gtk_widget_set_size_request(p->layout, w, h);
  gtk_layout_set_size(GTK_LAYOUT(p->layout), static_cast<guint>(w), static_cast<guint>(h));
  p->under = gtk_drawing_area_new();
  gtk_widget_set_size_request(p->under, w, h);
  p->over = gtk_drawing_area_new();
  gtk_widget_set_size_request(p->over, w, h);
  gtk_layout_put(GTK_LAYOUT(p->layout), p->under, 0, 0);
  gtk_layout_put(GTK_LAYOUT(p->layout), p->over, 0, 0);
  gtk_container_add(GTK_CONTAINER(p->window), p->layout);
  const int mask = GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK | GDK_BUTTON_MOTION_MASK |
                   GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_TOUCHPAD_GESTURE_MASK;
  gtk_widget_add_events(p->window, mask);
  gtk_widget_add_events(p->under, mask);

  g_signal_connect(p->under, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer data) -> gboolean {
                     auto* impl = static_cast<Impl*>(data);
                     guarded("drawing the window", [&] {
                       cairo_set_source_rgb(cr, 0, 0, 0);
                       cairo_paint(cr);
                       impl->draw(cr, impl->hasNative ? Renderer::Part::UnderNativeContent : Renderer::Part::All);
                       ++impl->frames;
                     });
                     return TRUE;
                   }),
                   p);
  g_signal_connect(p->over, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer data) -> gboolean {
                     auto* impl = static_cast<Impl*>(data);
                     if (impl->hasNative)
                       guarded("drawing over native widgets",
                               [&] { impl->draw(cr, Renderer::Part::OverNativeContent); });
                     return FALSE;
                   }),
                   p);
  g_signal_connect(p->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* impl = static_cast<Impl*>(data);
                     if (impl->onClose) guarded("closing the window", [&] { impl->onClose(); });
                     return TRUE;  // the owner closes it
                   }),
                   p);
  // Input goes through the top drawing area to what lies below it. Set on the widget, not on
  // its window: GTK puts the widget's own input shape back on the window at every realize.
  cairo_region_t* none = cairo_region_create();
  gtk_widget_input_shape_combine_region(p->over, none);
  cairo_region_destroy(none);
  gtk_widget_show(p->layout);
  gtk_widget_show(p->under);
  gtk_widget_show(p->over);
  gtk_widget_realize(p->window);
  // Painting slower than the frame rate (a heavy screen on a slow machine, while anything
  // animates) keeps GDK's redraw source ready at every turn, above the run loop's own source:
  // after each paint, let work that has waited three frames through.
  if (GdkFrameClock* clock = gtk_widget_get_frame_clock(p->window)) {
    g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer) {
                       ns::RunLoop::main().promoteOwnWorkIfHeldBack(std::chrono::milliseconds(50));
                     }),
                     nullptr);
  }
  // What the input method makes of the keys goes to the text input that has the focus.
  p->im = gtk_im_multicontext_new();
  gtk_im_context_set_client_window(p->im, gtk_widget_get_window(p->window));
  g_signal_connect(p->im, "commit", G_CALLBACK(+[](GtkIMContext*, const char* text, gpointer) {
                     guarded("typing", [&] {
                       auto key = Window::keyWindow();
                       auto input = key ? std::dynamic_pointer_cast<TextInput>(key->firstResponder()) : nullptr;
                       if (input && text) input->insertText(text);
                     });
                   }),
                   nullptr);
  // Pointer input meets the model before any widget: GTK has no capture phase of its own
  // that a toplevel could use, and a view of ours drawn over a native widget must get the
  // touches there. What the model does not take goes on to GTK.
  gdk_event_handler_set(
      [](GdkEvent* event, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        GdkWindow* mine = gtk_widget_get_window(impl->window);
        const bool ours = mine && event->any.window && gdk_window_get_toplevel(event->any.window) == mine;
        if (ours && guarded("handling input", [&] { return impl->handleEvent(event); })) return;
        gtk_main_do_event(event);
      },
      p, nullptr);
  instance = new HostWindow(std::move(impl));
  detail::setScreenUpdateHandler([p] { p->update(); });
  detail::setNeedsCommit();
  if (shown) instance->show();
  return instance;
}

void HostWindow::show() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (gtk_widget_get_visible(impl_->window)) return;
  for (const auto& window : Window::visibleWindows()) window->layoutIfNeeded();
  impl_->placeNativeWidgets();
  gtk_widget_show(impl_->window);
  // The native widgets' windows came up with it, above the drawing area that goes over them.
  impl_->raiseOver();
}

void HostWindow::close() {
  detail::setScreenUpdateHandler(nullptr);
  gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
  for (auto& [widget, view] : impl_->placed) gtk_container_remove(GTK_CONTAINER(impl_->layout), widget);
  impl_->placed.clear();
  if (impl_->im) {
    gtk_im_context_set_client_window(impl_->im, nullptr);
    g_object_unref(impl_->im);
    impl_->im = nullptr;
  }
  gtk_widget_destroy(impl_->window);
  instance = nullptr;
  delete this;
}

void HostWindow::setCloseHandler(std::function<void()> handler) { impl_->onClose = std::move(handler); }

GtkWidget* HostWindow::gtkWindow() const { return impl_->window; }

unsigned long HostWindow::framesDrawn() const { return impl_->frames; }

bool HostWindow::flush() {
  detail::commitNow();
  const unsigned long before = impl_->frames;
  impl_->update();
  const bool drawn = ns::RunLoop::main().runUntil([&] { return impl_->frames > before; }, std::chrono::seconds(10));
  gdk_display_sync(gtk_widget_get_display(impl_->window));
  return drawn;
}

cg::ImageRef HostWindow::screenshot() {
  GdkWindow* gw = gtk_widget_get_window(impl_->window);
  if (!gw) return nullptr;
  const int w = gtk_widget_get_allocated_width(impl_->under), h = gtk_widget_get_allocated_height(impl_->under);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gw, 0, 0, w, h);
  if (!pixbuf) return nullptr;
  const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int pw = gdk_pixbuf_get_width(pixbuf), ph = gdk_pixbuf_get_height(pixbuf);
  const auto* pixels = gdk_pixbuf_read_pixels(pixbuf);
  ns::Data data(pixels, static_cast<std::size_t>(stride) * static_cast<std::size_t>(ph - 1) +
                            static_cast<std::size_t>(pw * channels));
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  g_object_unref(pixbuf);
  return cg::Image::create(static_cast<std::size_t>(pw), static_cast<std::size_t>(ph), 8,
                           static_cast<std::size_t>(channels * 8), static_cast<std::size_t>(stride),
                           cg::ColorSpace::createDeviceRGB(), alpha ? cg::ImageAlphaLast : cg::ImageAlphaNone,
                           cg::DataProvider::create(std::move(data)));
}

bool HostWindow::writeScreenshotPNG(const std::string& path) {
  GdkWindow* gw = gtk_widget_get_window(impl_->window);
  if (!gw) return false;
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gw, 0, 0, gtk_widget_get_allocated_width(impl_->under),
                                                 gtk_widget_get_allocated_height(impl_->under));
  if (!pixbuf) return false;
  const bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return ok;
}

}  // namespace ui
