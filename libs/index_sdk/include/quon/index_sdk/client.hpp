#pragma once

#include <boost/asio/awaitable.hpp>
#include <quon/index_sdk/records.hpp>
#include <quon/index_sdk/toolkit_records.hpp>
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

  // Methods beyond the nine above; each names its database or uses the caller's selection.

  /// "db.info" of a named database (adds "stats" and per-field figures).
  [[nodiscard]] asio::awaitable<openrpc::Result<DbInfoOutput>> db_info_of(DbInfoOfInput params) const;
  /// "db.compact": rewrites a database's index into less space while it keeps serving.
  [[nodiscard]] asio::awaitable<openrpc::Result<DbCompactOutput>> db_compact(DbCompactInput params) const;
  /// "db.settings": a database's search settings, every member filled in.
  [[nodiscard]] asio::awaitable<openrpc::Result<DbSettingsOutput>> db_settings(DbSettingsInput params) const;
  /// "db.set_settings": replaces a database's search settings whole.
  [[nodiscard]] asio::awaitable<openrpc::Result<DbSettingsOutput>> db_set_settings(
      DbSetSettingsInput params) const;
  /// "db.snapshot": a consistent copy of a database into a new directory while it serves.
  [[nodiscard]] asio::awaitable<openrpc::Result<DbSnapshotOutput>> db_snapshot(DbSnapshotInput params) const;
  /// "db.restore": a snapshot copied in and opened as a new database.
  [[nodiscard]] asio::awaitable<openrpc::Result<DbRestoreOutput>> db_restore(DbRestoreInput params) const;
  /// "doc.add" into a named database.
  [[nodiscard]] asio::awaitable<openrpc::Result<DocAddOutput>> doc_add_to(DocAddToInput params) const;
  /// "doc.add_batch": one commit for the whole batch.
  [[nodiscard]] asio::awaitable<openrpc::Result<DocAddBatchOutput>> doc_add_batch(
      DocAddBatchInput params) const;
  /// "doc.get": one stored document by id (unknown id: RpcError -32004).
  [[nodiscard]] asio::awaitable<openrpc::Result<DocGetOutput>> doc_get(DocGetInput params) const;
  /// "doc.delete": removes documents by id, durably.
  [[nodiscard]] asio::awaitable<openrpc::Result<DocDeleteOutput>> doc_delete(DocDeleteInput params) const;
  /// "doc.scan": one page of documents in id order.
  [[nodiscard]] asio::awaitable<openrpc::Result<DocScanOutput>> doc_scan(DocScanInput params) const;
  /// "search.query" with options (highlight, fields, filter, sort, facets, suggest).
  [[nodiscard]] asio::awaitable<openrpc::Result<SearchQueryOutput>> search(SearchInput params) const;

  [[nodiscard]] const openrpc::OpenRpcTransport& transport() const { return transport_; }

 private:
  openrpc::OpenRpcTransport transport_;
};

}  // namespace quon::index_sdk
