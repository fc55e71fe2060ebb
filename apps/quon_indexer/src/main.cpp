// Entry of quon_indexer: builds the runtime, blocks on the main task, turns its outcome into
// output and an exit status. Nothing else in the program prints a failure or picks a status.

// Asio's scheduler internals trip GCC's -Wnull-dereference on paths that cannot occur.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <future>
#include <system_error>
#include <thread>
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

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

int report(const Outcome& outcome) {
  if (const auto* f = std::get_if<Finished>(&outcome)) return f->status;
  if (const auto* exit = std::get_if<quon::args::Exit>(&outcome)) {
    write_all(stdout, exit->out);
    std::fflush(stdout);
    write_all(stderr, exit->err);
    return exit->status;
  }
  std::fflush(stdout);
  write_all(stderr, "Error: " + std::get<Error>(outcome).message + "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The program is strictly sequential: one worker drives the main task and its connections
  // while this thread waits. A larger pool only costs start-up time.
  asio::io_context runtime{1};
  std::promise<Outcome> done;
  auto outcome = done.get_future();
  asio::co_spawn(runtime, quon::cli::main_task(argc, argv), [&done](std::exception_ptr e, Outcome o) {
    if (e) o = Error(describe(e));
    done.set_value(std::move(o));
  });

  std::thread worker;
  try {
    worker = std::thread([&runtime] { runtime.run(); });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  const int status = report(outcome.get());
  // Detached connection tasks still running are abandoned with the runtime.
  runtime.stop();
  worker.join();
  return status;
}
