/*
 * Checks the toolkit records in both directions. Input records are written as JSON and compared as
 * exact text, so member order, left-out options and escaping all count. Output records travel the
 * other way: a result is wrapped in a JSON-RPC envelope, parsed into a typed record and read
 * through its accessors. The two tests share no state and can run in either order.
 */
#include "quon/index_sdk/toolkit_records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <quon/openrpc/envelope.hpp>
#include <quon/testing/matchers.hpp>
#include <quon/testing/written.hpp>
#include <string>
#include <vector>

namespace {

namespace sdk = quon::index_sdk;
using quon::json::Value;
using quon::openrpc::ErrorKind;
using quon::openrpc::parse_rpc_response;
using quon::testing::HasError;
using quon::testing::IsOk;
using quon::testing::written_json;
using ::testing::ElementsAre;

// Splices the text in as it stands, so callers must pass one complete JSON value: [] gives
// {"jsonrpc":"2.0","result":[],"id":1}.
std::string reply(const std::string& result_text) {
  return R"({"jsonrpc":"2.0","result":)" + result_text + R"(,"id":1})";
}

// Builds the two larger searches first, then compares them with the small inputs in one table.
// Optional members that were not set must be missing from the text, not written as null.
TEST(ToolkitParams, WireForms) {
  sdk::SearchInput full = sdk::SearchInput::match("a \"b\"", "books");
  full.limit = 5;
  // Zero is still written, as "offset":0, because being set is what counts, not being non-zero.
  full.offset = 0;
  full.highlight = sdk::HighlightOptions{{"body"}, "[", "]", 80};
  full.fields = std::vector<std::string>{"title"};
  // The names are given out of order here. The generic value sorts them, so the expected text has
  // lang before year and gte before lt, while the record's own members keep a fixed order that
  // starts with db and query.
  full.filter = Value::parse(R"({"year":{"lt":2000,"gte":1990},"lang":"en"})");
  // The flag selects the direction: true is written as "desc" and false as "asc".
  full.sort = {{"year", true}, {"title", false}};
  // A single facet is written as a bare object, while the two facets of the next search are
  // written as an array.
  full.facets = {{"lang", 5}};
  full.suggest = true;

  sdk::SearchInput two_facets = sdk::SearchInput::match("x");
  // The empty size of the first facet leaves out the member, giving {"field":"a"}.
  two_facets.facets = {{"a", {}}, {"b", 2}};
  // A default highlight is written as {}, which differs from an unset one, where the member is
  // absent.
  two_facets.highlight = sdk::HighlightOptions{};

  struct Case {
    std::string label;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"db.info of", written_json(sdk::DbInfoOfInput{"books"}), R"({"db":"books"})"},
      {"db.compact", written_json(sdk::DbCompactInput{"books"}), R"({"name":"books"})"},
      {"db.settings", written_json(sdk::DbSettingsInput{"books"}), R"({"name":"books"})"},
      {"db.set_settings",
       written_json(sdk::DbSetSettingsInput{"books", Value{{"prefix", false}, {"bm25", {{"b", 1}}}}}),
       R"({"name":"books","settings":{"bm25":{"b":1},"prefix":false}})"},
      {"db.snapshot", written_json(sdk::DbSnapshotInput{"books", "nightly"}),
       R"({"db":"books","dir":"nightly"})"},
      {"db.restore", written_json(sdk::DbRestoreInput{"/s/n", std::nullopt}), R"({"dir":"/s/n"})"},
      {"db.restore as", written_json(sdk::DbRestoreInput{"n", "copy"}), R"({"dir":"n","db":"copy"})"},
      {"doc.add to", written_json(sdk::DocAddToInput{"b", Value{{"z", 1}, {"a", 2}}}),
       R"({"db":"b","document":{"a":2,"z":1}})"},
      {"batch, selected db", written_json(sdk::DocAddBatchInput{{}, Value::parse(R"([{"id":"1"}])")}),
       R"({"documents":[{"id":"1"}]})"},
      {"batch, named db", written_json(sdk::DocAddBatchInput{"b", Value::array()}),
       R"({"db":"b","documents":[]})"},
      {"get", written_json(sdk::DocGetInput{{}, "a\"1"}), R"({"id":"a\"1"})"},
      {"get named", written_json(sdk::DocGetInput{"b", "1"}), R"({"db":"b","id":"1"})"},
      {"delete", written_json(sdk::DocDeleteInput{"b", {"1", "2"}}), R"({"db":"b","ids":["1","2"]})"},
      {"delete none", written_json(sdk::DocDeleteInput{{}, {}}), R"({"ids":[]})"},
      {"scan first page", written_json(sdk::DocScanInput{}), "{}"},
      {"scan", written_json(sdk::DocScanInput{"b", "k", 100}), R"({"db":"b","after":"k","limit":100})"},
      {"search without options is the old form", written_json(sdk::SearchInput::match("q")),
       R"({"query":{"match":"q"}})"},
      {"search with every option", written_json(full),
       R"({"db":"books","query":{"match":"a \"b\""},"limit":5,"offset":0,)"
       R"("highlight":{"fields":["body"],"pre":"[","post":"]","length":80},"fields":["title"],)"
       R"("filter":{"lang":"en","year":{"gte":1990,"lt":2000}},)"
       R"("sort":[{"field":"year","order":"desc"},{"field":"title","order":"asc"}],)"
       R"("facets":{"field":"lang","size":5},"suggest":true})"},
      {"several facets, default highlight", written_json(two_facets),
       R"({"query":{"match":"x"},"highlight":{},"facets":[{"field":"a"},{"field":"b","size":2}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.text, c.expected);
  }

  std::string out;
  // The byte 0xFF cannot occur in UTF-8, so the write has to report failure even though the id
  // before it is valid.
  EXPECT_FALSE(sdk::DocDeleteInput({}, {"ok", "\xFF"}).write_json(out));
}

// Parsing asks only that the result is an object; the accessors then interpret its members when
// they are called.
TEST(ToolkitResults, TypedViewsOfTheKeptObject) {
  auto scan = parse_rpc_response<sdk::DocScanOutput>(reply(R"({"docs":[{"id":"a"}],"next":"a"})"));
  ASSERT_THAT(scan, IsOk());
  EXPECT_EQ(scan->docs().size(), 1u);
  EXPECT_EQ(scan->next(), "a");
  auto last = parse_rpc_response<sdk::DocScanOutput>(reply(R"({"docs":[],"next":null})"));
  ASSERT_THAT(last, IsOk());
  EXPECT_EQ(last->next(), std::nullopt);
  // A member of the wrong type does not fail the parse: docs is 5 here, and the accessor answers
  // with an empty array.
  auto odd = parse_rpc_response<sdk::DocScanOutput>(reply(R"({"docs":5})"));
  ASSERT_THAT(odd, IsOk());
  EXPECT_TRUE(odd->docs().is_array());
  EXPECT_TRUE(odd->docs().empty());

  auto del = parse_rpc_response<sdk::DocDeleteOutput>(
      reply(R"({"deleted":2,"missing":["x","y"],"committed":true})"));
  ASSERT_THAT(del, IsOk());
  EXPECT_EQ(del->deleted(), 2);
  EXPECT_THAT(del->missing(), ElementsAre("x", "y"));
  // The received object is kept whole, so committed, which no accessor read above, still appears
  // in the dump.
  EXPECT_EQ(del->to_json().dump(), R"({"committed":true,"deleted":2,"missing":["x","y"]})");

  auto got = parse_rpc_response<sdk::DocGetOutput>(reply(R"({"id":"1","doc":{"t":"x"}})"));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->doc(), Value({{"t", "x"}}));

  // A result that is not an object is refused with a message that names the record. For the array
  // only the type is told, for the integer below also its value.
  EXPECT_THAT(parse_rpc_response<sdk::DocGetOutput>(reply("[]")),
              HasError(ErrorKind::Deserialization,
                       "Failed to deserialize result: invalid type: array, expected struct DocGetOutput"));
  EXPECT_THAT(parse_rpc_response<sdk::DocAddBatchOutput>(reply("1")),
              HasError(ErrorKind::Deserialization,
                       "Failed to deserialize result: invalid type: integer `1`, expected struct "
                       "DocAddBatchOutput"));
}

}  // namespace
