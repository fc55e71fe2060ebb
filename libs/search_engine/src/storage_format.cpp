/*
 * Turns batches of writes, cancel records and the database layout into stored bytes or JSON text
 * and back, and maps a document id to a shard and a shard to its directory name. The functions
 * keep no state between calls, so each encoder and its decoder must agree on field order and
 * widths and change together. Binary integers go through the small put and get helpers, while the
 * layout passes through the JSON library.
 */
#include "storage_format.hpp"

#include <quon/json/json.hpp>
#include <quon/search_engine/limits.hpp>
#include <system_error>

#include "quon/search_engine/files.hpp"

namespace quon::search_engine::detail::format {

namespace fs = std::filesystem;

namespace {

// Low byte first whatever the host's byte order: 258 is written as 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
}

// Starts at the highest byte and shifts down to the first, so 02 01 gives 1, then 1 * 256 + 2 =
// 258. The length is not checked here: callers must ensure `in` holds `bytes` bytes.
std::uint64_t get_le(std::string_view in, std::size_t bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = bytes; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

bool get_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = static_cast<std::uint32_t>(get_le(in, 4));
  in.remove_prefix(4);
  return true;
}

// `out` is a view into the input, not a copy. On failure the length may already have been
// consumed, so the caller must give up on the payload.
bool get_bytes(std::string_view& in, std::string_view& out) {
  std::uint32_t n = 0;
  if (!get_u32(in, n) || in.size() < n) return false;
  out = in.substr(0, n);
  in.remove_prefix(n);
  return true;
}

}  // namespace

std::string encode_write(const std::vector<PreparedDoc>& docs) {
  std::size_t size = 4;
  // 9 is the operation byte plus two 4-byte lengths. A removal writes no source, so this may
  // reserve more than is used.
  for (const PreparedDoc& p : docs) size += 9 + p.id.size() + p.source.size();
  std::string out;
  out.reserve(size);
  put_u32(out, static_cast<std::uint32_t>(docs.size()));
  for (const PreparedDoc& p : docs) {
    // Removal is tested first, so it wins over a generated id.
    const Op op = p.remove ? Op::remove : p.generated_id ? Op::add_generated : Op::upsert;
    out += static_cast<char>(op);
    put_u32(out, static_cast<std::uint32_t>(p.id.size()));
    out += p.id;
    if (!p.remove) {
      put_u32(out, static_cast<std::uint32_t>(p.source.size()));
      out += p.source;
    }
  }
  return out;
}

// Returns nothing on success and the reason on failure, when `out` may hold the operations read so
// far. The ids and sources point into the payload's buffer, which must outlive them.
std::optional<std::string> decode_write(std::string_view payload, std::vector<LogOp>& out) {
  std::uint32_t count = 0;
  if (!get_u32(payload, count)) return "no count";
  out.clear();
  // The smallest operation is 5 bytes, a code and an empty id's length, so a damaged count cannot
  // reserve more entries than the payload could hold.
  out.reserve(std::min<std::size_t>(count, payload.size() / 5));
  for (std::uint32_t i = 0; i < count; ++i) {
    if (payload.empty()) return "truncated";
    LogOp op;
    const auto code = static_cast<std::uint8_t>(payload.front());
    // Checked before the cast. An operation numbered above Op::remove would be refused here.
    if (code > static_cast<std::uint8_t>(Op::remove)) return "unknown operation " + std::to_string(code);
    op.op = static_cast<Op>(code);
    payload.remove_prefix(1);
    if (!get_bytes(payload, op.id)) return "truncated id";
    if (op.op != Op::remove && !get_bytes(payload, op.source)) return "truncated document";
    out.push_back(op);
  }
  return std::nullopt;
}

std::string encode_cancel(std::uint64_t seq, std::uint32_t shard) {
  std::string out;
  out.reserve(kCancelSize);
  put_u64(out, seq);
  put_u32(out, shard);
  return out;
}

std::optional<std::pair<std::uint64_t, std::uint32_t>> decode_cancel(std::string_view payload) {
  // get_le does not check bounds, so the exact size is required before the fixed offsets are read.
  if (payload.size() != kCancelSize) return std::nullopt;
  return std::pair{get_le(payload, 8), static_cast<std::uint32_t>(get_le(payload.substr(8), 4))};
}

std::size_t shard_of_id(std::string_view id, std::size_t shards) {
  if (shards <= 1) return 0;
  // One digit short of FNV's published offset basis; every sharded database was made with it.
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : id) {
    // The cast keeps bytes above 0x7F from being sign-extended, which would send such ids to
    // different shards depending on the platform's char.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return static_cast<std::size_t>(h % shards);
}

std::string shard_dir_name(int shards, int index) {
  // A lone shard has no number: one shard gives "xapian", while index 2 of 3 gives "xapian-2".
  return shards == 1 ? std::string("xapian") : "xapian-" + std::to_string(index);
}

std::string layout_text(const Layout& layout) {
  json::Value v = json::Value::object();
  v["format"] = layout.format;
  v["shards"] = layout.shards;
  v["id"] = layout.id;
  return v.dump() + "\n";
}

Result<Layout> parse_layout(std::string_view text, const std::string& file) {
  auto value = json::parse(text);
  if (!value || !value->is_object() || !value->contains("shards") || !(*value)["shards"].is_number_integer())
    return EngineError{Errc::io, file + ": not a layout {\"shards\": N}"};
  Layout out;
  out.format = 1;  // written before layouts named their format
  if (value->contains("format")) {
    const auto& f = (*value)["format"];
    if (!f.is_number_integer() || f.get<std::int64_t>() < 1)
      return EngineError{Errc::io, file + ": \"format\" must be a positive integer"};
    // Compared as 64 bits before narrowing to int, so a huge number cannot wrap into an accepted
    // format.
    if (f.get<std::int64_t>() > kVersion)
      return EngineError{Errc::io, file + ": the database has storage format " +
                                       std::to_string(f.get<std::int64_t>()) + ", this build reads format " +
                                       std::to_string(kVersion) + " and older; the files are kept"};
    out.format = static_cast<int>(f.get<std::int64_t>());
  }
  const auto n = (*value)["shards"].get<std::int64_t>();
  if (n < 1 || n > kMaxShards) return EngineError{Errc::io, file + ": shards must be 1-8"};
  out.shards = static_cast<int>(n);
  // The id is optional: without one it stays empty, but one that is present must have the full
  // length.
  if (value->contains("id")) {
    const auto& id = (*value)["id"];
    if (!id.is_string() || id.get<std::string>().size() != 16)
      return EngineError{Errc::io, file + ": \"id\" must be 16 characters"};
    out.id = id.get<std::string>();
  }
  return out;
}

Result<Layout> read_layout(const fs::path& dir) {
  const fs::path file = dir / kLayoutFile;
  std::error_code ec;
  // A directory without a layout file reads as format 1 with one shard and no id.
  if (!fs::exists(file, ec)) return Layout{1, 1, {}};
  auto text = read_file(file);
  if (!text) return text.error();
  return parse_layout(*text, file.string());
}

Result<void> write_layout(const fs::path& dir, const Layout& layout) {
  return write_file_durably(dir / kLayoutFile, layout_text(layout));
}

}  // namespace quon::search_engine::detail::format
