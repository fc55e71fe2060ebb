#pragma once

// A database's write-ahead log: records appended and synced before a write is acknowledged, read
// back on open to redo what the index had not committed.
//
// Small appends zero the segment a few MiB ahead of the last record, so the appends after them
// overwrite blocks that already exist and their fdatasync commits no size change (~1.5x faster
// than growing the file for small records, bench/wal). An append never spans segments. The log
// ends at the first position that does not hold an intact record; the pre-zeroed rest of a
// segment reads as that end.
//
// Segment names, the segment header and the record framing: docs/storage-format.md, "The log"
// (the constants are at the top of wal.cpp).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <quon/env/fd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quon/search_engine/error.hpp"

namespace quon::search_engine::detail {

/// One database's log. Not thread-safe: one thread calls it.
class Wal {
 public:
  using Replay = std::function<Result<void>(std::uint64_t seq, std::uint8_t kind, std::string_view payload)>;

  struct Options {
    /// An append starts a new segment once the current one holds this many bytes.
    std::uint64_t segment_bytes = std::uint64_t{64} << 20;
    /// How far ahead of the last record a segment is zero-filled; 0 grows the file with every append.
    std::uint64_t zero_ahead = std::uint64_t{4} << 20;
    /// The newest position any reader of the log holds (the highest commit point of the shards):
    /// the next seq is past it even when the log ends before it (its files lost or cut), so no
    /// later record is skipped on replay. Seqs missing from the log up to it are not damage.
    std::uint64_t holds = 0;
    /// Told when open drops more than a crash leaves behind: a segment that ends inside a record
    /// where it would end in its zero-filled space (it was cut short), or a log that ends before
    /// `holds`. Names the file, the offset and the bytes dropped.
    std::function<void(const std::string&)> warn{};
    /// The database's id (16 bytes): new segments carry it in their header, and open refuses a
    /// segment whose header names another. Empty: no header, no check.
    std::string database_id{};
  };

  /// Bytes a record takes besides its payload.
  static constexpr std::size_t overhead = 32;

  /// Opens (creating DIR, mode 0700, if missing) the log; reads every segment in order and calls
  /// `replay` for each intact record with seq > `after`. A torn tail (a bad or incomplete record in the
  /// last segment with no intact record after it but ones of the same append) is cut off (ftruncate +
  /// fsync) and the log continues from the last intact record. Any other bad record is damage:
  /// Errc::storage naming the file and byte offset, the file kept, nothing changed. A replay error
  /// stops open and is returned (`payload` is valid during the call only). Errc::io when the file
  /// system fails. If `after` or `options.holds` is past the log's end (its files were lost), the
  /// next seq is the larger + 1, so no later record is skipped on replay.
  [[nodiscard]] static Result<std::unique_ptr<Wal>> open(const std::filesystem::path& dir,
                                                         std::uint64_t after, const Replay& replay,
                                                         Options options);
  [[nodiscard]] static Result<std::unique_ptr<Wal>> open(const std::filesystem::path& dir,
                                                         std::uint64_t after, const Replay& replay) {
    return open(dir, after, replay, Options{});
  }

  /// Calls `replay` for each intact record with `after` < seq <= `upto`, without changing anything:
  /// for a reader beside the thread that appends (records up to `upto` are whole on disk). Reads
  /// nothing past `upto`'s record, so an append or a cut-back in progress there is never seen.
  /// Errc::io when a file cannot be read, Errc::storage for a record out of order.
  [[nodiscard]] static Result<void> read(const std::filesystem::path& dir, std::uint64_t after,
                                         std::uint64_t upto, const Replay& replay);

  ~Wal();
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;

  /// The highest seq written (or found); 0 for an empty log.
  [[nodiscard]] std::uint64_t last_seq() const { return last_seq_; }

  struct Entry {
    std::uint8_t kind;
    std::string_view payload;
  };

  /// Appends the entries with seqs last_seq()+1 .. +n in one write and one fdatasync; returns the last
  /// seq. On failure nothing is appended (the segment is cut back, last_seq() unchanged) and the error
  /// is returned: Errc::io with the system's text, Errc::invalid_argument for a payload over 4 GiB.
  /// Later appends work once the cause is gone.
  [[nodiscard]] Result<std::uint64_t> append(std::span<const Entry> entries);

  /// Removes the segments all of whose records have seq <= `upto`; when that is every record, the
  /// one being written is closed and a new empty one started, so it goes too.
  /// Errc::io when a file cannot be removed.
  [[nodiscard]] Result<void> release(std::uint64_t upto);

  /// Bytes of all segments on disk (pre-zeroed space included).
  [[nodiscard]] std::uint64_t bytes() const;

  /// The segments' first seqs, oldest first.
  [[nodiscard]] std::vector<std::uint64_t> segments() const;

 private:
  struct Segment {
    std::uint64_t first;
    std::uint64_t size;
  };
  static constexpr std::size_t header_size = 32;

  Wal(std::filesystem::path dir, Options options) : dir_(std::move(dir)), options_(options) {}

  [[nodiscard]] std::filesystem::path segment_path(std::uint64_t first) const;
  [[nodiscard]] Result<void> start_segment(std::uint64_t first);
  [[nodiscard]] Result<void> write_at(std::uint64_t offset, std::string_view bytes);
  [[nodiscard]] Result<void> zero_range(std::uint64_t from, std::uint64_t to);
  [[nodiscard]] Result<void> undo();

  std::filesystem::path dir_;
  Options options_;
  std::vector<Segment> segments_;  // the last is written; its `size` is the file's size
  env::Fd fd_;                     // the last segment
  std::uint64_t end_ = 0;          // where the next record goes in the last segment
  std::uint64_t start_ = 0;        // where its first record goes (after its header, if any)
  std::uint64_t last_seq_ = 0;
  std::string buffer_;  // one append's bytes, reused
  // After a failed append whose traces could not be wiped: the bytes [end_, dirty_end_) may hold
  // them and must be cleaned before the next append.
  std::uint64_t dirty_end_ = 0;
};

}  // namespace quon::search_engine::detail
