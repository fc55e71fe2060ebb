// One pass over the text that checks the grammar and UTF-8 and builds the generic value in place.
// Error positions count bytes the way the descriptions always have: up to and including the byte
// that showed the fault, one past the end when the text ran out.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "quon/json/json.hpp"
#include "scan.hpp"

namespace quon::json {

namespace {

using object_t = Value::object_t;
using array_t = Value::array_t;

// Indexed by the byte itself, so the entries must stay in code order. Only bytes below 0x20 may be
// looked up.
constexpr const char* control_names[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                           "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                           "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                           "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

std::string control_message(unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string code = "U+00";
  code += hex[c >> 4];
  code += hex[c & 15];
  std::string m = "invalid string: control character " + code + " (" + control_names[c] +
                  ") must be escaped to \\u00" + code.substr(4);
  const char* short_form = nullptr;
  switch (c) {
    case '\b':
      short_form = "\\b";
      break;
    case '\t':
      short_form = "\\t";
      break;
    case '\n':
      short_form = "\\n";
      break;
    case '\f':
      short_form = "\\f";
      break;
    case '\r':
      short_form = "\\r";
      break;
    default:
      break;
  }
  if (short_form) {
    m += " or ";
    m += short_form;
  }
  return m;
}

std::string at(std::string_view text, std::size_t pos) {
  // past_end() is one more than the size; the cut brings it back to the last real byte and keeps
  // the loop inside the text.
  if (pos > text.size()) pos = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      // A newline that is itself the faulty byte is already counted, so its fault is told as
      // column 0 of the following line.
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(pos - line_start);
}

// JSON pointer escaping: the slash separates segments and the tilde starts an escape, so a name
// holding either must be rewritten. The name a/b~ becomes /a~1b~0. repeated_member() undoes this.
void append_pointer_segment(std::string& out, std::string_view seg) {
  out += '/';
  for (char c : seg) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
}

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Gives -1 for a character that is no hex digit, which hex4() turns into a fault.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Expects a code point up to 0x10FFFF that is no surrogate, as escape() ensures. Example: 0xE9
// takes the two-byte branch, 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Recursive descent over the text with one cursor, p_. Methods return false as soon as a fault is
// recorded and callers pass that up untouched, so the first fault normally decides the message. An
// object serves for one run(); message() is meaningful only after run() returned false. The text
// and the document must outlive it.
class Reader {
 public:
  Reader(std::string_view text, Document& doc)
      : text_(text), begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), doc_(doc) {}

  bool run() {
    if (!bom()) return false;
    if (!value(doc_.value)) return false;
    skip_ws();
    // Anything but whitespace after the first value is a fault, even a second well-formed value.
    if (p_ != end_) return trailing();
    return true;
  }

  std::string message() const {
    switch (fail_) {
      case Fail::depth:
        return "recursion limit exceeded" + at(text_, pos_);
      case Fail::range:
        return "number out of range" + at(text_, pos_);
      case Fail::trailing:
        return "trailing characters" + at(text_, pos_);
      case Fail::bom:
        return "expected value" + at(text_, pos_);
      default:
        break;
    }
    if (fail_ == Fail::eof || fail_ == Fail::missing_quote || pos_ > text_.size()) {
      std::string_view what = "a value";
      if (fail_ == Fail::missing_quote) {
        what = "a string";
      } else if (depth_ > 0) {
        // Failing paths leave depth_ as it was, so the top frame is still the innermost container
        // that was open when the text ran out.
        what = frames_[depth_ - 1].value->is_object() ? "an object" : "a list";
      }
      return "EOF while parsing " + std::string(what) + at(text_, text_.size());
    }
    return what_ + at(text_, pos_);
  }

 private:
  enum class Fail { none, syntax, eof, missing_quote, trailing, depth, range, bom };

  // One open container. The pointers stay valid while the frame is in use: an array grows only
  // between its elements, when no frame points into it, and map nodes do not move when others are
  // inserted.
  struct Frame {
    Value* value;
    const std::string* key;  // member being read, objects only
  };

  std::size_t offset(const char* q) const { return static_cast<std::size_t>(q - begin_); }
  std::size_t past_end() const { return text_.size() + 1; }

  // Returns false in each case, so that callers can record the fault and leave in one statement.
  bool fail(Fail kind, std::size_t pos, std::string what = {}) {
    fail_ = kind;
    pos_ = pos;
    what_ = std::move(what);
    return false;
  }
  // A fault found at byte `q`, or at the end when `q` is the end.
  bool fail_at(const char* q, std::string what) {
    // The position counts the faulty byte itself, hence the + 1: a fault in the first byte is
    // column 1.
    return fail(Fail::syntax, q == end_ ? past_end() : offset(q) + 1, std::move(what));
  }

  // A complete byte-order mark is refused, not skipped. A broken one is blamed on the first byte
  // that departs from it: EF followed by 41 is a fault in column 2.
  bool bom() {
    if (p_ == end_ || static_cast<unsigned char>(*p_) != 0xEF) return true;
    if (text_.starts_with("\xEF\xBB\xBF")) return fail(Fail::bom, 1);
    const char* q = p_ + 1;
    if (q != end_ && static_cast<unsigned char>(*q) == 0xBB) ++q;
    return fail_at(q, "invalid BOM; must be 0xEF 0xBB 0xBF if given");
  }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Fills the slot in place, and callers pass one already stored in its parent. That is what lets
  // frames point at values and lets duplicate() count array elements.
  bool value(Value& out) {
    skip_ws();
    if (p_ == end_) return fail(Fail::eof, past_end());
    switch (*p_) {
      case '{':
        return object(out);
      case '[':
        return array(out);
      case '"': {
        // Setting the type first gives an empty string to append to; without it get_ptr would
        // return null for a slot of another type. It also discards the earlier value of a repeated
        // name.
        out = Value::value_t::string;
        return string(*out.get_ptr<std::string*>());
      }
      case 't':
        if (!literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = nullptr;
        return true;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return number(&out);
      default:
        return unexpected("'[', '{', or a literal");
    }
  }

  // Shared start of objects and arrays. After success the caller must lower depth_ once when it
  // consumes the closing bracket.
  bool open(Value& out, Value::value_t type) {
    // Tested before the frame is stored, so the index below stays under kMaxDepth. The 129th
    // nested bracket fails here, and the recursion is bounded by the same test.
    if (depth_ >= kMaxDepth) return fail(Fail::depth, offset(p_) + 1);
    ++p_;
    out = type;
    frames_[depth_++] = Frame{&out, nullptr};
    skip_ws();
    return true;
  }

  bool object(Value& out) {
    if (!open(out, Value::value_t::object)) return false;
    object_t& members = *out.get_ptr<object_t*>();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    while (true) {
      // The loop also returns here after a comma, so {"a":1,} is refused: the closing brace is not
      // a string.
      if (p_ == end_ || *p_ != '"') return unexpected("string literal");
      std::string key;
      if (!string(key)) return false;
      // The hinted try_emplace returns only an iterator, so an unchanged size is the sign that the
      // name was already there.
      const std::size_t before = members.size();
      // Members usually come sorted (every writer here sorts them): the end is the right hint.
      auto it = members.try_emplace(members.end(), std::move(key));
      if (members.size() == before) duplicate(it->first);
      frames_[depth_ - 1].key = &it->first;
      skip_ws();
      if (p_ == end_ || *p_ != ':') return unexpected("':'");
      ++p_;
      // For a repeated name this reads into the existing slot again, which is why the last value
      // wins.
      if (!value(it->second)) return false;
      skip_ws();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        skip_ws();
        continue;
      }
      if (p_ != end_ && *p_ == '}') {
        ++p_;
        --depth_;
        return true;
      }
      return unexpected("'}'");
    }
  }

  bool array(Value& out) {
    if (!open(out, Value::value_t::array)) return false;
    array_t& elements = *out.get_ptr<array_t*>();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    while (true) {
      // The slot is appended before it is read. After a comma the loop comes straight here, so in
      // [1,] value() meets the closing bracket and refuses it.
      if (!value(elements.emplace_back())) return false;
      skip_ws();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ != end_ && *p_ == ']') {
        ++p_;
        --depth_;
        return true;
      }
      return unexpected("']'");
    }
  }

  // Builds the pointer of the innermost object from the frames above it; its own frame adds no
  // segment. In {"l":[{"q":1,"q":2}]} the root gives /l, the array has one element and gives 1 - 1
  // = 0, so the entry is ("/l/0", "q"). A third occurrence would add a second entry.
  void duplicate(const std::string& name) {
    std::string ptr;
    for (std::size_t i = 0; i + 1 < depth_; ++i) {
      const Frame& f = frames_[i];
      if (f.value->is_array()) {
        append_pointer_segment(ptr, std::to_string(f.value->size() - 1));
      } else {
        append_pointer_segment(ptr, *f.key);
      }
    }
    doc_.duplicates.emplace_back(std::move(ptr), name);
  }

  // Starts at index 1 because the caller has already matched the first letter. What follows the
  // word is not checked here: in truex the x is left over and becomes a trailing-characters fault.
  bool literal(std::string_view word) {
    for (std::size_t i = 1; i < word.size(); ++i) {
      const char* q = p_ + i;
      if (q == end_ || *q != word[i]) return fail_at(q, "invalid literal");
    }
    p_ += word.size();
    return true;
  }

  // Reads the string at `p_` (an opening quote) and appends its contents to `out`.
  bool string(std::string& out) {
    // run marks the first byte not yet copied and q moves ahead of it, so plain stretches are
    // appended in one piece.
    const char* run = ++p_;
    const char* q = run;
    while (true) {
      q = detail::find_special(q, end_);
      if (q == end_) return fail(Fail::missing_quote, past_end());
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"') {
        out.append(run, static_cast<std::size_t>(q - run));
        p_ = q + 1;
        return true;
      }
      if (c == '\\') {
        out.append(run, static_cast<std::size_t>(q - run));
        // The stretch before the backslash must be copied first, since escape() appends the
        // decoded character directly to out.
        if (!escape(q, out)) return false;
        run = q;
        continue;
      }
      if (c < 0x20) return fail_at(q, control_message(c));
      std::size_t bad = 0;
      // Zero means an ill-formed sequence, with bad as the distance to the faulty byte. A good
      // sequence is stepped over and stays part of the current run.
      std::size_t n = detail::utf8_sequence(q, end_, bad);
      if (n == 0) return fail_at(q + bad, "invalid string: ill-formed UTF-8 byte");
      q += n;
    }
  }

  // `q` is at a backslash; moves it past the escape sequence.
  bool escape(const char*& q, std::string& out) {
    ++q;
    if (q == end_) return fail_at(q, "invalid string: forbidden character after backslash");
    switch (*q) {
      case '"':
      case '\\':
      case '/':
        out += *q;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        int cp = hex4(q);
        if (cp < 0) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          constexpr const char* pair =
              "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
          ++q;
          if (q == end_ || *q != '\\') return fail_at(q, pair);
          ++q;
          if (q == end_ || *q != 'u') return fail_at(q, pair);
          int low = hex4(q);
          if (low < 0) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_at(q, pair);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          // A low surrogate alone has no UTF-8 form. The cursor is on its last hex digit, and that
          // is the position told.
          return fail_at(q, "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
        }
        append_utf8(out, static_cast<unsigned>(cp));
        break;
      }
      default:
        return fail_at(q, "invalid string: forbidden character after backslash");
    }
    // Each accepted case leaves q on the last byte of its escape; this step moves on to the next
    // unread byte.
    ++q;
    return true;
  }

  // `q` is at the 'u' of "\u"; leaves it on the last of the four hex digits.
  int hex4(const char*& q) {
    int cp = 0;
    for (int i = 0; i < 4; ++i) {
      ++q;
      int d = q == end_ ? -1 : hex_value(*q);
      if (d < 0) {
        // The fault is recorded here, so a caller that gets -1 only has to return false.
        fail_at(q, "invalid string: '\\u' must be followed by 4 hex digits");
        return -1;
      }
      cp = cp * 16 + d;
    }
    return cp;
  }

  // Reads the number at `p_`; stores it in `out` unless `out` is null (a token read only to
  // describe it, where a number too large for a double is not an error).
  bool number(Value* out) {
    const char* start = p_;
    const char* q = p_;
    const bool negative = *q == '-';
    if (negative) {
      ++q;
      if (q == end_ || !is_digit(*q)) return fail_at(q, "invalid number; expected digit after '-'");
    }
    const char* digits = q;
    // A leading zero ends the integer part, so 01 is read as 0 and the 1 is left for the caller to
    // refuse.
    if (*q == '0') {
      ++q;
    } else {
      while (q != end_ && is_digit(*q)) ++q;
    }
    const char* digits_end = q;
    bool integral = true;
    if (q != end_ && *q == '.') {
      ++q;
      if (q == end_ || !is_digit(*q)) return fail_at(q, "invalid number; expected digit after '.'");
      while (q != end_ && is_digit(*q)) ++q;
      integral = false;
    }
    if (q != end_ && (*q == 'e' || *q == 'E')) {
      ++q;
      if (q != end_ && (*q == '+' || *q == '-')) {
        ++q;
        if (q == end_ || !is_digit(*q))
          return fail_at(q, "invalid number; expected digit after exponent sign");
      } else if (q == end_ || !is_digit(*q)) {
        return fail_at(q, "invalid number; expected '+', '-', or digit after exponent");
      }
      while (q != end_ && is_digit(*q)) ++q;
      integral = false;
    }
    // The token is grammatical from here on; only its size can still fail it.
    p_ = q;
    if (!out) return true;
    // The largest uint64 has 20 digits, and with no leading zeros a longer number cannot fit.
    // Numbers that do not fit an integer fall through to the double below.
    if (integral && digits_end - digits <= 20) {
      std::uint64_t u = 0;
      bool fits = true;
      for (const char* d = digits; d != digits_end; ++d) {
        fits = fits && !__builtin_mul_overflow(u, 10u, &u) &&
               !__builtin_add_overflow(u, static_cast<unsigned>(*d - '0'), &u);
      }
      if (fits && !negative) {
        *out = static_cast<Value::number_unsigned_t>(u);
        return true;
      }
      // The magnitude may reach 2^63, which int64 cannot hold as a positive number. Subtracting 1
      // before the negation and 1 after it avoids the overflow: for 2^63 this gives -(2^63 - 1) -
      // 1 = -2^63. The text -0 comes out as integer 0.
      if (fits && u <= (std::uint64_t{1} << 63)) {
        *out = static_cast<Value::number_integer_t>(-static_cast<std::int64_t>(u - 1) - 1);
        return true;
      }
    }
    double d = 0;
    auto [end, ec] = std::from_chars(start, q, d);
    if (ec != std::errc() || end != q) {
      // Out of range either way; strtod tells a tiny number (kept) from a huge one.
      std::string token(start, q);
      d = std::strtod(token.c_str(), nullptr);
    }
    // For 1e400 strtod gives infinity, refused at the last byte of the token, column 5.
    if (!std::isfinite(d)) return fail(Fail::range, offset(q));
    *out = d;
    return true;
  }

  // Reads the token at `p_` only to find where it ends (or the fault inside it) and its name.
  bool token(std::string_view& name) {
    // Needs p_ before the end, which callers check. On success p_ stands behind the token;
    // strings, words and numbers are read completely, so a fault inside one is reported in place
    // of the token being unexpected.
    switch (*p_) {
      case '[':
        name = "'['";
        break;
      case ']':
        name = "']'";
        break;
      case '{':
        name = "'{'";
        break;
      case '}':
        name = "'}'";
        break;
      case ':':
        name = "':'";
        break;
      case ',':
        name = "','";
        break;
      case '"': {
        std::string scratch;
        name = "string literal";
        return string(scratch);
      }
      case 't':
        name = "true literal";
        return literal("true");
      case 'f':
        name = "false literal";
        return literal("false");
      case 'n':
        name = "null literal";
        return literal("null");
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        name = "number literal";
        return number(nullptr);
      default:
        return fail_at(p_, "invalid literal");
    }
    ++p_;
    return true;
  }

  // The token at `p_` is not one the grammar allows here.
  bool unexpected(std::string_view expected) {
    // Running out of text is told as such, not as an unexpected token.
    if (p_ == end_) return fail(Fail::eof, past_end());
    std::string_view name;
    if (!token(name)) return false;
    return fail(Fail::syntax, offset(p_),
                "unexpected " + std::string(name) + "; expected " + std::string(expected));
  }

  bool trailing() {
    std::string_view name;
    // A broken token lends only its position; its own message is replaced. In {} x the fault at x
    // gives column 4, in {}{} the end of the second opening brace gives column 3.
    std::size_t pos = token(name) ? offset(p_) : pos_;
    return fail(Fail::trailing, std::min(pos, text_.size()));
  }

  std::string_view text_;
  const char* begin_;
  const char* p_;
  const char* end_;
  Document& doc_;
  // Only the entries below depth_ are in use.
  Frame frames_[kMaxDepth] = {};
  std::size_t depth_ = 0;
  Fail fail_ = Fail::none;
  std::size_t pos_ = 0;
  std::string what_;
};

}  // namespace

// The pointer is compared as stored, so names in it must have the tilde and slash escaped.
bool Document::has_duplicate(std::string_view object_pointer, std::string_view name) const {
  for (const auto& [ptr, key] : duplicates) {
    if (ptr == object_pointer && key == name) return true;
  }
  return false;
}

std::optional<std::string> Document::repeated_member(std::string_view pointer) const {
  for (const auto& [ptr, name] : duplicates) {
    const std::string_view p(ptr);
    // The prefix has to end where a segment ends: /p covers /p and /p/docs but not /pp.
    if (!p.starts_with(pointer) || (p.size() > pointer.size() && p[pointer.size()] != '/')) continue;
    // The path is told the way the readers' messages tell one: names joined by '.', [N] for an
    // element. The value is walked along so that an index is told from a member named "0".
    std::string path;
    const Value* node = &value;
    std::size_t i = 0;
    while (i < p.size()) {
      // i stands on the slash before a segment; the last segment has no slash after it and ends at
      // the end of the pointer.
      const std::size_t next = std::min(p.find('/', i + 1), p.size());
      std::string seg;
      for (std::size_t k = i + 1; k < next; ++k) {
        if (p[k] == '~' && k + 1 < next) {
          // Both characters of an escape are consumed together, so ~01 decodes to ~1 and not to a
          // slash.
          seg += p[++k] == '1' ? '/' : '~';
        } else {
          seg += p[k];
        }
      }
      // Segments of the given pointer are walked but not told. With /p and /p/docs/1/m, the p is
      // left out and the path grows as docs, docs[1], docs[1].m.
      const bool below = i >= pointer.size();
      const Value* child = nullptr;
      if (node != nullptr && node->is_array()) {
        std::size_t index = 0;
        const auto [end, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), index);
        if (ec == std::errc() && end == seg.data() + seg.size() && index < node->size()) {
          child = &(*node)[index];
          if (below) path += "[" + seg + "]";
        }
      } else if (node != nullptr && node->is_object()) {
        if (const auto it = node->find(seg); it != node->end()) child = &*it;
      }
      // The child can be missing because a repeated name kept only its last value: in
      // {"x":{"a":{"k":1,"k":2}},"x":3} the object at /x/a is gone, yet the path is still told as
      // x.a. When child is set, node cannot be null, so the order of these tests matters.
      if (below && (child == nullptr || !node->is_array())) {
        if (!path.empty()) path += '.';
        path += seg;
      }
      node = child;
      i = next;
    }
    std::string out = "repeated member \"" + name + "\"";
    return path.empty() ? out : path + ": " + out;
  }
  return std::nullopt;
}

Result<Document> parse_document(std::string_view text) {
  Document doc;
  Reader r(text, doc);
  // The message is built now, while the text and the position are at hand; the partly filled
  // document is dropped.
  if (!r.run()) return Error::with(r.message());
  return doc;
}

Result<Value> parse(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return doc.error();
  return std::move(doc->value);
}

}  // namespace quon::json
