#pragma once

#include <chrono>
#include <thread>

namespace quon::testing {

/// The one bound for every wait in the tests: a coroutine run, a subprocess, a server coming up,
/// a condition to hold. Generous, since only a broken run ever reaches it (sanitized builds on a
/// loaded machine are slow), and below the test runner's own time-out.
inline constexpr std::chrono::seconds kMaxTestWaitTime{60};

/// Whether this is the sanitized build, which runs several times slower: long loops shrink under
/// it, what they check does not.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

/// Polls `pred` (every millisecond or so) until it holds or `limit` passes; returns its last value.
template <class Pred>
bool eventually(Pred pred, std::chrono::steady_clock::duration limit = kMaxTestWaitTime) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace quon::testing
