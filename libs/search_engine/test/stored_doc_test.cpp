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
  StoredPacker packer;
  for (const auto& doc : docs) {
    SCOPED_TRACE(compact(doc).substr(0, 200));
    const std::string plain = encode_stored(members_of(doc), "");
    // The plain form is what databases hold from before packing, and what short maps stay.
    for (const std::string& data : {plain, packer.pack(plain)}) {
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
}

// The document below packed by the first packer (zlib's output may change with its version; what
// it wrote must read back whatever the version).
constexpr std::string_view kFrozenPacked =
    "c1016e6b066bbbe9ed082d9c40819b67ad90086d7f97c3b206b4130c0cba72505322350f9ced40b10e6aa81583221d9c4432"
    "f3f4802e5a9d0e1a50d0353537b33482b86ea94725d01400";

std::string unhex(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  return out;
}

// A document's prose packs well below its plain form, and a packed form written once reads back
// the same forever: the dictionary is part of the format, so editing it breaks this test.
TEST(StoredDoc, PackedFormIsShorterAndStaysReadable) {
  const json::Value doc = {
      {"body", "A small haven; a place where the river is wide enough for boats to come in."},
      {"id", "gcide-57692"},
      {"title", "Hythe"}};
  const std::string plain = encode_stored(members_of(doc), "");
  StoredPacker packer;
  const std::string packed = packer.pack(plain);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0xc1);
  EXPECT_LT(packed.size(), plain.size() * 3 / 4);
  EXPECT_EQ(decode_stored(unhex(kFrozenPacked)), doc);
  // Too short to gain anything: left as it is.
  const std::string tiny = encode_stored(members_of(json::Value{{"a", 1}}), "");
  EXPECT_EQ(packer.pack(tiny), tiny);
  // Each document is packed from the dictionary alone, whatever the packer packed before.
  const json::Value other = {{"body", "Boats come in where the river is wide: a haven, small."}, {"id", "x"}};
  const std::string other_packed = packer.pack(encode_stored(members_of(other), ""));
  EXPECT_EQ(decode_stored(other_packed), other);
  EXPECT_EQ(packer.pack(plain), packed);
  EXPECT_EQ(StoredPacker().pack(encode_stored(members_of(other), "")), other_packed);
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

// A damaged packed form is reported as damage by every reader, never read past its end.
TEST(StoredDoc, DamagedPackedFormsAreDamage) {
  const json::Value doc = {{"body", "the quick brown fox jumps over the lazy dog, and the dog sleeps on"}};
  StoredPacker packer;
  const std::string packed = packer.pack(encode_stored(members_of(doc), ""));
  ASSERT_EQ(static_cast<unsigned char>(packed[0]), 0xc1);
  std::string flipped = packed;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5a);
  std::string longer = packed;
  longer[2] = static_cast<char>(longer[2] + 1);  // the length, one byte for this map
  struct Case {
    std::string name;
    std::string data;
  };
  const std::vector<Case> cases{
      {"mark only", packed.substr(0, 1)},
      {"no length", packed.substr(0, 2)},
      {"truncated", packed.substr(0, packed.size() - 3)},
      {"trailing byte", packed + '\x01'},
      {"other version", std::string(1, '\xc1') + '\x02' + packed.substr(2)},
      {"length too large", std::string("\xc1\x01\xff\xff\xff\xff\x0f") + packed.substr(3)},
      {"length mismatch", longer},
      {"flipped byte", flipped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    EXPECT_FALSE(stored_to_json(text, c.data, nullptr));
    const json::Value v = decode_stored(c.data);
    // A flipped byte may still inflate to something: then it must not be taken for the document.
    if (!v.is_discarded()) {
      EXPECT_NE(v, doc);
    }
    std::string buffer;
    if (c.name != "flipped byte") {
      EXPECT_FALSE(unpack_stored(c.data, buffer));
    }
  }
}

// Highlighting reads a few text members and steps over the rest, whatever they hold: values of
// every kind, binary and extensions (never written, but a reader must not misstep on them).
TEST(StoredDoc, TextsOfNamedMembersStepOverEveryOtherKind) {
  const std::vector<std::string_view> names{"body", "tags", "title"};
  struct Case {
    const char* what;
    std::string map;
    std::vector<std::string> texts;  // body, tags, title
  };
  const json::Value value =
      json::parse(R"({"a":{"x":[1,-200,70000,4294967296,-9000000000,2.5,null,true,false]},)"
                  R"("body":"some words","n":{"deep":[[[{"k":"v"}]]]},"tags":["red",7,"blue"],)"
                  R"("title":"a title","z":"after"})")
          .value();
  const std::string doc = encode_stored(members_of(value), "");
  // fixmap of 4: "a": bin8, "b": fixext 4, "body": "t", "c": ext8 of 2 bytes.
  const std::string binary =
      "\x84\xa1\x61\xc4\x02zz\xa1\x62\xd6\x01wxyz\xa4"
      "body\xa1t\xa1\x63\xc7\x02\x05zz";
  const std::vector<Case> cases{
      {"every kind between", doc, {"some words", "red\nblue", "a title"}},
      {"binary and extensions", binary, {"t", "", ""}},
      {"not a map", encode_stored({}, "") + "\xa1x", {"", "", ""}},
      {"cut inside a skipped member", doc.substr(0, 20), {"", "", ""}},
      {"cut inside a wanted one", doc.substr(0, doc.find("words")), {"", "", ""}},
      {"claims more elements than bytes", "\x82\xa1\x61\xdd\xff\xff\xff\xff\xa4title\xa1t", {"", "", ""}},
      {"a key that is not a string", "\x82\x01\xa1x\xa5title\xa1t", {"", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(stored_texts(c.map, names), c.texts);
  }
}

}  // namespace
}  // namespace quon::search_engine::detail
