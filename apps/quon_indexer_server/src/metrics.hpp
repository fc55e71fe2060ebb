#pragma once

#include <cstddef>
#include <cstdint>
#include <quon/rpc_server/metrics.hpp>
#include <quon/search_engine/engine.hpp>
#include <vector>

namespace quon::server {

/// The search server's own families: open connections, request bytes held, databases with their
/// documents and sizes, commits and their time, documents added and deleted.
void write_server_metrics(rpc_server::MetricsWriter& w, const std::vector<search_engine::DatabaseStats>& dbs,
                          std::size_t open_connections, std::uint64_t buffered_body_bytes);

}  // namespace quon::server
