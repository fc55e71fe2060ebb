#include "grammar_view.hpp"

namespace quon::args::detail {

namespace {

bool has_whitespace(std::string_view s) {
  for (const char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return true;
  }
  return false;
}

}  // namespace

// Length of the (valid) UTF-8 sequence starting at s[i].
std::size_t char_len(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return len <= s.size() - i ? len : s.size() - i;
}

// Columns a text occupies: one per code point is enough for the help texts we render.
std::size_t width(std::string_view s) {
  std::size_t w = 0;
  for (const char ch : s) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++w;
  }
  return w;
}

void append_spaces(std::string& out, std::size_t n) {
  out.append(n, ' ');
}

// Defaults with whitespace are quoted so the bracket stays unambiguous.
std::string shown_default(std::string_view v) {
  if (!has_whitespace(v)) return std::string(v);
  std::string q = "\"";
  for (const char c : v) {
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\t':
        q += "\\t";
        break;
      case '\r':
        q += "\\r";
        break;
      default:
        q += c;
    }
  }
  q += '"';
  return q;
}

std::string key_of(const Opt& o) {
  return o.long_name.empty() ? std::string(1, o.short_name) : o.long_name;
}

bool is_flag(const Opt& o) {
  return o.value_name.empty();
}

std::string value_name_of(const Positional& p) {
  if (!p.value_name.empty()) return p.value_name;
  std::string v = p.id;
  for (char& c : v) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return v;
}

// "--limit <LIMIT>", "--start", "-x <X>": how an option is named in usage and errors.
std::string display(const Opt& o) {
  std::string s = o.long_name.empty() ? std::string("-") + o.short_name : "--" + o.long_name;
  if (!is_flag(o)) s += " <" + o.value_name + ">";
  return s;
}

std::string display(const Positional& p) {
  const std::string v = value_name_of(p);
  return (p.required ? "<" + v + ">" : "[" + v + "]") + (p.many ? "..." : "");
}

// Options a command accepts besides the built-ins: its own, then the globals of its ancestors
// from the top down.
std::vector<const Opt*> user_options(const std::vector<const Command*>& chain) {
  std::vector<const Opt*> out;
  for (const Opt& o : chain.back()->options) out.push_back(&o);
  for (std::size_t level = 0; level + 1 < chain.size(); ++level) {
    for (const Opt& o : chain[level]->options) {
      if (o.global) out.push_back(&o);
    }
  }
  return out;
}

std::string usage_line(const std::vector<const Command*>& chain, std::string_view bin) {
  const Command& cmd = *chain.back();
  std::string u(bin);
  if (!user_options(chain).empty()) u += " [OPTIONS]";
  for (const Positional& p : cmd.positionals) u += " " + display(p);
  if (!cmd.subcommands.empty()) u += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return u;
}

}  // namespace quon::args::detail
