#pragma once

// The one place where Xapian (and standard-library) exceptions become EngineError values.

#include <xapian.h>

#include <exception>
#include <new>
#include <string>
#include <type_traits>

#include "quon/search_engine/engine.hpp"

namespace quon::search_engine::detail {

/// Internal code: the reader's revision was overwritten; reopen and try again (never returned
/// to callers).
inline constexpr int database_modified = -1;

template <class F>
auto guard(F&& f) -> std::invoke_result_t<F> {
  try {
    return f();
  } catch (const Xapian::QueryParserError& e) {
    return EngineError{invalid_params, "invalid query: " + e.get_msg()};
  } catch (const Xapian::DatabaseModifiedError& e) {
    return EngineError{database_modified, e.get_description()};
  } catch (const Xapian::Error& e) {
    return EngineError{internal_error, e.get_description()};
  } catch (const std::bad_alloc&) {
    return EngineError{internal_error, "out of memory"};
  } catch (const std::exception& e) {
    return EngineError{internal_error, e.what()};
  }
}

}  // namespace quon::search_engine::detail
