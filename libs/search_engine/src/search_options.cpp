/*
 * Turns the JSON options of a search request into checked, typed plans, and later uses those plans
 * to build the excerpts, facet lists and spelling suggestions of the answer. Compiling stops at
 * the first bad option and returns an error that names its place in the request, such as
 * "sort[2].field". The plans hold pointers into the schema, so the schema has to outlive them.
 * Highlighting takes two steps per search: prepare_highlights builds one Xapian match set per
 * field, then highlights_for cuts excerpts out of each stored document with them. Both share the
 * plan's targets and its deadline pointer.
 */
#include "search_options.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "errors.hpp"
#include "indexer.hpp"
#include "stored_doc.hpp"
#include "xapian_guard.hpp"

namespace quon::search_engine::detail {
namespace {

// Requests past these caps are refused with an error, not clamped. Lengths and marker sizes are in
// bytes.
constexpr std::size_t max_highlight_length = 10000;
constexpr std::size_t max_marker_bytes = 256;
// What a facet gets when its "size" is absent or null.
constexpr std::size_t default_facet_size = 10;
constexpr std::size_t max_facet_size = 1000;
constexpr std::size_t max_sort_keys = 16;
// Terms looked at per unknown word when looking for a correction: bounds a suggestion's cost on
// a large database.
constexpr std::size_t max_suggestion_scan = 200000;

EngineError bad(std::string message) {
  return invalid(std::move(message));
}

std::string type_of(const json::Value& v) {
  return std::string(json::type_name(v));
}

// Hands back the schema's own Field, so later code can compare fields by pointer and keep the
// pointer in a plan. `where` is the place in the request that starts the error message.
Result<const Field*> field_named(const Schema& schema, const json::Value& name, const std::string& where) {
  if (!name.is_string()) return bad(where + " must be a field name (a string), got " + type_of(name));
  const Field* f = schema.find(name.get_ref<const std::string&>());
  if (!f) return bad(where + ": unknown field " + quote(name.get_ref<const std::string&>()));
  return f;
}

// The range is inclusive at both ends. `hi` must not be negative, because it is compared as
// unsigned below.
Result<std::int64_t> bounded_integer(const json::Value& v, const std::string& where, std::int64_t lo,
                                     std::int64_t hi) {
  if (!v.is_number_integer()) return bad(where + " must be an integer, got " + type_of(v));
  // This test has to come before the signed conversion: 2^64 - 1 would turn into -1 there, and the
  // message would then report a number the caller did not send.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(hi))
    return bad(where + " must be at most " + std::to_string(hi) + ", got " + v.dump());
  const auto n = v.get<std::int64_t>();
  if (n < lo || n > hi)
    return bad(where + " must be between " + std::to_string(lo) + " and " + std::to_string(hi) + ", got " +
               std::to_string(n));
  return n;
}

// Refuses a misspelt member instead of ignoring it, and lists the accepted names in the order
// given. It stops at the first unknown member and does not look at the values.
Result<void> only_members(const json::Value& obj, const std::string& where,
                          std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : obj.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      std::string list;
      for (auto a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
      return bad(where + ": unknown member " + quote(key) + " (expected " + list + ")");
    }
  }
  return {};
}

// ---- highlight ----

Result<void> compile_highlight(const Schema& schema, const json::Value& v, CompiledOptions& out) {
  HighlightPlan plan;
  if (v.is_boolean()) {
    // false leaves out.highlight as it was, the same outcome as leaving the option out; true goes
    // on with the defaults of HighlightPlan.
    if (!v.get<bool>()) return {};
  } else if (!v.is_object()) {
    return bad("highlight must be an object {fields?, pre?, post?, length?} or true, got " + type_of(v));
  } else {
    if (auto r = only_members(v, "highlight", {"fields", "pre", "post", "length"}); !r) return r;
    if (auto it = v.find("fields"); it != v.end() && !it->is_null()) {
      if (!it->is_array())
        return bad("highlight.fields must be an array of field names, got " + type_of(*it));
      for (std::size_t i = 0; i < it->size(); ++i) {
        const std::string where = "highlight.fields[" + std::to_string(i) + "]";
        auto f = field_named(schema, (*it)[i], where);
        if (!f) return f.error();
        // All three are needed: the excerpt is cut from the stored text, and it is marked by
        // matching the words of a tokenized, indexed field.
        if (!(*f)->tokenized() || !(*f)->stored || !(*f)->indexed)
          return bad(where + ": " + quote((*f)->name) +
                     " is not a stored, indexed text field (only those can be highlighted)");
        // A repeated field is dropped without an error, unlike in sort and facets, where a repeat
        // is refused.
        if (std::find(plan.fields.begin(), plan.fields.end(), *f) == plan.fields.end())
          plan.fields.push_back(*f);
      }
    }
    // Both markers go through the same checks; one that is absent or null keeps the plan's
    // default.
    for (auto [key, target] : {std::pair<const char*, std::string*>{"pre", &plan.pre},
                               std::pair<const char*, std::string*>{"post", &plan.post}}) {
      auto it = v.find(key);
      if (it == v.end() || it->is_null()) continue;
      if (!it->is_string())
        return bad(std::string("highlight.") + key + " must be a string, got " + type_of(*it));
      if (it->get_ref<const std::string&>().size() > max_marker_bytes)
        return bad(std::string("highlight.") + key + " has at most " + std::to_string(max_marker_bytes) +
                   " bytes");
      *target = it->get<std::string>();
    }
    if (auto it = v.find("length"); it != v.end() && !it->is_null()) {
      // The upper bound also keeps the cast to size_t below in range, and the lower bound of 1
      // rules out zero and negative lengths.
      auto n = bounded_integer(*it, "highlight.length", 1, max_highlight_length);
      if (!n) return n.error();
      plan.length = static_cast<std::size_t>(*n);
    }
  }
  // Reached with `true`, with no "fields" member and also with an empty list: all three mean every
  // field that can be highlighted. The plan may still end up with no fields when the schema has
  // none of that kind.
  if (plan.fields.empty()) {
    for (const Field& f : schema.fields) {
      if (f.tokenized() && f.stored && f.indexed) plan.fields.push_back(&f);
    }
  }
  // prepare_highlights builds its targets in this order, so highlights_for asks for the stored
  // texts with the names ascending.
  std::sort(plan.fields.begin(), plan.fields.end(),
            [](const Field* a, const Field* b) { return a->name < b->name; });
  out.highlight = std::move(plan);
  return {};
}

// ---- fields ----

Result<void> compile_fields(const Schema& schema, const json::Value& v, CompiledOptions& out) {
  if (!v.is_array()) return bad("fields must be an array of stored field names, got " + type_of(v));
  // The set drops repeats and sorts, so ["b", "a", "b"] comes out as a, b whatever the order in
  // the request.
  std::set<std::string> names;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::string where = "fields[" + std::to_string(i) + "]";
    // A database that keeps members its schema does not name returns them like stored fields.
    if (schema.unknown_fields == UnknownFields::store && v[i].is_string() &&
        schema.find(v[i].get_ref<const std::string&>()) == nullptr) {
      names.insert(v[i].get<std::string>());
      continue;
    }
    // A name the schema lacks gets here only when unknown members are not kept, and is then an
    // error. Something other than a string is refused here in either case.
    auto f = field_named(schema, v[i], where);
    if (!f) return f.error();
    if (!(*f)->stored) return bad(where + ": " + quote((*f)->name) + " is not stored");
    names.insert((*f)->name);
  }
  out.fields = std::vector<std::string>(names.begin(), names.end());
  return {};
}

// ---- filter ----

// The exact term of one equality value, checked against the field's type.
Result<std::string> equality_term(const Field& f, const json::Value& v, const std::string& where) {
  // The field's type decides which JSON values it can equal and how they are spelled as a term.
  // Putting the field's prefix in front keeps equal values of different fields apart in the index.
  auto text = f.kind().exact_term(v);
  if (!text) return bad(where + ": a " + std::string(f.kind().name) + " field cannot equal " + type_of(v));
  return f.prefix + *text;
}

Result<double> range_bound(const Field& f, const json::Value& v, const std::string& where) {
  const FieldTypeRow& row = f.kind();
  if (auto x = row.sort_key(v)) return *x;
  // A refused string is quoted in the message when the field type asks for it, since then its
  // content and not its JSON type is the likely problem. Otherwise the message names the type
  // alone.
  const bool shown = row.refusal == RefusalDetail::string && v.is_string();
  return bad(where + " must be " + std::string(row.range_expected) + ", got " +
             (shown ? quote(v.get_ref<const std::string&>()) : type_of(v)));
}

// nullopt when the bounds leave nothing between them.
Result<std::optional<Xapian::Query>> range_query(const Field& f, const json::Value& v,
                                                 const std::string& where) {
  // Ranges are answered from the field's value slot and not from its terms, which is why the field
  // must be fast but need not be indexed.
  if (!f.fast || !f.kind().rangeable)
    return bad(where + ": ranges need a fast numeric or date field; " + quote(f.name) + " is " +
               (f.fast ? "a " + std::string(f.kind().name) + " field" : "not fast"));
  if (auto r = only_members(v, where, {"gt", "gte", "lt", "lte"}); !r) return r.error();
  // Without this, both bounds would stay unset and the last return would dereference an empty
  // `hi`.
  if (v.empty()) return bad(where + ": a range needs at least one of gt, gte, lt, lte");
  std::optional<double> lo;
  std::optional<double> hi;
  for (const auto& [key, bound] : v.items()) {
    auto b = range_bound(f, bound, where + "." + key);
    if (!b) return b.error();
    double x = *b;
    // Xapian's value ranges include both ends, so a strict bound moves to the neighbouring double:
    // gt 5 becomes "at least the next double above 5", and lt 5 "at most the next one below".
    if (key == "gt") x = std::nextafter(x, std::numeric_limits<double>::infinity());
    if (key == "lt") x = std::nextafter(x, -std::numeric_limits<double>::infinity());
    // only_members let through just four names, so the first letter tells lower bounds from upper
    // ones. When both forms are given the tighter one wins: {gt: 5, gte: 7} starts at 7.
    if (key[0] == 'g')
      lo = lo ? std::max(*lo, x) : x;
    else
      hi = hi ? std::min(*hi, x) : x;
  }
  if (lo && hi) {
    // {gt: 5, lt: 5} gives a lower bound just above 5 and an upper one just below it, so nothing
    // fits. {gte: 5, lte: 5} passes this test and matches exactly 5.
    if (*lo > *hi) return std::optional<Xapian::Query>{};
    return Xapian::Query(Xapian::Query::OP_VALUE_RANGE, f.slot, Xapian::sortable_serialise(*lo),
                         Xapian::sortable_serialise(*hi));
  }
  if (lo) return Xapian::Query(Xapian::Query::OP_VALUE_GE, f.slot, Xapian::sortable_serialise(*lo));
  return Xapian::Query(Xapian::Query::OP_VALUE_LE, f.slot, Xapian::sortable_serialise(*hi));
}

Result<void> compile_filter(const Schema& schema, const json::Value& v, CompiledOptions& out) {
  if (!v.is_object())
    return bad("filter must be an object {\"field\": value, [values], or {gt, gte, lt, lte}}, got " +
               type_of(v));
  std::vector<Xapian::Query> parts;
  // One empty range makes the whole conjunction empty, but the loop carries on so that mistakes in
  // later members are still reported.
  bool empty_range = false;
  for (const auto& [name, cond] : v.items()) {
    const std::string where = "filter." + json::utf8_lossy(name);
    const Field* f = schema.find(name);
    if (!f) return bad("filter: unknown field " + quote(name));
    // An object is a range and is handled before the indexed and tokenized checks, which matter
    // only to conditions that look up terms.
    if (cond.is_object()) {
      auto q = range_query(*f, cond, where);
      if (!q) return q.error();
      if (*q)
        parts.push_back(std::move(**q));
      else
        empty_range = true;
      continue;
    }
    if (!f->indexed) return bad(where + ": " + quote(f->name) + " is not indexed");
    if (f->tokenized())
      return bad(
          where + ": " + quote(f->name) +
          " is a tokenized text field; search its words with \"match\" (filters compare whole values)");
    if (cond.is_array()) {
      if (cond.empty()) return bad(where + ": an empty list matches nothing; leave the field out instead");
      // The values of a list are alternatives, while the fields are joined with AND at the end.
      // {"lang": ["en", "fr"], "year": {"gte": 2000}} asks for (en or fr) and a year from 2000 on.
      std::vector<Xapian::Query> any;
      for (std::size_t i = 0; i < cond.size(); ++i) {
        auto term = equality_term(*f, cond[i], where + "[" + std::to_string(i) + "]");
        if (!term) return term.error();
        any.emplace_back(*term);
      }
      parts.emplace_back(Xapian::Query::OP_OR, any.begin(), any.end());
      continue;
    }
    if (cond.is_null()) return bad(where + ": null is not a value (documents never store null)");
    auto term = equality_term(*f, cond, where);
    if (!term) return term.error();
    parts.emplace_back(*term);
  }
  // An empty range must win over the other parts, since joining just those would drop the
  // impossible condition. With {} neither branch runs and out.filter stays as it was.
  if (empty_range) {
    out.filter = Xapian::Query();  // matches nothing
  } else if (!parts.empty()) {
    out.filter = Xapian::Query(Xapian::Query::OP_AND, parts.begin(), parts.end());
  }
  return {};
}

// ---- sort ----

Result<void> compile_sort(const Schema& schema, const json::Value& v, CompiledOptions& out) {
  if (!v.is_array()) return bad("sort must be an array of {\"field\", \"order\"}, got " + type_of(v));
  if (v.size() > max_sort_keys) return bad("sort has at most " + std::to_string(max_sort_keys) + " keys");
  std::set<std::string> seen;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::string where = "sort[" + std::to_string(i) + "]";
    const json::Value& key = v[i];
    // A bare string is short for an object with just "field", so `name` points at the element
    // itself until an object replaces it. The order is ascending unless "desc" is given.
    const json::Value* name = &key;
    bool descending = false;
    if (key.is_object()) {
      if (auto r = only_members(key, where, {"field", "order"}); !r) return r;
      auto it = key.find("field");
      if (it == key.end()) return bad(where + ": missing \"field\"");
      name = &*it;
      if (auto o = key.find("order"); o != key.end() && !o->is_null()) {
        if (!o->is_string() || (*o != "asc" && *o != "desc"))
          return bad(where + ".order must be \"asc\" or \"desc\", got " + o->dump());
        descending = *o == "desc";
      }
    } else if (!key.is_string()) {
      return bad(where + " must be {\"field\", \"order\"} or a field name, got " + type_of(key));
    }
    auto f = field_named(schema, *name, key.is_object() ? where + ".field" : where);
    if (!f) return f.error();
    if (!(*f)->fast) return bad(where + ": " + quote((*f)->name) + " is not a fast field (only those sort)");
    // Documents that tie on a field also tie on it the second time, so a repeated key could not
    // decide anything.
    if (!seen.insert((*f)->name).second) return bad(where + ": " + quote((*f)->name) + " is sorted on twice");
    // Keys are kept in request order, as pairs of value slot and a flag that is true for
    // descending.
    out.sort.emplace_back((*f)->slot, descending);
  }
  return {};
}

// ---- facets ----

Result<void> compile_facet(const Schema& schema, const json::Value& v, const std::string& where,
                           CompiledOptions& out) {
  if (!v.is_object()) return bad(where + " must be an object {\"field\", \"size\"?}, got " + type_of(v));
  if (auto r = only_members(v, where, {"field", "size"}); !r) return r;
  auto it = v.find("field");
  if (it == v.end()) return bad(where + ": missing \"field\"");
  auto f = field_named(schema, *it, where + ".field");
  if (!f) return f.error();
  if (!(*f)->fast || !(*f)->kind().faceted)
    return bad(where + ": " + quote((*f)->name) + " is not a fast str field (only those have facets)");
  FacetPlan plan;
  plan.field = *f;
  plan.size = default_facet_size;
  if (auto s = v.find("size"); s != v.end() && !s->is_null()) {
    auto n = bounded_integer(*s, where + ".size", 1, max_facet_size);
    if (!n) return n.error();
    plan.size = static_cast<std::size_t>(*n);
  }
  // Pointers are enough to compare here, because both sides come from the same schema. The list is
  // short, so a linear look will do.
  for (const FacetPlan& p : out.facets) {
    if (p.field == plan.field) return bad(where + ": facets of " + quote(plan.field->name) + " asked twice");
  }
  out.facets.push_back(plan);
  return {};
}

// Accepts one facet object in place of an array. Errors then point at "facets" instead of
// "facets[0]".
Result<void> compile_facets(const Schema& schema, const json::Value& v, CompiledOptions& out) {
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto r = compile_facet(schema, v[i], "facets[" + std::to_string(i) + "]", out); !r) return r;
    }
    return {};
  }
  return compile_facet(schema, v, "facets", out);
}

// ---- highlighting ----

constexpr unsigned parse_flags = Xapian::QueryParser::FLAG_DEFAULT | Xapian::QueryParser::FLAG_PHRASE |
                                 Xapian::QueryParser::FLAG_BOOLEAN | Xapian::QueryParser::FLAG_LOVEHATE |
                                 Xapian::QueryParser::FLAG_WILDCARD;

// The search text parsed with `target`'s terms unprefixed: snippets only see unprefixed terms.
Xapian::Query unprefixed_query(const Schema& schema, const Field& target, const std::string& text) {
  Xapian::QueryParser parser;
  // With OR, a text that holds just some of the search words still has them marked.
  parser.set_default_op(Xapian::Query::OP_OR);
  const bool stemmed = target.stemmed();
  // Stemming has to follow the field's own setting: with STEM_SOME a search for "running" can mark
  // "run", while a field without stems is marked on the exact words alone.
  if (stemmed) {
    parser.set_stemmer(Xapian::Stem(target.language));
    parser.set_stemming_strategy(Xapian::QueryParser::STEM_SOME);
  } else {
    parser.set_stemming_strategy(Xapian::QueryParser::STEM_NONE);
  }
  for (const Field& f : schema.fields) {
    if (!f.indexed) continue;
    if (f.tokenized()) {
      if (&f == &target) {
        // Two mappings lead to the empty prefix: words written as "name:word" for this field, and
        // words with no field name at all.
        parser.add_prefix(f.name, "");
        parser.add_prefix("", "");
      } else {
        // Words aimed at another field keep that field's real prefix, so "title:cat" does not mark
        // "cat" in an excerpt of the body.
        parser.add_prefix(f.name, f.prefix);
      }
    } else {
      parser.add_boolean_prefix(f.name, f.prefix);
    }
    // Makes "year:2000..2010" parse as a range; otherwise its parts would be read as words.
    // release() hands the new object over to Xapian's reference counting, so it is freed with the
    // parser.
    if (f.fast && f.kind().numeric)
      parser.add_rangeprocessor((new Xapian::NumberRangeProcessor(f.slot, f.name + ":"))->release());
  }
  return parse_text(parser, text, parse_flags, Syntax::lenient);
}

// ---- snippets ----

// Xapian's snippets cut the text into segments of the gap before a word and the word, and skip
// words it does not index (longer than 64 bytes) without ending the segment: a long word then
// joins the mark of the next word, and a segment longer than the excerpt is dropped with any
// match in it. Such stretches (long words, long gaps) are swapped for short placeholders of
// control bytes, and put back, escaped, in the excerpt.
constexpr std::size_t kMaxTermBytes = 64;  // Xapian's indexing limit
// A gap of exactly 32 bytes stays in the text; from 33 on it is replaced.
constexpr std::size_t kMaxGapBytes = 32;
// A placeholder is kOpen, the stretch's index in base-6 digits with the highest first, then
// kClose. Control bytes are not word characters, so Xapian sees a placeholder as part of a gap.
constexpr char kOpen = '\x01';
constexpr char kClose = '\x02';
constexpr char kDigit0 = '\x03';
constexpr unsigned kDigitBase = 6;  // \x03..\x08
constexpr std::string_view kEllipsis = "…";

// The range is \x01 to \x08 and ends just before tab, so ordinary white space is not taken for a
// placeholder. UTF-8 bytes from 0x80 up fall outside it whether char is signed or not.
bool placeholder_byte(char c) {
  return c >= kOpen && c < static_cast<char>(kDigit0 + kDigitBase);
}

bool apostrophe(unsigned ch) {
  return ch == '\'' || ch == 0x2019 || ch == 0x201b;
}

// `text` is a view into the source text, not into the replaced one, so the source must live until
// the excerpt has been restored.
struct Stretch {
  std::string_view text;
  bool word = false;
  std::size_t at = 0;  // where its placeholder starts in the replaced text
};

// The number inside a placeholder is an index into `taken`, and `taken` follows the order of the
// text, so `at` rises from entry to entry.
struct Stretches {
  std::string text;  // with placeholders
  std::vector<Stretch> taken;
  std::size_t first_word = 0;  // the first and last word left in `text`: [first_word, ...)
  std::size_t last_word_end = 0;
};

// Index 8 is 1 * 6 + 2 and is written \x01 \x04 \x05 \x02. The digits come out lowest first and
// are appended in reverse; the do-while gives index 0 its one digit.
void add_placeholder(Stretches& out, std::string_view stretch, bool word) {
  std::size_t k = out.taken.size();
  out.taken.push_back(Stretch{stretch, word, out.text.size()});
  std::string digits;
  do {
    digits += static_cast<char>(kDigit0 + k % kDigitBase);
    k /= kDigitBase;
  } while (k != 0);
  out.text += kOpen;
  out.text.append(digits.rbegin(), digits.rend());
  out.text += kClose;
}

// The UTF-8 length of code point `ch`.
std::size_t utf8_bytes(unsigned ch) {
  return ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
}

// False when `text` certainly holds no long stretch: a look at its bytes, much cheaper than the
// words. Bytes from 0x80 may belong to words or gaps, and a word's lower case may be half as
// long again as the word.
bool may_hold_long_stretches(std::string_view text) {
  std::size_t word = 0, gap = 0;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool high = u >= 0x80;
    const bool word_byte = high || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') ||
                           (u >= 'A' && u <= 'Z') || u == '_' || u == '\'';
    // Bytes from 0x80 up lengthen both runs, since a single byte cannot tell a letter from
    // punctuation. This may cause a needless full pass but does not miss a stretch.
    word = word_byte ? word + 1 : 0;
    gap = high || !word_byte ? gap + 1 : 0;
    // With a limit of 64 this fires at 43 bytes: 42 bytes can grow to 63 in lower case, which
    // still fits, but 43 can pass 64.
    if (3 * word > 2 * kMaxTermBytes || gap > kMaxGapBytes || placeholder_byte(c)) return true;
  }
  return false;
}

// nullopt when nothing needs replacing (or the text already holds placeholder bytes).
std::optional<Stretches> without_long_stretches(std::string_view text) {
  // Text that brings its own control bytes is left alone, because restore_stretches could not tell
  // them from placeholders.
  if (!may_hold_long_stretches(text) || std::any_of(text.begin(), text.end(), placeholder_byte))
    return std::nullopt;
  Stretches out;
  bool any_word = false;
  // The source before `copied` is already in out.text, as itself or as a placeholder. A short gap
  // is not copied at once; it goes along with the word or stretch that follows it.
  std::size_t copied = 0;
  Xapian::Utf8Iterator it(text.data(), text.size());
  const Xapian::Utf8Iterator end;
  // An iterator at the end no longer holds a position in the text, so the end is mapped to the
  // text's size.
  auto offset = [&](const Xapian::Utf8Iterator& i) {
    return i == end ? text.size() : static_cast<std::size_t>(i.raw() - text.data());
  };
  // Copies what is still pending before the stretch, then writes the placeholder and moves
  // `copied` past the stretch.
  auto replace = [&](std::size_t from, std::size_t to, bool word) {
    out.text.append(text.substr(copied, from - copied));
    add_placeholder(out, text.substr(from, to - from), word);
    copied = to;
  };
  while (it != end) {
    const std::size_t gap = offset(it);
    while (it != end && !Xapian::Unicode::is_wordchar(*it)) ++it;
    if (offset(it) - gap > kMaxGapBytes) replace(gap, offset(it), false);
    if (it == end) break;
    const std::size_t word = offset(it);
    // Lower case can differ in length from the original, so the word's own byte count would not do
    // for comparing with the limit.
    std::size_t folded = 0;  // the bytes of the word in lower case, as the limit counts them
    while (it != end) {
      if (Xapian::Unicode::is_wordchar(*it)) {
        folded += utf8_bytes(Xapian::Unicode::tolower(*it));
        ++it;
        continue;
      }
      // An apostrophe between word characters stays inside the word.
      if (!apostrophe(*it)) break;
      Xapian::Utf8Iterator next = it;
      ++next;
      if (next == end || !Xapian::Unicode::is_wordchar(*next)) break;
      // The curly forms take three bytes in the text but count as one here, like the plain
      // apostrophe.
      folded += 1;
      it = next;
    }
    // A word of 64 bytes is kept and one of 65 is replaced. A replaced word leaves first_word and
    // last_word_end alone, as they describe just the words still in the text.
    if (folded > kMaxTermBytes) {
      replace(word, offset(it), true);
      continue;
    }
    out.text.append(text.substr(copied, offset(it) - copied));
    copied = offset(it);
    // The word is the last thing copied, so its start is the current size less its length. This is
    // an offset in the replaced text, which placeholders may have shifted from the source.
    if (!any_word) out.first_word = out.text.size() - (offset(it) - word);
    any_word = true;
    out.last_word_end = out.text.size();
  }
  if (out.taken.empty()) return std::nullopt;
  out.text.append(text.substr(copied));
  // With no word left the range is empty and sits at the end, so every placeholder counts as
  // standing before it.
  if (!any_word) out.first_word = out.last_word_end = out.text.size();
  return out;
}

// Stretches never went through Xapian's snippet code, which escapes these three characters itself.
// Running this over a whole excerpt would escape it twice.
void append_escaped(std::string& out, std::string_view s) {
  for (const char c : s) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '&')
      out += "&amp;";
    else
      out += c;
  }
}

// `s` cut to at most `n` bytes, at the start of a UTF-8 character.
std::string_view utf8_prefix(std::string_view s, std::size_t n) {
  // The early return also keeps s[n] below within bounds. For "é", two bytes, and n = 1, s[1] is a
  // continuation byte, so n drops to 0 and the result is empty.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
  return s.substr(0, n);
}

// An excerpt of the replaced text with the stretches put back. They add at most `budget` bytes
// in all: past that a stretch is cut and ends with "…".
std::string restore_stretches(std::string_view excerpt, const Stretches& s, std::size_t budget) {
  // The budget is shared by all stretches in the excerpt, from left to right, and counts source
  // bytes before escaping. Once it is spent, later stretches show as just "…".
  std::string out;
  out.reserve(excerpt.size() + budget);
  for (std::size_t i = 0; i < excerpt.size();) {
    if (!placeholder_byte(excerpt[i])) {
      out += excerpt[i++];
      continue;
    }
    // Reads back what add_placeholder wrote: the digits \x04 \x05 give 1 * 6 + 2 = 8. The opening
    // byte, at least one digit, the closing byte and an index within `taken` must all be there.
    std::size_t j = i;
    std::size_t k = 0;
    bool whole = excerpt[j++] == kOpen;
    std::size_t digits = 0;
    for (; j < excerpt.size() && excerpt[j] >= kDigit0 && placeholder_byte(excerpt[j]); ++j, ++digits)
      k = k * kDigitBase + static_cast<std::size_t>(excerpt[j] - kDigit0);
    whole = whole && digits > 0 && j < excerpt.size() && excerpt[j] == kClose && k < s.taken.size();
    if (!whole) {  // a piece of one: it shows nothing
      // Skips the piece up to the first byte that is not a digit. A closing byte left there is
      // itself a placeholder byte without an opening, so the next round drops it.
      i = std::max(j, i + 1);
      continue;
    }
    i = j + 1;
    const std::string_view stretch = s.taken[k].text;
    const std::string_view shown = utf8_prefix(stretch, budget);
    append_escaped(out, shown);
    budget -= shown.size();
    if (shown.size() < stretch.size()) out += kEllipsis;
  }
  return out;
}

// The excerpt of `text` that `snippet` makes, without the faults above.
template <class Snippet>
std::string excerpt_of(const std::string& text, const HighlightPlan& plan, Snippet snippet) {
  auto s = without_long_stretches(text);
  auto in_markers = [](const std::string& m) { return std::any_of(m.begin(), m.end(), placeholder_byte); };
  // Markers holding placeholder bytes would end up in the excerpt and be dropped or misread when
  // the stretches are put back, so such requests get the plain snippet.
  if (!s || in_markers(plan.pre) || in_markers(plan.post)) return snippet(text);
  std::string e = snippet(s->text);
  // Empty means that no word matched; adding stretches to it would make an excerpt out of nothing.
  if (e.empty()) return e;
  // Xapian drops what stands before the first word of an excerpt and after its last, as it does
  // punctuation: a long word there is put back when the excerpt reaches that end of the text.
  auto first_word_stretch = [&](std::size_t from, std::size_t to) -> std::optional<std::size_t> {
    for (const Stretch& t : s->taken)
      if (t.word && t.at >= from && t.at < to) return t.at;
    return std::nullopt;
  };
  auto last_word_stretch_end = [&](std::size_t from) -> std::optional<std::size_t> {
    std::optional<std::size_t> end;
    for (const Stretch& t : s->taken)
      if (t.word && t.at >= from) end = s->text.find(kClose, t.at) + 1;
    return end;
  };
  // Without a leading "…" the excerpt starts at the first word left in the text. For a long word
  // followed by " cat", the placeholder and the space go in front of "cat" and are restored at the
  // end.
  if (!e.starts_with(kEllipsis)) {
    if (auto at = first_word_stretch(0, s->first_word)) e.insert(0, s->text, *at, s->first_word - *at);
  }
  if (e.ends_with(kEllipsis)) {
    if (auto end = last_word_stretch_end(s->last_word_end)) {
      // The excerpt ends at the last word when the text cut there gives the same excerpt.
      std::string head = e.substr(0, e.size() - kEllipsis.size());
      // An equal result shows that the "…" stood just for gaps and long words, so the replaced
      // text up to the last long word takes its place. This costs a second snippet call, made only
      // when such a word exists.
      if (snippet(s->text.substr(0, s->last_word_end)) == head)
        e = head + s->text.substr(s->last_word_end, *end - s->last_word_end);
    }
  }
  return restore_stretches(e, *s, plan.length);
}

// ---- suggestions ----

bool is_operator(std::string_view w) {
  // Upper case only, as the query parser reads them: "and" in lower case is an ordinary word and
  // gets checked.
  return w == "AND" || w == "OR" || w == "NOT" || w == "XOR" || w == "NEAR" || w == "ADJ";
}

// Edit distance with adjacent transpositions, or `limit` + 1 once it is certainly above `limit`.
std::size_t edit_distance(const std::u32string& a, const std::u32string& b, std::size_t limit) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // Each insertion or deletion changes the length by one, so the difference in length is a lower
  // bound on the distance.
  if ((n > m ? n - m : m - n) > limit) return limit + 1;
  // Three rows are enough: a swap of neighbours looks two rows back, the other edits one.
  std::vector<std::size_t> prev2(m + 1), prev(m + 1), cur(m + 1);
  for (std::size_t j = 0; j <= m; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    cur[0] = i;
    std::size_t row_min = cur[0];
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      // Counts a swap as one edit, so "teh" is 1 away from "the" and not 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        cur[j] = std::min(cur[j], prev2[j - 2] + 1);
      row_min = std::min(row_min, cur[j]);
    }
    // This holds in spite of the swap, which reaches over a row: a row's minimum is at most one
    // above that of the row before. If this one is past the limit, the one before is at least the
    // limit, and a swap from there costs one more.
    if (row_min > limit) return limit + 1;
    // Rotates the rows so that `prev` is the one just filled; `cur` gets the oldest, which the
    // next round overwrites. After the loop the last row is therefore in `prev`.
    std::swap(prev2, prev);
    std::swap(prev, cur);
  }
  return prev[m];
}

// Distances are counted in characters, so replacing "e" by "é" is one edit although the byte
// lengths differ.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (Xapian::Utf8Iterator it(s.data(), s.size()); it != Xapian::Utf8Iterator(); ++it)
    out += static_cast<char32_t>(*it);
  return out;
}

// `begin` and `end` are byte offsets in the query as typed, which lets suggestion_for replace the
// word in place; `lower` is the form that is looked up.
struct Word {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string lower;
};

// Words of the query text worth checking: not operators, field names, wildcards or numbers.
std::vector<Word> query_words(const std::string& text) {
  std::vector<Word> words;
  Xapian::Utf8Iterator it(text);
  const Xapian::Utf8Iterator end;
  while (it != end) {
    // Apostrophes are not word characters here, so "don't" yields "don" and "t", each checked
    // separately.
    if (!Xapian::Unicode::is_wordchar(*it)) {
      ++it;
      continue;
    }
    Word w;
    w.begin = static_cast<std::size_t>(it.raw() - text.data());
    bool digit = false;
    while (it != end && Xapian::Unicode::is_wordchar(*it)) {
      if (*it >= '0' && *it <= '9') digit = true;
      Xapian::Unicode::append_utf8(w.lower, Xapian::Unicode::tolower(*it));
      ++it;
    }
    w.end = it == end ? text.size() : static_cast<std::size_t>(it.raw() - text.data());
    const std::string_view original(text.data() + w.begin, w.end - w.begin);
    const char next = w.end < text.size() ? text[w.end] : '\0';
    // Skips words with an ASCII digit, as in "mp3", the "title" of "title:cat" and the "prog" of
    // "prog*". The operator test needs the original spelling, since `lower` has lost the capitals.
    if (digit || next == ':' || next == '*' || is_operator(original)) continue;
    words.push_back(std::move(w));
  }
  return words;
}

}  // namespace

// A null option counts as not given and leaves the matching member of the result at its default.
Result<CompiledOptions> compile_options(const Schema& schema, const SearchOptions& options) {
  CompiledOptions out;
  if (!options.highlight.is_null()) {
    if (auto r = compile_highlight(schema, options.highlight, out); !r) return r.error();
  }
  if (!options.fields.is_null()) {
    if (auto r = compile_fields(schema, options.fields, out); !r) return r.error();
  }
  // Building Xapian queries can throw, so the filter step runs inside guard and its outcome is
  // checked like that of the other steps.
  auto compiled = guard([&]() -> Result<void> {
    if (!options.filter.is_null()) {
      if (auto r = compile_filter(schema, options.filter, out); !r) return r;
    }
    return {};
  });
  if (!compiled) return compiled.error();
  if (!options.sort.is_null()) {
    if (auto r = compile_sort(schema, options.sort, out); !r) return r.error();
  }
  if (!options.facets.is_null()) {
    if (auto r = compile_facets(schema, options.facets, out); !r) return r.error();
  }
  out.suggest = options.suggest;
  if (!options.settings.is_null()) {
    auto settings = parse_settings(schema, options.settings);
    if (!settings) return settings.error();
    out.settings = std::make_shared<const SearchSettings>(std::move(*settings));
  }
  out.explain = options.explain;
  // The integer test comes before each comparison because the number has to be written as an
  // integer: 1.0 is refused, and so is true.
  if (const json::Value& t = options.typos; !t.is_null()) {
    if (t.is_string() && t.get_ref<const std::string&>() == "auto")
      out.typos = Typos::automatic;
    else if (t.is_number_integer() && t == 0)
      out.typos = Typos::none;
    else if (t.is_number_integer() && t == 1)
      out.typos = Typos::one;
    else if (t.is_number_integer() && t == 2)
      out.typos = Typos::two;
    else
      return bad("typos must be \"auto\", 0, 1 or 2, got " + t.dump());
  }
  if (const json::Value& p = options.prefix; !p.is_null()) {
    if (!p.is_boolean()) return bad("prefix must be a boolean, got " + type_of(p));
    out.prefix = p.get<bool>();
  }
  // "lenient" is accepted but assigns nothing: it relies on being the default of out.syntax.
  if (const json::Value& s = options.syntax; !s.is_null()) {
    if (s.is_string() && s.get_ref<const std::string&>() == "strict")
      out.syntax = Syntax::strict;
    else if (!(s.is_string() && s.get_ref<const std::string&>() == "lenient"))
      return bad("syntax must be \"lenient\" or \"strict\", got " + s.dump());
  }
  return out;
}

// Has to run for each search before highlights_for. The plan keeps a pointer to `deadline`, which
// must therefore live as long as documents are being highlighted with it.
void prepare_highlights(HighlightPlan& plan, const Schema& schema, const Xapian::Database& db,
                        const std::string& text, bool blank, const SearchDeadline& deadline,
                        const Expansions* expansions, bool remote) {
  // Clearing first means that a plan used before carries nothing over; with a blank search it
  // stays without targets, and highlights_for then returns an empty object.
  plan.targets.clear();
  plan.deadline = &deadline;
  if (blank) return;  // nothing was matched by words
  for (const Field* f : plan.fields) {
    deadline.check();
    HighlightPlan::Target t;
    t.field = f;
    Xapian::Enquire enquire(db);
    std::vector<Xapian::Query> parts{unprefixed_query(schema, *f, text)};
    // The corrections and completions the search matched in this field are marked too.
    if (expansions) {
      // An added term belongs to this field when it starts with the field's prefix. The word goes
      // in without the prefix, for the same reason as in unprefixed_query.
      for (const auto& [term, origin] : expansions->added)
        if (term.starts_with(f->prefix)) parts.emplace_back(origin.word);
    }
    enquire.set_query(Xapian::Query(Xapian::Query::OP_OR, parts.begin(), parts.end()));
    DeadlineSpy spy(deadline);
    if (!remote) enquire.add_matchspy(&spy);  // a remote match takes no spy of ours
    // Asks for no documents: the match set is wanted for the query it carries, which its snippet
    // method uses to find the words to mark.
    t.mset = enquire.get_mset(0, 0);
    // The spy is a local declared after `enquire` and destroyed before it, so the reference is
    // dropped while the spy still exists.
    enquire.clear_matchspies();
    if (f->stemmed()) t.stem = Xapian::Stem(f->language);
    plan.targets.push_back(std::move(t));
  }
}

json::Value highlights_for(const HighlightPlan& plan, std::string_view stored) {
  json::Value out = json::Value::object();
  if (plan.targets.empty()) return out;
  if (plan.deadline) plan.deadline->check();
  std::string buffer;
  const auto plain = unpack_stored(stored, buffer);
  // A stored document that cannot be unpacked gives no highlights instead of an error.
  if (!plain) return out;
  std::vector<std::string_view> names;
  names.reserve(plan.targets.size());
  // texts[i] has to belong to targets[i], so the names are passed in target order.
  for (const auto& t : plan.targets) names.push_back(t.field->name);
  const std::vector<std::string> texts = stored_texts(*plain, names);
  for (std::size_t i = 0; i < plan.targets.size(); ++i) {
    const auto& t = plan.targets[i];
    if (texts[i].empty()) continue;
    auto snippet = [&](const std::string& text) {
      // The flag makes the result empty when nothing matches, and the field is then left out of
      // the answer. The "…" must stay equal to kEllipsis, because excerpt_of looks for it at both
      // ends of the excerpt.
      return t.mset.snippet(text, plan.length, t.stem, Xapian::MSet::SNIPPET_EMPTY_WITHOUT_MATCH, plan.pre,
                            plan.post, "…");
    };
    std::string s = excerpt_of(texts[i], plan, snippet);
    if (!s.empty()) out[t.field->name] = std::move(s);
  }
  return out;
}

// spies[i] must have counted the values of options.facets[i], so there must be at least as many
// spies as facets.
json::Value facet_counts(const CompiledOptions& options,
                         const std::vector<std::unique_ptr<Xapian::ValueCountMatchSpy>>& spies) {
  json::Value out = json::Value::object();
  for (std::size_t i = 0; i < options.facets.size(); ++i) {
    std::vector<std::pair<std::string, Xapian::doccount>> counts;
    for (auto it = spies[i]->values_begin(); it != spies[i]->values_end(); ++it)
      counts.emplace_back(*it, it.get_termfreq());
    // The highest count comes first and equal counts go by value, which makes the order definite:
    // b:3, a:2, c:2. Cutting to size has to wait until after the sort, or frequent values could be
    // lost.
    std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    if (counts.size() > options.facets[i].size) counts.resize(options.facets[i].size);
    json::Value list = json::Value::array();
    for (auto& [value, count] : counts) {
      json::Value e = json::Value::object();
      e["count"] = count;
      // The value is made valid UTF-8 so that the JSON can be written.
      e["value"] = json::utf8_lossy(value);
      list.push_back(std::move(e));
    }
    out[options.facets[i].field->name] = std::move(list);
  }
  return out;
}

// Rewrites the query with each unknown word replaced by its nearest known neighbour, or returns
// nullopt when there is nothing to replace. Where the vocabulary covers a field its words stand in
// for the database's term list, though stems are still looked up in the database.
std::optional<std::string> suggestion_for(const Schema& schema, const Xapian::Database& db,
                                          const std::string& text, const SearchDeadline& deadline,
                                          const Vocabulary* vocabulary) {
  // The vocabulary's words of field `f`, when there is one.
  auto words_of = [vocabulary](const Field& f) -> const Vocabulary::Words* {
    if (vocabulary == nullptr) return nullptr;
    for (const auto& w : vocabulary->fields)
      if (w.prefix == f.prefix) return &w;
    return nullptr;
  };
  // The first word of `w` not before `word`.
  auto first_from = [](const Vocabulary::Words& w, std::string_view word) {
    // A binary search, so the vocabulary's words must be sorted by byte value. The result is
    // w.size() when every word comes before `word`, and callers check for that.
    std::size_t lo = 0, hi = w.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (w.word(mid) < word)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  };
  // A scan looks at the deadline once per this many terms, at the 1024th, the 2048th and so on, to
  // keep the cost of checking low.
  constexpr std::size_t kTermsPerLook = 1024;
  std::vector<const Field*> fields;
  for (const Field& f : schema.fields) {
    if (f.indexed && f.tokenized()) fields.push_back(&f);
  }
  if (fields.empty()) return std::nullopt;
  std::string corrected;
  std::size_t copied = 0;
  bool changed = false;
  for (const Word& w : query_words(text)) {
    deadline.check();
    // A word whose stem is known is a misspelling all the same where stems are only the
    // database's default ("programer" stems to "program"); a named stemmer vouches for it.
    bool known = false;
    for (const Field* f : fields) {
      if (const Vocabulary::Words* v = words_of(*f)) {
        const std::size_t at = first_from(*v, w.lower);
        if (at < v->size() && v->word(at) == w.lower) {
          known = true;
          break;
        }
        // "Z", then the field's prefix, then the stem is how Xapian's indexer spells a stemmed
        // term.
        if (f->stem_named && db.term_exists("Z" + f->prefix + Xapian::Stem(f->language)(w.lower))) {
          known = true;
          break;
        }
        continue;
      }
      if (db.term_exists(f->prefix + w.lower) ||
          (f->stem_named && db.term_exists("Z" + f->prefix + Xapian::Stem(f->language)(w.lower)))) {
        known = true;
        break;
      }
    }
    // Being known in one field is enough, because the word may have been meant for that one.
    if (known) continue;
    const std::u32string word = code_points(w.lower);
    // Counted in characters: "cat" allows one edit and "query" two. Two edits in a very short word
    // would reach words that have little to do with it.
    const std::size_t limit = word.size() <= 4 ? 1 : 2;
    std::string best;
    // Starts just past the limit, so the first candidate within it wins whatever its frequency.
    std::size_t best_distance = limit + 1;
    Xapian::doccount best_freq = 0;
    // Candidates share the first letter: a misspelling rarely changes it, and it keeps the scan
    // to one stretch of the term list.
    std::string lead;
    // front() needs a word that is not empty; query_words guarantees this, as each of its words
    // starts at a word character.
    Xapian::Unicode::append_utf8(lead, static_cast<unsigned>(word.front()));
    // The smaller distance wins, then the higher frequency, then the lower spelling. At equal
    // distance a term in 40 documents beats one in 3. Frequencies are per field and are not added
    // up.
    auto consider = [&](std::string_view term, Xapian::doccount freq, std::size_t d) {
      if (d < best_distance ||
          (d == best_distance && (freq > best_freq || (freq == best_freq && term < best)))) {
        best = std::string(term);
        best_distance = d;
        best_freq = freq;
      }
    };
    for (const Field* f : fields) {
      if (const Vocabulary::Words* v = words_of(*f)) {
        std::size_t scanned = 0;
        // In sorted order the words starting with `lead` stand together from this index on.
        // `scanned` starts anew for each field, so the cap applies field by field.
        for (std::size_t i = first_from(*v, lead);
             i < v->size() && v->word(i).starts_with(lead) && scanned < max_suggestion_scan; ++i, ++scanned) {
          if (scanned % kTermsPerLook == kTermsPerLook - 1) deadline.check();
          const std::string_view term = v->word(i);
          const std::size_t d = edit_distance(word, code_points(std::string(term)), limit);
          if (d > limit || d == 0) continue;
          consider(term, v->freqs[i], d);
        }
        continue;
      }
      const std::string start = f->prefix + lead;
      std::size_t scanned = 0;
      for (auto t = db.allterms_begin(start); t != db.allterms_end(start) && scanned < max_suggestion_scan;
           ++t, ++scanned) {
        if (scanned % kTermsPerLook == kTermsPerLook - 1) deadline.check();
        // The field's prefix is cut off so that bare words are compared and suggested.
        const std::string term = (*t).substr(f->prefix.size());
        const std::u32string cand = code_points(term);
        const std::size_t d = edit_distance(word, cand, limit);
        if (d > limit || d == 0) continue;
        const Xapian::doccount freq = t.get_termfreq();
        // The same ranking as in `consider`; the two have to be changed together, or fields with
        // and without a vocabulary would prefer different corrections.
        if (d < best_distance ||
            (d == best_distance && (freq > best_freq || (freq == best_freq && term < best)))) {
          best = term;
          best_distance = d;
          best_freq = freq;
        }
      }
    }
    // With no candidate in reach the word stays as typed, and the other words may still be
    // corrected.
    if (best.empty()) continue;
    // For "teh cat" this copies nothing, appends "the" and sets `copied` to 3; the tail " cat"
    // follows after the loop. What lies between corrected words is kept byte for byte, while a
    // correction takes the spelling of the index.
    corrected.append(text, copied, w.begin - copied);
    corrected += best;
    copied = w.end;
    changed = true;
  }
  if (!changed) return std::nullopt;
  corrected.append(text, copied, std::string::npos);
  return corrected;
}

}  // namespace quon::search_engine::detail
