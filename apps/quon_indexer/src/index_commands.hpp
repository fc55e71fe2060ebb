#pragma once

#include <quon/index_sdk/records.hpp>
#include <quon/json/json.hpp>
#include <quon/openrpc/blocking.hpp>
#include <string>
#include <string_view>

#include "error.hpp"
#include "grammar.hpp"

namespace quon::cli {

/// The carrier of every call: the program makes its calls one after the other and exits, so they
/// block instead of running on an I/O runtime.
using Transport = openrpc::BlockingUnixTransport;

/// The schema `db create` sends for every database.
using index_sdk::default_schema;

/// The query `search` sends: {"match": query}, the text unchanged.
[[nodiscard]] json::Value match_query(std::string_view query);

/// Reads the `doc add` argument as one JSON value; the error is the reader's description.
[[nodiscard]] Result<json::Value> read_document(std::string_view text);

/// Writes `v` pretty, plus a line feed, to standard output; the error is the writer's description.
[[nodiscard]] Result<void> print_json(const json::Value& v);

/// Runs one handler over an open transport: its calls in order, then prints the result.
[[nodiscard]] Result<void> dispatch(Transport& transport, const Commands& command);

/// Opens the transport on `socket` (one probe connection), then dispatches `command`. Errors: the
/// transport's display text, the document reader's or the writer's description.
[[nodiscard]] Result<void> run_index_command(const Commands& command, std::string socket);

}  // namespace quon::cli
