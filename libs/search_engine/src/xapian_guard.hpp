#pragma once

// The one place where Xapian (and standard-library) exceptions become EngineError values.

#include <xapian.h>

#include <exception>
#include <new>
#include <string>
#include <type_traits>

#include "errors.hpp"

namespace quon::search_engine::detail {

/// Runs `f`, turning an exception into its error value. `on_modified` is called when a reader's
/// revision was overwritten by a commit: it reopens the reader and returns true to have `f` run
/// again (at most `attempts` times in all).
template <class F, class OnModified>
auto guard_reopening(int attempts, F&& f, OnModified&& on_modified) -> std::invoke_result_t<F> {
  for (int attempt = 1;; ++attempt) {
    try {
      return f();
    } catch (const Xapian::QueryParserError& e) {
      return invalid("invalid query: " + e.get_msg());
    } catch (const Xapian::DatabaseModifiedError& e) {
      if (attempt >= attempts || !on_modified()) return storage(e.get_description());
    } catch (const Xapian::Error& e) {
      return storage(e.get_description());
    } catch (const std::bad_alloc&) {
      return storage("out of memory");
    } catch (const std::exception& e) {
      return storage(e.what());
    }
  }
}

template <class F>
auto guard(F&& f) -> std::invoke_result_t<F> {
  return guard_reopening(1, std::forward<F>(f), [] { return false; });
}

}  // namespace quon::search_engine::detail
