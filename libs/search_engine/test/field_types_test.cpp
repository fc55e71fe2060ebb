/*
 * Checks a table of field types against the values each type takes, the exact terms and slot bytes
 * those values become, and the wording of refusals. One list of sample JSON values feeds three of
 * the tests: it is checked against the row functions directly, then for slot ordering, then end to
 * end through schema compilation, indexing and filter compilation. The other two tests check that
 * the table itself is consistent and that error texts match in full. A sample added to the list
 * therefore has to hold at every one of those levels.
 */
#include "field_types.hpp"

#include <gtest/gtest.h>
#include <xapian.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "indexer.hpp"
#include "search_options.hpp"

namespace quon::search_engine::detail {
namespace {

// Both lookups are compared by address, so they must hand back the table's own row; an equal copy
// would fail.
TEST(FieldTypes, EachRowIsFoundByItsTypeAndItsName) {
  std::set<std::string_view> names;
  for (const FieldTypeRow& row : kFieldTypes) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(&field_type(row.type), &row) << "rows must stay in the enum's order";
    EXPECT_EQ(field_type_named(row.name), &row);
    EXPECT_TRUE(names.insert(row.name).second) << "two rows share a name";
    EXPECT_FALSE(row.expected_one.empty());
    EXPECT_FALSE(row.expected_many.empty());
    // A type that takes ranges must have the text for refusing a bad bound, and a type that takes
    // none must leave that text empty.
    EXPECT_EQ(row.rangeable, !row.range_expected.empty());
    // A range on the query parser is a range on the slot's numbers.
    if (row.numeric) {
      // The rule runs one way only. A bool value has a numeric key, yet the last test shows a bool
      // field refusing ranges, so a sortable slot alone does not make a type rangeable.
      EXPECT_TRUE(row.rangeable && row.slot == SlotEncoding::sortable);
    }
  }
  // Lookup goes by the schema's spelling, which is "bool"; the enumerator's spelling must find
  // nothing.
  EXPECT_EQ(field_type_named("boolean"), nullptr);
  EXPECT_EQ(field_type_named(""), nullptr);
}

// The three expectations are independent for a refused value: i64 given 1.5 has no term but still
// has the key 1.5, while the date "yesterday" has a term and no key. An accepted value must have a
// term, and also a key if its type's slot is sortable, because the tests dereference both.
struct ValueCase {
  FieldType type;
  const char* json;
  bool accepted;                    // in a document
  std::optional<std::string> term;  // its exact term's text (filters take it even when refused)
  std::optional<double> key;        // what a sortable slot holds
};

// Terms keep exact text where keys are doubles: 9223372036854775807 keeps all its digits as a
// term, but its key rounds to the same double as 9223372036854775808. For f64, 3.0 is spelled "3",
// so 3 and 3.0 share a term. The date 14:30:00.5+02:00 is 12:30:00.5 UTC, hence a key half a
// second above the first date's, though its term keeps the offset as written.
const ValueCase kValueCases[] = {
    {FieldType::str, R"("Ab c")", true, "Ab c", std::nullopt},
    {FieldType::str, "5", false, std::nullopt, std::nullopt},
    {FieldType::text, R"("two words")", true, "two words", std::nullopt},
    {FieldType::text, "true", false, std::nullopt, std::nullopt},
    {FieldType::i64, "-5", true, "-5", -5},
    {FieldType::i64, "9223372036854775807", true, "9223372036854775807", 9223372036854775807.0},
    {FieldType::i64, "9223372036854775808", false, std::nullopt, 9223372036854775808.0},
    {FieldType::i64, "1.5", false, std::nullopt, 1.5},
    {FieldType::i64, R"("5")", false, std::nullopt, std::nullopt},
    {FieldType::u64, "18446744073709551615", true, "18446744073709551615", 18446744073709551615.0},
    {FieldType::u64, "0", true, "0", 0},
    {FieldType::u64, "-1", false, std::nullopt, -1},
    {FieldType::f64, "2.5", true, "2.5", 2.5},
    {FieldType::f64, "3.0", true, "3", 3},
    {FieldType::f64, "7", true, "7", 7},
    {FieldType::f64, "-0.1", true, "-0.1", -0.1},
    {FieldType::f64, R"("x")", false, std::nullopt, std::nullopt},
    {FieldType::boolean, "true", true, "true", 1},
    {FieldType::boolean, "false", true, "false", 0},
    {FieldType::boolean, "1", false, std::nullopt, std::nullopt},
    {FieldType::date, R"("2024-05-01T12:30:00Z")", true, "2024-05-01T12:30:00Z", 1714566600},
    {FieldType::date, R"("2024-05-01T14:30:00.5+02:00")", true, "2024-05-01T14:30:00.5+02:00", 1714566600.5},
    // A date is compared as written: a filter may name any text, which matches no document.
    {FieldType::date, R"("yesterday")", false, "yesterday", std::nullopt},
    {FieldType::date, "1714566600", false, std::nullopt, std::nullopt},
};

TEST(FieldTypes, CheckExactTermAndSortKeyOfEachType) {
  for (const ValueCase& c : kValueCases) {
    const FieldTypeRow& row = field_type(c.type);
    SCOPED_TRACE(std::string(row.name) + " " + c.json);
    const json::Value v = json::Value::parse(c.json);
    EXPECT_EQ(row.accepts(v), c.accepted);
    EXPECT_EQ(row.exact_term(v), c.term);
    if (row.slot == SlotEncoding::sortable) {
      EXPECT_EQ(row.sort_key(v), c.key);
    } else {
      EXPECT_EQ(row.sort_key(v), std::nullopt);
    }
    // The indexer spells an accepted value's term and slot without checking again.
    if (c.accepted) {
      // Fatal on purpose: without a term the test stops here, before the slot is built from a
      // value the row could not spell.
      ASSERT_TRUE(row.exact_term(v).has_value());
      const std::string slot = slot_value(row, v);
      if (row.slot == SlotEncoding::text)
        EXPECT_EQ(slot, v.get<std::string>());
      else
        EXPECT_EQ(Xapian::sortable_unserialise(slot), *c.key);
    }
  }
}

// Sortable slots order as their keys do: sorting and ranges compare the slot's bytes.
TEST(FieldTypes, SortableSlotsOrderAsTheirKeys) {
  for (const FieldTypeRow& row : kFieldTypes) {
    if (row.slot != SlotEncoding::sortable) continue;
    SCOPED_TRACE(std::string(row.name));
    std::vector<std::pair<double, std::string>> slots;
    for (const ValueCase& c : kValueCases) {
      const json::Value v = json::Value::parse(c.json);
      if (c.type == row.type && c.accepted) slots.emplace_back(*c.key, slot_value(row, v));
    }
    // With fewer than two accepted samples the comparison below would prove nothing, so a new
    // sortable type needs at least two in kValueCases.
    ASSERT_GE(slots.size(), 2u);
    // Each slot is compared with every slot, itself included, so equal keys must also give slots
    // where neither is less. For f64, the bytes for -0.1 must sort before those for 2.5, 3 and 7.
    // std::string compares bytes as unsigned, so values above 0x7f order correctly.
    for (const auto& [ka, sa] : slots)
      for (const auto& [kb, sb] : slots) EXPECT_EQ(ka < kb, sa < sb) << ka << " vs " << kb;
  }
}

// One rule for exact terms: the term a document is indexed under is the term a filter on the
// same value looks for, and a fast field's slot holds the value's encoding.
TEST(FieldTypes, DocumentsAndFiltersSpellTheSameTerms) {
  for (const ValueCase& c : kValueCases) {
    if (!c.accepted) continue;
    const FieldTypeRow& row = field_type(c.type);
    SCOPED_TRACE(std::string(row.name) + " " + c.json);
    json::Value fields = json::Value::array();
    // "fast" gives the field the slot read below, and the raw tokenizer keeps "two words" as one
    // term for the text type.
    fields.push_back({{"name", "f"}, {"type", std::string(row.name)}, {"fast", true}, {"tokenizer", "raw"}});
    auto schema = compile_schema(json::Value{{"fields", fields}});
    ASSERT_TRUE(schema) << schema.error().message;
    const Field& f = *schema->find("f");
    const json::Value v = json::Value::parse(c.json);

    Indexer indexer(*schema);
    auto prepared = indexer.prepare(json::Value{{"f", v}}, "doc1");
    ASSERT_TRUE(prepared) << prepared.error().message;
    std::set<std::string> terms(prepared->doc.termlist_begin(), prepared->doc.termlist_end());
    const std::string term = f.prefix + *c.term;
    // Only membership is checked, since a document may carry other terms; the filter further down
    // must hold this term and nothing else.
    EXPECT_EQ(terms.count(term), 1u) << "terms: " << testing::PrintToString(terms);
    EXPECT_EQ(prepared->doc.get_value(f.slot), slot_value(row, v));

    SearchOptions options;
    options.filter = {{"f", v}};
    auto compiled = compile_options(*schema, options);
    ASSERT_TRUE(compiled) << compiled.error().message;
    ASSERT_TRUE(compiled->filter.has_value());
    std::vector<std::string> wanted(compiled->filter->get_terms_begin(), compiled->filter->get_terms_end());
    EXPECT_EQ(wanted, std::vector<std::string>{term});
  }
}

// The wording each row gives refusals, whole: clients match on these texts.
TEST(FieldTypes, RefusalsNameTheType) {
  // Exactly one of document and options should be set. If both were, the loop would use document
  // and ignore options.
  struct Case {
    const char* type;
    const char* fast;      // the field's "fast"
    const char* document;  // {"f": ...} given to the indexer, or null
    const char* options;   // SearchOptions members, or null
    const char* message;
  };
  // A value of the wrong JSON type is reported by type alone ("got string"), while one of a
  // fitting type but bad content is quoted too ("got number -1"). Inside an array the message
  // gives the index and drops the "or an array of" part. "yesterday" is refused as a range bound,
  // although an equality filter takes it. The bool range case sets fast to true, so the refusal
  // can only come from the type.
  const Case cases[] = {
      {"i64", "false", R"("5")", nullptr,
       R"(field "f": expected a signed 64-bit integer or an array of signed 64-bit integers, got string)"},
      {"u64", "false", "-1", nullptr,
       R"(field "f": expected an unsigned 64-bit integer or an array of unsigned 64-bit integers, got number -1)"},
      {"date", "false", R"("yesterday")", nullptr,
       R"(field "f": expected an RFC 3339 date-time string or an array of RFC 3339 date-time strings, got string "yesterday")"},
      {"bool", "false", "[true, 1]", nullptr, R"(field "f"[1]: expected a boolean, got integer)"},
      {"f64", "false", "[null]", nullptr, R"(field "f"[0]: expected a number, got null)"},
      {"str", "false", "{}", nullptr, R"(field "f": expected a string or an array of strings, got object)"},
      {"bool", "false", nullptr, R"({"filter": {"f": "true"}})",
       "filter.f: a bool field cannot equal string"},
      {"u64", "false", nullptr, R"({"filter": {"f": [1, -1]}})",
       "filter.f[1]: a u64 field cannot equal integer"},
      {"date", "true", nullptr, R"({"filter": {"f": {"gte": "yesterday"}}})",
       R"(filter.f.gte must be an RFC 3339 date-time string, got "yesterday")"},
      {"i64", "true", nullptr, R"({"filter": {"f": {"lt": "5"}}})",
       "filter.f.lt must be a number, got string"},
      {"bool", "true", nullptr, R"({"filter": {"f": {"lt": 1}}})",
       R"(filter.f: ranges need a fast numeric or date field; "f" is a bool field)"},
      {"text", "true", nullptr, R"({"facets": {"field": "f"}})",
       R"(facets: "f" is not a fast str field (only those have facets))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + (c.document ? c.document : c.options));
    // The fast text is pasted in unquoted, so it must be a JSON literal, true or false.
    auto schema =
        compile_schema(json::Value::parse(std::string(R"({"fields":[{"name":"f","type":")") + c.type +
                                          R"(","tokenizer":"raw","fast":)" + c.fast + "}]}"));
    ASSERT_TRUE(schema) << schema.error().message;
    if (c.document) {
      Indexer indexer(*schema);
      auto prepared = indexer.prepare(json::Value{{"f", json::Value::parse(c.document)}}, "doc1");
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error().message, c.message);
    } else {
      const json::Value given = json::Value::parse(c.options);
      SearchOptions options;
      // Only these two members are carried over; a case using another option needs its own line
      // here, or it would be silently dropped.
      if (given.contains("filter")) options.filter = given["filter"];
      if (given.contains("facets")) options.facets = given["facets"];
      auto compiled = compile_options(*schema, options);
      ASSERT_FALSE(compiled);
      EXPECT_EQ(compiled.error().message, c.message);
    }
  }
  // The message lists every type name in order, so adding or renaming a type changes this expected
  // text.
  auto unknown = compile_schema(json::Value::parse(R"({"fields":[{"name":"f","type":"string"}]})"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(
      unknown.error().message,
      R"(schema.fields[0].type "string" is not a type (expected str, text, i64, u64, f64, bool, date))");
}

}  // namespace
}  // namespace quon::search_engine::detail
