// The reader's descriptions are part of the program's output: this table pins them, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "quon/json/json.hpp"

namespace {

TEST(JsonRead, MalformedTextsKeepTheirExactDescriptions) {
  // Text after a complete value is trailing characters whatever else is wrong with it: {} 1e400
  // gives that and not the range error, at column 8, where the scan of the extra token ended. A
  // leading zero is a complete number, so 01 fails at column 2. Arrays and objects share one depth
  // count: 127 '[' and one '{' make 128 levels, the key and colon take columns 129 to 132, and the
  // '[' at column 133 is one level too many. A plain value is still scanned at level 128, so x
  // there is an invalid literal.
  struct Case {
    // A std::string, because some rows repeat '[' many times and one holds a NUL: that row passes
    // the length 3, as construction from the pointer alone would stop at the NUL. Literals such as
    // "\x0C" "1" are split because a hex escape takes in each hex digit that follows it, and \x0C1
    // would no longer fit a char.
    std::string text;
    std::string message;
  };
  // clang-format off
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\t", "EOF while parsing a value at line 1 column 1"},
      {"\r\n", "EOF while parsing a value at line 2 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[]]", "trailing characters at line 1 column 3"},
      {"{}}", "trailing characters at line 1 column 3"},
      {"\"a\" \"b\"", "trailing characters at line 1 column 7"},
      {"{} tr", "trailing characters at line 1 column 5"},
      {"{} \"abc", "trailing characters at line 1 column 7"},
      {"null,", "trailing characters at line 1 column 5"},
      {"1 \n\n  x", "trailing characters at line 3 column 3"},
      {"{} 1e400", "trailing characters at line 1 column 8"},
      {"{} \"\xFF\"", "trailing characters at line 1 column 5"},
      {"0 0", "trailing characters at line 1 column 3"},
      {"{}\n\n x", "trailing characters at line 3 column 2"},
      {std::string(129, '['), "recursion limit exceeded at line 1 column 129"},
      {std::string(128, '[') + "{", "recursion limit exceeded at line 1 column 129"},
      {std::string(128, '[') + "x", "invalid literal at line 1 column 129"},
      {std::string(127, '[') + "{\"a\":[", "recursion limit exceeded at line 1 column 133"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "invalid literal at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "invalid literal at line 1 column 4"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"falsey", "trailing characters at line 1 column 6"},
      {"True", "invalid literal at line 1 column 1"},
      {"NaN", "invalid literal at line 1 column 1"},
      {"Infinity", "invalid literal at line 1 column 1"},
      {"-Infinity", "invalid number; expected digit after '-' at line 1 column 2"},
      {"x", "invalid literal at line 1 column 1"},
      {"'a'", "invalid literal at line 1 column 1"},
      {"undefined", "invalid literal at line 1 column 1"},
      {"[tx]", "invalid literal at line 1 column 3"},
      {"{\"a\":nul}", "invalid literal at line 1 column 9"},
      {"truetrue", "trailing characters at line 1 column 8"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number; expected digit after '-' at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number; expected digit after '.' at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number; expected '+', '-', or digit after exponent at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e+x", "invalid number; expected digit after exponent sign at line 1 column 4"},
      {".5", "invalid literal at line 1 column 1"},
      {"+1", "invalid literal at line 1 column 1"},
      {"01", "trailing characters at line 1 column 2"},
      {"-01", "trailing characters at line 1 column 3"},
      {"0x10", "trailing characters at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"{\"a\":1e400}", "number out of range at line 1 column 10"},
      {"00", "trailing characters at line 1 column 2"},
      {"1.e5", "invalid number; expected digit after '.' at line 1 column 3"},
      {"-.5", "invalid number; expected digit after '-' at line 1 column 2"},
      {"1E+", "EOF while parsing a value at line 1 column 3"},
      {"[-]", "invalid number; expected digit after '-' at line 1 column 3"},
      {"[1.]", "invalid number; expected digit after '.' at line 1 column 4"},
      {"[1e]", "invalid number; expected '+', '-', or digit after exponent at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a value at line 1 column 3"},
      {"\"a\\x\"", "invalid string: forbidden character after backslash at line 1 column 4"},
      {"\"\\u12\"", "invalid string: '\\u' must be followed by 4 hex digits at line 1 column 6"},
      {"\"\\u12G4\"", "invalid string: '\\u' must be followed by 4 hex digits at line 1 column 6"},
      {"\"\\uD800\"", "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at line 1 column 13"},
      {"\"\\uD800x\"", "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at line 1 column 8"},
      {"\"\\uDC00\"", "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF at line 1 column 7"},
      {"\"\\uD800\\", "EOF while parsing a value at line 1 column 8"},
      {"\"\\uD800\\x\"", "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at line 1 column 9"},
      {"\"\\uDBFF\\uDBFF\"", "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at line 1 column 13"},
      {"\"a\nb\"", "invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n at line 2 column 0"},
      {"\"\t\"", "invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t at line 1 column 2"},
      {"\"\x01\"", "invalid string: control character U+0001 (SOH) must be escaped to \\u0001 at line 1 column 2"},
      {"\"\x1F\"", "invalid string: control character U+001F (US) must be escaped to \\u001F at line 1 column 2"},
      {"\"\x08\"", "invalid string: control character U+0008 (BS) must be escaped to \\u0008 or \\b at line 1 column 2"},
      {"\"\x0C\"", "invalid string: control character U+000C (FF) must be escaped to \\u000C or \\f at line 1 column 2"},
      {"\"\r\"", "invalid string: control character U+000D (CR) must be escaped to \\u000D or \\r at line 1 column 2"},
      {"\"\x0B\"", "invalid string: control character U+000B (VT) must be escaped to \\u000B at line 1 column 2"},
      {"\"\x1B\"", "invalid string: control character U+001B (ESC) must be escaped to \\u001B at line 1 column 2"},
      {std::string("\"\0\"", 3), "invalid string: control character U+0000 (NUL) must be escaped to \\u0000 at line 1 column 2"},
      {"\"\xFF\"", "invalid string: ill-formed UTF-8 byte at line 1 column 2"},
      {"\"\xC0\x80\"", "invalid string: ill-formed UTF-8 byte at line 1 column 2"},
      {"\"\xC3\"", "invalid string: ill-formed UTF-8 byte at line 1 column 3"},
      {"\"\xE2\x82\"", "invalid string: ill-formed UTF-8 byte at line 1 column 4"},
      {"\"\xE2\x82", "EOF while parsing a value at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid string: ill-formed UTF-8 byte at line 1 column 3"},
      {"\"\xF4\x90\x80\x80\"", "invalid string: ill-formed UTF-8 byte at line 1 column 3"},
      {"\"\xF0\x8F\"", "invalid string: ill-formed UTF-8 byte at line 1 column 3"},
      {"\"\x80\"", "invalid string: ill-formed UTF-8 byte at line 1 column 2"},
      {"\"\xC3(\"", "invalid string: ill-formed UTF-8 byte at line 1 column 3"},
      {"\"\xF5\"", "invalid string: ill-formed UTF-8 byte at line 1 column 2"},
      {"\"\\u\"", "invalid string: '\\u' must be followed by 4 hex digits at line 1 column 4"},
      {"{\"\xFF\":1}", "invalid string: ill-formed UTF-8 byte at line 1 column 3"},
      {"\"\xE0\x80\x80\"", "invalid string: ill-formed UTF-8 byte at line 1 column 3"},
      {"\"\xF0\x90\x80(\"", "invalid string: ill-formed UTF-8 byte at line 1 column 5"},
      {"\"\xC1\xBF\"", "invalid string: ill-formed UTF-8 byte at line 1 column 2"},
      {"\"ok\xC3\xA9\xFE\"", "invalid string: ill-formed UTF-8 byte at line 1 column 6"},
      {"[1,]", "unexpected ']'; expected '[', '{', or a literal at line 1 column 4"},
      {"{\"a\":1,}", "unexpected '}'; expected string literal at line 1 column 8"},
      {"[,1]", "unexpected ','; expected '[', '{', or a literal at line 1 column 2"},
      {"{,}", "unexpected ','; expected string literal at line 1 column 2"},
      {"{\"a\"}", "unexpected '}'; expected ':' at line 1 column 5"},
      {"{\"a\" 1}", "unexpected number literal; expected ':' at line 1 column 6"},
      {"{1:2}", "unexpected number literal; expected string literal at line 1 column 2"},
      {"{\"a\":}", "unexpected '}'; expected '[', '{', or a literal at line 1 column 6"},
      {"[1 2]", "unexpected number literal; expected ']' at line 1 column 4"},
      {"[1:2]", "unexpected ':'; expected ']' at line 1 column 3"},
      {"{\"a\":1 \"b\":2}", "unexpected string literal; expected '}' at line 1 column 10"},
      {"[}", "unexpected '}'; expected '[', '{', or a literal at line 1 column 2"},
      {"{]", "unexpected ']'; expected string literal at line 1 column 2"},
      {"{\"a\":[1}", "unexpected '}'; expected ']' at line 1 column 8"},
      {"[{\"a\":1]", "unexpected ']'; expected '}' at line 1 column 8"},
      {":", "unexpected ':'; expected '[', '{', or a literal at line 1 column 1"},
      {",", "unexpected ','; expected '[', '{', or a literal at line 1 column 1"},
      {"]", "unexpected ']'; expected '[', '{', or a literal at line 1 column 1"},
      {"}", "unexpected '}'; expected '[', '{', or a literal at line 1 column 1"},
      {"{\"a\"::1}", "unexpected ':'; expected '[', '{', or a literal at line 1 column 6"},
      {"[\"a\",]", "unexpected ']'; expected '[', '{', or a literal at line 1 column 6"},
      {"{\"a\",1}", "unexpected ','; expected ':' at line 1 column 5"},
      {"{null:1}", "unexpected null literal; expected string literal at line 1 column 5"},
      {"{\"a\":1:}", "unexpected ':'; expected '}' at line 1 column 7"},
      {"[true false]", "unexpected false literal; expected ']' at line 1 column 11"},
      {"{\"a\":\"b\" ,, }", "unexpected ','; expected string literal at line 1 column 11"},
      {"[[1],[2]]]", "trailing characters at line 1 column 10"},
      {"{\"a\":{\"b\":[}}", "unexpected '}'; expected '[', '{', or a literal at line 1 column 12"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing an object at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing an object at line 1 column 7"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a list at line 1 column 3"},
      {"[[]", "EOF while parsing a list at line 1 column 3"},
      {"[{}", "EOF while parsing a list at line 1 column 3"},
      {"{\"a\":[", "EOF while parsing a list at line 1 column 6"},
      {"{\"a\":{", "EOF while parsing an object at line 1 column 6"},
      {"[\"abc", "EOF while parsing a string at line 1 column 5"},
      {"{\"ab", "EOF while parsing a string at line 1 column 4"},
      {"[tru", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":-", "EOF while parsing an object at line 1 column 6"},
      {"[1.", "EOF while parsing a list at line 1 column 3"},
      {"\"\\u12", "EOF while parsing a value at line 1 column 5"},
      {"[\"\\", "EOF while parsing a list at line 1 column 3"},
      {"{\"a\":\"\\u", "EOF while parsing an object at line 1 column 8"},
      {"[\"\xE2\x82", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\" ", "EOF while parsing an object at line 1 column 5"},
      {"[ ", "EOF while parsing a list at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF", "expected value at line 1 column 1"},
      {"\xEF", "EOF while parsing a value at line 1 column 1"},
      {"\xEF\xBB", "EOF while parsing a value at line 1 column 2"},
      {"\xEFx", "invalid BOM; must be 0xEF 0xBB 0xBF if given at line 1 column 2"},
      {"\xEF\xBBx", "invalid BOM; must be 0xEF 0xBB 0xBF if given at line 1 column 3"},
      {" \xEF\xBB\xBF{}", "invalid literal at line 1 column 2"},
      {"\xFF", "invalid literal at line 1 column 1"},
      {"// c\n1", "invalid literal at line 1 column 1"},
      {"/* */1", "invalid literal at line 1 column 1"},
      {"1 // c", "trailing characters at line 1 column 3"},
      {"[1/*x*/]", "invalid literal at line 1 column 3"},
      {"#1", "invalid literal at line 1 column 1"},
      {"\x0C" "1", "invalid literal at line 1 column 1"},
      {"\x0B" "1", "invalid literal at line 1 column 1"},
      {"\xC2\xA0" "1", "invalid literal at line 1 column 1"},
      {"1\x0C", "trailing characters at line 1 column 2"},
      {"[1,\x0C" "2]", "invalid literal at line 1 column 4"},
      {"{\n  \"a\": 1,\n  \"b\": x\n}", "invalid literal at line 3 column 8"},
      {"[\n1,\n]\n", "unexpected ']'; expected '[', '{', or a literal at line 3 column 1"},
      {"\n\n\"a\nb\"", "invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n at line 4 column 0"},
      {"{\r\n\"a\":tx}", "invalid literal at line 2 column 6"},
      {"[1,\n\n", "EOF while parsing a list at line 3 column 0"},
      {"\n\n{\"a\"\n:\n", "EOF while parsing an object at line 5 column 0"},
      {"[\"a\",\n\"b\nc\"]", "invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n at line 3 column 0"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Puts the input into the failure output; without it a failure would not show which row it
    // came from, since the rows share the same checks.
    SCOPED_TRACE(c.text);
    auto r = quon::json::parse(c.text);
    // Fatal, because error() below has a meaning only when the read failed.
    ASSERT_FALSE(r.has_value());
    // Not fatal, so one run can report several rows whose wording or position changed.
    EXPECT_EQ(r.error().message, c.message);
  }
}

// A NUL byte is a character like any other, not the end of the text: after a value it is
// trailing text, where a value should be it is no literal.
TEST(JsonRead, NulByteIsNotTheEndOfTheText) {
  using namespace std::string_literals;
  // A reader that stopped at NUL would accept the rows that begin with {} and 1, and would report
  // EOF for the other three, so each expected message tells the two behaviours apart.
  struct Case {
    std::string text;
    std::string message;
  };
  // The s suffix keeps the full length of each literal; a plain literal converted to std::string
  // would be cut at its first NUL. In "1\0x" the column is 2: the scan of the trailing text ends
  // at the NUL and does not go on to the x.
  const Case cases[] = {
      {"\0"s, "invalid literal at line 1 column 1"},
      {"{}\0"s, "trailing characters at line 1 column 3"},
      {"1\0x"s, "trailing characters at line 1 column 2"},
      {"[\0]"s, "invalid literal at line 1 column 2"},
      {"{\"a\":1\0}"s, "invalid literal at line 1 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = quon::json::parse(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
  }
}

// The writer's index counts bytes from 0 within the string being written and points at the byte
// that broke the sequence, not at the one that began it: E2 82 followed by A gives index 2 and
// 0x41, the A itself. After ok and a two-byte character, FE is at index 4. A string that ends in
// the middle of a sequence gets the other description, which has no index and names the last byte
// present, 0x82 for a final E2 82.
TEST(JsonWrite, InvalidUtf8KeepsItsExactDescription) {
  struct Case {
    // The row with E2 82 and A is written as two literals because A is a hex digit and would
    // otherwise become part of the escape before it.
    std::string bytes;
    // Not interchangeable with the text of utf8_error, which counts from the start of the bad
    // sequence: for E2 82 A it reports index 0, the writer index 2.
    std::string message;
  };
  const Case cases[] = {
      {"a\xFF", "invalid UTF-8 byte at index 1: 0xFF"},
      {"\xC3", "incomplete UTF-8 string; last byte: 0xC3"},
      {"ab\xE2\x82", "incomplete UTF-8 string; last byte: 0x82"},
      {"\xE2\x82"
       "A",
       "invalid UTF-8 byte at index 2: 0x41"},
      {"\xED\xA0\x80", "invalid UTF-8 byte at index 1: 0xA0"},
      {"\xC0\x80", "invalid UTF-8 byte at index 0: 0xC0"},
      {"ok\xC3\xA9\xFE", "invalid UTF-8 byte at index 4: 0xFE"},
      {"\xF4\x90\x80\x80", "invalid UTF-8 byte at index 1: 0x90"},
      {"\xF0\x9F\x98", "incomplete UTF-8 string; last byte: 0x98"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Here the bytes are the whole value and go through the compact writer; below they are a key
    // and go through the pretty one, so two calls cover both writers and both places a string can
    // occur.
    auto compact = quon::json::to_compact(quon::json::Value(c.bytes));
    ASSERT_FALSE(compact.has_value());
    EXPECT_EQ(compact.error().message, c.message);
    // The value stored under the key is valid, so the failure can come only from the key. The
    // expected message stays the same, which means that the index leaves out the brace, line
    // break, indentation and quote that precede the key in the output.
    quon::json::Value as_key = quon::json::Value::object();
    // Storing the key does not check its bytes; the error appears only when the object is written.
    as_key[c.bytes] = quon::json::Value::array({1});
    auto pretty = quon::json::to_pretty(as_key);
    ASSERT_FALSE(pretty.has_value());
    EXPECT_EQ(pretty.error().message, c.message);
  }
}

}  // namespace
