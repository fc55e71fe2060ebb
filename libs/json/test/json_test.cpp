/*
 * Checks the JSON reader, the writers and the UTF-8 helpers through their public functions. Most
 * tests walk a table of texts and expected outcomes, with the text as trace so that a failure
 * names its row. Reading is covered from refused texts and their positions to number types and
 * repeated members, writing by comparing complete output. The tests are independent of each other.
 */
#include "quon/json/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using quon::json::parse;
using quon::json::parse_document;
using quon::json::Value;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Pins both wording and position. Rows with a full message fix the exact text; the others leave
// the wording open and fix only where the fault is.
TEST(JsonRead, RejectsWithPositionedDescriptions) {
  struct Case {
    std::string text;
    std::string message;  // exact when it contains " at line ", else a prefix
  };
  // One bracket more than kMaxDepth. The limit is hit at the 129th, before the missing closing
  // brackets can matter.
  const std::string deep(129, '[');
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {deep, "recursion limit exceeded at line 1 column 129"},
      {"[1,]", "at line 1 column 4"},
      {"{\"a\":1,}", "at line 1 column 8"},
      {"NaN", "at line 1 column 1"},
      {"// c\n1", "at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\f1", "at line 1 column 1"},
      {"{\"a\":", "EOF while parsing an object at line 1 column 5"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\xFF\"", "at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text);
    // An assertion, because error() is read next and exists only for a refused text.
    ASSERT_FALSE(r.has_value());
    // A row starting with "at line" holds just the position, so the end is compared, and the size
    // check demands some description in front of it.
    if (c.message.starts_with("at line")) {
      EXPECT_THAT(r.error().message, EndsWith(c.message));
      EXPECT_GT(r.error().message.size(), c.message.size());
    } else {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

// 128 nested arrays are exactly the limit; together with the 129 brackets above this pins both
// sides of it.
TEST(JsonRead, AcceptsNestingUpToTheLimitAndStandardWhitespace) {
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse(ok).has_value());
  EXPECT_TRUE(parse(" \t\r\n{\"a\" : [ 1 , 2 ] }\r\n").has_value());
}

TEST(JsonRead, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Value::value_t type;
  };
  // The rows sit on the edges of the integer types. A non-negative integer is unsigned even when
  // int64 could hold it, 2^64 is the first to become a double, and a fraction or exponent makes a
  // double even of a whole number.
  const Case cases[] = {
      {"9223372036854775807", Value::value_t::number_unsigned},
      {"-9223372036854775808", Value::value_t::number_integer},
      {"18446744073709551615", Value::value_t::number_unsigned},
      {"18446744073709551616", Value::value_t::number_float},
      {"1.0", Value::value_t::number_float},
      {"1e3", Value::value_t::number_float},
      {"-1", Value::value_t::number_integer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->type(), c.type);
  }
  // The type alone would not show a rounded value: a double cannot hold 2^64 - 1 exactly.
  EXPECT_EQ(parse("18446744073709551615")->get<std::uint64_t>(), 18446744073709551615ULL);
}

// The value keeps the last of the repeated members, b as 3, while the report still knows the name
// occurred twice.
TEST(JsonRead, ObjectsAreSortedAndReportDuplicates) {
  auto doc = parse_document(R"({"b":1,"a":2,"b":3,"x":{"k":1,"k":2},"l":[{"q":1,"q":2}]})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(quon::json::to_compact(doc->value).value(), R"({"a":2,"b":3,"l":[{"q":2}],"x":{"k":2}})");
  EXPECT_TRUE(doc->has_duplicate("", "b"));
  EXPECT_FALSE(doc->has_duplicate("", "a"));
  EXPECT_TRUE(doc->has_duplicate("/x", "k"));
  EXPECT_TRUE(doc->has_duplicate("/l/0", "q"));
  // The repeat of k belongs to the object at /x and must not be credited to the root.
  EXPECT_FALSE(doc->has_duplicate("", "k"));
}

TEST(JsonRead, RepeatedMemberIsToldWithItsPathBelowThePointer) {
  struct Case {
    std::string text;
    std::string pointer;
    std::string repeat;  // empty: none below the pointer
  };
  // The same digit is told in two ways: [0] for an array element, plain 0 for a member of that
  // name. The name a/b~ is stored escaped as a~1b~0 and must come back in its own spelling.
  const std::vector<Case> cases{
      {R"({"db":"a","db":"b"})", "", R"(repeated member "db")"},
      {R"({"p":{"db":"a","db":"b"}})", "/p", R"(repeated member "db")"},
      {R"({"p":{"doc":{"id":"m2","id":"m3"}}})", "/p", R"(doc: repeated member "id")"},
      {R"({"p":{"docs":[{},{"m":{"x":1,"x":2}}]}})", "/p", R"(docs[1].m: repeated member "x")"},
      {R"({"p":[{"a":1,"a":1}]})", "/p", R"([0]: repeated member "a")"},
      {R"({"p":{"0":{"a":1,"a":1}}})", "/p", R"(0: repeated member "a")"},
      {R"({"p":{"a/b~":{"k":1,"k":1}}})", "/p", R"(a/b~: repeated member "k")"},
      // Beside the pointer, not below it: another reader's business.
      {R"({"p":{},"q":1,"q":2})", "/p", ""},
      {R"({"pp":{"a":1,"a":2},"p":{}})", "/p", ""},
      {R"({"p":{"a":1}})", "/p", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = parse_document(c.text);
    ASSERT_TRUE(doc.has_value());
    const auto repeat = doc->repeated_member(c.pointer);
    if (c.repeat.empty()) {
      // The streamed value is evaluated only when the check fails, which is when there is one to
      // dereference.
      EXPECT_FALSE(repeat) << *repeat;
    } else {
      ASSERT_TRUE(repeat);
      EXPECT_EQ(*repeat, c.repeat);
    }
  }
}

// The é written as an escape in the input comes back as its two UTF-8 bytes, while the newline
// stays escaped. Members are sorted, and empty containers stay on one line.
TEST(JsonWrite, PrettyLayout) {
  auto v = parse(R"({"z":[],"a":{},"m":[1,{"k":"\u00e9\n"}],"n":null})").value();
  EXPECT_EQ(quon::json::to_pretty(v).value(),
            "{\n  \"a\": {},\n  \"m\": [\n    1,\n    {\n      \"k\": \"\xC3\xA9\\n\"\n    }\n  ],\n"
            "  \"n\": null,\n  \"z\": []\n}");
  EXPECT_EQ(quon::json::to_pretty(Value::object()).value(), "{}");
}

// The failure must arrive as a returned error, not as an exception.
TEST(JsonWrite, InvalidUtf8IsAnErrorValue) {
  Value v = std::string("a\xFF");
  auto r = quon::json::to_compact(v);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, HasSubstr("UTF-8"));
  std::string out;
  // 0xC3 opens a two-byte sequence that never continues. The exact comparison at the end also
  // shows that this failed write left nothing in out.
  EXPECT_FALSE(quon::json::write_string(out, "\xC3").has_value());
  ASSERT_TRUE(quon::json::write_string(out, "a\"b").has_value());
  EXPECT_EQ(out, R"("a\"b")");
}

TEST(Utf8, DescribesTheFirstInvalidSequence) {
  struct Case {
    std::string bytes;
    std::string error;
    std::string lossy;
  };
  // An ill-formed start is replaced as one unit, so E2 82 before A gives one U+FFFD. ED cannot be
  // followed by A0, so there each of the three bytes is replaced separately. Literals are split
  // after a hex escape because a following letter such as b would be read as another hex digit.
  const Case cases[] = {
      {"ok \xC3\xA9", "", "ok \xC3\xA9"},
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
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(quon::json::utf8_error(c.bytes), c.error);
    EXPECT_EQ(quon::json::utf8_lossy(c.bytes), c.lossy);
  }
}

}  // namespace
