#pragma once

#include <cstdint>
#include <quon/supervisor/settings.hpp>

namespace quon::supervisor {

/// How often checks run during the start period, before the first success.
inline constexpr Ms kGraceCheckInterval{100};

/// What one check result changed.
enum class Verdict { unchanged, healthy, unhealthy };

/// The verdicts of one health check over one run of a process. Pure: times are given.
class HealthTracker {
 public:
  HealthTracker(HealthSettings s, TimePoint launched);

  /// When the next check is due (only meaningful while none is in flight).
  [[nodiscard]] TimePoint next_check() const { return next_; }
  /// A check is running; no other is started until `finish`.
  void begin() { in_flight_ = true; }
  [[nodiscard]] bool in_flight() const { return in_flight_; }

  /// Records the outcome of the check begun last. During the grace period failures do not count;
  /// a success makes the check healthy (ending the grace period); `retries` consecutive counted
  /// failures make it unhealthy.
  Verdict finish(TimePoint now, bool ok);

  [[nodiscard]] bool healthy() const { return healthy_; }
  [[nodiscard]] bool ever_healthy() const { return ever_healthy_; }
  [[nodiscard]] std::int64_t consecutive_failures() const { return failures_; }

 private:
  [[nodiscard]] bool in_grace(TimePoint now) const {
    return !ever_healthy_ && now < launched_ + s_.start_period;
  }

  HealthSettings s_;
  TimePoint launched_;
  TimePoint next_;
  bool in_flight_ = false;
  bool healthy_ = false;
  bool ever_healthy_ = false;
  std::int64_t failures_ = 0;
};

}  // namespace quon::supervisor
