// Benchmark of the search server: the engine in-process, the server through RPC, and SQLite FTS5
// on the same documents, in one run. Prints docs/s, query latencies, index sizes and ratios.
// Usage: quon_bench_server CORPUS.jsonl QUERIES.txt WORK_DIR [SERVER_BINARY]
// Environment: BENCH_DOCS (all), BENCH_ROUNDS (5), BENCH_DURABLE (400 per configuration), BENCH_BATCH (1000).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <quon/index_sdk/client.hpp>
#include <quon/json/json.hpp>
#include <quon/openrpc/transport.hpp>
#include <quon/search_engine/engine.hpp>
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

[[noreturn]] void die(const std::string& what) {
  std::cerr << "bench: " << what << "\n";
  std::exit(1);
}

long env_long(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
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

Value default_schema() {
  return Value::parse(R"({"fields":[
    {"name":"id","type":"str","stored":true,"indexed":true,"fast":false,"tokenizer":"default"},
    {"name":"title","type":"text","stored":true,"indexed":true,"fast":false,"tokenizer":"default"},
    {"name":"body","type":"text","stored":true,"indexed":true,"fast":false,"tokenizer":"default"}]})");
}

struct Workload {
  std::vector<Value> docs;
  std::vector<Value> batches;  // arrays of docs, built before any timing
  std::vector<std::string> queries;
  std::vector<Value> durable_docs;  // distinct ids, not in the bulk set
  int rounds = 5;
};

Workload load(const std::string& corpus, const std::string& queries) {
  Workload w;
  const long max_docs = env_long("BENCH_DOCS", 0);
  const long batch = std::max(1L, env_long("BENCH_BATCH", 1000));
  const long durable = std::max(8L, env_long("BENCH_DURABLE", 400));
  w.rounds = static_cast<int>(std::max(1L, env_long("BENCH_ROUNDS", 5)));
  std::ifstream in(corpus);
  if (!in) die("cannot read " + corpus);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(std::move(line));
  // A smaller run takes an even sample of the whole corpus, not just its first entries.
  const std::size_t wanted =
      max_docs > 0 ? std::min(lines.size(), static_cast<std::size_t>(max_docs)) : lines.size();
  for (std::size_t k = 0; k < wanted; ++k) {
    const std::string& line = lines[k * lines.size() / wanted];
    auto v = quon::json::parse(line);
    if (!v) die(corpus + ": " + v.error().message);
    w.docs.push_back(std::move(*v));
  }
  for (std::size_t i = 0; i < w.docs.size(); i += static_cast<std::size_t>(batch)) {
    Value b = Value::array();
    for (std::size_t j = i; j < std::min(w.docs.size(), i + static_cast<std::size_t>(batch)); ++j)
      b.push_back(w.docs[j]);
    w.batches.push_back(std::move(b));
  }
  // A uniform sample of the corpus (its dictionary entries and its short glosses alike).
  const long samples = 2 * durable + 2 * kDurableClients * 3;
  const std::size_t stride = std::max<std::size_t>(1, w.docs.size() / static_cast<std::size_t>(samples));
  for (long i = 0; i < samples; ++i) {
    Value d = w.docs[(static_cast<std::size_t>(i) * stride) % w.docs.size()];
    d["id"] = "durable-" + std::to_string(i);
    w.durable_docs.push_back(std::move(d));
  }
  std::ifstream q(queries);
  if (!q) die("cannot read " + queries);
  for (std::string line; std::getline(q, line);)
    if (!line.empty()) w.queries.push_back(line);
  return w;
}

// How many durable adds each configuration makes: the same number of documents for 1 and 8 clients.
std::size_t durable_count() {
  return static_cast<std::size_t>(std::max(8L, env_long("BENCH_DURABLE", 400)));
}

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
    for (const char* db : {"bench", "durable"})
      if (auto r = engine_->db_create(db, default_schema()); !r) die("engine: " + r.error().message);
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
  double durable_delete(const Workload& w, std::size_t begin, std::size_t count, int clients) {
    std::atomic<std::size_t> next{begin};
    const std::size_t end = begin + count;
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < end;) {
          auto r = engine_->doc_delete("durable", {w.durable_docs[i]["id"].get<std::string>()});
          if (!r) die("engine delete: " + r.error().message);
          if ((*r)["deleted"] != 1) die("engine delete: nothing deleted");
        }
      });
    }
    for (auto& t : threads) t.join();
    return seconds_since(t0);
  }
  double durable(const Workload& w, std::size_t begin, std::size_t count, int clients) {
    std::atomic<std::size_t> next{begin};
    const std::size_t end = begin + count;
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < end;) {
          if (auto r = engine_->doc_add("durable", w.durable_docs[i]); !r)
            die("engine add: " + r.error().message);
        }
      });
    }
    for (auto& t : threads) t.join();
    return seconds_since(t0);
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

class ServerProcess {
 public:
  ServerProcess(const std::string& binary, const fs::path& socket, const fs::path& data,
                const fs::path& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> args{binary, "--socket", socket.string(), "--data-dir", data.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::setenv("QUON_LOG", "warn", 1);
    if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), environ) != 0)
      die("cannot start " + binary);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 3000; ++i) {
      if (connects(socket)) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        die("server exited at start; see " + log.string());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    die("server did not accept connections in 30 s");
  }
  ~ServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 1500; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

 private:
  static bool connects(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  pid_t pid_ = -1;
};

template <class R>
R check(quon::openrpc::Result<R> r, const char* what) {
  if (!r) die(std::string("server ") + what + ": " + r.error().display());
  return std::move(*r);
}

// One JSON-RPC call over a fresh blocking connection, like the index client but without its
// runtime: separates the client library's share of the latency from the server's.
Value plain_call(const fs::path& socket, const std::string& body) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    die("plain client: connect failed");
  std::string req =
      "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (std::size_t off = 0; off < req.size();) {
    const ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) die("plain client: send failed");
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
  if (head_end == std::string::npos) die("plain client: no response");
  // The same reader as the index client, so the two passes differ only in the client's I/O.
  auto v = quon::json::parse(std::string_view(resp).substr(head_end + 4));
  if (!v || !v->contains("result")) die("plain client: bad response " + resp.substr(0, 300));
  return std::move(*v);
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
      for (const char* db : {"bench", "durable"}) {
        sdk::DbCreateInput in{db, default_schema()};
        check(co_await client_->db_create(std::move(in)), "db.create");
      }
    });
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
  std::uint64_t index_bytes() {
    std::uint64_t bytes = 0;
    run([&]() -> asio::awaitable<void> {
      co_await select("bench");
      sdk::DbInfoInput in;
      bytes = check(co_await client_->db_info(in), "db.info").members.value("disk_bytes", std::uint64_t{0});
    });
    return bytes;
  }
  void query_pass(const std::vector<Value>& queries, std::vector<double>* lat) {
    run([&]() -> asio::awaitable<void> {
      co_await select("bench");
      for (const auto& q : queries) {
        auto t = Clock::now();
        sdk::SearchQueryInput in{q, 10, std::nullopt};
        auto res = co_await client_->search_query(std::move(in));
        if (lat) lat->push_back(micros_since(t));
        check(std::move(res), "search.query");
      }
    });
  }
  void plain_query_pass(const std::vector<Value>& queries, std::vector<double>* lat) {
    run([&]() -> asio::awaitable<void> { co_await select("bench"); });
    for (const auto& q : queries) {
      const std::string body = Value{
          {"jsonrpc", "2.0"},
          {"method", "search.query"},
          {"params", {{"query", q}, {"limit", 10}}},
          {"id", 1}}.dump();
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
  double durable_delete(const Workload& w, std::size_t begin, std::size_t count, int clients) {
    std::size_t next = begin;
    const std::size_t end = begin + count;
    auto t0 = Clock::now();
    for (int c = 0; c < clients; ++c) {
      asio::co_spawn(
          io_,
          [&]() -> asio::awaitable<void> {
            while (next < end) {
              const std::size_t i = next++;
              sdk::DocDeleteInput in{"durable", {w.durable_docs[i]["id"].get<std::string>()}};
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
  // `clients` concurrent clients, each adding one document at a time on its own connection.
  double durable(const Workload& w, std::size_t begin, std::size_t count, int clients) {
    run([&]() -> asio::awaitable<void> { co_await select("durable"); });
    std::size_t next = begin;
    const std::size_t end = begin + count;
    auto t0 = Clock::now();
    for (int c = 0; c < clients; ++c) {
      asio::co_spawn(
          io_,
          [&]() -> asio::awaitable<void> {
            while (next < end) {
              const std::size_t i = next++;
              sdk::DocAddInput in{w.durable_docs[i]};
              check(co_await client_->doc_add(std::move(in)), "doc.add");
            }
          },
          rethrow);
    }
    io_.run();
    io_.restart();
    return seconds_since(t0);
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
};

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
  const std::size_t n = durable_count();
  t0 = Clock::now();
  for (std::size_t i = 0; i < n; ++i) bind_doc(w.durable_docs[i]);  // autocommit: one sync each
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) die("usage: quon_bench_server CORPUS.jsonl QUERIES.txt WORK_DIR [SERVER_BINARY]");
  const fs::path work = argv[3];
  const std::string server = argc > 4 ? argv[4] : "";
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work);

  const Workload w = load(argv[1], argv[2]);
  std::cout << "corpus: " << w.docs.size() << " documents in batches of " << w.batches.front().size() << ", "
            << w.queries.size() << " queries x " << w.rounds << " rounds, " << durable_count()
            << " durable adds per configuration\n"
            << std::flush;

  Measures raw;
  Measures rpc;
  Latency plain;  // the server through a minimal blocking client
  Latency floor;  // a blocking echo server through the same client
  {
    RawSide a(work / "engine");
    std::optional<ServerSide> b;
    if (!server.empty() && fs::exists(server)) {
      b.emplace(work / "server", server);
    } else {
      std::cout << "(b) server through RPC: skipped (no server binary " << server << ")\n";
    }
    const double docs = static_cast<double>(w.docs.size());
    raw.bulk_docs_s = docs / a.bulk(w);
    raw.index_bytes = a.index_bytes();
    std::cout << "(a) bulk indexed\n" << std::flush;
    if (b) {
      rpc.bulk_docs_s = docs / b->bulk(w);
      rpc.index_bytes = b->index_bytes();
      std::cout << "(b) bulk indexed\n" << std::flush;
    }

    std::vector<Value> queries;
    for (const auto& q : w.queries) queries.push_back(Value{{"match", q}});
    a.query_pass(queries, nullptr);  // warm-up
    if (b) b->query_pass(queries, nullptr);
    std::vector<double> lat_a, lat_b, lat_plain, lat_floor;
    FloorServer floor_server(work / "floor.sock");
    const std::string floor_body = R"({"jsonrpc":"2.0","method":"rpc.health","id":1})";
    for (int r = 0; r < w.rounds; ++r) {
      a.query_pass(queries, &lat_a);
      if (b) b->query_pass(queries, &lat_b);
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

    // Durable adds in alternating rounds: one client, then eight, on each side.
    constexpr int durable_rounds = 3;
    const std::size_t per = std::max<std::size_t>(kDurableClients, durable_count() / durable_rounds);
    double a1 = 0, a8 = 0, b1 = 0, b8 = 0;
    std::size_t at = 0;
    for (int r = 0; r < durable_rounds; ++r, at += 2 * per) {
      a1 += a.durable(w, at, per, 1);
      if (b) b1 += b->durable(w, at, per, 1);
      a8 += a.durable(w, at + per, per, kDurableClients);
      if (b) b8 += b->durable(w, at + per, per, kDurableClients);
    }
    const double total = static_cast<double>(per * durable_rounds);
    raw.durable1_docs_s = total / a1;
    raw.durable8_docs_s = total / a8;
    raw.ran = true;
    if (b) {
      rpc.durable1_docs_s = total / b1;
      rpc.durable8_docs_s = total / b8;
      rpc.ran = true;
    }
    std::cout << "durable adds done\n" << std::flush;

    // Durable deletes of the documents just added, in the same rounds and configurations.
    double d1 = 0, d8 = 0, e1 = 0, e8 = 0;
    at = 0;
    for (int r = 0; r < durable_rounds; ++r, at += 2 * per) {
      d1 += a.durable_delete(w, at, per, 1);
      if (b) e1 += b->durable_delete(w, at, per, 1);
      d8 += a.durable_delete(w, at + per, per, kDurableClients);
      if (b) e8 += b->durable_delete(w, at + per, per, kDurableClients);
    }
    raw.delete1_docs_s = total / d1;
    raw.delete8_docs_s = total / d8;
    if (b) {
      rpc.delete1_docs_s = total / e1;
      rpc.delete8_docs_s = total / e8;
    }
    std::cout << "durable deletes done\n" << std::flush;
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
  row(
      "durable adds, 1 client", [](const Measures& m) { return fixed(m.durable1_docs_s); }, " docs/s");
  std::cout << "durable adds, 8 clients: raw " << fixed(raw.durable8_docs_s) << " docs/s";
  if (rpc.ran) std::cout << " | server " << fixed(rpc.durable8_docs_s) << " docs/s";
  std::cout << "\n";
  row(
      "query top 10 median", [](const Measures& m) { return fixed(m.query.median); }, " us");
  row(
      "query top 10 p99", [](const Measures& m) { return fixed(m.query.p99); }, " us");
  if (rpc.ran)
    std::cout << "query top 10 through a minimal blocking client (not the index client): median "
              << fixed(plain.median) << " us, p99 " << fixed(plain.p99) << " us\n";
  std::cout << "machine floor (the same client, a blocking echo server in this process): median "
            << fixed(floor.median) << " us, p99 " << fixed(floor.p99) << " us\n";
  row(
      "index size", [](const Measures& m) { return mib(m.index_bytes); }, "");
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
  if (!std::getenv("BENCH_KEEP")) fs::remove_all(work, ec);
  return 0;
}
