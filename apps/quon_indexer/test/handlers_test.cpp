/*
 * Checks, with direct calls and no server, the helpers that build the default schema and the match
 * query and that read a document. Results are compared as compact dumps, so key order and number
 * format are pinned too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "index_commands.hpp"

namespace {

namespace cli = quon::cli;
using ::testing::HasSubstr;

TEST(IndexCommands, DefaultSchemaAndMatchQuery) {
  const std::string field =
      R"("fast":false,"indexed":true,"name":"%s","stored":true,"tokenizer":"default","type":"%t")";
  // Fills both placeholders in a copy, so one template serves all three fields.
  auto f = [&](const std::string& name, const std::string& type) {
    std::string s = field;
    s.replace(s.find("%s"), 2, name);
    s.replace(s.find("%t"), 2, type);
    return "{" + s + "}";
  };
  EXPECT_EQ(cli::default_schema().dump(),
            R"({"fields":[)" + f("id", "str") + "," + f("title", "text") + "," + f("body", "text") + "]}");
  EXPECT_EQ(cli::match_query("  \"quoted\" a\\b é ").dump(), R"({"match":"  \"quoted\" a\\b é "})");
}

TEST(IndexCommands, ReadsTheDocumentStrictly) {
  struct Case {
    std::string text;
    std::string result;  // compact form, or an error text the description must hold
    bool ok;
  };
  // The brackets balance, so depth is the only reason to refuse this text.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  // A repeated key keeps its last value. 18446744073709551615 is the largest unsigned 64-bit
  // integer and stays exact; one more turns into a floating-point number.
  const Case cases[] = {
      {" \t\r\n{\"b\":1,\"a\":2}\n", R"({"a":2,"b":1})", true},
      {R"({"k":1,"k":2})", R"({"k":2})", true},
      {"42", "42", true},
      {"-9223372036854775808", "-9223372036854775808", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"18446744073709551616", "1.8446744073709552e+19", true},
      {"1.50", "1.5", true},
      {"\"s\"", "\"s\"", true},
      {"", "EOF while parsing a value at line 1 column 0", false},
      {"   ", "EOF while parsing a value", false},
      {R"({"a":1} x)", "trailing characters at line 1 column 9", false},
      {"{} {}", "trailing characters", false},
      {"{'a':1}", " at line 1 column 2", false},
      {deep, "recursion limit exceeded", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = cli::read_document(c.text);
    // Must stop on a mismatch, because the branches below read the value or the error without
    // checking again.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? r->dump() : r.error().message);
    if (c.ok) {
      EXPECT_EQ(r->dump(), c.result);
    } else {
      EXPECT_THAT(r.error().message, HasSubstr(c.result));
    }
  }
}

}  // namespace
