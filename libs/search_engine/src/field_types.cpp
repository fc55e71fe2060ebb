/*
 * Builds the table that turns JSON field values into index data, and holds the functions its rows
 * point at. A value goes through its row in order: the accept check first, then the exact term or
 * the slot value, which relies on that check having passed. The accept checks and the key
 * functions must therefore agree, since a value accepted for a sortable slot has to yield a key.
 * Dates get both from one RFC 3339 parser, which turns calendar text into seconds since the epoch.
 * The functions keep no state between calls, and the table is constant.
 */
#include "field_types.hpp"

#include <xapian.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

namespace quon::search_engine::detail {
namespace {

bool fits_i64(const json::Value& v) {
  if (!v.is_number_integer()) return false;
  // An unsigned value is compared as unsigned, because reading it as signed first would wrap:
  // 9223372036854775808 is refused here rather than becoming negative.
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return true;
}

bool fits_u64(const json::Value& v) {
  if (!v.is_number_integer()) return false;
  // The signed read happens only for values not held as unsigned, so large unsigned numbers never
  // pass through it.
  return v.is_number_unsigned() || v.get<std::int64_t>() >= 0;
}

bool is_string(const json::Value& v) {
  return v.is_string();
}

bool is_number(const json::Value& v) {
  return v.is_number();
}

bool is_boolean(const json::Value& v) {
  return v.is_boolean();
}

bool is_date(const json::Value& v) {
  return v.is_string() && parse_rfc3339(v.get_ref<const std::string&>()).has_value();
}

// Exact terms. A date's term is its text as given: filters compare dates written the same way.
std::optional<std::string> string_term(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::string> i64_term(const json::Value& v) {
  // The range check comes before the conversion, so an out-of-range number gives no term instead
  // of the term of a wrapped one.
  if (!fits_i64(v)) return std::nullopt;
  return std::to_string(v.get<std::int64_t>());
}

std::optional<std::string> u64_term(const json::Value& v) {
  if (!fits_u64(v)) return std::nullopt;
  return std::to_string(v.get<std::uint64_t>());
}

// Integers and fractions share one spelling because both go through double: 3 and 3.0 both give
// "3", so a filter written either way finds the other.
std::optional<std::string> f64_term(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  return format_double(v.get<double>());
}

std::optional<std::string> bool_term(const json::Value& v) {
  if (!v.is_boolean()) return std::nullopt;
  return std::string(v.get<bool>() ? "true" : "false");
}

// For the text-slot types; slot_value() returns before it would ask them for a key.
std::optional<double> no_sort_key(const json::Value&) {
  return std::nullopt;
}

// Also serves the integer types, whose keys are rounded to double: above 2^53 neighbouring
// integers can share a key, while their exact terms keep all digits.
std::optional<double> number_key(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<double> bool_key(const json::Value& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>() ? 1.0 : 0.0;
}

// Two spellings of one instant, such as "Z" and "+00:00" endings, get the same key though their
// exact terms differ.
std::optional<double> date_key(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  return parse_rfc3339(v.get_ref<const std::string&>());
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps it out of the month arithmetic.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: January of
  // year 0 becomes y = -1, era -1, year 399 of that era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of a year starting in March: for 1 May the month index is 2 and (153 * 2 + 2) / 5 gives
  // 61, the days of March and April.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 2024-05-01: 5 * 146097 + 8827 - 719468 = 19844.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// In FieldType's order: field_type() indexes by it.
const std::array<FieldTypeRow, 7> kFieldTypes{{
    {.type = FieldType::str,
     .name = "str",
     .expected_one = "a string",
     .expected_many = "strings",
     .refusal = RefusalDetail::kind,
     .accepts = is_string,
     .exact_term = string_term,
     .slot = SlotEncoding::text,
     .sort_key = no_sort_key,
     .rangeable = false,
     .range_expected = {},
     .numeric = false,
     .words = false,
     .faceted = true},
    {.type = FieldType::text,
     .name = "text",
     .expected_one = "a string",
     .expected_many = "strings",
     .refusal = RefusalDetail::kind,
     .accepts = is_string,
     .exact_term = string_term,
     .slot = SlotEncoding::text,
     .sort_key = no_sort_key,
     .rangeable = false,
     .range_expected = {},
     .numeric = false,
     .words = true,
     .faceted = false},
    {.type = FieldType::i64,
     .name = "i64",
     .expected_one = "a signed 64-bit integer",
     .expected_many = "signed 64-bit integers",
     .refusal = RefusalDetail::number,
     .accepts = fits_i64,
     .exact_term = i64_term,
     .slot = SlotEncoding::sortable,
     .sort_key = number_key,
     .rangeable = true,
     .range_expected = "a number",
     .numeric = true,
     .words = false,
     .faceted = false},
    {.type = FieldType::u64,
     .name = "u64",
     .expected_one = "an unsigned 64-bit integer",
     .expected_many = "unsigned 64-bit integers",
     .refusal = RefusalDetail::number,
     .accepts = fits_u64,
     .exact_term = u64_term,
     .slot = SlotEncoding::sortable,
     .sort_key = number_key,
     .rangeable = true,
     .range_expected = "a number",
     .numeric = true,
     .words = false,
     .faceted = false},
    {.type = FieldType::f64,
     .name = "f64",
     .expected_one = "a number",
     .expected_many = "numbers",
     .refusal = RefusalDetail::kind,
     .accepts = is_number,
     .exact_term = f64_term,
     .slot = SlotEncoding::sortable,
     .sort_key = number_key,
     .rangeable = true,
     .range_expected = "a number",
     .numeric = true,
     .words = false,
     .faceted = false},
    {.type = FieldType::boolean,
     .name = "bool",
     .expected_one = "a boolean",
     .expected_many = "booleans",
     .refusal = RefusalDetail::kind,
     .accepts = is_boolean,
     .exact_term = bool_term,
     .slot = SlotEncoding::sortable,
     .sort_key = bool_key,
     .rangeable = false,
     .range_expected = {},
     .numeric = false,
     .words = false,
     .faceted = false},
    {.type = FieldType::date,
     .name = "date",
     .expected_one = "an RFC 3339 date-time string",
     .expected_many = "RFC 3339 date-time strings",
     .refusal = RefusalDetail::string,
     .accepts = is_date,
     .exact_term = string_term,
     .slot = SlotEncoding::sortable,
     .sort_key = date_key,
     .rangeable = true,
     .range_expected = "an RFC 3339 date-time string",
     .numeric = false,
     .words = false,
     .faceted = false},
}};

const FieldTypeRow& field_type(FieldType t) {
  return kFieldTypes[static_cast<std::size_t>(t)];
}

const FieldTypeRow* field_type_named(std::string_view name) {
  const auto it = std::find_if(kFieldTypes.begin(), kFieldTypes.end(),
                               [&](const FieldTypeRow& r) { return r.name == name; });
  // The pointer leads into the constant table, so callers may keep it and must not free it.
  return it == kFieldTypes.end() ? nullptr : &*it;
}

std::string slot_value(const FieldTypeRow& row, const json::Value& v) {
  if (row.slot == SlotEncoding::text) return v.get<std::string>();
  // The key is dereferenced unchecked: `v` must have passed the row's accept check.
  return Xapian::sortable_serialise(*row.sort_key(v));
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
  // The length test must precede the direct indexing; 20 characters is the shortest form, 19 for
  // date and time plus a "Z".
  if (!digits(0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, hour) ||
      s[13] != ':' || !digits(14, 2, minute) || s[16] != ':' || !digits(17, 2, second))
    return std::nullopt;
  static constexpr std::array<unsigned, 12> month_days{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes the table, where February has 29 days and the leap test
  // removes the extra one. Second 60 is let through for leap seconds and counts as the first
  // second of the next minute.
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
    // The bounds test on the colon comes before reading it, as the text may end right after the
    // offset's hours.
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // The cast to signed comes before the sign is applied; an unsigned product with -1 would wrap.
    offset = (s[pos] == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone refuses the whole text.
  if (pos != s.size()) return std::nullopt;
  // Subtracting the offset gives UTC: 2024-05-01T12:30:00Z is 1714566600, and the same clock time
  // at +02:00 is 7200 less.
  const std::int64_t secs =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return static_cast<double>(secs) + fraction;
}

std::string format_double(double v) {
  std::array<char, 32> buf{};
  // Without a precision, to_chars writes the shortest digits that read back exactly, whatever the
  // locale; it adds no terminator, hence the string built from `end`.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf.data(), end);
}

}  // namespace quon::search_engine::detail
