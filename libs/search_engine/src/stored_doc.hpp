#pragma once

// The stored form of a document, owned here: a MessagePack map of the stored fields, members in
// name order. Written by the indexer; read back either as a json::Value (decode_stored) or straight
// into compact JSON text (stored_to_json), which a search reply is mostly made of: a DOM per hit
// would cost more than the query itself. MessagePack reads back several times faster than JSON text.
//
// The map is kept either as it is or packed: 0xc1 (a byte MessagePack never uses), a version byte
// (1), the map's length (LEB128), then the map as a raw deflate stream with the preset dictionary
// of version 1 (common English words and field names). The index deflates each document on its
// own too, but a document is too short for deflate to find much in it: the dictionary saves a
// seventh of the stored bytes on an English corpus. Every reader takes both forms.

#include <memory>
#include <optional>
#include <quon/json/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quon::search_engine::detail {

/// One stored member; a null `value` stands for the document's id (a string).
struct StoredMember {
  std::string_view key;
  const json::Value* value = nullptr;
};

/// The stored form of `members` (given in strictly ascending key order); `id` is written for the
/// member whose value is null.
[[nodiscard]] std::string encode_stored(std::span<const StoredMember> members, std::string_view id);

/// Packs stored forms (see above); keeps one deflate stream between calls. Not thread-safe.
class StoredPacker {
 public:
  StoredPacker();
  ~StoredPacker();
  StoredPacker(const StoredPacker&) = delete;
  StoredPacker& operator=(const StoredPacker&) = delete;

  /// `plain` (encode_stored's form) packed when that is shorter, else `plain` itself.
  [[nodiscard]] std::string pack(std::string plain);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

/// The MessagePack map of a stored form: `data` itself, or unpacked into `buffer`; nullopt when
/// a packed form is damaged.
[[nodiscard]] std::optional<std::string_view> unpack_stored(std::string_view data, std::string& buffer);

/// The stored fields as a value; a discarded value when `data` is damaged.
[[nodiscard]] json::Value decode_stored(std::string_view data);

/// Appends the stored value `data` as the JSON text json::write_compact writes for
/// decode_stored(data). Returns false, leaving `out` in an unspecified state, for anything it does
/// not write the same way (damaged data, binary or extension values, map keys out of order, text
/// that is not UTF-8): the caller then takes the DOM path, which reports such data as it always did.
/// When the value is a map with a string member "id", `id_json` receives that member's JSON text.
[[nodiscard]] bool stored_to_json(std::string& out, std::string_view data,
                                  std::optional<std::string>* id_json);

/// The text of each member named in `names` of `map` (unpack_stored's map): a string, or an
/// array's strings joined by line breaks; empty for a member that is missing or holds neither.
/// Reads only those members, as highlighting wants them: decoding the whole document would cost
/// as much as the snippets.
[[nodiscard]] std::vector<std::string> stored_texts(std::string_view map,
                                                    std::span<const std::string_view> names);

/// Appends `d` as json::write_compact writes a number_float value.
void append_double(std::string& out, double d);

}  // namespace quon::search_engine::detail
