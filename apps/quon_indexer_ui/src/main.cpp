/*
 * Turns the command line and environment into options, loads or creates the access token, then
 * either prints the page's address or runs the UI. serve puts three loops on one io_context run by
 * one thread: the HTTP listener, the health RPC server and the metrics sampler, whose history the
 * App gets by pointer. A signal asks the three to stop, and the process leaves once they have
 * ended. Both sockets must be bound before the loops start, because the bound port goes into the
 * address and the link command the App is given.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <quon/args/args.hpp>
#include <quon/env/env.hpp>
#include <quon/logging/logger.hpp>
#include <quon/rpc_server/server.hpp>
#include <string>
#include <variant>

#include "app.hpp"
#include "backend.hpp"
#include "listener.hpp"
#include "options.hpp"
#include "sampler.hpp"
#include "token.hpp"

namespace asio = boost::asio;
using quon::rpc_server::LogLevel;

namespace {

// The token goes into the query unescaped because load_or_create_token yields nothing but
// lower-case hex digits.
std::string page_url(const quon::ui::ListenAddress& listen, std::uint16_t port, const std::string& token) {
  return "http://" + listen.authority(port) + "/?token=" + token;
}

quon::rpc_server::MethodTable health_methods() {
  quon::rpc_server::MethodTable table;
  // Healthy means the page is being served; the search server may be down, which the page shows.
  table.add("rpc.health",
            [](const quon::json::Value&,
               const quon::rpc_server::RequestContext&) -> asio::awaitable<quon::rpc_server::HandlerResult> {
              co_return quon::json::Value{{"status", "ok"}};
            });
  return table;
}

// Descriptors kept beside the page's connections: the health socket's, the search server's, logs.
constexpr rlim_t kSpareDescriptors = 64;

// Every connection is a descriptor: the open-file limit is raised to hold the connection cap, and
// where the hard limit does not allow that, the cap is lowered to fit.
std::size_t fit_connections(std::size_t wanted, const quon::logging::Logger& log) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return wanted;
  // With 1000 connections wanted, 1064 descriptors are needed.
  const rlim_t need = static_cast<rlim_t>(wanted) + kSpareDescriptors;
  if (rl.rlim_cur < need) {
    rlimit raised = rl;
    // Just the soft limit moves, and not above the hard one, so no privilege is needed. rl takes
    // the new value only if setrlimit accepted it; the checks below then see the limit really in
    // force.
    raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? need : std::min(need, rl.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  if (rl.rlim_cur >= need) return wanted;
  // A limit of 256 leaves 192 connections after the spare 64. At 128 or less the subtraction would
  // leave little or even wrap around, as rlim_t is unsigned, so a fixed 16 is used.
  const std::size_t fits =
      rl.rlim_cur > 2 * kSpareDescriptors ? static_cast<std::size_t>(rl.rlim_cur - kSpareDescriptors) : 16;
  log(LogLevel::warn, "the open-file limit (" + std::to_string(rl.rlim_cur) + ") holds " +
                          std::to_string(fits) + " connections to the page, not " + std::to_string(wanted));
  return fits;
}

// The executable's own path, for the command a signed-out page shows.
std::string own_executable() {
  std::array<char, 4096> buf{};
  // readlink writes no terminating zero, so the string is built from the returned length. On
  // failure the bare program name stands in.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string("quon_indexer_ui");
}

// Returns 1 when either socket cannot be bound and 0 after the loops have ended. The loops work on
// the locals declared here by reference, so these must stay alive until ioc.run() returns.
int serve(const quon::ui::Options& o, const std::string& token, const quon::env::Environment& env,
          const quon::logging::Logger& log) {
  asio::io_context ioc{1};
  quon::ui::SearchBackend backend(o.server_socket);
  quon::ui::TokenFile token_file(o.state_dir);
  quon::ui::AppConfig config{token, {}, 0};
  config.token_file = &token_file;
  quon::ui::App app(std::move(config), backend);
  quon::ui::ListenerOptions lo;
  lo.log = log.fn();
  lo.max_connections = fit_connections(lo.max_connections, log);
  quon::ui::HttpListener listener(ioc.get_executor(), app, lo);
  quon::ui::MetricsSampler sampler(ioc.get_executor(), backend);
  app.set_metrics(&sampler.history());

  quon::rpc_server::ServerOptions so;
  so.log = log.fn();
  quon::rpc_server::Server rpc(ioc.get_executor(), health_methods(), so);
  // The socket first: a second copy of the UI stops here, before it takes the port.
  if (auto r = rpc.listen(o.socket); !r) {
    log(LogLevel::error, r.error().message);
    return 1;
  }
  // The result is the port really bound, which differs from o.listen.port when that is 0;
  // everything below that shows an address uses *port.
  auto port = listener.listen(o.listen);
  if (!port) {
    log(LogLevel::error, port.error().message);
    return 1;
  }
  app.set_address(o.listen.authority(*port), *port);
  const auto path_var = quon::env::env_text(env, "PATH");
  app.set_link_command(
      quon::ui::link_command(o, *port, env, quon::ui::program_name(own_executable(), path_var.value_or(""))));
  if (!o.listen.loopback()) {
    log(LogLevel::warn, "serving " + o.listen.authority(*port) +
                            " beyond loopback (--allow-remote): anyone who can reach it and has the token "
                            "controls the search server, over plain HTTP");
  }

  asio::signal_set signals(ioc, SIGTERM, SIGINT);
  // This runs as an ordinary handler on the io_context's thread, not in signal context, so it may
  // log and touch the servers. The wait is for one signal, and ec is set when the last loop to
  // finish cancels it.
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    log(LogLevel::info, std::string("received ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                            ", finishing the requests in flight");
    listener.stop();
    rpc.stop();
    sampler.stop();
  });
  // Must equal the number of co_spawn calls below that use done. Too low cancels the signal wait
  // while a loop still runs; too high leaves that wait pending and ioc.run() blocked if the loops
  // end without a signal.
  int running = 3;
  auto done = [&](std::exception_ptr e) {
    if (e) log(LogLevel::error, "a server loop failed");
    if (--running == 0) signals.cancel();
  };
  asio::co_spawn(ioc, listener.run(), done);
  asio::co_spawn(ioc, rpc.run(), done);
  asio::co_spawn(ioc, sampler.run(), done);
  log(LogLevel::info, "quon_indexer_ui " + std::string(quon::ui::kVersion) + " listening on http://" +
                          o.listen.authority(*port) + "/ (health on " + o.socket + ", search server at " +
                          o.server_socket + ")");
  ioc.run();
  log(LogLevel::info, "stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a client that went away must fail with EPIPE, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  const auto env = quon::env::process_environment();
  const auto parsed = quon::args::parse(quon::ui::grammar(env), argc, argv);
  // exit_with has to end the process here: std::get on the next line throws if parsed holds an
  // Exit.
  if (const auto* exit = std::get_if<quon::args::Exit>(&parsed)) quon::args::exit_with(*exit);
  auto options = quon::ui::make_options(std::get<quon::args::Matches>(parsed), env);
  if (!options) {
    std::fprintf(stderr, "error: %s\n", options.error().message.c_str());
    return 2;
  }
  const quon::logging::Logger log(options->log_level.level);
  quon::logging::warn_if_unknown(log, options->log_level);
  // Loaded before the --print-url branch, so that option creates the token if there is none yet,
  // and a UI started later on the same state directory reads the same one.
  auto token = quon::ui::load_or_create_token(options->state_dir);
  if (!token) {
    log(LogLevel::error, token.error().message);
    return 1;
  }
  if (options->print_url) {
    std::printf("%s\n", page_url(options->listen, options->listen.port, *token).c_str());
    // stdout is buffered, so a failed write may show up no earlier than the flush; a script
    // reading the address then sees exit code 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // Covers exceptions from the set-up in serve and from handlers run by ioc.run(). Those thrown
  // inside the three loops go to done instead.
  try {
    return serve(*options, *token, env, log);
  } catch (const std::exception& e) {
    log(LogLevel::error, std::string("fatal: ") + e.what());
    return 1;
  }
}
