#include "wal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <quon/testing/temp_dir.hpp>
#include <string>
#include <vector>

namespace quon::search_engine::detail {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// One replayed record. The defaulted equality lets whole vectors be compared in a single
// EXPECT_EQ, which checks order, gaps and duplicates along with the contents.
struct Seen {
  std::uint64_t seq;
  std::uint8_t kind;
  std::string payload;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `Seen`. It prints the payload's size, not its text, to keep a failed comparison of many records
// readable; `kind` is cast because a uint8_t would print as a character.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{" << s.seq << ", " << int(s.kind) << ", " << s.payload.size() << " B}";
}

// The record written with `seq`: sizes vary so records straddle blocks and segment ends.
Seen record(std::uint64_t seq) {
  // Seq 1 gives 37 bytes starting with 'b', seq 8 gives 296, seq 9 wraps round to 33, and a
  // multiple of 300 gives an empty payload. Tests below rely on these sizes, so a change here must
  // be carried over to them.
  std::string p;
  for (std::uint64_t i = 0; i < (seq * 37) % 300; ++i) p.push_back(static_cast<char>('a' + (seq + i) % 26));
  return {seq, static_cast<std::uint8_t>(seq % 3), p};
}

// Both ends are included. With `from` above `to` the result is empty, which is what callers expect
// when nothing is left to replay, as in records(101, 100).
std::vector<Seen> records(std::uint64_t from, std::uint64_t to) {
  std::vector<Seen> out;
  for (auto s = from; s <= to; ++s) out.push_back(record(s));
  return out;
}

struct Opened {
  Result<std::unique_ptr<Wal>> wal;
  std::vector<Seen> seen;
};

Opened open_wal(const fs::path& dir, std::uint64_t after, Wal::Options options = {}) {
  // The result starts as an error because the callback needs `o.seen` to exist before `Wal::open`
  // runs; the real result then replaces it.
  Opened o{EngineError{}, {}};
  o.wal = Wal::open(
      dir, after,
      [&](std::uint64_t seq, std::uint8_t kind, std::string_view payload) -> Result<void> {
        // The payload arrives as a view, so it is copied to be compared after the open has
        // returned.
        o.seen.push_back({seq, kind, std::string(payload)});
        return {};
      },
      options);
  return o;
}

// Appends records from..to, `group` per append.
void append_records(Wal& wal, std::uint64_t from, std::uint64_t to, std::uint64_t group) {
  // The last group may be short: 1 to 100 in threes ends with record 100 alone. `group` must be at
  // least 1, or the loop would not advance.
  for (auto s = from; s <= to; s += group) {
    std::vector<Seen> rs = records(s, std::min(to, s + group - 1));
    std::vector<Wal::Entry> es;
    for (const auto& r : rs) es.push_back({r.kind, r.payload});
    auto last = wal.append(es);
    // A failed ASSERT returns from this helper alone; the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(last) << last.error().message;
    ASSERT_EQ(*last, rs.back().seq);
  }
}

// Maps file name to contents, so two calls compare a directory byte for byte. Directory iteration
// has no set order; the map sorts by name, which for the zero-padded segment names is also the
// order of their first seq.
std::map<std::string, std::string> files_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the next line opens it. Truncation matters when the new contents are shorter than the
  // old.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

fs::path segment(const fs::path& dir, std::uint64_t first) {
  char name[32];
  // Twenty digits hold the largest 64-bit seq, and with ".wal" and the terminator the name takes
  // 25 of the 32 bytes.
  std::snprintf(name, sizeof name, "%020llu.wal", static_cast<unsigned long long>(first));
  return dir / name;
}

// Offsets of the records in a segment written by this test (intact, from its start).
std::vector<std::size_t> offsets(const std::string& seg) {
  std::vector<std::size_t> out;
  std::size_t pos = 0;
  // Zeros written ahead do not match the magic, so the walk ends at the last record and not at the
  // end of the file. Checksums are not looked at.
  while (pos + Wal::overhead <= seg.size() && seg.compare(pos, 4, "QWAL") == 0) {
    out.push_back(pos);
    const auto* p = reinterpret_cast<const unsigned char*>(seg.data() + pos + 4);
    // The length is little-endian. The top byte is widened before its shift, since 0x80 or more
    // shifted by 24 would land in the sign bit of an int.
    pos += Wal::overhead + (p[0] | p[1] << 8 | p[2] << 16 | std::size_t{p[3]} << 24);
  }
  // With n records there are n + 1 entries: entry i is where record i starts, counted from 0, and
  // entry i + 1 is where it ends.
  out.push_back(pos);  // the end
  return out;
}

// Segments this small make a hundred records spread over several files. The second value is
// `zero_ahead`, with 0 for a file that just grows.
const Wal::Options growing{4096, 0};
const Wal::Options prezeroed{4096, 1024};

struct Mode {
  const char* name;
  Wal::Options options;
};
const Mode modes[] = {{"growing", growing}, {"pre-zeroed", prezeroed}};

TEST(Wal, RoundTripsAcrossSegmentsAndReplaysOnlyAfter) {
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    testing::TempDir tmp;
    const fs::path dir = tmp.path() / "wal";
    {
      auto o = open_wal(dir, 0, mode.options);
      ASSERT_TRUE(o.wal) << o.wal.error().message;
      EXPECT_TRUE(o.seen.empty());
      EXPECT_EQ((*o.wal)->last_seq(), 0u);
      // An empty append succeeds, returns the current last seq and uses up no number.
      EXPECT_EQ(*(*o.wal)->append({}), 0u);
      append_records(**o.wal, 1, 100, 3);
      EXPECT_EQ((*o.wal)->last_seq(), 100u);
      EXPECT_GT((*o.wal)->segments().size(), 3u);
      std::uint64_t on_disk = 0;
      // `bytes()` has to match the file sizes, zeros written ahead included.
      for (const auto& [name, bytes] : files_of(dir)) on_disk += bytes.size();
      EXPECT_EQ((*o.wal)->bytes(), on_disk);
    }
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

    // The appends were in threes, so 37 is the first record of the append 37 to 39 and replay must
    // start in the middle of it. 100 leaves nothing to replay.
    for (std::uint64_t after : {0, 1, 37, 99, 100}) {
      SCOPED_TRACE(after);
      auto o = open_wal(dir, after, mode.options);
      ASSERT_TRUE(o.wal) << o.wal.error().message;
      EXPECT_EQ(o.seen, records(after + 1, 100));
      EXPECT_EQ((*o.wal)->last_seq(), 100u);
    }
    {
      auto o = open_wal(dir, 100, mode.options);
      ASSERT_TRUE(o.wal);
      append_records(**o.wal, 101, 130, 1);
    }
    auto o = open_wal(dir, 0, mode.options);
    ASSERT_TRUE(o.wal);
    EXPECT_EQ(o.seen, records(1, 130));
  }
}

// A reader beside the appending thread: the records asked for, nothing past them, nothing changed,
// and a torn tail beyond them is not its business.
TEST(Wal, ReadGivesTheRangeAskedForBesideTheWriter) {
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    testing::TempDir tmp;
    auto o = open_wal(tmp.path(), 0, mode.options);
    ASSERT_TRUE(o.wal);
    append_records(**o.wal, 1, 60, 2);
    ASSERT_GE((*o.wal)->segments().size(), 3u);
    const auto last = (*o.wal)->segments().back();
    // A torn append after the last record.
    const fs::path seg = segment(tmp.path(), last);
    std::string bytes = files_of(tmp.path()).at(seg.filename().string());
    const std::size_t end = offsets(bytes).back();
    // In growing mode the file ends at the last record, so it is extended to make room for the
    // torn header; a pre-zeroed file may already have the room.
    if (bytes.size() < end + 40) bytes.resize(end + 40, '\0');
    // Magic and a length of 5 with no proper record behind them. The explicit count of 6 is needed
    // because the literal contains a zero byte.
    bytes.replace(end, 6, std::string("QWAL\x05\0", 6));
    write_bytes(seg, bytes);
    // Taken after the torn bytes are written, so the comparison at the end shows that reading
    // neither cuts nor repairs them.
    const auto before = files_of(tmp.path());

    struct Range {
      std::uint64_t after, upto;
    };
    // `last` is the first seq of the newest segment, so {last - 1, last} asks for that one record.
    // {0, 1} stops inside the append of 1 and 2, {45, 45} is empty, and {59, 500} gives record 60
    // and then ends without an error at the torn bytes.
    for (const auto [after, upto] :
         {Range{0, 60}, Range{10, 45}, Range{last - 1, last}, Range{45, 45}, Range{0, 1}, Range{59, 500}}) {
      SCOPED_TRACE(std::to_string(after) + ".." + std::to_string(upto));
      std::vector<Seen> seen;
      auto r =
          Wal::read(tmp.path(), after, upto, [&](std::uint64_t seq, std::uint8_t kind, std::string_view p) {
            seen.push_back({seq, kind, std::string(p)});
            return Result<void>();
          });
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(seen, records(after + 1, std::min<std::uint64_t>(upto, 60)));
    }
    EXPECT_EQ(files_of(tmp.path()), before);
  }
}

TEST(Wal, ReplayErrorStopsOpen) {
  testing::TempDir tmp;
  {
    auto o = open_wal(tmp.path(), 0);
    ASSERT_TRUE(o.wal);
    append_records(**o.wal, 1, 5, 1);
  }
  std::vector<std::uint64_t> seen;
  auto wal = Wal::open(tmp.path(), 0, [&](std::uint64_t seq, std::uint8_t, std::string_view) -> Result<void> {
    seen.push_back(seq);
    if (seq == 3) return EngineError{Errc::invalid_argument, "bad document"};
    return {};
  });
  ASSERT_FALSE(wal);
  // The callback's own error comes back unchanged, and records 4 and 5 are never delivered.
  EXPECT_EQ(wal.error().kind, Errc::invalid_argument);
  EXPECT_EQ(wal.error().message, "bad document");
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3}));
}

// A crash while the last record was being written leaves any prefix of it on disk (the file
// shorter, or the pre-zeroed region still zero). Open cuts it and appends go on from there.
TEST(Wal, CutsATornTailAtEveryByteAndGoesOn) {
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    testing::TempDir tmp;
    const fs::path dir = tmp.path() / "wal";
    {
      auto o = open_wal(dir, 0, mode.options);
      ASSERT_TRUE(o.wal);
      append_records(**o.wal, 1, 8, 2);
      // Record 9 gets an append of its own, so the tear touches nothing written with records 1 to
      // 8.
      append_records(**o.wal, 9, 9, 1);  // the record to tear: payload (9*37)%300 = 33 bytes
    }
    const fs::path seg = segment(dir, 1);
    const std::string pristine = files_of(dir).at(seg.filename().string());
    const auto offs = offsets(pristine);
    ASSERT_EQ(offs.size(), 10u);
    const std::size_t start = offs[8], end = offs[9];

    // The cuts run from none of record 9 on disk to all but its last byte. Each starts again from
    // `pristine`, because the round before has cut the file and appended to it.
    for (std::size_t k = start; k < end; ++k) {
      for (const bool zeroed : {false, true}) {
        SCOPED_TRACE("cut at " + std::to_string(k) + (zeroed ? ", zeros after" : ", file ends"));
        std::string torn = pristine.substr(0, k);
        if (zeroed) torn.resize(pristine.size(), '\0');
        write_bytes(seg, torn);
        {
          auto o = open_wal(dir, 0, mode.options);
          ASSERT_TRUE(o.wal) << o.wal.error().message;
          EXPECT_EQ(o.seen, records(1, 8));
          EXPECT_EQ((*o.wal)->last_seq(), 8u);
          const std::string now = files_of(dir).at(seg.filename().string());
          EXPECT_EQ(now.substr(0, start), pristine.substr(0, start));
          // Checked before the next append: whatever remains past record 8 must be zeros, or the
          // file must end there. Leftover bytes could otherwise be taken for part of a later
          // record.
          EXPECT_EQ(now.find_first_not_of('\0', start), std::string::npos);
          // Seq 9 is used again, as the torn record never counted.
          append_records(**o.wal, 9, 10, 1);
        }
        auto o = open_wal(dir, 0, mode.options);
        ASSERT_TRUE(o.wal) << o.wal.error().message;
        EXPECT_EQ(o.seen, records(1, 10));
      }
    }
  }
}

// One segment with appends of three records: {1,2,3} {4,5,6} {7,8,9}.
struct Damage {
  const char* name;
  // Gets the segment's bytes and the offsets of its intact records. Offsets count from 0, so o[4]
  // is where record 5 starts, and `bad_record` is an index of the same kind, while `kept` is a
  // seq.
  std::function<void(std::string&, const std::vector<std::size_t>&)> mutate;
  int bad_record;          // the record whose offset the error names; -1: a torn tail
  std::uint64_t kept = 0;  // for a torn tail, the last record kept
};

TEST(Wal, DamageFailsOpenNamingTheOffsetAndKeepsTheFile) {
  // The append a record belongs to decides the outcome. Damage in records 1 to 6 fails the open,
  // since a later append followed them; damage in 7 to 9 counts as a torn tail. The cut is made at
  // the bad record and not at the start of its append: with record 8 bad, record 7 is kept.
  const Damage cases[] = {
      {"flipped payload byte", [](std::string& s, auto& o) { s[o[4] + Wal::overhead] ^= 0x20; }, 4},
      {"flipped magic of the first", [](std::string& s, auto&) { s[0] ^= 1; }, 0},
      {"flipped seq", [](std::string& s, auto& o) { s[o[2] + 8] ^= 1; }, 2},
      {"length huge",
       [](std::string& s, auto& o) {
         // Record 4 has a length of 148; setting its lowest and highest bytes makes it 0xff0000f0,
         // far past the end of the file.
         s[o[3] + 4] = '\xf0';
         s[o[3] + 7] = '\xff';
       },
       3},
      {"length one more", [](std::string& s, auto& o) { ++s[o[5] + 4]; }, 5},
      {"zeros over a record of an earlier append",
       [](std::string& s, auto& o) { std::fill(s.begin() + o[3] + 2, s.begin() + o[4], '\0'); }, 3},
      // Pages of the last append can reach the disk in any order: a hole in it with its later
      // records intact is a torn tail.
      {"hole in the last append",
       [](std::string& s, auto& o) { std::fill(s.begin() + o[6], s.begin() + o[7], '\0'); }, -1, 6},
      {"checksum of the last append's first record", [](std::string& s, auto& o) { s[o[7] - 1] ^= 0x55; }, -1,
       6},
      {"the last append's middle record bad", [](std::string& s, auto& o) { s[o[7] + 30] ^= 1; }, -1, 7},
  };
  for (const auto& mode : modes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ": " + c.name);
      testing::TempDir tmp;
      const fs::path dir = tmp.path() / "wal";
      {
        // The large segment size keeps all nine records in one file, so that file is also the
        // newest one, where a torn tail is accepted.
        auto o = open_wal(dir, 0, {1 << 20, mode.options.zero_ahead});
        ASSERT_TRUE(o.wal);
        append_records(**o.wal, 1, 9, 3);
      }
      const fs::path seg = segment(dir, 1);
      std::string bytes = files_of(dir).at(seg.filename().string());
      // Worked out before the damage, since the walk would stop at a broken magic and go astray on
      // a broken length.
      const auto offs = offsets(bytes);
      ASSERT_EQ(offs.size(), 10u);
      c.mutate(bytes, offs);
      write_bytes(seg, bytes);
      const auto before = files_of(dir);

      auto o = open_wal(dir, 0, {1 << 20, mode.options.zero_ahead});
      if (c.bad_record < 0) {
        ASSERT_TRUE(o.wal) << o.wal.error().message;
        EXPECT_EQ(o.seen, records(1, c.kept));
        EXPECT_EQ((*o.wal)->last_seq(), c.kept);
        // Opening may cut a torn tail, so the check below that the files are unchanged applies to
        // the failing cases alone.
        continue;
      }
      ASSERT_FALSE(o.wal);
      EXPECT_EQ(o.wal.error().kind, Errc::storage);
      EXPECT_THAT(o.wal.error().message,
                  HasSubstr(seg.string() + " is damaged at byte " + std::to_string(offs[c.bad_record])));
      EXPECT_THAT(o.wal.error().message, HasSubstr("the file is kept"));
      EXPECT_EQ(files_of(dir), before);
    }
  }
}

TEST(Wal, DamageInAFullSegmentFailsOpen) {
  testing::TempDir tmp;
  std::vector<std::uint64_t> firsts;
  {
    auto o = open_wal(tmp.path(), 0, prezeroed);
    ASSERT_TRUE(o.wal);
    append_records(**o.wal, 1, 40, 1);
    firsts = (*o.wal)->segments();
    ASSERT_GE(firsts.size(), 2u);
  }
  // A torn-looking end is damage here: a later segment proves this one was complete.
  const fs::path seg = segment(tmp.path(), 1);
  std::string bytes = files_of(tmp.path()).at(seg.filename().string());
  const auto offs = offsets(bytes);
  // Leaves the first 10 bytes of the segment's last record.
  bytes.resize(offs[offs.size() - 2] + 10);
  write_bytes(seg, bytes);
  const auto before = files_of(tmp.path());
  auto o = open_wal(tmp.path(), 0, prezeroed);
  ASSERT_FALSE(o.wal);
  EXPECT_THAT(o.wal.error().message,
              HasSubstr(seg.string() + " is damaged at byte " + std::to_string(offs[offs.size() - 2])));
  EXPECT_EQ(files_of(tmp.path()), before);

  // Once the index holds all its records, the segment is not even read.
  auto past = open_wal(tmp.path(), firsts[1] - 1, prezeroed);
  ASSERT_TRUE(past.wal) << past.wal.error().message;
  EXPECT_EQ(past.seen, records(firsts[1], 40));
}

TEST(Wal, ReleaseRemovesOnlySegmentsWhollyCovered) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "wal";
  auto o = open_wal(dir, 0, prezeroed);
  ASSERT_TRUE(o.wal);
  Wal& wal = **o.wal;
  append_records(wal, 1, 60, 1);
  const auto firsts = wal.segments();
  ASSERT_GE(firsts.size(), 3u);
  auto on_disk = [&] {
    std::vector<std::uint64_t> out;
    // `stoull` reads the leading digits in base 10 and stops at the dot, so the padding zeros do
    // no harm.
    for (const auto& [name, bytes] : files_of(dir)) out.push_back(std::stoull(name));
    return out;
  };
  ASSERT_EQ(on_disk(), firsts);

  // If the second segment started at 20, the first would hold 1 to 19: release(18) must leave it
  // and release(19) must remove it.
  ASSERT_TRUE(wal.release(firsts[1] - 2));  // segment 0's last record is not covered
  EXPECT_EQ(wal.segments(), firsts);
  ASSERT_TRUE(wal.release(firsts[1] - 1));
  EXPECT_EQ(wal.segments(), std::vector(firsts.begin() + 1, firsts.end()));
  EXPECT_EQ(on_disk(), wal.segments());
  ASSERT_TRUE(wal.release(59));  // not the one being written while it holds an uncovered record
  EXPECT_EQ(wal.segments(), std::vector<std::uint64_t>{firsts.back()});
  EXPECT_EQ(on_disk(), wal.segments());
  // The fresh segment is named after the next seq, 61. Releasing beyond the last record does not
  // move the numbering on to 1001.
  ASSERT_TRUE(wal.release(1000));  // every record covered: a fresh segment takes over
  EXPECT_EQ(wal.segments(), std::vector<std::uint64_t>{61});
  EXPECT_EQ(on_disk(), wal.segments());
  append_records(wal, 61, 61, 1);

  auto again = open_wal(dir, 61, prezeroed);
  ASSERT_TRUE(again.wal) << again.wal.error().message;
  EXPECT_EQ((*again.wal)->last_seq(), 61u);
  EXPECT_EQ((*again.wal)->bytes(), wal.bytes());
}

// The log's files lost while the index went on: new records must still come after the index's.
TEST(Wal, ContinuesPastTheIndexWhenTheLogIsBehind) {
  testing::TempDir tmp;
  {
    auto o = open_wal(tmp.path(), 0);
    ASSERT_TRUE(o.wal);
    append_records(**o.wal, 1, 3, 1);
  }
  {
    auto o = open_wal(tmp.path(), 50);
    ASSERT_TRUE(o.wal) << o.wal.error().message;
    // The log itself ends at 3, yet numbering goes on from 50. A new record numbered 4 would look
    // to the index like one it already holds.
    EXPECT_EQ((*o.wal)->last_seq(), 50u);
    append_records(**o.wal, 51, 52, 1);
  }
  auto o = open_wal(tmp.path(), 50);
  ASSERT_TRUE(o.wal) << o.wal.error().message;
  EXPECT_EQ(o.seen, records(51, 52));
}

// Shards commit at different points: the log lost or cut back below the newest of them, new records
// must come after that one, or replay skips them for the shard that holds it.
TEST(Wal, ContinuesPastTheNewestCommitPoint) {
  struct Case {
    const char* name;
    bool lost;  // the files removed, else the segment cut back inside record 3
  };
  for (const Case c : {Case{"files lost", true}, Case{"cut back", false}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const fs::path dir = tmp.path() / "wal";
    {
      auto o = open_wal(dir, 0, growing);
      ASSERT_TRUE(o.wal);
      append_records(**o.wal, 1, 3, 1);
    }
    if (c.lost) {
      fs::remove_all(dir);
    } else {
      const fs::path seg = segment(dir, 1);
      fs::resize_file(seg, offsets(files_of(dir).at(seg.filename().string()))[2] + 5);
    }
    Wal::Options options = growing;
    options.holds = 50;  // one shard committed 50, another only 1
    {
      auto o = open_wal(dir, 1, options);
      ASSERT_TRUE(o.wal) << o.wal.error().message;
      EXPECT_EQ(o.seen, c.lost ? std::vector<Seen>{} : records(2, 2));
      EXPECT_EQ((*o.wal)->last_seq(), 50u);
      append_records(**o.wal, 51, 52, 1);
    }
    auto o = open_wal(dir, 1, options);
    ASSERT_TRUE(o.wal) << o.wal.error().message;
    std::vector<Seen> want = c.lost ? std::vector<Seen>{} : records(2, 2);
    for (const auto& r : records(51, 52)) want.push_back(r);
    EXPECT_EQ(o.seen, want);
  }
}

// A crash leaves a torn last append; anything more lost is said, with the file and the offset.
TEST(Wal, WarnsWhenMoreThanTheLastAppendIsDropped) {
  struct Case {
    const char* name;
    std::uint64_t zero_ahead;
    bool zeros_after;     // the torn record's bytes zeroed, else the file ends inside it
    std::uint64_t holds;  // the shards' newest commit
    const char* warned;   // in the warning, or nullptr for none
  };
  const Case cases[] = {
      {"cut short in a pre-zeroed segment", 1024, false, 0, "ends inside a record at byte"},
      {"torn append in zeroed space", 1024, true, 0, nullptr},
      {"torn append that grew the file", 0, false, 0, nullptr},
      {"the index past the log's end", 1024, true, 500, "while the index holds records up to 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const fs::path dir = tmp.path() / "wal";
    const Wal::Options options{1 << 20, c.zero_ahead};
    {
      auto o = open_wal(dir, 0, options);
      ASSERT_TRUE(o.wal);
      append_records(**o.wal, 1, 200, 1);
    }
    const fs::path seg = segment(dir, 1);
    std::string bytes = files_of(dir).at(seg.filename().string());
    const auto offs = offsets(bytes);
    const std::size_t cut = offs[25] + 40;  // inside record 26
    if (c.zeros_after)
      std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(cut), bytes.end(), '\0');
    else
      bytes.resize(cut);
    write_bytes(seg, bytes);
    std::vector<std::string> warned;
    Wal::Options again = options;
    again.holds = c.holds;
    again.warn = [&](const std::string& w) { warned.push_back(w); };
    auto o = Wal::open(
        dir, 0, [](std::uint64_t, std::uint8_t, std::string_view) -> Result<void> { return {}; }, again);
    ASSERT_TRUE(o) << o.error().message;
    EXPECT_EQ((*o)->last_seq(), std::max<std::uint64_t>(25, c.holds));
    if (!c.warned) {
      EXPECT_THAT(warned, ::testing::IsEmpty());
      continue;
    }
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_THAT(warned[0], HasSubstr(c.warned));
    EXPECT_THAT(warned[0], HasSubstr(seg.filename().string()));
    if (!c.zeros_after) {
      EXPECT_THAT(warned[0], HasSubstr("byte " + std::to_string(offs[25])));
      EXPECT_THAT(warned[0], HasSubstr("40 bytes"));
    }
  }
}

// Segments carry their database's id: a segment of another database, or a damaged header, is
// damage; one without a header (written before ids) is read as it always was.
TEST(Wal, RefusesASegmentOfAnotherDatabase) {
  struct Case {
    const char* name;
    const char* written_by;  // the id the segment was written with ("" for none)
    bool flip_header;
    const char* error;  // nullptr: opens and replays
  };
  const Case cases[] = {{"its own", "aaaaaaaaaaaaaaaa", false, nullptr},
                        {"without a header", "", false, nullptr},
                        {"another database's", "bbbbbbbbbbbbbbbb", false, "belongs to another database"},
                        {"a damaged header", "aaaaaaaaaaaaaaaa", true, "a bad segment header"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const fs::path dir = tmp.path() / "wal";
    Wal::Options options = growing;
    options.segment_bytes = 1 << 20;
    options.database_id = c.written_by;
    {
      auto o = open_wal(dir, 0, options);
      ASSERT_TRUE(o.wal) << o.wal.error().message;
      append_records(**o.wal, 1, 5, 1);
    }
    const fs::path seg = segment(dir, 1);
    std::string bytes = files_of(dir).at(seg.filename().string());
    EXPECT_EQ(bytes.substr(0, 4), *c.written_by ? "QWSG" : "QWAL");
    if (c.flip_header) {
      bytes[10] ^= 1;
      write_bytes(seg, bytes);
    }
    options.database_id = "aaaaaaaaaaaaaaaa";
    auto o = open_wal(dir, 0, options);
    if (!c.error) {
      ASSERT_TRUE(o.wal) << o.wal.error().message;
      EXPECT_EQ(o.seen, records(1, 5));
      continue;
    }
    ASSERT_FALSE(o.wal);
    EXPECT_THAT(o.wal.error().message, HasSubstr(c.error));
    EXPECT_THAT(o.wal.error().message, HasSubstr(seg.string() + " is damaged at byte 0"));
    EXPECT_EQ(files_of(dir).at(seg.filename().string()), bytes);
  }
}

// A child appends and reports each acknowledged seq; killed mid-append, whatever it acknowledged
// is found on reopening, the records consecutive and whole, and the log takes appends again.
TEST(Wal, KeepsEveryAcknowledgedRecordWhenKilledMidAppend) {
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    testing::TempDir tmp;
    const fs::path dir = tmp.path() / "wal";
    std::uint64_t acked = 0;
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(round);
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(fds[0]);
        // The child leaves through `_exit` on every path, so destructors and exit handlers copied
        // from the parent do not run in it. An early exit reaches the parent as a short read.
        auto o = open_wal(dir, 0, mode.options);
        if (!o.wal) ::_exit(10);
        Wal& wal = **o.wal;
        for (int i = 0; i < 100000; ++i) {
          // One to three records per append, depending on the seq: 1 and 2 go together, then 3
          // alone, then 4 and 5.
          const std::uint64_t from = wal.last_seq() + 1, to = from + from % 3;
          const auto rs = records(from, to);
          std::vector<Wal::Entry> es;
          for (const auto& r : rs) es.push_back({r.kind, r.payload});
          auto last = wal.append(es);
          // The seq is written to the pipe after `append` has returned, so whatever the parent
          // reads was acknowledged. Eight bytes are written to a pipe in one piece, so a kill
          // cannot leave half a number.
          if (!last || ::write(fds[1], &*last, sizeof *last) != sizeof *last) ::_exit(11);
        }
        ::_exit(12);
      }
      ::close(fds[1]);
      // A failed ASSERT returns from the test at once, and this still kills and reaps the child.
      // On the normal path it waits for the child's end before the next round opens the same
      // directory.
      struct Reap {
        pid_t pid;
        int fd;
        ~Reap() {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
          ::close(fd);
        }
      } reap{pid, fds[0]};
      // Kill it after a few acknowledgments, at a moment that moves from round to round.
      std::uint64_t seq = 0;
      for (int n = 0; n < 10 + 7 * round; ++n) ASSERT_EQ(::read(fds[0], &seq, sizeof seq), sizeof seq);
      ::kill(pid, SIGKILL);
      // Acknowledgments sent before the kill may still be in the pipe and count too. The loop ends
      // because the parent has closed its own write end and the child is dead; `seq` then holds
      // the last one.
      while (::read(fds[0], &seq, sizeof seq) == sizeof seq) {
      }
      ASSERT_GT(seq, acked);
      acked = seq;
    }
    auto o = open_wal(dir, 0, mode.options);
    ASSERT_TRUE(o.wal) << o.wal.error().message;
    const std::uint64_t last = (*o.wal)->last_seq();
    // The log may hold more than was acknowledged, as the child can die between the append and its
    // report.
    EXPECT_GE(last, acked);
    EXPECT_EQ(o.seen, records(1, last));
    append_records(**o.wal, last + 1, last + 1, 1);
  }
}

// A full disk, simulated with a file size limit: the append fails, the log is as before, and an
// append after the limit is raised succeeds. Run in a child, as the limit is per process.
TEST(Wal, FailedAppendLeavesTheLogAsBefore) {
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    testing::TempDir tmp;
    const fs::path dir = tmp.path() / "wal";
    const Wal::Options options{1 << 20, mode.options.zero_ahead};
    {
      auto o = open_wal(dir, 0, options);
      ASSERT_TRUE(o.wal);
      append_records(**o.wal, 1, 5, 1);
    }
    const std::string big(20000, 'x');
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Exit codes name the check that failed.
      auto o = open_wal(dir, 0, options);
      if (!o.wal) ::_exit(10);
      Wal& wal = **o.wal;
      // Taken after the open, so that changes made by opening are not blamed on the failed append.
      const auto before = files_of(dir);
      struct stat st {};
      if (::stat(segment(dir, 1).c_str(), &st) != 0) ::_exit(11);
      // Going over the limit raises this signal, which ends the process by default. When it is
      // ignored, the write fails with "File too large" instead.
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit lim{};
      ::getrlimit(RLIMIT_FSIZE, &lim);
      rlimit low = lim;
      // Lowers just the soft limit, which the process may raise again later. The 100 spare bytes
      // are far too few for a 20000-byte payload.
      low.rlim_cur = static_cast<rlim_t>(st.st_size) + 100;
      if (::setrlimit(RLIMIT_FSIZE, &low) != 0) ::_exit(12);
      const Wal::Entry e{1, big};
      auto failed = wal.append({&e, 1});
      if (failed) ::_exit(13);
      if (failed.error().kind != Errc::io ||
          failed.error().message.find("File too large") == std::string::npos)
        ::_exit(14);
      if (wal.last_seq() != 5) ::_exit(15);
      if (files_of(dir) != before) ::_exit(16);
      if (wal.append({&e, 1})) ::_exit(17);
      // Room for the record but not for zeroing ahead: the zeros are optional.
      low.rlim_cur = static_cast<rlim_t>(5 * Wal::overhead + 37 + 74 + 111 + 148 + 185 + Wal::overhead +
                                         big.size() + 10);
      if (::setrlimit(RLIMIT_FSIZE, &low) != 0) ::_exit(18);
      auto ok = wal.append({&e, 1});
      // The two failed attempts used up no seq, so this record is 6.
      if (!ok || *ok != 6) ::_exit(19);
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(20);
      ok = wal.append({&e, 1});
      if (!ok || *ok != 7) ::_exit(21);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Tells a child ended by a signal, such as an unignored SIGXFSZ, from one that left with a
    // code.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The parent replays the log to show that the failed attempts left nothing between records 5
    // and 6.
    auto o = open_wal(dir, 0, options);
    ASSERT_TRUE(o.wal) << o.wal.error().message;
    auto expected = records(1, 5);
    expected.push_back({6, 1, big});
    expected.push_back({7, 1, big});
    EXPECT_EQ(o.seen, expected);
  }
}

}  // namespace
}  // namespace quon::search_engine::detail
