/*
 * Turns an error value into a std::runtime_error with its message.
 */
#include "error.hpp"

#include <stdexcept>

namespace quon::ctl {

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message);
}

}  // namespace quon::ctl
