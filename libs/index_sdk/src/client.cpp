/*
 * Maps typed operations onto JSON-RPC calls: each method hands a fixed method name and its
 * parameter record to the shared `transport_` and returns that call's result unchanged. The output
 * type given to `call` selects the record the reply becomes, and failures travel back in the same
 * `Result`. The methods keep no state of their own, so a database selection made through
 * `db_select` is not remembered here. An awaitable reads `transport_` through `this`, so the
 * client must outlive it.
 */
#include "quon/index_sdk/client.hpp"

namespace quon::index_sdk {

asio::awaitable<openrpc::Result<RpcHealthOutput>> QuonIndexAPIClient::rpc_health(
    RpcHealthInput params) const {
  // `params` is taken by value, so it lives in the coroutine frame and the caller's record may go
  // away before the awaitable is run. It is moved out here and must not be read afterwards.
  co_return co_await transport_.call<RpcHealthOutput>("rpc.health", std::move(params));
}

asio::awaitable<openrpc::Result<ServerPingOutput>> QuonIndexAPIClient::server_ping(
    ServerPingInput params) const {
  co_return co_await transport_.call<ServerPingOutput>("server.ping", std::move(params));
}

asio::awaitable<openrpc::Result<DbListOutput>> QuonIndexAPIClient::db_list(DbListInput params) const {
  co_return co_await transport_.call<DbListOutput>("db.list", std::move(params));
}

asio::awaitable<openrpc::Result<DbInfoOutput>> QuonIndexAPIClient::db_info(DbInfoInput params) const {
  // The record has no database name and is sent as {}, so the server has to decide which database
  // is meant.
  co_return co_await transport_.call<DbInfoOutput>("db.info", std::move(params));
}

asio::awaitable<openrpc::Result<DbSelectOutput>> QuonIndexAPIClient::db_select(DbSelectInput params) const {
  co_return co_await transport_.call<DbSelectOutput>("db.select", std::move(params));
}

asio::awaitable<openrpc::Result<DbCreateOutput>> QuonIndexAPIClient::db_create(DbCreateInput params) const {
  co_return co_await transport_.call<DbCreateOutput>("db.create", std::move(params));
}

asio::awaitable<openrpc::Result<DbDeleteOutput>> QuonIndexAPIClient::db_delete(DbDeleteInput params) const {
  co_return co_await transport_.call<DbDeleteOutput>("db.delete", std::move(params));
}

asio::awaitable<openrpc::Result<DocAddOutput>> QuonIndexAPIClient::doc_add(DocAddInput params) const {
  co_return co_await transport_.call<DocAddOutput>("doc.add", std::move(params));
}

asio::awaitable<openrpc::Result<SearchQueryOutput>> QuonIndexAPIClient::search_query(
    SearchQueryInput params) const {
  co_return co_await transport_.call<SearchQueryOutput>("search.query", std::move(params));
}

asio::awaitable<openrpc::Result<DbInfoOutput>> QuonIndexAPIClient::db_info_of(DbInfoOfInput params) const {
  // Same wire method and output as `db_info`; only the parameters differ, here {"db":"b"} in place
  // of {}.
  co_return co_await transport_.call<DbInfoOutput>("db.info", std::move(params));
}

asio::awaitable<openrpc::Result<DbCompactOutput>> QuonIndexAPIClient::db_compact(
    DbCompactInput params) const {
  co_return co_await transport_.call<DbCompactOutput>("db.compact", std::move(params));
}

asio::awaitable<openrpc::Result<DbSettingsOutput>> QuonIndexAPIClient::db_settings(
    DbSettingsInput params) const {
  co_return co_await transport_.call<DbSettingsOutput>("db.settings", std::move(params));
}

asio::awaitable<openrpc::Result<DbSettingsOutput>> QuonIndexAPIClient::db_set_settings(
    DbSetSettingsInput params) const {
  // Replies with the same record type as `db_settings`, so callers can handle a read and a write
  // alike.
  co_return co_await transport_.call<DbSettingsOutput>("db.set_settings", std::move(params));
}

asio::awaitable<openrpc::Result<DbSnapshotOutput>> QuonIndexAPIClient::db_snapshot(
    DbSnapshotInput params) const {
  co_return co_await transport_.call<DbSnapshotOutput>("db.snapshot", std::move(params));
}

asio::awaitable<openrpc::Result<DbRestoreOutput>> QuonIndexAPIClient::db_restore(
    DbRestoreInput params) const {
  co_return co_await transport_.call<DbRestoreOutput>("db.restore", std::move(params));
}

asio::awaitable<openrpc::Result<DocAddOutput>> QuonIndexAPIClient::doc_add_to(DocAddToInput params) const {
  // Shares "doc.add" with `doc_add`, adding "db" ahead of "document".
  co_return co_await transport_.call<DocAddOutput>("doc.add", std::move(params));
}

asio::awaitable<openrpc::Result<DocAddBatchOutput>> QuonIndexAPIClient::doc_add_batch(
    DocAddBatchInput params) const {
  co_return co_await transport_.call<DocAddBatchOutput>("doc.add_batch", std::move(params));
}

asio::awaitable<openrpc::Result<DocGetOutput>> QuonIndexAPIClient::doc_get(DocGetInput params) const {
  co_return co_await transport_.call<DocGetOutput>("doc.get", std::move(params));
}

asio::awaitable<openrpc::Result<DocDeleteOutput>> QuonIndexAPIClient::doc_delete(
    DocDeleteInput params) const {
  co_return co_await transport_.call<DocDeleteOutput>("doc.delete", std::move(params));
}

asio::awaitable<openrpc::Result<DocScanOutput>> QuonIndexAPIClient::doc_scan(DocScanInput params) const {
  // Fetches one page per call; to go on, the caller copies the output's `next()` into `after` of a
  // new request.
  co_return co_await transport_.call<DocScanOutput>("doc.scan", std::move(params));
}

asio::awaitable<openrpc::Result<SearchQueryOutput>> QuonIndexAPIClient::search(SearchInput params) const {
  // Shares "search.query" and its output with `search_query`, but takes the record that carries
  // the full set of options.
  co_return co_await transport_.call<SearchQueryOutput>("search.query", std::move(params));
}

}  // namespace quon::index_sdk
