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

namespace quon::testing::detail {

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace quon::testing::detail
