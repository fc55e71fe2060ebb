#pragma once

// One JSON-RPC call to a node's TCP door (POST /rpc with its key): the router's calls to its
// nodes and a replica's to its primary.

#include <chrono>
#include <cstdint>
#include <quon/json/json.hpp>
#include <string>
#include <string_view>

namespace quon::server {

/// What a node answered: a result, a JSON-RPC error, or nothing (`reached` false).
struct NodeAnswer {
  bool reached = false;
  unsigned status = 0;  ///< the HTTP status, when there was one
  json::Value result;
  std::int64_t code = 0;
  std::string message;
  [[nodiscard]] bool ok() const { return reached && code == 0; }
};

/// Calls `method` at http://host:port/rpc (`url` names it in messages) with `Authorization: Bearer
/// key`; connecting, sending and reading each within `timeout`.
[[nodiscard]] NodeAnswer call_node(const std::string& url, const std::string& host, unsigned port,
                                   const std::string& key, std::string_view method, const json::Value& params,
                                   std::chrono::milliseconds timeout);

}  // namespace quon::server
