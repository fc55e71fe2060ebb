#pragma once

// The engine's error values. The kinds say what went wrong; a server maps them to its own
// protocol's codes at its edge.

#include <boost/system/result.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace quon::search_engine {

/// What kind of failure an engine call had.
enum class Errc {
  invalid_argument = 1,  ///< a bad database name, schema, document, query, limit or offset, or one over a cap
  not_found,             ///< no database of that name
  doc_not_found,         ///< no document with that id (in a database that exists)
  already_exists,        ///< a database of that name exists
  timed_out,             ///< a search ran past its time bound
  closed,                ///< the engine or the database was closed
  storage,               ///< the index (Xapian) failed
  io,                    ///< the file system failed
};

/// The kind's name, for logs ("invalid_argument").
[[nodiscard]] std::string_view to_string(Errc kind);

/// An engine failure: its kind and the whole text for the user.
struct EngineError {
  Errc kind = Errc::storage;
  std::string message;

  // Not an aggregate: `Result<bool>` and `Result<json::Value>` then convert from a value unambiguously.
  EngineError() = default;
  EngineError(Errc k, std::string m) : kind(k), message(std::move(m)) {}
};

template <class T>
using Result = boost::system::result<T, EngineError>;

/// Lets `Result<T>::value()` report an error value (it never crosses a library boundary).
[[noreturn]] void throw_exception_from_error(const EngineError& e, const boost::source_location& loc);

}  // namespace quon::search_engine
