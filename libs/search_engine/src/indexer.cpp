#include "indexer.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "stored_doc.hpp"
#include "xapian_guard.hpp"

namespace quon::search_engine::detail {
namespace {

std::string_view expected_one(FieldType t) {
  switch (t) {
    case FieldType::str:
    case FieldType::text:
      return "a string";
    case FieldType::i64:
      return "a signed 64-bit integer";
    case FieldType::u64:
      return "an unsigned 64-bit integer";
    case FieldType::f64:
      return "a number";
    case FieldType::boolean:
      return "a boolean";
    case FieldType::date:
      return "an RFC 3339 date-time string";
  }
  return "a value";
}

std::string_view expected_many(FieldType t) {
  switch (t) {
    case FieldType::str:
    case FieldType::text:
      return "strings";
    case FieldType::i64:
      return "signed 64-bit integers";
    case FieldType::u64:
      return "unsigned 64-bit integers";
    case FieldType::f64:
      return "numbers";
    case FieldType::boolean:
      return "booleans";
    case FieldType::date:
      return "RFC 3339 date-time strings";
  }
  return "values";
}

bool fits_i64(const json::Value& v) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return true;
}

bool fits_u64(const json::Value& v) {
  if (!v.is_number_integer()) return false;
  return v.is_number_unsigned() || v.get<std::int64_t>() >= 0;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

Indexer::Indexer(const Schema& schema) : schema_(schema) {
  if (schema.any_stemmed) english_ = Xapian::Stem("english");
}

namespace {

// One member value checked against its field; `where` names it in messages.
Result<void> check_value(const Field& f, const json::Value& v, const std::string& where, bool element) {
  bool ok = false;
  switch (f.type) {
    case FieldType::str:
    case FieldType::text:
      ok = v.is_string();
      break;
    case FieldType::i64:
      ok = fits_i64(v);
      break;
    case FieldType::u64:
      ok = fits_u64(v);
      break;
    case FieldType::f64:
      ok = v.is_number();
      break;
    case FieldType::boolean:
      ok = v.is_boolean();
      break;
    case FieldType::date:
      ok = v.is_string() && parse_rfc3339(v.get_ref<const std::string&>()).has_value();
      break;
  }
  if (!ok) {
    std::string got(json::type_name(v));
    if (f.type == FieldType::date && v.is_string()) got = "string " + quote(v.get_ref<const std::string&>());
    if ((f.type == FieldType::i64 || f.type == FieldType::u64) && v.is_number()) got = "number " + v.dump();
    std::string expected(expected_one(f.type));
    if (!element) expected += " or an array of " + std::string(expected_many(f.type));
    return invalid(where + ": expected " + expected + ", got " + got);
  }
  return {};
}

// The exact-term text of a checked value.
std::string term_text(const Field& f, const json::Value& v) {
  switch (f.type) {
    case FieldType::str:
    case FieldType::text:
    case FieldType::date:
      return v.get<std::string>();
    case FieldType::i64:
      return std::to_string(v.get<std::int64_t>());
    case FieldType::u64:
      return std::to_string(v.get<std::uint64_t>());
    case FieldType::f64:
      return format_double(v.get<double>());
    case FieldType::boolean:
      return v.get<bool>() ? "true" : "false";
  }
  return {};
}

std::string slot_value(const Field& f, const json::Value& v) {
  switch (f.type) {
    case FieldType::str:
    case FieldType::text:
      return v.get<std::string>();
    case FieldType::i64:
    case FieldType::u64:
    case FieldType::f64:
      return Xapian::sortable_serialise(v.get<double>());
    case FieldType::boolean:
      return Xapian::sortable_serialise(v.get<bool>() ? 1.0 : 0.0);
    case FieldType::date:
      return Xapian::sortable_serialise(*parse_rfc3339(v.get_ref<const std::string&>()));
  }
  return {};
}

}  // namespace

Result<PreparedDoc> Indexer::prepare(const json::Value& document, std::string generated_id) {
  auto out = guard([&] { return prepare_unguarded(document, std::move(generated_id)); });
  // The term generator's handle on the document is dropped here, on this thread: the document
  // moves on to the writer thread, and Xapian's reference counts are not atomic.
  (void)guard([&]() -> Result<void> {
    terms_.set_document(Xapian::Document());
    return {};
  });
  return out;
}

Result<PreparedDoc> Indexer::prepare_unguarded(const json::Value& document, std::string generated_id) {
  if (!document.is_object())
    return invalid("document must be a JSON object, got " + std::string(json::type_name(document)));
  PreparedDoc out;
  Xapian::Document& doc = out.doc;
  terms_.set_document(doc);

  // Stored members in name order; a null value stands for the generated id.
  std::vector<StoredMember> stored;
  stored.reserve(document.size() + 1);
  // An id is generated when the document has none; if the schema stores "id", the generated one is
  // written in its sorted place among the members.
  const bool has_id = schema_.id && document.contains("id");
  const bool insert_id = schema_.id && !has_id && schema_.id->stored;
  bool id_written = !insert_id;
  if (!has_id) {
    out.id = std::move(generated_id);
    out.generated_id = true;
  }

  for (auto it = document.begin(); it != document.end(); ++it) {
    const std::string& key = it.key();
    const json::Value& value = it.value();
    if (!id_written && key > "id") {
      stored.push_back({"id", nullptr});
      id_written = true;
    }
    const Field* f = schema_.find(key);
    if (!f) {
      // "id" names the document whatever the setting: kept as an ordinary member, it would be
      // read back as the id of a document that has another one.
      if (schema_.unknown_fields == UnknownFields::reject || key == "id")
        return invalid("document: unknown field " + quote(key) + " (not in the schema)");
      if (schema_.unknown_fields == UnknownFields::store) stored.push_back({key, &value});
      continue;
    }
    const std::string where = "field " + quote(key);

    if (f->is_id) {
      if (!value.is_string() || value.get_ref<const std::string&>().empty())
        return invalid(
            where + ": expected a non-empty string, got " +
            (value.is_string() ? std::string("an empty string") : std::string(json::type_name(value))));
      const auto& id = value.get_ref<const std::string&>();
      if (id.size() + kIdPrefix.size() > kMaxTermBytes)
        return invalid(where + ": an id has at most " + std::to_string(kMaxTermBytes - kIdPrefix.size()) +
                       " bytes, got " + std::to_string(id.size()));
      out.id = id;
    } else if (value.is_array()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        const json::Value& e = value[i];
        if (e.is_array() || e.is_object() || e.is_null())
          return invalid(where + "[" + std::to_string(i) + "]: expected " +
                         std::string(expected_one(f->type)) + ", got " + std::string(json::type_name(e)));
        if (auto r = check_value(*f, e, where + "[" + std::to_string(i) + "]", true); !r) return r.error();
      }
    } else if (value.is_object() || value.is_null()) {
      return invalid(where + ": expected " + std::string(expected_one(f->type)) + " or an array of " +
                     std::string(expected_many(f->type)) + ", got " + std::string(json::type_name(value)));
    } else if (auto r = check_value(*f, value, where, false); !r) {
      return r.error();
    }

    const bool array = value.is_array();
    const std::size_t n = array ? value.size() : 1;
    for (std::size_t i = 0; i < n; ++i) {
      const json::Value& v = array ? value[i] : value;
      if (f->indexed && !f->is_id) {
        if (f->type == FieldType::text && f->tokenizer != Tokenizer::raw) {
          const auto& text = v.get_ref<const std::string&>();
          terms_.set_stemmer(f->tokenizer == Tokenizer::en_stem ? english_ : none_);
          // Prefixed terms only: bare words reach every text field through the parser's default
          // prefixes, and each commit rewrites half the blocks it did with a second, unprefixed copy.
          terms_.index_text(text, 1, f->prefix);
          terms_.increase_termpos();
        } else {
          std::string term = f->prefix + term_text(*f, v);
          if (term.size() > kMaxTermBytes)
            return invalid(where + ": a value indexed as one term has at most " +
                           std::to_string(kMaxTermBytes - f->prefix.size()) + " bytes, got " +
                           std::to_string(term.size() - f->prefix.size()));
          doc.add_boolean_term(term);
        }
      }
      if (f->fast && i == 0) doc.add_value(f->slot, slot_value(*f, v));
    }
    if (f->stored) {
      stored.push_back({key, &value});
    }
  }
  if (!id_written) {
    stored.push_back({"id", nullptr});
  }
  doc.set_data(packer_.pack(encode_stored(stored, out.id)));
  // A stored id is read back from the stored document; the slot is only for ids not stored.
  if (!schema_.id || !schema_.id->stored) doc.add_value(kIdSlot, out.id);
  doc.add_boolean_term(std::string(kIdPrefix) + out.id);
  if (schema_.id && schema_.id->fast) doc.add_value(schema_.id->slot, out.id);
  return out;
}

Result<void> check_id(std::string_view id, const std::string& where) {
  if (id.empty()) return invalid(where + " must not be empty");
  if (id.size() + kIdPrefix.size() > kMaxTermBytes)
    return invalid(where + ": an id has at most " + std::to_string(kMaxTermBytes - kIdPrefix.size()) +
                   " bytes, got " + std::to_string(id.size()));
  return {};
}

std::optional<double> parse_rfc3339(std::string_view s) {
  auto digits = [&](std::size_t pos, std::size_t n, unsigned& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
  };
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, hour) ||
      s[13] != ':' || !digits(14, 2, minute) || s[16] != ':' || !digits(17, 2, second))
    return std::nullopt;
  static constexpr std::array<unsigned, 12> month_days{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > month_days[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  std::size_t pos = 19;
  double fraction = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    double scale = 0.1;
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      fraction += scale * (s[pos] - '0');
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    unsigned oh = 0, om = 0;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = (s[pos] == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const std::int64_t secs =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return static_cast<double>(secs) + fraction;
}

std::string format_double(double v) {
  std::array<char, 32> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf.data(), end);
}

}  // namespace quon::search_engine::detail
