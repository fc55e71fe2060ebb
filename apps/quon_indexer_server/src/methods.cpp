/*
 * Answers the JSON-RPC methods of a node that holds its own databases. make_methods creates one
 * shared Methods object and wraps its members in handlers that add timing and a debug line. A
 * method checks its parameters, runs the engine call on a worker pool and turns the outcome into a
 * reply or an error code. Searches, doc.get and doc.scan use one pool; writes and catalogue calls
 * use another. Tasks on the pools refer to variables of the waiting coroutine, which stay in place
 * until it resumes.
 */
#include "methods.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <quon/rpc_server/offload.hpp>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "config.hpp"

namespace quon::server {

namespace asio = boost::asio;
using rpc_server::HandlerResult;
using rpc_server::LogLevel;
using rpc_server::RequestContext;
using rpc_server::RpcError;
using search_engine::Engine;

namespace {

// Either a checked value or an error that is ready to be sent, so a handler can return error() as
// it is.
template <class T>
using Checked = boost::system::result<T, RpcError>;

// Nothing inside the name is escaped; the callers pass parameter names that are fixed in this
// file.
std::string quoted(std::string_view name) {
  return "\"" + std::string(name) + "\"";
}

RpcError bad(std::string message) {
  return RpcError::invalid_params(std::move(message));
}

// The one place where the engine's error kinds become JSON-RPC codes.
int rpc_code(search_engine::Errc kind) {
  using search_engine::Errc;
  // There is no default label, so a compiler can warn when Errc gains a kind that has no code
  // here.
  switch (kind) {
    case Errc::invalid_argument:
      return -32602;
    case Errc::not_found:
      return -32001;
    case Errc::already_exists:
      return -32002;
    case Errc::doc_not_found:
      return -32004;
    case Errc::timed_out:
      return -32003;
    case Errc::closed:
    case Errc::storage:
    case Errc::io:
      break;
  }
  // The JSON-RPC code for an internal error. Closed, storage and I/O failures share it, so a
  // client can tell them apart only by the message.
  return -32603;
}

RpcError from_engine(const search_engine::EngineError& e) {
  return RpcError::make(rpc_code(e.kind), e.message);
}

// The overloads of from_engine are chosen by the type of the engine's result, so handlers end in
// the same call whatever they return. The result is taken by value and moved out, as replies can
// be large.
HandlerResult from_engine(search_engine::Result<json::Value> r) {
  if (r) return std::move(*r);
  return from_engine(r.error());
}

// The string is already JSON. JsonText marks it as such, so it is not taken for a string value to
// be encoded.
rpc_server::TextHandlerResult from_engine(search_engine::Result<std::string> r) {
  if (r) return rpc_server::JsonText{std::move(*r)};
  return from_engine(r.error());
}

// {"added","failed","committed":true,"results":[{"index","id","replaced"} or
// {"index","error":{"code","message"}}, ...]}
HandlerResult from_engine(search_engine::Result<search_engine::BatchResult> r) {
  // Only a batch that failed as a whole becomes an error reply. Refused documents are reported
  // inside a successful one: with one of three refused, the reply has added 2, failed 1 and an
  // "error" entry for that document.
  if (!r) return from_engine(r.error());
  json::Value results = json::Value::array();
  for (auto& item : r->items) {
    json::Value entry = json::Value::object();
    entry["index"] = item.index;
    if (item.error) {
      entry["error"] =
          json::Value{{"code", rpc_code(item.error->kind)}, {"message", std::move(item.error->message)}};
    } else {
      entry["id"] = std::move(item.id);
      entry["replaced"] = item.replaced;
    }
    results.push_back(std::move(entry));
  }
  json::Value out = json::Value::object();
  out["added"] = r->added;
  out["failed"] = r->failed;
  // A constant, because this line is reached only when the engine has completed the batch.
  out["committed"] = true;
  out["results"] = std::move(results);
  return out;
}

// Params given by position, as an array, are refused as well. The pointer returned is the address
// of the argument and is valid only as long as that is.
Checked<const json::Value*> object_params(const json::Value& params) {
  if (!params.is_object()) {
    return bad("params must be an object, found " + std::string(json::type_name(params)));
  }
  return &params;
}

// A required member of any type.
Checked<const json::Value*> member(const json::Value& params, std::string_view name) {
  auto obj = object_params(params);
  if (!obj) return obj.error();
  auto it = params.find(name);
  if (it == params.end()) return bad("missing parameter " + quoted(name));
  return &*it;
}

// Returns a copy, which does not depend on params. A null is refused like any other type that is
// not a string.
Checked<std::string> string_member(const json::Value& params, std::string_view name) {
  auto m = member(params, name);
  if (!m) return m.error();
  if (!(*m)->is_string()) {
    return bad("parameter " + quoted(name) + " must be a string, found " + std::string(json::type_name(**m)));
  }
  return (*m)->get<std::string>();
}

// An optional integer member; its range is the engine's to check. One past what 64 bits hold
// stands for the largest value, which every range refuses or treats alike.
Checked<std::int64_t> integer_member(const json::Value& params, std::string_view name,
                                     std::int64_t fallback) {
  // Params must already be known to be an object; the callers here make that check first. A null
  // counts as absent and gives the fallback.
  auto it = params.find(name);
  if (it == params.end() || it->is_null()) return fallback;
  if (!it->is_number_integer()) {
    return bad("parameter " + quoted(name) + " must be an integer, found " +
               std::string(json::type_name(*it)));
  }
  // Without this case the conversion would wrap: 18446744073709551615 would arrive as -1. It
  // becomes 9223372036854775807 instead.
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::numeric_limits<std::int64_t>::max();
  return it->get<std::int64_t>();
}

// Writes are started on the pool (validation and tokenising are CPU work) and answered from the
// engine's writer once they are in the write-ahead log and applied.
template <class R, class Start>
asio::awaitable<R> write_async(asio::any_io_executor pool, Start start) {
  // The start function gets a completion callback, and the coroutine resumes when that is called.
  // The pool thread is free again once start returns, so a write waiting for the log does not
  // occupy it.
  return rpc_server::offload_until_done<R>(std::move(pool), std::move(start));
}

// "id": one id, or "ids": a list of them (exactly one of the two).
Checked<std::vector<std::string>> id_list(const json::Value& params) {
  auto obj = object_params(params);
  if (!obj) return obj.error();
  auto one = params.find("id");
  auto many = params.find("ids");
  // A null counts as absent, so {"id": null, "ids": ["a"]} is accepted as a list of one.
  const bool has_one = one != params.end() && !one->is_null();
  const bool has_many = many != params.end() && !many->is_null();
  if (has_one && has_many) return bad("pass either \"id\" or \"ids\", not both");
  if (has_one) {
    auto id = string_member(params, "id");
    if (!id) return id.error();
    // A single id becomes a list of one, so deletion has one path for both forms.
    return std::vector<std::string>{std::move(*id)};
  }
  if (!has_many) return bad("missing parameter \"id\" (or \"ids\")");
  if (!many->is_array()) {
    return bad("parameter \"ids\" must be an array of strings, found " + std::string(json::type_name(*many)));
  }
  // An empty array passes and gives an empty list, and repeated ids are kept; what either means is
  // left to the engine. One element that is not a string refuses the whole request, with its
  // position counted from 0.
  std::vector<std::string> ids;
  ids.reserve(many->size());
  for (std::size_t i = 0; i < many->size(); ++i) {
    const json::Value& v = (*many)[i];
    if (!v.is_string()) {
      return bad("parameter \"ids\"[" + std::to_string(i) + "] must be a string, found " +
                 std::string(json::type_name(v)));
    }
    ids.push_back(v.get<std::string>());
  }
  return ids;
}

// The optional members of search.query; their contents are checked by the engine against the
// database's schema.
Checked<search_engine::SearchOptions> search_options(const json::Value& params) {
  search_engine::SearchOptions o;
  // Copies the value whatever its type, null included, so a wrong shape is reported by the engine
  // and not here. Params must already be an object.
  auto take = [&params](std::string_view name, json::Value& into) {
    if (auto it = params.find(name); it != params.end()) into = *it;
  };
  take("highlight", o.highlight);
  take("fields", o.fields);
  take("filter", o.filter);
  take("sort", o.sort);
  take("facets", o.facets);
  take("settings", o.settings);
  take("typos", o.typos);
  take("prefix", o.prefix);
  take("syntax", o.syntax);
  // The two flags are the only members checked here, since they land in a bool. Absent or null
  // leaves the default of SearchOptions; the string "true" is refused, not converted.
  for (auto [name, flag] :
       {std::pair<std::string_view, bool*>{"suggest", &o.suggest}, {"explain", &o.explain}}) {
    if (auto it = params.find(name); it != params.end() && !it->is_null()) {
      if (!it->is_boolean()) {
        return bad("parameter \"" + std::string(name) + "\" must be a boolean, found " +
                   std::string(json::type_name(*it)));
      }
      *flag = it->get<bool>();
    }
  }
  return o;
}

// While many searches run at once, their threads yield the CPU to the writer, the write pool and
// the I/O thread: a flood of searches must not starve a write's few milliseconds of work. A few
// searches keep the normal priority, so on a machine shared with other programs they are not
// pushed behind everything else.
class SearchPriority {
 public:
  // The priority is chosen once, at the start of a search, from the number running including this
  // one. The fourth search at the same time asks for nice 0, the fifth for 19; a search already
  // running is not adjusted when others come or go.
  SearchPriority() {
    // Relaxed order is enough: the number is only a measure of load, and no other data is
    // published through it.
    const int running = in_flight_.fetch_add(1, std::memory_order_relaxed) + 1;
    set(running > kBusy ? kYieldingNice : 0);
  }
  // Only the count is undone. The thread's nice value is left alone until another search starts on
  // it.
  ~SearchPriority() { in_flight_.fetch_sub(1, std::memory_order_relaxed); }
  SearchPriority(const SearchPriority&) = delete;
  SearchPriority& operator=(const SearchPriority&) = delete;

 private:
  static constexpr int kBusy = 4;
  static constexpr int kYieldingNice = 19;
  static void set(int nice) {
    // Remembers what this thread last set, so a search that wants the same value makes no system
    // call. It is per thread because on Linux the nice value is too; gettid() makes the change
    // apply to this thread and not to the rest of the process.
    thread_local int current = 0;
    if (current == nice) return;
    // The remembered value changes only on success, so a refused change is tried again by a later
    // search.
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice) == 0) current = nice;
  }
  // One counter for the whole process, whichever threads the searches run on.
  static inline std::atomic<int> in_flight_{0};
};

// One object serves all requests, and several may be waiting in it at once. What belongs to a
// request lives in its coroutine frame; the members are set up before serving and only read
// afterwards.
class Methods {
 public:
  // Copies the Services but not what its pointers refer to, which must outlive this object.
  explicit Methods(const Services& s) : s_(s) {}

  // The database a request works on: its "db" member, else the caller's selection.
  [[nodiscard]] Checked<std::string> target_db(const json::Value& params, const RequestContext& ctx) const {
    auto obj = object_params(params);
    if (!obj) return obj.error();
    // A "db" of the wrong type is an error and does not fall back to the selection; otherwise a
    // mistyped request could write to a database the caller did not mean.
    if (auto it = params.find("db"); it != params.end() && !it->is_null()) {
      if (!it->is_string()) {
        return bad("parameter \"db\" must be a string, found " + std::string(json::type_name(*it)));
      }
      return it->get<std::string>();
    }
    // A caller that cannot be identified and one that has selected nothing get the same error.
    // Whether the database still exists is not checked here; the engine call that follows reports
    // that.
    if (auto key = s_.selections->key_of(ctx.pid)) {
      if (auto db = s_.selections->selected(*key)) return *db;
    }
    return bad("no database selected: call db.select first or pass \"db\"");
  }

  // Uses neither the engine nor a pool, so it answers even when all worker threads are busy. It
  // shows that the server takes requests, not that its databases are in order.
  asio::awaitable<HandlerResult> health(const json::Value&, const RequestContext&) {
    co_return json::Value{{"status", "ok"}};
  }

  // The names the table serves, so a client asks instead of probing with a call that fails.
  asio::awaitable<HandlerResult> discover(const json::Value&, const RequestContext&) {
    json::Value names = json::Value::array();
    for (const auto& n : names_) names.push_back(n);
    co_return json::Value{{"methods", std::move(names)}};
  }

  asio::awaitable<HandlerResult> ping(const json::Value&, const RequestContext&) {
    co_return json::Value{{"status", "pong"}, {"version", std::string(kVersion)}};
  }

  asio::awaitable<HandlerResult> db_create(const json::Value& params, const RequestContext&) {
    auto name = string_member(params, "name");
    if (!name) co_return name.error();
    auto schema = member(params, "schema");
    if (!schema) co_return schema.error();
    // The references name values that live in this coroutine or in its params. The task on the
    // pool captures them, which holds because the coroutine stays suspended until the task is
    // done.
    const json::Value& sch = **schema;
    const std::string& n = *name;
    // Stays empty when the caller gives no number, which leaves the choice to the engine.
    std::optional<int> shards;
    if (auto it = params.find("shards"); it != params.end() && !it->is_null()) {
      // The range is checked on 64 bits, before the cast to int: 4294967297 would otherwise be cut
      // down to 1 and accepted. The message shows an integer by its value and anything else by its
      // type, so 9 gives "found 9".
      if (!it->is_number_integer() || it->get<std::int64_t>() < 1 || it->get<std::int64_t>() > 8)
        co_return bad("parameter \"shards\" must be an integer from 1 to 8, found " +
                      (it->is_number_integer() ? it->dump() : std::string(json::type_name(*it))));
      shards = static_cast<int>(it->get<std::int64_t>());
    }
    Engine& e = *s_.engine;
    auto r = co_await rpc_server::offload(s_.writes,
                                          [&e, &n, &sch, shards] { return e.db_create(n, sch, shards); });
    if (r) log(LogLevel::info, "created database " + n);
    co_return from_engine(std::move(r));
  }

  asio::awaitable<HandlerResult> db_delete(const json::Value& params, const RequestContext&) {
    auto name = string_member(params, "name");
    if (!name) co_return name.error();
    const std::string& n = *name;
    Engine& e = *s_.engine;
    RemoteReaders* remote = s_.remote;
    // The remote readers are dropped before the files are deleted, and both steps share one task
    // so that nothing of this request comes between them. If the deletion then fails, a later
    // db.info can set the readers up again through ensure.
    auto r = co_await rpc_server::offload(s_.writes, [&e, &n, remote] {
      if (remote != nullptr) remote->forget(n);
      return e.db_delete(n);
    });
    if (r) {
      // Done only after a successful deletion. A selection left behind would point at a missing
      // database, or at a new one later created under the same name.
      s_.selections->forget_db(n);
      log(LogLevel::info, "deleted database " + n);
    }
    co_return from_engine(std::move(r));
  }

  asio::awaitable<HandlerResult> db_compact(const json::Value& params, const RequestContext&) {
    auto name = string_member(params, "name");
    if (!name) co_return name.error();
    const std::string& n = *name;
    Engine& e = *s_.engine;
    // Long (it rewrites the database); it holds one thread of the write pool meanwhile.
    auto r = co_await rpc_server::offload(s_.writes, [&e, &n] { return e.db_compact(n); });
    if (r)
      log(LogLevel::info, "compacted database " + n + ": " +
                              std::to_string((*r)["disk_bytes_before"].get<std::uint64_t>()) + " -> " +
                              std::to_string((*r)["disk_bytes_after"].get<std::uint64_t>()) + " bytes");
    // The log line above reads the sizes out of the result, so it has to come before this move.
    co_return from_engine(std::move(r));
  }

  // With a commit interval set, as for remote readers, writes are answered before they are
  // committed. A caller that wants those readers to see its writes calls this first.
  asio::awaitable<HandlerResult> db_commit(const json::Value& params, const RequestContext&) {
    auto name = string_member(params, "name");
    if (!name) co_return name.error();
    const std::string& n = *name;
    Engine& e = *s_.engine;
    auto r = co_await rpc_server::offload(s_.writes, [&e, &n] { return e.db_commit(n); });
    co_return from_engine(std::move(r));
  }

  // Only reads, but runs on the write pool so that it does not wait behind searches.
  asio::awaitable<HandlerResult> db_settings(const json::Value& params, const RequestContext&) {
    auto name = string_member(params, "name");
    if (!name) co_return name.error();
    const std::string& n = *name;
    Engine& e = *s_.engine;
    auto r = co_await rpc_server::offload(s_.writes, [&e, &n] { return e.db_settings(n); });
    co_return from_engine(std::move(r));
  }

  asio::awaitable<HandlerResult> db_set_settings(const json::Value& params, const RequestContext&) {
    auto name = string_member(params, "name");
    if (!name) co_return name.error();
    auto settings = member(params, "settings");
    if (!settings) co_return settings.error();
    const std::string& n = *name;
    // Settings may be of any JSON type at this point, null included; their content is for the
    // engine to judge.
    const json::Value& v = **settings;
    Engine& e = *s_.engine;
    auto r = co_await rpc_server::offload(s_.writes, [&e, &n, &v] { return e.db_set_settings(n, v); });
    if (r) log(LogLevel::info, "changed the search settings of database " + n);
    co_return from_engine(std::move(r));
  }

  // The database must be named in "db"; unlike with the document methods, the caller's selection
  // is not used as a fallback.
  asio::awaitable<HandlerResult> db_snapshot(const json::Value& params, const RequestContext&) {
    auto name = string_member(params, "db");
    if (!name) co_return name.error();
    auto dir = string_member(params, "dir");
    if (!dir) co_return dir.error();
    Engine& e = *s_.engine;
    const std::string &n = *name, &d = *dir;
    // Long (it copies the database); it holds one thread of the write pool meanwhile.
    auto r = co_await rpc_server::offload(s_.writes, [&e, &n, &d] { return e.db_snapshot(n, d); });
    if (r)
      log(LogLevel::info, "snapshot of database " + n + " at log position " +
                              std::to_string((*r)["position"].get<std::uint64_t>()) + " in " +
                              (*r)["dir"].get<std::string>());
    co_return from_engine(std::move(r));
  }

  asio::awaitable<HandlerResult> db_restore(const json::Value& params, const RequestContext&) {
    auto dir = string_member(params, "dir");
    if (!dir) co_return dir.error();
    std::optional<std::string> as;
    // Tests for presence alone, so a null "db" reaches string_member and is refused as not a
    // string. Without the member, as stays empty and the engine gets no name.
    if (params.contains("db")) {
      auto name = string_member(params, "db");
      if (!name) co_return name.error();
      as = std::move(*name);
    }
    Engine& e = *s_.engine;
    const std::string& d = *dir;
    // The string_view handed to the engine points into as, which stays in this frame until the
    // task is done.
    auto r = co_await rpc_server::offload(s_.writes, [&e, &d, &as] {
      return e.db_restore(d, as ? std::optional<std::string_view>(*as) : std::nullopt);
    });
    // The name is taken from the result, because the request need not have given one.
    if (r) log(LogLevel::info, "restored database " + (*r)["name"].get<std::string>() + " from " + d);
    co_return from_engine(std::move(r));
  }

  asio::awaitable<HandlerResult> db_list(const json::Value&, const RequestContext&) {
    Engine& e = *s_.engine;
    auto r = co_await rpc_server::offload(s_.writes, [&e] { return e.db_list(); });
    co_return from_engine(std::move(r));
  }

  asio::awaitable<HandlerResult> db_select(const json::Value& params, const RequestContext& ctx) {
    auto name = string_member(params, "name");
    if (!name) co_return name.error();
    const std::string& n = *name;
    Engine& e = *s_.engine;
    // db_info of a missing or invalid name yields the engine's own error text.
    auto missing = co_await rpc_server::offload(s_.writes, [&e, &n]() -> search_engine::Result<json::Value> {
      // An empty value means the database exists. If it is created between the two calls, db_info
      // succeeds and the selection goes ahead all the same, since only an error stops it.
      if (e.db_exists(n)) return json::Value{};
      return e.db_info(n);
    });
    if (!missing) co_return from_engine(std::move(missing));
    auto key = s_.selections->key_of(ctx.pid);
    // Selections are kept by process, so without a key there is nowhere to store one. The message
    // tells the client what works instead.
    if (!key)
      co_return RpcError::internal("cannot identify the calling process (pid " + std::to_string(ctx.pid) +
                                   "); pass \"db\" with each request instead");
    // The selection belongs to the calling process and not to its connection, so other connections
    // of that process use it too.
    s_.selections->select(*key, n);
    co_return json::Value{{"name", n}, {"selected", true}};
  }

  asio::awaitable<HandlerResult> db_info(const json::Value& params, const RequestContext& ctx) {
    auto db = target_db(params, ctx);
    if (!db) co_return db.error();
    const std::string& n = *db;
    Engine& e = *s_.engine;
    RemoteReaders* remote = s_.remote;
    auto r =
        co_await rpc_server::offload(s_.writes, [&e, &n, remote]() -> search_engine::Result<json::Value> {
          auto info = e.db_info(n);
          // A missing database, or a server without remote readers, is answered with the engine's
          // result unchanged.
          if (!info || remote == nullptr) return info;
          // Where remote searchers read this database, and the revisions they will find there.
          auto files = e.shard_files(n);
          // From here on a failure fails the whole call. A reply without "remote" would look like
          // that of a server which offers no remote reading.
          if (!files) return files.error();
          // Called on each request, so the address in the reply is the one in effect now, also
          // after db.delete has dropped the readers of an earlier database of that name.
          auto address = remote->ensure(n, files->dirs);
          if (!address) return address.error();
          json::Value revisions = json::Value::array();
          for (const std::uint64_t rev : files->revisions) revisions.push_back(rev);
          (*info)["remote"] = json::Value{{"tcpsrv", *address}, {"revisions", std::move(revisions)}};
          return info;
        });
    co_return from_engine(std::move(r));
  }

  asio::awaitable<HandlerResult> doc_add(const json::Value& params, const RequestContext& ctx) {
    // Parameters are checked before the database is looked up, so a request with both mistakes
    // hears about the document first.
    auto doc = member(params, "document");
    if (!doc) co_return doc.error();
    auto db = target_db(params, ctx);
    if (!db) co_return db.error();
    const std::string& n = *db;
    const json::Value& d = **doc;
    Engine& e = *s_.engine;
    // The engine may still use these references after start has returned. They hold until done is
    // called, since the coroutine does not resume earlier.
    auto start = [&e, &n, &d](search_engine::WriteCompletion done) {
      e.doc_add_async(n, d, std::move(done));
    };
    auto r = co_await write_async<search_engine::Result<json::Value>>(s_.writes, start);
    co_return from_engine(std::move(r));
  }

  asio::awaitable<HandlerResult> doc_add_batch(const json::Value& params, const RequestContext& ctx) {
    auto docs = member(params, "documents");
    if (!docs) co_return docs.error();
    auto db = target_db(params, ctx);
    if (!db) co_return db.error();
    const std::string& n = *db;
    const json::Value& d = **docs;
    Engine& e = *s_.engine;
    auto start = [&e, &n, &d](search_engine::BatchCompletion done) {
      e.doc_add_batch_async(n, d, std::move(done));
    };
    // The time runs from before the task is queued, so the milliseconds in the log include any
    // wait for a thread of the write pool.
    const auto began = std::chrono::steady_clock::now();
    auto r = co_await write_async<search_engine::Result<search_engine::BatchResult>>(s_.writes, start);
    // Only a batch that went through is logged here, refused documents included in its counts.
    if (r && s_.log != nullptr) {
      // One line per batch at info, so the log shows what the server is doing.
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      (*s_.log)(LogLevel::info, "doc.add_batch into " + n + " from pid " + std::to_string(ctx.pid) + ": " +
                                    std::to_string(r->added) + " added, " + std::to_string(r->failed) +
                                    " failed, committed in " + std::to_string(ms.count()) + " ms");
    }
    co_return from_engine(std::move(r));
  }

  asio::awaitable<HandlerResult> doc_get(const json::Value& params, const RequestContext& ctx) {
    auto id = string_member(params, "id");
    if (!id) co_return id.error();
    auto db = target_db(params, ctx);
    if (!db) co_return db.error();
    const std::string& n = *db;
    const std::string& i = *id;
    Engine& e = *s_.engine;
    // A read, so it shares the pool with the searches and not with the writes.
    auto r = co_await rpc_server::offload(s_.pool, [&e, &n, &i] { return e.doc_get(n, i); });
    co_return from_engine(std::move(r));
  }

  asio::awaitable<HandlerResult> doc_delete(const json::Value& params, const RequestContext& ctx) {
    // Accepts one id or a list; from here on it is a list in both cases.
    auto ids = id_list(params);
    if (!ids) co_return ids.error();
    auto db = target_db(params, ctx);
    if (!db) co_return db.error();
    const std::string& n = *db;
    const std::vector<std::string>& list = *ids;
    Engine& e = *s_.engine;
    auto start = [&e, &n, &list](search_engine::WriteCompletion done) {
      e.doc_delete_async(n, list, std::move(done));
    };
    auto r = co_await write_async<search_engine::Result<json::Value>>(s_.writes, start);
    co_return from_engine(std::move(r));
  }

  asio::awaitable<HandlerResult> doc_scan(const json::Value& params, const RequestContext& ctx) {
    auto obj = object_params(params);
    if (!obj) co_return obj.error();
    // Keeps its initial value when "after" is absent or null and is passed to the engine like a
    // given one.
    std::string after;
    if (auto it = params.find("after"); it != params.end() && !it->is_null()) {
      if (!it->is_string()) {
        co_return bad("parameter \"after\" must be a string, found " + std::string(json::type_name(*it)));
      }
      after = it->get<std::string>();
    }
    // Only the type is checked here. A limit out of range goes to the engine, which knows the
    // bounds.
    auto limit = integer_member(params, "limit", search_engine::default_scan_limit);
    if (!limit) co_return limit.error();
    auto db = target_db(params, ctx);
    if (!db) co_return db.error();
    const std::string& n = *db;
    const std::int64_t l = *limit;
    Engine& e = *s_.engine;
    auto r = co_await rpc_server::offload(s_.pool, [&e, &n, &after, l] { return e.doc_scan(n, after, l); });
    co_return from_engine(std::move(r));
  }

  // Search results are mostly stored text: the engine writes the reply's JSON text itself.
  asio::awaitable<rpc_server::TextHandlerResult> search(const json::Value& params,
                                                        const RequestContext& ctx) {
    // The query may be of any JSON type here. This call also establishes that params is an object,
    // which integer_member and search_options below rely on.
    auto query = member(params, "query");
    if (!query) co_return query.error();
    auto limit = integer_member(params, "limit", 10);
    if (!limit) co_return limit.error();
    auto offset = integer_member(params, "offset", 0);
    if (!offset) co_return offset.error();
    auto options = search_options(params);
    if (!options) co_return options.error();
    auto db = target_db(params, ctx);
    if (!db) co_return db.error();
    const std::string& n = *db;
    const json::Value& q = **query;
    const std::int64_t l = *limit;
    const std::int64_t o = *offset;
    const search_engine::SearchOptions& opts = *options;
    Engine& e = *s_.engine;
    // The reply is written from the pool thread: no wake-up of the I/O thread before it leaves.
    auto r = co_await rpc_server::offload_reply(s_.pool, [&e, &n, &q, l, o, &opts] {
      // Has to be created inside the task, because it changes the priority of the thread that runs
      // it. In the coroutine's own body it would slow down the I/O thread. It is destroyed when
      // the search returns, which lowers the count of running searches.
      const SearchPriority priority;
      return e.search_json(n, q, l, o, opts);
    });
    co_return from_engine(std::move(r));
  }

 private:
  // Services may come without a logger, so the null test is kept in one place.
  void log(LogLevel level, const std::string& text) const {
    if (s_.log != nullptr) (*s_.log)(level, text);
  }

  Services s_;
  std::vector<std::string> names_;  // sorted; filled before the table serves, read-only afterwards

 public:
  /// Records a method the table serves, for rpc.discover.
  void serves(const std::string& name) {
    // Inserting at the upper bound keeps the list sorted whatever the order of registration:
    // "db.create" goes in front of "rpc.health" although it is added later.
    names_.insert(std::upper_bound(names_.begin(), names_.end(), name), name);
  }
};

// The type of a handler method. R is the plain or the text result, and add deduces it from the
// method it is given.
template <class R>
using Member = asio::awaitable<R> (Methods::*)(const json::Value&, const RequestContext&);

}  // namespace

// Makes the mapping from engine errors to codes usable outside this file, so that the codes are
// defined in one place.
rpc_server::RpcError rpc_error_of(const search_engine::EngineError& e) {
  return from_engine(e);
}

// Gives other files the same reading of the search members as search.query has here. The caller
// must have checked that params is an object.
boost::system::result<search_engine::SearchOptions, rpc_server::RpcError> search_options_of(
    const json::Value& params) {
  return search_options(params);
}

rpc_server::MethodTable make_methods(const Services& services) {
  // Each handler holds a share of this object, so it lives as long as the table does, well after
  // this function has returned.
  auto methods = std::make_shared<Methods>(services);
  const logging::Logger* log = services.log;
  rpc_server::MethodTable table;
  // A template lambda: R comes from the method pointer, so one body serves both kinds of result.
  auto add = [&]<class R>(std::string name, Member<R> fn) {
    methods->serves(name);
    // Captures by value, since the handler runs long after the locals here are gone. The captures
    // live in the handler object and not in the coroutine frame, so the table has to outlive the
    // requests it is serving.
    auto handler = [methods, fn, log, name](const json::Value& params,
                                            const RequestContext& ctx) -> asio::awaitable<R> {
      const bool debug = log != nullptr && log->enabled(LogLevel::debug);
      const auto start = std::chrono::steady_clock::now();
      // The time measured spans the whole call, waits for a pool thread included. If the method
      // throws, the debug line is skipped.
      R r = co_await ((*methods).*fn)(params, ctx);
      if (debug) {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                .count();
        std::string line = name + " from pid " + std::to_string(ctx.pid) + ": ";
        // A failed call gives a line such as "doc.get from pid 4242: error -32001 ... (87 us)",
        // with the error's message in place of the dots.
        line += r ? std::string("ok") : "error " + std::to_string(r.error().code) + " " + r.error().message;
        line += " (" + std::to_string(us) + " us)";
        (*log)(LogLevel::debug, line);
      }
      co_return r;
    };
    // Decided at compile time, because the two functions take handlers with different result types
    // and only the matching call would compile.
    if constexpr (std::is_same_v<R, HandlerResult>)
      table.add(name, std::move(handler));
    else
      table.add_text(name, std::move(handler));
  };
  // These names are what clients send and what rpc.discover lists, so changing one breaks its
  // callers. Adding through this lambda keeps the table and the discovery list in step.
  add("rpc.discover", &Methods::discover);
  add("rpc.health", &Methods::health);
  add("server.ping", &Methods::ping);
  add("db.create", &Methods::db_create);
  add("db.delete", &Methods::db_delete);
  add("db.compact", &Methods::db_compact);
  add("db.commit", &Methods::db_commit);
  add("db.snapshot", &Methods::db_snapshot);
  add("db.restore", &Methods::db_restore);
  add("db.list", &Methods::db_list);
  add("db.select", &Methods::db_select);
  add("db.info", &Methods::db_info);
  add("db.settings", &Methods::db_settings);
  add("db.set_settings", &Methods::db_set_settings);
  add("doc.add", &Methods::doc_add);
  add("doc.add_batch", &Methods::doc_add_batch);
  add("doc.get", &Methods::doc_get);
  add("doc.delete", &Methods::doc_delete);
  add("doc.scan", &Methods::doc_scan);
  add("search.query", &Methods::search);
  return table;
}

}  // namespace quon::server
