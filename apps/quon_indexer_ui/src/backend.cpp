/*
 * Forwards the page API's requests to the search server: both call paths take the shared client
 * from client(), hand back its error if it cannot be made, and otherwise await the transport.
 */
#include "backend.hpp"

namespace quon::ui {

json::Result<void> RawBatchInput::write_json(std::string& out) const {
  out += R"({"db":)";
  // Only `db` is escaped here; `items` goes in verbatim, so an empty one gives "documents":[].
  if (auto r = json::write_string(out, db); !r) return r;
  out += R"(,"documents":[)";
  out += items;
  out += "]}";
  return {};
}

boost::asio::awaitable<openrpc::Result<const index_sdk::QuonIndexAPIClient*>> SearchBackend::client() {
  if (!client_) {
    auto t = co_await openrpc::OpenRpcTransport::unix_socket(socket_);
    // A failure leaves client_ empty, so the next request tries again.
    if (!t) co_return t.error();
    // Another request may have made it while this one waited.
    if (!client_) client_.emplace(std::move(*t));
  }
  co_return &*client_;
}

boost::asio::awaitable<openrpc::Result<json::Value>> SearchBackend::call(std::string_view method,
                                                                         json::Value params) {
  auto c = co_await client();
  if (!c) co_return c.error();
  co_return co_await (*c)->transport().call<json::Value>(method, std::move(params));
}

boost::asio::awaitable<openrpc::Result<json::Value>> SearchBackend::add_batch(RawBatchInput params) {
  auto c = co_await client();
  if (!c) co_return c.error();
  co_return co_await (*c)->transport().call<json::Value>("doc.add_batch", std::move(params));
}

}  // namespace quon::ui
