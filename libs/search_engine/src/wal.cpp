#include "wal.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <quon/env/error.hpp>
#include <system_error>
#include <utility>

#include "errors.hpp"
#include "quon/search_engine/files.hpp"

namespace quon::search_engine::detail {

namespace fs = std::filesystem;

namespace {

// The framing of docs/storage-format.md ("The log"). On disk: never change.
constexpr unsigned char magic[4] = {'Q', 'W', 'A', 'L'};
constexpr unsigned char segment_magic[4] = {'Q', 'W', 'S', 'G'};
constexpr std::size_t id_bytes = 16;
constexpr std::size_t header_bytes = 28;  // up to the payload
constexpr std::size_t name_digits = 20;   // of a segment's file name
constexpr char zeros[65536] = {};
// From about this size, writing an append's worth of zeros ahead costs more than the size change
// its sync saves (~0.1 ms here), so such appends grow the file and leave zeroing to small ones.
constexpr std::size_t big_append = 256 << 10;
constexpr std::size_t kept_buffer = 16 << 20;

std::uint32_t crc(std::uint32_t c, const void* p, std::size_t n) {
  return static_cast<std::uint32_t>(::crc32_z(c, static_cast<const Bytef*>(p), n));
}

void put32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void put64(char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
std::uint32_t get32(const unsigned char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t get64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct Record {
  std::uint64_t seq;
  std::uint32_t index;
  std::uint8_t kind;
  std::string_view payload;
  std::size_t size;  // whole record
  [[nodiscard]] std::uint64_t append_first() const { return seq - index; }
};

// The intact record at `p`, if there is one in the `avail` bytes. The length is believed only after
// the header's own checksum, and never past `avail`.
// The payload length the header at `p` (header_bytes long) gives, if the header is intact.
std::optional<std::uint32_t> header_length(const unsigned char* p) {
  if (std::memcmp(p, magic, 4) != 0 || p[21] != 0 || p[22] != 0 || p[23] != 0) return std::nullopt;
  if (get32(p + 24) != crc(0, p, 24)) return std::nullopt;
  return get32(p + 4);
}

std::optional<Record> parse(const unsigned char* p, std::size_t avail) {
  if (avail < Wal::overhead) return std::nullopt;
  const auto len = header_length(p);
  if (!len || *len > avail - Wal::overhead) return std::nullopt;
  const std::uint32_t whole = crc(0, p, header_bytes + *len);
  if (get32(p + header_bytes + *len) != whole) return std::nullopt;
  Record r{get64(p + 8), get32(p + 16), p[20],
           std::string_view(reinterpret_cast<const char*>(p + header_bytes), *len), Wal::overhead + *len};
  if (r.index >= r.seq) return std::nullopt;
  return r;
}

// Reads `n` bytes at `offset` into `out`; false at the end of the file. The file may be growing or
// being cut back by the thread that appends, so it is read, never mapped (a mapping past a cut faults).
bool read_at(int fd, std::uint64_t offset, std::size_t n, unsigned char* out, int& err) {
  while (n > 0) {
    const ssize_t k = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) err = errno;
    if (k <= 0) return false;
    out += k;
    n -= static_cast<std::size_t>(k);
    offset += static_cast<std::uint64_t>(k);
  }
  return true;
}

EngineError io_error(std::string_view what, const fs::path& p, int err) {
  return EngineError{Errc::io, std::string(what) + " " + p.string() + ": " + env::os_error(err)};
}

EngineError damaged(const fs::path& p, std::uint64_t offset, std::string_view why) {
  return storage("write-ahead log " + p.string() + " is damaged at byte " + std::to_string(offset) + " (" +
                 std::string(why) + "); the file is kept");
}

// A segment's first seq from its file name, if the name is one of ours.
std::optional<std::uint64_t> segment_first(const std::string& name) {
  if (name.size() != name_digits + 4 || name.compare(name_digits, 4, ".wal") != 0) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name_digits, v);
  if (ec != std::errc() || end != name.data() + name_digits) return std::nullopt;
  return v;
}

// The first seqs of the segments in `dir`, oldest first.
Result<std::vector<std::uint64_t>> segment_firsts(const fs::path& dir) {
  std::vector<std::uint64_t> firsts;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto first = segment_first(it->path().filename().string())) firsts.push_back(*first);
  }
  if (ec) return io_error("cannot list", dir, ec.value());
  std::sort(firsts.begin(), firsts.end());
  return firsts;
}

fs::path segment_file(const fs::path& dir, std::uint64_t first) {
  char name[name_digits + 5];
  std::snprintf(name, sizeof name, "%020llu.wal", static_cast<unsigned long long>(first));
  return dir / name;
}

// A read-only view of a whole file.
class Mapping {
 public:
  Mapping() = default;
  ~Mapping() { reset(); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  void reset() {
    if (size_ > 0) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

  [[nodiscard]] bool map(int fd, std::size_t size) {
    if (size == 0) return true;
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return false;
    ::madvise(p, size, MADV_SEQUENTIAL);
    data_ = p;
    size_ = size;
    return true;
  }
  [[nodiscard]] const unsigned char* data() const { return static_cast<const unsigned char*>(data_); }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// A segment's header for database `id` (id_bytes long).
std::string segment_header(std::string_view id) {
  std::string h(32, '\0');
  std::memcpy(h.data(), segment_magic, 4);
  put32(h.data() + 4, 32);
  std::memcpy(h.data() + 8, id.data(), std::min(id.size(), id_bytes));
  put32(h.data() + 24, crc(0, h.data(), 24));
  return h;
}

// Where the records of the segment starting with the `n` bytes at `p` begin, and the id its header
// names (empty for a segment without one); nullopt for a damaged header.
std::optional<std::pair<std::size_t, std::string>> segment_start(const unsigned char* p, std::size_t n) {
  if (n < 4 || std::memcmp(p, segment_magic, 4) != 0) return std::pair<std::size_t, std::string>{0, ""};
  if (n < 32 || get32(p + 4) != 32 || get32(p + 24) != crc(0, p, 24)) return std::nullopt;
  return std::pair<std::size_t, std::string>{32, std::string(reinterpret_cast<const char*>(p + 8), id_bytes)};
}

bool all_zero(const unsigned char* p, std::size_t n) {
  while (n > 0) {
    const std::size_t k = std::min(n, sizeof zeros);
    if (std::memcmp(p, zeros, k) != 0) return false;
    p += k;
    n -= k;
  }
  return true;
}

}  // namespace

Wal::~Wal() = default;

fs::path Wal::segment_path(std::uint64_t first) const {
  return segment_file(dir_, first);
}

Result<std::unique_ptr<Wal>> Wal::open(const fs::path& dir, std::uint64_t after, const Replay& replay,
                                       Options options) {
  if (auto made = make_private_dirs(dir, "write-ahead log directory"); !made) return made.error();
  std::unique_ptr<Wal> wal(new Wal(dir, options));

  auto listed = segment_firsts(dir);
  if (!listed) return listed.error();
  const std::vector<std::uint64_t>& firsts = *listed;

  // The seq after the last record of the segment before, when that segment was read (else 0).
  std::uint64_t next_seq = 0;
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    const std::uint64_t first = firsts[i];
    const fs::path path = wal->segment_path(first);
    const bool last = i + 1 == firsts.size();
    if (first == 0) return damaged(path, 0, "seqs start at 1");
    if (!last && firsts[i + 1] - 1 <= after) {
      // Every record in it is already in the index: not even read.
      struct stat st {};
      wal->segments_.push_back(
          {first, ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0});
      next_seq = 0;
      continue;
    }
    // A gap is allowed only where the index already holds the missing seqs (or they were lost
    // with the end of the log before, and the index went on past them).
    if (next_seq != 0 && first != next_seq &&
        (first < next_seq || first - 1 > std::max(after, options.holds)))
      return damaged(path, 0,
                     "its first seq is " + std::to_string(first) + " where " + std::to_string(next_seq) +
                         " follows the previous segment");

    env::Fd fd(::open(path.c_str(), (last ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (fd.get() < 0) return io_error("cannot open", path, errno);
    if (::fstat(fd.get(), &st) != 0) return io_error("cannot read", path, errno);
    const auto size = static_cast<std::size_t>(st.st_size);
    Mapping map;
    if (!map.map(fd.get(), size)) return io_error("cannot read", path, errno);
    const unsigned char* data = map.data();

    const auto start = segment_start(data, size);
    if (!start) return damaged(path, 0, "a bad segment header");
    if (!start->second.empty() && !options.database_id.empty() && start->second != options.database_id)
      return damaged(path, 0,
                     "it belongs to another database: its header names " + start->second + ", this one is " +
                         options.database_id);
    std::size_t pos = start->first;
    std::uint64_t expected = first;
    std::optional<std::uint64_t> last_append;  // first seq of the append of the last intact record
    for (;;) {
      auto r = parse(data + pos, size - pos);
      if (!r) break;
      if (r->seq != expected)
        return damaged(
            path, pos,
            "record " + std::to_string(r->seq) + " where " + std::to_string(expected) + " was expected");
      if (r->seq > after) {
        if (auto done = replay(r->seq, r->kind, r->payload); !done) return done.error();
      }
      last_append = r->append_first();
      pos += r->size;
      ++expected;
    }

    std::uint64_t kept = size;
    // A small append writes into space zero-filled ahead of it, so a crash leaves zeros up to
    // the file's end; a segment that ends inside a record lost more than its last append, unless
    // that append grew the file (a large one, or one past the zeroed space).
    if (last && pos < size && options.warn && options.zero_ahead > 0 && size > options.zero_ahead &&
        size < options.segment_bytes && !all_zero(data + size - 1, 1)) {
      const auto len = size - pos >= header_bytes ? header_length(data + pos) : std::nullopt;
      if (!len || pos + overhead + *len > size)
        options.warn("write-ahead log " + path.string() + " ends inside a record at byte " +
                     std::to_string(pos) + ": the file was cut short; " + std::to_string(size - pos) +
                     " bytes after the last intact record (" + std::to_string(expected - 1) +
                     ") are dropped, and the records that followed them are lost");
    }
    if (pos < size && !all_zero(data + pos, size - pos)) {
      if (!last) return damaged(path, pos, "a bad record in a segment that later ones follow");
      // Pages of the last append may reach the disk in any order: intact records after the bad one
      // are a torn tail only if they are that same append's.
      const std::uint64_t lo = last_append.value_or(expected);
      for (std::size_t q = pos + 1; q + overhead <= size;) {
        const void* hit = ::memmem(data + q, size - q, magic, sizeof magic);
        if (hit == nullptr) break;
        q = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
        auto r = parse(data + q, size - q);
        if (!r) {
          ++q;
          continue;
        }
        if (r->append_first() < lo || r->append_first() > expected || r->seq < expected)
          return damaged(path, pos, "a bad record with intact records after it");
        q += r->size;
      }
      kept = pos;
    }
    map.reset();
    if (kept < size) {
      if (::ftruncate(fd.get(), static_cast<off_t>(kept)) != 0) return io_error("cannot cut", path, errno);
      if (::fsync(fd.get()) != 0) return io_error("cannot sync", path, errno);
    }
    wal->segments_.push_back({first, kept});
    next_seq = expected;
    if (last) {
      wal->fd_ = std::move(fd);
      wal->end_ = pos;
      wal->start_ = start->first;
      wal->last_seq_ = expected - 1;
    }
  }

  const std::uint64_t past = std::max(after, options.holds);
  if (options.warn && !wal->segments_.empty() && wal->last_seq_ < options.holds)
    options.warn(
        "write-ahead log " + dir.string() + " ends at record " + std::to_string(wal->last_seq_) + " of " +
        (wal->segments_.empty() ? std::string("no segment")
                                : wal->segment_path(wal->segments_.back().first).string()) +
        " (byte " + std::to_string(wal->end_) + ") while the index holds records up to " +
        std::to_string(options.holds) + ": the records between are lost to the shards that lacked them");
  if (wal->segments_.empty() || wal->last_seq_ < past) {
    if (auto started = wal->start_segment(past + 1); !started) return started.error();
    wal->last_seq_ = past;
  }
  return wal;
}

Result<void> Wal::read(const fs::path& dir, std::uint64_t after, std::uint64_t upto, const Replay& replay) {
  auto listed = segment_firsts(dir);
  if (!listed) return listed.error();
  const std::vector<std::uint64_t>& firsts = *listed;
  std::vector<unsigned char> buf;
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    if (firsts[i] > upto) break;
    if (i + 1 < firsts.size() && firsts[i + 1] - 1 <= after) continue;
    const fs::path path = segment_file(dir, firsts[i]);
    env::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (fd.get() < 0) return io_error("cannot open", path, errno);
    if (::fstat(fd.get(), &st) != 0) return io_error("cannot read", path, errno);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    int err = 0;
    unsigned char head[32];
    std::uint64_t from = 0;
    if (read_at(fd.get(), 0, sizeof head, head, err)) {
      const auto start = segment_start(head, sizeof head);
      if (!start) return damaged(path, 0, "a bad segment header");
      from = start->first;
    }
    // Stops after `upto`: what follows may be an append in progress.
    for (std::uint64_t pos = from, seq = firsts[i]; seq <= upto; ++seq) {
      buf.resize(header_bytes);
      if (!read_at(fd.get(), pos, header_bytes, buf.data(), err)) break;
      const auto len = header_length(buf.data());
      if (!len || *len > size - std::min(size, pos + overhead)) break;
      buf.resize(overhead + *len);
      if (!read_at(fd.get(), pos + header_bytes, *len + 4, buf.data() + header_bytes, err)) break;
      auto r = parse(buf.data(), buf.size());
      if (!r) break;
      if (r->seq != seq)
        return damaged(
            path, pos,
            "record " + std::to_string(r->seq) + " where " + std::to_string(seq) + " was expected");
      if (seq > after) {
        if (auto done = replay(seq, r->kind, r->payload); !done) return done.error();
      }
      pos += r->size;
    }
    if (err != 0) return io_error("cannot read", path, err);
  }
  return {};
}

Result<void> Wal::start_segment(std::uint64_t first) {
  const fs::path path = segment_path(first);
  env::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return io_error("cannot create", path, errno);
  std::uint64_t start = 0;
  if (!options_.database_id.empty()) {
    // Whole on disk before the name: a crash leaves an empty segment or one with its header.
    const std::string h = segment_header(options_.database_id);
    if (::pwrite(fd.get(), h.data(), h.size(), 0) != static_cast<ssize_t>(h.size()) ||
        ::fdatasync(fd.get()) != 0) {
      const int err = errno;
      ::unlink(path.c_str());
      return io_error("cannot write", path, err);
    }
    start = h.size();
  }
  // Its name must be durable before any record in it is acknowledged.
  if (auto synced = fsync_dir(dir_); !synced) {
    ::unlink(path.c_str());
    return synced.error();
  }
  if (fd_.valid()) {
    // Unused pre-zeroed space of the full segment; losing this cut in a crash only leaves zeros.
    auto& full = segments_.back();
    if (full.size > end_ && ::ftruncate(fd_.get(), static_cast<off_t>(end_)) == 0) full.size = end_;
  }
  segments_.push_back({first, start});
  fd_ = std::move(fd);
  end_ = start;
  start_ = start;
  return {};
}

Result<void> Wal::write_at(std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("cannot write", segment_path(segments_.back().first), errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> Wal::zero_range(std::uint64_t from, std::uint64_t to) {
  while (from < to) {
    const std::uint64_t n = std::min<std::uint64_t>(to - from, sizeof zeros);
    if (auto w = write_at(from, std::string_view(zeros, n)); !w) return w;
    from += n;
  }
  return {};
}

// Puts the last segment back as it was before the append that failed: its old size, and zeros
// where that append's bytes may have landed.
Result<void> Wal::undo() {
  const auto& seg = segments_.back();
  const fs::path path = segment_path(seg.first);
  if (dirty_end_ > seg.size && ::ftruncate(fd_.get(), static_cast<off_t>(seg.size)) != 0)
    return io_error("cannot cut", path, errno);
  if (auto z = zero_range(end_, std::min(dirty_end_, seg.size)); !z) return z;
  if (::fdatasync(fd_.get()) != 0) return io_error("cannot sync", path, errno);
  dirty_end_ = 0;
  return {};
}

Result<std::uint64_t> Wal::append(std::span<const Entry> entries) {
  if (entries.empty()) return last_seq_;
  for (const auto& e : entries) {
    if (e.payload.size() > std::numeric_limits<std::uint32_t>::max())
      return invalid("a write-ahead log record holds at most 4 GiB");
  }
  if (dirty_end_ > 0) {
    if (auto cleaned = undo(); !cleaned) return cleaned.error();
  }
  if (end_ > start_ && end_ >= options_.segment_bytes) {
    if (auto started = start_segment(last_seq_ + 1); !started) return started.error();
  }

  buffer_.clear();
  std::uint64_t seq = last_seq_;
  std::uint32_t index = 0;
  for (const auto& e : entries) {
    const std::size_t at = buffer_.size();
    buffer_.resize(at + header_bytes);
    char* h = buffer_.data() + at;
    std::memcpy(h, magic, 4);
    put32(h + 4, static_cast<std::uint32_t>(e.payload.size()));
    put64(h + 8, ++seq);
    put32(h + 16, index++);
    h[20] = static_cast<char>(e.kind);
    h[21] = h[22] = h[23] = 0;
    const std::uint32_t hcrc = crc(0, h, 24);
    put32(h + 24, hcrc);
    buffer_.append(e.payload);
    char tail[4];
    put32(tail, crc(hcrc, buffer_.data() + at + 24, header_bytes - 24 + e.payload.size()));
    buffer_.append(tail, 4);
  }

  auto& seg = segments_.back();
  const std::uint64_t new_end = end_ + buffer_.size();
  std::uint64_t new_size = std::max(seg.size, new_end);
  auto fail = [&](EngineError e) -> Result<std::uint64_t> {
    dirty_end_ = std::max(new_end, new_size);
    // If this fails too, the next append tries it again before writing.
    static_cast<void>(undo());
    return e;
  };
  if (auto w = write_at(end_, buffer_); !w) return fail(w.error());
  if (options_.zero_ahead > 0 && new_end > seg.size && new_end < options_.segment_bytes &&
      buffer_.size() < big_append) {
    // The file grew: zero the next stretch now, so the appends after this one only overwrite.
    // Best effort: without it they grow the file and are merely slower.
    const std::uint64_t to = std::min(new_end + options_.zero_ahead, options_.segment_bytes);
    if (zero_range(new_end, to)) {
      new_size = to;
    } else {
      struct stat st {};
      if (::fstat(fd_.get(), &st) == 0)
        new_size = std::max(new_end, static_cast<std::uint64_t>(st.st_size));
      else
        new_size = to;
    }
  }
  if (::fdatasync(fd_.get()) != 0) return fail(io_error("cannot sync", segment_path(seg.first), errno));
  end_ = new_end;
  seg.size = new_size;
  last_seq_ = seq;
  // One huge batch must not pin its size in memory for the database's life.
  if (buffer_.capacity() > kept_buffer) std::string().swap(buffer_);
  return last_seq_;
}

Result<void> Wal::release(std::uint64_t upto) {
  // All of it is in the index: a fresh segment lets the written one go too (it may be 64 MiB).
  if (upto >= last_seq_ && end_ > start_) {
    if (auto started = start_segment(last_seq_ + 1); !started) return started;
  }
  // Not followed by a directory sync: an unlink lost in a crash brings back a segment that open skips.
  std::size_t n = 0;
  while (n + 1 < segments_.size() && segments_[n + 1].first - 1 <= upto) {
    const fs::path path = segment_path(segments_[n].first);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int err = errno;
      segments_.erase(segments_.begin(), segments_.begin() + static_cast<std::ptrdiff_t>(n));
      return io_error("cannot remove", path, err);
    }
    ++n;
  }
  segments_.erase(segments_.begin(), segments_.begin() + static_cast<std::ptrdiff_t>(n));
  return {};
}

std::uint64_t Wal::bytes() const {
  std::uint64_t total = 0;
  for (const auto& s : segments_) total += s.size;
  return total;
}

std::vector<std::uint64_t> Wal::segments() const {
  std::vector<std::uint64_t> out;
  out.reserve(segments_.size());
  for (const auto& s : segments_) out.push_back(s.first);
  return out;
}

}  // namespace quon::search_engine::detail
