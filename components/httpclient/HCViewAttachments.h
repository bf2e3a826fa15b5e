#pragma once

// State that the view extensions attach to a view: one value per view, made on first use
// and dropped with the view. A view's address may be reused by a later view, so every
// entry remembers which view it belongs to. Main thread only.

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "dispatch/MainThreadChecker.h"
#include "ui/View.h"

template <class State>
class HCViewAttachments {
public:
  // The view's state, made on first use.
  State& of(const ui::View& view) {
    DCHECK_CALLED_ON_MAIN_THREAD();
    std::weak_ptr<const ui::Responder> owner = view.weak_from_this();
    auto it = entries_.find(&view);
    if (it != entries_.end() && sameOwner(it->second.owner, owner)) return it->second.state;
    if (it != entries_.end()) entries_.erase(it);
    if (entries_.size() >= sweepAt_) sweep();
    return entries_.emplace(&view, Entry{owner, State()}).first->second.state;
  }

  // The view's state, or null when it has none.
  State* find(const ui::View& view) {
    DCHECK_CALLED_ON_MAIN_THREAD();
    auto it = entries_.find(&view);
    if (it == entries_.end() || !sameOwner(it->second.owner, view.weak_from_this())) return nullptr;
    return &it->second.state;
  }

private:
  struct Entry {
    std::weak_ptr<const ui::Responder> owner;
    State state;
  };

  static bool sameOwner(const std::weak_ptr<const ui::Responder>& a, const std::weak_ptr<const ui::Responder>& b) {
    return !a.expired() && !a.owner_before(b) && !b.owner_before(a);
  }

  // Drops the state of views that are gone; amortized over the growth of the table.
  void sweep() {
    std::erase_if(entries_, [](const auto& entry) { return entry.second.owner.expired(); });
    sweepAt_ = std::max<std::size_t>(64, entries_.size() * 2);
  }

  std::unordered_map<const ui::View*, Entry> entries_;
  std::size_t sweepAt_ = 64;
};
