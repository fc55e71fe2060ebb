// Where an index's bytes go: builds the corpus into the engine, prints the size of each Xapian
// table as written and after compaction at several block sizes, checks that the compacted index
// answers the queries exactly as the fresh one did, and sets both against SQLite FTS5 (text
// stored) built from the same documents in the same run.
// Usage: quon_bench_size CORPUS.jsonl QUERIES.txt WORK_DIR
// Environment: BENCH_DOCS (all; an even sample when smaller), BENCH_BATCH (1000 per batch),
//   BENCH_SHARDS (shard counts to measure, "1 8"),
//   BENCH_RESULTS (a file to write every query's reply to, for comparing two builds).

#include <sqlite3.h>
#include <xapian.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <quon/bench/common.hpp>
#include <quon/json/json.hpp>
#include <quon/search_engine/engine.hpp>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace se = quon::search_engine;
using quon::bench::die;
using quon::bench::env_long;
using quon::bench::seconds_since;
using quon::json::Value;
using Clock = std::chrono::steady_clock;

// Binary mebibytes, so 1572864 bytes gives 1.5.
double mib(std::uint64_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// Formats with the precision taken from the argument, so fixed(3.14159, 2) gives "3.14".
std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// Queries that need positions (phrases, NEAR, field phrases) beside the shared single words: a
// smaller index must still answer them the same.
const std::vector<std::string> kPositional = {
    "\"natural history\"",
    "\"as well as\"",
    "title:\"to be\"",
    "body:\"of the\" webster",
    "dictionary NEAR/3 english",
    "\"the number zero\"",
    "hands NEAR/6 time",
    "\"zero\" OR \"one\"",
    "\"collaborative international\"",
    "body:\"in a manner\"",
};

// What every build and query run shares. The engine and FTS5 both load from batches, in the same
// order, so their sizes describe the same documents; docs is kept for the counts.
struct Workload {
  std::vector<Value> batches;
  std::vector<Value> docs;
  std::vector<std::string> queries;
};

Workload load(const std::string& corpus, const std::string& queries) {
  Workload w;
  const long max_docs = env_long("BENCH_DOCS", 0);
  // Clamped to at least 1 because the value is cast to an unsigned size below, where a negative
  // number would turn into a huge one.
  const long batch = std::max(1L, env_long("BENCH_BATCH", 1000));
  w.docs = quon::bench::corpus_sample(corpus, max_docs);
  w.batches = quon::bench::in_batches(w.docs, static_cast<std::size_t>(batch));
  w.queries = quon::bench::non_empty_lines(queries);
  // The positional queries go after those of the file, so replies at the end of a run belong to
  // kPositional.
  w.queries.insert(w.queries.end(), kPositional.begin(), kPositional.end());
  return w;
}

// Bytes of each file of a Xapian directory, by table name ("postlist", ...), and their total.
std::map<std::string, std::uint64_t> tables(const fs::path& dir) {
  // Keyed by the part of the file name before ".glass", so "postlist.glass" counts under
  // "postlist". Files without that suffix, such as Xapian's "iamglass" version file and its lock,
  // are left out of the sizes.
  std::map<std::string, std::uint64_t> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    const auto dot = name.find(".glass");
    if (dot == std::string::npos) continue;
    out[name.substr(0, dot)] += e.file_size();
  }
  return out;
}

// Sums what tables() or all_tables() returned, so it covers table files and not the whole
// directory.
std::uint64_t total(const std::map<std::string, std::uint64_t>& t) {
  std::uint64_t n = 0;
  for (const auto& [name, bytes] : t) n += bytes;
  return n;
}

// Every query's reply (top 20 and the stored documents), one line each.
std::vector<std::string> answers(se::Engine& engine, const std::vector<std::string>& queries) {
  std::vector<std::string> out;
  for (const std::string& q : queries) {
    Value query = Value::object();
    query["match"] = q;
    auto r = engine.search_json("size", query, 20, 0);
    // A failed search ends the run rather than adding a placeholder, which keeps reply i paired
    // with query i for differences().
    if (!r) die("search " + q + ": " + r.error().message);
    out.push_back(std::move(*r));
  }
  return out;
}

// The caller owns the engine, and its lifetime matters: measure() holds it in inner scopes so that
// it is closed before shard directories are moved.
std::unique_ptr<se::Engine> open_engine(const fs::path& dir) {
  auto e = se::Engine::open(dir);
  if (!e) die("engine: " + e.error().message);
  return std::move(*e);
}

// Loads the workload into one FTS5 table and returns the size of the database file in bytes, the
// divisor for the ratios main() prints.
std::uint64_t build_fts5(const Workload& w, const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path file = dir / "fts.sqlite";
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("sqlite: cannot open " + file.string());
  auto sql = [&](const char* text) {
    char* err = nullptr;
    if (sqlite3_exec(db, text, nullptr, nullptr, &err) != SQLITE_OK)
      die(std::string("sqlite: ") + (err ? err : "?"));
  };
  // As bench/server builds it: id unindexed, title and body indexed, all three stored.
  sql("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
  sql("CREATE VIRTUAL TABLE docs USING fts5(id UNINDEXED, title, body)");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs(id, title, body) VALUES (?1, ?2, ?3)", -1, &ins, nullptr);
  for (const Value& b : w.batches) {
    // One transaction per batch, matching the batches that the engine receives.
    sql("BEGIN");
    for (const Value& d : b) {
      // Bind parameters count from 1, in the order of the INSERT: id is 1, title 2, body 3.
      int col = 1;
      for (const char* k : {"id", "title", "body"}) {
        auto it = d.find(k);
        if (it != d.end() && it->is_string())
          sqlite3_bind_text(ins, col, it->get_ref<const std::string&>().c_str(), -1, SQLITE_TRANSIENT);
        else
          sqlite3_bind_null(ins, col);
        ++col;
      }
      if (sqlite3_step(ins) != SQLITE_DONE) die(std::string("sqlite insert: ") + sqlite3_errmsg(db));
      sqlite3_reset(ins);
    }
    sql("COMMIT");
  }
  // Moves the log's content into the main file and empties the log, so that the size of that one
  // file accounts for all the rows.
  sql("PRAGMA wal_checkpoint(TRUNCATE)");
  // The statement has to be finalized first, since sqlite3_close refuses to close a connection
  // that still has one.
  sqlite3_finalize(ins);
  sqlite3_close(db);
  return fs::file_size(file);
}

// One column of the printed table: a state of the index and its bytes by table name, summed over
// shards.
struct Variant {
  std::string label;
  std::map<std::string, std::uint64_t> tables;
};

void print_tables(const std::vector<Variant>& variants) {
  // Rows are the union of table names over the variants, in order of first appearance, so a table
  // that exists in only some of them still gets a row.
  std::vector<std::string> names;
  for (const Variant& v : variants)
    for (const auto& [name, bytes] : v.tables)
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  std::printf("%-12s", "MiB");
  for (const Variant& v : variants) std::printf(" %14s", v.label.c_str());
  std::printf("\n");
  for (const std::string& name : names) {
    std::printf("%-12s", name.c_str());
    for (const Variant& v : variants) {
      auto it = v.tables.find(name);
      // A table absent from this variant prints as 0.00.
      std::printf(" %14s", fixed(it == v.tables.end() ? 0 : mib(it->second), 2).c_str());
    }
    std::printf("\n");
  }
  std::printf("%-12s", "total");
  for (const Variant& v : variants) std::printf(" %14s", fixed(mib(total(v.tables)), 2).c_str());
  std::printf("\n\n");
}

// The Xapian directories of one database: "xapian" for one shard, "xapian-<i>" for several.
std::vector<fs::path> shard_dirs(const fs::path& db) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(db)) {
    const std::string name = e.path().filename().string();
    if (e.is_directory() && (name == "xapian" || name.starts_with("xapian-"))) out.push_back(e.path());
  }
  // The order is by text, so "xapian-10" comes before "xapian-2"; the sums and swaps done with the
  // list don't depend on shard number.
  std::sort(out.begin(), out.end());
  return out;
}

// Adds up same-named tables across shards: postlists of 10 and 12 MiB are reported as one of 22.
std::map<std::string, std::uint64_t> all_tables(const std::vector<fs::path>& dirs) {
  std::map<std::string, std::uint64_t> out;
  for (const fs::path& d : dirs)
    for (const auto& [name, bytes] : tables(d)) out[name] += bytes;
  return out;
}

// Counts regular files at any depth, and gives 0 for a directory that doesn't exist, so a database
// without a log directory reads as an empty log.
std::uint64_t dir_bytes(const fs::path& dir) {
  std::uint64_t n = 0;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// Compares replies by position as exact text, so a change in order, score or stored document
// counts. All three lists must run parallel, as they do when both sides come from answers() with
// the same queries. Only the first differing query is printed, to keep the output short.
std::size_t differences(const std::vector<std::string>& a, const std::vector<std::string>& b,
                        const std::vector<std::string>& queries) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (n == 0) std::cout << "  first difference: " << queries[i] << "\n";
    ++n;
  }
  return n;
}

// One Xapian compaction setting: the column label, the block size in bytes and the compaction
// level.
struct Compaction {
  std::string label;
  unsigned block;
  int level;
};

const std::vector<Compaction> kCompactions = {{"full 4K", 4096, Xapian::Compactor::FULL},
                                              {"full 8K", 8192, Xapian::Compactor::FULL},
                                              {"full 16K", 16384, Xapian::Compactor::FULL},
                                              {"full 32K", 32768, Xapian::Compactor::FULL},
                                              {"full 64K", 65536, Xapian::Compactor::FULL}};

// Results of one shard count. The log's bytes are part of disk_after_compact, not an addition to
// it.
struct Outcome {
  int shards = 0;
  std::vector<Variant> variants;
  std::uint64_t disk_after_compact = 0;  // the whole database directory after db_compact
  std::uint64_t wal_after_compact = 0;
};

// Builds the corpus into a database of `shards` shards, then measures it as written, compacted by
// the engine (db_compact), and compacted by Xapian at each block size; every compacted form must
// answer as the fresh one did.
Outcome measure(const Workload& w, const fs::path& work, int shards, std::vector<std::string>& verdicts) {
  Outcome out;
  out.shards = shards;
  const fs::path data = work / ("engine-" + std::to_string(shards));
  // The engine's directory for the database named "size", which is why that name recurs in the
  // calls below.
  const fs::path db = data / "size";
  std::vector<std::string> fresh;
  {
    auto engine = open_engine(data);
    if (auto r = engine->db_create("size", quon::bench::corpus_schema(), shards); !r)
      die("engine: " + r.error().message);
    // The clock starts after db_create, so the rate covers adding batches only.
    const auto t0 = Clock::now();
    for (const Value& b : w.batches)
      if (auto r = engine->doc_add_batch("size", b); !r) die("engine bulk: " + r.error().message);
    std::cout << shards << " shard(s): bulk "
              << fixed(static_cast<double>(w.docs.size()) / seconds_since(t0), 0) << " docs/s\n";
    // The reference replies, taken before anything is compacted; later checks compare against
    // these.
    fresh = answers(*engine, w.queries);
  }
  // Limited to the one-shard run so that a later shard count doesn't overwrite the file; if
  // BENCH_SHARDS lacks 1, nothing is written.
  if (const char* file = std::getenv("BENCH_RESULTS"); file && *file && shards == 1) {
    std::ofstream f(file);
    for (const std::string& a : fresh) f << a << "\n";
  }
  const std::string tag = " (" + std::to_string(shards) + ")";
  // With 40 queries of which 2 differ, label "full 8K" and 8 shards, this records "full 8K (8):
  // DIFFERENT (38/40)".
  auto verdict = [&](const std::string& label, std::size_t differ) {
    verdicts.push_back(label + tag + ": " + (differ == 0 ? "identical" : "DIFFERENT") + " (" +
                       std::to_string(fresh.size() - differ) + "/" + std::to_string(fresh.size()) + ")");
  };
  // Listed once, before any compaction: a leftover "xapian-0.compacted" would also match the
  // prefix test in shard_dirs(). The same paths are reused throughout, since each swap puts its
  // result back under the original name.
  const std::vector<fs::path> dirs = shard_dirs(db);
  out.variants.push_back({"as written", all_tables(dirs)});
  const std::uint64_t wal_written = dir_bytes(db / "wal");

  // Xapian's compaction of each shard at each block size, swapped in for the queries.
  const fs::path originals = work / "originals";
  for (const Compaction& c : kCompactions) {
    fs::create_directories(originals);
    try {
      for (const fs::path& d : dirs) {
        Xapian::Database src(d.string());
        const fs::path copy = d.string() + ".compacted";
        // NO_RENUMBER keeps the document ids of the source, so whatever refers to a document by id
        // still finds it. The level shares the flags argument, hence the OR.
        src.compact(copy.string(), Xapian::DBCOMPACT_NO_RENUMBER | static_cast<unsigned>(c.level),
                    static_cast<int>(c.block));
        // The original is set aside only once its compacted copy is complete, and the copy then
        // takes its name, so the engine opens it as the ordinary shard.
        fs::rename(d, originals / d.filename());
        fs::rename(copy, d);
      }
    } catch (const Xapian::Error& e) {
      die("compact: " + e.get_description());
    }
    out.variants.push_back({c.label, all_tables(dirs)});
    {
      // A newly opened engine reads the swapped-in tables, and it closes at the end of this scope,
      // before they are deleted.
      auto engine = open_engine(data);
      verdict(c.label, differences(fresh, answers(*engine, w.queries), w.queries));
    }
    // Puts the originals back so that the next block size, and db_compact after the loop, start
    // from the tables as written and not from an already compacted form.
    for (const fs::path& d : dirs) {
      fs::remove_all(d);
      fs::rename(originals / d.filename(), d);
    }
  }

  // The engine's own compaction, online.
  {
    // Runs last because it changes the database itself, with no copy set aside to restore.
    auto engine = open_engine(data);
    const auto t0 = Clock::now();
    auto r = engine->db_compact("size");
    if (!r) die("db_compact: " + r.error().message);
    std::cout << shards << " shard(s): db_compact " << fixed(seconds_since(t0), 2) << " s, disk_bytes "
              << fixed(mib((*r)["disk_bytes_before"].get<std::uint64_t>()), 1) << " -> "
              << fixed(mib((*r)["disk_bytes_after"].get<std::uint64_t>()), 1) << " MiB\n";
    verdict("db_compact", differences(fresh, answers(*engine, w.queries), w.queries));
    // Measured last but shown second, next to "as written", ahead of the block-size columns.
    out.variants.insert(out.variants.begin() + 1, Variant{"db_compact", all_tables(dirs)});
    out.disk_after_compact = (*r)["disk_bytes_after"].get<std::uint64_t>();
    out.wal_after_compact = dir_bytes(db / "wal");
  }
  std::cout << shards << " shard(s): write-ahead log " << fixed(mib(wal_written), 1) << " MiB as written, "
            << fixed(mib(out.wal_after_compact), 1) << " MiB after db_compact\n";
  return out;
}

// Splits on spaces and commas. "1 8" yields 1 from position 0, then 8 from position 2; in "1,,8"
// the second comma gives an empty piece, which is skipped. An unset or empty variable means the
// default, and text that isn't a number makes std::stoi throw.
std::vector<int> shard_counts() {
  std::vector<int> out;
  const char* v = std::getenv("BENCH_SHARDS");
  std::string text = v && *v ? v : "1 8";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = text.find_first_of(" ,", i);
    if (end == std::string::npos) end = text.size();
    if (end > i) out.push_back(std::stoi(text.substr(i, end - i)));
    i = end + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: quon_bench_size CORPUS.jsonl QUERIES.txt WORK_DIR");
  const Workload w = load(argv[1], argv[2]);
  const fs::path work = argv[3];
  std::error_code ec;
  // Whatever WORK_DIR already holds is deleted, so it must name a directory meant for this
  // benchmark alone.
  fs::remove_all(work, ec);
  fs::create_directories(work);
  std::cout << "documents: " << w.docs.size() << ", queries: " << w.queries.size() << "\n";

  std::vector<std::string> verdicts;
  std::vector<Outcome> outcomes;
  for (const int shards : shard_counts()) outcomes.push_back(measure(w, work, shards, verdicts));

  // Built once, because the FTS5 side doesn't vary with the shard count.
  const std::uint64_t fts = build_fts5(w, work / "sqlite");
  std::cout << "\n";
  for (const Outcome& o : outcomes) {
    std::cout << o.shards << " shard(s), Xapian tables:\n";
    print_tables(o.variants);
  }
  for (const std::string& v : verdicts) std::cout << "replies after compaction " << v << "\n";
  std::cout << "\nsqlite fts5 (text stored): " << fixed(mib(fts), 2) << " MiB\n";
  for (const Outcome& o : outcomes) {
    // Table bytes alone against the FTS5 file: 30 MiB against 20 MiB prints 1.50x. The line after
    // this loop uses the whole database directory, log included.
    for (const Variant& v : o.variants)
      std::cout << o.shards << " shard(s) xapian " << v.label
                << " / fts5: " << fixed(static_cast<double>(total(v.tables)) / static_cast<double>(fts), 2)
                << "x (" << fixed(mib(total(v.tables)), 1) << " MiB)\n";
    std::cout << o.shards << " shard(s) database directory after db_compact / fts5: "
              << fixed(static_cast<double>(o.disk_after_compact) / static_cast<double>(fts), 2) << "x ("
              << fixed(mib(o.disk_after_compact), 1) << " MiB, of which the log "
              << fixed(mib(o.wal_after_compact), 1) << ")\n";
  }
  // A nonzero BENCH_KEEP leaves the databases in place for inspection.
  if (!env_long("BENCH_KEEP", 0)) fs::remove_all(work, ec);
  return 0;
}
