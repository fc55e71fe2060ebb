#include "main_task.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <exception>
#include <quon/env/error.hpp>
#include <quon/env/fd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "grammar.hpp"
#include "index_commands.hpp"
#include "self_manage.hpp"

namespace quon::cli {

namespace {

namespace asio = boost::asio;

// The runtime's own words for a descriptor it could not get, e.g. "epoll: Too many open files
// [system:24]".
RuntimeFailed runtime_failed(int e, const char* what) {
  return {boost::system::system_error(boost::system::error_code(e, boost::system::system_category()), what)
              .what()};
}

// Drives --start or --stop on the entry thread: the program is strictly sequential, and handing
// the work to a worker thread measured ~0.2 ms a run.
Outcome self_manage(bool start) {
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
    // The I/O driver (epoll, its wake-up fd and timer fd) is made here rather than on first use,
    // so a process out of descriptors fails as a runtime that cannot be built.
    asio::use_service<asio::detail::reactor>(*runtime);
  } catch (const std::exception& e) {
    return RuntimeFailed{e.what()};
  }
  std::optional<Outcome> outcome;
  asio::co_spawn(*runtime, start ? self_start() : self_stop(),
                 [&outcome, &runtime](std::exception_ptr e, Result<void> r) {
                   if (e) {
                     outcome = Error::with(env::describe(e));
                   } else if (!r) {
                     outcome = SelfManageFailed{std::move(r.error().message)};
                   } else {
                     outcome = Finished{};
                   }
                   // Connection tasks still running are abandoned with the runtime.
                   runtime->stop();
                 });
  try {
    runtime->run();
  } catch (const std::exception& e) {
    outcome = Error::with(e.what());
  }
  if (!outcome) outcome = Error::with("the main task did not finish");
  return std::move(*outcome);
}

}  // namespace

std::optional<RuntimeFailed> runtime_unavailable() {
  // What building the runtime takes first, in its order: the wake-up descriptor (an eventfd, else
  // a pipe), then the epoll instance. Made and closed at once; only --start and --stop keep a runtime.
  env::Fd wakeup(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  env::Fd pipe_end;
  if (!wakeup.valid()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return runtime_failed(errno, "eventfd_select_interrupter");
    wakeup = env::Fd(fds[0]);
    pipe_end = env::Fd(fds[1]);
  }
  const env::Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) return runtime_failed(errno, "epoll");
  return std::nullopt;
}

Outcome main_task(int argc, const char* const* argv) {
  const args::Program program = grammar(default_socket());
  std::vector<std::string> arguments;
  arguments.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  auto parsed = cli::parse(program, arguments);
  if (auto* exit = std::get_if<args::Exit>(&parsed)) return std::move(*exit);
  Cli cli = std::move(std::get<Cli>(parsed));

  if (cli.start || cli.stop) return self_manage(cli.start);
  if (!cli.command) return args::Exit{0, top_level_help(program), ""};
  auto r = run_index_command(*cli.command, std::move(cli.socket));
  if (!r) return r.error();
  return Finished{};
}

}  // namespace quon::cli
