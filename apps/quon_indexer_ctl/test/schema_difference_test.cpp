// What `import --create` tells apart when the database is already there: the schema given (as a
// user writes it, defaults left out) against the one db.info shows (every default filled in).

#include <gtest/gtest.h>

#include <quon/json/json.hpp>
#include <string>

#include "commands.hpp"

namespace {

using quon::json::Value;

// The database's side of the comparison, with every member of every field written out. The cases
// below differ from it in one respect each or not at all, apart from the one that swaps in "body".
const char* const kStored = R"({"fields":[
  {"name":"id","type":"str","stored":true,"indexed":true,"fast":false,"tokenizer":"default"},
  {"name":"title","type":"text","stored":true,"indexed":true,"fast":false,"tokenizer":"en_stem"},
  {"name":"year","type":"i64","stored":true,"indexed":true,"fast":true,"tokenizer":"default"}],
  "unknown_fields":"reject"})";

// Fields are matched by name, not by position, and a member left out of the given schema counts as
// its default: a title without a tokenizer is compared as "default" against the stored "en_stem",
// and a year without "fast" as false against true. The given fields are looked at before those
// found only in the database: the case with "body" also lacks title and year, yet "body" is what
// gets reported. A member unknown to the database is named as such, in a field or at the top. An
// empty array has no "fields" list and gives a message, not an exception.
TEST(SchemaDifference, NamesTheFirstFieldOrMemberThatDiffers) {
  struct Case {
    const char* given;
    const char* difference;  // nullptr: the same schema
  };
  const Case cases[] = {
      {R"({"fields":[{"name":"id","type":"str"},{"name":"title","type":"text","tokenizer":"en_stem"},
                     {"name":"year","type":"i64","fast":true}]})",
       nullptr},
      // Declared in another order, with the defaults spelled out: still the same database.
      {R"({"fields":[{"name":"year","type":"i64","fast":true,"stored":true},{"name":"id","type":"str"},
                     {"name":"title","type":"text","tokenizer":"en_stem"}],"unknown_fields":"reject"})",
       nullptr},
      {R"({"fields":[{"name":"id","type":"str"},{"name":"title","type":"text"},{"name":"year","type":"i64","fast":true}]})",
       R"(field "title": "tokenizer" is "default" in the schema given, "en_stem" in the database)"},
      {R"({"fields":[{"name":"id","type":"str"},{"name":"title","type":"text","tokenizer":"en_stem"},
                     {"name":"year","type":"u64","fast":true}]})",
       R"(field "year": "type" is "u64" in the schema given, "i64" in the database)"},
      {R"({"fields":[{"name":"id","type":"str"},{"name":"title","type":"text","tokenizer":"en_stem"},
                     {"name":"year","type":"i64"}]})",
       R"(field "year": "fast" is false in the schema given, true in the database)"},
      {R"({"fields":[{"name":"id","type":"str"},{"name":"body","type":"text"}]})",
       R"(field "body" is not in the database)"},
      {R"({"fields":[{"name":"id","type":"str"},{"name":"title","type":"text","tokenizer":"en_stem"}]})",
       R"(the database's field "year" is not in the schema given)"},
      {R"({"fields":[{"name":"id","type":"str"},{"name":"title","type":"text","tokenizer":"en_stem"},
                     {"name":"year","type":"i64","fast":true}],"unknown_fields":"store"})",
       R"("unknown_fields" is "store" in the schema given, "reject" in the database)"},
      {R"({"fields":[{"name":"id","type":"str","boost":2},{"name":"title","type":"text","tokenizer":"en_stem"},
                     {"name":"year","type":"i64","fast":true}]})",
       R"(field "id": "boost" is not in the database's field)"},
      {R"({"fields":[{"name":"id","type":"str"},{"name":"title","type":"text","tokenizer":"en_stem"},
                     {"name":"year","type":"i64","fast":true}],"shards":2})",
       R"("shards" of the schema given is not in the database's schema)"},
      {R"([])", R"(the schema given has no "fields" list)"},
  };
  // Parsed once and shared, as each case changes just the given side.
  const Value stored = Value::parse(kStored);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const auto d = quon::ctl::schema_difference(Value::parse(c.given), stored);
    // A null expectation needs its own branch, because it cannot be compared with a string.
    if (c.difference == nullptr) {
      // The streamed part is evaluated only when the check fails, and then d holds a value, so *d
      // is valid there.
      EXPECT_FALSE(d) << *d;
    } else {
      // "(none)" stands in when no difference was found, which makes the failure message readable
      // and avoids reading an empty optional.
      EXPECT_EQ(d.value_or("(none)"), c.difference);
    }
  }
}

// A database made by a server that did not show the setting has the default one.
TEST(SchemaDifference, AStoredSchemaWithoutTheSettingRejects) {
  // The field is complete, but "unknown_fields" is missing at the top, and that must be read as
  // "reject".
  const Value old = Value::parse(R"({"fields":[{"name":"id","type":"str","stored":true,"indexed":true,
      "fast":false,"tokenizer":"default"}]})");
  // Missing on both sides: each takes the default, so there is no difference.
  EXPECT_FALSE(quon::ctl::schema_difference(Value::parse(R"({"fields":[{"name":"id","type":"str"}]})"), old));
  // "ignore" differs from the assumed "reject"; the wording of the message is not checked here.
  EXPECT_TRUE(quon::ctl::schema_difference(
      Value::parse(R"({"fields":[{"name":"id","type":"str"}],"unknown_fields":"ignore"})"), old));
}

}  // namespace
