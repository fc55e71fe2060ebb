#pragma once

#include <quon/rpc_server/method_table.hpp>
#include <quon/rpc_server/metrics.hpp>

#include "replica.hpp"

namespace quon::server {

/// The code of a call a read-only replica does not take; the message names the primary.
inline constexpr int kReadOnlyReplica = -32005;

/// What a replica answers: rpc.health, rpc.discover, server.ping, db.list and db.info of its
/// copies; every other method of the server with kReadOnlyReplica.
[[nodiscard]] rpc_server::MethodTable make_replica_methods(const Replica& replica);

/// The replica's own families: revisions behind the primary per database and whether the
/// primary answered the last look.
void write_replica_metrics(rpc_server::MetricsWriter& w, const Replica& replica);

}  // namespace quon::server
