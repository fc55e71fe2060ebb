/*
 * Reads argv once, left to right, and ends with either the collected matches or an Exit holding
 * the status and the text for each stream. The run loop sends every argument to the long option,
 * short option or word handler, and the first handler to return an Exit ends the walk. A word
 * naming a subcommand makes that command current: the chain, the visible options and the invoked
 * name grow, and the per-command counters start over. When the arguments run out, finish() checks
 * what the last command still needs and then adds defaults. The result is moved out, so a Walker
 * serves a single run.
 */
#include "walker.hpp"

#include <optional>
#include <quon/env/utf8.hpp>
#include <utility>

#include "grammar_view.hpp"
#include "render.hpp"
#include "suggest.hpp"

namespace quon::args::detail {

namespace {

using env::valid_utf8;

// Integers: the accepted syntax and the error texts of the conventional strict decimal parse.

enum class IntError { None, Empty, InvalidDigit, TooLarge, TooSmall };

// Writes `out` on success alone; on failure the caller's value is untouched. Characters are judged
// left to right, so the first problem met decides the error: a digit that overflows is reported
// before a bad character further on.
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
    // For "-12", v goes 0, -1, -10, -12. Building a positive value and negating it at the end
    // would overflow on the lowest 64-bit number, whose magnitude is one above the largest
    // positive one.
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

// Gives a default the same numeric form as a typed value. The result is empty for other kinds, for
// an absent default and for text that parse_i64 rejects.
std::optional<std::int64_t> default_number(ValueKind kind, const std::optional<std::string>& def) {
  std::int64_t v = 0;
  if (kind == ValueKind::I64 && def && parse_i64(*def, v) == IntError::None) return v;
  return std::nullopt;
}

// Holds pointers into the Program and into argv, so both must outlive the walk and the command
// lists must not be resized during it.
class Walker {
 public:
  Walker(const Program& program, std::string bin) : program_(program), bin_(std::move(bin)) {
    chain_.push_back(&program.root);
    visible_ = user_options(chain_);
  }

  // The index goes to the option handlers by reference, because an option whose value is the next
  // argument moves it forward and the loop must not read that argument again.
  std::variant<Matches, Exit> run(const std::vector<std::string>& argv) {
    argv_ = &argv;
    for (std::size_t i = 1; i < argv.size(); ++i) {
      const std::string& a = argv[i];
      if (!valid_utf8(a)) return usage_error("invalid UTF-8 was detected in one or more arguments");
      // The first "--" is swallowed and not counted. From then on everything, a second "--"
      // included, goes to word() as plain text.
      if (!trailing_ && a == "--") {
        trailing_ = true;
        continue;
      }
      // Counted before dispatch, so `keys --verbose` is not an empty command for finish(). The
      // word that names a subcommand is counted too, but descend() then resets the count.
      ++args_here_;
      std::optional<Exit> stop;
      // A lone "-" and an empty argument are too short to be options and are handled as words.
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

  // Built-in names are tried first and so win over a user option of the same name. The version
  // option exists just on the root command, and there just when the program has a version; this is
  // why `keys -V` is an unknown argument.
  std::optional<Found> find_long(std::string_view name) const {
    if (name == builtins_.help.long_name) return Found{&builtins_.help, Role::Help};
    if (top() && !program_.version.empty() && name == builtins_.version.long_name) {
      return Found{&builtins_.version, Role::Version};
    }
    for (const Opt* o : visible_) {
      // Short-only options have an empty long name. The check stops an argument such as "--=x",
      // whose name part is empty, from matching one of them.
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
      // The built-in names join the candidates under the same conditions as in find_long(), so a
      // tip does not propose an option that the current command would reject.
      longs.push_back(builtins_.help.long_name);
      if (top() && !program_.version.empty()) longs.push_back(builtins_.version.long_name);
      const std::vector<std::string> close = similar(std::string_view(arg).substr(2), longs);
      // similar() puts the closest name last. For "--stor" against "store" the score is (4/4 + 4/5
      // + 1) / 3 = 0.93, which gives the tip '--store'.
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
    // `help` is handled by word() and is not in the grammar's list, so it has to be added here to
    // be suggested.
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

  // Returns nothing for a user option, which tells the caller to record it instead. Help is
  // rendered for the chain as it stands, so words after the request have no effect on which screen
  // appears.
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

  // Stores one occurrence of an option. Repetition is judged by the address of the Opt and within
  // the current command: `--verbose --verbose` fails, while `--store /a keys --store /b` passes,
  // since descend() clears seen_here_, and ends with "/b" in the place of "/a".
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
    // A dash makes the next argument an option here, even if it is a negative number: `--ttl -3`
    // fails and `--ttl=-3` works. A lone "-" is accepted as a value.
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
    // Moved just on success, so that run() skips the argument used up as the value.
    ++i;
    return next;
  }

  std::optional<Exit> long_option(std::size_t& i) {
    const std::string& a = (*argv_)[i];
    const std::string_view body = std::string_view(a).substr(2);
    // The split is at the first '=', so `--store=a=b` gives "a=b" and `--store=` gives an empty
    // text that counts as given. Without '=' the position is npos and the name is the whole body.
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const std::optional<Found> found = find_long(name);
    if (!found) return unknown_argument("--" + std::string(name));
    const Opt& o = *found->opt;
    if (is_flag(o)) {
      // Tested before the built-ins, so `--help=x` is an error and not a request for the help
      // screen.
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
      // The first option in the cluster that takes a value claims the rest of it: in "-vd/x" with
      // v a flag, d receives "/x". One leading '=' is dropped, so "-t=5" and "-t5" are the same,
      // and "-t=" gives an empty text.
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
    // Subcommands are looked up just until the first positional is filled; after that a word such
    // as `put` in `get k put` is plain text.
    if (!trailing_ && !c.subcommands.empty() && next_positional_ == 0 && !many_filled_) {
      if (a == "help") return help_command(i + 1);
      for (const Command& sc : c.subcommands) {
        if (sc.name == a) return descend(sc);
      }
    }
    if (next_positional_ < c.positionals.size()) {
      const Positional& p = c.positionals[next_positional_];
      // A `many` positional keeps the index where it is and so takes all the words that follow,
      // while an ordinary one hands over to the next.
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
    // Positionals before the index are filled, and a `many` one counts as filled after one value.
    // After `put k` the index is 1, so just <VALUE> is listed, though the usage below names both.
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
    // Runs while the parent is still current, so that the error lists the parent's arguments.
    // word() descends with no positional filled, so any required one on the parent stops the
    // descent here.
    if (auto e = missing_positionals()) return e;
    chain_.push_back(&sc);
    // Must follow the push, because the options are worked out from the whole chain.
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
      // `help help` asks about the help command itself. Nothing lies below it, so once of_help is
      // set any further name is unrecognized.
      if (next == nullptr && !of_help && name == "help" && !c.subcommands.empty()) {
        of_help = true;
        bin += " help";
        continue;
      }
      if (next == nullptr) {
        // The usage is that of the command reached so far: `help keys nope` shows the usage of
        // `vault keys`.
        const std::string usage = of_help ? bin + " [COMMAND]..." : usage_line(chain, bin);
        return Exit{2, "", error_report("unrecognized subcommand '" + name + "'", usage)};
      }
      chain.push_back(next);
      bin += ' ';
      bin += name;
    }
    return Exit{0, of_help ? render_help_command(bin) : render(program_, chain, bin), ""};
  }

  // The order decides which message appears. A bare `keys` gets its help screen on stderr with
  // status 2, `keys --verbose` gets the subcommand error, and positionals are checked after both.
  // Defaults come last, so they cannot hide an absent argument.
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

  // Covers the whole chain, so the root's options have their defaults under a subcommand too. A
  // key already present is left alone, and added values are marked as not given.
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
  // Found results hold addresses of these members, so they are valid as long as the Walker.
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

// "/opt/bin/vt" has its last slash at 8 and gives "vt". The program's own name stands in when
// argv[0] is absent, empty or ends in a slash.
std::string bin_name(const Program& program, const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return program.name;
  const std::string& a0 = argv[0];
  const std::size_t slash = a0.rfind('/');
  if (slash == std::string::npos) return a0;
  if (slash + 1 == a0.size()) return program.name;
  return a0.substr(slash + 1);
}

}  // namespace

std::variant<Matches, Exit> walk(const Program& program, const std::vector<std::string>& argv) {
  Walker walker(program, bin_name(program, argv));
  return walker.run(argv);
}

}  // namespace quon::args::detail
