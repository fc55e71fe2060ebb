#include "index_commands.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quon::cli {

namespace {

namespace sdk = index_sdk;

Error from(const openrpc::OpenRpcError& e) {
  return Error::with(e.display());
}

template <class R>
Result<void> print_result(const openrpc::Result<R>& r) {
  if (!r) return from(r.error());
  return print_json(r->to_json());
}

// The methods and records are the typed client's (index_sdk): one call each, in the same order.
Result<void> handle(Transport& t, const DbCommands& cmd) {
  if (std::holds_alternative<DbList>(cmd)) {
    return print_result(t.call<sdk::DbListOutput>("db.list", sdk::DbListInput{}));
  }
  if (const auto* create = std::get_if<DbCreate>(&cmd)) {
    return print_result(
        t.call<sdk::DbCreateOutput>("db.create", sdk::DbCreateInput{create->name, default_schema()}));
  }
  if (const auto* del = std::get_if<DbDelete>(&cmd)) {
    return print_result(t.call<sdk::DbDeleteOutput>("db.delete", sdk::DbDeleteInput{del->name}));
  }
  const auto& info = std::get<DbInfo>(cmd);
  auto sel = t.call<sdk::DbSelectOutput>("db.select", sdk::DbSelectInput{info.name});
  if (!sel) return from(sel.error());
  return print_result(t.call<sdk::DbInfoOutput>("db.info", sdk::DbInfoInput{}));
}

Result<void> handle(Transport& t, const Search& s) {
  auto sel = t.call<sdk::DbSelectOutput>("db.select", sdk::DbSelectInput{s.db});
  if (!sel) return from(sel.error());
  return print_result(t.call<sdk::SearchQueryOutput>(
      "search.query", sdk::SearchQueryInput{match_query(s.query), s.limit, std::nullopt}));
}

Result<void> handle(Transport& t, const DocAdd& a, json::Value document) {
  auto sel = t.call<sdk::DbSelectOutput>("db.select", sdk::DbSelectInput{a.db});
  if (!sel) return from(sel.error());
  return print_result(t.call<sdk::DocAddOutput>("doc.add", sdk::DocAddInput{std::move(document)}));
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

Result<void> dispatch(Transport& transport, const Commands& command) {
  if (std::holds_alternative<Health>(command)) {
    return print_result(transport.call<sdk::RpcHealthOutput>("rpc.health", sdk::RpcHealthInput{}));
  }
  if (std::holds_alternative<Ping>(command)) {
    return print_result(transport.call<sdk::ServerPingOutput>("server.ping", sdk::ServerPingInput{}));
  }
  if (const auto* db = std::get_if<Db>(&command)) return handle(transport, db->command);
  if (const auto* search = std::get_if<Search>(&command)) return handle(transport, *search);
  const auto& add = std::get<DocAdd>(std::get<Doc>(command).command);
  // The document is read before any request, so a bad one never selects a database.
  auto document = read_document(add.doc);
  if (!document) return document.error();
  return handle(transport, add, std::move(*document));
}

Result<void> run_index_command(const Commands& command, std::string socket) {
  auto transport = Transport::unix_socket(std::move(socket));
  if (!transport) return from(transport.error());
  return dispatch(*transport, command);
}

}  // namespace quon::cli
