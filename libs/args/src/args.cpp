#include "quon/args/args.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace quon::args {
namespace {

constexpr std::string_view kHelpCommandText = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kTryHelp = "For more information, try '--help'.\n";

// ---------------------------------------------------------------------------------------------
// Text helpers

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      const unsigned min = k == 1 ? lo : 0x80;
      const unsigned max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) return false;
    }
    i += len;
  }
  return true;
}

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

bool has_whitespace(std::string_view s) {
  for (const char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return true;
  }
  return false;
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

// ---------------------------------------------------------------------------------------------
// Integers: the accepted syntax and the error texts of the conventional strict decimal parse.

enum class IntError { None, Empty, InvalidDigit, TooLarge, TooSmall };

IntError parse_i64(std::string_view s, std::int64_t& out) {
  if (s.empty()) return IntError::Empty;
  bool negative = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
    if (s.size() == 1) return IntError::InvalidDigit;
  }
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return IntError::InvalidDigit;
    const int d = c - '0';
    // Accumulate towards the sign so the most negative value parses.
    if (__builtin_mul_overflow(v, 10, &v)) return negative ? IntError::TooSmall : IntError::TooLarge;
    if (negative ? __builtin_sub_overflow(v, d, &v) : __builtin_add_overflow(v, d, &v)) {
      return negative ? IntError::TooSmall : IntError::TooLarge;
    }
  }
  out = v;
  return IntError::None;
}

std::string_view int_error_text(IntError e) {
  switch (e) {
    case IntError::Empty:
      return "cannot parse integer from empty string";
    case IntError::InvalidDigit:
      return "invalid digit found in string";
    case IntError::TooLarge:
      return "number too large to fit in target type";
    case IntError::TooSmall:
      return "number too small to fit in target type";
    case IntError::None:
      break;
  }
  return {};
}

std::optional<std::int64_t> default_number(ValueKind kind, const std::optional<std::string>& def) {
  std::int64_t v = 0;
  if (kind == ValueKind::I64 && def && parse_i64(*def, v) == IntError::None) return v;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Grammar views

enum class Role { User, Help, Version };

struct Found {
  const Opt* opt = nullptr;
  Role role = Role::User;
};

// The implicit -h/--help and -V/--version, built per use: no shared mutable state.
struct Builtins {
  Opt help{"help", 'h', "", "Print help", std::nullopt, false, ValueKind::String};
  Opt version{"version", 'V', "", "Print version", std::nullopt, false, ValueKind::String};
};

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

// ---------------------------------------------------------------------------------------------
// Help rendering

struct Row {
  std::string label;
  std::size_t label_width;  // columns the label counts for when aligning the section
  std::string text;
};

void append_section(std::string& out, std::string_view heading, const std::vector<Row>& rows) {
  if (rows.empty()) return;
  std::size_t longest = 0;
  for (const Row& r : rows) longest = std::max(longest, r.label_width);
  out += '\n';
  out += heading;
  out += ":\n";
  for (const Row& r : rows) {
    out += "  ";
    out += r.label;
    if (!r.text.empty()) {
      append_spaces(out, longest + 2 - width(r.label));
      out += r.text;
    }
    out += '\n';
  }
}

std::string with_default(const std::string& help, const std::optional<std::string>& def) {
  if (!def) return help;
  std::string t = help;
  if (!t.empty()) t += ' ';
  t += "[default: " + shown_default(*def) + "]";
  return t;
}

Row option_row(const Opt& o) {
  std::string value = is_flag(o) ? std::string() : " <" + o.value_name + ">";
  std::string label;
  std::size_t w = 0;
  if (o.long_name.empty()) {
    label = std::string("-") + o.short_name + value;
    w = width(label) + 4;
  } else {
    label = o.short_name != 0 ? std::string("-") + o.short_name + ", " : std::string("    ");
    label += "--" + o.long_name + value;
    w = width(label);
  }
  return Row{std::move(label), w, with_default(o.help, o.default_value)};
}

std::string render(const Program& program, const std::vector<const Command*>& chain, std::string_view bin) {
  const Command& cmd = *chain.back();
  const bool top = chain.size() == 1;
  std::string out;
  const std::string& about = top ? (program.about.empty() ? cmd.help : program.about) : cmd.help;
  if (!about.empty()) {
    out += about;
    out += "\n\n";
  }
  out += "Usage: " + usage_line(chain, bin) + "\n";

  std::vector<Row> rows;
  if (!cmd.subcommands.empty()) {
    for (const Command& sc : cmd.subcommands) rows.push_back(Row{sc.name, width(sc.name), sc.help});
    rows.push_back(Row{"help", 4, std::string(kHelpCommandText)});
    append_section(out, "Commands", rows);
  }

  rows.clear();
  for (const Positional& p : cmd.positionals) {
    std::string label = display(p);
    const std::size_t w = width(label);
    rows.push_back(
        Row{std::move(label), w, with_default(p.help, p.required ? std::nullopt : p.default_value)});
  }
  append_section(out, "Arguments", rows);

  rows.clear();
  for (const Opt* o : user_options(chain)) rows.push_back(option_row(*o));
  const Builtins builtins;
  rows.push_back(option_row(builtins.help));
  if (top && !program.version.empty()) rows.push_back(option_row(builtins.version));
  append_section(out, "Options", rows);
  return out;
}

// The help screen of the implicit `help` subcommand itself.
std::string render_help_command(std::string_view bin) {
  std::string out(kHelpCommandText);
  out += "\n\nUsage: ";
  out += bin;
  out += " [COMMAND]...\n";
  append_section(out, "Arguments", {Row{"[COMMAND]...", 12, "Print help for the subcommand(s)"}});
  return out;
}

std::string error_report(std::string_view message, std::string_view usage,
                         const std::vector<std::string>& tips = {}) {
  std::string err = "error: ";
  err += message;
  err += "\n";
  for (const std::string& tip : tips) {
    err += "\n  tip: ";
    err += tip;
  }
  err += tips.empty() ? "\n" : "\n\n";
  err += "Usage: ";
  err += usage;
  err += "\n\n";
  err += kTryHelp;
  return err;
}

// ---------------------------------------------------------------------------------------------
// Suggestions for mistyped names: Jaro similarity above 0.7, as users of the conventional
// parsers are used to.

std::vector<std::uint32_t> code_points(std::string_view s) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = char_len(s, i);
    std::uint32_t cp = 0;
    for (std::size_t k = 0; k < len; ++k) cp = (cp << 8) | static_cast<unsigned char>(s[i + k]);
    out.push_back(cp);  // the raw bytes identify the character well enough for comparing
    i += len;
  }
  return out;
}

double jaro(std::string_view a_text, std::string_view b_text) {
  const std::vector<std::uint32_t> a = code_points(a_text);
  const std::vector<std::uint32_t> b = code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t longest = std::max(a.size(), b.size());
  const std::size_t range = longest / 2 > 0 ? longest / 2 - 1 : 0;
  std::vector<bool> taken(b.size(), false);
  std::size_t matches = 0;
  std::size_t transpositions = 0;
  std::size_t last_match = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > range ? i - range : 0;
    const std::size_t hi = std::min(b.size() - 1, i + range);
    for (std::size_t j = lo; j <= hi && lo <= hi; ++j) {
      if (!taken[j] && a[i] == b[j]) {
        taken[j] = true;
        ++matches;
        if (j < last_match) ++transpositions;
        last_match = j;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  const double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions)) / m) /
         3.0;
}

// Candidates resembling `typed`, least similar first.
std::vector<std::string> similar(std::string_view typed, const std::vector<std::string>& candidates) {
  std::vector<std::pair<double, std::string>> scored;
  for (const std::string& c : candidates) {
    const double score = jaro(typed, c);
    if (score > 0.7) scored.emplace_back(score, c);
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (auto& [score, c] : scored) out.push_back(std::move(c));
  return out;
}

// ---------------------------------------------------------------------------------------------
// The walker

class Walker {
 public:
  Walker(const Program& program, std::string bin) : program_(program), bin_(std::move(bin)) {
    chain_.push_back(&program.root);
    visible_ = user_options(chain_);
  }

  std::variant<Matches, Exit> run(const std::vector<std::string>& argv) {
    argv_ = &argv;
    for (std::size_t i = 1; i < argv.size(); ++i) {
      const std::string& a = argv[i];
      if (!valid_utf8(a)) return usage_error("invalid UTF-8 was detected in one or more arguments");
      if (!trailing_ && a == "--") {
        trailing_ = true;
        continue;
      }
      ++args_here_;
      std::optional<Exit> stop;
      if (!trailing_ && a.size() > 1 && a[0] == '-') {
        stop = a[1] == '-' ? long_option(i) : short_options(i);
      } else {
        stop = word(i);
      }
      if (stop) return std::move(*stop);
    }
    return finish();
  }

 private:
  const Command& cmd() const { return *chain_.back(); }

  bool top() const { return chain_.size() == 1; }

  std::optional<Found> find_long(std::string_view name) const {
    if (name == builtins_.help.long_name) return Found{&builtins_.help, Role::Help};
    if (top() && !program_.version.empty() && name == builtins_.version.long_name) {
      return Found{&builtins_.version, Role::Version};
    }
    for (const Opt* o : visible_) {
      if (!o->long_name.empty() && o->long_name == name) return Found{o, Role::User};
    }
    return std::nullopt;
  }

  std::optional<Found> find_short(char c) const {
    if (c == builtins_.help.short_name) return Found{&builtins_.help, Role::Help};
    if (top() && !program_.version.empty() && c == builtins_.version.short_name) {
      return Found{&builtins_.version, Role::Version};
    }
    for (const Opt* o : visible_) {
      if (o->short_name != 0 && o->short_name == c) return Found{o, Role::User};
    }
    return std::nullopt;
  }

  Exit usage_error(std::string_view message, const std::vector<std::string>& tips = {}) const {
    return Exit{2, "", error_report(message, usage_line(chain_, bin_), tips)};
  }

  // `arg` is "--name", "-c" or a plain word.
  Exit unknown_argument(const std::string& arg) const {
    std::vector<std::string> tips;
    if (arg.size() > 2 && arg[0] == '-' && arg[1] == '-') {
      std::vector<std::string> longs;
      for (const Opt* o : visible_) {
        if (!o->long_name.empty()) longs.push_back(o->long_name);
      }
      longs.push_back(builtins_.help.long_name);
      if (top() && !program_.version.empty()) longs.push_back(builtins_.version.long_name);
      const std::vector<std::string> close = similar(std::string_view(arg).substr(2), longs);
      if (!close.empty()) tips.push_back("a similar argument exists: '--" + close.back() + "'");
    }
    // A likely misspelling makes the "--" hint noise.
    if (tips.empty() && !trailing_ && arg.size() > 1 && arg[0] == '-' && !cmd().positionals.empty()) {
      tips.push_back("to pass '" + arg + "' as a value, use '-- " + arg + "'");
    }
    return usage_error("unexpected argument '" + arg + "' found", tips);
  }

  Exit unrecognized_subcommand(const std::string& name) const {
    std::vector<std::string> names;
    for (const Command& sc : cmd().subcommands) names.push_back(sc.name);
    names.emplace_back("help");
    const std::vector<std::string> close = similar(name, names);
    std::vector<std::string> tips;
    if (close.size() == 1) {
      tips.push_back("a similar subcommand exists: '" + close[0] + "'");
    } else if (!close.empty()) {
      std::string list;
      for (const std::string& c : close) list += (list.empty() ? "'" : ", '") + c + "'";
      tips.push_back("some similar subcommands exist: " + list);
    }
    return usage_error("unrecognized subcommand '" + name + "'", tips);
  }

  Exit value_required(const Opt& o) const {
    return usage_error("a value is required for '" + display(o) + "' but none was supplied");
  }

  std::optional<Exit> builtin(Role role) const {
    if (role == Role::Help) return Exit{0, render(program_, chain_, bin_), ""};
    if (role == Role::Version) return Exit{0, render_version(program_), ""};
    return std::nullopt;
  }

  std::optional<Exit> check_value(ValueKind kind, const std::string& text, const std::string& what,
                                  std::optional<std::int64_t>& number) const {
    if (kind != ValueKind::I64) return std::nullopt;
    std::int64_t v = 0;
    const IntError e = parse_i64(text, v);
    if (e != IntError::None) {
      std::string message = "invalid value '" + text + "' for '" + what + "': ";
      message += int_error_text(e);
      return usage_error(message);
    }
    number = v;
    return std::nullopt;
  }

  std::optional<Exit> record(const Opt& o, std::string text) {
    for (const Opt* seen : seen_here_) {
      if (seen == &o) return usage_error("the argument '" + display(o) + "' cannot be used multiple times");
    }
    seen_here_.push_back(&o);
    MatchedValue v{key_of(o), std::move(text), true, std::nullopt};
    if (auto e = check_value(o.kind, v.text, display(o), v.number)) return e;
    // A global given again deeper down replaces the shallower occurrence.
    for (MatchedValue& existing : matches_.values) {
      if (existing.key == v.key) {
        existing = std::move(v);
        return std::nullopt;
      }
    }
    matches_.values.push_back(std::move(v));
    return std::nullopt;
  }

  // The value of an option written without one attached: the next argument, unless that looks
  // like an option itself (then the value is missing, or the next one is reported as unknown).
  std::variant<std::string, Exit> next_value(std::size_t& i, const Opt& o) const {
    const std::vector<std::string>& argv = *argv_;
    if (i + 1 >= argv.size()) return value_required(o);
    const std::string& next = argv[i + 1];
    if (!valid_utf8(next)) return usage_error("invalid UTF-8 was detected in one or more arguments");
    if (next.size() > 1 && next[0] == '-') {
      if (next == "--") return value_required(o);
      if (next[1] == '-') {
        const std::string_view body = std::string_view(next).substr(2);
        const std::string_view name = body.substr(0, body.find('='));
        if (!find_long(name)) return unknown_argument("--" + std::string(name));
      } else if (!find_short(next[1])) {
        return unknown_argument("-" + next.substr(1, char_len(next, 1)));
      }
      return value_required(o);
    }
    ++i;
    return next;
  }

  std::optional<Exit> long_option(std::size_t& i) {
    const std::string& a = (*argv_)[i];
    const std::string_view body = std::string_view(a).substr(2);
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const std::optional<Found> found = find_long(name);
    if (!found) return unknown_argument("--" + std::string(name));
    const Opt& o = *found->opt;
    if (is_flag(o)) {
      if (eq != std::string_view::npos) {
        return usage_error("unexpected value '" + std::string(body.substr(eq + 1)) + "' for '" + display(o) +
                           "' found; no more were expected");
      }
      if (auto b = builtin(found->role)) return b;
      return record(o, "");
    }
    if (eq != std::string_view::npos) return record(o, std::string(body.substr(eq + 1)));
    auto value = next_value(i, o);
    if (auto* e = std::get_if<Exit>(&value)) return std::move(*e);
    return record(o, std::move(std::get<std::string>(value)));
  }

  // A cluster such as "-l5", "-l=5", "-l" or "-hV".
  std::optional<Exit> short_options(std::size_t& i) {
    const std::string& a = (*argv_)[i];
    std::size_t j = 1;
    while (j < a.size()) {
      const std::optional<Found> found = find_short(a[j]);
      if (!found) return unknown_argument("-" + a.substr(j, char_len(a, j)));
      const Opt& o = *found->opt;
      if (is_flag(o)) {
        if (auto b = builtin(found->role)) return b;
        if (auto e = record(o, "")) return e;
        ++j;
        continue;
      }
      std::string_view rest = std::string_view(a).substr(j + 1);
      if (!rest.empty()) {
        if (rest[0] == '=') rest.remove_prefix(1);
        return record(o, std::string(rest));
      }
      auto value = next_value(i, o);
      if (auto* e = std::get_if<Exit>(&value)) return std::move(*e);
      return record(o, std::move(std::get<std::string>(value)));
    }
    return std::nullopt;
  }

  std::optional<Exit> word(std::size_t i) {
    const std::string& a = (*argv_)[i];
    const Command& c = cmd();
    if (!trailing_ && !c.subcommands.empty() && next_positional_ == 0 && !many_filled_) {
      if (a == "help") return help_command(i + 1);
      for (const Command& sc : c.subcommands) {
        if (sc.name == a) return descend(sc);
      }
    }
    if (next_positional_ < c.positionals.size()) {
      const Positional& p = c.positionals[next_positional_];
      if (p.many) {
        many_filled_ = true;
      } else {
        ++next_positional_;
      }
      MatchedValue v{p.id, a, true, std::nullopt};
      if (auto e = check_value(p.kind, v.text, display(p), v.number)) return e;
      matches_.values.push_back(std::move(v));
      return std::nullopt;
    }
    if (!trailing_ && !c.subcommands.empty()) return unrecognized_subcommand(a);
    return unknown_argument(a);
  }

  std::optional<Exit> missing_positionals() const {
    std::string list;
    for (std::size_t k = next_positional_ + (many_filled_ ? 1 : 0); k < cmd().positionals.size(); ++k) {
      const Positional& p = cmd().positionals[k];
      if (p.required) list += "\n  " + display(p);
    }
    if (list.empty()) return std::nullopt;
    // The usage shown names just what is required.
    std::string usage = bin_;
    for (const Positional& p : cmd().positionals) {
      if (p.required) usage += " " + display(p);
    }
    if (!cmd().subcommands.empty() && cmd().subcommand_required) usage += " <COMMAND>";
    return Exit{2, "", error_report("the following required arguments were not provided:" + list, usage)};
  }

  std::optional<Exit> descend(const Command& sc) {
    if (auto e = missing_positionals()) return e;
    chain_.push_back(&sc);
    visible_ = user_options(chain_);
    bin_ += ' ';
    bin_ += sc.name;
    matches_.path.push_back(sc.name);
    seen_here_.clear();
    next_positional_ = 0;
    many_filled_ = false;
    args_here_ = 0;
    return std::nullopt;
  }

  // `help [COMMAND]...`: the help of the named command on stdout.
  Exit help_command(std::size_t start) const {
    const std::vector<std::string>& argv = *argv_;
    std::vector<const Command*> chain = chain_;
    std::string bin = bin_;
    const std::string help_bin = bin_ + " help";
    const std::string help_usage = help_bin + " [COMMAND]...";
    bool of_help = false;
    bool escaped = false;
    for (std::size_t j = start; j < argv.size(); ++j) {
      const std::string& name = argv[j];
      if (!valid_utf8(name)) {
        return Exit{2, "", error_report("invalid UTF-8 was detected in one or more arguments", help_usage)};
      }
      if (!escaped && name == "--") {
        escaped = true;
        continue;
      }
      if (!escaped && name.size() > 1 && name[0] == '-') {
        return Exit{2, "", error_report("unexpected argument '" + name + "' found", help_usage)};
      }
      const Command& c = *chain.back();
      const Command* next = nullptr;
      if (!of_help) {
        for (const Command& sc : c.subcommands) {
          if (sc.name == name) next = &sc;
        }
      }
      if (next == nullptr && !of_help && name == "help" && !c.subcommands.empty()) {
        of_help = true;
        bin += " help";
        continue;
      }
      if (next == nullptr) {
        const std::string usage = of_help ? bin + " [COMMAND]..." : usage_line(chain, bin);
        return Exit{2, "", error_report("unrecognized subcommand '" + name + "'", usage)};
      }
      chain.push_back(next);
      bin += ' ';
      bin += name;
    }
    return Exit{0, of_help ? render_help_command(bin) : render(program_, chain, bin), ""};
  }

  std::variant<Matches, Exit> finish() {
    const Command& c = cmd();
    if (c.help_when_empty && args_here_ == 0) return Exit{2, "", render(program_, chain_, bin_)};
    if (!c.subcommands.empty() && c.subcommand_required) {
      std::string names;
      for (const Command& sc : c.subcommands) names += sc.name + ", ";
      names += "help";
      return usage_error("'" + bin_ +
                         "' requires a subcommand but one was not provided\n  [subcommands: " + names + "]");
    }
    if (auto e = missing_positionals()) return std::move(*e);
    fill_defaults();
    return std::move(matches_);
  }

  void fill_defaults() {
    for (const Command* c : chain_) {
      for (const Opt& o : c->options) {
        if (!o.default_value || matches_.find(key_of(o)) != nullptr) continue;
        matches_.values.push_back(
            MatchedValue{key_of(o), *o.default_value, false, default_number(o.kind, o.default_value)});
      }
      for (const Positional& p : c->positionals) {
        if (!p.default_value || matches_.find(p.id) != nullptr) continue;
        matches_.values.push_back(
            MatchedValue{p.id, *p.default_value, false, default_number(p.kind, p.default_value)});
      }
    }
  }

  const Program& program_;
  const std::vector<std::string>* argv_ = nullptr;
  const Builtins builtins_;
  std::vector<const Command*> chain_;
  std::vector<const Opt*> visible_;  // user options the current command accepts
  std::string bin_;                  // the invoked name plus the subcommands so far, e.g. "quon_indexer db"
  Matches matches_;
  std::vector<const Opt*> seen_here_;  // options given on the current command
  std::size_t next_positional_ = 0;
  bool many_filled_ = false;   // the current `many` positional has a value
  std::size_t args_here_ = 0;  // arguments given on the current command
  bool trailing_ = false;      // after "--": only positionals
};

std::string bin_name(const Program& program, const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return program.name;
  const std::string& a0 = argv[0];
  const std::size_t slash = a0.rfind('/');
  if (slash == std::string::npos) return a0;
  if (slash + 1 == a0.size()) return program.name;
  return a0.substr(slash + 1);
}

}  // namespace

const MatchedValue* Matches::find(std::string_view key) const {
  for (const MatchedValue& v : values) {
    if (v.key == key) return &v;
  }
  return nullptr;
}

std::vector<std::string> Matches::all(std::string_view key) const {
  std::vector<std::string> out;
  for (const MatchedValue& v : values) {
    if (v.key == key) out.push_back(v.text);
  }
  return out;
}

bool Matches::given(std::string_view key) const {
  const MatchedValue* v = find(key);
  return v != nullptr && v->given;
}

std::optional<std::string> Matches::value(std::string_view key) const {
  const MatchedValue* v = find(key);
  if (v == nullptr) return std::nullopt;
  return v->text;
}

std::optional<std::int64_t> Matches::i64(std::string_view key) const {
  const MatchedValue* v = find(key);
  if (v == nullptr) return std::nullopt;
  return v->number;
}

std::variant<Matches, Exit> parse(const Program& program, const std::vector<std::string>& argv) {
  Walker walker(program, bin_name(program, argv));
  return walker.run(argv);
}

std::variant<Matches, Exit> parse(const Program& program, int argc, const char* const* argv) {
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return parse(program, args);
}

std::string render_help(const Program& program, const std::vector<std::string>& path, std::string_view bin) {
  std::vector<const Command*> chain{&program.root};
  std::string name = bin.empty() ? program.name : std::string(bin);
  for (const std::string& step : path) {
    const Command* next = nullptr;
    for (const Command& sc : chain.back()->subcommands) {
      if (sc.name == step) next = &sc;
    }
    if (next == nullptr) return {};
    chain.push_back(next);
    name += ' ';
    name += step;
  }
  return render(program, chain, name);
}

std::string render_version(const Program& program) {
  return program.name + " " + program.version + "\n";
}

void exit_with(const Exit& exit) {
  if (!exit.out.empty()) std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  if (!exit.err.empty()) std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(exit.status);
}

}  // namespace quon::args
