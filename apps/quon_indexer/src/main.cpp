// Entry of quon_indexer: runs the main task and turns its outcome into output and an exit status.
// Nothing else in the program prints a failure or picks a status.

#include <cstdio>
#include <exception>
#include <quon/env/error.hpp>
#include <string>
#include <variant>

#include "main_task.hpp"

namespace {

using quon::cli::Error;
using quon::cli::Finished;
using quon::cli::Outcome;

void write_all(std::FILE* f, const std::string& s) {
  if (!s.empty()) std::fwrite(s.data(), 1, s.size(), f);
}

int report(const Outcome& outcome) {
  if (std::holds_alternative<Finished>(outcome)) return 0;
  if (const auto* exit = std::get_if<quon::args::Exit>(&outcome)) {
    write_all(stdout, exit->out);
    std::fflush(stdout);
    write_all(stderr, exit->err);
    return exit->status;
  }
  if (const auto* runtime = std::get_if<quon::cli::RuntimeFailed>(&outcome)) {
    write_all(stderr, "Failed building the Runtime: " + runtime->cause + "\n");
    return 101;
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
  if (auto failed = quon::cli::runtime_unavailable()) return report(std::move(*failed));
  Outcome outcome;
  try {
    outcome = quon::cli::main_task(argc, argv);
  } catch (...) {
    outcome = Error::with(quon::env::describe(std::current_exception()));
  }
  return report(outcome);
}
