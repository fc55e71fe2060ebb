#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <quon/json/json.hpp>
#include <quon/rpc_server/rpc_error.hpp>
#include <string>
#include <string_view>

namespace quon::rpc_server {

/// Who sent a request: the peer's credentials taken with SO_PEERCRED when the connection was accepted.
struct RequestContext {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

/// A method handler. `params` is the request's "params" (an empty object when the request had none).
using Handler = std::function<boost::asio::awaitable<HandlerResult>(const json::Value& params,
                                                                    const RequestContext& ctx)>;

/// Method name -> handler. Filled before the server starts and read-only afterwards.
class MethodTable {
 public:
  /// Registers (or replaces) the handler of `name`.
  void add(std::string name, Handler handler) { handlers_[std::move(name)] = std::move(handler); }

  /// The handler of `name`, or null.
  [[nodiscard]] const Handler* find(std::string_view name) const {
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace quon::rpc_server
