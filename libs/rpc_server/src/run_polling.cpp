/*
 * Runs an io_context by polling it while handlers keep coming, and blocks only after `spin` has
 * passed without one, which spends processor time to save wake-up delay. Returns how many handlers
 * ran.
 */
#include "quon/rpc_server/run_polling.hpp"

namespace quon::rpc_server {

std::size_t run_polling(boost::asio::io_context& ioc, std::chrono::microseconds spin) {
  using clock = std::chrono::steady_clock;
  std::size_t total = 0;
  auto last = clock::now();
  for (;;) {
    if (const std::size_t n = ioc.poll(); n > 0) {
      total += n;
      last = clock::now();
      continue;
    }
    // poll() gives 0 both when nothing is ready and when the context has stopped or run out of
    // work; only the latter ends the loop.
    if (ioc.stopped()) return total;
    if (clock::now() - last < spin) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      continue;
    }
    // Quiet for a while: block until the next event.
    const std::size_t n = ioc.run_one();
    if (n == 0) return total;
    total += n;
    last = clock::now();
  }
}

}  // namespace quon::rpc_server
