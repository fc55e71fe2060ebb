#pragma once

// The bytes of a database that are not Xapian's own: its layout file, its log's write and cancel
// payloads, the shard a document lives in and the key its commits keep the log position under.
// docs/storage-format.md describes all of it (the log's segment and record framing live in
// wal.cpp). Every constant marked "on disk: never change" is read back from databases made by
// earlier builds: a new value needs a new name and a new format version, never an edit.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "indexer.hpp"
#include "quon/search_engine/error.hpp"

namespace quon::search_engine::detail::format {

/// The format this build writes and the newest it reads ("format" in layout.json; a layout
/// without it, or no layout, is format 1). On disk: bump only with a new format.
inline constexpr int kVersion = 1;

/// File and directory names inside a database's directory. On disk: never change.
inline constexpr std::string_view kLayoutFile = "layout.json";
inline constexpr std::string_view kSchemaFile = "schema.json";
inline constexpr std::string_view kWalDir = "wal";

/// The Xapian metadata key under which each shard commit stores the seq of the last log record
/// it holds, as decimal text. On disk: never change.
inline constexpr std::string_view kLogSeqKey = "quon.log_seq";

/// Log record kinds. On disk: never change.
inline constexpr std::uint8_t kWriteRecord = 1;
inline constexpr std::uint8_t kCancelRecord = 2;

/// One operation of a write record. On disk: never change.
enum class Op : std::uint8_t { upsert = 0, add_generated = 1, remove = 2 };

/// A cancel payload's size: u64 seq of the refused record, u32 shard that refused it.
inline constexpr std::size_t kCancelSize = 12;

/// One operation read from a write payload; the views point into the payload.
struct LogOp {
  Op op = Op::upsert;
  std::string_view id;
  std::string_view source;  // the document as compact JSON; empty for a removal
};

/// A write payload: u32 count, then per operation u8 op, u32 id length, id and (not for a
/// removal) u32 source length, source. Integers little-endian.
[[nodiscard]] std::string encode_write(const std::vector<PreparedDoc>& docs);
/// The operations of a write payload, or what is wrong with it ("no count", "truncated id", ...).
[[nodiscard]] std::optional<std::string> decode_write(std::string_view payload, std::vector<LogOp>& out);

[[nodiscard]] std::string encode_cancel(std::uint64_t seq, std::uint32_t shard);
/// (refused record, shard), or nullopt when the payload is not a cancel.
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint32_t>> decode_cancel(std::string_view payload);

/// The shard (0..shards-1) a document with `id` lives in: FNV-1a 64 of the id modulo the count.
/// On disk: never change (every document of a database would be looked for in another shard).
[[nodiscard]] std::size_t shard_of_id(std::string_view id, std::size_t shards);

/// The directory of shard `index` of `shards`: "xapian" for one shard (as every database made
/// before shards), else "xapian-<index>". On disk: never change.
[[nodiscard]] std::string shard_dir_name(int shards, int index);

/// layout.json: {"format": kVersion, "shards": S, "id": "<16 hex digits>"}.
struct Layout {
  int format = kVersion;
  int shards = 1;
  std::string id;  // empty in a database made before ids
};

[[nodiscard]] std::string layout_text(const Layout& layout);
/// The layout in `text` (from `file`, named in errors). Errors (Errc::io) name the file; a format
/// newer than kVersion is refused with both versions.
[[nodiscard]] Result<Layout> parse_layout(std::string_view text, const std::string& file);

/// The layout of the database in `dir`: its layout file, or one shard of format 1 (databases
/// made before shards have none).
[[nodiscard]] Result<Layout> read_layout(const std::filesystem::path& dir);
[[nodiscard]] Result<void> write_layout(const std::filesystem::path& dir, const Layout& layout);

}  // namespace quon::search_engine::detail::format
