/*
 * Builds the method table and the metrics of a read-only replica. Health, ping, database list and
 * database info are answered from the replica's published snapshot, without a call to the primary.
 * Every other method with a scope entry gets a handler that refuses it and names the primary, so a
 * client learns where to go. The method list is made last, from the finished table.
 */
#include "replica_methods.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "config.hpp"
#include "scopes.hpp"

namespace quon::server {

namespace {

using rpc_server::HandlerResult;
using rpc_server::RequestContext;
using rpc_server::RpcError;

RpcError bad(std::string message) {
  return RpcError::invalid_params(std::move(message));
}

}  // namespace

// The handlers keep a plain pointer to the replica, so it must outlive the table.
rpc_server::MethodTable make_replica_methods(const Replica& replica) {
  rpc_server::MethodTable table;
  const Replica* r = &replica;
  auto add = [&](std::string name, rpc_server::Handler h) { table.add(std::move(name), std::move(h)); };
  add("rpc.health", [](const json::Value&, const RequestContext&) -> boost::asio::awaitable<HandlerResult> {
    co_return json::Value{{"status", "ok"}};
  });
  add("server.ping", [](const json::Value&, const RequestContext&) -> boost::asio::awaitable<HandlerResult> {
    co_return json::Value{{"status", "pong"}, {"version", std::string(kVersion)}};
  });
  add("db.list", [r](const json::Value&, const RequestContext&) -> boost::asio::awaitable<HandlerResult> {
    json::Value list = json::Value::array();
    for (const auto& db : r->databases())
      list.push_back(json::Value{{"name", db.name}, {"num_docs", db.num_docs}});
    co_return json::Value{{"databases", std::move(list)}};
  });
  add("db.info",
      [r](const json::Value& params, const RequestContext&) -> boost::asio::awaitable<HandlerResult> {
        if (!params.is_object()) co_return bad("params must be an object");
        auto it = params.find("db");
        if (it == params.end() || !it->is_string())
          co_return bad("parameter \"db\" must be a string (a replica keeps no selection)");
        const auto name = it->get<std::string>();
        // A copy of the entry, so the answer stays consistent if a new round is published
        // meanwhile.
        auto db = r->database(name);
        if (!db) co_return RpcError::make(-32001, "database \"" + name + "\" not found");
        co_return replica_info(*db, r->primary());
      });
  // The rest of the server's methods: writes belong to the primary, and searches reach this
  // node's copies through a router, over xapian-tcpsrv.
  for (const auto& m : method_scopes()) {
    // An owned string, since the handler keeps the name for its error text.
    const std::string method(m.method);
    // Methods that have a real handler by now keep it; rpc.discover is added at the end, because
    // its answer needs the full list.
    if (method == "rpc.discover" || table.find(method) != nullptr) continue;
    add(method,
        [r, method](const json::Value&, const RequestContext&) -> boost::asio::awaitable<HandlerResult> {
          co_return RpcError::make(kReadOnlyReplica,
                                   "this node is a read-only replica of " + r->primary() + ": " + method +
                                       " goes to the primary (or, for searches, to a router)");
        });
  }
  std::vector<std::string> names = table.names();
  // The table does not hold rpc.discover yet, so its name is put in by hand. upper_bound relies on
  // the names being sorted and keeps them so.
  names.insert(std::upper_bound(names.begin(), names.end(), std::string("rpc.discover")), "rpc.discover");
  add("rpc.discover",
      [names](const json::Value&, const RequestContext&) -> boost::asio::awaitable<HandlerResult> {
        json::Value list = json::Value::array();
        for (const auto& n : names) list.push_back(n);
        co_return json::Value{{"methods", std::move(list)}};
      });
  // Comes after the last add, so that the check covers rpc.discover as well.
  require_scopes(table);
  return table;
}

void write_replica_metrics(rpc_server::MetricsWriter& w, const Replica& replica) {
  // One snapshot serves both families, so lag and document counts belong to the same round.
  const auto dbs = replica.databases();
  w.family("quon_replica_primary_up", "gauge",
           "1 when the primary answered the replica's last look, else 0.");
  w.sample("quon_replica_primary_up", {},
           static_cast<std::uint64_t>(replica.primary_problem().empty() ? 1 : 0));
  w.family("quon_replica_lag_revisions", "gauge",
           "Revisions the copy of a database is behind its primary, summed over its shards.");
  for (const auto& db : dbs)
    if (const auto lag = db.lag()) w.sample("quon_replica_lag_revisions", {{"db", db.name}}, *lag);
  w.family("quon_database_documents", "gauge", "Documents in the copy of a database.");
  for (const auto& db : dbs) w.sample("quon_database_documents", {{"db", db.name}}, db.num_docs);
}

}  // namespace quon::server
