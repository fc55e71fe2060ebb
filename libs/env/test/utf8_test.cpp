/*
 * Runs one table of byte strings through the three UTF-8 functions, which must agree: no error
 * text exactly when the input is valid, and lossy output that leaves valid input unchanged.
 */
#include "quon/env/utf8.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Utf8, ValidatesAndDescribesTheFirstInvalidSequence) {
  struct Case {
    std::string bytes;
    std::string error;  // empty: valid
    std::string lossy;
  };
  // A broken but well-started sequence counts as one unit: E2 82 before "A" is 2 invalid bytes and
  // one replacement character, while the same bytes at the end of input are "incomplete". In ED A0
  // 80 the second byte is already not allowed after ED, so each of the three bytes is replaced
  // separately.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"ok \xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "", "ok \xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "invalid utf-8 sequence of 1 bytes from index 1",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82"
       "A",
       "invalid utf-8 sequence of 2 bytes from index 0",
       "\xEF\xBF\xBD"
       "A"},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2", "ab\xEF\xBF\xBD"},
      {"\xC3", "incomplete utf-8 byte sequence from index 0", "\xEF\xBF\xBD"},
      // surrogate, overlong forms, past U+10FFFF
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x8F\xBF\xBF", "", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(quon::env::utf8_error(c.bytes), c.error);
    EXPECT_EQ(quon::env::valid_utf8(c.bytes), c.error.empty());
    EXPECT_EQ(quon::env::utf8_lossy(c.bytes), c.lossy);
  }
}

}  // namespace
