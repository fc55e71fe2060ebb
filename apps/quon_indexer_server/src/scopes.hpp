#pragma once

#include <quon/rpc_server/method_table.hpp>
#include <span>
#include <string_view>

namespace quon::server {

/// The scope a key on the TCP door needs for each method (the Unix socket may call them all).
struct MethodScope {
  std::string_view method;
  rpc_server::Scope scope;
};

/// Every method of the server with its scope: `none` for health, `search` for reads, `write` for
/// document writes, `admin` for what changes or copies whole databases.
[[nodiscard]] std::span<const MethodScope> method_scopes();

/// Sets the scopes of `table`'s methods.
void require_scopes(rpc_server::MethodTable& table);

}  // namespace quon::server
