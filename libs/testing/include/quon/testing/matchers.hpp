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
// `result::error()` returns a copy, so the error is held by value.
inline std::optional<openrpc::OpenRpcError> error_of(const openrpc::OpenRpcError& e) {
  return e;
}
template <class T>
std::optional<openrpc::OpenRpcError> error_of(const boost::system::result<T, openrpc::OpenRpcError>& r) {
  if (r.has_error()) return r.error();
  return std::nullopt;
}
template <class T>
std::optional<openrpc::OpenRpcError> error_of(
    const std::optional<boost::system::result<T, openrpc::OpenRpcError>>& r) {
  if (r && r->has_error()) return r->error();
  return std::nullopt;
}
}  // namespace detail

/// Matches an OpenRpcError, or a Result holding one, of the given kind.
MATCHER_P(HasErrorKind, kind, "is an error of kind " + std::string(openrpc::kind_name(kind))) {
  const auto e = detail::error_of(arg);
  if (!e) {
    *result_listener << "which is not an error";
    return false;
  }
  *result_listener << "whose kind is " << openrpc::kind_name(e->kind()) << " (" << e->display() << ")";
  return e->kind() == kind;
}

/// Matches an error of the given kind whose payload message matches `message` (a string for
/// equality, or any string matcher such as StartsWith).
MATCHER_P2(HasError, kind, message,
           "is an error of kind " + std::string(openrpc::kind_name(kind)) + " whose message " +
               ::testing::DescribeMatcher<const std::string&>(message)) {
  const auto e = detail::error_of(arg);
  if (!e) {
    *result_listener << "which is not an error";
    return false;
  }
  *result_listener << "whose kind is " << openrpc::kind_name(e->kind()) << " and message is \""
                   << e->message() << "\"";
  return e->kind() == kind && ::testing::SafeMatcherCast<const std::string&>(message).Matches(e->message());
}

/// Matches an error whose display text matches `text` (a string or a string matcher).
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

namespace detail {
template <class X>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};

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
}  // namespace detail

/// Matches a boost::system::result (any error type), or an optional one as returned by
/// `run_coro`, that holds a value; otherwise explains the error.
MATCHER(IsOk, "holds a value") {
  const std::string reason = detail::not_ok_reason(arg);
  if (reason.empty()) return true;
  *result_listener << reason;
  return false;
}

}  // namespace quon::testing
