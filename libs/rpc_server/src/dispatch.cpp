/*
 * Turns one HTTP request into one HTTP response, running the JSON-RPC calls in its body.
 * handle_request settles the caller's scope, routes by target and verb, and gives the body to
 * dispatch, which parses it and awaits dispatch_one for the single call or for the batch elements
 * in turn. Replies are put together as text, so a handler's JSON text and the client's own
 * spelling of an id go in unchanged. refuse_before_body makes the key decision earlier, from the
 * head alone, and handle_request decides again once the body is there.
 */
#include "quon/rpc_server/dispatch.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace quon::rpc_server {

// Boost.System finds this by argument-dependent lookup when value() is called on a result that
// holds an error.
void throw_exception_from_error(const RpcError& e, const boost::source_location&) {
  throw std::runtime_error("RPC error " + std::to_string(e.code) + ": " + e.message);
}

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Replies are always HTTP/1.1, whatever 1.x version the request named.
constexpr unsigned kHttpVersion = 11;

// Writes a value that came from our own parser or a handler. Handler values may hold invalid
// UTF-8 (for example text from a storage engine), which must not turn into an unreadable reply.
void append_value(std::string& out, const json::Value& v) {
  // Written to a temporary first, so a write that fails midway leaves nothing in the reply; null
  // then keeps the reply valid JSON.
  std::string tmp;
  if (json::write_compact(tmp, v)) {
    out += tmp;
  } else {
    out += "null";
  }
}

void append_string(std::string& out, std::string_view s) {
  // Relies on write_string adding nothing to `out` when it fails, since the second try appends the
  // whole string again.
  if (!json::write_string(out, s)) {
    (void)json::write_string(out, json::utf8_lossy(s));
  }
}

// `id` must already be JSON text, because it is inserted without quoting or escaping. Data that
// cannot be written is left out, so the client still gets the code and message.
std::string error_reply(const RpcError& e, std::string_view id) {
  std::string out = R"({"jsonrpc":"2.0","error":{"code":)";
  out += std::to_string(e.code);
  out += R"(,"message":)";
  append_string(out, e.message);
  if (e.data) {
    std::string data;
    if (json::write_compact(data, *e.data)) {
      out += R"(,"data":)";
      out += data;
    }
  }
  out += R"(},"id":)";
  out += id;
  out += '}';
  return out;
}

// The default id is for requests whose id is unusable or not yet known.
std::string invalid_request(std::string what, std::string_view id = "null") {
  return error_reply(RpcError::make(code::kInvalidRequest, "Invalid Request: " + std::move(what)), id);
}

// Walking a text already known to be valid JSON, to find the bytes of one value.
std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// Starts on the opening quote and returns the index after the closing one. A backslash skips the
// next character, so an escaped quote does not end the string: "a\"b" starting at 0 has its
// closing quote at 5 and gives 6.
std::size_t skip_string(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// Returns the index just after the value at i. One depth counter serves both kinds of bracket,
// since valid JSON nests them properly: [1,{"a":2}] starting at 0 gets back to depth 0 at index 10
// and gives 11. Strings are skipped whole, so brackets inside them do not count.
std::size_t skip_value(std::string_view t, std::size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skip_string(t, i);
  if (t[i] == '{' || t[i] == '[') {
    std::size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = skip_string(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < t.size() && std::string_view(",}] \t\r\n").find(t[i]) == std::string_view::npos) ++i;
  return i;
}

// The text of the top-level member "id" of the request object at `i` (or of element `index` of
// a batch): a number is echoed exactly as the client wrote it, not as a double rounds it.
std::optional<std::string_view> raw_id(std::string_view t, std::optional<std::size_t> index) {
  std::size_t i = skip_space(t, 0);
  if (index) {
    if (i >= t.size() || t[i] != '[') return std::nullopt;
    i = skip_space(t, i + 1);
    // Steps over the elements before the wanted one, each with its comma.
    for (std::size_t n = 0; n < *index; ++n) {
      i = skip_space(t, skip_value(t, i));
      if (i >= t.size() || t[i] != ',') return std::nullopt;
      i = skip_space(t, i + 1);
    }
  }
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  i = skip_space(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    const std::size_t key_end = skip_string(t, i);
    // key_end lies after the closing quote, so both quotes come off the length: in {"id":7.5} i is
    // 1 and key_end 5, which leaves 2 characters.
    const std::string_view key = t.substr(i + 1, key_end - i - 2);
    // The inner skip lands on the colon, and the one added steps past it.
    i = skip_space(t, skip_space(t, key_end) + 1);
    const std::size_t value_end = skip_value(t, i);
    // Compares the key as written. A key spelled with escapes is not matched, and the caller then
    // falls back to the parsed value.
    if (key == "id") return t.substr(i, value_end - i);
    i = skip_space(t, value_end);
    if (i >= t.size() || t[i] != ',') break;
    i = skip_space(t, i + 1);
  }
  return std::nullopt;
}

// Where a request sits in the body: for the duplicate report and the raw id.
struct Place {
  // Both the document and the body are only referred to, so they must outlive the call, and the
  // document must come from this same text or the raw id would be wrong.
  const json::Document& doc;
  std::string_view body;
  std::optional<std::size_t> index;  // element of a batch
};

void observe(const MethodTable& table, std::string_view method, bool known, std::int64_t code,
             std::chrono::steady_clock::time_point start) {
  // Success is reported as code 0, and requests rejected before their method is looked up come
  // with an empty name.
  if (const auto& o = table.observer()) o(method, known, code, std::chrono::steady_clock::now() - start);
}

// One element of a batch, or the whole body.
asio::awaitable<std::optional<std::string>> dispatch_one(const MethodTable& table, const json::Value& req,
                                                         const RequestContext& ctx, const Place& place) {
  const auto start = std::chrono::steady_clock::now();
  if (!req.is_object()) {
    observe(table, "", false, code::kInvalidRequest, start);
    co_return invalid_request(std::string("expected a request object, found ") +
                              std::string(json::type_name(req)));
  }
  // The JSON pointer of this request, as the duplicate list uses it: empty for a whole body, "/2"
  // for the third element of a batch.
  const std::string pointer = place.index ? "/" + std::to_string(*place.index) : std::string();
  const auto id_it = req.find("id");
  // A request without an id runs but gets no reply. The checks before the call do answer it, with
  // a null id, when it is malformed.
  const bool notification = id_it == req.end();
  std::string id = "null";
  // With a repeated id it is unclear which to echo, so it stays null and the loop below rejects
  // the request.
  if (!notification && !place.doc.has_duplicate(pointer, "id")) {
    if (!id_it->is_string() && !id_it->is_number() && !id_it->is_null()) {
      observe(table, "", false, code::kInvalidRequest, start);
      co_return invalid_request("\"id\" must be a string, a number or null");
    }
    std::optional<std::string_view> raw;
    // Only a floating-point number can change when written again: 1.10 would come back as 1.1.
    if (id_it->is_number_float()) raw = raw_id(place.body, place.index);
    if (raw) {
      id = std::string(*raw);
    } else {
      id.clear();
      append_value(id, *id_it);
    }
  }
  // The generic value keeps the last of a repeated member; which one the client meant is unknown.
  for (const auto& [ptr, name] : place.doc.duplicates) {
    // Matches members of the request object itself. Repeats inside params are looked for later,
    // once the method is known.
    if (ptr == pointer) {
      observe(table, "", false, code::kInvalidRequest, start);
      co_return invalid_request("repeated member \"" + name + "\"", id);
    }
  }
  const auto version = req.find("jsonrpc");
  if (version == req.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    observe(table, "", false, code::kInvalidRequest, start);
    co_return invalid_request("\"jsonrpc\" must be \"2.0\"", id);
  }
  const auto method = req.find("method");
  if (method == req.end() || !method->is_string()) {
    observe(table, "", false, code::kInvalidRequest, start);
    co_return invalid_request("\"method\" must be a string", id);
  }
  // Absent params reach the handler as an empty object. The address of this one also marks that
  // case below, where there is nothing to search for repeats.
  static const json::Value no_params = json::Value::object();
  const json::Value* params = &no_params;
  if (const auto p = req.find("params"); p != req.end()) {
    if (!p->is_object() && !p->is_array()) {
      observe(table, "", false, code::kInvalidRequest, start);
      co_return invalid_request("\"params\" must be an object or an array", id);
    }
    params = &*p;
  }

  const std::string& name = method->get_ref<const std::string&>();
  // The result as JSON text (a text handler's own, or a value written here), or the error.
  boost::system::result<std::string, RpcError> result =
      RpcError::make(code::kMethodNotFound, "Method not found: " + name);
  // A value handler is preferred, and the text handlers are searched only when there is none. If
  // neither exists, the result stays at the method-not-found error set above.
  const Handler* handler = table.find(name);
  const TextHandler* text_handler = handler == nullptr ? table.find_text(name) : nullptr;
  const bool known = handler != nullptr || text_handler != nullptr;
  // Handlers read the generic value, which kept only the last of a repeated member: whichever
  // they took, it would be a guess (which database, which id).
  std::optional<std::string> repeat;
  if (known && params != &no_params && !place.doc.duplicates.empty())
    repeat = place.doc.repeated_member(pointer + "/params");
  const Scope needed = table.required_scope(name);
  // Relies on the Scope values being ordered from least to most powerful. It comes before the
  // check for repeats, so a caller without the scope hears only about the scope.
  if (known && needed > ctx.scope) {
    result =
        RpcError::make(code::kScopeDenied,
                       "Forbidden: " + name + " needs a key with the " + std::string(scope_name(needed)) +
                           " scope; this key has " + std::string(scope_name(ctx.scope)),
                       json::Value{{"needed", scope_name(needed)}, {"scope", scope_name(ctx.scope)}});
  } else if (repeat) {
    result = RpcError::invalid_params(std::move(*repeat));
  } else if (known) {
    // A handler that throws is a server fault, not a reason to drop the connection.
    std::string failure;
    try {
      if (handler != nullptr) {
        HandlerResult r = co_await (*handler)(*params, ctx);
        if (!r) {
          result = std::move(r.error());
        } else {
          std::string text;
          // A value that cannot be written becomes an error reply instead of broken JSON.
          if (auto w = json::write_compact(text, *r); !w) {
            result = RpcError::internal("Internal error: result cannot be written: " + w.error().message);
          } else {
            result = std::move(text);
          }
        }
      } else {
        TextHandlerResult r = co_await (*text_handler)(*params, ctx);
        if (r) {
          result = std::move(r->text);
        } else {
          result = std::move(r.error());
        }
      }
    } catch (const std::exception& e) {
      failure = e.what();
      // A non-empty `failure` is what marks a throw after the try block, so an exception with an
      // empty text needs a substitute or it would go unnoticed.
      if (failure.empty()) failure = "unknown failure";
    } catch (...) {
      failure = "unknown failure";
    }
    if (!failure.empty()) result = RpcError::internal("Internal error: " + failure);
  }
  // Comes before the notification return, so calls without a reply are counted too.
  observe(table, name, known, result ? 0 : result.error().code, start);
  if (notification) co_return std::nullopt;
  if (!result) co_return error_reply(result.error(), id);

  std::string out;
  // The fixed text around the result takes 33 bytes, which leaves 31 for the id before the string
  // has to grow.
  out.reserve(result->size() + 64);
  out += R"({"jsonrpc":"2.0","result":)";
  out += *result;
  out += R"(,"id":)";
  out += id;
  out += '}';
  co_return out;
}

Response text_response(http::status status, std::string body, unsigned version, bool keep_alive) {
  Response res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.body() += '\n';
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

// Whether `body` only calls methods that need no key: one request or a batch of them, each
// naming such a method. Anything else (unreadable included) asks for a key first.
bool needs_no_key(const MethodTable& table, std::string_view body) {
  auto parsed = json::parse(body);
  // Unreadable text counts as needing a key, so a caller without one gets a 401 and not a parse
  // error.
  if (!parsed) return false;
  auto public_call = [&](const json::Value& r) {
    if (!r.is_object()) return false;
    const auto m = r.find("method");
    return m != r.end() && m->is_string() &&
           table.required_scope(m->get_ref<const std::string&>()) == Scope::none;
  };
  if (parsed->is_object()) return public_call(*parsed);
  if (!parsed->is_array() || parsed->empty()) return false;
  for (const auto& r : *parsed) {
    // One call that needs a key makes the whole batch need it.
    if (!public_call(r)) return false;
  }
  return true;
}

// The bearer key of `req`, or nothing when it names none.
std::optional<std::string_view> bearer_key(const Request& req) {
  // Tells three cases apart: no header gives nothing, another scheme or a missing key gives an
  // empty view, and otherwise the key comes without surrounding spaces ("Bearer  abc " gives
  // "abc"). The empty view counts as a presented key, so callers pass it to the key check. The
  // view points into `req`.
  const auto it = req.find(http::field::authorization);
  if (it == req.end()) return std::nullopt;
  std::string_view v = it->value();
  constexpr std::string_view kScheme = "bearer ";
  if (v.size() <= kScheme.size() || !boost::beast::iequals(v.substr(0, kScheme.size()), kScheme)) {
    return std::string_view{};
  }
  v.remove_prefix(kScheme.size());
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return v;
}

// HTTP requires a challenge header on a 401. The invalid_token error is named only when a key was
// shown.
Response unauthorized(bool presented, bool keep_alive) {
  auto res = text_response(http::status::unauthorized,
                           presented ? "unauthorized: this key is not valid here"
                                     : "unauthorized: send a key with \"Authorization: Bearer KEY\"",
                           kHttpVersion, keep_alive);
  res.set(http::field::www_authenticate, presented ? R"(Bearer realm="quon_indexer", error="invalid_token")"
                                                   : R"(Bearer realm="quon_indexer")");
  return res;
}

}  // namespace

std::string_view scope_name(Scope s) {
  switch (s) {
    case Scope::none:
      return "none";
    case Scope::search:
      return "search";
    case Scope::write:
      return "write";
    case Scope::admin:
      return "admin";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn about one that is not handled.
  return "none";
}

std::optional<Scope> parse_scope(std::string_view name) {
  // Goes through scope_name so that both directions share one spelling. A new scope has to be
  // added to this list as well. The match is exact, including case.
  for (Scope s : {Scope::none, Scope::search, Scope::write, Scope::admin}) {
    if (name == scope_name(s)) return s;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> dispatch(const MethodTable& table, std::string_view body,
                                                     const RequestContext& ctx) {
  // `parsed` stays in this coroutine's frame while handlers are awaited, because each Place refers
  // to it.
  auto parsed = json::parse_document(body);
  if (!parsed) {
    observe(table, "", false, code::kParseError, std::chrono::steady_clock::now());
    co_return error_reply(RpcError::make(code::kParseError, "Parse error: " + parsed.error().message),
                          "null");
  }
  const json::Value& v = parsed->value;
  if (!v.is_array()) co_return co_await dispatch_one(table, v, ctx, Place{*parsed, body, std::nullopt});
  // Answered with a single error object, not an array, as JSON-RPC 2.0 asks.
  if (v.empty()) co_return invalid_request("empty batch");

  std::string out = "[";
  bool any = false;
  std::size_t index = 0;
  for (const auto& element : v) {
    // Elements run one after another, so replies keep the order of the batch. The index advances
    // for notifications too, which keeps it equal to the position in the array.
    auto reply = co_await dispatch_one(table, element, ctx, Place{*parsed, body, index++});
    if (!reply) continue;
    if (any) out += ',';
    out += *reply;
    any = true;
  }
  // A batch of notifications gets no reply at all, not an empty array.
  if (!any) co_return std::nullopt;
  out += ']';
  co_return out;
}

asio::awaitable<Response> handle_request(const MethodTable& table, const Request& req,
                                         const RequestContext& ctx) {
  const bool keep_alive = req.keep_alive();
  if (ctx.keys != nullptr) {
    // Every request of a network door shows its key; only calls that need none may come without.
    RequestContext keyed = ctx;
    // Without keys the nested call below skips this block and goes straight to routing. `keyed`
    // lives in this frame until that call is done.
    keyed.keys = nullptr;
    const auto key = bearer_key(req);
    if (key) {
      const auto scope = ctx.keys->scope_of(*key);
      if (!scope) co_return unauthorized(true, keep_alive);
      keyed.scope = *scope;
    } else {
      // The lowest scope still applies to a call without a key, so dispatch_one refuses a method
      // that needs more.
      keyed.scope = Scope::none;
      // Only RPC calls may come without a key; on a network door /metrics needs one, of whatever
      // scope.
      const bool open =
          req.target() == kRpcTarget && req.method() == http::verb::post && needs_no_key(table, req.body());
      if (!open) co_return unauthorized(false, keep_alive);
    }
    co_return co_await handle_request(table, req, keyed);
  }
  // Without a metrics handler this path falls through to the 404 below.
  if (req.target() == "/metrics" && table.metrics()) {
    if (req.method() != http::verb::get) {
      auto res = text_response(http::status::method_not_allowed, "method not allowed: use GET", kHttpVersion,
                               keep_alive);
      res.set(http::field::allow, "GET");
      co_return res;
    }
    Response res{http::status::ok, kHttpVersion};
    res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    res.body() = co_await table.metrics()();
    res.keep_alive(keep_alive);
    res.content_length(res.body().size());
    co_return res;
  }
  if (req.target() != kRpcTarget) {
    co_return text_response(http::status::not_found, "not found: only POST /rpc is served", kHttpVersion,
                            keep_alive);
  }
  if (req.method() != http::verb::post) {
    auto res = text_response(http::status::method_not_allowed, "method not allowed: use POST", kHttpVersion,
                             keep_alive);
    res.set(http::field::allow, "POST");
    co_return res;
  }
  auto reply = co_await dispatch(table, req.body(), ctx);
  // JSON-RPC errors travel with status 200, since the HTTP exchange itself worked. 204 means there
  // was nothing to answer.
  Response res{reply ? http::status::ok : http::status::no_content, kHttpVersion};
  res.keep_alive(keep_alive);
  if (reply) {
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(*reply);
    res.content_length(res.body().size());
  }
  co_return res;
}

std::optional<Response> refuse_before_body(const Request& req, std::optional<std::uint64_t> length,
                                           const RequestContext& ctx) {
  // Without a key check, as in the nested call's context, nothing is refused here.
  if (ctx.keys == nullptr) return std::nullopt;
  const auto key = bearer_key(req);
  if (key && ctx.keys->scope_of(*key)) return std::nullopt;
  // Whether a call needs a key shows only in its body, so a keyless POST may send one if it
  // declares a length within the limit. A chunked body declares none and is refused.
  const bool may_need_none = !key && req.target() == kRpcTarget && req.method() == http::verb::post &&
                             length && *length <= kKeylessBodyLimit;
  if (may_need_none) return std::nullopt;
  // The body has not been read, so the connection cannot go on to another request.
  auto res = unauthorized(key.has_value(), false);
  return res;
}

// Each of these closes the connection: after a parse failure it is unknown where the next request
// would start.
Response read_error_response(boost::system::error_code ec) {
  if (ec == http::error::body_limit) {
    return text_response(http::status::payload_too_large, "request body too large", kHttpVersion, false);
  }
  if (ec == http::error::header_limit) {
    return text_response(http::status::request_header_fields_too_large, "request head too large",
                         kHttpVersion, false);
  }
  return text_response(http::status::bad_request, "bad request: " + ec.message(), kHttpVersion, false);
}

// Must run on a new parser before it sees any bytes. The header limit has to fit in 32 bits, the
// type Beast takes.
void apply_limits(RequestParser& parser, const Limits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
  parser.body_limit(limits.body_limit);
}

}  // namespace quon::rpc_server
