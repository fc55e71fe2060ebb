#pragma once

#include <boost/system/result.hpp>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <quon/env/error.hpp>
#include <quon/env/utf8.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quon::json {

/// The generic JSON value: objects are maps ordered by member name (byte order),
/// a repeated name keeps the last value.
using Value = nlohmann::json;

/// A reading or writing failure; `message` is the whole description shown to users.
using Error = env::Error;

template <class T>
using Result = env::Result<T>;

/// Maximum nesting of arrays and objects accepted by `parse`.
inline constexpr std::size_t kMaxDepth = 128;

/// A parsed text plus every member name that occurred more than once, so that typed
/// readers can reject duplicates the generic value has already collapsed.
struct Document {
  Value value;
  /// (JSON pointer of the object, member name) for each repeated member.
  std::vector<std::pair<std::string, std::string>> duplicates;

  /// True when the object at `object_pointer` ("" for the root) held `name` more than once.
  [[nodiscard]] bool has_duplicate(std::string_view object_pointer, std::string_view name) const;

  /// The first repeated member inside the value at `pointer` ("" for the root), or nothing:
  /// "repeated member \"NAME\"" when the value itself held NAME twice, else prefixed by the path
  /// of the object below it ("documents[3].meta: repeated member \"x\"").
  [[nodiscard]] std::optional<std::string> repeated_member(std::string_view pointer = {}) const;
};

/// Reads exactly one JSON value from the whole of `text`. Whitespace is space, tab, LF and CR;
/// no comments, trailing commas, NaN or byte-order mark. Integers that fit int64 or uint64 stay
/// integers, other numbers become doubles. Errors: "EOF while parsing a value", "trailing
/// characters", "recursion limit exceeded", ...; every description ends " at line L column C".
[[nodiscard]] Result<Document> parse_document(std::string_view text);

/// `parse_document` without the duplicate report.
[[nodiscard]] Result<Value> parse(std::string_view text);

/// Appends the compact form (no whitespace) of `v` to `out`. Fails on invalid UTF-8 in a string.
[[nodiscard]] Result<void> write_compact(std::string& out, const Value& v);

/// The pretty form: two-space indentation, one member or element per line, "name": value,
/// "{}" and "[]" for empty containers, non-ASCII written as UTF-8. Fails on invalid UTF-8.
[[nodiscard]] Result<std::string> to_pretty(const Value& v);

/// Compact form as a new string.
[[nodiscard]] Result<std::string> to_compact(const Value& v);

/// Appends `s` as a JSON string literal (quotes included). Fails on invalid UTF-8.
[[nodiscard]] Result<void> write_string(std::string& out, std::string_view s);

/// Name of a value's JSON type as used in reader messages: "null", "boolean", "integer",
/// "floating point", "string", "array", "object".
[[nodiscard]] std::string_view type_name(const Value& v);

/// The UTF-8 checks, kept under these names for the library's users (see quon/env/utf8.hpp).
using env::utf8_error;
using env::utf8_lossy;

}  // namespace quon::json
