#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <quon/logging/logger.hpp>
#include <quon/rpc_server/method_table.hpp>
#include <quon/search_engine/engine.hpp>

#include "remote_readers.hpp"
#include "selection.hpp"

namespace quon::server {

/// What the method handlers work with; all outlive the server.
struct Services {
  search_engine::Engine* engine = nullptr;
  boost::asio::any_io_executor pool;    ///< where searches run
  boost::asio::any_io_executor writes;  ///< where everything else runs: never queued behind searches
  Selections* selections = nullptr;
  const logging::Logger* log = nullptr;
  RemoteReaders* remote = nullptr;  ///< a cluster node's remote readers (--remote-ports), else null
};

/// rpc.health, server.ping, db.create, db.delete, db.compact, db.snapshot, db.restore, db.list,
/// db.select, db.info, db.settings, db.set_settings, doc.add, doc.add_batch, doc.get, doc.delete,
/// doc.scan and search.query.
[[nodiscard]] rpc_server::MethodTable make_methods(const Services& services);

/// The JSON-RPC error of an engine error (the one mapping of kinds to codes).
[[nodiscard]] rpc_server::RpcError rpc_error_of(const search_engine::EngineError& e);
/// The optional members of search.query's params.
[[nodiscard]] boost::system::result<search_engine::SearchOptions, rpc_server::RpcError> search_options_of(
    const json::Value& params);

}  // namespace quon::server
