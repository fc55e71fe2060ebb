#pragma once

// Stored documents (MessagePack) written straight out as compact JSON text, without building a
// json::Value: a search reply is mostly stored text, and a DOM per hit would cost more than the
// query itself.

#include <optional>
#include <string>
#include <string_view>

namespace quon::search_engine::detail {

/// Appends the MessagePack value `data` as the JSON text json::write_compact writes for
/// decode_stored(data). Returns false, leaving `out` in an unspecified state, for anything it does
/// not write the same way (damaged data, binary or extension values, map keys out of order, text
/// that is not UTF-8): the caller then takes the DOM path, which reports such data as it always did.
/// When the value is a map with a string member "id", `id_json` receives that member's JSON text.
[[nodiscard]] bool stored_to_json(std::string& out, std::string_view data,
                                  std::optional<std::string>* id_json);

/// Appends `d` as json::write_compact writes a number_float value.
void append_double(std::string& out, double d);

}  // namespace quon::search_engine::detail
