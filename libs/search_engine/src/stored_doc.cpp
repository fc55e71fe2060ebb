#include "stored_doc.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <quon/json/json.hpp>

namespace quon::search_engine::detail {
namespace {

// Deeper values are left to the DOM path.
constexpr int kMaxDepth = 64;

// Length of the well-formed UTF-8 sequence at p (Unicode table 3-7), or 0.
std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  auto cont = [&](std::size_t i, unsigned char lo, unsigned char hi) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xc2 && c <= 0xdf) return cont(1, 0x80, 0xbf) ? 2 : 0;
  if (c == 0xe0) return cont(1, 0xa0, 0xbf) && cont(2, 0x80, 0xbf) ? 3 : 0;
  if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef)
    return cont(1, 0x80, 0xbf) && cont(2, 0x80, 0xbf) ? 3 : 0;
  if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2, 0x80, 0xbf) ? 3 : 0;
  if (c == 0xf0) return cont(1, 0x90, 0xbf) && cont(2, 0x80, 0xbf) && cont(3, 0x80, 0xbf) ? 4 : 0;
  if (c >= 0xf1 && c <= 0xf3)
    return cont(1, 0x80, 0xbf) && cont(2, 0x80, 0xbf) && cont(3, 0x80, 0xbf) ? 4 : 0;
  if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2, 0x80, 0xbf) && cont(3, 0x80, 0xbf) ? 4 : 0;
  return 0;
}

// The escapes of the JSON writer (UTF-8 passed through, other control bytes as \u00xx).
bool append_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)); };
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = utf8_length(p, end);
      if (n == 0) return false;
      p += n;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xf];
    }
    run = ++p;
  }
  flush();
  out += '"';
  return true;
}

template <class T>
void append_integer(std::string& out, T v) {
  std::array<char, 24> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
}

class Reader {
 public:
  explicit Reader(std::string_view data)
      : p_(reinterpret_cast<const unsigned char*>(data.data())), end_(p_ + data.size()) {}

  [[nodiscard]] bool done() const { return p_ == end_; }

  // Writes one value; at depth 0 also reports the "id" member.
  bool value(std::string& out, int depth, std::optional<std::string>* id_json) {
    if (depth > kMaxDepth || p_ == end_) return false;
    const unsigned char t = *p_++;
    if (t <= 0x7f) {
      append_integer(out, static_cast<std::uint64_t>(t));
      return true;
    }
    if (t >= 0xe0) {
      append_integer(out, static_cast<std::int64_t>(static_cast<std::int8_t>(t)));
      return true;
    }
    if (t >= 0x80 && t <= 0x8f) return map(out, t & 0x0f, depth, id_json);
    if (t >= 0x90 && t <= 0x9f) return array(out, t & 0x0f, depth);
    if (t >= 0xa0 && t <= 0xbf) return string(out, t & 0x1f);
    std::uint64_t n = 0;
    switch (t) {
      case 0xc0:
        out += "null";
        return true;
      case 0xc2:
        out += "false";
        return true;
      case 0xc3:
        out += "true";
        return true;
      case 0xca: {
        if (!be(4, n)) return false;
        const auto bits = static_cast<std::uint32_t>(n);
        float f = 0;
        std::memcpy(&f, &bits, sizeof f);
        append_double(out, static_cast<double>(f));
        return true;
      }
      case 0xcb: {
        if (!be(8, n)) return false;
        double d = 0;
        std::memcpy(&d, &n, sizeof d);
        append_double(out, d);
        return true;
      }
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf:
        if (!be(std::size_t{1} << (t - 0xcc), n)) return false;
        append_integer(out, n);
        return true;
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3: {
        const std::size_t bytes = std::size_t{1} << (t - 0xd0);
        if (!be(bytes, n)) return false;
        // Sign-extend from the stored width.
        const int shift = static_cast<int>(64 - 8 * bytes);
        append_integer(out, static_cast<std::int64_t>(n << shift) >> shift);
        return true;
      }
      case 0xd9:
      case 0xda:
      case 0xdb:
        return be(std::size_t{1} << (t - 0xd9), n) && string(out, n);
      case 0xdc:
      case 0xdd:
        return be(std::size_t{2} << (t - 0xdc), n) && array(out, n, depth);
      case 0xde:
      case 0xdf:
        return be(std::size_t{2} << (t - 0xde), n) && map(out, n, depth, id_json);
      default:
        return false;  // binary, extension or a reserved byte
    }
  }

 private:
  bool be(std::size_t bytes, std::uint64_t& v) {
    if (static_cast<std::size_t>(end_ - p_) < bytes) return false;
    v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | *p_++;
    return true;
  }

  bool raw_string(std::uint64_t n, std::string_view& s) {
    if (static_cast<std::uint64_t>(end_ - p_) < n) return false;
    s = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
    p_ += n;
    return true;
  }

  bool string(std::string& out, std::uint64_t n) {
    std::string_view s;
    return raw_string(n, s) && append_string(out, s);
  }

  // A map key: only strings are keys.
  bool key(std::string_view& s) {
    if (p_ == end_) return false;
    const unsigned char t = *p_++;
    std::uint64_t n = 0;
    if (t >= 0xa0 && t <= 0xbf) {
      n = t & 0x1f;
    } else if (t >= 0xd9 && t <= 0xdb) {
      if (!be(std::size_t{1} << (t - 0xd9), n)) return false;
    } else {
      return false;
    }
    return raw_string(n, s);
  }

  bool array(std::string& out, std::uint64_t n, int depth) {
    out += '[';
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      if (!value(out, depth + 1, nullptr)) return false;
    }
    out += ']';
    return true;
  }

  // Objects are written in key order; a map whose keys are not strictly ascending (never written
  // by this engine) is left to the DOM path, which sorts and merges them.
  bool map(std::string& out, std::uint64_t n, int depth, std::optional<std::string>* id_json) {
    out += '{';
    std::string_view previous;
    for (std::uint64_t i = 0; i < n; ++i) {
      std::string_view k;
      if (!key(k)) return false;
      if (i > 0) {
        if (!(previous < k)) return false;
        out += ',';
      }
      previous = k;
      if (!append_string(out, k)) return false;
      out += ':';
      const std::size_t start = out.size();
      const bool is_string = p_ != end_ && ((*p_ >= 0xa0 && *p_ <= 0xbf) || (*p_ >= 0xd9 && *p_ <= 0xdb));
      if (!value(out, depth + 1, nullptr)) return false;
      if (id_json != nullptr && depth == 0 && is_string && k == "id") id_json->emplace(out, start);
    }
    out += '}';
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

void write_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

void write_map_header(std::string& out, std::size_t n) {
  if (n < 16) {
    out += static_cast<char>(0x80 | n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(0xde);
    write_be(out, n, 2);
  } else {
    out += static_cast<char>(0xdf);
    write_be(out, n, 4);
  }
}

void write_string(std::string& out, std::string_view s) {
  const std::size_t n = s.size();
  if (n < 32) {
    out += static_cast<char>(0xa0 | n);
  } else if (n <= 0xff) {
    out += static_cast<char>(0xd9);
    write_be(out, n, 1);
  } else if (n <= 0xffff) {
    out += static_cast<char>(0xda);
    write_be(out, n, 2);
  } else {
    out += static_cast<char>(0xdb);
    write_be(out, n, 4);
  }
  out.append(s);
}

}  // namespace

std::string encode_stored(std::span<const StoredMember> members, std::string_view id) {
  std::string data;
  write_map_header(data, members.size());
  for (const StoredMember& m : members) {
    write_string(data, m.key);
    if (m.value)
      json::Value::to_msgpack(*m.value, nlohmann::detail::output_adapter<char>(data));
    else
      write_string(data, id);
  }
  return data;
}

json::Value decode_stored(std::string_view data) {
  return json::Value::from_msgpack(data.begin(), data.end(), true, false);
}

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  std::array<char, 64> buf{};
  char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), d);
  out.append(buf.data(), static_cast<std::size_t>(end - buf.data()));
}

bool stored_to_json(std::string& out, std::string_view data, std::optional<std::string>* id_json) {
  Reader r(data);
  return r.value(out, 0, id_json) && r.done();
}

}  // namespace quon::search_engine::detail
