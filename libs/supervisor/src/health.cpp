#include "quon/supervisor/health.hpp"

#include <algorithm>

namespace quon::supervisor {

HealthTracker::HealthTracker(HealthSettings s, TimePoint launched) : s_(s), launched_(launched) {
  // A program needs a moment to bind its socket; the first look comes one grace step after launch
  // (or one interval, without a grace period).
  next_ = launched + (s_.start_period.count() > 0 ? std::min(kGraceCheckInterval, s_.interval) : s_.interval);
}

Verdict HealthTracker::finish(TimePoint now, bool ok) {
  in_flight_ = false;
  const bool grace = in_grace(now);
  Verdict v = Verdict::unchanged;
  if (ok) {
    failures_ = 0;
    if (!healthy_) v = Verdict::healthy;
    healthy_ = true;
    ever_healthy_ = true;
  } else if (!grace) {
    ++failures_;
    if (failures_ >= s_.retries) {
      failures_ = 0;
      healthy_ = false;
      v = Verdict::unhealthy;
    }
  }
  // While still in grace the checks run often; the grace step never exceeds the interval.
  const bool still_grace = in_grace(now);
  next_ = now + (still_grace ? std::min(kGraceCheckInterval, s_.interval) : s_.interval);
  return v;
}

}  // namespace quon::supervisor
