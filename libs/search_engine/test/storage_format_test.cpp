// The bytes a database keeps, pinned: a change to any of them makes databases of earlier builds
// unreadable, so each one here changes only together with the format version.
#include "storage_format.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <quon/testing/temp_dir.hpp>
#include <string>
#include <vector>

#include "schema.hpp"
#include "stored_doc.hpp"
#include "wal.hpp"

namespace quon::search_engine::detail::format {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Two lowercase digits per byte, high half first, so 0xa1 gives "a1". The casts matter where char
// is signed: a byte above 0x7f would otherwise shift as a negative number and index before the
// table.
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 0xf];
  }
  return out;
}

// An empty source makes the operation a removal. The test reads p.source because the parameter has
// already been moved from.
PreparedDoc op(std::string id, std::string source, bool generated = false) {
  PreparedDoc p;
  p.id = std::move(id);
  p.source = std::move(source);
  p.generated_id = generated;
  p.remove = p.source.empty();
  return p;
}

// Compares the encoders' output with bytes written out by hand, so a change made to both an
// encoder and its decoder still fails here, where a round trip would pass.
TEST(StorageFormat, GoldenBytes) {
  const json::Value one = 1;
  // The null pointer marks the member whose value comes from the id passed to encode_stored. The
  // other entry points at a local, which has to outlive the call.
  const std::vector<StoredMember> stored{{"id", nullptr}, {"n", &one}};
  struct Case {
    const char* what;
    std::string bytes;
    std::string hex;
  };
  // Counts and lengths are four bytes, low byte first: 0a000000 is the 10 bytes of {"id":"a"}, and
  // 10000000 the 16 characters of the generated id. In the MessagePack case 82 opens a map of two
  // members, and a2 and a1 open strings of two bytes and one.
  const std::vector<Case> cases{
      {"an upsert", encode_write({op("a", R"({"id":"a"})")}),
       "01000000"  // one operation
       "00"
       "01000000"
       "61"  // upsert, id "a"
       "0a000000"
       "7b226964223a2261227d"},  // its source
      {"a generated id and a removal",
       encode_write({op("00000000000000ff", R"({"n":1})", true), op("b", "")}),
       "02000000"
       "01"
       "10000000"
       "30303030303030303030303030306666"
       "07000000"
       "7b226e223a317d"
       "02"
       "01000000"
       "62"},  // a removal has no source
      {"no operations", encode_write({}), "00000000"},
      {"a cancel", encode_cancel(0x0102030405060708ull, 3),
       "0807060504030201"
       "03000000"},
      {"a stored document (MessagePack, members in name order, the id for the null one)",
       encode_stored(stored, "a"),
       "82"
       "a26964"
       "a161"
       "a16e"
       "01"},
      {"a layout", layout_text(Layout{1, 2, "0123456789abcdef"}),
       hex("{\"format\":1,\"id\":\"0123456789abcdef\",\"shards\":2}\n")},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(c.bytes), c.hex) << c.what;

  EXPECT_EQ(kLogSeqKey, "quon.log_seq");
  EXPECT_EQ(kIdPrefix, "Q");
  EXPECT_EQ(kIdSlot, 0u);
  EXPECT_EQ(kWriteRecord, 1);
  EXPECT_EQ(kCancelRecord, 2);
  EXPECT_EQ(kLayoutFile, "layout.json");
  EXPECT_EQ(kSchemaFile, "schema.json");
  EXPECT_EQ(kWalDir, "wal");
}

TEST(StorageFormat, LogSegmentBytes) {
  // A segment with its header and one write record of two bytes.
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "wal";
  Wal::Options options;
  options.database_id = "0123456789abcdef";
  // The whole file is compared below, so any bytes after the record would fail the test.
  options.zero_ahead = 0;
  // The directory does not exist yet, so the callback has nothing to refuse and just reports
  // success.
  auto wal = Wal::open(
      dir, 0, [](auto, auto, auto) { return Result<void>(); }, options);
  ASSERT_TRUE(wal) << wal.error().message;
  const Wal::Entry entry{kWriteRecord, "hi"};
  ASSERT_TRUE((*wal)->append({&entry, 1}));
  // The arrow reaches the owning pointer inside the result, so this destroys the log before its
  // file is read back.
  wal->reset();
  const fs::path segment = dir / "00000000000000000001.wal";
  ASSERT_TRUE(fs::exists(segment));
  std::ifstream in(segment, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  // The database id stands in the header as plain characters, which is why the test fixes it. In
  // the record, 02000000 is the length of "hi" and the lone 01 is kWriteRecord.
  EXPECT_EQ(hex(bytes),
            "51575347"
            "20000000"
            "30313233343536373839616263646566"
            "5fc91650"
            "00000000"  // QWSG
            "5157414c"
            "02000000"
            "0100000000000000"
            "00000000"
            "01"
            "000000"
            "1eaac4cb"  // QWAL
            "6869"
            "f0998828");
}

// A document is found again only if its id keeps giving the same shard. The shard count takes part
// too: "a" goes to shard 6 of 8 but to shard 0 of 3.
TEST(StorageFormat, ShardPlacementAndDirectories) {
  struct Case {
    const char* id;
    std::size_t shards;
    std::size_t shard;
  };
  // The ids include an empty one and one with bytes above 0x7f, whose result must not depend on
  // whether char is signed.
  for (const Case& c : std::vector<Case>{{"a", 8, 6},
                                         {"b", 8, 3},
                                         {"doc-1", 8, 5},
                                         {"0000000000000001", 8, 0},
                                         {"h\xc3\xa9llo", 8, 6},
                                         {"", 8, 3},
                                         {"a", 3, 0},
                                         {"b", 3, 2},
                                         {"doc-1", 3, 1},
                                         {"b", 1, 0}})
    EXPECT_EQ(shard_of_id(c.id, c.shards), c.shard) << c.id << " of " << c.shards;
  EXPECT_EQ(shard_dir_name(1, 0), "xapian");
  EXPECT_EQ(shard_dir_name(2, 0), "xapian-0");
  EXPECT_EQ(shard_dir_name(8, 7), "xapian-7");
}

TEST(StorageFormat, WritePayloadsReadBackAndDamageIsNamed) {
  std::vector<LogOp> ops;
  const std::string payload = encode_write({op("a", R"({"id":"a"})"), op("b", ""), op("c", "{}", true)});
  // decode_write returns the fault as text, so nullopt means that the payload was read whole.
  ASSERT_EQ(decode_write(payload, ops), std::nullopt);
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].op, Op::upsert);
  EXPECT_EQ(ops[0].id, "a");
  EXPECT_EQ(ops[0].source, R"({"id":"a"})");
  EXPECT_EQ(ops[1].op, Op::remove);
  EXPECT_EQ(ops[1].id, "b");
  EXPECT_EQ(ops[2].op, Op::add_generated);
  EXPECT_EQ(ops[2].source, "{}");

  struct Case {
    std::string payload;
    const char* wrong;
  };
  // The cuts fall at chosen fields of the first operation: 4 bytes leave only the count, 7 end
  // inside the id's length, and 12 end inside the source's length, which starts at byte 10. The
  // last payload needs its explicit size because it contains zero bytes, and it stops right after
  // the operation byte, so that byte must be judged before an id is read.
  for (const Case& c : std::vector<Case>{{"", "no count"},
                                         {payload.substr(0, 4), "truncated"},
                                         {payload.substr(0, 7), "truncated id"},
                                         {payload.substr(0, 12), "truncated document"},
                                         {std::string("\1\0\0\0\7", 5), "unknown operation 7"}})
    EXPECT_EQ(decode_write(c.payload, ops).value_or("(none)"), c.wrong) << hex(c.payload);

  EXPECT_EQ(decode_cancel(encode_cancel(42, 5)), (std::pair<std::uint64_t, std::uint32_t>{42, 5}));
  EXPECT_EQ(decode_cancel("short"), std::nullopt);
}

// A layout without a format number is read as format 1, and one without an id is accepted too. A
// newer format is refused by number. The path passed in only labels the messages, as no such file
// is created here.
TEST(StorageFormat, LayoutVersions) {
  struct Case {
    const char* text;
    int format;  // 0: refused
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"shards": 2})", 1, ""},  // before layouts named their format
           {R"({"shards": 2, "id": "0123456789abcdef"})", 1, ""},
           {R"({"format": 1, "shards": 2, "id": "0123456789abcdef"})", 1, ""},
           {R"({"format": 2, "shards": 2, "id": "0123456789abcdef"})", 0,
            "db/layout.json: the database has storage format 2, this build reads format 1 and older"},
           {R"({"format": "1", "shards": 2})", 0, "db/layout.json: \"format\" must be a positive integer"},
           {R"({"format": 1, "shards": 9})", 0, "db/layout.json: shards must be 1-8"},
       }) {
    auto layout = parse_layout(c.text, "db/layout.json");
    if (c.format == 0) {
      // The assertion comes first because error() is meaningful only on a failed result. It also
      // ends the whole test, so later cases do not run after a wrong outcome.
      ASSERT_FALSE(layout) << c.text;
      EXPECT_THAT(layout.error().message, HasSubstr(c.error)) << c.text;
    } else {
      ASSERT_TRUE(layout) << c.text << ": " << layout.error().message;
      EXPECT_EQ(layout->format, c.format) << c.text;
      EXPECT_EQ(layout->shards, 2) << c.text;
    }
  }
}

}  // namespace
}  // namespace quon::search_engine::detail::format
