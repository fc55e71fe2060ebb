/*
 * Starts the server process and runs it until a signal. main parses the command line, checks the
 * rules between options and calls serve, which refuses a socket already in use, opens the TCP
 * doors and then runs as a replica, as a router or as a node with its own engine. Router and node
 * each wire a method table, request metrics and a sweep timer to one io_context. Callbacks hold
 * references to locals of these functions, so the order of declarations and of the steps after the
 * loop matters.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <quon/args/args.hpp>
#include <quon/logging/logger.hpp>
#include <quon/rpc_server/api_keys.hpp>
#include <quon/rpc_server/metrics.hpp>
#include <quon/rpc_server/offload.hpp>
#include <quon/rpc_server/server.hpp>
#include <quon/rpc_server/tcp_door.hpp>
#include <quon/rpc_server/worker_pool.hpp>
#include <quon/search_engine/engine.hpp>
#include <string>
#include <variant>
#include <vector>

#include "config.hpp"
#include "grammar.hpp"
#include "methods.hpp"
#include "metrics.hpp"
#include "replica.hpp"
#include "replica_serve.hpp"
#include "router.hpp"
#include "scopes.hpp"
#include "selection.hpp"
#include "serve_loop.hpp"

namespace asio = boost::asio;
using quon::rpc_server::LogLevel;

namespace {

// One I/O thread: two of them woke each other for every event; the blocking work is on the pool.
constexpr int kIoThreads = 1;
// Shared by searches, doc.get, doc.scan and the disk sizes read for the metrics.
constexpr int kPoolThreads = 16;
// Writes (and the catalogue) have their own threads, so they never queue behind searches.
constexpr int kWritePoolThreads = 8;
// How long a stop lets searches in flight run on.
constexpr auto kStopGrace = std::chrono::seconds(1);
// A selection can outlast its process by about this long, since finished processes are looked for
// on a timer.
constexpr auto kSweepInterval = std::chrono::seconds(60);
// A request taking longer is logged at info.
constexpr auto kSlowRequest = std::chrono::milliseconds(500);

// Drops selections of client processes that have gone, until the timer is cancelled.
asio::awaitable<void> sweep_selections(asio::steady_timer& timer, quon::server::Selections& selections,
                                       const quon::logging::Logger& log) {
  for (;;) {
    timer.expires_after(kSweepInterval);
    // as_tuple delivers a cancelled wait as an error code instead of an exception, so cancelling
    // the timer ends the loop by the plain return below.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (const auto n = selections.sweep(); n > 0) {
      log(LogLevel::debug, "dropped " + std::to_string(n) + " selection(s) of finished processes");
    }
  }
}

// Up to 1024 connections plus the databases' files need more descriptors than the usual soft limit.
void raise_file_limit(const quon::logging::Logger& log) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  // With a soft limit of 1024, a hard limit of 4096 gives 4096 and a hard limit of 524288 gives
  // 65536.
  const rlim_t wanted = std::min<rlim_t>(lim.rlim_max, 65536);
  // A soft limit already above 65536 must not be lowered: with 100000 of 524288 the wanted value
  // is the smaller one, and nothing is changed.
  if (wanted <= lim.rlim_cur) return;
  lim.rlim_cur = wanted;
  // A failure is no reason to stop; the server goes on with the limit it has.
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) log(LogLevel::debug, "cannot raise the open-file limit");
}

// The TCP door asked for on the command line (one address; a door per address would share the keys).
struct DoorConfig {
  // main puts at most one address here. It also refuses --remote-ports without an address, which
  // is why serve may call front() when remote_ports is set.
  std::vector<std::string> listen;
  std::string api_keys;
  // Set only when both the certificate and the key file were given; main refuses one without the
  // other.
  std::optional<quon::rpc_server::TlsFiles> tls;
  std::optional<quon::server::PortRange> remote_ports;  // a cluster node's remote readers
  std::optional<std::string> cluster;                   // a router's cluster file
};

// The host part of a --listen address ("[::1]:80" -> "::1").
std::string listen_host(const std::string& where) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:80" is cut
  // to "[::1]", "localhost:8080" to "localhost".
  std::string host = where.substr(0, where.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// Opens every door now, so a bad address, keys file or certificate stops the start before the
// databases are opened.
quon::rpc_server::Result<std::vector<std::unique_ptr<quon::rpc_server::TcpDoor>>> open_doors(
    const DoorConfig& config, const asio::any_io_executor& ex) {
  std::vector<std::unique_ptr<quon::rpc_server::TcpDoor>> doors;
  // Without an address the keys file is not even read, so a server on the Unix socket alone needs
  // none.
  if (config.listen.empty()) return doors;
  auto keys = quon::rpc_server::ApiKeys::load(config.api_keys);
  if (!keys) return keys.error();
  // The doors share one read-only key set, which lives until the last holder lets go of it.
  auto shared = std::make_shared<const quon::rpc_server::ApiKeys>(std::move(*keys));
  for (const auto& where : config.listen) {
    quon::rpc_server::TcpDoorOptions o;
    o.listen = where;
    o.keys = shared;
    o.tls = config.tls;
    auto door = quon::rpc_server::TcpDoor::open(ex, std::move(o));
    // The first failure ends the start; doors opened before it are destroyed with the vector.
    if (!door) return door.error();
    doors.push_back(std::move(*door));
  }
  return doors;
}

// A router: the same doors and methods, answered through the cluster's nodes.
int route(asio::io_context& ioc, quon::rpc_server::WorkerPool& pool, quon::server::Selections& selections,
          const std::string& cluster_file, const std::string& socket_path, std::chrono::seconds read_timeout,
          std::vector<std::unique_ptr<quon::rpc_server::TcpDoor>> doors, const quon::logging::Logger& log) {
  auto cluster = quon::server::load_cluster(cluster_file);
  if (!cluster) {
    log(LogLevel::error, cluster.error());
    return 1;
  }
  // Counted before the next line moves the cluster into the router; the log line below still needs
  // the number.
  const std::size_t shards = cluster->shards.size();
  quon::server::Router router(std::move(*cluster), &log);
  quon::rpc_server::ServerOptions options;
  options.log = log.fn();
  options.read_timeout = read_timeout;
  options.write_timeout = read_timeout;
  // The observer and the metrics callback refer to this object, so it is declared before the
  // server that holds them and is destroyed after it.
  quon::rpc_server::RequestMetrics request_metrics;
  quon::rpc_server::MethodTable methods =
      quon::server::make_router_methods(router, pool.get_executor(), &selections, &log);
  // Works on the filled table, so it comes after the methods are added and before the table moves
  // into the server.
  quon::server::require_scopes(methods);
  methods.observe(
      [&](std::string_view method, bool known, std::int64_t code, std::chrono::steady_clock::duration took) {
        request_metrics.record(method, known, code, took);
      });
  methods.serve_metrics([&]() -> asio::awaitable<std::string> {
    quon::rpc_server::MetricsWriter w;
    request_metrics.write(w);
    router.write_metrics(w);
    co_return w.take();
  });
  quon::rpc_server::Server server(ioc.get_executor(), std::move(methods), options);
  // A failure returns before the sweep coroutine is started, so nothing is left waiting on the
  // timer.
  if (auto r = server.listen(socket_path); !r) {
    log(LogLevel::error, r.error().message);
    return 1;
  }
  asio::steady_timer sweep_timer(ioc);
  // The coroutine keeps references to the timer, the selections and the log. Cancelling the timer
  // in after_run is what ends it.
  asio::co_spawn(ioc, sweep_selections(sweep_timer, selections, log), asio::detached);
  quon::server::ServeLoop loop;
  loop.listening = "quon_indexer_server " + std::string(quon::server::kVersion) + " listening on " +
                   socket_path + ", routing to " + std::to_string(shards) + " shards of " + cluster_file;
  loop.on_signal = "finishing the requests in flight";
  loop.after_run = [&] { sweep_timer.cancel(); };
  quon::server::run_until_signalled(ioc, server, std::move(doors), log, loop);
  // Work on the pool may still use the router, so the threads finish before the locals of this
  // function go.
  pool.join();
  log(LogLevel::info, "stopped");
  return 0;
}

// Returns the exit status: 0 after a stop, 1 when a step of the start fails. The refusals that
// need no database come first, so a start that cannot succeed ends before any data is opened.
int serve(const std::string& socket_path, const std::string& data_dir, std::chrono::seconds read_timeout,
          const DoorConfig& door_config, const std::optional<quon::server::ReplicaConfig>& replica,
          const quon::logging::Logger& log) {
  // The io_context, the pools and the selections are declared first and so destroyed last, after
  // the doors, the engine and the server that use them.
  asio::io_context ioc{kIoThreads};
  quon::rpc_server::WorkerPool pool{kPoolThreads};
  quon::rpc_server::WorkerPool write_pool{kWritePoolThreads};
  quon::server::Selections selections;

  // Refuse before opening the databases, which a running server holds locked.
  if (quon::rpc_server::another_server_listening(socket_path)) {
    log(LogLevel::error, "another server is already listening on " + socket_path);
    return 1;
  }
  auto doors = open_doors(door_config, ioc.get_executor());
  if (!doors) {
    log(LogLevel::error, doors.error().message);
    return 1;
  }
  // Done before the engine opens the databases, whose files count against the limit too.
  raise_file_limit(log);
  if (replica)
    return quon::server::serve_replica(ioc, socket_path, data_dir, read_timeout, std::move(*doors), *replica,
                                       log);
  // A replica and a router cannot both be asked for: a replica needs --remote-ports, which main
  // refuses together with --cluster.
  if (door_config.cluster)
    return route(ioc, pool, selections, *door_config.cluster, socket_path, read_timeout, std::move(*doors),
                 log);
  quon::search_engine::EngineOptions engine_options;
  // The engine gets the write pool for its preparation work, so that work does not queue behind
  // searches.
  engine_options.prepare_executor = write_pool.get_executor();
  engine_options.warn = [&log](const std::string& text) { log(LogLevel::warn, text); };
  // Remote readers (a router's searches, replicas) see commits only. A write is answered without
  // waiting for one: the router asks for db.commit before it searches shards it wrote to, and
  // replicas are kept within a second of the primary during long imports.
  if (door_config.remote_ports) engine_options.commit_interval = std::chrono::seconds(1);
  auto engine = quon::search_engine::Engine::open(data_dir, std::move(engine_options));
  if (!engine) {
    log(LogLevel::error, "cannot open the data directory " + data_dir + ": " + engine.error().message);
    return 1;
  }
  // Problems met while loading are logged as warnings and do not stop the start; only a failure of
  // open itself does.
  for (const auto& problem : (*engine)->load_problems()) log(LogLevel::warn, problem);
  for (const auto& note : (*engine)->load_notes()) log(LogLevel::info, note);

  quon::server::Services services;
  // Services holds plain pointers and owns nothing. What they point to are locals here, which stay
  // in place until the loop has ended and the pools are joined.
  services.engine = engine->get();
  services.pool = pool.get_executor();
  services.writes = write_pool.get_executor();
  services.selections = &selections;
  services.log = &log;
  // Stays empty without --remote-ports. services.remote is then not set here, and the handlers for
  // db.info and db.delete test it for null.
  std::optional<quon::server::RemoteReaders> remote;
  if (door_config.remote_ports) {
    quon::server::RemoteReadersOptions ro;
    ro.host = listen_host(door_config.listen.front());
    ro.ports = *door_config.remote_ports;
    ro.warn = [&log](const std::string& text) { log(LogLevel::warn, text); };
    ro.groups_file = std::filesystem::path(data_dir) / ".remote-readers";
    remote.emplace(std::move(ro));
    // Has to be set before make_methods, which copies the Services; a later change would not reach
    // the handlers.
    services.remote = &*remote;
  }

  quon::rpc_server::ServerOptions options;
  options.log = log.fn();
  options.read_timeout = read_timeout;
  options.write_timeout = read_timeout;
  quon::rpc_server::RequestMetrics request_metrics;
  // The metrics callback needs the server, but the server is built from the table that holds the
  // callback. This pointer breaks the circle: it is set once the server exists, and the callback
  // reports 0 while it is null.
  const quon::rpc_server::Server* serving = nullptr;
  quon::rpc_server::MethodTable methods = quon::server::make_methods(services);
  quon::server::require_scopes(methods);
  methods.observe(
      [&](std::string_view method, bool known, std::int64_t code, std::chrono::steady_clock::duration took) {
        request_metrics.record(method, known, code, took);
        // A doc.get that took 742.9 ms and failed with -32001 is logged as "slow request: doc.get
        // took 742 ms (error -32001)". The name of an unknown method is text from the client, so
        // fixed words stand in for it.
        if (took >= kSlowRequest) {
          log(LogLevel::info,
              "slow request: " + std::string(known ? method : "unknown method") + " took " +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                  " ms (" + (code == 0 ? std::string("ok") : "error " + std::to_string(code)) + ")");
        }
      });
  methods.serve_metrics([&]() -> asio::awaitable<std::string> {
    // Sizes on disk are read on the pool, never on the I/O thread.
    asio::any_io_executor on_pool = pool.get_executor();
    // The coroutine waits here while a pool thread reads the sizes. The reference captures stay
    // valid because the frame and the locals of serve outlive the wait.
    auto stats = co_await quon::rpc_server::offload(on_pool, [&] { return (*engine)->stats(); });
    quon::rpc_server::MetricsWriter w;
    request_metrics.write(w);
    quon::server::write_server_metrics(w, stats, serving ? serving->open_connections() : 0,
                                       serving ? serving->buffered_body_bytes() : 0);
    co_return w.take();
  });
  quon::rpc_server::Server server(ioc.get_executor(), std::move(methods), options);
  serving = &server;
  // The engine is already open at this point, so this failure path closes it before returning.
  if (auto r = server.listen(socket_path); !r) {
    log(LogLevel::error, r.error().message);
    (*engine)->close();
    return 1;
  }

  asio::steady_timer sweep_timer(ioc);
  asio::co_spawn(ioc, sweep_selections(sweep_timer, selections, log), asio::detached);
  quon::server::ServeLoop loop;
  loop.listening = "quon_indexer_server " + std::string(quon::server::kVersion) + " listening on " +
                   socket_path + ", data in " + data_dir;
  loop.on_signal = "finishing the requests in flight";
  // Puts a bound on searches still running at a stop, so that a long one cannot hold up the exit
  // for as long as it would take.
  loop.before_stop = [&] { (*engine)->stop_searches(kStopGrace); };
  loop.after_run = [&] { sweep_timer.cancel(); };
  quon::server::run_until_signalled(ioc, server, std::move(*doors), log, loop);

  // Tasks on both pools call into the engine, so both are joined before it is closed. Closing
  // first would pull the databases from under work still running.
  pool.join();
  write_pool.join();
  (*engine)->close();
  log(LogLevel::info, "stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a client that went away must fail with EPIPE, not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  // Databases, logs and sockets are the user's alone, whatever directory they land in.
  ::umask(077);
  const auto parsed =
      quon::args::parse(quon::server::grammar(quon::server::server_environment()), argc, argv);
  // exit_with must not return: the std::get below throws when the parse ended in an Exit, such as
  // after a usage error.
  if (const auto* exit = std::get_if<quon::args::Exit>(&parsed)) quon::args::exit_with(*exit);
  const auto& matches = std::get<quon::args::Matches>(parsed);

  const auto level = quon::logging::level_from_env(quon::env::process_environment({"QUON_LOG"}));
  const quon::logging::Logger log(level.level);
  quon::logging::warn_if_unknown(log, level);
  const std::int64_t timeout = matches.i64("read-timeout").value_or(30);
  // The upper bound is one day, 24 * 3600 = 86400 seconds. Zero and negative values are refused
  // here, so the read and write timeouts built from this are positive.
  if (timeout <= 0 || timeout > 24 * 3600) {
    std::fputs("error: --read-timeout must be between 1 and 86400 seconds\n", stderr);
    return 2;
  }
  DoorConfig doors;
  if (const auto listen = matches.value("listen")) doors.listen.push_back(*listen);
  const auto keys = matches.value("api-keys");
  const auto cert = matches.value("tls-cert");
  const auto key = matches.value("tls-key");
  // Options that would have no effect are refused instead of ignored, so nobody believes a TCP
  // door is open when it is not.
  if (doors.listen.empty() && (keys || cert || key)) {
    std::fputs("error: --api-keys, --tls-cert and --tls-key are for the TCP door: add --listen HOST:PORT\n",
               stderr);
    return 2;
  }
  if (!doors.listen.empty() && !keys) {
    std::fputs("error: --listen needs --api-keys FILE: a TCP door without keys is refused\n", stderr);
    return 2;
  }
  // True when exactly one of the two was given. Past this check a certificate implies a key, which
  // is why the code below tests cert alone before it reads both.
  if (cert.has_value() != key.has_value()) {
    std::fputs("error: TLS needs both --tls-cert FILE and --tls-key FILE\n", stderr);
    return 2;
  }
  if (const auto ports = matches.value("remote-ports")) {
    doors.remote_ports = quon::server::parse_port_range(*ports);
    if (!doors.remote_ports) {
      std::fputs("error: --remote-ports must be LO-HI, two ports from 1 to 65535 with LO <= HI\n", stderr);
      return 2;
    }
    if (doors.listen.empty()) {
      std::fputs(
          "error: --remote-ports serves remote searchers on the --listen host: add --listen HOST:PORT\n",
          stderr);
      return 2;
    }
  }
  doors.cluster = matches.value("cluster");
  // A router passes searches on to its nodes and has no files that remote searchers could read.
  if (doors.cluster && doors.remote_ports) {
    std::fputs("error: --cluster makes a router, which holds no index to serve: drop --remote-ports\n",
               stderr);
    return 2;
  }
  if (keys) doors.api_keys = *keys;
  if (cert) doors.tls = quon::rpc_server::TlsFiles{*cert, *key};

  // The branches below sort out the roles. A replica also has --remote-ports but takes the first
  // branch, so only a node that is not a replica is told to keep changesets, and that happens
  // before serve opens the databases.
  std::optional<quon::server::ReplicaConfig> replica;
  if (const auto primary = matches.value("replica-of")) {
    const auto key_file = matches.value("replica-key-file");
    const auto from = matches.value("replicate-from");
    // With all four present, the dereferences and front() below have something to read.
    if (!key_file || !from || !doors.remote_ports || doors.listen.empty()) {
      std::fputs(
          "error: --replica-of needs --replica-key-file FILE, --replicate-from HOST:PORT, --remote-ports "
          "LO-HI "
          "and --listen HOST:PORT\n",
          stderr);
      return 2;
    }
    replica =
        quon::server::ReplicaConfig{*primary, *key_file, *from, *doors.remote_ports, doors.listen.front()};
  } else if (matches.value("replica-key-file") || matches.value("replicate-from")) {
    std::fputs("error: --replica-key-file and --replicate-from are for a replica: add --replica-of URL\n",
               stderr);
    return 2;
  } else if (doors.remote_ports) {
    // A primary node: its commits leave changesets for xapian-replicate-server to send.
    quon::server::keep_changesets_for_replicas();
  }
  // A standard exception that escapes serve becomes one error line and status 1 instead of a call
  // to std::terminate.
  try {
    return serve(matches.value("socket").value_or(quon::server::default_socket_path()),
                 matches.value("data-dir").value_or(quon::server::default_data_dir()),
                 std::chrono::seconds(timeout), doors, replica, log);
  } catch (const std::exception& e) {
    log(LogLevel::error, std::string("fatal: ") + e.what());
    return 1;
  }
}
