#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <quon/index_sdk/client.hpp>
#include <quon/json/json.hpp>
#include <quon/openrpc/error.hpp>
#include <string>
#include <string_view>

namespace quon::ui {

/// Params written from text the caller has already checked: {"db":..,"documents":[<items>]}.
/// `items` holds the documents' JSON texts joined by commas, so an import is not parsed into
/// values only to be written out again.
struct RawBatchInput {
  std::string db;
  std::string items;
  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
};

/// The search server as the page's API sees it: calls through `libs/index_sdk` on the server's
/// socket. The client is made on first use and kept (it holds no connection: every call opens its
/// own), so the UI starts and stays healthy while the server is down. Use from one thread.
class SearchBackend {
 public:
  explicit SearchBackend(std::string socket_path) : socket_(std::move(socket_path)) {}

  [[nodiscard]] const std::string& socket_path() const { return socket_; }

  /// One call of `method` with `params`; the result as a generic value. Errors: the transport's.
  [[nodiscard]] boost::asio::awaitable<openrpc::Result<json::Value>> call(std::string_view method,
                                                                          json::Value params);

  /// The text of the server's GET /metrics, within `deadline`. Errors: Connection when it cannot
  /// be reached, Transport for a reply that is not 200 or does not come in time.
  [[nodiscard]] boost::asio::awaitable<openrpc::Result<std::string>> metrics(
      std::chrono::steady_clock::duration deadline);

  /// "doc.add_batch" with documents given as checked JSON text.
  [[nodiscard]] boost::asio::awaitable<openrpc::Result<json::Value>> add_batch(RawBatchInput params);

 private:
  [[nodiscard]] boost::asio::awaitable<openrpc::Result<const index_sdk::QuonIndexAPIClient*>> client();

  std::string socket_;
  std::optional<index_sdk::QuonIndexAPIClient> client_;
};

}  // namespace quon::ui
