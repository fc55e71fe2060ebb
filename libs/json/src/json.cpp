#include "quon/json/json.hpp"

#include <stdexcept>

#include "scan.hpp"

namespace quon::json {

std::string_view type_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "integer";
    case Value::value_t::number_float:
      return "floating point";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "value";
  }
}

namespace {
// Length of the valid UTF-8 sequence at `i`, or the negated length of its longest valid
// prefix (at least 1) when it is invalid; 0 when the text ends inside a valid prefix.
int utf8_step(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return -k;
  }
  return need + 1;
}
}  // namespace

std::string utf8_error(std::string_view bytes) {
  const char* base = bytes.data();
  for (std::size_t i = 0; i < bytes.size();) {
    i = static_cast<std::size_t>(detail::find_non_ascii(base + i, base + bytes.size()) - base);
    if (i == bytes.size()) break;
    int n = utf8_step(bytes, i);
    if (n > 0) {
      i += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    } else {
      return "invalid utf-8 sequence of " + std::to_string(-n) + " bytes from index " + std::to_string(i);
    }
  }
  return {};
}

std::string utf8_lossy(std::string_view bytes) {
  if (utf8_error(bytes).empty()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    int n = utf8_step(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      i = n == 0 ? bytes.size() : i + static_cast<std::size_t>(-n);
    }
  }
  return out;
}

}  // namespace quon::json
