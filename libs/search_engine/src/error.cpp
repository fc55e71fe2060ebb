/*
 * Gives error kinds their text names, turns an error value into an exception, and builds the
 * quoted parts of messages.
 */
#include "quon/search_engine/error.hpp"

#include <boost/throw_exception.hpp>
#include <quon/json/json.hpp>
#include <stdexcept>

#include "errors.hpp"

namespace quon::search_engine {

// Without a default case, a compiler's switch warning can point out a new kind; the last return
// covers values outside the enumerators.
std::string_view to_string(Errc kind) {
  switch (kind) {
    case Errc::invalid_argument:
      return "invalid_argument";
    case Errc::not_found:
      return "not_found";
    case Errc::doc_not_found:
      return "doc_not_found";
    case Errc::already_exists:
      return "already_exists";
    case Errc::timed_out:
      return "timed_out";
    case Errc::closed:
      return "closed";
    case Errc::storage:
      return "storage";
    case Errc::io:
      return "io";
  }
  return "unknown";
}

// Only the message travels in the exception; the error kind is lost.
void throw_exception_from_error(const EngineError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message), loc);
}

namespace detail {

std::string quote(std::string_view s) {
  std::string out;
  // On invalid UTF-8, start over, so nothing from the failed attempt precedes the repaired text.
  if (!json::write_string(out, s)) {
    out.clear();
    (void)json::write_string(out, json::utf8_lossy(s));
  }
  return out;
}

EngineError wrong_type(std::string_view name, std::string_view expected, std::string_view found) {
  return invalid("parameter \"" + std::string(name) + "\" must be " + std::string(expected) + ", found " +
                 std::string(found));
}

}  // namespace detail
}  // namespace quon::search_engine
