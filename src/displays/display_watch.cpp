// Keeping the placement while the layout settles, and putting the computer's
// displays back after the session (members of DisplayArrangement).
#include <algorithm>
#include <chrono>

#include "displays/display_arrangement.h"
#include "displays/display_events.h"

namespace pelorin {

namespace {

constexpr auto kRestorePollInterval = std::chrono::milliseconds(50);
// Counts readings, not retries after the first: 160 readings 50 ms apart give up after about eight
// seconds.
constexpr int kRestoreAttempts = 160;
constexpr int kStablePolls = 6;  // unchanged comparisons: seven equal readings

}  // namespace

// State of one restore, shared with its queued callbacks so that it outlives their wait even if
// restore_ is reset or replaced meanwhile.
struct DisplayArrangement::Restore {
  std::function<void(bool)> done;
  Snapshot applied;  // as it was when the restore began
  int attempt = 0;
  std::optional<Snapshot> previous;
  int unchanged = 0;
  bool cancelled = false;
  // Zero means no delayed reading is pending.
  base::MainQueue::TimerId timer = 0;
};

bool DisplayArrangement::reassertIfMoved() {
  if (intended.empty() || reasserts > 1) return false;
  Snapshot current = snapshot(*server_);
  bool moved = false;
  for (const auto& [identity, point] : intended) {
    auto display = current.displays.find(identity);
    if (display != current.displays.end() && display->second.frame.origin() != point) moved = true;
  }
  if (!moved) return false;
  for (const auto& identity : virtualIdentities) {
    if (!current.displays.count(identity)) return false;  // going away: nothing is forced back
  }
  // Counted before configuring, so an attempt that throws still uses up one of the two allowed.
  ++reasserts;
  bool result = configure(*server_, intended, current, {});
  applied = snapshot(*server_);
  // The next call compares against what accepted() returns for the layout just read, not against
  // the origins first asked for.
  intended = accepted(intended, *applied);
  return result;
}

void DisplayArrangement::restoreAfterRemoving(std::function<void(bool)> done) {
  auto restore = std::make_shared<Restore>();
  restore->done = std::move(done);
  restore_ = restore;
  if (!applied || virtualIdentities.empty()) {
    std::weak_ptr<bool> alive = alive_;
    // Posted even though there is nothing to wait for, so done never runs inside the caller's own
    // call. The weak pointer expires with this object and keeps the callback from touching it
    // afterwards.
    queue_.post([this, alive, restore] {
      if (alive.lock()) finishRestore(restore, false);
    });
    return;
  }
  // Copied because reassertIfMoved() can replace applied during the waits.
  restore->applied = *applied;
  poll(restore);
}

void DisplayArrangement::cancelRestoreWaits() {
  if (!restore_) return;
  restore_->cancelled = true;
  // Swaps the pending delayed reading for an immediate one. With no timer pending, a reading is
  // already queued or running, and the next poll() sees the flag.
  if (restore_->timer != 0) {
    queue_.cancel(restore_->timer);
    restore_->timer = 0;
    std::weak_ptr<bool> alive = alive_;
    auto restore = restore_;
    queue_.post([this, alive, restore] {
      if (alive.lock()) poll(restore);
    });
  }
}

// Waits (step 3), then reads the layout once (step 4).
void DisplayArrangement::poll(std::shared_ptr<Restore> restore) {
  std::weak_ptr<bool> alive = alive_;
  // Takes one reading, then either finishes the restore or calls poll() for the next. A layout
  // that cannot be read counts as not quiet instead of ending the restore.
  auto read = [this, alive, restore] {
    if (!alive.lock()) return;
    restore->timer = 0;
    bool stable = false;
    std::optional<Snapshot> current;
    try {
      current = snapshot(*server_);
    } catch (const ArrangementError&) {
    }
    bool quiet = current.has_value();
    if (quiet) {
      for (const auto& identity : virtualIdentities) {
        if (current->displays.count(identity)) quiet = false;
      }
    }
    if (quiet) {
      auto& events = DisplayEvents::shared();
      // The guard ends with this block, so the lock is free again before any configure call. An
      // open reconfiguration rules the reading out even if it looks settled, since the layout may
      // still change.
      std::lock_guard guard(events.lock);
      if (events.open) quiet = false;
    }
    if (!quiet) {
      // Any unquiet reading discards the baseline, so the equal readings must follow one another
      // without a gap.
      restore->previous.reset();
      restore->unchanged = 0;
    } else if (!restore->previous || !restore->previous->hasSameConfiguration(*current)) {
      restore->previous = current;
      restore->unchanged = 0;
    } else {
      restore->previous = current;
      // The first quiet reading only sets the baseline; the sixth match after it makes the layout
      // stable, about 300 ms later at the normal interval.
      stable = ++restore->unchanged >= kStablePolls;
    }
    if (stable) {
      bool result = false;
      // No origins means there is nothing to put back or the layout changed in another way; the
      // restore then ends with false and moves nothing.
      if (auto origins = restoredOrigins(before, restore->applied, *current)) {
        try {
          result = configure(*server_, *origins, *current, {});
        } catch (const ArrangementError&) {
          result = false;
        }
      }
      finishRestore(restore, result);
      return;
    }
    if (restore->attempt == kRestoreAttempts - 1) {
      finishRestore(restore, false);
      return;
    }
    ++restore->attempt;
    poll(restore);
  };
  // Cancelling removes the delay but not the readings: they run back to back on the queue until
  // the layout is stable or the attempts run out.
  if (restore->cancelled) {
    queue_.post(read);
  } else {
    restore->timer = queue_.postAfter(kRestorePollInterval, read);
  }
}

// Clears the placement before calling done, so the callback already sees it ended. restore_ is
// reset only if it still refers to this restore, which leaves a newer one in place.
void DisplayArrangement::finishRestore(const std::shared_ptr<Restore>& restore, bool result) {
  applied.reset();
  virtualIdentities.clear();
  intended.clear();
  if (restore_ == restore) restore_.reset();
  if (restore->done) restore->done(result);
}

// Compares positions relative to an anchor, the alphabetically first identity, so a layout shifted
// as a block still matches. Ids and the main flag are ignored; an empty list or an identity absent
// from either side gives false.
bool DisplayArrangement::sameLayout(const Snapshot& a, const Snapshot& b, std::vector<std::string> identities) {
  if (identities.empty()) return false;
  std::vector<std::string> sorted = identities;
  std::sort(sorted.begin(), sorted.end());
  auto anchorA = a.displays.find(sorted.front());
  auto anchorB = b.displays.find(sorted.front());
  if (anchorA == a.displays.end() || anchorB == b.displays.end()) return false;
  Point originA = anchorA->second.frame.origin(), originB = anchorB->second.frame.origin();
  for (const auto& identity : identities) {
    auto x = a.displays.find(identity);
    auto y = b.displays.find(identity);
    if (x == a.displays.end() || y == b.displays.end()) return false;
    const Display& dx = x->second;
    const Display& dy = y->second;
    if (dx.frame.width != dy.frame.width || dx.frame.height != dy.frame.height || dx.pixelWidth != dy.pixelWidth ||
        dx.pixelHeight != dy.pixelHeight || dx.rotation != dy.rotation || dx.mirrored != dy.mirrored) {
      return false;
    }
    // With the anchor at 0 and a neighbour at 1920 in one layout, and at -2560 and -640 in the
    // other, both offsets are 1920 and the layouts match.
    if (dx.frame.minX() - originA.x != dy.frame.minX() - originB.x ||
        dx.frame.minY() - originA.y != dy.frame.minY() - originB.y) {
      return false;
    }
  }
  return true;
}

std::optional<DisplayArrangement::Origins> DisplayArrangement::restoredOrigins(const Snapshot& before,
                                                                               const Snapshot& applied,
                                                                               const Snapshot& current) {
  // Equal counts plus every earlier identity being present mean that both hold exactly the same
  // displays.
  if (before.displays.size() != current.displays.size()) return std::nullopt;
  for (const auto& entry : before.displays) {
    if (!current.displays.count(entry.first)) return std::nullopt;
  }
  bool inPlace = true;
  for (const auto& [identity, b] : before.displays) {
    const Display& c = current.displays.at(identity);
    if (b.frame.origin() != c.frame.origin() || b.main != c.main) inPlace = false;
  }
  // Every origin and main flag already matches, so no transaction is needed.
  if (inPlace) return std::nullopt;
  std::vector<std::string> identities;
  for (const auto& entry : before.displays) identities.push_back(entry.first);
  // Compared with the layout during the session, not the one before it: if the displays have since
  // moved relative to each other or changed size or rotation, that arrangement is left alone.
  if (!sameLayout(applied, current, identities)) return std::nullopt;
  Origins result;
  for (const auto& [identity, b] : before.displays) result[identity] = b.frame.origin();
  return result;
}

}  // namespace pelorin
