#pragma once

#include <gmock/gmock.h>

#include <boost/system/result.hpp>
#include <optional>
#include <ostream>
#include <quon/env/error.hpp>
#include <quon/json/json.hpp>
#include <quon/openrpc/error.hpp>
#include <string>
#include <type_traits>

namespace quon::env {

/// gtest printing of the shared message-only error and its results (their operator<< does not compile).
inline void PrintTo(const Error& e, std::ostream* os) {
  *os << "error \"" << e.message << "\"";
}

template <class T>
void PrintTo(const boost::system::result<T, Error>& r, std::ostream* os) {
  if (r.has_error()) {
    PrintTo(r.error(), os);
  } else if constexpr (std::is_void_v<T>) {
    *os << "ok";
  } else {
    *os << "ok " << ::testing::PrintToString(*r);
  }
}

}  // namespace quon::env

namespace quon::openrpc {

/// gtest printing: the kind's name and the display text.
void PrintTo(const OpenRpcError& e, std::ostream* os);
void PrintTo(ErrorKind k, std::ostream* os);

template <class T>
void PrintTo(const boost::system::result<T, OpenRpcError>& r, std::ostream* os) {
  if (r.has_error()) {
    *os << "error ";
    PrintTo(r.error(), os);
  } else if constexpr (std::is_void_v<T>) {
    *os << "ok";
  } else {
    *os << "ok " << ::testing::PrintToString(*r);
  }
}

}  // namespace quon::openrpc

namespace quon::testing {

namespace detail {

template <class X>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<boost::system::result<T, E>> : std::true_type {
  using error_type = E;
};
template <class X>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};

// The error `arg` holds, if any: `arg` is an error value itself, a result, or an optional result
// as `run_coro` returns it. `result::error()` returns a copy, so the error is held by value.
template <class A>
auto error_of(const A& arg) {
  if constexpr (IsOptional<A>::value) {
    using Inner = decltype(error_of(*arg));
    if (!arg) return Inner();
    return error_of(*arg);
  } else if constexpr (IsResult<A>::value) {
    using E = typename IsResult<A>::error_type;
    if (arg.has_error()) return std::optional<E>(arg.error());
    return std::optional<E>();
  } else {
    return std::optional<A>(arg);
  }
}

// The message of any of the tree's error types: a `message` member or a `message()` accessor.
template <class E>
std::string message_of(const E& e) {
  if constexpr (requires { e.message(); }) {
    return std::string(e.message());
  } else {
    return e.message;
  }
}

// The kind of an error: `kind()`, `kind` or a JSON-RPC `code`.
template <class E>
auto kind_of(const E& e) {
  if constexpr (requires { e.kind(); }) {
    return e.kind();
  } else if constexpr (requires { e.kind; }) {
    return e.kind;
  } else {
    return e.code;
  }
}

template <class K>
std::string kind_text(const K& kind) {
  if constexpr (std::is_same_v<K, openrpc::ErrorKind>) {
    return std::string(openrpc::kind_name(kind));
  } else {
    return ::testing::PrintToString(kind);
  }
}

// Empty string when `r` holds a value, otherwise what it holds instead.
template <class R>
std::string not_ok_reason(const R& r) {
  if constexpr (IsOptional<R>::value) {
    if (!r) return "which is empty (the run did not finish)";
    return not_ok_reason(*r);
  } else {
    if (r.has_value()) return {};
    return "which holds the error " + ::testing::PrintToString(r.error());
  }
}

// The value a result (or an optional result) holds; call only when `not_ok_reason` is empty.
template <class R>
const auto& value_of(const R& r) {
  if constexpr (IsOptional<R>::value) {
    return value_of(*r);
  } else {
    return *r;
  }
}

}  // namespace detail

}  // namespace quon::testing

namespace boost::system {

/// gtest printing of any result whose error type has no operator<< of its own (the engine's,
/// a JSON-RPC error object): its message; the libraries' own error types print as above.
template <class T, class E>
void PrintTo(const result<T, E>& r, std::ostream* os) {
  if (r.has_error()) {
    *os << "error \"" << quon::testing::detail::message_of(r.error()) << "\"";
  } else if constexpr (std::is_void_v<T>) {
    *os << "ok";
  } else {
    *os << "ok " << ::testing::PrintToString(*r);
  }
}

}  // namespace boost::system

namespace quon::testing {

/// Matches an error value, or a result (optionally inside std::optional, as `run_coro` returns
/// it) holding one, of the given kind: `kind()` of an OpenRpcError, `kind` of an engine error,
/// `code` of a JSON-RPC error object.
MATCHER_P(HasErrorKind, kind, "is an error of kind " + detail::kind_text(kind)) {
  const auto e = detail::error_of(arg);
  if (!e) {
    *result_listener << "which is not an error";
    return false;
  }
  *result_listener << "whose kind is " << detail::kind_text(detail::kind_of(*e)) << " (\""
                   << detail::message_of(*e) << "\")";
  return detail::kind_of(*e) == kind;
}

/// Matches an error of the given kind whose message matches `message` (a string for equality,
/// or any string matcher such as StartsWith); any error type, as for HasErrorKind.
MATCHER_P2(HasError, kind, message,
           "is an error of kind " + detail::kind_text(kind) + " whose message " +
               ::testing::DescribeMatcher<const std::string&>(message)) {
  const auto e = detail::error_of(arg);
  if (!e) {
    *result_listener << "which is not an error";
    return false;
  }
  const std::string m = detail::message_of(*e);
  *result_listener << "whose kind is " << detail::kind_text(detail::kind_of(*e)) << " and message is \"" << m
                   << "\"";
  return detail::kind_of(*e) == kind && ::testing::SafeMatcherCast<const std::string&>(message).Matches(m);
}

/// Matches an error of any type (message-only ones included) whose message matches `message`.
MATCHER_P(HasError, message,
          "is an error whose message " + ::testing::DescribeMatcher<const std::string&>(message)) {
  const auto e = detail::error_of(arg);
  if (!e) {
    *result_listener << "which is not an error";
    return false;
  }
  const std::string m = detail::message_of(*e);
  *result_listener << "whose message is \"" << m << "\"";
  return ::testing::SafeMatcherCast<const std::string&>(message).Matches(m);
}

/// Matches an OpenRpcError (or a result holding one) whose display text matches `text`.
MATCHER_P(HasErrorDisplay, text,
          "is an error whose display text " + ::testing::DescribeMatcher<const std::string&>(text)) {
  const auto e = detail::error_of(arg);
  if (!e) {
    *result_listener << "which is not an error";
    return false;
  }
  const std::string shown = e->display();
  *result_listener << "whose display text is \"" << shown << "\"";
  return ::testing::SafeMatcherCast<const std::string&>(text).Matches(shown);
}

/// Matches a boost::system::result (any error type), or an optional one as returned by
/// `run_coro`, that holds a value; otherwise explains the error.
MATCHER(IsOk, "holds a value") {
  const std::string reason = detail::not_ok_reason(arg);
  if (reason.empty()) return true;
  *result_listener << reason;
  return false;
}

/// Matches a result (any error type, optionally inside std::optional) that holds a value
/// matching `inner`; otherwise explains the error.
MATCHER_P(IsOkAndHolds, inner, "holds a value that matches the given matcher") {
  const std::string reason = detail::not_ok_reason(arg);
  if (!reason.empty()) {
    *result_listener << reason;
    return false;
  }
  const auto& v = detail::value_of(arg);
  return ::testing::ExplainMatchResult(inner, v, result_listener);
}

}  // namespace quon::testing
