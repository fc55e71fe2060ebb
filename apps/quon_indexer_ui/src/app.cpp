/*
 * Answers the HTTP requests of a web page and turns its API calls into RPC calls to a search
 * server. App::handle takes a request through fixed gates: Host, API header, token file, session.
 * API paths then go to App::api, and other paths are looked up in the built-in asset table.
 * App::api picks a dedicated handler or, for names in kAllowed, the pass-through App::call, and
 * backend errors become HTTP statuses in from_error. Handlers share backend_, config_ and
 * sessions_; the token file must be followed before a token or session is checked, since a changed
 * token replaces sessions_. Exports leave as a head plus a function that yields chunks.
 */
#include "app.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <memory>
#include <utility>

#include "assets.hpp"

namespace quon::ui {

namespace http = boost::beast::http;
namespace asio = boost::asio;
using openrpc::ErrorKind;
using openrpc::OpenRpcError;

namespace {

// Methods the page may call, and the member each names its database with ("db", or "name" for the
// database-level ones; empty: none). The UI never relies on a selection made with "db.select" (it
// would be shared by every user of the page).
struct Allowed {
  // Compared with the path after "/api/", so "/api/doc.get" selects "doc.get".
  std::string_view method;
  std::string_view names_db;
};
// App::api refuses names that are not listed here, and App::call relies on that when it looks the
// entry up again. The array size must equal the number of entries: a spare slot would hold an
// empty method name, which the bare path "/api/" would match.
constexpr std::array<Allowed, 13> kAllowed{{{"server.ping", ""},
                                            {"db.list", ""},
                                            {"db.create", "name"},
                                            {"db.delete", "name"},
                                            {"db.compact", "name"},
                                            {"db.info", "db"},
                                            {"doc.get", "db"},
                                            {"doc.add", "db"},
                                            {"doc.delete", "db"},
                                            {"doc.scan", "db"},
                                            {"search.query", "db"},
                                            {"db.settings", "name"},
                                            {"db.set_settings", "name"}}};

// True when `key` is empty or `params` holds it as a non-empty string.
bool names_database(const json::Value& params, std::string_view key) {
  // Methods with an empty names_db pass whatever their params hold.
  if (key.empty()) return true;
  const auto it = params.find(key);
  return it != params.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// JSON-RPC error codes that from_error maps to HTTP statuses; a code not listed here ends as a
// 500.
constexpr std::int64_t kMethodNotFound = -32601;
constexpr std::int64_t kInvalidParams = -32602;
constexpr std::int64_t kDbNotFound = -32001;
constexpr std::int64_t kDbExists = -32002;
constexpr std::int64_t kDocNotFound = -32004;

// Folds ASCII letters alone, independent of the locale, which suits host names, auth schemes and
// codings. The four-iterator std::equal makes texts of different length unequal instead of reading
// past the shorter one.
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The result is a view into the argument, so it lives no longer than the text passed in.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn(item, params) for each item of a comma-separated header value ("gzip;q=0.5, br").
template <typename Fn>
void for_each_item(std::string_view list, Fn fn) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    // The rest of the list is taken before fn runs. For "gzip;q=0.5, br" the calls are fn("gzip",
    // "q=0.5") and fn("br", ""); empty items, as in "a,,b", are skipped. The parameters are passed
    // untrimmed.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    const auto semi = item.find(';');
    const std::string_view name = trim(item.substr(0, semi));
    if (!name.empty()) fn(name, semi == std::string_view::npos ? std::string_view{} : item.substr(semi + 1));
  }
}

// "q=0", "q=0.0", "q=0.000": the coding is refused.
bool q_is_zero(std::string_view params) {
  // Searched for rather than expected at the start, because the parameters may begin with a space,
  // as in "gzip; q=0".
  const auto at = params.find("q=");
  if (at == std::string_view::npos) return false;
  const std::string_view q = trim(params.substr(at + 2));
  // "0.000" holds nothing but zeros and dots, so it counts as zero; "0.5" stops at the 5 and does
  // not. An empty value is not a refusal.
  return !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
}

// If-None-Match compares weakly: W/"x" names the same file as "x".
bool etag_listed(std::string_view if_none_match, std::string_view etag) {
  // Tags keep the quotes they have in the header, so etag must be passed with its quotes too. It
  // must hold no comma either, because the list is split at commas.
  bool listed = false;
  for_each_item(if_none_match, [&](std::string_view tag, std::string_view) {
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    listed = listed || tag == "*" || tag == etag;
  });
  return listed;
}

// Built outside the coroutines: GCC 12 fails on braced JSON initializers inside them.
json::Value member(std::string_view name, json::Value value) {
  json::Value v = json::Value::object();
  v[std::string(name)] = std::move(value);
  return v;
}

// One entry of the import's "failed" list: index is the zero-based line in the request body, and
// message is a JSON value because the server's error may be something other than a string.
json::Value failure(std::size_t index, json::Value message) {
  json::Value v = json::Value::object();
  v["index"] = index;
  v["message"] = std::move(message);
  return v;
}

Response json_response(unsigned status, const json::Value& v, unsigned version) {
  Response res{static_cast<http::status>(status), version};
  // Serializing can fail on text that is not UTF-8. The intended status is then dropped for a 502
  // with a fixed body that needs no serializing. Error replies pass through here too, so a backend
  // message with bad bytes ends the same way.
  auto text = json::to_compact(v);
  if (!text) {
    res.result(http::status::bad_gateway);
    res.body() = R"({"error":{"kind":"invalid","message":"the search server sent text that is not UTF-8"}})";
  } else {
    res.body() = std::move(*text);
  }
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  App::add_security_headers(res);
  // Must come after the body is set, as it derives Content-Length from it.
  res.prepare_payload();
  return res;
}

// Gives errors one shape, {"error":{"kind","message"}}, with "code" added when the backend
// supplied one. The page can branch on kind without knowing RPC codes.
Response error_response(unsigned status, std::string_view kind, std::string message, unsigned version,
                        std::optional<std::int64_t> code = std::nullopt) {
  json::Value e = json::Value::object();
  e["kind"] = kind;
  e["message"] = std::move(message);
  if (code) e["code"] = *code;
  return json_response(status, member("error", std::move(e)), version);
}

// What the page is told when the search server fails a call.
Response from_error(const OpenRpcError& e, unsigned version) {
  switch (e.kind()) {
    case ErrorKind::Connection:
      return error_response(502, "unreachable", "the search server is not reachable: " + e.message(),
                            version);
    case ErrorKind::RpcError: {
      // A code that matches none of the tests below keeps 500 and "server". Each test sets status
      // and kind together through the comma operator, so both assignments hang on the same if.
      unsigned status = 500;
      std::string_view kind = "server";
      if (e.code() == kInvalidParams) status = 400, kind = "invalid";
      if (e.code() == kDbNotFound || e.code() == kDocNotFound) status = 404, kind = "not_found";
      if (e.code() == kDbExists) status = 409, kind = "exists";
      if (e.code() == kMethodNotFound) status = 501, kind = "unsupported";
      return error_response(status, kind, e.message(), version, e.code());
    }
    default:
      // Failures that are neither a lost connection nor an RPC error count as a bad gateway, with
      // the longer display text as message.
      return error_response(502, "server", e.display(), version);
  }
}

// "/api/x?y" -> ("/api/x", "y")
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  // Splits at the first '?', so later ones stay in the query. Both parts are views into the target
  // and need the request to stay alive.
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form-style text: "a%20b+c" becomes "a b c". A '%' without two hex digits after it is
// kept as it stands, so "100%" comes back unchanged and decoding cannot fail.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      // Skips the two digits just used; the loop's own increment steps over the '%'.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A database name fit for a file name in Content-Disposition (the server allows more than that).
std::string file_name_for(std::string_view db) {
  std::string out;
  for (char c : db) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    // Replaced byte by byte, so "my db" gives "my_db" and a two-byte UTF-8 letter gives "__".
    // Quotes and line breaks are replaced as well, which keeps the name inside its quoted header
    // value.
    out += safe ? c : '_';
  }
  return out.empty() ? "export" : out;
}

// An empty line counts as blank too, since the search then finds nothing.
bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

// Compares the path without its query, so "/api/import?db=x" gets the import limit, while any
// other path, "/api/import/" included, gets the ordinary one.
std::uint64_t body_limit_for(std::string_view target) {
  return split_target(target).first == "/api/import" ? kImportBodyLimit : kBodyLimit;
}

// Returns the first match. A name without '=' gives an empty string, and an absent name gives
// nullopt; import and export refuse both.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // Decoding happens after the split at '&' and '=', so an escaped separator stays part of its
    // value: "db=a%26b" yields "a&b".
    if (percent_decode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Accepts the scheme in any letter case and returns a view into the header. Another scheme, or a
// header that ends with the scheme, gives nullopt; extra spaces around the credential are dropped.
std::optional<std::string_view> bearer_credential(std::string_view header) {
  constexpr std::string_view scheme = "bearer ";
  if (header.size() <= scheme.size() || !iequals(header.substr(0, scheme.size()), scheme))
    return std::nullopt;
  std::string_view v = header.substr(scheme.size());
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return v;
}

// Goes on every response built here: pages, JSON, plain text and export heads. The policy limits
// the page to resources from its own origin, so inline scripts and styles do not run, and DENY
// keeps it out of frames. set() replaces an earlier value, so a second call adds no duplicates.
void App::add_security_headers(Response& res) {
  res.set("Content-Security-Policy", "default-src 'self'");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Frame-Options", "DENY");
}

Response App::plain(unsigned status, std::string_view text, unsigned version) {
  Response res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  add_security_headers(res);
  res.body() = std::string(text) + "\n";
  res.prepare_payload();
  return res;
}

// Ties requests to the names this server answers to. A foreign site whose DNS name points at this
// address would send its own name as Host and get a 421 from handle. The port is part of the
// comparison: with port 8080, "LOCALHOST:8080" matches.
bool App::host_allowed(std::string_view host, const Arrival& arrival) const {
  if (host.empty()) return false;
  return iequals(host, config_.listen_authority) ||
         iequals(host, "localhost:" + std::to_string(config_.port)) ||
         (!arrival.local_authority.empty() && iequals(host, arrival.local_authority));
}

void App::follow_token_file() {
  // Without a token file the configured token stays in force.
  if (config_.token_file == nullptr) return;
  auto now = config_.token_file->current();
  // A token file that is refused leaves no token in force: nothing signs in.
  std::string token = now ? std::move(*now) : std::string();
  // Leaving early on an unchanged token keeps the current sessions_; without this test each API
  // request would start a fresh one and sign everybody out.
  if (token == config_.token) return;
  config_.token = std::move(token);
  sessions_ = Sessions(config_.token);
}

bool App::has_session(const Request& req) const {
  auto it = req.find(http::field::authorization);
  if (it == req.end()) return false;
  auto v = bearer_credential(it->value());
  // An absent or differently formed header counts as signed out, not as an error.
  return v && sessions_.valid(*v);
}

Response App::sign_in(const Request& req) {
  const unsigned v = req.version();
  if (req.method() != http::verb::post) {
    auto res = error_response(405, "method", "use POST for " + std::string(kSessionPath), v);
    res.set(http::field::allow, "POST");
    return res;
  }
  auto body = json::parse(req.body());
  // The order matters: each test guards the next, so the token is read only once the body is known
  // to be an object holding it as a string. The empty-token test must stay, because a posted ""
  // would otherwise equal the empty token left by a refused token file. The comparison takes
  // constant time so that its duration does not show how much of a guess was right. All these
  // failures give the same 401.
  if (!body || !body->is_object() || !body->contains("token") || !(*body)["token"].is_string() ||
      config_.token.empty() ||
      !constant_time_equal((*body)["token"].get_ref<const std::string&>(), config_.token)) {
    return plain(401, "Unauthorized", v);
  }
  auto session = sessions_.create();
  if (!session) return plain(500, "Internal Server Error", v);
  return json_response(200, member("session", *session), v);
}

asio::awaitable<Reply> App::handle(const Request& req, const Arrival& arrival) {
  const unsigned v = req.version();
  // First of all checks, so neither the API nor the page's files are served under a foreign name.
  if (!host_allowed(req[http::field::host], arrival))
    co_return Reply{plain(421, "Misdirected Request", v), {}};
  const auto [path, query] = split_target(req.target());

  if (path.starts_with("/api/")) {
    // No detail on purpose: a caller without both learns nothing about which one failed.
    if (req[kApiHeader] != "1") co_return Reply{plain(401, "Unauthorized", v), {}};
    // Runs before sign-in, the link reply and the session check, so all three see the current
    // token.
    follow_token_file();
    if (path == kSessionPath) co_return Reply{sign_in(req), {}};
    // What a signed-out page shows: the same for every caller, so it tells nothing about why.
    if (path == kLinkPath) {
      // Reachable without a session, so whatever is added to this object is shown to signed-out
      // callers.
      json::Value link = member("command", config_.link_command);
      link["signed_in"] = has_session(req);
      co_return Reply{json_response(200, link, v), {}};
    }
    if (!has_session(req)) co_return Reply{plain(401, "Unauthorized", v), {}};
    Reply r = co_await api(req, path, query);
    co_return r;
  }

  const bool head = req.method() == http::verb::head;
  if (req.method() != http::verb::get && !head) {
    auto res = plain(405, "Method Not Allowed", v);
    res.set(http::field::allow, "GET, HEAD");
    co_return Reply{std::move(res), {}};
  }
  // The page's files hold nothing secret; the page itself trades "?token=" for a session.
  const Asset* asset = find_asset(path);
  if (asset == nullptr) co_return Reply{plain(404, "Not Found", v), {}};
  const bool gzip = accepts_gzip(req[http::field::accept_encoding]);
  // The packed and the plain form carry separate tags, so a cached copy in one encoding does not
  // validate the other. Vary tells caches why the answer differs.
  const std::string_view etag = gzip ? asset->gzip_etag : asset->etag;
  // "no-cache" with a validator: every load asks, and an unchanged file costs a 304, not its bytes.
  const bool unchanged = etag_listed(req[http::field::if_none_match], etag);
  Response res{unchanged ? http::status::not_modified : http::status::ok, v};
  res.set(http::field::content_type, asset->content_type);
  res.set(http::field::cache_control, "no-cache");
  res.set(http::field::etag, etag);
  res.set(http::field::vary, "Accept-Encoding");
  if (gzip) res.set(http::field::content_encoding, "gzip");
  add_security_headers(res);
  if (!unchanged) res.body() = std::string(gzip ? asset->gzip : asset->body);
  res.prepare_payload();
  // Cleared after prepare_payload, so a HEAD reply keeps the Content-Length that the GET would
  // have.
  if (head) res.body().clear();
  co_return Reply{std::move(res), {}};
}

asio::awaitable<Reply> App::api(const Request& req, std::string_view path, std::string_view query) {
  const unsigned v = req.version();
  // Drops the five characters of "/api/"; handle has already checked that the path starts with
  // them.
  const std::string_view name = path.substr(5);
  const bool get = req.method() == http::verb::get;
  const bool post = req.method() == http::verb::post;
  auto wrong_method = [&](std::string_view allow) {
    auto res = error_response(405, "method", "use " + std::string(allow) + " for " + std::string(path), v);
    res.set(http::field::allow, allow);
    return Reply{std::move(res), {}};
  };
  if (name == "overview") {
    if (!get) co_return wrong_method("GET");
    Response r = co_await overview(req);
    co_return Reply{std::move(r), {}};
  }
  if (name == "server") {
    if (!get) co_return wrong_method("GET");
    json::Value server = co_await server_state();
    co_return Reply{json_response(200, server, v), {}};
  }
  // The server's own list of methods: what the page may use of it, asked without params.
  if (name == "rpc.discover") {
    if (!post) co_return wrong_method("POST");
    json::Value none = json::Value::object();
    auto r = co_await backend_.call("rpc.discover", none);
    co_return Reply{r ? json_response(200, *r, v) : from_error(r.error(), v), {}};
  }
  if (name == "metrics") {
    if (!get) co_return wrong_method("GET");
    // Without a metrics source the page gets an empty history in the form that to_json gives, so
    // it needs no special case.
    json::Value empty = MetricsHistory().to_json();
    co_return Reply{json_response(200, metrics_ != nullptr ? metrics_->to_json() : empty, v), {}};
  }
  if (name == "export") {
    if (!get) co_return wrong_method("GET");
    Reply r = co_await export_db(req, query);
    co_return r;
  }
  if (name == "import") {
    if (!post) co_return wrong_method("POST");
    Response r = co_await import(req, query);
    co_return Reply{std::move(r), {}};
  }
  // Tested before the HTTP method, so GET on an unknown name is a 404, while GET on a listed one,
  // such as "/api/db.list", is a 405.
  if (std::none_of(kAllowed.begin(), kAllowed.end(), [&](const Allowed& a) { return a.method == name; })) {
    co_return Reply{error_response(404, "not_found", "no such API: " + std::string(path), v), {}};
  }
  if (!post) co_return wrong_method("POST");
  Response r = co_await call(req, name);
  co_return Reply{std::move(r), {}};
}

// Sets "reachable" on every path, which overview depends on when it reads it as a bool. Failure is
// reported inside the object, so the HTTP status stays 200. "status" and "version" are optional.
asio::awaitable<json::Value> App::server_state() {
  json::Value server = json::Value::object();
  server["socket"] = backend_.socket_path();
  // Arguments are named: GCC 12 may destroy temporaries of a co_await expression twice.
  json::Value none = json::Value::object();
  auto health = co_await backend_.call("rpc.health", none);
  if (!health) {
    server["reachable"] = false;
    server["error"] =
        health.error().kind() == ErrorKind::Connection ? health.error().message() : health.error().display();
    co_return server;
  }
  server["reachable"] = true;
  if (health->is_object() && health->contains("status")) server["status"] = (*health)["status"];
  // A failed ping leaves out the version but does not make the server unreachable, as the health
  // call has already succeeded.
  auto ping = co_await backend_.call("server.ping", none);
  if (ping && ping->is_object() && ping->contains("version")) server["version"] = (*ping)["version"];
  co_return server;
}

asio::awaitable<Response> App::overview(const Request& req) {
  const unsigned v = req.version();
  json::Value out = json::Value::object();
  out["ui"] = member("version", std::string(kVersion));
  out["databases"] = json::Value::array();
  json::Value server = co_await server_state();
  // Read before server is moved into out on the next line.
  const bool reachable = server["reachable"].get<bool>();
  out["server"] = std::move(server);
  // An unreachable server still gives a 200, with an empty database list and the error under
  // "server", so the page can show its state.
  if (!reachable) co_return json_response(200, out, v);

  json::Value none = json::Value::object();
  auto list = co_await backend_.call("db.list", none);
  if (!list) co_return from_error(list.error(), v);
  if (list->is_object() && (*list)["databases"].is_array()) {
    for (const auto& db : (*list)["databases"]) {
      if (!db.is_object() || !db.contains("name") || !db["name"].is_string()) continue;
      json::Value entry = db;
      json::Value which = member("db", db["name"]);
      // One call per database, each awaited before the next, so the time grows with their number.
      // If it fails, as when a database is deleted after the listing, the entry stays without its
      // counts instead of failing the whole overview.
      auto info = co_await backend_.call("db.info", std::move(which));
      if (info && info->is_object()) {
        if (info->contains("num_docs")) entry["num_docs"] = (*info)["num_docs"];
        if (info->contains("disk_bytes")) entry["disk_bytes"] = (*info)["disk_bytes"];
        if (info->contains("shards")) entry["shards"] = (*info)["shards"];
      }
      out["databases"].push_back(std::move(entry));
    }
  }
  co_return json_response(200, out, v);
}

asio::awaitable<Response> App::call(const Request& req, std::string_view method) {
  const unsigned v = req.version();
  json::Value params = json::Value::object();
  // No body means empty params: enough for "db.list", while "doc.get" is then refused below for
  // lacking "db".
  if (!blank(req.body())) {
    auto parsed = json::parse_document(req.body());
    if (!parsed)
      co_return error_response(400, "invalid", "the request body is not JSON: " + parsed.error().message, v);
    // Passed on as a value, the last of a repeated member would win: a guess the server refuses.
    if (auto repeat = parsed->repeated_member()) co_return error_response(400, "invalid", *repeat, v);
    params = std::move(parsed->value);
  }
  // Arrays and scalars are valid JSON but are turned away here, before names_database looks up a
  // member.
  if (!params.is_object())
    co_return error_response(400, "invalid", "the request body must be a JSON object", v);
  // Dereferenced without a test for end(): App::api must have found the method in kAllowed before
  // it calls this.
  const auto& allowed =
      *std::find_if(kAllowed.begin(), kAllowed.end(), [&](const Allowed& a) { return a.method == method; });
  if (!names_database(params, allowed.names_db)) {
    co_return error_response(400, "invalid",
                             std::string(method) + " needs \"" + std::string(allowed.names_db) +
                                 "\": the page names its database in every call",
                             v);
  }
  auto r = co_await backend_.call(method, std::move(params));
  if (!r) co_return from_error(r.error(), v);
  co_return json_response(200, *r, v);
}

asio::awaitable<Response> App::import(const Request& req, std::string_view query) {
  const unsigned v = req.version();
  auto db = query_param(query, "db");
  if (!db || db->empty()) co_return error_response(400, "invalid", "import needs ?db=NAME", v);

  // Each line is checked here, so a bad one is reported by its place and the rest still go in.
  json::Value failed = json::Value::array();
  std::vector<std::size_t> positions;
  std::string items;
  std::string_view body = req.body();
  std::size_t index = 0;
  while (!body.empty()) {
    // Blank and broken lines count as well. Nothing has been sent to the server yet, so going over
    // the limit imports none of the lines.
    if (index >= kImportMaxLines) {
      co_return error_response(413, "too_large",
                               "at most " + std::to_string(kImportMaxLines) + " lines per import request", v);
    }
    const auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body.remove_prefix(nl == std::string_view::npos ? body.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Advanced before the line is judged, so skipped lines still use up a number.
    const std::size_t at = index++;
    if (blank(line)) continue;
    auto parsed = json::parse_document(line);
    if (!parsed) {
      failed.push_back(failure(at, parsed.error().message));
      continue;
    }
    // The server would refuse the whole batch for it.
    if (auto repeat = parsed->repeated_member()) {
      failed.push_back(failure(at, std::move(*repeat)));
      continue;
    }
    if (!items.empty()) items += ',';
    // The original text is joined with commas and sent on; the parsed value serves for checking
    // alone. Each push to positions must go with exactly one item, or the indexes stop matching.
    items += line;
    positions.push_back(at);
  }

  std::int64_t added = 0;
  std::int64_t replaced = 0;
  // When every line was blank or broken the server is not called, and the reply is still a 200
  // listing the failures.
  if (!positions.empty()) {
    RawBatchInput batch{*db, std::move(items)};
    auto r = co_await backend_.add_batch(std::move(batch));
    if (!r) co_return from_error(r.error(), v);
    if (r->is_object() && (*r)["added"].is_number_integer()) added = (*r)["added"].get<std::int64_t>();
    if (r->is_object() && (*r)["results"].is_array()) {
      for (const auto& entry : (*r)["results"]) {
        if (!entry.is_object() || !entry["index"].is_number_unsigned()) continue;
        const auto k = entry["index"].get<std::size_t>();
        // An index outside the batch would read past positions, so such a result is ignored.
        if (k >= positions.size()) continue;
        if (entry.contains("error")) {
          const auto& e = entry["error"];
          // Takes the error's message when it has one, otherwise the whole error value.
          json::Value message = e.is_object() && e.contains("message") ? e["message"] : e;
          failed.push_back(failure(positions[k], std::move(message)));
        } else if (entry.value("replaced", false)) {
          ++replaced;
        }
      }
    }
  }
  std::vector<json::Value> sorted(failed.begin(), failed.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const json::Value& a, const json::Value& b) { return a["index"] < b["index"]; });
  json::Value out = json::Value::object();
  out["added"] = added;
  out["replaced"] = replaced;
  out["failed"] = json::Value(std::move(sorted));
  co_return json_response(200, out, v);
}

asio::awaitable<Reply> App::export_db(const Request& req, std::string_view query) {
  const unsigned v = req.version();
  auto db = query_param(query, "db");
  if (!db || db->empty()) co_return Reply{error_response(400, "invalid", "export needs ?db=NAME", v), {}};

  // Shared by the calls of next, which run after this coroutine has returned; the shared_ptr held
  // by the lambda keeps it alive until the download ends.
  struct State {
    std::string db;
    json::Value page;  // the scan result not yet written
    bool done = false;
  };
  // Asks for one page of at most kExportPage documents. A null cursor leaves out "after" and so
  // starts from the beginning. It captures this, so the App must outlive a running download.
  auto scan = [this](const std::string& name, const json::Value& after) {
    json::Value params{{"db", name}, {"limit", kExportPage}};
    if (!after.is_null()) params["after"] = after;
    return backend_.call("doc.scan", std::move(params));
  };
  // The first page is fetched before the head goes out, so an unknown database is a proper 404.
  const json::Value start = nullptr;
  auto first = co_await scan(*db, start);
  if (!first) co_return Reply{from_error(first.error(), v), {}};
  auto state = std::make_shared<State>();
  state->db = *db;
  state->page = std::move(*first);

  Response head{http::status::ok, v};
  head.set(http::field::content_type, "application/x-ndjson; charset=utf-8");
  head.set(http::field::cache_control, "no-store");
  head.set(http::field::content_disposition, "attachment; filename=\"" + file_name_for(*db) + ".ndjson\"");
  add_security_headers(head);
  // Each call writes the page in hand, then fetches the following one. The captures live in the
  // lambda object, not in the coroutine, so the caller must keep next alive while a call is
  // pending. A Chunk with true as its second member reports failure, and a default Chunk marks the
  // end.
  auto next = [state, scan]() -> asio::awaitable<Chunk> {
    if (state->done) co_return Chunk{};
    if (state->page.is_null()) co_return Chunk{std::nullopt, true};
    // Leaves null behind. If the fetch below fails, page stays null, and that is how the next call
    // knows to report the failure after this text has gone out.
    json::Value page = std::exchange(state->page, nullptr);
    if (!page.is_object() || !page["docs"].is_array()) co_return Chunk{std::nullopt, true};
    std::string text;
    for (const auto& doc : page["docs"]) {
      if (!json::write_compact(text, doc)) co_return Chunk{std::nullopt, true};
      text += '\n';
    }
    // A missing or null "next" means this was the last page; its text is still returned, and the
    // call after it gives the end.
    const json::Value cursor = page.contains("next") ? page["next"] : json::Value(nullptr);
    if (cursor.is_null()) {
      state->done = true;
    } else {
      auto more = co_await scan(state->db, cursor);
      if (!more) co_return Chunk{std::move(text), false};  // the next call reports the failure
      state->page = std::move(*more);
    }
    co_return Chunk{std::move(text), false};
  };
  co_return Reply{std::move(head), std::move(next)};
}

// An explicit gzip entry outweighs "*" wherever it stands: "gzip;q=0, *" gives false, "br, *"
// gives true, and an empty header gives false.
bool accepts_gzip(std::string_view accept_encoding) {
  bool named = false, gzip = false, any = false;
  for_each_item(accept_encoding, [&](std::string_view coding, std::string_view params) {
    const bool zero = q_is_zero(params);
    if (iequals(coding, "gzip")) {
      named = true;
      gzip = !zero;
    } else if (coding == "*")
      any = !zero;
  });
  return named ? gzip : any;
}

const Asset* find_asset(std::string_view path) {
  if (path == "/") path = "/index.html";
  const auto table = assets();
  // The binary search needs assets() sorted by path in plain byte order; an entry out of place
  // could become a 404. lower_bound may stop at a later path, hence the equality test afterwards.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  return it != table.end() && it->path == path ? &*it : nullptr;
}

}  // namespace quon::ui
