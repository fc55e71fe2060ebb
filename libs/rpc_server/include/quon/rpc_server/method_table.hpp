#pragma once

#include <sys/types.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <quon/json/json.hpp>
#include <quon/rpc_server/rpc_error.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quon::rpc_server {

/// What a caller may do, in increasing order: each scope includes those below it.
enum class Scope {
  none,    ///< no key: only methods that need none
  search,  ///< reads
  write,   ///< reads and document writes
  admin,   ///< everything
};

/// The scope's name as keys files and errors write it ("none", "search", "write", "admin").
[[nodiscard]] std::string_view scope_name(Scope s);
/// The scope named `name`, or nothing.
[[nodiscard]] std::optional<Scope> parse_scope(std::string_view name);

/// Tells which scope a presented key grants. Implementations compare in constant time.
class KeyCheck {
 public:
  virtual ~KeyCheck() = default;
  /// The scope of `key`, or nothing when it is no key of this server.
  [[nodiscard]] virtual std::optional<Scope> scope_of(std::string_view key) const = 0;
};

/// Who sent a request: on the Unix socket, the peer's credentials taken with SO_PEERCRED when the
/// connection was accepted (whoever may open the socket may do everything); on a network door
/// pid and uid are 0 and `keys` checks each request's bearer key, which sets `scope`.
struct RequestContext {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  Scope scope = Scope::admin;
  const KeyCheck* keys = nullptr;
};

/// A method handler. `params` is the request's "params" (an empty object when the request had none).
using Handler = std::function<boost::asio::awaitable<HandlerResult>(const json::Value& params,
                                                                    const RequestContext& ctx)>;

/// A method handler that answers with JSON text (see JsonText).
using TextHandler = std::function<boost::asio::awaitable<TextHandlerResult>(const json::Value& params,
                                                                            const RequestContext& ctx)>;

/// Told about each request a table answers: the method named (empty when the request was not
/// readable as one), whether the table has it, the error code (0 for a result) and the time the
/// handler took. Called from whatever thread finished the handler.
using Observer = std::function<void(std::string_view method, bool known, std::int64_t code,
                                    std::chrono::steady_clock::duration took)>;

/// Method name -> handler. Filled before the server starts and read-only afterwards.
class MethodTable {
 public:
  /// Sets the observer of every request (for metrics).
  void observe(Observer o) { observer_ = std::move(o); }
  [[nodiscard]] const Observer& observer() const { return observer_; }

  /// Serves GET /metrics with the text `render` makes (Prometheus text format); without one,
  /// /metrics is an unknown target like any other.
  void serve_metrics(std::function<boost::asio::awaitable<std::string>()> render) {
    metrics_ = std::move(render);
  }
  [[nodiscard]] const std::function<boost::asio::awaitable<std::string>()>& metrics() const {
    return metrics_;
  }

  /// The scope a caller needs for `name`; a method without one needs `admin`, so one added later
  /// is never open by mistake.
  void require(std::string name, Scope scope) { scopes_[std::move(name)] = scope; }
  [[nodiscard]] Scope required_scope(std::string_view name) const {
    auto it = scopes_.find(name);
    return it == scopes_.end() ? Scope::admin : it->second;
  }

  /// Registers (or replaces) the handler of `name`.
  void add(std::string name, Handler handler) {
    if (auto it = text_handlers_.find(name); it != text_handlers_.end()) text_handlers_.erase(it);
    handlers_[std::move(name)] = std::move(handler);
  }

  /// Registers (or replaces) the handler of `name` as one answering with JSON text.
  void add_text(std::string name, TextHandler handler) {
    if (auto it = handlers_.find(name); it != handlers_.end()) handlers_.erase(it);
    text_handlers_[std::move(name)] = std::move(handler);
  }

  /// The names of every method, in order.
  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, h] : handlers_) out.push_back(name);
    for (const auto& [name, h] : text_handlers_) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
  }

  /// The handler of `name`, or null (also when `name` answers with text).
  [[nodiscard]] const Handler* find(std::string_view name) const {
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : &it->second;
  }

  /// The text handler of `name`, or null.
  [[nodiscard]] const TextHandler* find_text(std::string_view name) const {
    auto it = text_handlers_.find(name);
    return it == text_handlers_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
  std::map<std::string, TextHandler, std::less<>> text_handlers_;
  std::map<std::string, Scope, std::less<>> scopes_;
  Observer observer_;
  std::function<boost::asio::awaitable<std::string>()> metrics_;
};

}  // namespace quon::rpc_server
