#pragma once

// `status` and `logs`: what the supervisor runs and what its components wrote. The report is
// gathered first (each part says what it could not reach, so the report itself never fails) and
// rendered second, so its text form is tested on fixed reports.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <quon/json/json.hpp>
#include <string>
#include <string_view>

#include "error.hpp"
#include "grammar.hpp"

namespace quon::ctl {

namespace asio = boost::asio;

/// The supervisor's service the fixed CLI's --start registers.
inline constexpr std::string_view kServiceName = "quon_indexer";
/// Log lines a failed component's entry in the report carries.
inline constexpr std::int64_t kFailureLogLines = 10;
/// Databases the text form lists; the JSON form has them all.
inline constexpr std::size_t kScreenDatabases = 10;

/// The report: {"ok", "supervisor", "services", "server", "ui", "databases"} (docs: the README).
[[nodiscard]] asio::awaitable<json::Value> collect_status(std::string server_socket,
                                                          SupervisorSockets sockets);

/// One screen of text from a report.
[[nodiscard]] std::string render_status(const json::Value& report);

/// "45s", "3m12s", "2h05m", "3d04h".
[[nodiscard]] std::string format_duration(std::int64_t seconds);
/// "512 B", "48.0 KiB", "1.2 MiB".
[[nodiscard]] std::string format_bytes(std::int64_t bytes);

/// Seconds since process `pid` of this machine started, from /proc; nothing when it is gone.
[[nodiscard]] std::optional<std::int64_t> process_uptime_seconds(std::int64_t pid);

/// The action name a `logs` COMPONENT stands for ("server", "ui" or the name itself).
[[nodiscard]] std::string component_action(std::string_view component);

/// Prints the report; exit status 0 when everything that should run is running and healthy, else 1.
[[nodiscard]] asio::awaitable<Result<int>> run_status(std::string server_socket, Status status);

/// Prints the last lines of the logs, then with -f what is appended, until interrupted.
[[nodiscard]] asio::awaitable<Result<int>> run_logs(Logs logs);

}  // namespace quon::ctl
