#include "stored_doc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quon::search_engine::detail {
namespace {

// The stored members of `doc` in name order, as the indexer hands them over.
std::vector<StoredMember> members_of(const json::Value& doc) {
  std::vector<StoredMember> members;
  for (auto it = doc.begin(); it != doc.end(); ++it) members.push_back({it.key(), &it.value()});
  return members;
}

std::string compact(const json::Value& v) {
  std::string out;
  EXPECT_TRUE(json::write_compact(out, v));
  return out;
}

// Both readers give back what was written: the value, and the text the JSON writer makes of it.
TEST(StoredDoc, RoundTripsThroughBothReaders) {
  json::Value many = json::Value::object();
  for (int i = 0; i < 40; ++i) many["k" + std::to_string(100 + i)] = i;
  const std::vector<json::Value> docs{
      json::Value::object(),
      json::parse(R"({"id":"a1","title":"plain words","n":-5,"u":18446744073709551615,"f":2.5,
                      "big":-9223372036854775808,"ok":true,"no":false,"none":null})")
          .value(),
      json::parse(
          R"({"esc":"quote \" backslash \\ tab \t nl \n ctrl \u0001","utf8":"caf\u00e9 \u65e5\u672c \ud83d\ude00"})")
          .value(),
      json::parse(R"({"tags":["x",1,2.25,[true,null],{"b":1,"a":[]}],"nested":{"z":{"y":{"x":"deep"}}}})")
          .value(),
      {{"s31", std::string(31, 'a')},
       {"s32", std::string(32, 'b')},
       {"s256", std::string(256, 'c')},
       {"s70k", std::string(70000, 'd')},
       {"f", 1e300},
       {"tiny", 5e-324},
       {"third", 1.0 / 3}},
      many,
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(compact(doc).substr(0, 200));
    const std::string data = encode_stored(members_of(doc), "");
    EXPECT_EQ(decode_stored(data), doc);
    std::string text;
    std::optional<std::string> id;
    ASSERT_TRUE(stored_to_json(text, data, &id));
    EXPECT_EQ(text, compact(doc));
    if (doc.contains("id")) {
      EXPECT_EQ(id, compact(doc["id"]));
    } else {
      EXPECT_FALSE(id);
    }
  }
}

TEST(StoredDoc, GeneratedIdIsWrittenInItsPlace) {
  const json::Value title = "t";
  const json::Value body = "b";
  const std::vector<StoredMember> members{{"body", &body}, {"id", nullptr}, {"title", &title}};
  const std::string data = encode_stored(members, "0123456789abcdef");
  const json::Value expected = {{"body", "b"}, {"id", "0123456789abcdef"}, {"title", "t"}};
  EXPECT_EQ(decode_stored(data), expected);
  std::string text;
  std::optional<std::string> id;
  ASSERT_TRUE(stored_to_json(text, data, &id));
  EXPECT_EQ(text, compact(expected));
  EXPECT_EQ(id, "\"0123456789abcdef\"");
}

// Damaged data and forms the engine never writes: the direct reader declines, so the caller takes
// the value path, which reports damage as a discarded value.
TEST(StoredDoc, DirectReaderDeclinesWhatItCannotWriteTheSame) {
  const json::Value doc = {{"a", "text"}, {"b", 7}};
  const std::string data = encode_stored(members_of(doc), "");
  struct Case {
    std::string name;
    std::string data;
    bool value_damaged;
  };
  const std::vector<Case> cases{
      {"truncated", data.substr(0, data.size() - 2), true},
      {"trailing byte", data + '\x01', true},
      {"keys out of order",
       std::string("\x82\xa1"
                   "b\x01\xa1"
                   "a\x02"),
       false},
      {"binary value",
       std::string("\x81\xa1"
                   "a\xc4\x01x"),
       false},
      {"not UTF-8",
       std::string("\x81\xa1"
                   "a\xa1\xff"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    EXPECT_FALSE(stored_to_json(text, c.data, nullptr));
    if (c.value_damaged) {
      EXPECT_TRUE(decode_stored(c.data).is_discarded());
    }
  }
}

}  // namespace
}  // namespace quon::search_engine::detail
