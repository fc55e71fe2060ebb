#pragma once

#include <gtest/gtest.h>

#include <quon/testing/matchers.hpp>
#include <string>

namespace quon::testing {

/// The text `record.write_json` writes, for comparing a wire record with its expected form. A
/// failed write fails the current test with the error's message and returns what came before it.
template <class R>
std::string written_json(const R& record) {
  std::string out;
  auto r = record.write_json(out);
  EXPECT_TRUE(r.has_value()) << (r ? std::string() : detail::message_of(r.error()));
  return out;
}

}  // namespace quon::testing
