#pragma once

// Time bounds for searches: each one ends at its own limit, and all of them soon after a stop.
// Xapian's own time limit only shortens check_at_least, so the matcher is bounded here, through a
// match spy that looks at the clock every few candidates and aborts the match. (A match decider
// would do the same but turns the match counts into bounds of what was checked.)

#include <xapian.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

#include "errors.hpp"

namespace quon::search_engine::detail {

using SearchClock = std::chrono::steady_clock;

/// Shared by every database of an engine.
struct SearchLimits {
  SearchClock::duration time_limit = std::chrono::seconds(10);
  /// When set (not max), every search still running at that time ends then.
  std::atomic<SearchClock::rep> stop_at{std::numeric_limits<SearchClock::rep>::max()};
};

/// The first of a search's own end and the engine's stop.
[[nodiscard]] inline SearchClock::time_point search_deadline(const SearchLimits& limits) {
  const auto own = SearchClock::now() + limits.time_limit;
  const SearchClock::time_point stop{SearchClock::duration(limits.stop_at.load(std::memory_order_relaxed))};
  return std::min(own, stop);
}

/// Thrown through Xapian's matcher (and the building of a query) to end a search past its
/// deadline; never leaves this library.
struct SearchAborted {};

/// One search's end: its own limit, or the engine's stop, whichever comes first.
class SearchDeadline {
 public:
  SearchDeadline(SearchClock::time_point until, const SearchLimits& limits)
      : until_(until), limits_(limits) {}

  [[nodiscard]] bool passed() const {
    const SearchClock::time_point stop{
        SearchClock::duration(limits_.stop_at.load(std::memory_order_relaxed))};
    const auto now = SearchClock::now();
    return now >= until_ || now >= stop;
  }
  /// Throws SearchAborted once passed.
  void check() const {
    if (passed()) throw SearchAborted{};
  }

 private:
  SearchClock::time_point until_;
  const SearchLimits& limits_;
};

class DeadlineSpy final : public Xapian::MatchSpy {
 public:
  explicit DeadlineSpy(const SearchDeadline& deadline) : deadline_(deadline) {}

  void operator()(const Xapian::Document&, double) override {
    // The clock costs ~20 ns: look at it every 64 candidates.
    if ((++calls_ & 63) == 0) deadline_.check();
  }

 private:
  const SearchDeadline& deadline_;
  std::uint32_t calls_ = 0;
};

}  // namespace quon::search_engine::detail
