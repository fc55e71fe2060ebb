#include "index_commands.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quon::cli {

namespace {

using index_sdk::QuonIndexAPIClient;

Error from(const openrpc::OpenRpcError& e) {
  return Error::with(e.display());
}

template <class R>
Result<void> print_result(const openrpc::Result<R>& r) {
  if (!r) return from(r.error());
  return print_json(r->to_json());
}

// Every record handed to a coroutine is a named local moved in: GCC 12 destroys a braced
// temporary argument of a coroutine twice.
asio::awaitable<Result<void>> handle(const QuonIndexAPIClient& c, const DbCommands& cmd) {
  if (std::holds_alternative<DbList>(cmd)) {
    auto r = co_await c.db_list(index_sdk::DbListInput{});
    co_return print_result(r);
  }
  if (const auto* create = std::get_if<DbCreate>(&cmd)) {
    index_sdk::DbCreateInput in{create->name, default_schema()};
    auto r = co_await c.db_create(std::move(in));
    co_return print_result(r);
  }
  if (const auto* del = std::get_if<DbDelete>(&cmd)) {
    index_sdk::DbDeleteInput in{del->name};
    auto r = co_await c.db_delete(std::move(in));
    co_return print_result(r);
  }
  const auto& info = std::get<DbInfo>(cmd);
  index_sdk::DbSelectInput select{info.name};
  auto sel = co_await c.db_select(std::move(select));
  if (!sel) co_return from(sel.error());
  auto r = co_await c.db_info(index_sdk::DbInfoInput{});
  co_return print_result(r);
}

asio::awaitable<Result<void>> handle(const QuonIndexAPIClient& c, const Search& s) {
  index_sdk::DbSelectInput select{s.db};
  auto sel = co_await c.db_select(std::move(select));
  if (!sel) co_return from(sel.error());
  index_sdk::SearchQueryInput in{match_query(s.query), s.limit, std::nullopt};
  auto r = co_await c.search_query(std::move(in));
  co_return print_result(r);
}

asio::awaitable<Result<void>> handle(const QuonIndexAPIClient& c, const DocAdd& a, json::Value document) {
  index_sdk::DbSelectInput select{a.db};
  auto sel = co_await c.db_select(std::move(select));
  if (!sel) co_return from(sel.error());
  index_sdk::DocAddInput in{std::move(document)};
  auto r = co_await c.doc_add(std::move(in));
  co_return print_result(r);
}

}  // namespace

json::Value match_query(std::string_view query) {
  json::Value q = json::Value::object();
  q["match"] = std::string(query);
  return q;
}

Result<json::Value> read_document(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return v.error();
  return Result<json::Value>(boost::system::in_place_value, std::move(v).value());
}

Result<void> print_json(const json::Value& v) {
  auto text = json::to_pretty(v);
  if (!text) return text.error();
  // The result is the whole point of the run: a write that fails (a full disk, a closed pipe) is
  // a failed run, not a silent success. The line feed goes on its own: appending it to a large
  // text would copy the text.
  errno = 0;
  if (std::fwrite(text->data(), 1, text->size(), stdout) != text->size() || std::fputc('\n', stdout) == EOF ||
      std::fflush(stdout) != 0) {
    const int e = errno;
    return Error::with("Failed to write to standard output: " + env::os_error(e));
  }
  return {};
}

asio::awaitable<Result<void>> dispatch(const QuonIndexAPIClient& client, const Commands& command) {
  if (std::holds_alternative<Health>(command)) {
    auto r = co_await client.rpc_health(index_sdk::RpcHealthInput{});
    co_return print_result(r);
  }
  if (std::holds_alternative<Ping>(command)) {
    auto r = co_await client.server_ping(index_sdk::ServerPingInput{});
    co_return print_result(r);
  }
  if (const auto* db = std::get_if<Db>(&command)) co_return co_await handle(client, db->command);
  if (const auto* search = std::get_if<Search>(&command)) co_return co_await handle(client, *search);
  const auto& add = std::get<DocAdd>(std::get<Doc>(command).command);
  // The document is read before any request, so a bad one never selects a database.
  auto document = read_document(add.doc);
  if (!document) co_return document.error();
  co_return co_await handle(client, add, std::move(*document));
}

asio::awaitable<Result<void>> run_index_command(const Commands& command, std::string socket) {
  auto transport = co_await openrpc::OpenRpcTransport::unix_socket(std::move(socket));
  if (!transport) co_return from(transport.error());
  const QuonIndexAPIClient client(std::move(*transport));
  co_return co_await dispatch(client, command);
}

}  // namespace quon::cli
