/*
 * Writes the parameter records as compact JSON straight into a caller's string and reads known
 * members back out of result objects. Each `write_json` drives an `ObjectWriter`, which places
 * braces and commas while the record decides which members appear and in what order. A failed
 * write stops at once and leaves the text written so far in `out`, so the string is usable only
 * after success. The result views never fail: a missing or wrongly typed member becomes null,
 * zero, an empty list or no value.
 */
#include "quon/index_sdk/toolkit_records.hpp"

#include <utility>

namespace quon::index_sdk {

namespace {

// Writes `{` or `,` before each member so optional members can be left out anywhere.
class ObjectWriter {
 public:
  // Appends to whatever `out` already holds, which lets a nested object be written in the middle
  // of an outer one. The brace is opened here, so `close()` must be called once the last member is
  // written.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

  // Leaves the text ready for a value, which must follow directly. Two calls with values 1 and 2
  // for "a" and "b" give {"a":1,"b":2: the first call clears `first_`, so the second puts a comma
  // in front.
  void key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;  // member names are plain ASCII written here
    out_ += "\":";
  }
  [[nodiscard]] json::Result<void> string(std::string_view name, std::string_view value) {
    key(name);
    return json::write_string(out_, value);
  }
  // An absent value returns before `key`, so neither a name nor a comma is written and `first_`
  // stays as it was.
  [[nodiscard]] json::Result<void> optional_string(std::string_view name,
                                                   const std::optional<std::string>& v) {
    if (!v) return {};
    return string(name, *v);
  }
  void integer(std::string_view name, std::int64_t v) {
    key(name);
    out_ += std::to_string(v);
  }
  void optional_integer(std::string_view name, const std::optional<std::int64_t>& v) {
    if (v) integer(name, *v);
  }
  [[nodiscard]] json::Result<void> value(std::string_view name, const json::Value& v) {
    key(name);
    return json::write_compact(out_, v);
  }
  // An empty list is still written, as "name":[]; callers that want it left out must test for that
  // first.
  [[nodiscard]] json::Result<void> strings(std::string_view name, const std::vector<std::string>& list) {
    key(name);
    out_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_ += ',';
      if (auto r = json::write_string(out_, list[i]); !r) return r;
    }
    out_ += ']';
    return {};
  }
  void close() { out_ += '}'; }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Returns the failed result from the enclosing function, so it fits only functions returning
// `json::Result<void>`. The do/while shell makes it one statement, which allows its use after an
// `if` without braces.
#define QUON_TRY(expr)           \
  do {                           \
    if (auto r_ = (expr); !r_) { \
      return r_;                 \
    }                            \
  } while (false)

json::Result<void> write_facet(std::string& out, const FacetRequest& f) {
  ObjectWriter w(out);
  QUON_TRY(w.string("field", f.field));
  w.optional_integer("size", f.size);
  w.close();
  return {};
}

// The result refers either into `obj` or to one shared null, so it is valid only while `obj` lives
// and is not changed.
const json::Value& member_or_null(const json::Value& obj, std::string_view name) {
  static const json::Value null_value;  // immutable: never written
  auto it = obj.find(name);
  return it == obj.end() ? null_value : *it;
}

}  // namespace

json::Result<void> DbInfoOfInput::write_json(std::string& out) const {
  ObjectWriter w(out);
  QUON_TRY(w.string("db", db));
  w.close();
  return {};
}

json::Result<void> DbCompactInput::write_json(std::string& out) const {
  ObjectWriter w(out);
  QUON_TRY(w.string("name", name));
  w.close();
  return {};
}

json::Result<void> DbSettingsInput::write_json(std::string& out) const {
  ObjectWriter w(out);
  QUON_TRY(w.string("name", name));
  w.close();
  return {};
}

json::Result<void> DbSetSettingsInput::write_json(std::string& out) const {
  ObjectWriter w(out);
  QUON_TRY(w.string("name", name));
  QUON_TRY(w.value("settings", settings));
  w.close();
  return {};
}

json::Result<void> DbSnapshotInput::write_json(std::string& out) const {
  ObjectWriter w(out);
  QUON_TRY(w.string("db", db));
  QUON_TRY(w.string("dir", dir));
  w.close();
  return {};
}

json::Result<void> DbRestoreInput::write_json(std::string& out) const {
  ObjectWriter w(out);
  QUON_TRY(w.string("dir", dir));
  // With `db` absent the request is just {"dir":..}.
  QUON_TRY(w.optional_string("db", db));
  w.close();
  return {};
}

json::Result<void> DocAddToInput::write_json(std::string& out) const {
  ObjectWriter w(out);
  QUON_TRY(w.string("db", db));
  QUON_TRY(w.value("document", document));
  w.close();
  return {};
}

json::Result<void> DocAddBatchInput::write_json(std::string& out) const {
  ObjectWriter w(out);
  QUON_TRY(w.optional_string("db", db));
  QUON_TRY(w.value("documents", documents));
  w.close();
  return {};
}

json::Result<void> DocGetInput::write_json(std::string& out) const {
  ObjectWriter w(out);
  QUON_TRY(w.optional_string("db", db));
  QUON_TRY(w.string("id", id));
  w.close();
  return {};
}

json::Result<void> DocDeleteInput::write_json(std::string& out) const {
  ObjectWriter w(out);
  QUON_TRY(w.optional_string("db", db));
  // `ids` is required on the wire, so an empty list goes out as "ids":[].
  QUON_TRY(w.strings("ids", ids));
  w.close();
  return {};
}

json::Result<void> DocScanInput::write_json(std::string& out) const {
  ObjectWriter w(out);
  QUON_TRY(w.optional_string("db", db));
  QUON_TRY(w.optional_string("after", after));
  w.optional_integer("limit", limit);
  w.close();
  return {};
}

SearchInput SearchInput::match(std::string text, std::optional<std::string> db) {
  SearchInput in;
  in.db = std::move(db);
  // The double braces build an object with one member: text "x" gives {"match":"x"}.
  in.query = json::Value{{"match", std::move(text)}};
  return in;
}

json::Result<void> SearchInput::write_json(std::string& out) const {
  ObjectWriter w(out);
  QUON_TRY(w.optional_string("db", db));
  QUON_TRY(w.value("query", query));
  w.optional_integer("limit", limit);
  w.optional_integer("offset", offset);
  if (highlight) {
    w.key("highlight");
    // The nested writer appends to the same string but has its own `first_`, so its first member
    // gets no comma whatever `w` has written. With no options set, the result is "highlight":{}.
    ObjectWriter h(w.out());
    if (!highlight->fields.empty()) QUON_TRY(h.strings("fields", highlight->fields));
    QUON_TRY(h.optional_string("pre", highlight->pre));
    QUON_TRY(h.optional_string("post", highlight->post));
    h.optional_integer("length", highlight->length);
    h.close();
  }
  // Unlike the highlight list above, this tests presence and not size: a list that is set but
  // empty is sent as "fields":[].
  if (fields) QUON_TRY(w.strings("fields", *fields));
  if (!filter.is_null()) QUON_TRY(w.value("filter", filter));
  if (!sort.empty()) {
    w.key("sort");
    // `out` is the string `w` writes to, so array text can be added directly once `key` has placed
    // the name. One descending key on "year" gives "sort":[{"field":"year","order":"desc"}].
    out += '[';
    for (std::size_t i = 0; i < sort.size(); ++i) {
      if (i > 0) out += ',';
      ObjectWriter k(out);
      QUON_TRY(k.string("field", sort[i].field));
      QUON_TRY(k.string("order", sort[i].descending ? "desc" : "asc"));
      k.close();
    }
    out += ']';
  }
  // A single request goes out as a bare object, "facets":{"field":"a"}; two go out as
  // "facets":[{"field":"a"},{"field":"b"}].
  if (facets.size() == 1) {
    w.key("facets");
    QUON_TRY(write_facet(out, facets.front()));
  } else if (!facets.empty()) {
    w.key("facets");
    out += '[';
    for (std::size_t i = 0; i < facets.size(); ++i) {
      if (i > 0) out += ',';
      QUON_TRY(write_facet(out, facets[i]));
    }
    out += ']';
  }
  if (suggest) {
    w.key("suggest");
    out += "true";
  }
  w.close();
  return {};
}

const json::Value& DocGetOutput::doc() const {
  return member_or_null(members, "doc");
}

std::int64_t DocDeleteOutput::deleted() const {
  const json::Value& v = member_or_null(members, "deleted");
  // A number that is not stored as an integer also counts as 0.
  return v.is_number_integer() ? v.get<std::int64_t>() : 0;
}

std::vector<std::string> DocDeleteOutput::missing() const {
  std::vector<std::string> out;
  const json::Value& v = member_or_null(members, "missing");
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    // Entries that are not strings are skipped, so the list can be shorter than the array in the
    // reply.
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

const json::Value& DocScanOutput::docs() const {
  // Static because the function returns a reference, which must stay valid after the call.
  static const json::Value empty = json::Value::array();  // immutable: never written
  const json::Value& v = member_or_null(members, "docs");
  return v.is_array() ? v : empty;
}

std::optional<std::string> DocScanOutput::next() const {
  const json::Value& v = member_or_null(members, "next");
  // A null "next" and a missing one both end the paging.
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace quon::index_sdk
