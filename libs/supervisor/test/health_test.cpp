#include "quon/supervisor/health.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quon::supervisor;

const TimePoint t0{};

HealthSettings settings(std::int64_t interval, std::int64_t retries, std::int64_t start_period) {
  HealthSettings s;
  s.interval = Ms(interval);
  s.retries = retries;
  s.start_period = Ms(start_period);
  s.timeout = Ms(1000);
  return s;
}

TEST(HealthTracker, GracePeriodChecksOftenIgnoresFailuresAndEndsAtTheFirstSuccess) {
  HealthTracker h(settings(2000, 3, 5000), t0);
  EXPECT_EQ(h.next_check(), t0 + kGraceCheckInterval);
  // Many failures inside the grace period count for nothing.
  TimePoint now = t0;
  for (int i = 0; i < 40; ++i) {
    now = h.next_check();
    h.begin();
    EXPECT_EQ(h.finish(now, false), Verdict::unchanged);
    EXPECT_EQ(h.consecutive_failures(), 0);
  }
  EXPECT_EQ(h.next_check(), now + kGraceCheckInterval);
  now = h.next_check();
  h.begin();
  EXPECT_EQ(h.finish(now, true), Verdict::healthy);
  EXPECT_TRUE(h.healthy());
  // Past the first success the interval applies and failures count, even inside the period.
  EXPECT_EQ(h.next_check(), now + Ms(2000));
  h.begin();
  EXPECT_EQ(h.finish(now + Ms(10), false), Verdict::unchanged);
  EXPECT_EQ(h.consecutive_failures(), 1);
}

TEST(HealthTracker, ConsecutiveFailuresAfterTheGracePeriodMakeItUnhealthy) {
  HealthTracker h(settings(1000, 3, 500), t0);
  TimePoint now = t0 + Ms(600);  // grace over, never healthy
  h.begin();
  EXPECT_EQ(h.finish(now, false), Verdict::unchanged);
  EXPECT_EQ(h.next_check(), now + Ms(1000));
  h.begin();
  EXPECT_EQ(h.finish(now + Ms(1000), false), Verdict::unchanged);
  // A success in between resets the count.
  h.begin();
  EXPECT_EQ(h.finish(now + Ms(2000), true), Verdict::healthy);
  for (int i = 1; i <= 2; ++i) {
    h.begin();
    EXPECT_EQ(h.finish(now + Ms(2000 + 1000 * i), false), Verdict::unchanged);
  }
  h.begin();
  EXPECT_EQ(h.finish(now + Ms(5000), false), Verdict::unhealthy);
  EXPECT_FALSE(h.healthy());
}

TEST(HealthTracker, WithoutGracePeriodTheFirstCheckWaitsAnInterval) {
  HealthTracker h(settings(300, 1, 0), t0);
  EXPECT_EQ(h.next_check(), t0 + Ms(300));
  h.begin();
  EXPECT_TRUE(h.in_flight());
  EXPECT_EQ(h.finish(t0 + Ms(300), false), Verdict::unhealthy);
  EXPECT_FALSE(h.in_flight());
  // A grace step is never longer than the interval.
  HealthTracker fast(settings(20, 1, 1000), t0);
  EXPECT_EQ(fast.next_check(), t0 + Ms(20));
}

}  // namespace
