#include "quon/env/error.hpp"

#include <cstring>
#include <stdexcept>

namespace quon::env {

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message);
}

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string os_error(int errnum) {
  char buf[256];
  // GNU strerror_r: thread-safe, returns the text (maybe a static one rather than `buf`).
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace quon::env
