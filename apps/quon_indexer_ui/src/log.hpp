#pragma once

#include <quon/rpc_server/server.hpp>
#include <string_view>

namespace quon::ui {

/// One line per event on standard error: UTC time, level, text. Events above the filter are dropped.
class Logger {
 public:
  explicit Logger(rpc_server::LogLevel filter) : filter_(filter) {}

  void operator()(rpc_server::LogLevel level, std::string_view text) const;

  /// A callable for the servers' options.
  [[nodiscard]] rpc_server::LogFn fn() const {
    return [this](rpc_server::LogLevel l, std::string_view t) { (*this)(l, t); };
  }

 private:
  rpc_server::LogLevel filter_;
};

}  // namespace quon::ui
