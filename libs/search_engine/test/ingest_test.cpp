// The write path under stress: kill -9 during concurrent writes, a full disk during a log append,
// upserts and deletes across shards, sharded search against one shard, compaction while the
// database is in use, and reading one's own writes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <quon/testing/child.hpp>
#include <quon/testing/deadline.hpp>
#include <quon/testing/temp_dir.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quon/search_engine/engine.hpp"

namespace quon::search_engine {
namespace {

namespace fs = std::filesystem;
using json::Value;
using quon::testing::kMaxTestWaitTime;
using quon::testing::kSanitized;
using quon::testing::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

Value default_schema() {
  return Value::parse(R"({"fields":[{"name":"id","type":"str"},{"name":"title","type":"text"},
                                    {"name":"body","type":"text"}]})");
}

// Commits as often as the engine allows, so that much of a writer's time is spent inside a
// Xapian commit and a kill is likely to land in one.
EngineOptions frequent_commits() {
  EngineOptions o;
  o.commit_idle = 1ms;
  o.commit_interval = 2ms;
  o.commit_docs = 64;
  return o;
}

// Words matched as typed: a marker word must not find its neighbours by typo or completion.
SearchOptions exact_words() {
  SearchOptions o;
  o.typos = 0;
  o.prefix = false;
  return o;
}

std::string message_of(const EngineError& e) {
  return std::string(to_string(e.kind)) + ": " + e.message;
}

template <class T>
T ok(Result<T> r) {
  EXPECT_TRUE(r) << message_of(r.error());
  return r ? std::move(*r) : T{};
}

using quon::testing::Child;
using quon::testing::report;

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

class IngestTest : public ::testing::Test {
 protected:
  void open(EngineOptions options = {}) {
    engine_.reset();
    auto e = Engine::open(data_dir(), std::move(options));
    ASSERT_TRUE(e) << message_of(e.error());
    engine_ = std::move(*e);
  }
  void close() { engine_.reset(); }
  fs::path data_dir() const { return tmp_.path() / "data"; }

  void create(const std::string& db, std::optional<int> shards, const Value& schema = default_schema()) {
    auto r = engine_->db_create(db, schema, shards);
    ASSERT_TRUE(r) << message_of(r.error());
  }
  std::int64_t num_docs(const std::string& db) {
    return ok(engine_->db_info(db))["num_docs"].get<std::int64_t>();
  }
  Value search(const std::string& db, const std::string& match, std::int64_t limit = 10,
               std::int64_t offset = 0) {
    return ok(engine_->search(db, Value{{"match", match}}, limit, offset));
  }
  // Documents holding the word `match` as typed.
  std::int64_t hits(const std::string& db, const std::string& match) {
    return ok(engine_->search(db, Value{{"match", match}}, 10, 0, exact_words()))["total"]
        .get<std::int64_t>();
  }
  // The stored body of `id`, or nullopt when there is no such document.
  std::optional<std::string> body_of(const std::string& db, const std::string& id) {
    auto r = engine_->doc_get(db, id);
    if (!r) {
      EXPECT_EQ(r.error().kind, Errc::doc_not_found) << message_of(r.error());
      return std::nullopt;
    }
    return (*r)["doc"].value("body", std::string("<no body>"));
  }
  // Every id doc_scan returns, page by page.
  std::vector<std::string> scan_ids(const std::string& db, std::int64_t page) {
    std::vector<std::string> ids;
    std::string after;
    for (int guard = 0; guard < 100000; ++guard) {
      const Value r = ok(engine_->doc_scan(db, after, page));
      for (const auto& d : r["docs"]) ids.push_back(d["id"].get<std::string>());
      if (r["next"].is_null()) break;
      after = r["next"].get<std::string>();
    }
    return ids;
  }

  TempDir tmp_;
  std::unique_ptr<Engine> engine_;
};

// The largest file under `dir`.
std::uintmax_t largest_file(const fs::path& dir) {
  std::uintmax_t most = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file(ec)) most = std::max(most, it->file_size(ec));
  return most;
}

// Sets this process's file-size limit and ignores SIGXFSZ, both undone when it goes.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uintmax_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{static_cast<rlim_t>(bytes), saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() { lift(); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  void lift() {
    if (lifted_) return;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
    lifted_ = true;
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
  bool lifted_ = false;
};

// ---------------------------------------------------------------------------------------------
// Crash loops.
//
// The child runs mutators (each owns a set of ids and adds new versions of them or deletes them,
// one operation at a time, so acknowledgment order is application order per id) and a batch
// writer, and reports "I id state" before each operation and "A id state" after its
// acknowledgment (state is a version or "-" for deleted), "BI name size" / "BA name size" for a
// batch. The parent kills it at a random moment and checks the reopened database against that.

struct CrashModel {
  // What each id is known to hold after the last check: its version, or nullopt for absent.
  std::map<std::string, std::optional<std::string>> state;
  struct Batch {
    int size = 0;
    bool acked = false;
  };
  std::map<std::string, Batch> batches;
};

// rare_commits leaves much in the log for the next round to replay, and killed_in_replay kills
// that round's writer early, maybe while it replays. index_full writes with no room for the index
// to grow (the log has its zero-filled space): commits fail, writes are answered from the log, and
// those refused once the log is full too are not acknowledged. lost_log starts after the log's
// directory was removed (the shards committed at different points).
enum class ChildMode {
  plain,
  frequent_commits,
  compacting,
  rare_commits,
  killed_in_replay,
  index_full,
  lost_log
};

EngineOptions rare_commits();

int crash_child(int fd, const fs::path& data_dir, int round, ChildMode mode, int batch_size) {
  auto e = Engine::open(data_dir, mode == ChildMode::rare_commits ? rare_commits()
                                  : mode == ChildMode::frequent_commits || mode == ChildMode::compacting ||
                                          mode == ChildMode::index_full
                                      ? frequent_commits()
                                      : EngineOptions{});
  if (!e) {
    report(fd, "E open " + e.error().message);
    return 3;
  }
  Engine& engine = **e;
  std::atomic<bool> failed{false};
  std::optional<FileSizeLimit> full;
  const bool refusals = mode == ChildMode::index_full;
  if (refusals) {
    // One write zero-fills the log ahead; then no file may grow past the index's largest.
    if (!engine.doc_add("db", Value{{"id", "first"}, {"title", "t"}, {"body", "first"}})) return 5;
    report(fd, "A first first");
    std::uintmax_t largest = 0;
    for (const auto& d : fs::directory_iterator(data_dir / "db"))
      if (d.path().filename().string().starts_with("xapian"))
        largest = std::max(largest, largest_file(d.path()));
    full.emplace(largest);
  }
  std::vector<std::thread> threads;
  constexpr int kMutators = 3;
  constexpr int kIdsPerMutator = 40;
  for (int t = 0; t < kMutators; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(round * 100 + t));
      for (int n = 0; !failed; ++n) {
        const int k = static_cast<int>(rng() % kIdsPerMutator);
        const std::string id = "m" + std::to_string(t) + "-" + std::to_string(k);
        if (rng() % 4 == 0) {
          // Deletes of one to three ids of this mutator at once.
          std::vector<std::string> ids{id};
          for (unsigned extra = rng() % 3; extra > 0; --extra)
            ids.push_back("m" + std::to_string(t) + "-" + std::to_string(rng() % kIdsPerMutator));
          std::sort(ids.begin(), ids.end());
          ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
          std::string intent, ack;
          for (const auto& i : ids) {
            intent += (intent.empty() ? "" : "\n") + ("I " + i + " -");
            ack += (ack.empty() ? "" : "\n") + ("A " + i + " -");
          }
          report(fd, intent);
          auto r = engine.doc_delete("db", ids);
          if (!r && refusals) continue;
          if (!r) {
            report(fd, "E delete " + r.error().message);
            failed = true;
            return;
          }
          report(fd, ack);
        } else {
          const std::string version =
              "r" + std::to_string(round) + "v" + std::to_string(t) + "x" + std::to_string(n);
          report(fd, "I " + id + " " + version);
          auto r = engine.doc_add("db", Value{{"id", id}, {"title", "mutable"}, {"body", version}});
          if (!r && refusals) continue;
          if (!r) {
            report(fd, "E add " + r.error().message);
            failed = true;
            return;
          }
          report(fd, "A " + id + " " + version);
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int n = 0; !failed; ++n) {
      // One word, so a search for it counts the batch's documents.
      const std::string name = "b" + std::to_string(round) + "x" + std::to_string(n);
      Value docs = Value::array();
      for (int i = 0; i < batch_size; ++i)
        docs.push_back(Value{{"id", name + "-" + std::to_string(i)}, {"title", "batch"}, {"body", name}});
      report(fd, "BI " + name + " " + std::to_string(batch_size));
      auto r = engine.doc_add_batch("db", docs);
      if (refusals && (!r || r->failed != 0)) {
        // Refused whole, or in part: what was stored of it is acknowledged.
        if (r && r->added > 0) report(fd, "BA " + name + " " + std::to_string(r->added));
        continue;
      }
      if (!r || r->failed != 0) {
        report(fd, "E batch " + (r ? std::string("documents refused") : r.error().message));
        failed = true;
        return;
      }
      report(fd, "BA " + name + " " + std::to_string(batch_size));
    }
  });
  if (refusals) {
    // Shows the parent that the index was indeed out of room.
    threads.emplace_back([&] {
      std::uint64_t seen = 0;
      while (!failed) {
        std::uint64_t n = 0;
        for (const auto& st : engine.stats()) n += st.writes.commit_failures;
        if (n > seen) report(fd, "F " + std::to_string(seen = n));
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  if (mode == ChildMode::compacting) {
    threads.emplace_back([&] {
      while (!failed) {
        auto r = engine.db_compact("db");
        if (!r) {
          report(fd, "E compact " + r.error().message);
          failed = true;
          return;
        }
        report(fd, "C");
      }
    });
  }
  for (auto& t : threads) t.join();
  return 4;  // only a failure ends the loops
}

// Checks the reopened database against what the child reported, then takes what it holds as
// the state for the next round.
void check_after_crash(Engine& engine, CrashModel& model, const std::vector<std::string>& lines) {
  // Per id, the operation in flight when the child died (reported, not acknowledged).
  std::map<std::string, std::optional<std::string>> pending;
  for (const auto& line : lines) {
    const auto w = words(line);
    ASSERT_FALSE(w.empty());
    ASSERT_NE(w[0], "E") << "the writer failed: " << line;
    if (w[0] == "I" || w[0] == "A") {
      ASSERT_EQ(w.size(), 3u) << line;
      std::optional<std::string> s;
      if (w[2] != "-") s = w[2];
      if (w[0] == "I") {
        pending[w[1]] = s;
      } else {
        model.state[w[1]] = s;
        pending.erase(w[1]);
      }
    } else if (w[0] == "BI" || w[0] == "BA") {
      ASSERT_EQ(w.size(), 3u) << line;
      auto& b = model.batches[w[1]];
      b.size = std::stoi(w[2]);
      if (w[0] == "BA") b.acked = true;
    }
  }
  std::int64_t expected_docs = 0;
  for (auto& [id, want] : model.state) {
    SCOPED_TRACE("id " + id);
    std::optional<std::string> got;
    auto r = engine.doc_get("db", id);
    if (r) {
      got = (*r)["doc"]["body"].get<std::string>();
    } else {
      ASSERT_EQ(r.error().kind, Errc::doc_not_found) << message_of(r.error());
    }
    auto p = pending.find(id);
    if (p != pending.end() && got == p->second) {
      want = got;  // the write in flight was logged before the kill: either outcome is right
      pending.erase(p);
    }
    EXPECT_EQ(got, want) << "an acknowledged write to this id was lost or undone";
    want = got;
    if (got) {
      ++expected_docs;
      // The index agrees with the stored document: the id's term finds it once, with this version.
      const Value s = ok(engine.search("db", Value{{"match", "id:" + id}}, 10, 0));
      EXPECT_EQ(s["total"], 1) << s.dump();
      EXPECT_EQ(ok(engine.search("db", Value{{"match", *got}}, 10, 0, exact_words()))["total"], 1);
    }
  }
  // Ids first written by an operation in flight.
  for (const auto& [id, want] : pending) {
    if (model.state.count(id)) continue;
    auto r = engine.doc_get("db", id);
    std::optional<std::string> got;
    if (r) got = (*r)["doc"]["body"].get<std::string>();
    EXPECT_TRUE(!got || got == want) << id << " holds " << *got;
    model.state[id] = got;
    if (got) ++expected_docs;
  }
  for (auto it = model.batches.begin(); it != model.batches.end();) {
    const auto& [name, b] = *it;
    const auto n = ok(engine.search("db", Value{{"match", name}}, 10, 0, exact_words()))["total"].get<int>();
    if (b.acked) {
      EXPECT_EQ(n, b.size) << "acknowledged batch " << name;
    } else {
      EXPECT_TRUE(n == 0 || n == b.size)
          << "unacknowledged batch " << name << " is partly there: " << n << " of " << b.size;
    }
    if (n == 0) {
      it = model.batches.erase(it);
      continue;
    }
    it->second.acked = true;
    expected_docs += n;
    ++it;
  }
  EXPECT_EQ(ok(engine.db_info("db"))["num_docs"].get<std::int64_t>(), expected_docs);
  EXPECT_TRUE(engine.load_problems().empty()) << engine.load_problems().front();
}

TEST_F(IngestTest, KilledWritersLoseNothingAcknowledged) {
  open();
  create("db", 4);
  close();
  const ChildMode modes[] = {ChildMode::frequent_commits,
                             ChildMode::rare_commits,
                             ChildMode::index_full,
                             ChildMode::killed_in_replay,
                             ChildMode::lost_log,
                             ChildMode::compacting,
                             ChildMode::plain,
                             ChildMode::frequent_commits,
                             ChildMode::plain};
  const int rounds = kSanitized ? 6 : 9;
  const int batch_size = kSanitized ? 600 : 1000;
  std::random_device seed_source;
  const unsigned seed = seed_source();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  CrashModel model;
  std::size_t acks = 0;
  for (int round = 0; round < rounds; ++round) {
    const ChildMode mode = modes[round];
    SCOPED_TRACE("round " + std::to_string(round) + " mode " + std::to_string(static_cast<int>(mode)));
    if (mode == ChildMode::lost_log) fs::remove_all(data_dir() / "db" / "wal");
    Child child([&](int fd) { return crash_child(fd, data_dir(), round, mode, batch_size); });
    ASSERT_TRUE(child.started());
    if (mode == ChildMode::killed_in_replay) {
      child.read_for(std::chrono::milliseconds(rng() % 40));
    } else {
      // Wait until enough is acknowledged (and, when compacting, a compaction has switched), then
      // kill at a random moment.
      child.read_for(kMaxTestWaitTime, [mode](const auto& lines) {
        std::size_t acked = 0;
        bool compacted = mode != ChildMode::compacting;
        for (const auto& l : lines) {
          if (l[0] == 'E') return true;
          acked += l[0] == 'A' || l.rfind("BA ", 0) == 0;
          compacted = compacted || l == "C";
        }
        bool commits_failed = mode != ChildMode::index_full;
        for (const auto& l : lines) commits_failed = commits_failed || l[0] == 'F';
        return acked >= 20 && compacted && commits_failed;
      });
      child.read_for(std::chrono::milliseconds(rng() % (kSanitized ? 300 : 500)));
    }
    const int status = child.kill9();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended by itself: " << status;
    if (mode == ChildMode::index_full) {
      EXPECT_TRUE(std::any_of(child.lines().begin(), child.lines().end(), [](const std::string& l) {
        return l[0] == 'F';
      })) << "the index had room: no commit failed";
    }
    acks += static_cast<std::size_t>(std::count_if(child.lines().begin(), child.lines().end(),
                                                   [](const std::string& l) { return l[0] == 'A'; }));
    open();
    check_after_crash(*engine_, model, child.lines());
    close();
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(acks, 20u) << "too few acknowledged writes to prove anything";
}

// A batch is one log record: killed while it is being written, logged, applied or committed,
// none of it may stay behind unless it was acknowledged whole. Big batches, killed early.
TEST_F(IngestTest, UnacknowledgedBatchesAreAllOrNothing) {
  open();
  create("db", 3);
  close();
  const int docs = kSanitized ? 3000 : 8000;
  std::mt19937 rng(std::random_device{}());
  // The first round runs to the acknowledgment and times it; the others are killed at a random
  // moment of that span, from preparing the documents to committing them.
  std::chrono::milliseconds span{0};
  std::int64_t present = 0;
  for (int round = 0; round < (kSanitized ? 3 : 5); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "big" + std::to_string(round);
    Child child([&](int fd) {
      auto e = Engine::open(data_dir(), frequent_commits());
      if (!e) return 3;
      Value batch = Value::array();
      for (int i = 0; i < docs; ++i)
        batch.push_back(Value{{"id", name + "-" + std::to_string(i)}, {"body", name}});
      report(fd, "start");
      if (!(*e)->doc_add_batch("db", batch)) return 4;
      report(fd, "acked");
      ::pause();
      return 0;
    });
    ASSERT_TRUE(child.started());
    child.read_for(kMaxTestWaitTime, [](const auto& lines) { return !lines.empty(); });
    const auto started = std::chrono::steady_clock::now();
    if (round == 0) {
      child.read_for(kMaxTestWaitTime, [](const auto& lines) { return lines.size() > 1; });
      span =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    } else {
      child.read_for(std::chrono::milliseconds(rng() % (span.count() + 1)));
    }
    child.kill9();
    const bool acked = std::count(child.lines().begin(), child.lines().end(), "acked") > 0;
    if (round == 0) {
      ASSERT_TRUE(acked);
    }
    open();
    const auto n = num_docs("db") - present;
    if (acked) {
      EXPECT_EQ(n, docs);
    } else {
      EXPECT_TRUE(n == 0 || n == docs) << n << " of " << docs << " documents of an unacknowledged batch";
    }
    EXPECT_EQ(hits("db", "id:" + name + "-0"), n == 0 ? 0 : 1);
    present += n;
    close();
  }
}

// ---------------------------------------------------------------------------------------------
// A full disk while the log is appended to. RLIMIT_FSIZE stands in for it without root: with
// SIGXFSZ ignored, a write that would make a file larger than the limit fails with EFBIG, as one
// on a full disk fails with ENOSPC. The limit is set at the size of the largest file, so the log
// can still fill the space it has zeroed ahead, and a record larger than that cannot be written.

// A stored field that is not indexed makes big records cheaply.
Value blob_schema() {
  return Value::parse(R"({"fields":[{"name":"id","type":"str"},{"name":"body","type":"text"},
                                    {"name":"blob","type":"text","indexed":false}]})");
}

TEST_F(IngestTest, AFullDiskRefusesWritesAndLosesNothingAcknowledged) {
  open();
  create("db", 2, blob_schema());
  close();
  Child child([&](int fd) {
    ::signal(SIGXFSZ, SIG_IGN);
    auto e = Engine::open(data_dir(), frequent_commits());
    if (!e) return 3;
    Engine& engine = **e;
    for (int i = 0; i < 20; ++i) {
      const std::string id = "pre-" + std::to_string(i);
      if (!engine.doc_add("db", Value{{"id", id}, {"body", "before full"}})) return 4;
      report(fd, "A " + id);
    }
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    const rlimit full{static_cast<rlim_t>(largest_file(data_dir() / "db") + 4096), lim.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &full) != 0) return 5;
    const std::string big(6 << 20, 'z');
    // Bounded, so that a write waiting for space forever shows as such.
    auto bounded = [&](auto write) {
      auto pending = std::async(std::launch::async, write);
      if (pending.wait_for(kMaxTestWaitTime / 4) != std::future_status::ready) {
        report(fd, "X a write blocked on the full disk");
        ::_exit(6);
      }
      return pending.get();
    };
    // Shards take a write while the log syncs it: a write whose append fails is never seen, not
    // even for a moment.
    std::atomic<bool> stop_watching{false};
    std::thread watcher([&] {
      while (!stop_watching) {
        for (const char* id : {"full-0", "full-1", "full-2", "full-b0"})
          if (engine.doc_get("db", id)) report(fd, std::string("X refused ") + id + " was seen");
        auto s = engine.search("db", Value{{"match", "during"}}, 10, 0);
        if (s && (*s)["total"] != 0) report(fd, "X a refused write was found by a search");
      }
    });
    for (int i = 0; i < 3; ++i) {
      const std::string id = "full-" + std::to_string(i);
      auto r = bounded([&] {
        return engine.doc_add("db", Value{{"id", id}, {"body", "during"}, {"blob", big}});
      });
      report(fd, r ? "X acknowledged " + id : "F " + id + " " + message_of(r.error()));
      // Refused means not applied either: nobody may see it.
      if (engine.doc_get("db", id)) report(fd, "X refused " + id + " is visible");
      // Smaller writes may still fit in the space the log has; when they are acknowledged they count.
      const std::string small = "mid-" + std::to_string(i);
      auto m = bounded([&] { return engine.doc_add("db", Value{{"id", small}, {"body", "middle"}}); });
      report(fd, m ? "A " + small : "M " + small);
    }
    auto batch = bounded([&] {
      return engine.doc_add_batch(
          "db", Value::array({Value{{"id", "full-b0"}, {"body", "during"}},
                              Value{{"id", "full-b1"}, {"body", "during"}, {"blob", big}}}));
    });
    report(fd, batch ? "X acknowledged full-b*" : "F full-b*");
    if (engine.doc_get("db", "full-b0")) report(fd, "X a part of a refused batch is visible");
    stop_watching = true;
    watcher.join();
    // Still serving: searches and reads of what was acknowledged.
    auto s = engine.search("db", Value{{"match", "before"}}, 100, 0);
    report(fd, s && (*s)["total"] == 20 ? "S" : "X search failed while the disk was full");
    if (!engine.doc_get("db", "pre-3")) report(fd, "X doc_get failed while the disk was full");
    // Space again: writes work, big ones too, and the log stays readable past the failed appends.
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 7;
    for (int i = 0; i < 10; ++i) {
      const std::string id = "post-" + std::to_string(i);
      Value doc{{"id", id}, {"body", "after full"}};
      if (i == 9) doc["blob"] = big;
      auto r = bounded([&] { return engine.doc_add("db", doc); });
      report(fd, r ? "A " + id : "X after the disk had room again: " + message_of(r.error()));
    }
    report(fd, "done");
    ::pause();
    return 0;
  });
  ASSERT_TRUE(child.started());
  child.read_for(kMaxTestWaitTime, [](const auto& lines) {
    return !lines.empty() && (lines.back() == "done" || lines.back()[0] == 'X');
  });
  child.kill9();
  std::vector<std::string> acked, problems, refused;
  int served = 0;
  for (const auto& l : child.lines()) {
    if (l[0] == 'A') acked.push_back(l.substr(2));
    if (l[0] == 'X') problems.push_back(l);
    if (l[0] == 'F') refused.push_back(l);
    if (l[0] == 'S') ++served;
  }
  EXPECT_THAT(problems, ::testing::IsEmpty());
  EXPECT_EQ(refused.size(), 4u) << ::testing::PrintToString(refused);
  EXPECT_EQ(served, 1);
  EXPECT_GE(acked.size(), 30u);
  open();
  EXPECT_TRUE(engine_->load_problems().empty()) << engine_->load_problems().front();
  for (const auto& id : acked) EXPECT_TRUE(body_of("db", id)) << id << " was acknowledged and is lost";
  for (const char* id : {"full-0", "full-1", "full-2", "full-b0", "full-b1"})
    EXPECT_EQ(body_of("db", id), std::nullopt) << id << " was refused and is there after a restart";
  EXPECT_EQ(num_docs("db"), static_cast<std::int64_t>(acked.size()));
  EXPECT_EQ(hits("db", "after"), 10);
  EXPECT_EQ(ok(engine_->doc_get("db", "post-9"))["doc"]["blob"].get<std::string>().size(),
            std::size_t{6} << 20);
}

// The disk fills while the log still has room and the index does not: the shards' commits (and
// whatever else makes Xapian write blocks) fail while writes go on being acknowledged from the log.
// They must all be there once the disk has room again, and after a restart.

// Where the next record goes in `db`'s newest log segment.
std::size_t log_end(const fs::path& db);

// In a child process: Xapian leaks a little on the failed writes, which a sanitized run would
// report at this process's exit.
TEST_F(IngestTest, AFullDiskUnderTheIndexLosesNothingAcknowledged) {
  // With fewer documents, a sanitized run's index already needs room while a write is applied and
  // refuses it there, never reaching the failing commits this test is about.
  const int base_docs = 3000;
  // The import committed before the disk fills, or still being committed when it does.
  for (const bool committed_first : {true, false}) {
    SCOPED_TRACE(committed_first ? "import committed first" : "import not committed yet");
    const std::string db = committed_first ? "first" : "pending";
    open();
    create(db, 1);
    close();
    Child child([&](int fd) {
      auto e = Engine::open(data_dir(), frequent_commits());
      if (!e) return 3;
      auto engine = std::move(*e);
      // An index much larger than the log's segment, so that a limit just past the log's end
      // leaves room to the log and none to the index.
      std::mt19937 rng(7);
      Value docs = Value::array();
      for (int i = 0; i < base_docs; ++i) {
        std::string body;
        for (int w = 0; w < 30; ++w) body += "w" + std::to_string(rng() % 100000) + " ";
        docs.push_back(Value{{"id", "base-" + std::to_string(i)}, {"body", body}});
      }
      auto imported = engine->doc_add_batch(db, docs);
      if (!imported || imported->failed != 0) return 4;
      if (committed_first) {
        engine.reset();  // the close commits
        e = Engine::open(data_dir(), frequent_commits());
        if (!e) return 5;
        engine = std::move(*e);
      }
      std::vector<std::string> acked;
      std::uint64_t commit_failures = 0;
      {
        FileSizeLimit full(log_end(data_dir() / db) + 64 * 1024);
        for (int i = 0; i < 100; ++i) {
          const std::string id = "n" + std::to_string(i);
          std::string words = "fresh" + std::to_string(i);
          for (int w = 0; w < 20; ++w) words += " x" + std::to_string(rng() % 1000000);
          auto r = engine->doc_add(db, Value{{"id", id}, {"body", words}});
          report(fd, (r ? "A " : "R ") + id);
          if (r) acked.push_back(id);
          if (i % 10 != 5) continue;
          // Still serving: searches go on, and may show only the last commit (a shard rebuilding
          // its writer, or one Xapian cannot read without writing, answers from there), never
          // more than was acknowledged; every acknowledged document is read back.
          auto s = engine->search(db, Value{{"match", "fresh*"}}, 0, 0);
          if (!s)
            report(fd, "X search while full: " + message_of(s.error()));
          else if ((*s)["total"] > acked.size())
            report(fd,
                   "X search while full: " + (*s)["total"].dump() + " of " + std::to_string(acked.size()));
          if (auto g = engine->doc_get(db, "base-1"); !g)
            report(fd, "X doc_get while full: " + message_of(g.error()));
          for (const auto& a : acked)
            if (auto g = engine->doc_get(db, a); !g)
              report(fd, "X doc_get while full: " + a + " " + message_of(g.error()));
        }
        for (const auto& st : engine->stats()) commit_failures += st.writes.commit_failures;
        full.lift();
      }
      if (commit_failures == 0) report(fd, "X the index had room: nothing was tried");
      // The disk has room again: the next commits succeed, and nothing acknowledged went missing.
      if (!engine->doc_add(db, Value{{"id", "after"}, {"body", "fresh"}})) return 6;
      report(fd, "A after");
      std::this_thread::sleep_for(100ms);
      for (int i = 0; i < 100; ++i) {
        const std::string id = "n" + std::to_string(i);
        auto got = engine->doc_get(db, id);
        report(fd, (got ? "P " : "M ") + id);
      }
      report(fd, "done");
      ::pause();
      return 0;
    });
    ASSERT_TRUE(child.started());
    child.read_for(kMaxTestWaitTime,
                   [](const auto& lines) { return !lines.empty() && lines.back() == "done"; });
    child.kill9();
    std::set<std::string> acked, refused, present;
    std::vector<std::string> problems;
    for (const auto& l : child.lines()) {
      const std::string id = l.substr(2);
      if (l[0] == 'A') acked.insert(id);
      if (l[0] == 'R') refused.insert(id);
      if (l[0] == 'P') present.insert(id);
      if (l[0] == 'X') problems.push_back(l.substr(2));
    }
    ASSERT_FALSE(child.lines().empty());
    ASSERT_EQ(child.lines().back(), "done");
    EXPECT_THAT(problems, ::testing::IsEmpty());
    ASSERT_GE(acked.size(), 5u);
    std::vector<std::string> lost;
    for (const auto& id : acked)
      if (id != "after" && !present.count(id)) lost.push_back(id);
    EXPECT_THAT(lost, ::testing::IsEmpty())
        << "acknowledged and not found once there was room, of " << acked.size();
    open();
    // Refused writes are not there: their refusal is in the log beside their record.
    EXPECT_EQ(num_docs(db) - base_docs, static_cast<std::int64_t>(acked.size()));
    lost.clear();
    for (const auto& id : acked)
      if (!body_of(db, id)) lost.push_back(id);
    EXPECT_THAT(lost, ::testing::IsEmpty()) << "acknowledged and lost after a restart, of " << acked.size();
    close();
  }
}

// The index has no room for long while the log has some, and searches run (so batches wait for
// commits that fail): every acknowledged document is read back all along, a warning
// says so (not one per retry), and after a kill -9 the database is served from its log although
// its replay cannot be committed either.
TEST_F(IngestTest, AcknowledgedWritesStayReadableWhileTheIndexCannotCommit) {
  for (const int shards : {1, 4}) {
    SCOPED_TRACE(std::to_string(shards) + " shards");
    const std::string db = "db" + std::to_string(shards);
    open();
    create(db, shards);
    close();
    std::uintmax_t limit = 0;
    Child child([&](int fd) {
      EngineOptions options;
      options.warn = [fd](const std::string& w) { report(fd, "W " + w.substr(0, 200)); };
      auto e = Engine::open(data_dir(), options);
      if (!e) return 3;
      auto engine = std::move(*e);
      std::mt19937 rng(5);
      Value docs = Value::array();
      for (int i = 0; i < 3000; ++i) {
        std::string body;
        for (int w = 0; w < 30; ++w) body += "w" + std::to_string(rng() % 100000) + " ";
        docs.push_back(Value{{"id", "base-" + std::to_string(i)}, {"body", body}});
      }
      if (!engine->doc_add_batch(db, docs)) return 4;
      engine.reset();
      e = Engine::open(data_dir(), options);
      if (!e) return 5;
      engine = std::move(*e);
      const std::uintmax_t at = log_end(data_dir() / db) + 96 * 1024;
      report(fd, "L " + std::to_string(at));
      FileSizeLimit full(at);
      std::vector<std::string> acked;
      for (int n = 0; n < 200; ++n) {
        Value batch = Value::array();
        for (int i = 0; i < 20; ++i)
          batch.push_back(
              Value{{"id", "n" + std::to_string(n) + "-" + std::to_string(i)}, {"body", "fresh"}});
        (void)engine->doc_get(db, "base-1");  // searches run: batches wait for their commits
        auto r = engine->doc_add_batch(db, batch);
        if (!r) break;
        for (const auto& item : r->items) {
          if (item.error) continue;
          acked.push_back(batch[item.index]["id"].get<std::string>());
          report(fd, "A " + acked.back());
        }
        if (r->failed != 0) break;
      }
      report(fd, "N " + std::to_string(acked.size()));
      // Commits are retried (and fail) meanwhile.
      auto failures = [&] {
        std::uint64_t f = 0;
        for (const auto& st : engine->stats()) f += st.writes.commit_failures;
        return f;
      };
      const std::uint64_t before = failures();
      if (!quon::testing::eventually([&] { return failures() >= before + 2; }))
        report(fd, "X commits were not retried");
      for (int pass = 0; pass < 3; ++pass) {
        std::size_t missing = 0;
        std::string first;
        for (const auto& id : acked) {
          auto g = engine->doc_get(db, id);
          if (!g && first.empty()) first = id + " " + message_of(g.error());
          missing += g ? 0 : 1;
        }
        if (missing > 0)
          report(fd, "X " + std::to_string(missing) + " acknowledged documents not found, " + first);
      }
      report(fd, "done");
      ::pause();
      return 0;
    });
    ASSERT_TRUE(child.started());
    child.read_for(kMaxTestWaitTime, [](const auto& lines) {
      return !lines.empty() && (lines.back() == "done" || lines.back()[0] == 'X');
    });
    child.kill9();
    std::vector<std::string> problems, warnings, acked_ids;
    std::size_t acked = 0;
    for (const auto& l : child.lines()) {
      if (l[0] == 'X') problems.push_back(l);
      if (l[0] == 'W') warnings.push_back(l);
      if (l[0] == 'A') acked_ids.push_back(l.substr(2));
      if (l[0] == 'N') acked = std::stoul(l.substr(2));
      if (l[0] == 'L') limit = std::stoull(l.substr(2));
    }
    ASSERT_FALSE(child.lines().empty());
    EXPECT_EQ(child.lines().back(), "done");
    EXPECT_THAT(problems, ::testing::IsEmpty());
    EXPECT_GE(acked, 40u);
    ASSERT_GE(warnings.size(), 1u) << "nothing said the index cannot commit";
    EXPECT_LE(warnings.size(), 2u) << ::testing::PrintToString(warnings);
    EXPECT_THAT(warnings[0], HasSubstr(db));

    // Restarted while the index is still full: the replay cannot be committed, and the database is
    // served from its log all the same.
    Child again([&](int fd) {
      FileSizeLimit full(limit);
      auto e = Engine::open(data_dir());
      if (!e) return 3;
      for (const auto& p : (*e)->load_problems()) report(fd, "X " + p);
      std::size_t missing = 0;
      for (const auto& id : acked_ids) missing += (*e)->doc_get(db, id) ? 0 : 1;
      report(fd, "M " + std::to_string(missing));
      report(fd, "done");
      ::pause();
      return 0;
    });
    again.read_for(kMaxTestWaitTime,
                   [](const auto& lines) { return !lines.empty() && lines.back() == "done"; });
    again.kill9();
    EXPECT_THAT(again.lines(), ::testing::ElementsAre("M 0", "done"));
    open();
    EXPECT_EQ(num_docs(db), static_cast<std::int64_t>(3000 + acked));
    close();
  }
}

// In a child, for database "db" of one shard: a committed base of kIndexBase documents, five
// acknowledged writes on top not committed yet (each reported "A ID"), the file-size limit at which
// the index runs out of room while the log still has some, and a batch of 1000 to add under it.
// Xapian flushes every 300 changes, so the batch makes it write inside its transaction.
constexpr int kIndexBase = 2000;
struct IndexAboutToFill {
  std::unique_ptr<Engine> engine;
  std::uintmax_t limit = 0;
  Value batch;
};
std::optional<IndexAboutToFill> index_about_to_fill(int fd, const fs::path& data, unsigned seed) {
  ::setenv("XAPIAN_FLUSH_THRESHOLD", "300", 1);
  auto e = Engine::open(data);
  if (!e) return std::nullopt;
  std::mt19937 rng(seed);
  Value docs = Value::array();
  for (int i = 0; i < kIndexBase; ++i) {
    std::string body;
    for (int w = 0; w < 30; ++w) body += "w" + std::to_string(rng() % 100000) + " ";
    docs.push_back(Value{{"id", "base-" + std::to_string(i)}, {"body", body}});
  }
  if (!(*e)->doc_add_batch("db", docs)) return std::nullopt;
  e->reset();  // the close commits
  e = Engine::open(data);
  if (!e) return std::nullopt;
  IndexAboutToFill out{std::move(*e), 0, Value::array()};
  for (int i = 0; i < 5; ++i) {
    const std::string id = "small-" + std::to_string(i);
    if (out.engine->doc_add("db", Value{{"id", id}, {"body", "small"}})) report(fd, "A " + id);
  }
  const std::uintmax_t index_file = largest_file(data / "db" / "xapian");
  out.limit = index_file * 3 / 4;
  if (log_end(data / "db") + (256u << 10) > out.limit) {
    report(fd, "X the index is too small for the limit: " + std::to_string(index_file));
    return std::nullopt;
  }
  for (int i = 0; i < 1000; ++i)
    out.batch.push_back(
        Value{{"id", "bulk-" + std::to_string(i)}, {"body", "bulk q" + std::to_string(rng() % 1000000)}});
  return out;
}

// Xapian flushes a writer's pending changes to its tables every XAPIAN_FLUSH_THRESHOLD changes,
// transactions or not; when that flush fails, its writer cancels every change not committed yet
// and throws. A write applied while the index is out of room must not take the acknowledged
// writes before it, or the rest of its own batch, with it.
TEST_F(IngestTest, AFailedFlushInsideABatchLosesNothingAcknowledged) {
  open();
  create("db", 1);
  close();
  Child child([&](int fd) {
    auto setup = index_about_to_fill(fd, data_dir(), 7);
    if (!setup) return 3;
    auto& [engine, limit, batch] = *setup;
    {
      FileSizeLimit full(limit);
      auto r = engine->doc_add_batch("db", batch);
      if (r) {
        for (const auto& item : r->items)
          if (!item.error) report(fd, "A " + item.id);
      }
      std::this_thread::sleep_for(50ms);
    }
    // Room again before the shard's next commit (200 ms after the last write), which goes through.
    std::this_thread::sleep_for(300ms);
    report(fd, "done");
    ::pause();
    return 0;
  });
  ASSERT_TRUE(child.started());
  child.read_for(kMaxTestWaitTime, [](const auto& lines) {
    return !lines.empty() && (lines.back() == "done" || lines.back()[0] == 'X');
  });
  child.kill9();
  std::vector<std::string> acked;
  for (const auto& l : child.lines()) {
    ASSERT_NE(l[0], 'X') << l;
    if (l[0] == 'A') acked.push_back(l.substr(2));
  }
  ASSERT_FALSE(child.lines().empty());
  ASSERT_EQ(child.lines().back(), "done");
  open();
  std::vector<std::string> lost;
  for (const auto& id : acked)
    if (!body_of("db", id)) lost.push_back(id);
  EXPECT_THAT(lost, ::testing::IsEmpty()) << "acknowledged and lost, of " << acked.size();
  EXPECT_GE(num_docs("db"), kIndexBase + static_cast<std::int64_t>(acked.size()));
}

// A write the index refused stays refused: a crash before the next commit replays the log, and the
// refusal is recorded there too.
TEST_F(IngestTest, ARefusedWriteStaysRefusedAfterACrash) {
  open();
  create("db", 1);
  close();
  Child child([&](int fd) {
    auto setup = index_about_to_fill(fd, data_dir(), 11);
    if (!setup) return 3;
    auto& [engine, limit, batch] = *setup;
    // Still out of room when the process dies: no commit after the refusal.
    FileSizeLimit full(limit);
    auto r = engine->doc_add_batch("db", batch);
    if (!r) {
      report(fd, "X the batch failed whole: " + message_of(r.error()));
      return 7;
    }
    for (const auto& item : r->items)
      report(fd, (item.error ? "R " : "A ") + batch[item.index]["id"].get<std::string>());
    report(fd, "full");
    ::pause();
    return 0;
  });
  ASSERT_TRUE(child.started());
  child.read_for(kMaxTestWaitTime, [](const auto& lines) {
    return !lines.empty() && (lines.back() == "full" || lines.back()[0] == 'X');
  });
  child.kill9();
  std::vector<std::string> acked, refused;
  for (const auto& l : child.lines()) {
    ASSERT_NE(l[0], 'X') << l;
    if (l[0] == 'A') acked.push_back(l.substr(2));
    if (l[0] == 'R') refused.push_back(l.substr(2));
  }
  ASSERT_EQ(child.lines().back(), "full");
  ASSERT_FALSE(refused.empty()) << "the index took the whole batch: nothing was refused";
  open();
  std::vector<std::string> lost, back;
  for (const auto& id : acked)
    if (!body_of("db", id)) lost.push_back(id);
  for (const auto& id : refused)
    if (body_of("db", id)) back.push_back(id);
  EXPECT_THAT(lost, ::testing::IsEmpty()) << "acknowledged and lost, of " << acked.size();
  EXPECT_THAT(back, ::testing::IsEmpty()) << "refused and there after the restart, of " << refused.size();
  EXPECT_EQ(num_docs("db"), kIndexBase + static_cast<std::int64_t>(acked.size()));
}

EngineOptions rare_commits();

// Restarted while the index has no room for what the log holds: replaying an acknowledged batch
// makes Xapian flush inside its transaction, which fails. The batch is not refused at the replay
// (it was acknowledged), the writes replayed before it are not dropped with it: every one is read
// back from the log, and all are there at the next open.
TEST_F(IngestTest, AReplayTheIndexCannotTakeKeepsEveryAcknowledgedWrite) {
  open();
  create("db", 1);
  close();
  std::uintmax_t limit = 0;
  Child child([&](int fd) {
    auto e = Engine::open(data_dir(), rare_commits());
    if (!e) return 3;
    std::mt19937 rng(13);
    Value docs = Value::array();
    for (int i = 0; i < kIndexBase; ++i) {
      std::string body;
      for (int w = 0; w < 30; ++w) body += "w" + std::to_string(rng() % 100000) + " ";
      docs.push_back(Value{{"id", "base-" + std::to_string(i)}, {"body", body}});
    }
    if (!(*e)->doc_add_batch("db", docs)) return 4;
    e->reset();  // the close commits
    e = Engine::open(data_dir(), rare_commits());
    if (!e) return 5;
    for (int i = 0; i < 5; ++i) {
      const std::string id = "small-" + std::to_string(i);
      if ((*e)->doc_add("db", Value{{"id", id}, {"body", "small"}})) report(fd, "A " + id);
    }
    Value batch = Value::array();
    for (int i = 0; i < 1000; ++i)
      batch.push_back(
          Value{{"id", "bulk-" + std::to_string(i)}, {"body", "bulk q" + std::to_string(rng() % 1000000)}});
    auto r = (*e)->doc_add_batch("db", batch);
    if (!r || r->failed != 0) return 6;
    for (const auto& item : r->items) report(fd, "A " + item.id);
    const std::uintmax_t at = largest_file(data_dir() / "db" / "xapian") * 3 / 4;
    if (log_end(data_dir() / "db") + (256u << 10) > at) {
      report(fd, "X the index is too small for the limit");
      return 7;
    }
    report(fd, "L " + std::to_string(at));
    report(fd, "acked");
    ::pause();
    return 0;
  });
  ASSERT_TRUE(child.started());
  child.read_for(kMaxTestWaitTime, [](const auto& lines) {
    return !lines.empty() && (lines.back() == "acked" || lines.back()[0] == 'X');
  });
  child.kill9();
  std::vector<std::string> acked;
  for (const auto& l : child.lines()) {
    ASSERT_NE(l[0], 'X') << l;
    if (l[0] == 'A') acked.push_back(l.substr(2));
    if (l[0] == 'L') limit = std::stoull(l.substr(2));
  }
  ASSERT_FALSE(child.lines().empty());
  ASSERT_EQ(child.lines().back(), "acked");

  Child again([&](int fd) {
    ::setenv("XAPIAN_FLUSH_THRESHOLD", "300", 1);
    FileSizeLimit full(limit);
    auto e = Engine::open(data_dir());
    if (!e) {
      report(fd, "X open: " + message_of(e.error()));
      return 3;
    }
    std::size_t missing = 0;
    for (const auto& id : acked) missing += (*e)->doc_get("db", id) ? 0 : 1;
    report(fd, "M " + std::to_string(missing));
    report(fd, "done");
    ::pause();
    return 0;
  });
  ASSERT_TRUE(again.started());
  again.read_for(kMaxTestWaitTime,
                 [](const auto& lines) { return !lines.empty() && lines.back() == "done"; });
  again.kill9();
  EXPECT_THAT(again.lines(), ::testing::ElementsAre("M 0", "done"));
  open();
  std::vector<std::string> lost;
  for (const auto& id : acked)
    if (!body_of("db", id)) lost.push_back(id);
  EXPECT_THAT(lost, ::testing::IsEmpty()) << "acknowledged and lost, of " << acked.size();
  EXPECT_EQ(num_docs("db"), kIndexBase + static_cast<std::int64_t>(acked.size()));
}

// ---------------------------------------------------------------------------------------------
// A damaged log. Segments start with a 32-byte header "QWSG" naming their database's id; records
// are "QWAL", a u32 payload length, 24 more header bytes, the payload and a u32 checksum; the rest
// of a segment is zeros.

// Commits as rarely as the engine allows, so that the log holds what was written.
EngineOptions rare_commits() {
  EngineOptions o;
  o.commit_idle = std::chrono::hours(1);
  o.commit_interval = std::chrono::hours(1);
  o.commit_docs = 1000000;
  o.ack_after_commit = 1000000;
  return o;
}

struct LogRecord {
  std::size_t offset = 0;
  std::size_t size = 0;
};

// The newest segment of `db`'s log and the records in it.
std::pair<fs::path, std::vector<LogRecord>> newest_segment(const fs::path& db) {
  std::vector<fs::path> segments;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(db / "wal", ec))
    if (e.path().extension() == ".wal") segments.push_back(e.path());
  if (segments.empty()) return {};
  std::sort(segments.begin(), segments.end());
  std::ifstream in(segments.back(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<LogRecord> records;
  // After the segment's 32-byte header "QWSG" with the database's id.
  for (std::size_t at = bytes.compare(0, 4, "QWSG") == 0 ? 32 : 0;
       at + 32 <= bytes.size() && bytes.compare(at, 4, "QWAL") == 0;) {
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(bytes[at + 4 + i]);
    records.push_back({at, 32 + std::size_t{length}});
    at += 32 + std::size_t{length};
  }
  return {segments.back(), records};
}

std::size_t log_end(const fs::path& db) {
  const auto records = newest_segment(db).second;
  return records.empty() ? 0 : records.back().offset + records.back().size;
}

void overwrite(const fs::path& file, std::size_t offset, const std::string& bytes) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {(std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()};
}

TEST_F(IngestTest, ATornLogTailIsCutAndDamageInsideStopsTheDatabase) {
  open();
  create("torn", 2);
  create("damaged", 2);
  close();
  constexpr int kDocs = 12;
  {
    Child child([&](int fd) {
      auto e = Engine::open(data_dir(), rare_commits());
      if (!e) return 3;
      for (int i = 0; i < kDocs; ++i)
        for (const char* db : {"torn", "damaged"})
          if (!(*e)->doc_add(db, Value{{"id", "d" + std::to_string(i)}, {"body", "logged"}})) return 4;
      report(fd, "done");
      ::pause();
      return 0;
    });
    child.read_for(kMaxTestWaitTime, [](const auto& lines) { return !lines.empty(); });
    ASSERT_EQ(child.lines(), std::vector<std::string>{"done"});
  }
  // The last record's end never reached the disk: zeros where its checksum is.
  const auto [torn_file, torn_records] = newest_segment(data_dir() / "torn");
  ASSERT_GE(torn_records.size(), 2u) << torn_file;
  const LogRecord last = torn_records.back();
  overwrite(torn_file, last.offset + last.size - 6, std::string(6, '\0'));
  // A flipped byte inside a record that has intact ones after it.
  const auto [damaged_file, damaged_records] = newest_segment(data_dir() / "damaged");
  ASSERT_GE(damaged_records.size(), 3u) << damaged_file;
  const LogRecord middle = damaged_records[1];
  std::string flipped = contents(damaged_file).substr(middle.offset + middle.size - 8, 1);
  flipped[0] = static_cast<char>(flipped[0] ^ 0x20);
  overwrite(damaged_file, middle.offset + middle.size - 8, flipped);
  const std::string damaged_bytes = contents(damaged_file);

  // Writes after the cut are logged after it, and replayed after another kill.
  {
    Child child([&](int fd) {
      auto e = Engine::open(data_dir(), rare_commits());
      if (!e) return 3;
      auto r = (*e)->doc_add("torn", Value{{"id", "after-cut"}, {"body", "logged"}});
      report(fd, r ? "added" : "E " + r.error().message);
      ::pause();
      return 0;
    });
    child.read_for(kMaxTestWaitTime, [](const auto& lines) { return !lines.empty(); });
    ASSERT_EQ(child.lines(), std::vector<std::string>{"added"});
  }
  open();
  const auto n = num_docs("torn");
  EXPECT_TRUE(n == kDocs + 1 || n == kDocs) << n;
  for (int i = 0; i < kDocs - 1; ++i) EXPECT_TRUE(body_of("torn", "d" + std::to_string(i))) << i;
  EXPECT_EQ(body_of("torn", "after-cut"), "logged");
  // The damaged one is not opened: it is named with the file and kept as it was.
  EXPECT_FALSE(engine_->db_exists("damaged"));
  ASSERT_EQ(engine_->load_problems().size(), 1u);
  EXPECT_THAT(engine_->load_problems()[0], HasSubstr("damaged"));
  EXPECT_THAT(engine_->load_problems()[0], HasSubstr(damaged_file.filename().string()));
  close();
  EXPECT_EQ(contents(damaged_file), damaged_bytes);
}

// Files of one database put into another, or a layout that does not match the shards on disk, are
// refused like damage (the file named, the files kept, the other databases served); a database
// made before ids gets one.
TEST_F(IngestTest, ADatabaseRefusesFilesThatAreNotItsOwn) {
  open();
  for (const char* db : {"mine", "other", "four", "legacy"}) create(db, std::string(db) == "four" ? 4 : 2);
  close();
  {
    Child child([&](int fd) {
      auto e = Engine::open(data_dir(), rare_commits());
      if (!e) return 3;
      for (int i = 0; i < 20; ++i)
        for (const char* db : {"mine", "other", "four", "legacy"})
          if (!(*e)->doc_add(db, Value{{"id", "d" + std::to_string(i)}, {"body", db}})) return 4;
      report(fd, "done");
      ::pause();
      return 0;
    });
    child.read_for(kMaxTestWaitTime, [](const auto& lines) { return !lines.empty(); });
    ASSERT_EQ(child.lines(), std::vector<std::string>{"done"});
  }
  // Another database's newest segment under this one's name.
  const fs::path mine = newest_segment(data_dir() / "mine").first;
  const fs::path theirs = newest_segment(data_dir() / "other").first;
  ASSERT_FALSE(mine.empty());
  ASSERT_FALSE(theirs.empty());
  const std::string foreign = contents(theirs);
  std::ofstream(mine, std::ios::binary | std::ios::trunc) << foreign;
  // Four shards said to be two.
  const fs::path layout = data_dir() / "four" / "layout.json";
  Value four = Value::parse(contents(layout));
  ASSERT_EQ(four["shards"], 4);
  ASSERT_TRUE(four["id"].is_string());
  four["shards"] = 2;
  std::ofstream(layout, std::ios::trunc) << four.dump();
  // A layout and a log as databases had them before ids: no id, segments without a header.
  const fs::path old_layout = data_dir() / "legacy" / "layout.json";
  std::ofstream(old_layout, std::ios::trunc) << R"({"shards": 2})";
  for (const auto& e : fs::directory_iterator(data_dir() / "legacy" / "wal")) {
    const std::string bytes = contents(e.path());
    ASSERT_EQ(bytes.substr(0, 4), "QWSG");
    std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << bytes.substr(32);
  }

  open();
  EXPECT_FALSE(engine_->db_exists("mine"));
  EXPECT_FALSE(engine_->db_exists("four"));
  auto problems = engine_->load_problems();
  std::sort(problems.begin(), problems.end());
  ASSERT_EQ(problems.size(), 2u) << ::testing::PrintToString(problems);
  EXPECT_THAT(problems[0], HasSubstr("four"));
  EXPECT_THAT(problems[0], HasSubstr("layout.json"));
  EXPECT_THAT(problems[0], HasSubstr("is a shard directory beyond them"));
  EXPECT_THAT(problems[1], HasSubstr(mine.string()));
  EXPECT_THAT(problems[1], HasSubstr("another database"));
  EXPECT_THAT(problems[1], HasSubstr("byte 0"));
  EXPECT_EQ(num_docs("other"), 20);
  EXPECT_EQ(num_docs("legacy"), 20);
  EXPECT_TRUE(Value::parse(contents(old_layout))["id"].is_string());
  close();
  EXPECT_EQ(contents(mine), foreign);
  open();
  EXPECT_EQ(num_docs("legacy"), 20);
}

// A database of a later storage format is refused with both versions and its layout named, and
// its files kept; one whose layout names no format (made by earlier builds) opens as format 1.
TEST_F(IngestTest, ALaterStorageFormatIsRefusedAndAnUnnamedOneOpens) {
  open();
  create("later", 2);
  create("earlier", 2);
  ASSERT_TRUE(engine_->doc_add("earlier", Value{{"id", "e1"}, {"body", "kept"}}));
  close();
  const fs::path later = data_dir() / "later" / "layout.json";
  Value layout = Value::parse(contents(later));
  ASSERT_EQ(layout["format"], 1);
  layout["format"] = 2;
  const std::string text = layout.dump();
  std::ofstream(later, std::ios::trunc) << text;
  const fs::path earlier = data_dir() / "earlier" / "layout.json";
  Value old = Value::parse(contents(earlier));
  old.erase("format");
  std::ofstream(earlier, std::ios::trunc) << old.dump();

  open();
  EXPECT_FALSE(engine_->db_exists("later"));
  const auto problems = engine_->load_problems();
  ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
  EXPECT_THAT(problems[0], HasSubstr(later.string()));
  EXPECT_THAT(problems[0], HasSubstr("storage format 2, this build reads format 1"));
  EXPECT_EQ(contents(later), text);
  EXPECT_EQ(num_docs("earlier"), 1);
}

// The shard of `id` in a database of `shards` shards: FNV-1a of the id, modulo the count.
std::size_t shard_of(const std::string& id, std::size_t shards) {
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : id) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return shards == 1 ? 0 : static_cast<std::size_t>(h % shards);
}

// `n` ids that all belong to shard `shard` of `shards`.
std::vector<std::string> ids_in_shard(std::size_t shard, std::size_t shards, int n) {
  std::vector<std::string> out;
  for (int i = 0; static_cast<int>(out.size()) < n; ++i)
    if (const std::string id = "s" + std::to_string(i); shard_of(id, shards) == shard) out.push_back(id);
  return out;
}

// One shard committed far ahead of the other, then the log lost: the writes acknowledged after
// that are found after a crash.
TEST_F(IngestTest, WritesAfterALostLogSurviveACrash) {
  open();
  create("db", 2);
  for (const auto& id : ids_in_shard(0, 2, 300))
    ok(engine_->doc_add("db", Value{{"id", id}, {"body", "old"}}));
  close();
  fs::remove_all(data_dir() / "db" / "wal");
  Child child([&](int fd) {
    auto e = Engine::open(data_dir(), rare_commits());
    if (!e) return 3;
    for (int i = 0; i < 50; ++i) {
      const std::string id = "new-" + std::to_string(i);
      if ((*e)->doc_add("db", Value{{"id", id}, {"body", "new"}})) report(fd, "A " + id);
    }
    report(fd, "done");
    ::pause();
    return 0;
  });
  child.read_for(kMaxTestWaitTime,
                 [](const auto& lines) { return !lines.empty() && lines.back() == "done"; });
  child.kill9();
  std::vector<std::string> acked, lost;
  for (const auto& l : child.lines())
    if (l[0] == 'A') acked.push_back(l.substr(2));
  ASSERT_EQ(acked.size(), 50u);
  open();
  for (const auto& id : acked)
    if (!body_of("db", id)) lost.push_back(id);
  EXPECT_THAT(lost, ::testing::IsEmpty()) << "acknowledged and lost, of " << acked.size();
  EXPECT_EQ(num_docs("db"), 350);
}

// ---------------------------------------------------------------------------------------------
// Shards.

std::uintmax_t wal_bytes(const fs::path& db) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(db / "wal", ec)) total += e.file_size(ec);
  return total;
}

// Writes that touch some shards only: the others have nothing to commit, and the log is released
// all the same, while the database runs and at its stop, so a restart replays nothing.
TEST_F(IngestTest, TheLogIsReleasedWhenWritesTouchSomeShards) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
  };
  const Case cases[] = {{"one id upserted", std::vector<std::string>(300, "one")},
                        {"ids of one shard", ids_in_shard(0, 4, 300)}};
  const std::string body(10000, 'b');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    create("db", 4, blob_schema());
    for (const auto& id : c.ids) ok(engine_->doc_add("db", Value{{"id", id}, {"body", "x"}, {"blob", body}}));
    EXPECT_GT(wal_bytes(data_dir() / "db"), std::uintmax_t{300} * 10000);
    EXPECT_TRUE(quon::testing::eventually([&] { return wal_bytes(data_dir() / "db") < 10000; }))
        << wal_bytes(data_dir() / "db") << " bytes of log left while every write is committed";
    ok(engine_->doc_add("db", Value{{"id", c.ids[0]}, {"body", "x"}, {"blob", body}}));
    close();
    EXPECT_LT(wal_bytes(data_dir() / "db"), 10000u) << "the log is kept after the stop";
    open();
    EXPECT_THAT(engine_->load_notes(), ::testing::IsEmpty());
    ok(engine_->db_delete("db"));
  }
}

TEST_F(IngestTest, ShardCountsAreCheckedAndKept) {
  open();
  struct Case {
    std::optional<int> shards;
    bool valid;
  };
  const Case cases[] = {{1, true},  {3, true},   {8, true},           {0, false},
                        {9, false}, {-1, false}, {std::nullopt, true}};
  int n = 0;
  std::map<std::string, int> expected;
  for (const auto& c : cases) {
    const std::string name = "s" + std::to_string(n++);
    SCOPED_TRACE(name + " shards " + (c.shards ? std::to_string(*c.shards) : "default"));
    auto r = engine_->db_create(name, default_schema(), c.shards);
    if (!c.valid) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, Errc::invalid_argument);
      EXPECT_THAT(r.error().message, HasSubstr("shards"));
      EXPECT_FALSE(engine_->db_exists(name));
      continue;
    }
    ASSERT_TRUE(r) << message_of(r.error());
    expected[name] =
        c.shards.value_or(static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u)));
    EXPECT_EQ(ok(engine_->db_info(name))["shards"], expected[name]);
  }
  open();
  for (const auto& [name, shards] : expected) EXPECT_EQ(ok(engine_->db_info(name))["shards"], shards) << name;
}

// Databases open side by side: one that cannot be opened yet (here its schema file is a pipe
// nobody writes) delays none of the others, answers "being opened" meanwhile, and is served once
// it opens.
TEST_F(IngestTest, ADatabaseSlowToOpenDelaysNoOther) {
  open();
  create("good", 2);
  create("stuck", 2);
  ok(engine_->doc_add("good", Value{{"id", "g"}, {"body", "served"}}));
  ok(engine_->doc_add("stuck", Value{{"id", "s"}, {"body", "late"}}));
  close();
  const fs::path schema_file = data_dir() / "stuck" / "schema.json";
  const std::string schema = contents(schema_file);
  fs::remove(schema_file);
  ASSERT_EQ(::mkfifo(schema_file.c_str(), 0600), 0);
  auto unblock = [&] {
    std::ofstream(schema_file) << schema;  // opens once the reader has
  };
  std::mutex warned_mutex;
  std::vector<std::string> warned;
  EngineOptions options;
  options.open_wait = 100ms;
  options.warn = [&](const std::string& w) {
    std::lock_guard lk(warned_mutex);
    warned.push_back(w);
  };
  auto opening = std::async(std::launch::async, [&] { return Engine::open(data_dir(), options); });
  if (opening.wait_for(kMaxTestWaitTime / 4) != std::future_status::ready) {
    unblock();
    FAIL() << "the engine waited for the database that cannot open";
  }
  auto e = opening.get();
  ASSERT_TRUE(e) << message_of(e.error());
  engine_ = std::move(*e);
  EXPECT_EQ(body_of("good", "g"), "served");
  ok(engine_->doc_add("good", Value{{"id", "g2"}, {"body", "served"}}));
  auto r = engine_->doc_get("stuck", "s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Errc::closed);
  EXPECT_THAT(r.error().message, HasSubstr("being opened"));
  EXPECT_EQ(engine_->db_create("stuck", default_schema(), 1).error().kind, Errc::already_exists);
  ASSERT_EQ(engine_->load_problems().size(), 1u);
  EXPECT_THAT(engine_->load_problems()[0], HasSubstr("stuck"));
  unblock();
  EXPECT_TRUE(quon::testing::eventually([&] { return engine_->db_exists("stuck"); }));
  EXPECT_EQ(body_of("stuck", "s"), "late");
  // The warning follows the database being served.
  EXPECT_TRUE(quon::testing::eventually([&] {
    std::lock_guard lk(warned_mutex);
    return !warned.empty();
  }));
  std::lock_guard lk(warned_mutex);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0], HasSubstr("\"stuck\" opened after"));
}

// A database made before shards existed (its index in `xapian/`) opens as one shard.
TEST_F(IngestTest, AnUnshardedDatabaseOpensAsOneShard) {
  open();
  create("model", 1);
  close();
  const fs::path legacy = data_dir() / "legacy";
  fs::create_directories(legacy);
  fs::copy_file(data_dir() / "model" / "schema.json", legacy / "schema.json");
  { Xapian::WritableDatabase(legacy / "xapian", Xapian::DB_CREATE).commit(); }
  open();
  ASSERT_TRUE(engine_->load_problems().empty()) << engine_->load_problems().front();
  EXPECT_EQ(ok(engine_->db_info("legacy"))["shards"], 1);
  ok(engine_->doc_add("legacy", Value{{"id", "x"}, {"body", "old layout"}}));
  open();
  EXPECT_EQ(body_of("legacy", "x"), "old layout");
  EXPECT_EQ(ok(engine_->db_info("legacy"))["shards"], 1);
}

TEST_F(IngestTest, UpsertsAndDeletesAcrossShards) {
  open();
  create("db", 4);
  constexpr int kIds = 64;
  auto id = [](int i) { return "u" + std::to_string(i); };
  for (int i = 0; i < kIds; ++i)
    EXPECT_EQ(ok(engine_->doc_add("db", Value{{"id", id(i)}, {"body", "first"}}))["replaced"], false);
  // Again one by one, then as a batch that also names one id twice (the later one wins).
  for (int i = 0; i < kIds; i += 2)
    EXPECT_EQ(ok(engine_->doc_add("db", Value{{"id", id(i)}, {"body", "second"}}))["replaced"], true);
  Value batch = Value::array();
  for (int i = 1; i < kIds; i += 2) batch.push_back(Value{{"id", id(i)}, {"body", "third"}});
  batch.push_back(Value{{"id", id(1)}, {"body", "fourth"}});
  const BatchResult br = ok(engine_->doc_add_batch("db", batch));
  EXPECT_EQ(br.added, kIds / 2 + 1);
  for (const auto& item : br.items) EXPECT_TRUE(item.replaced) << item.id;

  auto check_contents = [&](const std::set<int>& deleted) {
    const std::int64_t live = kIds - static_cast<std::int64_t>(deleted.size());
    EXPECT_EQ(num_docs("db"), live);
    EXPECT_EQ(search("db", "")["total"], live);
    EXPECT_EQ(hits("db", "first"), 0) << "a replaced document is still indexed";
    std::int64_t second = 0, third = 0;
    for (int i = 0; i < kIds; ++i) {
      SCOPED_TRACE(id(i));
      const auto body = body_of("db", id(i));
      if (deleted.count(i)) {
        EXPECT_EQ(body, std::nullopt);
        EXPECT_EQ(hits("db", "id:" + id(i)), 0);
        continue;
      }
      const std::string want = i == 1 ? "fourth" : i % 2 == 0 ? "second" : "third";
      EXPECT_EQ(body, want);
      EXPECT_EQ(hits("db", "id:" + id(i)), 1);
      if (want == "second") ++second;
      if (want == "third") ++third;
    }
    EXPECT_EQ(hits("db", "second"), second);
    EXPECT_EQ(hits("db", "third"), third);
    EXPECT_EQ(hits("db", "fourth"), deleted.count(1) ? 0 : 1);
    // doc_scan merges the shards in id order, whatever the page size.
    std::vector<std::string> want;
    for (int i = 0; i < kIds; ++i)
      if (!deleted.count(i)) want.push_back(id(i));
    std::sort(want.begin(), want.end());
    for (std::int64_t page : {1, 5, 7, 1000}) EXPECT_EQ(scan_ids("db", page), want) << "page " << page;
    // Starting after an id that is gone, or between ids.
    const Value from = ok(engine_->doc_scan("db", "u1", 3));
    ASSERT_EQ(from["docs"].size(), 3u);
    EXPECT_GT(from["docs"][0]["id"].get<std::string>(), "u1");
  };
  check_contents({});

  std::set<int> deleted;
  std::vector<std::string> ids;
  for (int i = 0; i < kIds; i += 3) {
    ids.push_back(id(i));
    deleted.insert(i);
  }
  Value r = ok(engine_->doc_delete("db", ids));
  EXPECT_EQ(r["deleted"], static_cast<int>(ids.size()));
  EXPECT_EQ(r["missing"], Value::array());
  // Gone ones and never-seen ones are reported in the order given.
  r = ok(engine_->doc_delete("db", {"nope", id(0), id(1), "u3"}));
  deleted.insert(1);
  EXPECT_EQ(r["deleted"], 1);
  EXPECT_EQ(r["missing"], Value::parse(R"(["nope","u0","u3"])"));
  check_contents(deleted);
  open();
  check_contents(deleted);
  // A re-added id after a delete and a restart is there once.
  ok(engine_->doc_add("db", Value{{"id", id(0)}, {"body", "second"}}));
  deleted.erase(0);
  check_contents(deleted);
}

// ---------------------------------------------------------------------------------------------
// Sharded search gives what one shard gives: the shards are searched as one database, so the
// statistics, and with them the scores, are the same.

std::vector<Value> corpus_documents() {
  std::vector<Value> docs;
  for (const char* file : {"jargon.jsonl", "devil.jsonl"}) {
    std::ifstream in(fs::path(QUON_CORPUS_DIR) / file);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) docs.push_back(Value::parse(line));
  }
  return docs;
}

std::vector<std::string> corpus_queries() {
  std::vector<std::string> queries;
  std::ifstream in(fs::path(QUON_CORPUS_DIR) / "queries.txt");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) queries.push_back(line);
  return queries;
}

bool same_score(double a, double b) {
  return std::fabs(a - b) <= 1e-9 * std::max({1.0, std::fabs(a), std::fabs(b)});
}

// Two pages agree when their scores agree position by position and each group of equal scores
// holds the same ids. A group at the end of a full page may continue past it, and one at the start
// of a page after an offset may have begun before it: of those, only the scores are compared.
std::string compare_pages(const Value& one, const Value& many) {
  const auto& a = one["hits"];
  const auto& b = many["hits"];
  if (a.size() != b.size()) return "hit counts differ";
  const bool full = a.size() == one["limit"].get<std::size_t>();
  for (std::size_t i = 0; i < a.size();) {
    const double score = a[i]["score"].get<double>();
    std::multiset<std::string> ids_a, ids_b;
    std::size_t end = i;
    for (; end < a.size() && same_score(a[end]["score"].get<double>(), score); ++end) {
      if (!same_score(b[end]["score"].get<double>(), score)) return "scores differ at " + std::to_string(end);
      ids_a.insert(a[end]["id"].get<std::string>());
      ids_b.insert(b[end]["id"].get<std::string>());
    }
    const bool cut = (end == a.size() && full) || (i == 0 && one["offset"].get<int>() > 0);
    if (!cut && ids_a != ids_b) return "different ids scored " + std::to_string(score);
    i = end;
  }
  if (one["total_exact"] != many["total_exact"]) return "total_exact differs";
  if (one["total_exact"] == true && one["total"] != many["total"]) return "totals differ";
  return "";
}

TEST_F(IngestTest, ShardedSearchRanksAsOneShard) {
  auto docs = corpus_documents();
  const auto queries = corpus_queries();
  ASSERT_GE(docs.size(), 2000u) << QUON_CORPUS_DIR;
  ASSERT_EQ(queries.size(), 200u) << QUON_CORPUS_DIR;
  if (kSanitized) docs.resize(1200);
  boost::asio::thread_pool helpers(4);
  EngineOptions options;
  options.prepare_executor = helpers.get_executor();
  open(options);
  create("one", 1);
  create("many", 5);
  Value all = Value::array();
  for (const auto& d : docs) all.push_back(d);
  for (const char* db : {"one", "many"}) {
    const BatchResult r = ok(engine_->doc_add_batch(db, all));
    EXPECT_EQ(r.failed, 0) << db;
  }
  int with_hits = 0;
  for (const auto& q : queries) {
    SCOPED_TRACE("query \"" + q + "\"");
    for (auto [limit, offset] : {std::pair<int, int>{20, 0}, {5, 3}}) {
      const Value one = search("one", q, limit, offset);
      const Value many = search("many", q, limit, offset);
      EXPECT_EQ(compare_pages(one, many), "") << one.dump() << "\n" << many.dump();
      if (offset == 0 && !one["hits"].empty()) ++with_hits;
    }
  }
  // The queries come from a larger corpus; enough of them must match this one to mean something.
  EXPECT_GT(with_hits, kSanitized ? 40 : 60);
  close();  // before the helpers go
}

// Wildcards too: their words are those of the whole database, weighted by its statistics,
// whatever the shard count.
TEST_F(IngestTest, WildcardsRankAsOneShard) {
  open();
  const std::vector<int> shard_counts = {1, 2, 8};
  for (int n : shard_counts) create("s" + std::to_string(n), n);
  const std::vector<std::string> six = {"apple apple apple",  "apply",        "apple",
                                        "apricot and apples", "banana bread", "an apex"};
  Value docs = Value::array();
  for (std::size_t i = 0; i < six.size(); ++i)
    docs.push_back(Value{{"id", "d" + std::to_string(i + 1)}, {"body", six[i]}});
  for (int n : shard_counts) ASSERT_EQ(ok(engine_->doc_add_batch("s" + std::to_string(n), docs)).failed, 0);
  auto ranked = [&](const std::string& db, const std::string& match) {
    std::vector<std::pair<std::string, double>> out;
    const Value r = search(db, match, 20);
    for (const auto& h : r["hits"]) out.emplace_back(h["id"].get<std::string>(), h["score"].get<double>());
    return out;
  };
  for (const std::string q : {"ap*", "appl* OR apr*", "apple ap*", "+ap* -apple"}) {
    SCOPED_TRACE(q);
    const auto one = ranked("s1", q);
    ASSERT_FALSE(one.empty());
    for (int n : {2, 8}) {
      const auto many = ranked("s" + std::to_string(n), q);
      ASSERT_EQ(many.size(), one.size()) << n << " shards";
      for (std::size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(many[i].first, one[i].first) << n << " shards, hit " << i;
        EXPECT_TRUE(same_score(many[i].second, one[i].second)) << n << " shards, hit " << i;
      }
    }
  }

  // Random words of a small alphabet, so that short prefixes match many of them.
  create("r1", 1);
  create("r8", 8);
  std::mt19937 rng(20);
  auto word = [&] {
    std::string w;
    for (std::size_t n = 2 + rng() % 5; w.size() < n;) w += "abcde"[rng() % 5];
    return w;
  };
  std::vector<std::string> vocabulary(300);
  for (auto& w : vocabulary) w = word();
  Value random = Value::array();
  for (int i = 0; i < 400; ++i) {
    std::string body;
    for (std::size_t k = 1 + rng() % 12; k > 0; --k) body += vocabulary[rng() % vocabulary.size()] + " ";
    random.push_back(Value{{"id", "r" + std::to_string(i)}, {"body", body}});
  }
  for (const char* db : {"r1", "r8"}) ASSERT_EQ(ok(engine_->doc_add_batch(db, random)).failed, 0);
  for (int i = 0; i < 40; ++i) {
    const std::string q = word().substr(0, 1 + rng() % 2) + "* " + vocabulary[rng() % vocabulary.size()] +
                          " " + word().substr(0, 1) + "*";
    SCOPED_TRACE("query \"" + q + "\"");
    const Value one = search("r1", q, 20, 0);
    const Value many = search("r8", q, 20, 0);
    EXPECT_EQ(compare_pages(one, many), "") << one.dump() << "\n" << many.dump();
  }
}

// ---------------------------------------------------------------------------------------------
// Compaction while the database is in use.

TEST_F(IngestTest, CompactionWhileSearchesAndWritesRun) {
  open();
  create("db", 3);
  const int base = kSanitized ? 800 : 2000;
  Value batch = Value::array();
  for (int i = 0; i < base; ++i)
    batch.push_back(
        Value{{"id", "base-" + std::to_string(i)}, {"body", "stable words " + std::to_string(i % 7)}});
  ASSERT_EQ(ok(engine_->doc_add_batch("db", batch)).failed, 0);
  std::vector<std::string> gone;
  for (int i = 0; i < base; i += 4) gone.push_back("base-" + std::to_string(i));
  ASSERT_EQ(ok(engine_->doc_delete("db", gone))["deleted"], static_cast<int>(gone.size()));
  const int live = base - static_cast<int>(gone.size());

  // Quiet first: the answer's members.
  const Value quiet = ok(engine_->db_compact("db"));
  EXPECT_EQ(quiet["name"], "db");
  EXPECT_EQ(quiet["compacted"], true);
  ASSERT_TRUE(quiet["disk_bytes_before"].is_number_unsigned()) << quiet.dump();
  ASSERT_TRUE(quiet["disk_bytes_after"].is_number_unsigned()) << quiet.dump();
  // (Small shards need not shrink: the compacted copy's blocks are larger than the live ones.)
  EXPECT_EQ(quiet["disk_bytes_after"], ok(engine_->db_info("db"))["disk_bytes"]);
  EXPECT_EQ(hits("db", "stable"), live);

  std::atomic<bool> stop{false};
  std::atomic<int> acked_count{0};
  std::vector<std::future<std::vector<std::string>>> writers;
  for (int t = 0; t < 2; ++t) {
    writers.push_back(std::async(std::launch::async, [&, t] {
      std::vector<std::string> acked;
      for (int i = 0; !stop; ++i) {
        const std::string id = "w" + std::to_string(t) + "-" + std::to_string(i);
        auto r = engine_->doc_add("db", Value{{"id", id}, {"body", "fresh words"}});
        if (!r) {
          ADD_FAILURE() << "write during compaction: " << message_of(r.error());
          break;
        }
        acked.push_back(id);
        acked_count.fetch_add(1);
      }
      return acked;
    }));
  }
  std::vector<std::future<std::string>> searchers;
  for (int t = 0; t < 3; ++t) {
    searchers.push_back(std::async(std::launch::async, [&] {
      std::string failures;
      while (!stop && failures.empty()) {
        const int before = acked_count.load();
        auto stable = engine_->search("db", Value{{"match", "stable"}}, 5, 0);
        auto fresh = engine_->search_json("db", Value{{"match", "fresh"}}, 0, 0);
        auto got = engine_->doc_get("db", "base-1");
        if (!stable || !fresh || !got) {
          failures = !stable  ? message_of(stable.error())
                     : !fresh ? message_of(fresh.error())
                              : message_of(got.error());
        } else if ((*stable)["total"] != live || (*stable)["hits"].size() != 5u) {
          failures = "stable: " + stable->dump();
        } else {
          const auto total = Value::parse(*fresh)["total"].get<int>();
          if (total < before)
            failures = "fresh: " + std::to_string(total) + " < acknowledged " + std::to_string(before);
        }
      }
      return failures;
    }));
  }
  for (int i = 0; i < 3; ++i) {
    auto r = engine_->db_compact("db");
    EXPECT_TRUE(r) << message_of(r.error());
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  std::vector<std::string> acked;
  for (auto& w : writers) {
    ASSERT_EQ(w.wait_for(kMaxTestWaitTime), std::future_status::ready);
    for (auto& id : w.get()) acked.push_back(id);
  }
  for (auto& s : searchers) {
    ASSERT_EQ(s.wait_for(kMaxTestWaitTime), std::future_status::ready);
    EXPECT_EQ(s.get(), "");
  }
  ASSERT_FALSE(acked.empty());
  auto check = [&] {
    EXPECT_EQ(num_docs("db"), live + static_cast<std::int64_t>(acked.size()));
    EXPECT_EQ(hits("db", "fresh"), static_cast<std::int64_t>(acked.size()));
    EXPECT_EQ(hits("db", "stable"), live);
    for (const auto& id : acked) EXPECT_EQ(body_of("db", id), "fresh words") << id;
    for (const auto& id : gone) EXPECT_EQ(body_of("db", id), std::nullopt) << id;
  };
  check();
  open();
  check();
  // Compacted again after the restart, still the same.
  ok(engine_->db_compact("db"));
  check();
  EXPECT_EQ(engine_->db_compact("nope").error().kind, Errc::not_found);
}

// ---------------------------------------------------------------------------------------------
// Read your writes: an acknowledged write is visible to the next search, in this thread and in
// any other that starts after the acknowledgment.

TEST_F(IngestTest, SearchesSeeEachAcknowledgedWrite) {
  open();
  create("db", 4);
  const int rounds = kSanitized ? 60 : 200;
  std::atomic<int> published{0};  // "x-0".."x-(n-1)" are acknowledged
  std::atomic<bool> stop{false};
  auto publisher = std::async(std::launch::async, [&] {
    std::string failures;
    for (int i = 0; i < rounds && failures.empty(); ++i) {
      auto r = engine_->doc_add("db", Value{{"id", "x-" + std::to_string(i)}, {"body", "published"}});
      if (!r) failures = message_of(r.error());
      published.store(i + 1);
    }
    return failures;
  });
  auto observer = std::async(std::launch::async, [&] {
    std::string failures;
    while (!stop && failures.empty()) {
      const int n = published.load();
      auto r = engine_->search("db", Value{{"match", "published"}}, 0, 0);
      if (!r)
        failures = message_of(r.error());
      else if ((*r)["total"].get<int>() < n)
        failures = "saw " + (*r)["total"].dump() + " of " + std::to_string(n) + " acknowledged";
    }
    return failures;
  });
  std::vector<std::future<std::string>> writers;
  for (int t = 0; t < 4; ++t) {
    writers.push_back(std::async(std::launch::async, [&, t] {
      std::string failures;
      auto expect_total = [&](const std::string& match, int want, const std::string& what) {
        auto r = engine_->search("db", Value{{"match", match}}, 10, 0, exact_words());
        if (!r)
          failures += what + ": " + message_of(r.error()) + "\n";
        else if ((*r)["total"] != want)
          failures += what + ": " + match + " found " + (*r)["total"].dump() + "\n";
      };
      for (int i = 0; i < rounds / 2 && failures.empty(); ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        const std::string word = "w" + std::to_string(t) + "x" + std::to_string(i);
        if (!engine_->doc_add("db", Value{{"id", id}, {"body", word}})) failures += "add failed\n";
        expect_total("id:" + id, 1, "after add");
        expect_total(word, 1, "after add");
        if (i % 5 == 0) {
          if (!engine_->doc_add("db", Value{{"id", id}, {"body", word + "y"}})) failures += "upsert failed\n";
          expect_total(word, 0, "after upsert");
          expect_total(word + "y", 1, "after upsert");
        }
        if (i % 7 == 0) {
          if (!engine_->doc_delete("db", {id})) failures += "delete failed\n";
          expect_total("id:" + id, 0, "after delete");
          if (engine_->doc_get("db", id)) failures += "doc_get found a deleted document\n";
        }
        if (i % 9 == 0) {
          const std::string bword = "b" + std::to_string(t) + "x" + std::to_string(i);
          Value docs = Value::array();
          for (int k = 0; k < 3; ++k)
            docs.push_back(Value{{"id", id + "-b" + std::to_string(k)}, {"body", bword}});
          if (!engine_->doc_add_batch("db", docs)) failures += "batch failed\n";
          expect_total(bword, 3, "after batch");
        }
      }
      return failures;
    }));
  }
  for (auto& w : writers) {
    ASSERT_EQ(w.wait_for(kMaxTestWaitTime), std::future_status::ready);
    EXPECT_EQ(w.get(), "");
  }
  ASSERT_EQ(publisher.wait_for(kMaxTestWaitTime), std::future_status::ready);
  EXPECT_EQ(publisher.get(), "");
  stop = true;
  ASSERT_EQ(observer.wait_for(kMaxTestWaitTime), std::future_status::ready);
  EXPECT_EQ(observer.get(), "");
}

// While a database is being searched, writes are answered after their commit, so searches stay on
// the committed readers side by side instead of taking turns on the writer; with nobody searching
// they are answered from the log. A search that does meet uncommitted writes has them committed
// soon, not at the next idle or interval commit.
TEST_F(IngestTest, WritesWhileSearchesRunAreCommittedBeforeTheirAnswer) {
  EngineOptions o;
  o.commit_idle = std::chrono::hours(1);
  o.commit_interval = std::chrono::hours(1);
  o.commit_docs = 1000000;
  open(o);
  create("db", 1);
  auto committed_docs = [&] {
    return Xapian::Database((data_dir() / "db" / "xapian").string()).get_doccount();
  };
  auto add = [&](const std::string& id) { ok(engine_->doc_add("db", Value{{"id", id}, {"body", "word"}})); };

  add("quiet-1");
  EXPECT_EQ(committed_docs(), 0u) << "answered from the log while nobody searched";
  EXPECT_EQ(hits("db", "word"), 1);  // through the writer, which it asks to commit
  EXPECT_TRUE(quon::testing::eventually([&] { return committed_docs() == 1u; }));

  add("busy-1");
  EXPECT_EQ(committed_docs(), 2u) << "answered before its commit while searches ran";
  EXPECT_EQ(hits("db", "word"), 2);
  ok(engine_->doc_delete("db", {"quiet-1"}));
  EXPECT_EQ(committed_docs(), 1u);
  EXPECT_EQ(hits("db", "word"), 1);
}

}  // namespace
}  // namespace quon::search_engine
