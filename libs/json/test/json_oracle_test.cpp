// The reader and writer against the JSON library they replaced, on many generated texts: the same
// texts accepted, the same values built, the same bytes written, the same writer errors.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quon/json/json.hpp"

namespace {

using quon::json::Value;

// Compares types as well as values, because == on Values finds an integer and a float equal when
// their numbers match. It has to descend for the same reason: [1] == [1.0] holds although the
// elements differ in kind. Once a != b has been ruled out, sizes and keys agree, so b[i] and
// b.at(key) always find an element.
bool same(const Value& a, const Value& b) {
  if (a.type() != b.type() || a != b) return false;
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
  }
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      if (!same(it.value(), b.at(it.key()))) return false;
    }
  }
  return true;
}

// Drops the bracketed exception name and number that the library puts before its text, up to and
// including the first "] ". Text without that mark is returned whole.
std::string library_error(const std::exception& e) {
  std::string what = e.what();
  auto p = what.find("] ");
  return p == std::string::npos ? what : what.substr(p + 2);
}

// Needs a value whose strings are valid UTF-8, since dump() throws on others. A failed assertion
// here leaves only this helper; the caller carries on.
void expect_same_writing(const Value& v) {
  for (bool pretty : {false, true}) {
    auto ours = pretty ? quon::json::to_pretty(v) : quon::json::to_compact(v);
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(*ours, pretty ? v.dump(2) : v.dump());
    // The writer sizes its output first and allocates it once (past the string's own buffer).
    if (ours->size() > 30) {
      // A string grown by repeated appends would usually end with spare capacity, so equality
      // shows the single exact allocation.
      EXPECT_EQ(ours->capacity(), ours->size());
    }
  }
}

// Starting points for the edits. They include integers at and just past the signed and unsigned
// 64-bit limits, a number that underflows, a repeated key, and characters both escaped and as raw
// UTF-8.
const std::vector<std::string> seeds = {
    R"({"hits":[{"doc":{"body":"A \"quoted\" line\nand a tab\t, caf\u00e9 \u00e9t\u00e9 \ud83d\ude00","id":"d-1",)"
    R"("title":"x"},"id":"d-1","score":12.5}],"limit":10,"offset":0,"total":1})",
    R"([0,-0,1,-1,1.5,-2.25e-3,1E10,9223372036854775807,-9223372036854775808,18446744073709551615,)"
    R"(18446744073709551616,-9223372036854775809,1e-400,0.1,123456789.125,[],{},[[1],{"a":null}]])",
    "{\"k\xC3\xA9y\":\"\xE2\x82\xAC "
    "\xF0\x9F\x98\x80\",\"t\":true,\"f\":false,\"n\":null,\"e\":\"\\\\/\\b\\f\\r\"}",
    R"({"b":1,"a":[{"x":"y","x":"z"}],"c":{"d":{"e":[true,false,null,"\u0001\u001f\u007f"]}}})",
};

TEST(JsonOracle, GeneratedTextsReadAndWriteAsBefore) {
  // No NUL byte (the old reader took it for the end of the text) and no byte-order mark.
  const std::string alphabet = "{}[]:,\"\\ 0123456789-+.eEtrufalsn\n\tu\xC3\xA9\xFF\x01xd";
  // The fixed seed and plain % give the same texts on each run and platform, so a failure can be
  // repeated.
  std::mt19937 rng(20261221);
  std::size_t accepted = 0;
  for (const auto& seed : seeds) {
    for (int round = 0; round < 1500; ++round) {
      std::string text = seed;
      const int edits = 1 + static_cast<int>(rng() % 3);
      // An erase can shorten the text, and the % below must not divide by zero.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        std::size_t at = rng() % text.size();
        char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0:
            text[at] = c;
            break;
          case 1:
            text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
            break;
          default:
            text.erase(at, 1);
        }
      }
      SCOPED_TRACE(text);
      auto ours = quon::json::parse(text);
      // With exceptions turned off, the library marks a rejected text by returning a discarded
      // value.
      Value theirs = Value::parse(text, nullptr, false);
      ASSERT_EQ(ours.has_value(), !theirs.is_discarded()) << (ours ? "" : ours.error().message);
      if (!ours) continue;
      ++accepted;
      ASSERT_TRUE(same(*ours, theirs));
      expect_same_writing(*ours);
    }
  }
  EXPECT_GT(accepted, 100u);  // the generated texts must exercise the accepting path too
}

TEST(JsonOracle, NumbersAndStringsAreWrittenAsBefore) {
  Value numbers = Value::array();
  for (double d : {0.0, -0.0, 0.1, 1.0, 1e15, 1e16, 1e21, 1e-5, 1e-7, 5e-324, 1.7976931348623157e308, 123.456,
                   -2.5e-300, 3.0e100, 1.0 / 3}) {
    numbers.push_back(d);
  }
  // JSON has no form for NaN or infinity; the library writes null for them, so the writer must
  // too.
  numbers.push_back(std::numeric_limits<double>::quiet_NaN());
  numbers.push_back(std::numeric_limits<double>::infinity());
  numbers.push_back(std::numeric_limits<std::int64_t>::min());
  numbers.push_back(std::numeric_limits<std::uint64_t>::max());
  expect_same_writing(numbers);

  std::string every_ascii;
  for (int c = 1; c < 0x80; ++c) every_ascii += static_cast<char>(c);
  expect_same_writing(Value{{every_ascii, every_ascii}, {"", Value::array({Value::object()})}});

  // Random bytes: valid strings written alike, invalid ones rejected with the same description.
  std::mt19937 rng(7);
  // Whole characters mixed with cut-off and ill-formed sequences, so a break can also arise where
  // two pieces meet.
  const std::string pieces[] = {
      "a",    "\"",       "\\",   "\x01",         "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      "\xC3", "\xE2\x82", "\xFF", "\xED\xA0\x80", "\xC0\x80", "\xF4\x90"};
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    // The loop runs down to and including 0, so it joins one to six pieces and never none.
    for (int k = static_cast<int>(rng() % 6); k >= 0; --k) s += pieces[rng() % std::size(pieces)];
    SCOPED_TRACE(s);
    auto ours = quon::json::to_compact(Value(s));
    try {
      // The strict handler throws on invalid UTF-8, which sends the comparison to the catch
      // branch.
      std::string theirs = Value(s).dump(-1, ' ', false, Value::error_handler_t::strict);
      ASSERT_TRUE(ours.has_value()) << ours.error().message;
      EXPECT_EQ(*ours, theirs);
    } catch (const std::exception& e) {
      ASSERT_FALSE(ours.has_value());
      EXPECT_EQ(ours.error().message, library_error(e));
    }
  }
}

}  // namespace
