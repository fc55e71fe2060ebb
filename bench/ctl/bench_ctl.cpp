// Bulk import through quon_indexer_ctl against doc.add_batch sent straight from a tight client,
// in one run on one server: the tight client has the whole corpus in memory, already written as
// request bodies, and sends one batch after the other; quon_indexer_ctl reads the file, checks
// every line and sends its batches several at once. Prints each rate and the ratio.
// Usage: quon_bench_ctl SERVER_BINARY CTL_BINARY CORPUS.jsonl WORK_DIR
// Environment: BENCH_ROUNDS (3), BENCH_BATCH (1000 documents per request, both sides).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <quon/bench/common.hpp>
#include <quon/index_sdk/client.hpp>
#include <quon/json/json.hpp>
#include <quon/openrpc/transport.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using quon::bench::connects;
using quon::bench::die;
using quon::bench::env_long;
using quon::bench::seconds_since;
using quon::json::Value;
using Clock = std::chrono::steady_clock;

// Starts args[0] with its output and errors in two separate files, emptied first and created
// readable by the owner only. The name is taken as a path, with no PATH search. It returns without
// waiting, so the pid must be handed to wait_for to be reaped.
pid_t spawn(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  // The pointers borrow from `args`, which outlives the posix_spawn call; the null entry after
  // them ends the list.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0)
    die("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Blocks until the child ends. A child ended by a signal gives -1, so callers that compare with 0
// count it as a failure.
int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Params of "doc.add_batch" written from a prepared text.
struct RawParams {
  // Borrowed, so the string must outlive the call. It is appended unchecked and has to be a
  // complete JSON value already.
  const std::string* text;
  [[nodiscard]] quon::json::Result<void> write_json(std::string& out) const {
    out += *text;
    return {};
  }
};

// Runs one coroutine to its end on a private single-threaded context. `f` is held by value until
// io.run() returns, which keeps a lambda's captures alive across its suspensions. An exception
// from the coroutine leaves through io.run() to the caller.
template <class F>
void run(F f) {
  asio::io_context io(1);
  asio::co_spawn(io, f(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) die("usage: quon_bench_ctl SERVER_BINARY CTL_BINARY CORPUS.jsonl WORK_DIR");
  const std::string server_bin = argv[1];
  const std::string ctl_bin = argv[2];
  const std::string corpus = argv[3];
  const fs::path work = argv[4];
  // At least one round, since the medians below index into the results.
  const int rounds = static_cast<int>(std::max(1L, env_long("BENCH_ROUNDS", 3)));
  const long batch = std::max(1L, env_long("BENCH_BATCH", 1000));
  // Whatever WORK_DIR held is deleted, so no database of an earlier run clashes with the names
  // created here.
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path socket = work / "rpc.sock";

  // The tight client's request params, built before any timing.
  std::vector<std::string> bodies;
  std::size_t docs = 0;
  {
    std::ifstream in(corpus);
    if (!in) die("cannot read " + corpus);
    std::string cur;
    long in_batch = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      // Parsed only as a check; the line's original text is what gets sent.
      if (!quon::json::parse(line)) die(corpus + ": a line is not JSON");
      // Batches are joined without brackets: with a batch of 2, lines A, B and C become "A,B" and
      // "C". The brackets come with the database name in each round.
      cur += in_batch == 0 ? "" : ",";
      cur += line;
      ++docs;
      if (++in_batch == batch) {
        bodies.push_back(std::move(cur));
        cur.clear();
        in_batch = 0;
      }
    }
    // The last batch may be shorter than the others.
    if (in_batch > 0) bodies.push_back(std::move(cur));
  }

  ::setenv("QUON_LOG", "warn", 1);
  // The child gets this process's environment, so QUON_LOG has to be set before this call.
  const pid_t server =
      spawn({server_bin, "--socket", socket.string(), "--data-dir", (work / "data").string()},
            work / "server.out", work / "server.log");
  // Tries every 10 ms, giving up after about 30 s.
  for (int i = 0; !connects(socket); ++i) {
    if (i > 3000) die("server did not come up; see " + (work / "server.log").string());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::vector<double> tight;
  std::vector<double> ctl;
  // Each round imports into two new databases, so no round replaces documents stored by an earlier
  // one.
  for (int r = 0; r < rounds; ++r) {
    const std::string tdb = "tight" + std::to_string(r);
    const std::string cdb = "ctl" + std::to_string(r);
    // The databases are made first for both, so only the import is timed.
    for (const std::string& db : {tdb, cdb}) {
      if (wait_for(spawn({ctl_bin, "--socket", socket.string(), "create", db}, work / "create.out",
                         work / "create.err")) != 0) {
        die("create " + db + " failed; see " + (work / "create.err").string());
      }
    }
    run([&]() -> asio::awaitable<void> {
      auto transport = co_await quon::openrpc::OpenRpcTransport::unix_socket(socket.string());
      if (!transport) die(transport.error().display());
      const quon::index_sdk::QuonIndexAPIClient client(std::move(*transport));
      std::vector<std::string> params;
      // Connecting and building these strings stay outside the timing. The vector is complete
      // before the first call, so the pointers in RawParams stay valid.
      for (const std::string& b : bodies)
        params.push_back("{\"db\":\"" + tdb + "\",\"documents\":[" + b + "]}");
      const auto t0 = Clock::now();
      for (const std::string& p : params) {
        // Each reply is awaited before the next batch goes out, so only one request is in flight.
        auto res = co_await client.transport().call<Value>("doc.add_batch", RawParams{&p});
        if (!res) die("doc.add_batch: " + res.error().display());
        if (res->value("failed", 0) != 0) die("doc.add_batch: documents failed");
      }
      tight.push_back(seconds_since(t0));
    });
    // This time also covers the process's start, its reading of the file and its exit.
    const auto t0 = Clock::now();
    const int status = wait_for(spawn(
        {ctl_bin, "--socket", socket.string(), "import", cdb, corpus, "--batch-size", std::to_string(batch)},
        work / "import.out", work / "import.err"));
    ctl.push_back(seconds_since(t0));
    if (status != 0) die("quon_indexer_ctl import failed; see " + (work / "import.err").string());
  }
  ::kill(server, SIGTERM);
  wait_for(server);

  std::sort(tight.begin(), tight.end());
  std::sort(ctl.begin(), ctl.end());
  // The middle of the sorted times: index 1 of 3 rounds, or the slower of the two middle ones for
  // an even count (index 2 of 4).
  const double t = tight[tight.size() / 2];
  const double c = ctl[ctl.size() / 2];
  const double mb = static_cast<double>(fs::file_size(corpus)) / (1 << 20);
  std::printf("corpus %s: %zu documents, %.1f MiB; %d rounds, median; %ld documents per request\n",
              fs::path(corpus).filename().c_str(), docs, mb, rounds, batch);
  std::printf("  tight client, doc.add_batch one after another from memory: %7.3f s  %8.0f docs/s\n", t,
              static_cast<double>(docs) / t);
  std::printf("  quon_indexer_ctl import from the file (whole process):      %7.3f s  %8.0f docs/s\n", c,
              static_cast<double>(docs) / c);
  // Both sides import the same documents, so the ratio of rates is the inverse ratio of times: t =
  // 2 s and c = 4 s give 0.50.
  std::printf("  ratio quon_indexer_ctl / tight client (rate): %.2f\n", t / c);
  return 0;
}
