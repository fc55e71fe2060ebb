// Placeholder URL carrier: keeps the library linkable until the real client lands.
#include <quon/openrpc/transport.hpp>

namespace quon::openrpc {

class HttpClient {};

Result<std::shared_ptr<HttpClient>> make_http_client() {
  return OpenRpcError::connection("HTTP URL carrier not available");
}

asio::awaitable<Result<std::string>> http_post_url(std::shared_ptr<HttpClient> client, std::string_view,
                                                   std::string) {
  if (!client) co_return OpenRpcError::transport("HTTP client not initialized");
  co_return OpenRpcError::transport("HTTP URL carrier not available");
}

Result<OpenRpcTransport> OpenRpcTransport::http(std::string url) {
  auto client = make_http_client();
  if (!client) return client.error();
  return OpenRpcTransport(Http{std::move(url)}, std::move(*client));
}

}  // namespace quon::openrpc
