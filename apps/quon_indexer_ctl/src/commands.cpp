/*
 * Runs one parsed command against the index server and turns the outcome into an exit status or an
 * Error. run_command picks a branch by the variant's alternative: the short commands make one call
 * and print the reply, while import, export, delete and settings go through the handle overloads.
 * Export pages through doc.scan into an OutputFile; import creates or checks the database, with
 * schema_difference deciding whether an existing one will do, and then hands over to run_import.
 * Failures travel back as Result values, and no state is kept here from one command to the next.
 */
#include "commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <quon/env/fd.hpp>
#include <utility>
#include <variant>

#include "import.hpp"
#include "output.hpp"

namespace quon::ctl {

namespace {

using index_sdk::QuonIndexAPIClient;

// Every value handed to a coroutine is a named local moved in: GCC 12 destroys a braced temporary
// argument of a coroutine twice.

// Documents per doc.scan page.
constexpr std::int64_t kScanPage = 1000;
// Flush threshold of the export buffer, 1048576 bytes. It is tested after a whole document is
// appended, so a write may be larger than this.
constexpr std::size_t kExportBuffer = 1u << 20;
// Most ids the server takes in one doc.delete.
constexpr std::size_t kDeleteChunk = 10000;
// The server's code for a name already taken.
constexpr std::int64_t kAlreadyExists = -32002;

Error from(const openrpc::OpenRpcError& e) {
  return Error::with(describe_call_error(e));
}

// A failure after earlier calls already deleted documents says so.
Error from_error(const openrpc::OpenRpcError& e, std::int64_t deleted_before) {
  return Error::with(describe_call_error(e) + " (" + std::to_string(deleted_before) +
                     " documents deleted before)");
}

// A failed print becomes an Error even though the server has already done the work, so an error
// from here does not prove that the call had no effect.
template <class R>
Result<int> print_result(const openrpc::Result<R>& r) {
  if (!r) return from(r.error());
  if (auto p = print_json(r->to_json()); !p) return p.error();
  return 0;
}

asio::awaitable<Result<json::Value>> db_info(const QuonIndexAPIClient& c, const std::string& db) {
  index_sdk::DbInfoOfInput in{db};
  auto r = co_await c.db_info_of(std::move(in));
  if (!r) co_return from(r.error());
  // in_place_value names the value side outright, because json::Value can be built from many types
  // and a plain conversion could be ambiguous.
  co_return Result<json::Value>(boost::system::in_place_value, r->to_json());
}

// The schema file's, or the default one.
Result<json::Value> given_schema(const std::optional<std::string>& schema_file) {
  if (!schema_file) return Result<json::Value>(boost::system::in_place_value, default_schema());
  return read_schema(*schema_file);
}

// The schema is read before the server is called, so an unreadable file creates nothing. An empty
// shards is passed on as it is, which leaves the number to the server.
asio::awaitable<Result<json::Value>> create_db(const QuonIndexAPIClient& c, const std::string& db,
                                               const std::optional<std::string>& schema_file,
                                               std::optional<std::int64_t> shards) {
  auto schema = given_schema(schema_file);
  if (!schema) co_return schema.error();
  index_sdk::DbCreateInput in{db, std::move(*schema), shards};
  auto r = co_await c.db_create(std::move(in));
  if (!r) co_return from(r.error());
  co_return Result<json::Value>(boost::system::in_place_value, r->to_json());
}

// An output file appears under its name only once it is complete: a failed or interrupted export
// never leaves a truncated file that looks like a backup.
class OutputFile {
 public:
  // temp_ is set only between a successful open and a successful rename, so leaving on an error
  // path removes the partial file and a committed one stays.
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }
  // Call this once, before write and commit. The temporary file gets the mode a plain create would
  // give: with a umask of 022, 0666 becomes 0644.
  Result<void> open(const std::string& path) {
    if (path == "-") {
      // A negative fd_ stands for standard output in write and commit.
      fd_ = -1;
      return {};
    }
    path_ = path;
    // The temporary name sits in the target's own directory, since rename cannot move a file
    // across file systems. mkostemp replaces the X's in place, so templ then holds the real name.
    std::string templ = path + ".XXXXXX";
    fd_ = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd_ < 0) return Error::with("Failed to create " + templ + ": " + env::os_error(errno));
    temp_ = templ;
    // mkstemp makes it 0600; an export is as readable as a file the user creates.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    (void)::fchmod(fd_, 0666 & ~mask);
    return {};
  }
  // Not to be called after commit: fd_ is -1 by then, and the text would go to standard output.
  Result<void> write(std::string_view text) {
    return fd_ < 0 ? write_all(STDOUT_FILENO, text, "standard output") : write_all(fd_, text, path_);
  }
  Result<void> commit() {
    if (fd_ < 0) return {};
    // The data is flushed to disk before the rename, so that a crash cannot leave the final name
    // on a file whose contents were never written.
    if (::fsync(fd_) != 0) return Error::with("Failed to write to " + path_ + ": " + env::os_error(errno));
    // fd_ is given up before close, because a descriptor must not be closed a second time by the
    // destructor, even when close reports an error.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Error::with("Failed to write to " + path_ + ": " + env::os_error(errno));
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
      return Error::with("Failed to rename " + temp_ + " to " + path_ + ": " + env::os_error(errno));
    }
    // The temporary name no longer exists; clearing it keeps the destructor from unlinking it.
    temp_.clear();
    return {};
  }

 private:
  int fd_ = -1;
  std::string path_;
  std::string temp_;
};

// True when the schema has an "id" field: then an exported document carries its id even when
// the field is not stored, so that importing the export keeps the ids.
bool has_id_field(const json::Value& info) {
  // A missing or wrongly typed "schema" or "fields" counts as having no id field rather than as an
  // error.
  const auto schema = info.find("schema");
  if (schema == info.end() || !schema->is_object()) return false;
  const auto fields = schema->find("fields");
  if (fields == schema->end() || !fields->is_array()) return false;
  for (const json::Value& f : *fields) {
    if (f.is_object() && f.value("name", std::string()) == "id") return true;
  }
  return false;
}

asio::awaitable<Result<int>> handle(const QuonIndexAPIClient& c, const Export& e) {
  // Asking for the database first means that an unknown one fails before a temporary file is
  // created.
  auto info = co_await db_info(c, e.db);
  if (!info) co_return info.error();
  const bool with_id = has_id_field(*info);
  OutputFile out;
  if (auto o = out.open(e.file); !o) co_return o.error();
  std::string buf;
  // The extra 64 KiB leaves room for the document that crosses the threshold, so the buffer seldom
  // has to grow.
  buf.reserve(kExportBuffer + (64u << 10));
  std::uint64_t count = 0;
  std::optional<std::string> after;  // none: from the start
  for (;;) {
    // after is copied into the request, not moved, because the check below still compares it with
    // the next cursor.
    index_sdk::DocScanInput in{e.db, after, kScanPage};
    auto page = co_await c.doc_scan(std::move(in));
    if (!page) co_return from(page.error());
    for (const json::Value& entry : page->docs()) {
      // An entry may be {"id","doc"} as doc.get answers; the document itself is written.
      const json::Value* doc = &entry;
      // Declared outside the if because doc may point to it until write_compact has run.
      json::Value with_its_id;
      // Only an object of exactly these two members, with an object as "doc", is unwrapped;
      // anything else is written as it came. With an id field in the schema,
      // {"id":"7","doc":{"title":"x"}} is written with "title" and "id", while an id already
      // inside the document is left alone.
      if (entry.is_object() && entry.size() == 2 && entry.contains("id") && entry.contains("doc") &&
          entry["doc"].is_object()) {
        doc = &entry["doc"];
        if (with_id && !doc->contains("id")) {
          with_its_id = *doc;
          with_its_id["id"] = entry["id"];
          doc = &with_its_id;
        }
      }
      if (auto w = json::write_compact(buf, *doc); !w) co_return Error::with(w.error().message);
      buf += '\n';
      ++count;
      if (buf.size() >= kExportBuffer) {
        if (auto w = out.write(buf); !w) co_return w.error();
        buf.clear();
      }
    }
    auto next = page->next();
    if (!next) break;
    // A cursor equal to the one just sent would fetch the same page forever. The first page has no
    // cursor to compare with.
    if (after && *next == *after) co_return Error::with("doc.scan did not advance past its cursor");
    after = std::move(next);
  }
  // Writes what is left below the threshold; it must come before commit, which closes the file.
  if (auto w = out.write(buf); !w) co_return w.error();
  if (auto cm = out.commit(); !cm) co_return cm.error();
  // With "-" the documents themselves went to standard output, and a summary line would end up
  // among them.
  if (e.file != "-") {
    if (auto w =
            write_all(STDOUT_FILENO, "exported " + std::to_string(count) + " documents\n", "standard output");
        !w) {
      co_return w.error();
    }
  }
  co_return 0;
}

asio::awaitable<Result<int>> handle(const QuonIndexAPIClient& c, const Import& i, Terminal t) {
  // An input that cannot be opened is the whole answer: nothing is created and no summary
  // pretends that an import took place.
  env::Fd input;
  if (i.file != "-") {
    input = env::Fd(open_input(i.file));
    if (!input.valid()) co_return Error::with(open_failed(i.file, errno));
  }
  if (i.create) {
    auto schema = given_schema(i.schema);
    if (!schema) co_return schema.error();
    // The schema is copied here, unlike in create_db, because it is needed again if the database
    // turns out to exist.
    index_sdk::DbCreateInput in{i.db, *schema, std::nullopt};
    auto created = co_await c.db_create(std::move(in));
    // A database already made with this schema is where a re-run import goes on.
    if (!created && created.error().kind() == openrpc::ErrorKind::RpcError &&
        created.error().code() == kAlreadyExists) {
      auto info = co_await db_info(c, i.db);
      if (!info) co_return info.error();
      // A reply without "schema" gives null, which schema_difference reports as having no "fields"
      // list.
      if (auto d = schema_difference(*schema, info->value("schema", json::Value())))
        co_return Error::with("database \"" + i.db + "\" already exists with another schema: " + *d);
    } else if (!created) {
      co_return from(created.error());
    }
  } else {
    // An unknown database is reported before any input is read.
    auto info = co_await db_info(c, i.db);
    if (!info) co_return info.error();
  }
  ImportOptions o;
  o.db = i.db;
  o.file = i.file;
  o.input_fd = input.get();
  o.batch_docs = i.batch_docs;
  o.batch_bytes = i.batch_bytes;
  // A terminal wins over the progress flag: the flag chooses line output only when standard error
  // is not a terminal.
  o.progress = t.stderr_is_tty ? ProgressMode::Terminal
               : i.progress    ? ProgressMode::Lines
                               : ProgressMode::Off;
  ImportSummary summary;
  auto r = co_await run_import(c, o, summary);
  // The summary is printed before r is looked at, so an import that broke off still tells how far
  // it got. The import's own error is then returned ahead of a write error.
  auto w = write_all(STDOUT_FILENO, summary_line(summary) + "\n", "standard output");
  if (!r) co_return r.error();
  if (!w) co_return w.error();
  // Documents that failed give status 1 without an Error: failed == 3 returns 1, failed == 0
  // returns 0.
  co_return summary.failed > 0 ? 1 : 0;
}

// The server takes a bounded number of ids per call: more are sent in several calls and their
// results added up into one.
asio::awaitable<Result<int>> handle(const QuonIndexAPIClient& c, const Delete& d) {
  // Up to 10000 ids, or none at all, go in one call and the server's own reply is printed.
  if (d.ids.size() <= kDeleteChunk) {
    index_sdk::DocDeleteInput in{d.db, d.ids};
    auto r = co_await c.doc_delete(std::move(in));
    co_return print_result(r);
  }
  std::int64_t deleted = 0;
  json::Value missing = json::Value::array();
  // 25000 ids go as [0, 10000), [10000, 20000) and [20000, 25000). The index hides the function
  // from() inside the loop. Chunks are not undone when a later one fails, which is why from_error
  // is given the running total.
  for (std::size_t from = 0; from < d.ids.size(); from += kDeleteChunk) {
    const std::size_t to = std::min(d.ids.size(), from + kDeleteChunk);
    index_sdk::DocDeleteInput in{d.db,
                                 std::vector<std::string>(d.ids.begin() + static_cast<std::ptrdiff_t>(from),
                                                          d.ids.begin() + static_cast<std::ptrdiff_t>(to))};
    auto r = co_await c.doc_delete(std::move(in));
    if (!r) co_return from_error(r.error(), deleted);
    deleted += r->deleted();
    for (std::string& id : r->missing()) missing.push_back(std::move(id));
  }
  // Reached only after every chunk succeeded. It is built by hand in the form of a single reply.
  json::Value out{{"committed", true}, {"deleted", deleted}, {"missing", std::move(missing)}};
  if (auto p = print_json(out); !p) co_return p.error();
  co_return 0;
}

// Prints the settings; with --set, replaces them first and prints what the server now holds.
asio::awaitable<Result<int>> handle(const QuonIndexAPIClient& c, const Settings& s) {
  if (!s.set) {
    index_sdk::DbSettingsInput in{s.db};
    auto r = co_await c.db_settings(std::move(in));
    co_return print_result(r);
  }
  // The file is read and parsed before the call, so a bad one leaves the stored settings
  // untouched.
  auto settings = read_json_file(*s.set, "settings");
  if (!settings) co_return settings.error();
  index_sdk::DbSetSettingsInput in{s.db, std::move(*settings)};
  auto r = co_await c.db_set_settings(std::move(in));
  co_return print_result(r);
}

}  // namespace

namespace {

// A field as the server stores it: every member it may leave out, filled in.
json::Value field_with_defaults(const json::Value& f) {
  // Members of f overwrite the defaults: {"name":"t","fast":true} keeps stored and indexed true
  // and tokenizer "default", but ends with fast true.
  json::Value out{{"stored", true}, {"indexed", true}, {"fast", false}, {"tokenizer", "default"}};
  for (const auto& [k, v] : f.items()) out[k] = v;
  return out;
}

// The pointer returned points into fields and lasts only as long as that value does.
const json::Value* field_named(const json::Value& fields, const std::string& name) {
  for (const json::Value& f : fields) {
    if (f.is_object() && f.value("name", json::Value()) == name) return &f;
  }
  return nullptr;
}

// When the compact form fails, the fallback replaces invalid UTF-8 instead of throwing, so an
// error message can still be built.
std::string shown(const json::Value& v) {
  auto text = json::to_compact(v);
  return text ? *text : v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace

// Goes through the given fields first, then looks for stored fields that were not given, then
// compares the top-level members. The text returned describes the first mismatch only.
std::optional<std::string> schema_difference(const json::Value& given, const json::Value& stored) {
  auto fields_of = [](const json::Value& s) -> const json::Value* {
    if (!s.is_object()) return nullptr;
    auto it = s.find("fields");
    return it != s.end() && it->is_array() ? &*it : nullptr;
  };
  const json::Value* mine = fields_of(given);
  const json::Value* theirs = fields_of(stored);
  if (mine == nullptr) return "the schema given has no \"fields\" list";
  if (theirs == nullptr) return "the database's schema has no \"fields\" list";
  for (const json::Value& f : *mine) {
    if (!f.is_object() || !f.contains("name"))
      return "the schema given has a field without a name: " + shown(f);
    // A name that is not a string is looked up by its JSON text, so 5 becomes "5".
    const std::string name = f["name"].is_string() ? f["name"].get<std::string>() : shown(f["name"]);
    const std::string field = "field " + shown(json::Value(name));
    const json::Value* other = field_named(*theirs, name);
    if (other == nullptr) return field + " is not in the database";
    // Filling in both sides makes a member left out equal to its default written in full, so
    // {"name":"t"} matches a stored field that spells out "stored": true.
    const json::Value a = field_with_defaults(f);
    const json::Value b = field_with_defaults(*other);
    for (const auto& [k, v] : a.items()) {
      auto it = b.find(k);
      if (it == b.end()) return field + ": \"" + k + "\" is not in the database's field";
      if (*it != v)
        return field + ": \"" + k + "\" is " + shown(v) + " in the schema given, " + shown(*it) +
               " in the database";
    }
    // Values of shared members were compared above, so this pass only has to find members that the
    // stored field alone has.
    for (const auto& [k, v] : b.items()) {
      if (!a.contains(k))
        return field + ": \"" + k + "\" is " + shown(v) + " in the database, not in the schema given";
    }
  }
  for (const json::Value& f : *theirs) {
    // value() throws on anything but an object, hence the test before it.
    const json::Value name = f.is_object() ? f.value("name", json::Value()) : json::Value();
    if (name.is_string() && field_named(*mine, name.get<std::string>()) == nullptr)
      return "the database's field " + shown(name) + " is not in the schema given";
  }
  // A schema without the member counts as "reject". Both schemas are known to be objects here,
  // since each had a "fields" list.
  auto setting = [](const json::Value& s) { return s.value("unknown_fields", json::Value("reject")); };
  if (setting(given) != setting(stored))
    return "\"unknown_fields\" is " + shown(setting(given)) + " in the schema given, " +
           shown(setting(stored)) + " in the database";
  for (const auto& [k, v] : given.items()) {
    if (k != "fields" && k != "unknown_fields" && !stored.contains(k))
      return "\"" + k + "\" of the schema given is not in the database's schema";
  }
  return std::nullopt;
}

Result<json::Value> read_schema(const std::string& path) {
  // With both flags false, "-" is an ordinary file name and the repeated-member check is left out.
  return read_json_file(path, "schema", false, false);
}

Result<json::Value> read_json_file(const std::string& path, std::string_view what_view, bool dash_is_stdin,
                                   bool strict) {
  const std::string what(what_view);
  const bool stdin_input = dash_is_stdin && path == "-";
  const std::string name = stdin_input ? "standard input" : path;
  // Standard input is duplicated so that closing fd below leaves the process's own descriptor
  // open.
  const int fd = stdin_input ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::with("Failed to read " + what + " " + name + ": " + env::os_error(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has lost nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is saved first.
      const int e = errno;
      ::close(fd);
      return Error::with("Failed to read " + what + " " + name + ": " + env::os_error(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::string title = what;
  // Needs a non-empty what that starts with a lowercase ASCII letter: "schema" becomes "Schema" at
  // the start of the message.
  title[0] = static_cast<char>(title[0] - 'a' + 'A');
  auto v = json::parse_document(text);
  if (!v) return Error::with(title + " " + name + ": " + v.error().message);
  // The server refuses a member named twice; sent on as a value, only the last would be seen.
  if (strict) {
    if (auto repeated = v->repeated_member()) return Error::with(title + " " + name + ": " + *repeated);
  }
  return Result<json::Value>(boost::system::in_place_value, std::move(v->value));
}

// client and command are held by reference across each suspension, so the caller must keep both
// alive until the awaitable has finished.
asio::awaitable<Result<int>> run_command(const QuonIndexAPIClient& client, const Command& command,
                                         Terminal terminal) {
  if (const auto* i = std::get_if<Import>(&command)) co_return co_await handle(client, *i, terminal);
  if (const auto* e = std::get_if<Export>(&command)) co_return co_await handle(client, *e);
  if (const auto* g = std::get_if<Get>(&command)) {
    index_sdk::DocGetInput in{g->db, g->id};
    auto r = co_await client.doc_get(std::move(in));
    co_return print_result(r);
  }
  if (const auto* d = std::get_if<Delete>(&command)) co_return co_await handle(client, *d);
  if (const auto* k = std::get_if<Compact>(&command)) {
    index_sdk::DbCompactInput in{k->db};
    auto r = co_await client.db_compact(std::move(in));
    co_return print_result(r);
  }
  if (const auto* s = std::get_if<Settings>(&command)) co_return co_await handle(client, *s);
  if (const auto* s = std::get_if<Snapshot>(&command)) {
    index_sdk::DbSnapshotInput in{s->db, s->dir};
    auto r = co_await client.db_snapshot(std::move(in));
    co_return print_result(r);
  }
  if (const auto* r = std::get_if<Restore>(&command)) {
    index_sdk::DbRestoreInput in{r->dir, r->as};
    auto out = co_await client.db_restore(std::move(in));
    co_return print_result(out);
  }
  // Create is what remains after the tests above. A new alternative of Command needs its own
  // branch before this line, or std::get throws std::bad_variant_access.
  const auto& c = std::get<Create>(command);
  auto r = co_await create_db(client, c.db, c.schema, c.shards);
  if (!r) co_return r.error();
  if (auto p = print_json(*r); !p) co_return p.error();
  co_return 0;
}

}  // namespace quon::ctl
