/*
 * Gives GoogleTest readable output for error values and error kinds, through PrintTo overloads it
 * finds by argument-dependent lookup.
 */
#include <exception>
#include <ostream>
#include <quon/testing/matchers.hpp>
#include <quon/testing/run_coro.hpp>

namespace quon::openrpc {

void PrintTo(const OpenRpcError& e, std::ostream* os) {
  *os << e.diagnostic() << " \"" << e.display() << "\"";
}

void PrintTo(ErrorKind k, std::ostream* os) {
  *os << kind_name(k);
}

}  // namespace quon::openrpc
