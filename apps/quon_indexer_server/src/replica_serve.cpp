/*
 * Turns a replica node's options into a running server and blocks until a signal ends it. Options
 * are checked first, then the replica is started, its method table is given metrics hooks and
 * moved into the server, and the serve loop runs. Bad options, a replica that does not start and a
 * socket that cannot be listened on are logged and give exit status 1.
 */
#include "replica_serve.hpp"

#include <quon/rpc_server/metrics.hpp>
#include <quon/rpc_server/server.hpp>

#include "config.hpp"
#include "replica.hpp"
#include "replica_methods.hpp"
#include "serve_loop.hpp"

namespace quon::server {

namespace asio = boost::asio;
using logging::LogLevel;

int serve_replica(asio::io_context& ioc, const std::string& socket_path, const std::string& data_dir,
                  std::chrono::seconds read_timeout, std::vector<std::unique_ptr<rpc_server::TcpDoor>> doors,
                  const ReplicaConfig& config, const logging::Logger& log) {
  ReplicaOptions options;
  options.primary_url = config.primary_url;
  options.data_dir = data_dir;
  auto key = read_key_file(config.key_file);
  auto from = parse_host_port(config.replicate_from, "--replicate-from");
  auto listen = parse_host_port(config.listen, "--listen", true);
  // All three options are parsed before this loop, but just the first problem is logged: key file,
  // then --replicate-from, then --listen. The dereferences below it rely on each having succeeded.
  for (const std::string& problem :
       {key ? std::string() : key.error().message, from ? std::string() : from.error().message,
        listen ? std::string() : listen.error().message}) {
    if (!problem.empty()) {
      log(LogLevel::error, problem);
      return 1;
    }
  }
  options.primary_key = std::move(*key);
  options.replicate_from = std::move(*from);
  options.ports = config.remote_ports;
  options.serve_host = listen->host;

  auto replica = Replica::start(std::move(options), log);
  if (!replica) {
    log(LogLevel::error, replica.error().message);
    return 1;
  }
  rpc_server::MethodTable methods = make_replica_methods(**replica);
  rpc_server::RequestMetrics request_metrics;
  // The hooks hold references to request_metrics and the replica, so both are declared before the
  // server and outlive it. They must be set before the table is moved into the server.
  methods.observe(
      [&](std::string_view method, bool known, std::int64_t code, std::chrono::steady_clock::duration took) {
        request_metrics.record(method, known, code, took);
      });
  const Replica& r = **replica;
  methods.serve_metrics([&]() -> asio::awaitable<std::string> {
    rpc_server::MetricsWriter w;
    request_metrics.write(w);
    write_replica_metrics(w, r);
    co_return w.take();
  });
  rpc_server::ServerOptions server_options;
  server_options.log = log.fn();
  server_options.read_timeout = read_timeout;
  server_options.write_timeout = read_timeout;
  rpc_server::Server server(ioc.get_executor(), std::move(methods), server_options);
  if (auto listening = server.listen(socket_path); !listening) {
    log(LogLevel::error, listening.error().message);
    return 1;
  }
  ServeLoop loop;
  loop.listening = "quon_indexer_server " + std::string(kVersion) + " listening on " + socket_path +
                   ", a read-only replica of " + config.primary_url + " (copies in " + data_dir + ")";
  loop.on_signal = "stopping";
  run_until_signalled(ioc, server, std::move(doors), log, loop);
  // Ends the replica after the loop has returned, since the handlers and the metrics hook refer to
  // it until then.
  replica->reset();
  log(LogLevel::info, "stopped");
  return 0;
}

}  // namespace quon::server
