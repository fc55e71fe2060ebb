/*
 * Checks the text of the import progress line for given counts, byte positions and elapsed times.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import.hpp"

namespace {

using quon::ctl::progress_line;
using quon::ctl::ProgressState;
using std::chrono::milliseconds;

TEST(ImportProgress, LineShowsRateFailuresAndWhatIsLeft) {
  struct Case {
    ProgressState state;
    std::string expected;
  };
  // 5000 documents in 2000 ms make 2500 docs/s. One byte of 10000 in 1 s leaves 9999 s, shown as
  // 2:46:39. Without a total there is no percentage, and zero elapsed time or a zero total must
  // not divide by zero.
  const std::vector<Case> cases = {
      {{0, 0, 0, std::nullopt, milliseconds(0)}, "0 docs, 0 docs/s, 0 failed"},
      {{5000, 2, 1000, std::nullopt, milliseconds(2000)}, "5000 docs, 2500 docs/s, 2 failed"},
      // A quarter of the bytes in 10 s: 30 s left.
      {{1000, 0, 250, 1000, milliseconds(10000)}, "1000 docs, 100 docs/s, 0 failed, 25%, 0:30 left"},
      {{1000, 0, 1, 10000, milliseconds(1000)}, "1000 docs, 1000 docs/s, 0 failed, 0%, 2:46:39 left"},
      {{1000, 1, 1000, 1000, milliseconds(500)}, "1000 docs, 2000 docs/s, 1 failed, 100%"},
      {{0, 0, 0, 0, milliseconds(10)}, "0 docs, 0 docs/s, 0 failed, 100%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(progress_line(c.state), c.expected);
  }
}

}  // namespace
