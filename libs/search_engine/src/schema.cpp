/*
 * Turns a schema given as JSON into the compiled Schema that lookups use, and back into the form
 * kept in the schema file. compile_schema checks the JSON member by member and returns an error at
 * the first thing wrong, so a Schema comes out only when the whole input passed. Along the way it
 * gives each field its term prefix and value slot by declared position, and builds a normalised
 * JSON with the defaults filled in. compile_schema_file first takes off the two members that only
 * the file carries, the ones Schema::file_form adds, and hands on the rest. Fields are sorted by
 * name last, which Schema::find depends on.
 */
#include "schema.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "errors.hpp"
#include "languages.hpp"

namespace quon::search_engine::detail {
namespace {

// Also bounds the short prefixes: with 256 fields and none of them the id, the last one gets
// "X255:".
constexpr std::size_t kMaxFields = 256;
constexpr std::size_t kMaxFieldName = 64;

// Plain ASCII ranges, so the locale has no say. A name can hold no ':', which keeps the prefix "X"
// + name + ":" unambiguous: it ends at its first colon. "_a1" passes; "1a", "a-b" and the empty
// name do not.
bool valid_field_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxFieldName) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// "str, text, ...": the types a schema may name.
std::string type_names() {
  std::string out;
  for (const FieldTypeRow& r : kFieldTypes) out += (out.empty() ? "" : ", ") + std::string(r.name);
  return out;
}

// "default, raw, en_stem, ...": the tokenizers a schema may name.
std::string tokenizer_names() {
  std::string out = "default, raw";
  for (const Language& l : languages()) out += ", " + std::string(l.tokenizer);
  return out;
}

// One accepted text of "unknown_fields" with its setting; the text is also what the normalised
// schema gets.
struct UnknownFieldsName {
  std::string_view name;
  UnknownFields setting;
};
// The error message in compile_schema spells these three texts out by hand, so a new row needs a
// change there too.
constexpr std::array<UnknownFieldsName, 3> kUnknownFieldsNames{
    {{"reject", UnknownFields::reject}, {"ignore", UnknownFields::ignore}, {"store", UnknownFields::store}}};
constexpr std::string_view kUnknownFieldsMember = "unknown_fields";

// The schema file's member naming a prefix scheme other than `named`, and its one value.
constexpr std::string_view kPrefixesMember = "term_prefixes";
constexpr std::string_view kShortPrefixes = "short";
// The schema file's member naming a text analysis other than `plain`, and its one value.
constexpr std::string_view kAnalysisMember = "analysis";
constexpr std::string_view kRankedAnalysis = "ranked";
constexpr std::string_view kWeightMember = "weight";

// One-letter prefixes: upper case, as Xapian's prefixes are, never Q (ids), X (the longer form)
// or Z (stems). A one-letter prefix needs no ':' even before a term starting with a capital:
// Xapian's query parser adds one only after longer prefixes, and "X<n>:" ends with one. On disk:
// never change (nor the order the letters are given in), like the member names above.
constexpr std::string_view kPrefixLetters = "ABCDEFGHIJKLMNOPRSTUVWY";

// For n = 0 this gives "A", for n = 22 the last letter "Y", and from n = 23 on "X23:", "X24:" and
// so forth. The closing colon keeps "X23:" from being the start of "X230:".
std::string short_prefix(std::size_t n) {
  if (n < kPrefixLetters.size()) return std::string(1, kPrefixLetters[n]);
  return "X" + std::to_string(n) + ":";
}

}  // namespace

std::string_view type_name(FieldType t) {
  return field_type(t).name;
}

// A binary search, right only while `fields` is sorted by name as compile_schema leaves it.
// lower_bound gives the first name not less than the wanted one, so the equality test is what
// tells a hit from a neighbour. The pointer is into `fields`; null means no such field.
const Field* Schema::find(std::string_view name) const {
  auto it = std::lower_bound(fields.begin(), fields.end(), name,
                             [](const Field& f, std::string_view n) { return f.name < n; });
  if (it == fields.end() || it->name != name) return nullptr;
  return &*it;
}

// Adds a member only for a choice other than named prefixes or plain analysis, so a schema with
// neither is written as its normalised form alone. compile_schema_file reads both members back.
json::Value Schema::file_form() const {
  json::Value out = normalised;
  if (prefixes == TermPrefixes::short_codes) out[std::string(kPrefixesMember)] = std::string(kShortPrefixes);
  if (analysis == Analysis::ranked) out[std::string(kAnalysisMember)] = std::string(kRankedAnalysis);
  return out;
}

// When just one of the two members is present, the other choice falls back to named prefixes or
// plain analysis. A value that is not an object goes straight to compile_schema, which reports its
// type.
Result<Schema> compile_schema_file(const json::Value& file) {
  if (!file.is_object() || (!file.contains(kPrefixesMember) && !file.contains(kAnalysisMember)))
    return compile_schema(file);
  // compile_schema refuses members it does not know, so the two are erased from a copy before the
  // call. The iterators below point into `file`, not the copy, and stay valid after the erase.
  json::Value rest = file;
  TermPrefixes prefixes = TermPrefixes::named;
  if (auto scheme = file.find(kPrefixesMember); scheme != file.end()) {
    if (!scheme->is_string() || scheme->get_ref<const std::string&>() != kShortPrefixes)
      return invalid("schema: \"term_prefixes\" must be \"short\", got " + scheme->dump());
    prefixes = TermPrefixes::short_codes;
    rest.erase(std::string(kPrefixesMember));
  }
  Analysis analysis = Analysis::plain;
  if (auto a = file.find(kAnalysisMember); a != file.end()) {
    if (!a->is_string() || a->get_ref<const std::string&>() != kRankedAnalysis)
      return invalid("schema: \"analysis\" must be \"ranked\", got " + a->dump());
    analysis = Analysis::ranked;
    rest.erase(std::string(kAnalysisMember));
  }
  return compile_schema(rest, prefixes, analysis);
}

// Prefixes, slots and the normalised form follow the declared order, so declaring the same fields
// in another order can give a schema whose terms and slots do not match an existing database.
Result<Schema> compile_schema(const json::Value& schema, TermPrefixes prefixes, Analysis analysis) {
  if (!schema.is_object()) return wrong_type("schema", "an object", json::type_name(schema));
  for (const auto& [key, value] : schema.items()) {
    if (key != "fields" && key != kUnknownFieldsMember)
      return invalid("schema: unknown member " + quote(key) + " (expected \"fields\", \"unknown_fields\")");
  }
  std::string_view unknown_text = "reject";
  UnknownFields unknown = UnknownFields::reject;
  if (auto u = schema.find(kUnknownFieldsMember); u != schema.end()) {
    // A value that is not a string matches no row and ends in the same error as an unknown text.
    const auto un =
        std::find_if(kUnknownFieldsNames.begin(), kUnknownFieldsNames.end(), [&](const UnknownFieldsName& n) {
          return u->is_string() && u->get_ref<const std::string&>() == n.name;
        });
    if (un == kUnknownFieldsNames.end())
      return invalid("schema.unknown_fields must be \"reject\", \"ignore\" or \"store\", got " + u->dump());
    unknown_text = un->name;
    unknown = un->setting;
  }
  auto fit = schema.find("fields");
  if (fit == schema.end()) return invalid("schema: missing \"fields\"");
  const json::Value& fields = *fit;
  if (!fields.is_array())
    return invalid("schema.fields must be an array, got " + std::string(json::type_name(fields)));
  if (fields.empty()) return invalid("schema.fields must not be empty");
  if (fields.size() > kMaxFields)
    return invalid("schema.fields has " + std::to_string(fields.size()) + " fields (at most " +
                   std::to_string(kMaxFields) + ")");

  Schema out;
  out.prefixes = prefixes;
  out.analysis = analysis;
  out.unknown_fields = unknown;
  out.normalised = json::Value::object();
  json::Value normal_fields = json::Value::array();
  std::vector<std::pair<std::string, std::size_t>> seen;  // name -> declared index
  std::size_t coded = 0;                                  // fields given a short prefix so far
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const json::Value& f = fields[i];
    const std::string at = "schema.fields[" + std::to_string(i) + "]";
    if (!f.is_object()) return invalid(at + " must be an object, got " + std::string(json::type_name(f)));
    // A misspelt member such as "stord" is an error here; passed over, it would leave the field at
    // its default unnoticed.
    for (const auto& [key, value] : f.items()) {
      if (key != "name" && key != "type" && key != "stored" && key != "indexed" && key != "fast" &&
          key != "tokenizer" && key != kWeightMember)
        return invalid(at + ": unknown member " + quote(key) +
                       " (expected name, type, stored, indexed, fast, tokenizer, weight)");
    }
    Field field;
    auto name = f.find("name");
    if (name == f.end()) return invalid(at + ": missing \"name\"");
    if (!name->is_string())
      return invalid(at + ".name must be a string, got " + std::string(json::type_name(*name)));
    field.name = name->get<std::string>();
    if (!valid_field_name(field.name))
      return invalid(
          at + ".name " + quote(field.name) +
          " is not a valid field name (1-64 characters of A-Z a-z 0-9 _, not starting with a digit)");
    // Names are compared exactly, so "Title" and "title" are two fields. A scan is enough for at
    // most 256 names.
    for (const auto& [other, j] : seen) {
      if (other == field.name)
        return invalid(at + ": duplicate field name " + quote(field.name) + " (also schema.fields[" +
                       std::to_string(j) + "])");
    }
    seen.emplace_back(field.name, i);

    auto type = f.find("type");
    if (type == f.end()) return invalid(at + ": missing \"type\"");
    if (!type->is_string())
      return invalid(at + ".type must be a string, got " + std::string(json::type_name(*type)));
    const auto& type_text = type->get_ref<const std::string&>();
    const FieldTypeRow* row = field_type_named(type_text);
    if (!row)
      return invalid(at + ".type " + quote(type_text) + " is not a type (expected " + type_names() + ")");
    field.type = row->type;

    // A flag left out keeps the default that Field gives it, and the normalised form below records
    // the outcome either way.
    for (auto [key, flag] : {std::pair<const char*, bool*>{"stored", &field.stored},
                             std::pair<const char*, bool*>{"indexed", &field.indexed},
                             std::pair<const char*, bool*>{"fast", &field.fast}}) {
      auto it = f.find(key);
      if (it == f.end()) continue;
      if (!it->is_boolean())
        return invalid(at + "." + key + " must be a boolean, got " + std::string(json::type_name(*it)));
      *flag = it->get<bool>();
    }
    std::string tokenizer_text = "default";
    if (auto tok = f.find("tokenizer"); tok != f.end()) {
      if (!tok->is_string())
        return invalid(at + ".tokenizer must be a string, got " + std::string(json::type_name(*tok)));
      tokenizer_text = tok->get<std::string>();
      if (tokenizer_text == "raw") {
        field.tokenizer = Tokenizer::raw;
      } else if (const Language* l = language_of_tokenizer(tokenizer_text)) {
        field.tokenizer = Tokenizer::stemmed;
        field.language = l->stemmer;
        field.stem_named = true;
      } else if (tokenizer_text != "default") {
        return invalid(at + ".tokenizer " + quote(tokenizer_text) + " is not a tokenizer (expected " +
                       tokenizer_names() + ")");
      }
    }
    // Words match their stems too: what ranks best for text of unknown language, most often English.
    if (tokenizer_text == "default" && analysis == Analysis::ranked && field.type == FieldType::text) {
      // `tokenizer_text` stays "default", so the normalised schema keeps what was declared and
      // compiling it again with ranked analysis arrives here again. Unlike a tokenizer named in
      // the schema, this does not set `stem_named`.
      field.tokenizer = Tokenizer::stemmed;
      field.language = "english";
    }
    bool weighted = false;
    if (auto w = f.find(kWeightMember); w != f.end()) {
      if (field.type != FieldType::text)
        return invalid(at + ".weight: only text fields have a weight, \"" + field.name + "\" is " +
                       quote(type_text));
      // Written as !(x > 0) rather than x <= 0 so that a NaN is refused as well. The number test
      // comes first because get<double> needs a number.
      if (!w->is_number() || !(w->get<double>() > 0) || w->get<double>() > 1e6)
        return invalid(at + ".weight must be a number above 0 (at most 1e6), got " + w->dump());
      field.weight = w->get<double>();
      // A weight of 1 is left out of the normalised form, so declaring it and omitting it
      // normalise alike.
      weighted = field.weight != 1.0;
    }
    if (field.name == "id") {
      if (field.type != FieldType::str)
        return invalid(at + ": the field \"id\" identifies documents and must have type \"str\", not " +
                       quote(type_text));
      field.is_id = true;
    }
    // Needs `is_id` settled above. The id field uses up no short code: title, id, body in that
    // order get "A", the id prefix and "B". Fields that are not indexed do use one up.
    if (field.is_id)
      field.prefix = std::string(kIdPrefix);
    else if (prefixes == TermPrefixes::named)
      field.prefix = "X" + field.name + ":";
    else
      field.prefix = short_prefix(coded++);
    // Counts all declared fields, fast or not: a fast field declared third gets slot 3 even when
    // it is the only fast one. Slot 0 is never given out here.
    if (field.fast) field.slot = static_cast<Xapian::valueno>(i + 1);
    if (field.stemmed() && field.indexed) out.any_stemmed = true;

    json::Value nf = json::Value::object();
    nf["name"] = field.name;
    nf["type"] = type_text;
    nf["stored"] = field.stored;
    nf["indexed"] = field.indexed;
    nf["fast"] = field.fast;
    nf["tokenizer"] = tokenizer_text;
    if (weighted) nf[std::string(kWeightMember)] = field.weight;
    normal_fields.push_back(std::move(nf));
    out.fields.push_back(std::move(field));
  }
  out.normalised["fields"] = std::move(normal_fields);
  out.normalised[std::string(kUnknownFieldsMember)] = std::string(unknown_text);
  // Sorted only now, when slots and prefixes have been given by declared position; `normalised`
  // keeps the declared order.
  std::sort(out.fields.begin(), out.fields.end(),
            [](const Field& a, const Field& b) { return a.name < b.name; });
  // Must follow the sort: growing or sorting `fields` moves its elements, and a pointer taken
  // earlier could end up at another field. Names are unique, so at most one field matches; a
  // schema without "id" compiles too, and then nothing is assigned.
  for (const Field& f : out.fields) {
    if (f.is_id) out.id = &f;
  }
  return out;
}

}  // namespace quon::search_engine::detail
