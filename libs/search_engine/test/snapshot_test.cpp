// Snapshots taken while writes and searches run, restored as new databases.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <quon/testing/deadline.hpp>
#include <quon/testing/temp_dir.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quon/search_engine/engine.hpp"

namespace quon::search_engine {
namespace {

namespace fs = std::filesystem;
using json::Value;
using quon::testing::kMaxTestWaitTime;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Documents before the snapshot, and per write of the stream that runs across it.
constexpr std::size_t kBatch = 20;

Value schema() {
  return Value::parse(R"({"fields":[{"name":"id","type":"str"},{"name":"title","type":"text"},
    {"name":"body","type":"text","tokenizer":"en_stem"}]})");
}

std::vector<Value> corpus() {
  std::vector<Value> docs;
  std::ifstream in(fs::path(QUON_CORPUS_DIR) / "jargon.jsonl");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) docs.push_back(Value::parse(line));
  return docs;
}

std::vector<std::string> queries() {
  std::vector<std::string> out;
  std::ifstream in(fs::path(QUON_CORPUS_DIR) / "queries.txt");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// One write of the stream: kBatch new documents and one earlier document changed, or the removal
// of an earlier document. Each is one log record.
struct StreamWrite {
  Value add;            // for doc_add_batch, or null
  std::string removed;  // for doc_delete
};

std::vector<StreamWrite> stream(const std::vector<Value>& docs, std::size_t from) {
  std::vector<StreamWrite> out;
  for (std::size_t at = from, k = 0; at + kBatch <= docs.size(); at += kBatch, ++k) {
    StreamWrite w;
    w.add = Value::array();
    for (std::size_t i = at; i < at + kBatch; ++i) w.add.push_back(docs[i]);
    Value changed = docs[2 * k];
    changed["title"] = "changed by write " + std::to_string(k);
    w.add.push_back(changed);
    out.push_back(std::move(w));
    out.push_back(StreamWrite{Value(), docs[2 * k + 1]["id"].get<std::string>()});
  }
  return out;
}

bool apply(Engine& e, const std::string& db, const StreamWrite& w) {
  if (w.add.is_null()) return e.doc_delete(db, {w.removed}).has_value();
  auto added = e.doc_add_batch(db, w.add);
  return added && added->failed == 0;
}

bool same_score(double a, double b) {
  return std::fabs(a - b) <= 1e-9 * std::max({1.0, std::fabs(a), std::fabs(b)});
}

// Equal scores position by position, and each group of equal scores with the same ids (but for a
// group that the page's end cuts).
std::string compare_pages(const Value& a, const Value& b) {
  const auto &ha = a["hits"], &hb = b["hits"];
  if (ha.size() != hb.size()) return "hit counts differ";
  if (a["total"] != b["total"]) return "totals differ";
  for (std::size_t i = 0; i < ha.size();) {
    const double score = ha[i]["score"].get<double>();
    std::multiset<std::string> ia, ib;
    std::size_t end = i;
    for (; end < ha.size() && same_score(ha[end]["score"].get<double>(), score); ++end) {
      if (!same_score(hb[end]["score"].get<double>(), score))
        return "scores differ at " + std::to_string(end);
      ia.insert(ha[end]["id"].get<std::string>());
      ib.insert(hb[end]["id"].get<std::string>());
    }
    if (end < ha.size() && ia != ib) return "different ids scored " + std::to_string(score);
    i = end;
  }
  return "";
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = Engine::open(tmp_.path() / "data");
    ASSERT_TRUE(e) << e.error().message;
    engine_ = std::move(*e);
    ::chmod(tmp_.path().c_str(), 0700);
  }
  quon::testing::TempDir tmp_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(SnapshotTest, CopyTakenDuringWritesHoldsTheAnsweredOnesAndSearchesAlike) {
  auto docs = corpus();
  const auto qs = queries();
  ASSERT_GE(docs.size(), 2000u) << QUON_CORPUS_DIR;
  ASSERT_EQ(qs.size(), 200u);
  if (kSanitized) docs.resize(900);
  const std::size_t initial = docs.size() / 2;
  const auto writes = stream(docs, initial);
  ASSERT_GE(writes.size(), 40u);
  Value first = Value::array();
  for (std::size_t i = 0; i < initial; ++i) first.push_back(docs[i]);

  ASSERT_TRUE(engine_->db_create("src", schema(), 3));
  ASSERT_TRUE(engine_->doc_add_batch("src", first));

  // One writer, one write at a time, so the stream's writes are in the log in order; searches
  // run beside it.
  std::atomic<std::size_t> answered{0};
  std::atomic<bool> failed{false}, stop{false};
  std::thread writer([&] {
    for (const auto& w : writes) {
      if (stop.load()) break;
      if (!apply(*engine_, "src", w)) failed = true;
      answered.fetch_add(1);
    }
  });
  std::thread searcher([&] {
    for (std::size_t i = 0; !stop.load() && answered.load() < writes.size(); ++i)
      (void)engine_->search("src", Value{{"match", qs[i % qs.size()]}}, 10, 0);
  });
  const auto until = std::chrono::steady_clock::now() + kMaxTestWaitTime;
  while (answered.load() < writes.size() / 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::size_t before = answered.load();
  const fs::path dir = tmp_.path() / "snap";
  auto taken = engine_->db_snapshot("src", dir.string());
  writer.join();
  stop = true;
  searcher.join();
  ASSERT_TRUE(taken) << taken.error().message;
  ASSERT_FALSE(failed.load());
  EXPECT_LT(before, writes.size()) << "the stream ended before the snapshot";
  EXPECT_EQ((*taken)["dir"], dir.string());
  EXPECT_FALSE(fs::exists(dir / "snapshot.json.tmp"));

  auto restored = engine_->db_restore(dir.string(), std::string_view("copy"));
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ((*restored)["name"], "copy");

  // The copy is the database after a prefix of the stream (it ends at the log position the
  // snapshot reached): every write answered before the snapshot began, and none out of order.
  const auto present = [&](const std::string& id) { return engine_->doc_get("copy", id).has_value(); };
  const auto reflects = [&](const StreamWrite& w) {
    return w.add.is_null() ? !present(w.removed) : present(w.add[0]["id"].get<std::string>());
  };
  std::size_t reflected = 0;
  while (reflected < writes.size() && reflects(writes[reflected])) ++reflected;
  EXPECT_GE(reflected, before);
  for (std::size_t k = 0; k < writes.size(); ++k) {
    const auto& w = writes[k];
    if (w.add.is_null()) {
      ASSERT_EQ(present(w.removed), k >= reflected) << "removal " << k;
      continue;
    }
    for (std::size_t i = 0; i < kBatch; ++i)
      ASSERT_EQ(present(w.add[i]["id"].get<std::string>()), k < reflected) << "write " << k;
  }

  // A database fed the same writes answers the shared queries with the same top 10s.
  ASSERT_TRUE(engine_->db_create("ref", schema(), 3));
  ASSERT_TRUE(engine_->doc_add_batch("ref", first));
  for (std::size_t k = 0; k < reflected; ++k) ASSERT_TRUE(apply(*engine_, "ref", writes[k]));
  EXPECT_EQ(engine_->db_info("copy")->at("num_docs"), engine_->db_info("ref")->at("num_docs"));
  for (const auto& q : qs) {
    auto a = engine_->search("ref", Value{{"match", q}}, 10, 0);
    auto b = engine_->search("copy", Value{{"match", q}}, 10, 0);
    ASSERT_TRUE(a && b) << q;
    EXPECT_EQ(compare_pages(*a, *b), "") << q;
  }

  // The copy is a database of its own: it takes writes, and they survive a restart.
  ASSERT_TRUE(engine_->doc_add("copy", Value{{"id", "after-restore"}, {"body", "kept"}}));
  engine_.reset();
  auto again = Engine::open(tmp_.path() / "data");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE((*again)->doc_get("copy", "after-restore"));
  EXPECT_TRUE((*again)->load_problems().empty());
}

// A database deleted while a snapshot of it is taken: the snapshot ends, whole or not at all.
TEST_F(SnapshotTest, DeleteDuringASnapshotEndsIt) {
  auto docs = corpus();
  docs.resize(kSanitized ? 300 : 1500);
  Value all = Value::array();
  for (const auto& d : docs) all.push_back(d);
  for (int round = 0; round < 3; ++round) {
    const std::string name = "gone" + std::to_string(round);
    ASSERT_TRUE(engine_->db_create(name, schema(), 4));
    ASSERT_TRUE(engine_->doc_add_batch(name, all));
    const fs::path dir = tmp_.path() / ("snap" + std::to_string(round));
    auto taken = std::async(std::launch::async, [&] { return engine_->db_snapshot(name, dir.string()); });
    ASSERT_TRUE(engine_->db_delete(name));
    ASSERT_EQ(taken.wait_for(kMaxTestWaitTime), std::future_status::ready);
    auto r = taken.get();
    if (r) {
      EXPECT_TRUE(fs::exists(dir / "snapshot.json"));
    } else {
      EXPECT_EQ(r.error().kind, Errc::not_found) << r.error().message;
      EXPECT_FALSE(fs::exists(dir));
    }
  }
  for (const auto& e : fs::directory_iterator(tmp_.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// Where a snapshot may go and what a restore takes, refused before anything is written.
TEST_F(SnapshotTest, RefusesUnsafeOrTakenPlaces) {
  ASSERT_TRUE(engine_->db_create("src", schema(), 2));
  ASSERT_TRUE(engine_->doc_add("src", Value{{"id", "a"}, {"body", "oak"}}));
  const fs::path open_dir = tmp_.path() / "open";
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  fs::create_directory(tmp_.path() / "taken");
  struct Case {
    std::string dir;
    Errc kind;
  };
  const std::vector<Case> cases = {
      {"../escape", Errc::invalid_argument},
      {"a/b", Errc::invalid_argument},
      {"", Errc::invalid_argument},
      {(tmp_.path() / "taken").string(), Errc::already_exists},
      {(open_dir / "snap").string(), Errc::invalid_argument},
      {(tmp_.path() / "missing" / "snap").string(), Errc::invalid_argument},
  };
  for (const auto& c : cases) {
    auto r = engine_->db_snapshot("src", c.dir);
    ASSERT_FALSE(r) << c.dir;
    EXPECT_EQ(r.error().kind, c.kind) << c.dir << ": " << r.error().message;
  }
  EXPECT_TRUE(fs::is_empty(open_dir));
  // A restore reads only from a directory of this user that no one else can write.
  for (const fs::path& from : {tmp_.path() / "missing", open_dir}) {
    auto r = engine_->db_restore(from.string(), std::string_view("other"));
    ASSERT_FALSE(r) << from;
    EXPECT_EQ(r.error().kind, Errc::invalid_argument) << r.error().message;
  }

  // By name: under the data directory's snapshots/, which the engine does not take for a database.
  auto named = engine_->db_snapshot("src", "nightly");
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ((*named)["dir"], (tmp_.path() / "data" / "snapshots" / "nightly").string());
  EXPECT_EQ(engine_->db_snapshot("src", "nightly").error().kind, Errc::already_exists);
  EXPECT_EQ(engine_->db_restore("nightly").error().kind, Errc::already_exists);  // "src" is there
  ASSERT_TRUE(engine_->db_restore("nightly", std::string_view("second")));
  EXPECT_TRUE(engine_->doc_get("second", "a"));
  for (const auto& e : fs::directory_iterator(tmp_.path() / "data" / "snapshots"))
    EXPECT_EQ(e.path().filename(), "nightly");
  engine_.reset();
  auto again = Engine::open(tmp_.path() / "data");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE((*again)->load_problems().empty());
  EXPECT_TRUE((*again)->doc_get("second", "a"));
}

// A snapshot that does not hold together is refused, and leaves no database behind.
TEST_F(SnapshotTest, RestoreRefusesADamagedSnapshot) {
  ASSERT_TRUE(engine_->db_create("src", schema(), 2));
  ASSERT_TRUE(engine_->doc_add("src", Value{{"id", "a"}, {"body", "oak"}}));
  ASSERT_TRUE(engine_->db_snapshot("src", "good"));
  const fs::path good = tmp_.path() / "data" / "snapshots" / "good";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
  };
  const auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
  const std::vector<Case> cases = {
      {"no description", [](const fs::path& d) { fs::remove(d / "snapshot.json"); }},
      {"a shard missing", [](const fs::path& d) { fs::remove_all(d / "xapian-1"); }},
      {"layout of another count", [&](const fs::path& d) { write(d / "layout.json", R"({"shards":3})"); }},
      {"position before the shards' commits",
       [&](const fs::path& d) {
         write(d / "snapshot.json", R"({"format":1,"db":"src","position":0,"shards":2})");
       }},
      {"a stray file", [&](const fs::path& d) { write(d / "notes.txt", "x"); }},
      {"a symlink", [](const fs::path& d) { fs::create_symlink("/etc/passwd", d / "wal" / "1.wal"); }},
      {"a bad schema", [&](const fs::path& d) { write(d / "schema.json", "{}"); }},
  };
  for (const auto& c : cases) {
    const fs::path copy = tmp_.path() / "data" / "snapshots" / "bad";
    fs::remove_all(copy);
    fs::copy(good, copy, fs::copy_options::recursive);
    c.damage(copy);
    auto r = engine_->db_restore("bad", std::string_view("restored"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_FALSE(engine_->db_exists("restored")) << c.name;
    EXPECT_FALSE(fs::exists(tmp_.path() / "data" / "restored")) << c.name;
  }
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp_.path() / "data"))
    left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".lock", "snapshots", "src"}));
}

}  // namespace
}  // namespace quon::search_engine
