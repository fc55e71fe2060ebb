#pragma once

#include <chrono>

namespace quon::testing {

/// Bound for one coroutine test run by `run_coro`.
inline constexpr std::chrono::seconds kCoroDeadline{20};
/// Bound for one subprocess run by `run_process` / `Subprocess::wait`.
inline constexpr std::chrono::seconds kProcessDeadline{30};
/// Bound for waiting on the fake server to observe something (a connection closing, a request).
inline constexpr std::chrono::seconds kServerWaitDeadline{20};

}  // namespace quon::testing
