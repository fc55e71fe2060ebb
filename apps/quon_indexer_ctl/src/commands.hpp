#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <quon/index_sdk/client.hpp>
#include <quon/json/json.hpp>
#include <string>

#include "error.hpp"
#include "grammar.hpp"

namespace quon::ctl {

namespace asio = boost::asio;

/// The schema `create` and `import --create` send when no file is given.
using index_sdk::default_schema;

/// Reads a schema file: one JSON value. Errors name the file.
[[nodiscard]] Result<json::Value> read_schema(const std::string& path);

/// Reads one JSON value from `path` ("-": standard input when `dash_is_stdin`); `strict` refuses a
/// member named twice. Errors say it is the `what` ("schema", "settings") and name the file.
[[nodiscard]] Result<json::Value> read_json_file(const std::string& path, std::string_view what,
                                                 bool dash_is_stdin = true, bool strict = true);

/// Where the schema `given` to `import --create` differs from a database's `stored` one (as
/// db.info shows it, defaults filled in): the first field or member that does, named; nullopt when
/// they describe the same database. Fields are matched by name, not by position.
[[nodiscard]] std::optional<std::string> schema_difference(const json::Value& given,
                                                           const json::Value& stored);

/// Whether standard error is a terminal, passed in so tests can choose.
struct Terminal {
  bool stderr_is_tty = false;
};

/// Runs one command against `client`; the exit status on success (0, or 1 when an import had
/// failed documents), else the error `main` prints.
[[nodiscard]] asio::awaitable<Result<int>> run_command(const index_sdk::QuonIndexAPIClient& client,
                                                       const Command& command, Terminal terminal);

}  // namespace quon::ctl
