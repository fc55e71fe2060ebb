#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend.hpp"
#include "sampler.hpp"
#include "token.hpp"

namespace quon::ui {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

/// Request body limits: the page's calls are small; an import arrives in batches of lines.
inline constexpr std::uint64_t kBodyLimit = 1024 * 1024;
inline constexpr std::uint64_t kImportBodyLimit = 16 * 1024 * 1024;
/// Lines of one import request; more is 413 (the page sends far fewer).
inline constexpr std::size_t kImportMaxLines = 20000;
/// Documents asked for per scan while exporting.
inline constexpr std::int64_t kExportPage = 1000;

/// The custom header every API request carries. A cross-site form cannot set it, and a cross-site
/// fetch that sets it needs a preflight this server never grants.
inline constexpr std::string_view kApiHeader = "X-Quon-UI";
/// Where the page trades the access token for a session: POST {"token":T} -> {"session":ID}. The
/// page keeps the id in its origin's storage and sends it as "Authorization: Bearer ID". Never a
/// cookie: cookies are not told apart by port, so one would reach every server on the same host.
inline constexpr std::string_view kSessionPath = "/api/session";

/// Where a page learns the command that prints a new access link, and whether the session it
/// sends is one: GET -> {"command","signed_in"}. Needs the API header but no session, so a page
/// with an ended session finds out without a failed request.
inline constexpr std::string_view kLinkPath = "/api/link";

/// The body limit of a request to `target`.
[[nodiscard]] std::uint64_t body_limit_for(std::string_view target);

/// The next piece of a streamed body: text, the end (nothing), or a failure (`failed`).
struct Chunk {
  std::optional<std::string> text;
  bool failed = false;
};

/// A reply: a whole response, or a head whose body `next` produces piece by piece (sent chunked).
struct Reply {
  Response response;
  std::function<boost::asio::awaitable<Chunk>()> next;
};

/// Where a request arrived: the listener's own address as "ADDR:PORT", accepted in `Host`.
struct Arrival {
  std::string local_authority;
};

/// What the page's server needs to know.
struct AppConfig {
  std::string token;
  /// Accepted `Host` values besides "localhost:PORT" and the arrival address: the listen address.
  std::string listen_authority;
  std::uint16_t port = 0;
  /// Where the token is kept; when set it is looked at on every API request and a changed token
  /// takes over (`token` is then only the first one).
  TokenFile* token_file = nullptr;
  /// The command that prints a new access link for this UI, as the user would type it.
  std::string link_command = "quon_indexer_ui --print-url";
};

/// The HTTP side of the UI, without sockets: checks every request (Host, session, API header),
/// serves the embedded page (no secret in it: it is served to anyone who may reach the address),
/// trades the access token for sessions and answers the page's JSON API through the backend.
class App {
 public:
  App(AppConfig config, SearchBackend& backend)
      : config_(std::move(config)), backend_(backend), sessions_(config_.token) {}

  /// Sets the address accepted in `Host` once the listener knows its port.
  void set_address(std::string listen_authority, std::uint16_t port) {
    config_.listen_authority = std::move(listen_authority);
    config_.port = port;
  }

  /// The history GET /api/metrics answers with; without one the history is empty.
  void set_metrics(const MetricsHistory* history) { metrics_ = history; }
  void set_link_command(std::string command) { config_.link_command = std::move(command); }

  /// Answers one complete request. Never fails: problems become HTTP statuses.
  [[nodiscard]] boost::asio::awaitable<Reply> handle(const Request& req, const Arrival& arrival);

  /// The headers every response carries (also the listener's own error replies).
  static void add_security_headers(Response& res);

  /// A short plain-text response with the security headers.
  [[nodiscard]] static Response plain(unsigned status, std::string_view text, unsigned version = 11);

 private:
  [[nodiscard]] bool host_allowed(std::string_view host, const Arrival& arrival) const;
  [[nodiscard]] bool has_session(const Request& req) const;
  void follow_token_file();
  [[nodiscard]] Response sign_in(const Request& req);
  [[nodiscard]] boost::asio::awaitable<Reply> api(const Request& req, std::string_view path,
                                                  std::string_view query);
  [[nodiscard]] boost::asio::awaitable<json::Value> server_state();
  [[nodiscard]] boost::asio::awaitable<Response> overview(const Request& req);
  [[nodiscard]] boost::asio::awaitable<Response> call(const Request& req, std::string_view method);
  [[nodiscard]] boost::asio::awaitable<Response> import(const Request& req, std::string_view query);
  [[nodiscard]] boost::asio::awaitable<Reply> export_db(const Request& req, std::string_view query);

  AppConfig config_;
  SearchBackend& backend_;
  Sessions sessions_;
  const MetricsHistory* metrics_ = nullptr;
};

/// The value of `name` in a query string ("a=1&b=2"), percent-decoded; nothing when absent.
[[nodiscard]] std::optional<std::string> query_param(std::string_view query, std::string_view name);

/// The credential of an "Authorization: Bearer X" header value; nothing for any other scheme.
[[nodiscard]] std::optional<std::string_view> bearer_credential(std::string_view header);

}  // namespace quon::ui
