#pragma once

#include <boost/asio/awaitable.hpp>
#include <quon/index_sdk/records.hpp>
#include <quon/openrpc/error.hpp>
#include <quon/openrpc/transport.hpp>

namespace quon::index_sdk {

namespace asio = boost::asio;

/// Typed client of the search server: one operation per remote method, each exactly one `call`
/// of the owned transport. Every error (Connection, Transport, Deserialization, RpcError,
/// InvalidResponse, ...) comes from the transport unchanged. Operations may run concurrently;
/// the client must outlive every operation started on it.
class QuonIndexAPIClient {
 public:
  explicit QuonIndexAPIClient(openrpc::OpenRpcTransport transport) : transport_(std::move(transport)) {}

  /// "rpc.health"
  [[nodiscard]] asio::awaitable<openrpc::Result<RpcHealthOutput>> rpc_health(RpcHealthInput params) const;
  /// "server.ping"
  [[nodiscard]] asio::awaitable<openrpc::Result<ServerPingOutput>> server_ping(ServerPingInput params) const;
  /// "db.list"
  [[nodiscard]] asio::awaitable<openrpc::Result<DbListOutput>> db_list(DbListInput params) const;
  /// "db.info" on the server's current database.
  [[nodiscard]] asio::awaitable<openrpc::Result<DbInfoOutput>> db_info(DbInfoInput params) const;
  /// "db.select": makes `name` the server's current database.
  [[nodiscard]] asio::awaitable<openrpc::Result<DbSelectOutput>> db_select(DbSelectInput params) const;
  /// "db.create"
  [[nodiscard]] asio::awaitable<openrpc::Result<DbCreateOutput>> db_create(DbCreateInput params) const;
  /// "db.delete"
  [[nodiscard]] asio::awaitable<openrpc::Result<DbDeleteOutput>> db_delete(DbDeleteInput params) const;
  /// "doc.add" into the server's current database.
  [[nodiscard]] asio::awaitable<openrpc::Result<DocAddOutput>> doc_add(DocAddInput params) const;
  /// "search.query" on the server's current database.
  [[nodiscard]] asio::awaitable<openrpc::Result<SearchQueryOutput>> search_query(
      SearchQueryInput params) const;

  [[nodiscard]] const openrpc::OpenRpcTransport& transport() const { return transport_; }

 private:
  openrpc::OpenRpcTransport transport_;
};

}  // namespace quon::index_sdk
