// Entry of quon_indexer: builds the runtime, drives the main task to completion, and turns its
// outcome into output and an exit status. Nothing else in the program prints a failure or picks
// a status.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <optional>
#include <quon/env/error.hpp>
#include <string>
#include <utility>

#include "main_task.hpp"

namespace {

namespace asio = boost::asio;
using quon::cli::Error;
using quon::cli::Finished;
using quon::cli::Outcome;

void write_all(std::FILE* f, const std::string& s) {
  if (!s.empty()) std::fwrite(s.data(), 1, s.size(), f);
}

using quon::env::describe;

int report(const Outcome& outcome) {
  if (std::holds_alternative<Finished>(outcome)) return 0;
  if (const auto* exit = std::get_if<quon::args::Exit>(&outcome)) {
    write_all(stdout, exit->out);
    std::fflush(stdout);
    write_all(stderr, exit->err);
    return exit->status;
  }
  // Whatever the run printed comes out before its failure line.
  std::fflush(stdout);
  if (const auto* failed = std::get_if<quon::cli::SelfManageFailed>(&outcome)) {
    write_all(stderr, failed->line + "\n");
  } else {
    write_all(stderr, "Error: " + std::get<Error>(outcome).message + "\n");
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The program is strictly sequential, so the entry thread itself drives the runtime: the main
  // task and the tasks driving its connections all run here. Handing the work to a worker thread
  // and waking this one at the end measured ~0.2 ms per run, a quarter of the whole run.
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
    // The I/O driver (epoll, its wake-up fd and timer fd) is made here rather than on first use,
    // so a process out of descriptors fails as a runtime that cannot be built.
    asio::use_service<asio::detail::reactor>(*runtime);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  std::optional<Outcome> outcome;
  asio::co_spawn(*runtime, quon::cli::main_task(argc, argv),
                 [&outcome, &runtime](std::exception_ptr e, Outcome o) {
                   if (e) o = Error::with(describe(e));
                   outcome = std::move(o);
                   // Connection tasks still running are abandoned with the runtime.
                   runtime->stop();
                 });
  try {
    runtime->run();
  } catch (const std::exception& e) {
    outcome = Error::with(e.what());
  }
  if (!outcome) outcome = Error::with("the main task did not finish");
  return report(*outcome);
}
