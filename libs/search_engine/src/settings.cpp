// Search settings: their JSON form, checked against the schema, and their file.

#include "settings.hpp"

#include <cmath>
#include <set>
#include <utility>

#include "errors.hpp"
#include "quon/search_engine/files.hpp"
#include "quon/search_engine/limits.hpp"
#include "schema.hpp"
#include "synonyms.hpp"
#include "xapian_guard.hpp"

namespace quon::search_engine::detail {

namespace fs = std::filesystem;

namespace {

// How a wrong value reads in a message: scalars as written, containers by their type.
std::string shown(const json::Value& v) {
  // At most the first 80 bytes of a string are shown, so a long value does not swell the message.
  if (v.is_string()) return quote(std::string_view(v.get_ref<const std::string&>()).substr(0, 80));
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  return v.dump();
}

// Builds "PATH WHAT, got VALUE": a path ending in .prefix with the number 3 reads ".prefix must be
// true or false, got 3".
EngineError bad(const std::string& path, const std::string& what, const json::Value& got) {
  return invalid(path + " " + what + ", got " + shown(got));
}

// Every member of an object is one of `known`.
Result<void> known_members(const json::Value& v, const std::string& path,
                           std::initializer_list<std::string_view> known) {
  // The first member that matches no known name ends the check. The list of expected names is
  // joined only then, in the order the caller gave it.
  for (const auto& [key, value] : v.items()) {
    bool ok = false;
    for (std::string_view k : known) ok = ok || key == k;
    if (ok) continue;
    std::string list;
    for (std::string_view k : known) list += (list.empty() ? "" : ", ") + std::string(k);
    return invalid(path + ": unknown member " + quote(key) + " (expected " + list + ")");
  }
  return {};
}

// A synonym entry or stop word: a non-empty string of at most kMaxSettingsWordBytes, whose words
// (as the index holds them) number 1 to `max_words`.
Result<std::vector<std::string>> words_of(const json::Value& v, const std::string& path,
                                          std::size_t max_words) {
  // The type test has to come first, since get_ref may only be asked for a string reference when
  // the value holds a string.
  if (!v.is_string() || v.get_ref<const std::string&>().empty())
    return bad(path, "must be a non-empty string", v);
  const std::string& text = v.get_ref<const std::string&>();
  // The size counts bytes, not characters, and is checked before the text is split, which bounds
  // the work that follows.
  if (text.size() > kMaxSettingsWordBytes)
    return invalid(path + " has " + std::to_string(text.size()) + " bytes; at most " +
                   std::to_string(kMaxSettingsWordBytes) + " are allowed");
  // Bad UTF-8 is turned away here, so the word splitter is handed only valid text.
  if (auto e = json::utf8_error(text); !e.empty()) return invalid(path + ": " + e);
  // A non-empty text can still split into no words, hence a second test besides the one for the
  // empty string.
  auto words = index_words(text);
  if (words.empty()) return invalid(path + " " + quote(text) + " has no words to search for");
  if (words.size() > max_words)
    return invalid(path + " has " + std::to_string(words.size()) + " words; at most " +
                   std::to_string(max_words) + (max_words == 1 ? " is" : " are") + " allowed");
  return words;
}

// Appends rules to `out` as they pass, so after an error `out` holds the earlier ones; the caller
// returns the error and drops it. Entries are stored as written: the split words from words_of
// serve only as a check here, and compile_synonyms works from the stored text later.
Result<void> parse_synonyms(const json::Value& v, const std::string& path, SearchSettings& out) {
  if (!v.is_array()) return bad(path, "must be an array of rules", v);
  if (v.size() > kMaxSynonymRules)
    return invalid(path + " has " + std::to_string(v.size()) + " rules; at most " +
                   std::to_string(kMaxSynonymRules) + " are allowed");
  for (std::size_t i = 0; i < v.size(); ++i) {
    const json::Value& r = v[i];
    const std::string at = path + "[" + std::to_string(i) + "]";
    if (!r.is_object())
      return bad(at, "must be an object {\"words\": [...]} (equivalent) or {\"from\", \"words\"} (one way)",
                 r);
    if (auto k = known_members(r, at, {"from", "words"}); !k) return k.error();
    SynonymRule rule;
    const auto from = r.find("from");
    // A null "from" counts as a missing one, which makes the rule a group of equivalent words.
    const bool one_way = from != r.end() && !from->is_null();
    if (one_way) {
      if (auto w = words_of(*from, at + ".from", kMaxSynonymPhraseWords); !w) return w.error();
      // words_of has refused an empty string, so an empty `rule.from` can only mean a group.
      // settings_json relies on that to decide whether to write "from".
      rule.from = from->get<std::string>();
    }
    const auto words = r.find("words");
    if (words == r.end()) return invalid(at + ": missing \"words\"");
    if (!words->is_array()) return bad(at + ".words", "must be an array of words or phrases", *words);
    // A one-way rule needs one target, while a group needs two entries to relate to each other:
    // {"words": ["tv"]} is refused, but passes once it has a valid "from".
    const std::size_t least = one_way ? 1 : 2;
    if (words->size() < least)
      return invalid(at + ".words must hold at least " + std::to_string(least) +
                     (one_way ? " entry" : " entries (a group of equivalent words)") + ", got " +
                     std::to_string(words->size()));
    if (words->size() > kMaxSynonymEntries)
      return invalid(at + ".words has " + std::to_string(words->size()) + " entries; at most " +
                     std::to_string(kMaxSynonymEntries) + " are allowed");
    for (std::size_t j = 0; j < words->size(); ++j) {
      const json::Value& w = (*words)[j];
      if (auto ok = words_of(w, at + ".words[" + std::to_string(j) + "]", kMaxSynonymPhraseWords); !ok)
        return ok.error();
      rule.words.push_back(w.get<std::string>());
    }
    out.synonyms.push_back(std::move(rule));
  }
  return {};
}

// Null does not reach this function, because the caller treats it as not given. An empty array
// does, and sets an empty list, which is distinct from leaving `stop_words` unset.
Result<void> parse_stop_words(const json::Value& v, const std::string& path, SearchSettings& out) {
  if (!v.is_array())
    return bad(path, "must be null (each field's language's own list) or an array of words", v);
  // The limit applies to the entries as given, before duplicates are dropped.
  if (v.size() > kMaxStopWords)
    return invalid(path + " has " + std::to_string(v.size()) + " words; at most " +
                   std::to_string(kMaxStopWords) + " are allowed");
  std::vector<std::string> list;
  // `seen` only detects repeats; `list` keeps the order of first appearance, so the words b, a, b
  // are stored as b, a.
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // With a limit of one word, a successful result holds exactly one, so front() below is the
    // whole entry.
    auto w = words_of(v[i], path + "[" + std::to_string(i) + "]", 1);
    if (!w) return w.error();
    // Kept as the index holds the word, so a query's word compares with it as it is.
    if (seen.insert(w->front()).second) list.push_back(std::move(w->front()));
  }
  out.stop_words = std::move(list);
  return {};
}

Result<void> parse_weights(const Schema& schema, const json::Value& v, const std::string& path,
                           SearchSettings& out) {
  if (!v.is_object()) return bad(path, "must be an object {\"FIELD\": weight, ...}", v);
  for (const auto& [name, w] : v.items()) {
    // The name is made printable for messages only; the schema lookup and the stored weight use
    // the key as it stands.
    const std::string at = path + "." + json::utf8_lossy(name);
    const Field* f = schema.find(name);
    if (f == nullptr) return invalid(at + ": the schema has no field " + quote(name));
    // A raw text field is a text field too (a form lists every one); its value filters without a
    // score, so its weight changes nothing.
    if (!f->indexed || !f->kind().words)
      return invalid(at + ": " + quote(name) +
                     " is not an indexed text field (weights apply to the words of text fields)");
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused along with zero and negatives.
    if (!w.is_number() || !(w.get<double>() > 0)) return bad(at, "must be a number > 0", w);
    const double weight = w.get<double>();
    // An infinity passes the test above and is stopped here, together with finite weights over the
    // limit.
    if (!std::isfinite(weight) || weight > kMaxFieldWeight)
      return bad(at, "must be at most " + json::Value(kMaxFieldWeight).dump(), w);
    out.weights[name] = weight;
  }
  return {};
}

Result<void> parse_bm25(const json::Value& v, const std::string& path, SearchSettings& out) {
  if (!v.is_object()) return bad(path, "must be an object {\"k1\", \"b\"}", v);
  if (auto k = known_members(v, path, {"b", "k1"}); !k) return k.error();
  // `into` is written only after a value has passed, so a missing or null member leaves the
  // default that `out` started with.
  auto number = [&](std::string_view name, double max, double& into) -> Result<void> {
    const auto it = v.find(name);
    if (it == v.end() || it->is_null()) return {};
    const std::string at = path + "." + std::string(name);
    const std::string range = "must be a number from 0 to " + json::Value(max).dump();
    if (!it->is_number()) return bad(at, range, *it);
    const double x = it->get<double>();
    // Both bounds are allowed, so 0 and 1 are valid for "b". NaN fails both comparisons and is
    // refused.
    if (!(x >= 0 && x <= max)) return bad(at, range, *it);
    into = x;
    return {};
  };
  if (auto r = number("k1", kMaxBm25K1, out.bm25.k1); !r) return r;
  return number("b", 1.0, out.bm25.b);
}

}  // namespace

namespace {

// Starts from the defaults and overwrites only the members that are given. The first error ends
// the parse, and the partly filled settings are discarded with it.
Result<SearchSettings> parse_settings_value(const Schema& schema, const json::Value& value,
                                            const std::string& path) {
  SearchSettings out;
  if (value.is_null()) return out;
  if (!value.is_object()) return bad(path, "must be an object", value);
  if (auto k = known_members(value, path, {"synonyms", "stop_words", "weights", "typos", "prefix", "bm25"});
      !k)
    return k.error();
  // Gives null for a member that is missing or null, so both mean the default. Otherwise the
  // pointer refers into `value`, without a copy.
  auto given = [&](std::string_view name) -> const json::Value* {
    const auto it = value.find(name);
    return it == value.end() || it->is_null() ? nullptr : &*it;
  };
  if (const auto* v = given("synonyms")) {
    if (auto r = parse_synonyms(*v, path + ".synonyms", out); !r) return r.error();
  }
  if (const auto* v = given("stop_words")) {
    if (auto r = parse_stop_words(*v, path + ".stop_words", out); !r) return r.error();
  }
  if (const auto* v = given("weights")) {
    if (auto r = parse_weights(schema, *v, path + ".weights", out); !r) return r.error();
  }
  if (const auto* v = given("typos")) {
    if (v->is_string() && v->get_ref<const std::string&>() == "auto") {
      out.typos = Typos::automatic;
    } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0 && v->get<std::int64_t>() <= 2) {
      // The range test above keeps the index within 0 to 2. It also asks for an integer, so 2.0
      // ends in the error below.
      constexpr Typos by_count[] = {Typos::none, Typos::one, Typos::two};
      out.typos = by_count[v->get<std::int64_t>()];
    } else {
      return bad(path + ".typos", "must be \"auto\", 0, 1 or 2", *v);
    }
  }
  if (const auto* v = given("prefix")) {
    if (!v->is_boolean()) return bad(path + ".prefix", "must be true or false", *v);
    out.prefix = v->get<bool>();
  }
  if (const auto* v = given("bm25")) {
    if (auto r = parse_bm25(*v, path + ".bm25", out); !r) return r.error();
  }
  // Derived once every rule has been checked, from the same text that settings_json writes back.
  // Without rules the table keeps its initial state.
  if (!out.synonyms.empty()) out.synonym_table = compile_synonyms(out.synonyms);
  return out;
}

}  // namespace

// `path` is the prefix of each message's location: with "s", a bad second word of the first rule
// is reported at s.synonyms[0].words[1].
Result<SearchSettings> parse_settings(const Schema& schema, const json::Value& value, std::string_view path) {
  // Words are split by Xapian's term generator.
  return guard([&] { return parse_settings_value(schema, value, std::string(path)); });
}

// The reverse of parse_settings: it writes each member, defaults included, in a form the parser
// accepts. The compiled synonym table is left out, as parsing rebuilds it from the rules.
json::Value settings_json(const SearchSettings& s) {
  json::Value synonyms = json::Value::array();
  for (const SynonymRule& r : s.synonyms) {
    json::Value rule = json::Value::object();
    // Left out for a group, since the parser would refuse an empty "from".
    if (!r.from.empty()) rule["from"] = r.from;
    rule["words"] = r.words;
    synonyms.push_back(std::move(rule));
  }
  json::Value out = json::Value::object();
  out["synonyms"] = std::move(synonyms);
  // An unset list becomes null and an empty one becomes [], so the difference survives a write and
  // a read.
  out["stop_words"] = s.stop_words ? json::Value(*s.stop_words) : json::Value();
  // Set before the loop so that having no weights gives {} and not null.
  out["weights"] = json::Value::object();
  for (const auto& [field, w] : s.weights) out["weights"][field] = w;
  switch (s.typos) {
    case Typos::automatic:
      out["typos"] = "auto";
      break;
    case Typos::none:
      out["typos"] = 0;
      break;
    case Typos::one:
      out["typos"] = 1;
      break;
    case Typos::two:
      out["typos"] = 2;
      break;
  }
  out["prefix"] = s.prefix;
  out["bm25"] = json::Value{{"k1", s.bm25.k1}, {"b", s.bm25.b}};
  return out;
}

// Whatever is wrong with the content is reported as an io error naming the file, because the fault
// lies in what is stored and not in a caller's argument.
Result<SearchSettings> load_settings(const fs::path& dir, const Schema& schema) {
  const fs::path file = dir / kSettingsFile;
  // symlink_status does not follow links, so a link whose target is gone does not pass for a
  // missing file and fall back to defaults. Other status failures also go on to read_file.
  std::error_code ec;
  // None: made before settings, or never given any.
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return SearchSettings{};
  auto text = read_file(file);
  if (!text) return text.error();
  auto value = json::parse(*text);
  if (!value) return EngineError{Errc::io, file.string() + ": " + value.error().message};
  // The stored settings are checked against the schema passed in, so a weight for a field it does
  // not have makes the load fail.
  auto settings = parse_settings(schema, *value);
  if (!settings) return EngineError{Errc::io, file.string() + ": " + settings.error().message};
  return settings;
}

Result<void> store_settings(const fs::path& dir, const SearchSettings& settings) {
  // The text is complete before the file is touched, so settings that cannot be serialized leave
  // the existing file as it was.
  auto text = json::to_pretty(settings_json(settings));
  if (!text) return storage("the settings cannot be written: " + text.error().message);
  return write_file_durably(dir / kSettingsFile, *text + "\n");
}

}  // namespace quon::search_engine::detail
