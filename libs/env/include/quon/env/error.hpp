#pragma once

#include <boost/system/result.hpp>
#include <exception>
#include <string>
#include <utility>

namespace quon::env {

/// The message-only error value every library and program shares where a text is all a caller
/// needs. It carries no cause; printing it prints the message.
struct Error {
  std::string message;

  // Not constructible from a bare string, so `Result<std::string>` converts from a value unambiguously.
  Error() = default;
  [[nodiscard]] static Error with(std::string m) {
    Error e;
    e.message = std::move(m);
    return e;
  }
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = boost::system::result<T, Error>;

/// Lets `Result<T>::value()` report an error value (as std::runtime_error).
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

/// What an escaped exception says: its what() text, or "unknown exception".
[[nodiscard]] std::string describe(const std::exception_ptr& e);

/// The OS's text for `errnum` followed by " (os error N)", the one form every program prints.
[[nodiscard]] std::string os_error(int errnum);

}  // namespace quon::env
