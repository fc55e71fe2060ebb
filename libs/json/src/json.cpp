/*
 * Maps each kind of generic value to the word shown in reader messages; signed and unsigned
 * integers share one name, and kinds that JSON itself lacks, such as binary, fall through to
 * "value".
 */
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

}  // namespace quon::json
