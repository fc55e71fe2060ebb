#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <utility>

namespace quon::ctl {

/// The message-only error value of the program; `main` prints it after "Error: ".
struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
};

template <class T>
using Result = boost::system::result<T, Error>;

/// Lets `Result<T>::value()` report an error value.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace quon::ctl
