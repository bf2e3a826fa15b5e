#pragma once

// The per-turn update of what the screen shows, inside the ui library: a change to the
// model asks for one commit, which runs once on the main run loop after the changes of the
// current turn: it lays out the visible windows and has the real window (if any) redraw.

#include <functional>

namespace ui::detail {

// Any thread that owns views (the main thread); cheap when a commit is already queued.
void setNeedsCommit();
// Runs the commit now (the queued one then does nothing more than it would).
void commitNow();
// Called by every commit after the layout; the real window redraws from it.
void setScreenUpdateHandler(std::function<void()> handler);
void notifyScreenUpdate();

}  // namespace ui::detail
