#include "quon/json/json.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace quon::json {

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message);
}

namespace {

constexpr std::string_view bom = "\xEF\xBB\xBF";

std::string at(std::string_view text, std::size_t pos) {
  if (pos > text.size()) pos = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(pos - line_start);
}

// Strips nlohmann's "[json.exception.x.N] " tag.
std::string bare(const std::string& what) {
  auto p = what.find("] ");
  return p == std::string::npos ? what : what.substr(p + 2);
}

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

enum class Stop { none, depth, number_range };

// Builds the generic value like nlohmann's own DOM parser, adding a depth limit,
// duplicate reporting and a check that every float is finite.
class Builder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit Builder(Document& doc) : doc_(doc) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) {
    if (!std::isfinite(v)) {
      stop_ = Stop::number_range;
      return false;
    }
    return put(v);
  }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& f = frames_.back();
    auto& obj = f.value->get_ref<Value::object_t&>();
    auto [it, inserted] = obj.try_emplace(k);
    if (!inserted) {
      doc_.duplicates.emplace_back(pointer_of_top(), k);
      it->second = nullptr;
    }
    f.key = std::move(k);
    f.slot = &it->second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_position_ = position;
    error_text_ = bare(ex.what());
    return false;
  }

  Stop stop() const { return stop_; }
  std::size_t error_position() const { return error_position_; }
  const std::string& error_text() const { return error_text_; }
  // What was being read when the parser gave up, for "EOF while parsing ...".
  std::string_view context() const {
    if (frames_.empty()) return "a value";
    return frames_.back().value->is_object() ? "an object" : "a list";
  }

 private:
  struct Frame {
    Value* value;
    std::string key;
    Value* slot = nullptr;  // member being filled, objects only
  };

  Value* place(Value&& v) {
    if (frames_.empty()) {
      doc_.value = std::move(v);
      return &doc_.value;
    }
    Frame& f = frames_.back();
    if (f.value->is_array()) {
      auto& arr = f.value->get_ref<Value::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *f.slot = std::move(v);
    return f.slot;
  }

  template <class T>
  bool put(T&& v) {
    place(Value(std::forward<T>(v)));
    return true;
  }

  bool open(Value&& empty) {
    if (frames_.size() >= max_depth) {
      stop_ = Stop::depth;
      return false;
    }
    Value* p = place(std::move(empty));
    frames_.push_back(Frame{p, {}, nullptr});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  std::string pointer_of_top() const {
    std::string ptr;
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      if (f.value->is_array()) {
        append_pointer_segment(ptr, std::to_string(f.value->size() - 1));
      } else {
        append_pointer_segment(ptr, f.key);
      }
    }
    return ptr;
  }

  Document& doc_;
  std::vector<Frame> frames_;
  Stop stop_ = Stop::none;
  std::size_t error_position_ = 0;
  std::string error_text_;
};

// Finds where a builder stop happened by re-reading the text: the bracket that went past the
// depth limit, or the end of the first number that does not fit a double.
std::size_t locate(std::string_view text, Stop why) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth && why == Stop::depth) return i + 1;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i;
      while (j < text.size() && std::string_view("+-0123456789.eE").find(text[j]) != std::string_view::npos) {
        ++j;
      }
      if (why == Stop::number_range) {
        std::string tok(text.substr(i, j - i));
        if (!std::isfinite(std::strtod(tok.c_str(), nullptr))) return j;
      }
      i = j - 1;
    }
  }
  return text.size();
}

std::string syntax_message(std::string_view text, const Builder& b) {
  std::size_t pos = b.error_position();
  const std::string& raw = b.error_text();
  if (raw.find("number overflow") != std::string::npos) {
    return "number out of range" + at(text, pos);
  }
  bool eof = raw.find("unexpected end of input") != std::string::npos;
  if (!eof && raw.find("expected end of input") != std::string::npos) {
    return "trailing characters" + at(text, pos);
  }
  if (eof || pos > text.size() || raw.find("missing closing quote") != std::string::npos) {
    std::string_view what = raw.find("missing closing quote") != std::string::npos ? "a string" : b.context();
    return "EOF while parsing " + std::string(what) + at(text, text.size());
  }
  // "parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'x'"
  std::string msg = raw;
  if (auto p = msg.find(": syntax error while parsing "); p != std::string::npos) {
    msg = msg.substr(p + 2);
  }
  if (auto p = msg.find(" - "); p != std::string::npos) msg = msg.substr(p + 3);
  if (auto p = msg.find("; last read:"); p != std::string::npos) msg = msg.substr(0, p);
  return msg + at(text, pos);
}

}  // namespace

bool Document::has_duplicate(std::string_view object_pointer, std::string_view name) const {
  for (const auto& [ptr, key] : duplicates) {
    if (ptr == object_pointer && key == name) return true;
  }
  return false;
}

Result<Document> parse_document(std::string_view text) {
  if (text.starts_with(bom)) {
    return Error::with("expected value" + at(text, 1));
  }
  Document doc;
  Builder b(doc);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return Error::with(bare(e.what()));
  }
  if (ok) return doc;
  switch (b.stop()) {
    case Stop::depth:
      return Error::with("recursion limit exceeded" + at(text, locate(text, Stop::depth)));
    case Stop::number_range:
      return Error::with("number out of range" + at(text, locate(text, Stop::number_range)));
    case Stop::none:
      break;
  }
  return Error::with(syntax_message(text, b));
}

Result<Value> parse(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return doc.error();
  return std::move(doc->value);
}

namespace {
Result<void> dump_into(std::string& out, const Value& v, int indent) {
  try {
    out += v.dump(indent, ' ', false, Value::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Error::with(bare(e.what()));
  }
  return {};
}
}  // namespace

Result<void> write_compact(std::string& out, const Value& v) { return dump_into(out, v, -1); }

Result<std::string> to_pretty(const Value& v) {
  std::string out;
  if (auto r = dump_into(out, v, 2); !r) return r.error();
  return out;
}

Result<std::string> to_compact(const Value& v) {
  std::string out;
  if (auto r = dump_into(out, v, -1); !r) return r.error();
  return out;
}

Result<void> write_string(std::string& out, std::string_view s) {
  // Plain ASCII without escapes is the common case on the wire; skip the library for it.
  bool plain = true;
  for (unsigned char c : s) {
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return {};
  }
  return dump_into(out, Value(std::string(s)), -1);
}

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

namespace {
// Length of the valid UTF-8 sequence at `i`, or the negated length of its longest valid
// prefix (at least 1) when it is invalid; 0 when the text ends inside a valid prefix.
int utf8_step(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return -k;
  }
  return need + 1;
}
}  // namespace

std::string utf8_error(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    int n = utf8_step(bytes, i);
    if (n > 0) {
      i += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    } else {
      return "invalid utf-8 sequence of " + std::to_string(-n) + " bytes from index " + std::to_string(i);
    }
  }
  return {};
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    int n = utf8_step(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      i = n == 0 ? bytes.size() : i + static_cast<std::size_t>(-n);
    }
  }
  return out;
}

}  // namespace quon::json
