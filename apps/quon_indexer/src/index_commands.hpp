#pragma once

#include <boost/asio/awaitable.hpp>
#include <quon/index_sdk/client.hpp>
#include <quon/json/json.hpp>
#include <string>
#include <string_view>

#include "error.hpp"
#include "grammar.hpp"

namespace quon::cli {

namespace asio = boost::asio;

/// The schema `db create` sends for every database.
using index_sdk::default_schema;

/// The query `search` sends: {"match": query}, the text unchanged.
[[nodiscard]] json::Value match_query(std::string_view query);

/// Reads the `doc add` argument as one JSON value; the error is the reader's description.
[[nodiscard]] Result<json::Value> read_document(std::string_view text);

/// Writes `v` pretty, plus a line feed, to standard output; the error is the writer's description.
[[nodiscard]] Result<void> print_json(const json::Value& v);

/// Runs one handler against an existing client: its calls in order, then prints the result.
[[nodiscard]] asio::awaitable<Result<void>> dispatch(const index_sdk::QuonIndexAPIClient& client,
                                                     const Commands& command);

/// Opens the client on `socket` (one probe connection), then dispatches `command`. Errors: the
/// transport's display text, the document reader's or the writer's description.
[[nodiscard]] asio::awaitable<Result<void>> run_index_command(const Commands& command, std::string socket);

}  // namespace quon::cli
