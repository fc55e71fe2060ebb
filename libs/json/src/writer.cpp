// Compact and pretty writing straight into one string. The layout, the number forms and the
// error descriptions are the ones the program has always printed.
#include <charconv>
#include <cmath>
#include <exception>
#include <string>

#include "quon/json/json.hpp"
#include "scan.hpp"

namespace quon::json {

namespace {

std::string hex_byte(unsigned char b) {
  static constexpr char hex[] = "0123456789ABCDEF";
  return {hex[b >> 4], hex[b & 15]};
}

// Appends to a string owned by the caller. A method that returns false has set `error_` and may
// leave partial output, which `write` and `write_string` cut off again. `level` is the nesting
// depth of the value being written and matters only for the pretty form.
class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  bool value(const Value& v, std::size_t level) {
    switch (v.type()) {
      case Value::value_t::null:
        out_ += "null";
        return true;
      case Value::value_t::boolean:
        out_ += v.get_ref<const bool&>() ? "true" : "false";
        return true;
      case Value::value_t::number_integer:
        return integer(v.get_ref<const Value::number_integer_t&>());
      case Value::value_t::number_unsigned:
        return integer(v.get_ref<const Value::number_unsigned_t&>());
      case Value::value_t::number_float:
        return floating(v.get_ref<const Value::number_float_t&>());
      case Value::value_t::string:
        return string(v.get_ref<const std::string&>());
      case Value::value_t::array:
        return array(v.get_ref<const Value::array_t&>(), level);
      case Value::value_t::object:
        return object(v.get_ref<const Value::object_t&>(), level);
      default:
        return other(v);
    }
  }

  // Copies in runs: `run` marks the first byte not yet written, and only bytes that need an escape
  // interrupt it. Valid multi-byte sequences are stepped over and go out unchanged with the run
  // around them.
  bool string(std::string_view s) {
    const char* p = s.data();
    const char* end = p + s.size();
    const char* run = p;
    out_ += '"';
    while (true) {
      p = detail::find_special(p, end);
      if (p == end) break;
      const auto c = static_cast<unsigned char>(*p);
      if (c >= 0x80) {
        std::size_t bad = 0;
        std::size_t n = detail::utf8_sequence(p, end, bad);
        // Adding `bad` turns the start of the sequence into the index of the offending byte within
        // `s`.
        if (n == 0) return utf8_fault(s, static_cast<std::size_t>(p - s.data()) + bad);
        p += n;
        continue;
      }
      out_.append(run, static_cast<std::size_t>(p - run));
      escape(c);
      run = ++p;
    }
    out_.append(run, static_cast<std::size_t>(end - run));
    out_ += '"';
    return true;
  }

  const std::string& error() const { return error_; }

  // The length `value` will write, so the output is allocated once: growing a string of a
  // megabyte by doubling touches three times its size in fresh pages. Invalid UTF-8 is counted
  // as it stands; writing it fails anyway.
  std::size_t measure(const Value& v, std::size_t level) const {
    switch (v.type()) {
      case Value::value_t::null:
        return 4;
      case Value::value_t::boolean:
        return v.get_ref<const bool&>() ? 4 : 5;
      case Value::value_t::number_integer:
      case Value::value_t::number_unsigned:
      case Value::value_t::number_float: {
        std::string scratch;
        // Numbers are written to a scratch string by the same code that writes them later, so the
        // two lengths cannot differ.
        Writer w(scratch, false);
        w.value(v, 0);
        return scratch.size();
      }
      case Value::value_t::string:
        return measure_string(v.get_ref<const std::string&>());
      case Value::value_t::array: {
        const auto& a = v.get_ref<const Value::array_t&>();
        std::size_t n = 2;
        if (a.empty()) return n;
        n += a.size() - 1;
        // Each element costs a line feed and its indentation, and the closing bracket costs
        // another pair at the outer level. For [1,2] at level 0: 2 brackets, 1 comma, 2 * 3 for
        // the element lines, 1 line feed and 2 digits make 12 bytes.
        if (pretty_) n += a.size() * (1 + 2 * (level + 1)) + 1 + 2 * level;
        for (const Value& e : a) n += measure(e, level + 1);
        return n;
      }
      case Value::value_t::object: {
        const auto& o = v.get_ref<const Value::object_t&>();
        std::size_t n = 2;
        if (o.empty()) return n;
        n += o.size() - 1;
        if (pretty_) n += o.size() * (1 + 2 * (level + 1)) + 1 + 2 * level;
        for (const auto& [name, member] : o) {
          n += measure_string(name) + (pretty_ ? 2 : 1) + measure(member, level + 1);
        }
        return n;
      }
      default:
        // The result is only used to reserve space, so counting nothing here just means the string
        // grows while writing.
        return 0;
    }
  }

 private:
  template <class I>
  bool integer(I i) {
    // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
    // out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr);
    return true;
  }

  bool floating(double d) {
    // JSON has no spelling for NaN or infinity. The reader never stores them, but a value built in
    // code can.
    if (!std::isfinite(d)) {
      out_ += "null";
      return true;
    }
    char buf[64];
    char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
    out_.append(buf, end);
    return true;
  }

  static std::size_t measure_string(std::string_view s) {
    std::size_t n = s.size() + 2;
    const char* end = s.data() + s.size();
    for (const char* p = detail::find_special(s.data(), end); p != end;
         p = detail::find_special(p + 1, end)) {
      switch (static_cast<unsigned char>(*p)) {
        case '"':
        case '\\':
        case '\b':
        case '\t':
        case '\n':
        case '\f':
        case '\r':
          n += 1;
          break;
        default:
          if (static_cast<unsigned char>(*p) < 0x20) n += 5;
      }
    }
    return n;
  }

  void escape(unsigned char c) {
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\t':
        out_ += "\\t";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\r':
        out_ += "\\r";
        break;
      default: {
        static constexpr char hex[] = "0123456789abcdef";
        const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out_.append(u, sizeof u);
      }
    }
  }

  bool utf8_fault(std::string_view s, std::size_t index) {
    // An index at the end means the string stopped in the middle of a sequence. `s` cannot be
    // empty here, since a byte >= 0x80 led to the call.
    if (index >= s.size()) {
      error_ = "incomplete UTF-8 string; last byte: 0x" + hex_byte(static_cast<unsigned char>(s.back()));
    } else {
      error_ = "invalid UTF-8 byte at index " + std::to_string(index) + ": 0x" +
               hex_byte(static_cast<unsigned char>(s[index]));
    }
    return false;
  }

  void newline(std::size_t level) {
    out_ += '\n';
    out_.append(level * 2, ' ');
  }

  bool array(const Value::array_t& a, std::size_t level) {
    if (a.empty()) {
      out_ += "[]";
      return true;
    }
    out_ += '[';
    bool first = true;
    for (const Value& e : a) {
      if (!first) out_ += ',';
      first = false;
      if (pretty_) newline(level + 1);
      if (!value(e, level + 1)) return false;
    }
    // The closing bracket lines up with the line that opened the array, one level less than its
    // elements.
    if (pretty_) newline(level);
    out_ += ']';
    return true;
  }

  bool object(const Value::object_t& o, std::size_t level) {
    if (o.empty()) {
      out_ += "{}";
      return true;
    }
    out_ += '{';
    bool first = true;
    for (const auto& [name, member] : o) {
      if (!first) out_ += ',';
      first = false;
      if (pretty_) newline(level + 1);
      if (!string(name)) return false;
      if (pretty_) {
        out_ += ": ";
      } else {
        out_ += ':';
      }
      if (!value(member, level + 1)) return false;
    }
    if (pretty_) newline(level);
    out_ += '}';
    return true;
  }

  // Binary and discarded values never come from the reader; the library writes them.
  bool other(const Value& v) {
    try {
      // The library reports failure by throwing; catching it here keeps to the same false and
      // `error_` convention as the other cases. The output is compact in the pretty form too.
      out_ += v.dump(-1, ' ', false, Value::error_handler_t::strict);
    } catch (const std::exception& e) {
      error_ = e.what();
      return false;
    }
    return true;
  }

  std::string& out_;
  bool pretty_;
  std::string error_;
};

// On failure `out` is left as it was.
Result<void> write(std::string& out, const Value& v, bool pretty) {
  const std::size_t size = out.size();
  Writer w(out, pretty);
  // Only containers are measured, starting at the same level 0 as the write below; a lone scalar
  // is appended without a prior pass.
  if (v.is_structured()) out.reserve(size + w.measure(v, 0));
  if (w.value(v, 0)) return {};
  // Drops what was written before the fault and keeps the text the caller already had; the
  // reserved capacity may remain.
  out.resize(size);
  return Error::with(w.error());
}

}  // namespace

Result<void> write_compact(std::string& out, const Value& v) {
  return write(out, v, false);
}

Result<std::string> to_pretty(const Value& v) {
  std::string out;
  if (auto r = write(out, v, true); !r) return r.error();
  return out;
}

Result<std::string> to_compact(const Value& v) {
  std::string out;
  if (auto r = write(out, v, false); !r) return r.error();
  return out;
}

// Goes straight to the string writer without measuring, so it needs its own rollback to the
// starting size.
Result<void> write_string(std::string& out, std::string_view s) {
  const std::size_t size = out.size();
  Writer w(out, false);
  if (w.string(s)) return {};
  out.resize(size);
  return Error::with(w.error());
}

}  // namespace quon::json
