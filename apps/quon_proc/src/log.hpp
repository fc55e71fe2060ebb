#pragma once

#include <optional>
#include <quon/rpc_server/server.hpp>
#include <string>
#include <string_view>

namespace quon::proc {

/// One line per event on standard error: UTC time, level, text. Events above the filter are dropped.
class Logger {
 public:
  explicit Logger(rpc_server::LogLevel filter) : filter_(filter) {}

  [[nodiscard]] bool enabled(rpc_server::LogLevel level) const { return level <= filter_; }
  void operator()(rpc_server::LogLevel level, std::string_view text) const;

  /// A callable for the RPC server's options.
  [[nodiscard]] rpc_server::LogFn fn() const {
    return [this](rpc_server::LogLevel l, std::string_view t) { (*this)(l, t); };
  }

 private:
  rpc_server::LogLevel filter_;
};

/// The current UTC time as "2026-01-02T03:04:05.678Z".
[[nodiscard]] std::string utc_stamp();

}  // namespace quon::proc
