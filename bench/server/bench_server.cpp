// Benchmark of the search server: the engine in-process, the server through RPC and through
// quon_indexer_ctl, and SQLite FTS5 on the same documents, in one run. Prints docs/s, query
// latencies, index sizes, restart after a crash, and ratios against the baselines of the run.
// Usage: quon_bench_server CORPUS.jsonl QUERIES.txt WORK_DIR [SERVER_BINARY [CTL_BINARY]]
// Environment: BENCH_DOCS (all), BENCH_ROUNDS (5), BENCH_DURABLE_MS (2000: durable adds per configuration and
// round), BENCH_BATCH (1000), BENCH_SHARDS ("1 2 4 8"), BENCH_IMPORT, BENCH_LOAD, BENCH_COMPACT, BENCH_CRASH,
// BENCH_SNAPSHOT (0 skips), LUCENE_BULK, SPHINX_BULK (the anchors' bulk docs/s, for ratio lines),
// BENCH_RESULTS (a file for anchors.sh).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <quon/bench/common.hpp>
#include <quon/index_sdk/client.hpp>
#include <quon/json/json.hpp>
#include <quon/openrpc/transport.hpp>
#include <quon/search_engine/engine.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace se = quon::search_engine;
namespace sdk = quon::index_sdk;
using quon::json::Value;
using Clock = std::chrono::steady_clock;

constexpr int kDurableClients = 8;
constexpr int kMixedWrites = 50;  // small writes a second during the mixed searches

using quon::bench::connects;
using quon::bench::die;
using quon::bench::env_long;
using quon::bench::seconds_since;

double env_double(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtod(v, nullptr) : 0;
}

// A part of the run is on unless its knob is "0".
bool part_on(const char* name) {
  const char* v = std::getenv(name);
  return !(v && std::string_view(v) == "0");
}

// Shard counts the imports are measured with; the largest is the sharded database queried.
std::vector<int> shard_counts() {
  const char* v = std::getenv("BENCH_SHARDS");
  std::istringstream in(v && *v ? v : "1 2 4 8");
  std::vector<int> out;
  for (int n; in >> n;)
    if (n >= 1 && n <= 8 && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  if (out.empty()) out.push_back(1);
  std::sort(out.begin(), out.end());
  return out;
}

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

struct Latency {
  double median = 0;
  double p99 = 0;
};

Latency summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Latency l;
  if (v.empty()) return l;
  l.median = v[v.size() / 2];
  l.p99 = v[static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(v.size()))) - 1];
  return l;
}

struct Measures {
  double bulk_docs_s = 0;
  double durable1_docs_s = 0;
  double durable8_docs_s = 0;
  Latency query;
  Latency plain_top10;      // search_json / the typed search call, no options
  Latency highlight_top10;  // the same with highlight on
  double delete1_docs_s = 0;
  double delete8_docs_s = 0;
  std::uint64_t index_bytes = 0;
  bool ran = false;
};

struct Workload {
  std::vector<Value> docs;
  std::vector<Value> batches;  // arrays of docs, built before any timing
  std::vector<std::string> queries;
  std::vector<Value> durable_docs;  // a sample of the corpus; durable adds give them fresh ids
  int rounds = 5;
};

Workload load(const std::string& corpus, const std::string& queries) {
  Workload w;
  const long max_docs = env_long("BENCH_DOCS", 0);
  const long batch = std::max(1L, env_long("BENCH_BATCH", 1000));
  w.rounds = static_cast<int>(std::max(1L, env_long("BENCH_ROUNDS", 5)));
  w.docs = quon::bench::corpus_sample(corpus, max_docs);
  w.batches = quon::bench::in_batches(w.docs, static_cast<std::size_t>(batch));
  // A uniform sample of the corpus (its dictionary entries and its short glosses alike).
  const long samples = 4000;
  const std::size_t stride = std::max<std::size_t>(1, w.docs.size() / static_cast<std::size_t>(samples));
  for (long i = 0; i < samples; ++i) {
    w.durable_docs.push_back(w.docs[(static_cast<std::size_t>(i) * stride) % w.docs.size()]);
  }
  w.queries = quon::bench::non_empty_lines(queries);
  return w;
}

// How long each configuration adds durably in each round: long enough to hold the commits its
// writes cause, which a round of a few hundred documents would miss or catch by chance.
double durable_seconds() {
  return std::max(0.2, static_cast<double>(env_long("BENCH_DURABLE_MS", 2000)) / 1000.0);
}

// Durable add number `i`: a document of the sample under an id no other add uses.
std::string durable_id(std::size_t i) {
  return "durable-" + std::to_string(i);
}
Value durable_doc(const Workload& w, std::size_t i) {
  Value d = w.durable_docs[i % w.durable_docs.size()];
  d["id"] = durable_id(i);
  return d;
}

// Durable adds made by one configuration in one round: ids [begin, begin + count).
struct DurableRun {
  std::size_t begin = 0;
  std::size_t count = 0;
  double seconds = 0;
};

// ---- (a) the engine in-process and (b) the server through the index client ----
// Both are driven in alternation (query passes, durable rounds) so load drifting on the machine
// affects both alike.

class RawSide {
 public:
  explicit RawSide(const fs::path& dir) {
    se::EngineOptions options;
    options.prepare_executor = prepare_pool_.get_executor();  // as the server hands its pool in
    auto opened = se::Engine::open(dir, std::move(options));
    if (!opened) die("engine: " + opened.error().message);
    engine_ = std::move(*opened);
    // The baseline is one Xapian database, the engine's form before it had shards.
    if (auto r = engine_->db_create("bench", quon::bench::corpus_schema(), 1); !r)
      die("engine: " + r.error().message);
  }
  double bulk(const Workload& w) {
    auto t0 = Clock::now();
    for (const Value& b : w.batches) {
      auto r = engine_->doc_add_batch("bench", b);
      if (!r) die("engine bulk: " + r.error().message);
    }
    return seconds_since(t0);
  }
  std::uint64_t index_bytes() { return (*engine_->db_info("bench"))["disk_bytes"].get<std::uint64_t>(); }
  void compact() {
    if (auto r = engine_->db_compact("bench"); !r) die("engine compact: " + r.error().message);
  }
  void query_pass(const std::vector<Value>& queries, std::vector<double>* lat) {
    for (const auto& q : queries) {
      auto t = Clock::now();
      auto res = engine_->search("bench", q, 10, 0);
      if (lat) lat->push_back(micros_since(t));
      if (!res) die("engine search: " + res.error().message);
    }
  }
  // The same queries through search_json (what the server answers with), with or without highlights.
  void options_pass(const std::vector<Value>& queries, std::vector<double>* lat, bool highlight) {
    se::SearchOptions options;
    if (highlight) options.highlight = true;
    for (const auto& q : queries) {
      auto t = Clock::now();
      auto res = engine_->search_json("bench", q, 10, 0, options);
      if (lat) lat->push_back(micros_since(t));
      if (!res) die("engine search: " + res.error().message);
    }
  }
  // Deletes what `durable` added, one id per call from `clients` threads.
  double durable_delete(std::size_t begin, std::size_t count, int clients) {
    std::atomic<std::size_t> next{begin};
    const std::size_t end = begin + count;
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < end;) {
          auto r = engine_->doc_delete("bench", {durable_id(i)});
          if (!r) die("engine delete: " + r.error().message);
          if ((*r)["deleted"] != 1) die("engine delete: nothing deleted");
        }
      });
    }
    for (auto& t : threads) t.join();
    return seconds_since(t0);
  }
  // Searches from `searchers` threads for `seconds`, while one writer upserts documents of the
  // corpus into the same database, `writes_per_s` a second (0: none). Searches a second, latency.
  std::pair<double, Latency> mixed(const std::vector<Value>& queries, const Workload& w, int writes_per_s,
                                   int searchers, double seconds) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (std::size_t i = 0; writes_per_s > 0 && !stop; ++i) {
        const auto next = Clock::now() + std::chrono::microseconds(1000000 / writes_per_s);
        if (auto r = engine_->doc_add("bench", w.docs[i % w.docs.size()]); !r)
          die("engine add: " + r.error().message);
        std::this_thread::sleep_until(next);
      }
    });
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(searchers));
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    const auto until =
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int c = 0; c < searchers; ++c) {
      threads.emplace_back([&, c] {
        for (std::size_t i = static_cast<std::size_t>(c); Clock::now() < until; i += 7) {
          auto t = Clock::now();
          if (auto r = engine_->search("bench", queries[i % queries.size()], 10, 0); !r)
            die("engine search: " + r.error().message);
          lat[static_cast<std::size_t>(c)].push_back(micros_since(t));
        }
      });
    }
    for (auto& t : threads) t.join();
    const double elapsed = seconds_since(t0);
    stop = true;
    writer.join();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    const double per_s = static_cast<double>(all.size()) / elapsed;
    return {per_s, summarise(std::move(all))};
  }
  // `clients` threads adding one document at a time for `seconds`, ids from `begin` on.
  DurableRun durable(const Workload& w, std::size_t begin, double seconds, int clients) {
    std::atomic<std::size_t> next{begin};
    const auto t0 = Clock::now();
    const auto until =
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        while (Clock::now() < until) {
          const Value d = durable_doc(w, next.fetch_add(1));
          if (auto r = engine_->doc_add("bench", d); !r) die("engine add: " + r.error().message);
        }
      });
    }
    for (auto& t : threads) t.join();
    return {begin, next - begin, seconds_since(t0)};
  }

 private:
  boost::asio::thread_pool prepare_pool_{8};
  std::unique_ptr<se::Engine> engine_;
};

// Params of "doc.add_batch", written straight from the prepared array.
struct BatchParams {
  const Value* documents;
  [[nodiscard]] quon::json::Result<void> write_json(std::string& out) const {
    out += "{\"documents\":";
    if (auto r = quon::json::write_compact(out, *documents); !r) return r;
    out += '}';
    return {};
  }
};

// A child process whose standard output and error go to `log`, with this process's environment
// and `env` ("NAME=value") over it; killed (SIGKILL) and reaped by the destructor if it still runs.
class Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& log, bool append = false,
        const std::vector<std::string>& env = {}) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC),
                                     0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars = env;
    for (char** e = environ; *e; ++e) {
      const std::string_view var(*e);
      const auto name = var.substr(0, var.find('=') + 1);
      if (std::none_of(env.begin(), env.end(), [&](const std::string& v) { return v.starts_with(name); }))
        vars.emplace_back(var);
    }
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, copy[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) die("cannot start " + copy[0]);
  }
  ~Child() {
    if (pid_ > 0) kill_hard();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Whether it still runs (reaps it, keeping its status, once it has ended).
  bool running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, &status_, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }
  // Its exit status (-1 when it ended by a signal).
  int wait() {
    if (pid_ > 0) {
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  void kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
  }
  // SIGTERM, then SIGKILL after 15 s.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 1500 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill_hard();
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

class ServerProcess {
 public:
  // Starts the server; with `wait`, returns once it accepts connections.
  ServerProcess(const std::string& binary, const fs::path& socket, const fs::path& data, const fs::path& log,
                bool wait = true, bool append_log = false, const std::string& log_level = "warn")
      : child_({binary, "--socket", socket.string(), "--data-dir", data.string()}, log, append_log,
               {"QUON_LOG=" + log_level}) {
    if (!wait) return;
    for (int i = 0; i < 12000; ++i) {
      if (connects(socket)) return;
      if (!child_.running()) die("server exited at start; see " + log.string());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    die("server did not accept connections in 120 s");
  }
  ~ServerProcess() { child_.stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool running() { return child_.running(); }
  void kill_hard() { child_.kill_hard(); }

 private:
  Child child_;
};

template <class R>
R check(quon::openrpc::Result<R> r, const char* what) {
  if (!r) die(std::string("server ") + what + ": " + r.error().display());
  return std::move(*r);
}

// One JSON-RPC call over a fresh blocking connection, like the index client but without its
// runtime: separates the client library's share of the latency from the server's. The whole
// reply, or nothing when the server cannot be reached or does not answer.
std::optional<Value> try_call(const fs::path& socket, const std::string& body) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string req =
      "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (std::size_t off = 0; off < req.size();) {
    const ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    off += static_cast<std::size_t>(n);
  }
  std::string resp;
  char buf[65536];
  std::size_t head_end = std::string::npos, length = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    resp.append(buf, static_cast<std::size_t>(n));
    if (head_end == std::string::npos && (head_end = resp.find("\r\n\r\n")) != std::string::npos) {
      auto cl = resp.find("ontent-Length: ");
      if (cl == std::string::npos || cl > head_end) cl = resp.find("ontent-length: ");
      if (cl != std::string::npos && cl < head_end)
        length = std::strtoul(resp.c_str() + cl + 15, nullptr, 10);
    }
    if (head_end != std::string::npos && resp.size() >= head_end + 4 + length) break;
  }
  ::close(fd);
  if (head_end == std::string::npos) return std::nullopt;
  // The same reader as the index client, so the two passes differ only in the client's I/O.
  auto v = quon::json::parse(std::string_view(resp).substr(head_end + 4));
  if (!v) return std::nullopt;
  return std::move(*v);
}

Value plain_call(const fs::path& socket, const std::string& body) {
  auto v = try_call(socket, body);
  if (!v) die("plain client: no response");
  if (!v->contains("result")) die("plain client: bad response " + v->dump().substr(0, 300));
  return std::move(*v);
}

std::string rpc_body(const std::string& method, const Value& params) {
  return Value{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}}.dump();
}

// The machine's floor for one call: a blocking echo server in this process that answers every
// connection with a canned reply, asked by the same minimal client. On a loaded machine it
// rises with every thread wake-up, which tells how far the server's numbers can be read.
class FloorServer {
 public:
  explicit FloorServer(const fs::path& socket) : socket_(socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    ::unlink(socket.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0)
      die("floor server: cannot listen on " + socket.string());
    thread_ = std::thread([this] {
      static constexpr std::string_view reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 36\r\n\r\n"
          R"({"jsonrpc":"2.0","result":{},"id":1})";
      char buf[65536];
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR) continue;
          return;  // the listening socket was shut down
        }
        // The minimal client sends its whole request in one write.
        if (::recv(c, buf, sizeof buf, 0) > 0) (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~FloorServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(socket_.c_str());
  }
  FloorServer(const FloorServer&) = delete;
  FloorServer& operator=(const FloorServer&) = delete;
  [[nodiscard]] const fs::path& socket() const { return socket_; }

 private:
  fs::path socket_;
  int fd_ = -1;
  std::thread thread_;
};

class ServerSide {
 public:
  ServerSide(const fs::path& dir, const std::string& binary)
      : socket_((fs::create_directories(dir), dir / "rpc.sock")),
        process_(binary, socket_, dir / "data", dir / "server.log") {
    run([this]() -> asio::awaitable<void> {
      auto transport = co_await quon::openrpc::OpenRpcTransport::unix_socket(socket_.string());
      if (!transport) die("server connect: " + transport.error().display());
      client_.emplace(std::move(*transport));
    });
    // One shard, as the raw engine's baseline and as every database was before shards.
    create("bench", 1);
    has_shards_ = info("bench").contains("shards");
  }
  // Whether db.info reports "shards" (a server without them has one index per database).
  [[nodiscard]] bool has_shards() const { return has_shards_; }
  [[nodiscard]] const fs::path& socket() const { return socket_; }

  // db.create with the default schema; `shards` sent when set.
  void create(const std::string& db, std::optional<int> shards) {
    run([&]() -> asio::awaitable<void> {
      sdk::DbCreateInput in{db, quon::bench::corpus_schema(), shards};
      check(co_await client_->db_create(std::move(in)), "db.create");
    });
  }
  void drop(const std::string& db) {
    run([&]() -> asio::awaitable<void> {
      sdk::DbDeleteInput in{db};
      check(co_await client_->db_delete(std::move(in)), "db.delete");
    });
  }
  Value info(const std::string& db) {
    Value out;
    run([&]() -> asio::awaitable<void> {
      sdk::DbInfoOfInput in{db};
      out = check(co_await client_->db_info_of(std::move(in)), "db.info").members;
    });
    return out;
  }
  std::uint64_t index_bytes(const std::string& db) { return info(db).value("disk_bytes", std::uint64_t{0}); }
  // db.compact's result; nothing when the server has no such method.
  std::optional<Value> compact(const std::string& db) {
    std::optional<Value> out;
    run([&]() -> asio::awaitable<void> {
      sdk::DbCompactInput in{db};
      auto r = co_await client_->db_compact(std::move(in));
      if (!r && r.error().kind() == quon::openrpc::ErrorKind::RpcError && r.error().code() == -32601)
        co_return;
      out = check(std::move(r), "db.compact").members;
    });
    return out;
  }

  double bulk(const Workload& w) {
    double secs = 0;
    run([&]() -> asio::awaitable<void> {
      co_await select("bench");
      auto t0 = Clock::now();
      for (const Value& b : w.batches) {
        Value r = check(co_await client_->transport().call<Value>("doc.add_batch", BatchParams{&b}),
                        "doc.add_batch");
        if (r.value("failed", 0) != 0) die("server bulk: documents failed: " + r.dump().substr(0, 400));
      }
      secs = seconds_since(t0);
    });
    return secs;
  }
  // The queries through the fixed client's path (db.select, then search.query), in turn from the
  // first, while `more(k)` holds for the k-th.
  template <class More>
  void query_pass(const std::string& db, const std::vector<Value>& queries, std::vector<double>* lat,
                  More more) {
    run([&]() -> asio::awaitable<void> {
      co_await select(db.c_str());
      for (std::size_t k = 0; more(k); ++k) {
        auto t = Clock::now();
        sdk::SearchQueryInput in{queries[k % queries.size()], 10, std::nullopt};
        auto res = co_await client_->search_query(std::move(in));
        if (lat) lat->push_back(micros_since(t));
        check(std::move(res), "search.query");
      }
    });
  }
  void query_pass(const std::string& db, const std::vector<Value>& queries, std::vector<double>* lat) {
    query_pass(db, queries, lat, [&](std::size_t k) { return k < queries.size(); });
  }
  void plain_query_pass(const std::vector<Value>& queries, std::vector<double>* lat) {
    run([&]() -> asio::awaitable<void> { co_await select("bench"); });
    for (const auto& q : queries) {
      const std::string body = rpc_body("search.query", {{"query", q}, {"limit", 10}});
      auto t = Clock::now();
      plain_call(socket_, body);
      if (lat) lat->push_back(micros_since(t));
    }
  }
  // The same queries through the typed search call, with or without highlights on the top 10.
  void options_pass(const std::vector<Value>& queries, std::vector<double>* lat, bool highlight) {
    run([&]() -> asio::awaitable<void> {
      for (const auto& q : queries) {
        sdk::SearchInput in;
        in.db = "bench";
        in.query = q;
        in.limit = 10;
        if (highlight) in.highlight = sdk::HighlightOptions{};
        auto t = Clock::now();
        auto res = co_await client_->search(std::move(in));
        if (lat) lat->push_back(micros_since(t));
        check(std::move(res), "search.query");
      }
    });
  }
  // `clients` concurrent clients, each deleting one document at a time on its own connection.
  double durable_delete(const std::string& db, std::size_t begin, std::size_t count, int clients) {
    std::size_t next = begin;
    const std::size_t end = begin + count;
    auto t0 = Clock::now();
    for (int c = 0; c < clients; ++c) {
      asio::co_spawn(
          io_,
          [&]() -> asio::awaitable<void> {
            while (next < end) {
              const std::size_t i = next++;
              sdk::DocDeleteInput in{db, {durable_id(i)}};
              auto r = check(co_await client_->doc_delete(std::move(in)), "doc.delete");
              if (r.deleted() != 1) die("server delete: nothing deleted");
            }
          },
          rethrow);
    }
    io_.run();
    io_.restart();
    return seconds_since(t0);
  }
  // `clients` concurrent clients, each adding one document at a time on its own connection
  // (doc.add into the selected database, as the fixed client does).
  DurableRun durable(const std::string& db, const Workload& w, std::size_t begin, double seconds,
                     int clients) {
    run([&]() -> asio::awaitable<void> { co_await select(db.c_str()); });
    std::size_t next = begin;
    const auto t0 = Clock::now();
    const auto until =
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int c = 0; c < clients; ++c) {
      asio::co_spawn(
          io_,
          [&]() -> asio::awaitable<void> {
            while (Clock::now() < until) {
              sdk::DocAddInput in{durable_doc(w, next++)};
              check(co_await client_->doc_add(std::move(in)), "doc.add");
            }
          },
          rethrow);
    }
    io_.run();
    io_.restart();
    return {begin, next - begin, seconds_since(t0)};
  }

 private:
  // Named records: GCC 12 mishandles braced temporaries passed to coroutines.
  asio::awaitable<void> select(const char* name) {
    sdk::DbSelectInput in{name};
    check(co_await client_->db_select(std::move(in)), "db.select");
  }
  static void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  }
  template <class F>
  void run(F f) {
    asio::co_spawn(io_, f(), rethrow);
    io_.run();
    io_.restart();
  }

  asio::io_context io_;
  fs::path socket_;
  ServerProcess process_;
  std::optional<sdk::QuonIndexAPIClient> client_;
  bool has_shards_ = false;
};

// ---- quon_indexer_ctl against the server ----

struct CtlRun {
  double seconds = 0;
  int status = -1;
  std::string out;  // its standard output and error
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `quon_indexer_ctl --socket S import DB FILE`, timed from its start to its exit; `during` runs
// (repeatedly, as it likes) while the import runs.
template <class During>
CtlRun ctl_import(const std::string& ctl, const fs::path& socket, const std::string& db, const fs::path& file,
                  const fs::path& log, During during, bool progress = false) {
  CtlRun r;
  auto t0 = Clock::now();
  std::vector<std::string> args{ctl, "--socket", socket.string(), "import", db, file.string()};
  if (progress) args.emplace_back("--progress");
  Child child(args, log);
  during(child);
  r.status = child.wait();
  r.seconds = seconds_since(t0);
  r.out = read_text(log);
  return r;
}

// The acknowledged documents in ctl's summary line "added A, replaced R, failed F".
std::uint64_t acknowledged(const std::string& out) {
  const auto at = out.rfind("added ");
  unsigned long long added = 0, replaced = 0;
  if (at == std::string::npos ||
      std::sscanf(out.c_str() + at, "added %llu, replaced %llu", &added, &replaced) != 2)
    return 0;
  return added + replaced;
}

// The count of ctl's last complete progress line "N docs, R docs/s, ...".
std::uint64_t progress_docs(const std::string& out) {
  const auto end = out.rfind('\n');
  if (end == std::string::npos) return 0;
  const auto begin = end == 0 ? std::string::npos : out.rfind('\n', end - 1);
  const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
  unsigned long long n = 0;
  return std::sscanf(out.substr(from, end - from).c_str(), "%llu docs, ", &n) == 1 ? n : 0;
}

// Documents in the committed state of every Xapian database under `dir` (what a reader opening
// the files sees, without the log).
std::uint64_t committed_docs(const fs::path& dir) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() != "iamglass") continue;
    try {
      n += Xapian::Database(it->path().parent_path().string()).get_doccount();
    } catch (const Xapian::Error& e) {
      std::cout << "  (cannot read " << it->path().parent_path() << ": " << e.get_description() << ")\n";
    }
  }
  return n;
}

std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  }
  return n;
}

struct Restart {
  bool ran = false;
  std::string note;
  std::uint64_t total = 0;             // documents in the import
  std::uint64_t acknowledged = 0;      // what ctl reported stored before the kill
  bool killed = false;                 // during the import, not after it
  std::uint64_t progress_at_kill = 0;  // ctl's last progress count then
  std::uint64_t committed = 0;         // in the Xapian files after the kill
  std::uint64_t log_bytes = 0;
  std::uint64_t present = 0;                            // num_docs once the database serves again
  double to_accept = 0, to_health = 0, to_serving = 0;  // seconds from the restart
  std::string server_says;                              // its log's line on the replay
};

// Kills the server with SIGKILL halfway through a ctl import of the corpus (by ctl's progress, or
// at half of `expected_s`, the import's time measured before, when that comes first), starts it
// again and times how long it takes to answer rpc.health and to serve the database (its log
// replayed).
Restart crash_restart(const std::string& server, const std::string& ctl, const fs::path& corpus,
                      std::uint64_t total, double expected_s, const fs::path& dir) {
  Restart out;
  out.total = total;
  std::error_code ec;
  fs::create_directories(dir);
  const fs::path socket = dir / "rpc.sock";
  const fs::path data = dir / "data";
  const std::string info_body = rpc_body("db.info", {{"db", "crash"}});
  {
    ServerProcess p(server, socket, data, dir / "server.log");
    plain_call(socket, rpc_body("db.create", {{"name", "crash"}, {"schema", quon::bench::corpus_schema()}}));
    // Halfway is read from ctl's progress lines, not asked of the server: a server that sees
    // reads may commit differently from one that only takes the import.
    const fs::path ctl_log = dir / "ctl.log";
    const auto started = Clock::now();
    CtlRun run = ctl_import(
        ctl, socket, "crash", corpus, ctl_log,
        [&](Child& c) {
          while (c.running()) {
            const std::uint64_t n = progress_docs(read_text(ctl_log));
            if (2 * n >= total || (expected_s > 0 && seconds_since(started) >= expected_s / 2)) {
              p.kill_hard();
              out.killed = true;
              out.progress_at_kill = n;
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        },
        true);
    if (!out.killed) {
      out.note = "the import ended before half of it was in (" + run.out.substr(0, 200) + ")";
      p.kill_hard();
    }
    out.acknowledged = acknowledged(run.out);
  }
  out.committed = committed_docs(data / "crash");
  out.log_bytes = tree_bytes(data / "crash" / "wal");
  // At level info the server logs what it replayed.
  const auto log_start = fs::file_size(dir / "server.log", ec);
  const auto t0 = Clock::now();
  ServerProcess p(server, socket, data, dir / "server.log", false, true, "info");
  const auto give_up = t0 + std::chrono::minutes(5);
  auto poll = [&](auto ok) {
    while (!ok()) {
      if (Clock::now() > give_up) return false;
      if (!p.running()) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
  };
  if (!poll([&] { return connects(socket); })) {
    out.note = "the server did not come back; see " + (dir / "server.log").string();
    return out;
  }
  out.to_accept = seconds_since(t0);
  const std::string health = rpc_body("rpc.health", Value::object());
  poll([&] {
    auto v = try_call(socket, health);
    return v && v->contains("result");
  });
  out.to_health = seconds_since(t0);
  const std::string search =
      rpc_body("search.query", {{"db", "crash"}, {"query", {{"match", "water"}}}, {"limit", 10}});
  const bool served = poll([&] {
    auto v = try_call(socket, search);
    return v && v->contains("result");
  });
  out.to_serving = seconds_since(t0);
  if (!served) {
    out.note = "the database did not serve again; see " + (dir / "server.log").string();
    return out;
  }
  auto v = try_call(socket, info_body);
  out.present = v && v->contains("result") ? (*v)["result"].value("num_docs", std::uint64_t{0}) : 0;
  const std::string log = read_text(dir / "server.log");
  if (const auto at = log.find("replayed ", log_start); at != std::string::npos)
    out.server_says = log.substr(at, log.find('\n', at) - at);
  out.ran = true;
  return out;
}

// ---- (c) SQLite FTS5 ----

void sql(sqlite3* db, const char* text) {
  char* err = nullptr;
  if (sqlite3_exec(db, text, nullptr, nullptr, &err) != SQLITE_OK)
    die(std::string("sqlite: ") + (err ? err : "?"));
}

// Words of a query as an FTS5 OR of quoted strings (the engine's default operator).
std::string fts_query(const std::string& q) {
  std::string out;
  std::size_t i = 0;
  while (i < q.size()) {
    while (i < q.size() && q[i] == ' ') ++i;
    std::size_t j = i;
    while (j < q.size() && q[j] != ' ') ++j;
    if (j > i) {
      if (!out.empty()) out += " OR ";
      out += '"';
      for (std::size_t k = i; k < j; ++k) out += q[k] == '"' ? std::string("\"\"") : std::string(1, q[k]);
      out += '"';
    }
    i = j;
  }
  return out;
}

Measures run_sqlite(const Workload& w, const fs::path& dir) {
  Measures m;
  fs::create_directories(dir);
  const fs::path file = dir / "fts.sqlite";
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("sqlite: cannot open " + file.string());
  sql(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
  sql(db, "CREATE VIRTUAL TABLE docs USING fts5(id UNINDEXED, title, body)");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs(id, title, body) VALUES (?1, ?2, ?3)", -1, &ins, nullptr);
  auto bind_doc = [&](const Value& d) {
    static const std::string empty;
    auto text = [&](const char* k) -> const std::string& {
      auto it = d.find(k);
      return it != d.end() && it->is_string() ? it->get_ref<const std::string&>() : empty;
    };
    sqlite3_bind_text(ins, 1, text("id").c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, text("title").c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, text("body").c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) die(std::string("sqlite insert: ") + sqlite3_errmsg(db));
    sqlite3_reset(ins);
  };
  auto t0 = Clock::now();
  for (const Value& b : w.batches) {
    sql(db, "BEGIN");
    for (const Value& d : b) bind_doc(d);
    sql(db, "COMMIT");
  }
  m.bulk_docs_s = static_cast<double>(w.docs.size()) / seconds_since(t0);
  t0 = Clock::now();
  std::size_t n = 0;
  // Autocommit: one sync each.
  while (seconds_since(t0) < durable_seconds()) bind_doc(durable_doc(w, n++));
  m.durable1_docs_s = static_cast<double>(n) / seconds_since(t0);
  sql(db, "PRAGMA wal_checkpoint(TRUNCATE)");

  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(
      db, "SELECT id, title, body, bm25(docs) FROM docs WHERE docs MATCH ?1 ORDER BY rank LIMIT 10", -1, &q,
      nullptr);
  auto run = [&](const std::string& text) {
    sqlite3_bind_text(q, 1, text.c_str(), -1, SQLITE_TRANSIENT);
    int rc;
    std::size_t bytes = 0;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW)
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(q, 2));
    if (rc != SQLITE_DONE) die(std::string("sqlite query: ") + sqlite3_errmsg(db) + " for " + text);
    sqlite3_reset(q);
    return bytes;
  };
  std::vector<std::string> queries;
  for (const auto& s : w.queries) queries.push_back(fts_query(s));
  for (const auto& s : queries) run(s);
  std::vector<double> lat;
  for (int r = 0; r < w.rounds; ++r) {
    for (const auto& s : queries) {
      auto t = Clock::now();
      run(s);
      lat.push_back(micros_since(t));
    }
  }
  m.query = summarise(std::move(lat));
  sqlite3_finalize(q);
  sqlite3_finalize(ins);
  sqlite3_close(db);
  std::error_code ec;
  m.index_bytes = fs::file_size(file, ec);
  m.ran = true;
  return m;
}

std::string fixed(double v, int digits = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string mib(std::uint64_t b) {
  return fixed(static_cast<double>(b) / (1024.0 * 1024.0), 1) + " MiB";
}

const char* verdict(bool ok) {
  return ok ? "ok" : "MISSED";
}

struct Imported {
  int shards = 1;               // asked for
  int reported = 1;             // db.info's "shards" (1 when it has none)
  double docs_s = 0;            // end to end: ctl's start to its exit
  std::uint64_t bytes = 0;      // db.info's disk_bytes right after
  std::uint64_t log_bytes = 0;  // of which the write-ahead log's files
};

struct Compacted {
  std::string label;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  double seconds = 0;
};

std::string ratio_verdict(double v, double target, bool at_least) {
  return std::string(" (target ") + (at_least ? ">= " : "<= ") + fixed(target, 2) + ") " +
         verdict(at_least ? v >= target : v <= target);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4)
    die("usage: quon_bench_server CORPUS.jsonl QUERIES.txt WORK_DIR [SERVER_BINARY [CTL_BINARY]]");
  const fs::path work = argv[3];
  const std::string server = argc > 4 ? argv[4] : "";
  const std::string ctl =
      argc > 5 ? argv[5]
               : (server.empty() ? "" : (fs::path(server).parent_path() / "quon_indexer_ctl").string());
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work);

  const Workload w = load(argv[1], argv[2]);
  std::cout << "corpus: " << w.docs.size() << " documents in batches of " << w.batches.front().size() << ", "
            << w.queries.size() << " queries x " << w.rounds << " rounds, durable adds for "
            << durable_seconds() << " s per configuration and round\n"
            << std::flush;
  const bool have_server = !server.empty() && fs::exists(server);
  const bool have_ctl = have_server && fs::exists(ctl);
  const bool do_import = have_ctl && part_on("BENCH_IMPORT");
  // ctl reads an NDJSON file: the corpus itself, or the sample this run takes of it.
  fs::path import_file = argv[1];
  if (have_ctl && env_long("BENCH_DOCS", 0) > 0) {
    import_file = work / "sample.jsonl";
    std::ofstream out(import_file);
    for (const Value& d : w.docs) out << d.dump() << '\n';
    if (!out) die("cannot write " + import_file.string());
  }
  std::vector<std::string> notes;
  if (have_server && !have_ctl)
    notes.push_back("ctl imports, import under queries and restart skipped: no " + ctl);

  Measures raw;
  Measures rpc;
  Latency plain;  // the server through a minimal blocking client
  Latency floor;  // a blocking echo server through the same client
  std::vector<Imported> imports;
  int sharded = 0;  // shards of the database the sharded queries ran on (0: none)
  Latency sharded_query, loaded_query;
  std::size_t loaded_samples = 0;
  // A snapshot of the queried database while ctl imports the corpus into it again.
  struct SnapshotRun {
    bool ran = false;
    std::string db;
    double seconds = 0, restore_seconds = 0, import_seconds = 0;
    double overlap = 0;  // the share of the snapshot's time the import ran
    Latency idle, during, import_only;
    std::size_t samples = 0;
    std::uint64_t held = 0;
    Value result;
  } snap;
  double loaded_import_docs_s = 0;
  double sharded_durable1 = 0, sharded_durable8 = 0;
  double mixed_idle_qps = 0, mixed_busy_qps = 0;
  std::vector<Latency> mixed_idle, mixed_busy;
  std::vector<Compacted> compacted;
  Compacted raw_compacted;
  bool server_compacts = true;
  const double docs = static_cast<double>(w.docs.size());
  {
    RawSide a(work / "engine");
    std::optional<ServerSide> b;
    if (have_server) {
      b.emplace(work / "server", server);
    } else {
      std::cout << "(b) server through RPC: skipped (no server binary " << server << ")\n";
    }
    // Each large load is compacted right after it: a database left quiet after an import is
    // compacted by the engine on its own, which would otherwise land in a later measurement.
    // The queries then run on compacted databases on every side, as they are served once the
    // import is over.
    const bool compact = part_on("BENCH_COMPACT");
    auto compact_server = [&](const std::string& db, const std::string& label) {
      if (!compact || !server_compacts) return;
      const auto t0 = Clock::now();
      auto c = b->compact(db);
      if (!c) {
        server_compacts = false;
        notes.push_back("db.compact skipped: the server has no such method");
        return;
      }
      compacted.push_back(
          {label, c->value("disk_bytes_before", std::uint64_t{0}), b->index_bytes(db), seconds_since(t0)});
    };
    raw.bulk_docs_s = docs / a.bulk(w);
    raw.index_bytes = a.index_bytes();
    if (compact) {
      const auto t0 = Clock::now();
      a.compact();
      raw_compacted = {"raw", raw.index_bytes, a.index_bytes(), seconds_since(t0)};
    }
    std::cout << "(a) bulk indexed\n" << std::flush;
    if (b) {
      rpc.bulk_docs_s = docs / b->bulk(w);
      rpc.index_bytes = b->index_bytes("bench");
      compact_server("bench", "1 shard");
      std::cout << "(b) bulk indexed\n" << std::flush;
    }

    // The corpus through quon_indexer_ctl into databases of 1, 2, 4 and 8 shards; the largest
    // stays for the sharded queries, the others are dropped to keep the disk and the page cache
    // to what the measurement needs.
    std::string sharded_db;
    if (b && do_import) {
      std::vector<int> counts = shard_counts();
      if (!b->has_shards()) {
        notes.push_back("the server reports no \"shards\": one ctl import into a database of one index");
        counts = {1};
      }
      for (const int n : counts) {
        const std::string db = "import-" + std::to_string(n);
        b->create(db, n);
        const CtlRun r = ctl_import(ctl, b->socket(), db, import_file, work / (db + ".log"), [](Child&) {});
        if (r.status != 0 || acknowledged(r.out) != w.docs.size())
          die("ctl import into " + db + " failed: " + r.out.substr(0, 600));
        Imported im;
        im.shards = n;
        const Value info = b->info(db);
        im.reported = info.value("shards", 1);
        im.docs_s = docs / r.seconds;
        im.bytes = info.value("disk_bytes", std::uint64_t{0});
        im.log_bytes = tree_bytes(work / "server" / "data" / db / "wal");
        imports.push_back(im);
        std::cout << "ctl import into " << n << " shard(s) done\n" << std::flush;
        if (n != counts.back()) {
          b->drop(db);
        } else if (n > 1) {
          sharded_db = db;
          sharded = n;
          compact_server(db, std::to_string(n) + " shards");
        }
      }
    }

    std::vector<Value> queries;
    for (const auto& q : w.queries) queries.push_back(Value{{"match", q}});
    a.query_pass(queries, nullptr);  // warm-up
    if (b) b->query_pass("bench", queries, nullptr);
    if (b && sharded) b->query_pass(sharded_db, queries, nullptr);
    std::vector<double> lat_a, lat_b, lat_s, lat_plain, lat_floor;
    FloorServer floor_server(work / "floor.sock");
    const std::string floor_body = R"({"jsonrpc":"2.0","method":"rpc.health","id":1})";
    for (int r = 0; r < w.rounds; ++r) {
      a.query_pass(queries, &lat_a);
      if (b) b->query_pass("bench", queries, &lat_b);
      if (b && sharded) b->query_pass(sharded_db, queries, &lat_s);
      if (b) b->plain_query_pass(queries, &lat_plain);
      for (std::size_t i = 0; i < queries.size(); ++i) {
        auto t = Clock::now();
        plain_call(floor_server.socket(), floor_body);
        lat_floor.push_back(micros_since(t));
      }
    }
    floor = summarise(std::move(lat_floor));
    raw.query = summarise(std::move(lat_a));
    rpc.query = summarise(std::move(lat_b));
    sharded_query = summarise(std::move(lat_s));
    plain = summarise(std::move(lat_plain));
    std::cout << "queries done\n" << std::flush;

    // Highlights on the top 10 against the same search without them, passes alternating.
    std::vector<double> hl_a0, hl_a1, hl_b0, hl_b1;
    a.options_pass(queries, nullptr, true);  // warm-up
    if (b) b->options_pass(queries, nullptr, true);
    for (int r = 0; r < w.rounds; ++r) {
      a.options_pass(queries, &hl_a0, false);
      a.options_pass(queries, &hl_a1, true);
      if (b) b->options_pass(queries, &hl_b0, false);
      if (b) b->options_pass(queries, &hl_b1, true);
    }
    raw.plain_top10 = summarise(std::move(hl_a0));
    raw.highlight_top10 = summarise(std::move(hl_a1));
    rpc.plain_top10 = summarise(std::move(hl_b0));
    rpc.highlight_top10 = summarise(std::move(hl_b1));
    std::cout << "highlight queries done\n" << std::flush;

    // Searches from 8 threads, alone and while a trickle of small writes goes to the same database.
    if (part_on("BENCH_MIXED")) {
      for (int r = 0; r < 2; ++r) {
        auto [q0, l0] = a.mixed(queries, w, 0, kDurableClients, 2.0);
        auto [q1, l1] = a.mixed(queries, w, kMixedWrites, kDurableClients, 2.0);
        mixed_idle_qps += q0 / 2;
        mixed_busy_qps += q1 / 2;
        mixed_idle.push_back(l0);
        mixed_busy.push_back(l1);
      }
      std::cout << "searches with small writes done\n" << std::flush;
    }

    // The same queries on the sharded database while ctl imports the corpus into another one of
    // the same server (default shards).
    const std::string load_db = "load";
    if (b && do_import && part_on("BENCH_LOAD")) {
      const std::string target = sharded ? sharded_db : "bench";
      b->create(load_db, std::nullopt);
      std::vector<double> lat;
      const CtlRun r = ctl_import(ctl, b->socket(), load_db, import_file, work / "load.log", [&](Child& c) {
        b->query_pass(target, queries, &lat, [&](std::size_t) { return c.running(); });
      });
      if (r.status != 0) die("ctl import into " + load_db + " failed: " + r.out.substr(0, 600));
      loaded_import_docs_s = docs / r.seconds;
      loaded_samples = lat.size();
      loaded_query = summarise(std::move(lat));
      b->drop(load_db);
      std::cout << "queries during an import done\n" << std::flush;
    }

    // Durable adds into the full databases in alternating rounds: one client, then eight, on
    // each side, each for the same time. Nobody searches them: writes while searches run wait
    // for their commit.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    constexpr int durable_rounds = 3;
    const double secs = durable_seconds();
    std::vector<DurableRun> a1, a8, b1, b8, s1, s8;
    std::size_t next_id = 0;
    auto take = [&](std::vector<DurableRun>& runs, DurableRun r) {
      next_id = r.begin + r.count;
      runs.push_back(r);
    };
    for (int r = 0; r < durable_rounds; ++r) {
      take(a1, a.durable(w, next_id, secs, 1));
      if (b) take(b1, b->durable("bench", w, next_id, secs, 1));
      if (b && sharded) take(s1, b->durable(sharded_db, w, next_id, secs, 1));
      take(a8, a.durable(w, next_id, secs, kDurableClients));
      if (b) take(b8, b->durable("bench", w, next_id, secs, kDurableClients));
      if (b && sharded) take(s8, b->durable(sharded_db, w, next_id, secs, kDurableClients));
    }
    auto rate = [](const std::vector<DurableRun>& runs) {
      double n = 0, t = 0;
      for (const DurableRun& r : runs) n += static_cast<double>(r.count), t += r.seconds;
      return t > 0 ? n / t : 0;
    };
    raw.durable1_docs_s = rate(a1);
    raw.durable8_docs_s = rate(a8);
    raw.ran = true;
    if (b) {
      rpc.durable1_docs_s = rate(b1);
      rpc.durable8_docs_s = rate(b8);
      rpc.ran = true;
    }
    if (b && sharded) {
      sharded_durable1 = rate(s1);
      sharded_durable8 = rate(s8);
    }
    std::cout << "durable adds done\n" << std::flush;

    // Durable deletes of documents just added, in the same rounds and configurations: as many
    // from each round as its one-client add made.
    double d1 = 0, d8 = 0, e1 = 0, e8 = 0, deleted = 0;
    for (int r = 0; r < durable_rounds; ++r) {
      const auto k = static_cast<std::size_t>(r);
      std::size_t per = a1[k].count;
      for (const auto* runs : {&a8, &b1, &b8}) per = std::min(per, runs->empty() ? per : (*runs)[k].count);
      deleted += static_cast<double>(per);
      d1 += a.durable_delete(a1[k].begin, per, 1);
      if (b) e1 += b->durable_delete("bench", b1[k].begin, per, 1);
      d8 += a.durable_delete(a8[k].begin, per, kDurableClients);
      if (b) e8 += b->durable_delete("bench", b8[k].begin, per, kDurableClients);
    }
    raw.delete1_docs_s = deleted / d1;
    raw.delete8_docs_s = deleted / d8;
    if (b) {
      rpc.delete1_docs_s = deleted / e1;
      rpc.delete8_docs_s = deleted / e8;
    }
    std::cout << "durable deletes done\n" << std::flush;

    // db.snapshot of the queried database while ctl imports the corpus into it again (upserts)
    // and searches run on it; then db.restore of the copy, timed against the import of the corpus
    // into a new database of the same shards.
    if (b && do_import && part_on("BENCH_SNAPSHOT") && !imports.empty()) {
      snap.db = sharded ? sharded_db : "bench";
      std::vector<double> idle_lat, snap_lat, import_lat;
      // The import replaces documents it holds already: the count stays what it is now.
      const std::uint64_t held = snap.held = b->info(snap.db).value("num_docs", std::uint64_t{0});
      for (int r = 0; r < 2; ++r) b->query_pass(snap.db, queries, &idle_lat);
      const double expected = docs / imports.back().docs_s;
      std::atomic<int> phase{0};  // 0 before the snapshot, 1 during it, 2 after
      Clock::time_point snap_began{}, import_ended{};
      std::thread snapshotter;
      const CtlRun r =
          ctl_import(ctl, b->socket(), snap.db, import_file, work / "snapshot-import.log", [&](Child& c) {
            const auto start_at = Clock::now() + std::chrono::duration<double>(expected / 10);
            snapshotter = std::thread([&] {
              std::this_thread::sleep_until(start_at);
              phase = 1;
              const auto t0 = Clock::now();
              auto v = try_call(b->socket(),
                                rpc_body("db.snapshot", {{"db", snap.db}, {"dir", "bench-snapshot"}}));
              snap.seconds = seconds_since(t0);
              snap_began = t0;
              if (v) snap.result = std::move(*v);
              phase = 2;
            });
            // One query at a time, each counted for the phase it ran in from start to end.
            for (std::size_t k = 0; c.running() || phase.load() < 2; ++k) {
              const int before = phase.load();
              std::vector<double> one;
              b->query_pass(snap.db, {queries[k % queries.size()]}, &one);
              const int after = phase.load();
              if (before == 1 && after == 1)
                snap_lat.push_back(one.at(0));
              else if (before == after && c.running())
                import_lat.push_back(one.at(0));
              if (c.running()) import_ended = Clock::now();
            }
          });
      snapshotter.join();
      // The import's end, as far as the queries could tell: the last look that found ctl running.
      const double import_ran = std::chrono::duration<double>(import_ended - snap_began).count();
      snap.overlap = snap.seconds > 0 ? std::clamp(import_ran / snap.seconds, 0.0, 1.0) : 0;
      if (r.status != 0) die("ctl import into " + snap.db + " failed: " + r.out.substr(0, 600));
      if (!snap.result.contains("result")) die("db.snapshot failed: " + snap.result.dump().substr(0, 600));
      snap.import_seconds = docs / imports.back().docs_s;
      const auto t0 = Clock::now();
      auto restored =
          try_call(b->socket(), rpc_body("db.restore", {{"dir", "bench-snapshot"}, {"db", "restored"}}));
      snap.restore_seconds = seconds_since(t0);
      if (!restored || !restored->contains("result"))
        die("db.restore failed: " + (restored ? restored->dump().substr(0, 600) : std::string("no reply")));
      if ((*restored)["result"].value("num_docs", std::uint64_t{0}) != held)
        die("db.restore: " + (*restored)["result"].dump() + " holds another count than " +
            std::to_string(held));
      b->drop("restored");
      fs::remove_all(work / "server" / "data" / "snapshots" / "bench-snapshot", ec);
      snap.idle = summarise(std::move(idle_lat));
      snap.samples = snap_lat.size();
      snap.during = summarise(std::move(snap_lat));
      snap.import_only = summarise(std::move(import_lat));
      snap.ran = true;
      std::cout << "snapshot during an import done\n" << std::flush;
    }
  }
  Restart crash;
  if (have_ctl && part_on("BENCH_CRASH")) {
    // The crashed server's database has the default shard count; the last import (the most
    // shards) is the closest rate measured.
    const double expected = imports.empty() ? 0 : docs / imports.back().docs_s;
    crash = crash_restart(server, ctl, import_file, w.docs.size(), expected, work / "crash");
    std::cout << "restart after kill -9 done\n" << std::flush;
  }
  const Measures lite = run_sqlite(w, work / "sqlite");
  std::cout << "(c) sqlite fts5: done\n\n";

  auto row = [&](const std::string& label, auto get, const std::string& unit) {
    std::cout << label << ": raw " << get(raw) << unit;
    if (rpc.ran) std::cout << " | server " << get(rpc) << unit;
    std::cout << " | sqlite " << get(lite) << unit << "\n";
  };
  row(
      "bulk indexing (batches, one commit each)", [](const Measures& m) { return fixed(m.bulk_docs_s); },
      " docs/s");
  if (!imports.empty()) {
    std::cout << "ctl import of the NDJSON file (start to exit of quon_indexer_ctl):";
    for (const Imported& im : imports) {
      std::cout << (&im == &imports.front() ? " " : " | ") << im.shards << " shard"
                << (im.shards > 1 ? "s " : " ") << fixed(im.docs_s) << " docs/s, " << mib(im.bytes);
      if (im.log_bytes) std::cout << " (log " << mib(im.log_bytes) << ")";
      if (im.reported != im.shards) std::cout << " (db.info: " << im.reported << ")";
    }
    std::cout << "\n";
  }
  if (loaded_import_docs_s > 0)
    std::cout << "ctl import into another database while the queries run (default shards): "
              << fixed(loaded_import_docs_s) << " docs/s\n";
  row(
      "durable adds into the full database, 1 client",
      [](const Measures& m) { return fixed(m.durable1_docs_s); }, " docs/s");
  std::cout << "durable adds into the full database, 8 clients: raw " << fixed(raw.durable8_docs_s)
            << " docs/s";
  if (rpc.ran) std::cout << " | server " << fixed(rpc.durable8_docs_s) << " docs/s";
  std::cout << "\n";
  if (sharded)
    std::cout << "durable adds into the full database, server with " << sharded << " shards: 1 client "
              << fixed(sharded_durable1) << " docs/s | 8 clients " << fixed(sharded_durable8) << " docs/s\n";
  row(
      "query top 10 median", [](const Measures& m) { return fixed(m.query.median); }, " us");
  row(
      "query top 10 p99", [](const Measures& m) { return fixed(m.query.p99); }, " us");
  if (sharded)
    std::cout << "query top 10, server with " << sharded << " shards: median " << fixed(sharded_query.median)
              << " us, p99 " << fixed(sharded_query.p99) << " us\n";
  if (loaded_samples)
    std::cout << "query top 10 during a ctl import into another database (" << (sharded ? sharded : 1)
              << " shard(s), " << loaded_samples << " queries): median " << fixed(loaded_query.median)
              << " us, p99 " << fixed(loaded_query.p99) << " us\n";
  if (rpc.ran)
    std::cout << "query top 10 through a minimal blocking client (not the index client): median "
              << fixed(plain.median) << " us, p99 " << fixed(plain.p99) << " us\n";
  std::cout << "machine floor (the same client, a blocking echo server in this process): median "
            << fixed(floor.median) << " us, p99 " << fixed(floor.p99) << " us\n";
  row(
      "index size", [](const Measures& m) { return mib(m.index_bytes); }, "");
  if (raw_compacted.after)
    std::cout << "index size, raw engine: " << mib(raw_compacted.before) << " before db_compact, "
              << mib(raw_compacted.after) << " after (" << fixed(raw_compacted.seconds, 1) << " s)\n";
  for (const Compacted& c : compacted)
    std::cout << "index size, server with " << c.label << ": " << mib(c.before) << " before db.compact, "
              << mib(c.after) << " after (" << fixed(c.seconds, 1) << " s)\n";
  auto side = [&](const std::string& label, auto get, const std::string& unit) {
    std::cout << label << ": raw " << get(raw) << unit;
    if (rpc.ran) std::cout << " | server " << get(rpc) << unit;
    std::cout << "\n";
  };
  side(
      "top 10 median without | with highlight",
      [](const Measures& m) { return fixed(m.plain_top10.median) + " | " + fixed(m.highlight_top10.median); },
      " us");
  side(
      "top 10 p99 without | with highlight",
      [](const Measures& m) { return fixed(m.plain_top10.p99) + " | " + fixed(m.highlight_top10.p99); },
      " us");
  side(
      "durable deletes, 1 | 8 clients",
      [](const Measures& m) { return fixed(m.delete1_docs_s) + " | " + fixed(m.delete8_docs_s); }, " docs/s");
  if (crash.ran) {
    const std::uint64_t replayed = crash.present > crash.committed ? crash.present - crash.committed : 0;
    std::cout << "restart after kill -9 halfway through a ctl import of " << crash.total
              << " documents: " << crash.acknowledged << " acknowledged, " << crash.progress_at_kill
              << " in ctl's progress at the kill, " << crash.committed
              << " in the committed index files, log " << mib(crash.log_bytes) << "\n";
    std::cout << "restart: accepting after " << fixed(crash.to_accept, 3) << " s, rpc.health after "
              << fixed(crash.to_health, 3) << " s, the database serving after " << fixed(crash.to_serving, 3)
              << " s with " << crash.present << " documents: " << replayed << " replayed, "
              << fixed(static_cast<double>(replayed) / std::max(crash.to_serving, 1e-6)) << " docs/s\n";
  }
  if (!crash.server_says.empty()) {
    std::cout << "restart: the server's log: " << crash.server_says;
    unsigned long long writes = 0, replayed = 0, ms = 0;
    if (std::sscanf(crash.server_says.c_str(),
                    "replayed %llu writes (%llu documents) from the log in %llu ms", &writes, &replayed,
                    &ms) == 3 &&
        ms > 0)
      std::cout << ": " << fixed(1000.0 * static_cast<double>(replayed) / static_cast<double>(ms))
                << " docs/s";
    std::cout << "\n";
  }
  if (!crash.note.empty()) std::cout << "restart: " << crash.note << "\n";

  if (!mixed_idle.empty()) {
    std::cout << "raw searches from " << kDurableClients << " threads alone | with " << kMixedWrites
              << " small writes/s: " << fixed(mixed_idle_qps) << " | " << fixed(mixed_busy_qps)
              << " searches/s, p99 " << fixed(mixed_idle.back().p99) << " | " << fixed(mixed_busy.back().p99)
              << " us\n";
  }

  std::cout << "\nratios\n";
  std::cout << "raw 8 clients / 1 client durable adds: "
            << fixed(raw.durable8_docs_s / raw.durable1_docs_s, 2) << "x\n";
  if (rpc.ran) {
    const double bulk = rpc.bulk_docs_s / raw.bulk_docs_s;
    const double group = rpc.durable8_docs_s / rpc.durable1_docs_s;
    const double median_gap = rpc.query.median - raw.query.median;
    const double p99 = rpc.query.p99 / raw.query.p99;
    std::cout << "server/raw bulk indexing: " << fixed(bulk, 2) << " (target >= 0.80) "
              << verdict(bulk >= 0.8) << "\n";
    std::cout << "server 8 clients / 1 client durable adds: " << fixed(group, 2) << "x (target >= 5) "
              << verdict(group >= 5) << "\n";
    std::cout << "server/raw durable adds, 8 clients: " << fixed(rpc.durable8_docs_s / raw.durable8_docs_s, 2)
              << "\n";
    std::cout << "server - raw query median: " << fixed(median_gap) << " us (target <= 150) "
              << verdict(median_gap <= 150) << "\n";
    std::cout << "server/raw query p99: " << fixed(p99, 2) << " (target <= 1.30) " << verdict(p99 <= 1.3)
              << "\n";
    std::cout << "server/raw index size: " << fixed(static_cast<double>(rpc.index_bytes) / raw.index_bytes, 2)
              << "\n";
  }
  if (!mixed_idle.empty()) {
    const double qps = mixed_busy_qps / mixed_idle_qps;
    const double p99 = mixed_busy.back().p99 / mixed_idle.back().p99;
    std::cout << "raw searches/s with " << kMixedWrites << " small writes/s / alone: " << fixed(qps, 2)
              << " (target >= 0.80) " << verdict(qps >= 0.8) << ", p99: " << fixed(p99, 2) << "\n";
  }
  auto highlight_ratio = [](const Measures& m) { return m.highlight_top10.median / m.plain_top10.median; };
  std::cout << "raw highlight/plain top 10 median: " << fixed(highlight_ratio(raw), 2) << " (target <= 1.30) "
            << verdict(highlight_ratio(raw) <= 1.3) << "\n";
  std::cout << "raw durable deletes/adds, 1 client: " << fixed(raw.delete1_docs_s / raw.durable1_docs_s, 2)
            << ", 8 clients: " << fixed(raw.delete8_docs_s / raw.durable8_docs_s, 2) << "\n";
  if (rpc.ran) {
    std::cout << "server highlight/plain top 10 median: " << fixed(highlight_ratio(rpc), 2)
              << " (target <= 1.30) " << verdict(highlight_ratio(rpc) <= 1.3) << "\n";
    std::cout << "server durable deletes/adds, 1 client: "
              << fixed(rpc.delete1_docs_s / rpc.durable1_docs_s, 2)
              << ", 8 clients: " << fixed(rpc.delete8_docs_s / rpc.durable8_docs_s, 2) << " (target ~1) \n";
  }
  std::cout << "sqlite/raw bulk indexing: " << fixed(lite.bulk_docs_s / raw.bulk_docs_s, 2)
            << ", query median: " << fixed(lite.query.median / raw.query.median, 2)
            << ", p99: " << fixed(lite.query.p99 / raw.query.p99, 2) << "\n";

  // The ingest targets: bulk import at least the embedded peer's rate, durable adds at least
  // FTS5's, queries and size against the baselines of this run.
  const double lucene = env_double("LUCENE_BULK");
  const double sphinx = env_double("SPHINX_BULK");
  for (const Imported& im : imports) {
    std::cout << "ctl import " << im.shards
              << " shard(s) / sqlite bulk: " << fixed(im.docs_s / lite.bulk_docs_s, 2)
              << ", / raw bulk: " << fixed(im.docs_s / raw.bulk_docs_s, 2);
    if (lucene > 0) std::cout << ", / Lucene++ bulk: " << fixed(im.docs_s / lucene, 2);
    if (sphinx > 0) std::cout << ", / Sphinx bulk: " << fixed(im.docs_s / sphinx, 2);
    std::cout << "\n";
  }
  if (!imports.empty()) {
    const Imported& best = imports.back();
    if (lucene > 0)
      std::cout << "ctl import " << best.shards << " shard(s) / Lucene++ bulk (" << fixed(lucene)
                << " docs/s given): " << fixed(best.docs_s / lucene, 2)
                << ratio_verdict(best.docs_s / lucene, 1, true) << "\n";
    else
      std::cout << "ctl import / Lucene++ bulk: set LUCENE_BULK (anchors.sh prints it) for this line\n";
  }
  if (rpc.ran) {
    const double d1 = rpc.durable1_docs_s / lite.durable1_docs_s;
    std::cout << "server durable adds 1 client / sqlite durable adds (1 shard): " << fixed(d1, 2)
              << ratio_verdict(d1, 1, true) << "\n";
  }
  if (sharded) {
    const double d1 = sharded_durable1 / lite.durable1_docs_s;
    const double g = sharded_durable8 / sharded_durable1;
    std::cout << "server durable adds 1 client / sqlite durable adds (" << sharded
              << " shards): " << fixed(d1, 2) << ratio_verdict(d1, 1, true) << "\n";
    std::cout << "server 8 clients / 1 client durable adds (" << sharded << " shards): " << fixed(g, 2) << "x"
              << ratio_verdict(g, 5, true) << "\n";
    std::cout << "server " << sharded
              << " shards/raw query median: " << fixed(sharded_query.median / raw.query.median, 2)
              << ", p99: " << fixed(sharded_query.p99 / raw.query.p99, 2) << "; " << sharded
              << " shards / 1 shard median: " << fixed(sharded_query.median / rpc.query.median, 2)
              << ", p99: " << fixed(sharded_query.p99 / rpc.query.p99, 2) << "\n";
  }
  if (loaded_samples) {
    const Latency& idle = sharded ? sharded_query : rpc.query;
    const double r = loaded_query.p99 / idle.p99;
    std::cout << "server query p99 during a ctl import / idle p99: " << fixed(r, 2)
              << ratio_verdict(r, 2, false) << "\n";
  }
  if (snap.ran) {
    const double r = snap.samples ? snap.during.p99 / snap.idle.p99 : 0;
    std::cout << "db.snapshot of " << snap.db << " (" << w.docs.size()
              << " docs) during a ctl import into it: " << fixed(snap.seconds, 2) << " s, position "
              << snap.result["result"].value("position", 0) << ", "
              << snap.result["result"].value("log_records", 0) << " log records, "
              << mib(snap.result["result"].value("disk_bytes", std::uint64_t{0}))
              << ", the import running for " << fixed(100 * snap.overlap) << "% of it\n";
    std::cout << "server query p99 during db.snapshot / idle p99: " << fixed(r, 2)
              << ratio_verdict(r, 1.5, false) << " (" << snap.samples << " queries, p99 "
              << fixed(snap.during.p99) << " us; idle " << fixed(snap.idle.p99) << " us; the import alone "
              << fixed(snap.import_only.p99) << " us)\n";
    const double t = snap.restore_seconds / snap.import_seconds;
    std::cout << "db.restore of the snapshot / ctl import of the corpus: " << fixed(snap.restore_seconds, 2)
              << " s / " << fixed(snap.import_seconds, 2) << " s = " << fixed(t, 2)
              << ratio_verdict(t, 1, false) << "\n";
  }
  if (rpc.ran) {
    std::cout << "server index size after import / sqlite: 1 shard "
              << fixed(static_cast<double>(rpc.index_bytes) / lite.index_bytes, 2);
    for (const Imported& im : imports)
      if (im.shards > 1)
        std::cout << ", " << im.shards << " shards "
                  << fixed(static_cast<double>(im.bytes) / lite.index_bytes, 2);
    std::cout << "\n";
  }
  for (const Compacted& c : compacted) {
    const double r = static_cast<double>(c.after) / lite.index_bytes;
    std::cout << "server index size after db.compact / sqlite (" << c.label << "): " << fixed(r, 2)
              << ratio_verdict(r, 2, false) << "\n";
  }
  if (crash.ran)
    std::cout << "restart after kill -9: acknowledged documents present: "
              << verdict(crash.present >= crash.acknowledged) << " (" << crash.present
              << " >= " << crash.acknowledged << ")\n";
  for (const auto& n : notes) std::cout << "note: " << n << "\n";

  // For anchors.sh: the figures its ratio lines divide by.
  if (const char* path = std::getenv("BENCH_RESULTS"); path && *path) {
    std::ofstream out(path);
    out << "docs=" << w.docs.size() << "\nraw_bulk=" << fixed(raw.bulk_docs_s)
        << "\nsqlite_bulk=" << fixed(lite.bulk_docs_s) << "\nsqlite_durable1=" << fixed(lite.durable1_docs_s)
        << "\n";
    if (rpc.ran)
      out << "server_bulk=" << fixed(rpc.bulk_docs_s) << "\nserver_durable1=" << fixed(rpc.durable1_docs_s)
          << "\nserver_durable8=" << fixed(rpc.durable8_docs_s)
          << "\nserver_query_median=" << fixed(rpc.query.median)
          << "\nserver_query_p99=" << fixed(rpc.query.p99) << "\n";
    for (const Imported& im : imports) out << "import_" << im.shards << "=" << fixed(im.docs_s) << "\n";
    if (!imports.empty()) out << "import_best_shards=" << imports.back().shards << "\n";
    if (sharded)
      out << "sharded_query_median=" << fixed(sharded_query.median)
          << "\nsharded_query_p99=" << fixed(sharded_query.p99) << "\n";
    for (const Compacted& c : compacted)
      out << "compacted_bytes_" << (c.label == "1 shard" ? std::string("1") : std::to_string(sharded)) << "="
          << c.after << "\n";
  }
  if (!std::getenv("BENCH_KEEP")) fs::remove_all(work, ec);
  return 0;
}
