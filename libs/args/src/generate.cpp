/*
 * Flattens the command tree into a list of nodes, each with its path and accepted options, and
 * prints that list as bash, zsh and fish completion scripts and a manual page. The four generators
 * do not depend on each other but share the helpers for option lists, names and path detection.
 * Each output language has its own escaping function, and grammar text has to pass through the one
 * that fits its place. write_generated_files runs all four and stores the results.
 */
#include "quon/args/generate.hpp"

#include <cstdio>
#include <string_view>

#include "grammar_view.hpp"

namespace quon::args {

namespace {

// Names and texts as the parser shows them.
using detail::display;
using detail::is_flag;
using detail::kHelpCommandText;
using detail::value_name_of;

// One command of the tree with what it accepts.
struct Node {
  std::vector<std::string> path;  // subcommand names from the top; empty: the program itself
  // Points into the Program, as the options below do, so the Program must outlive the nodes.
  const Command* cmd = nullptr;
  std::vector<const Opt*> options;  // its own, then the globals of its ancestors
};

// Walks the tree depth first and pushes a command before its subcommands, so the program itself is
// out[0] and a parent precedes its children. man_page and zsh_completion depend on that order. The
// inherited list is taken by value: globals added in one branch do not reach its siblings.
void collect(const Command& cmd, std::vector<std::string> path, std::vector<const Opt*> inherited,
             std::vector<Node>& out) {
  Node n;
  n.path = path;
  n.cmd = &cmd;
  for (const Opt& o : cmd.options) n.options.push_back(&o);
  n.options.insert(n.options.end(), inherited.begin(), inherited.end());
  // Runs after the node's own list is filled, so a global option is listed once on the command
  // that declares it and is passed on to the levels below.
  for (const Opt& o : cmd.options) {
    if (o.global) inherited.push_back(&o);
  }
  out.push_back(n);
  for (const Command& sc : cmd.subcommands) {
    std::vector<std::string> p = path;
    p.push_back(sc.name);
    collect(sc, std::move(p), inherited, out);
  }
}

std::vector<Node> nodes(const Program& program) {
  std::vector<Node> out;
  collect(program.root, {}, {}, out);
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string s;
  for (const std::string& p : parts) {
    if (!s.empty()) s += sep;
    s += p;
  }
  return s;
}

// Values that name a file or directory get the shells' file completion.
bool is_path(std::string_view value_name) {
  for (std::string_view n : {"FILE", "PATH", "DIR", "SOCKET"}) {
    if (value_name == n) return true;
    // A longer name counts when the word follows an underscore: OUTPUT_DIR has '_' at index 10 - 3
    // - 1 = 6 and matches, SUBDIR has 'B' before DIR and does not. The size test comes first so
    // that this index exists.
    if (value_name.size() > n.size() && value_name.substr(value_name.size() - n.size()) == n &&
        value_name[value_name.size() - n.size() - 1] == '_') {
      return true;
    }
  }
  return false;
}

// The built-in options of a command, as the parser adds them.
std::vector<Opt> builtins(const Program& program, bool top) {
  // No value name is set, so is_flag holds for the built-ins and no generator expects a value
  // after them.
  std::vector<Opt> b{Opt{.long_name = "help", .short_name = 'h', .help = "Print help"}};
  if (top && !program.version.empty()) {
    b.push_back(Opt{.long_name = "version", .short_name = 'V', .help = "Print version"});
  }
  return b;
}

// Returns copies rather than pointers, because the built-ins live in a temporary vector that is
// gone when this returns. They come after the grammar's options.
std::vector<Opt> all_options(const Program& program, const Node& n) {
  std::vector<Opt> out;
  for (const Opt* o : n.options) out.push_back(*o);
  for (Opt& b : builtins(program, n.path.empty())) out.push_back(std::move(b));
  return out;
}

std::string usage(const Program& program, const Node& n) {
  std::string u = program.name;
  for (const std::string& p : n.path) u += " " + p;
  // Looks at the grammar's options alone; a command that has just the built-in help shows no
  // [OPTIONS].
  if (!n.options.empty()) u += " [OPTIONS]";
  for (const Positional& p : n.cmd->positionals) u += " " + display(p);
  if (!n.cmd->subcommands.empty()) u += n.cmd->subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return u;
}

// A function name for the shells: the program and path with every other character as '_'.
std::string ident(const Program& program, const std::vector<std::string>& path) {
  // For a program my-tool and the path db create this gives _my_tool_db_create. The zsh script
  // calls functions by this name, so definition and call must both get it from here.
  std::string s = "_" + program.name;
  for (const std::string& p : path) s += "_" + p;
  for (char& c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) c = '_';
  }
  return s;
}

// 'text' for a POSIX shell.
std::string sh_quote(std::string_view s) {
  std::string q = "'";
  for (const char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one is
      // added and a new quote opens: it's becomes 'it'\''s'.
      q += "'\\''";
    } else {
      q += c;
    }
  }
  q += '\'';
  return q;
}

// ---------------------------------------------------------------------------------------------
// bash

std::string option_words(const std::vector<Opt>& opts, bool valued_only, bool paths_only) {
  // Each word has a space on both sides, as in " -o --out ", so the script can search for " $w "
  // and match whole words. Without the outer spaces the first and last words would not be found.
  std::string s = " ";
  for (const Opt& o : opts) {
    if (valued_only && is_flag(o)) continue;
    if (paths_only && !is_path(o.value_name)) continue;
    if (o.short_name != 0) s += std::string("-") + o.short_name + " ";
    if (!o.long_name.empty()) s += "--" + o.long_name + " ";
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// zsh

// Text inside an _arguments description: brackets and backslashes escaped.
std::string zsh_desc(std::string_view s) {
  std::string out;
  for (const char c : s) {
    // The colon is escaped too, since it separates the fields of an _arguments spec.
    if (c == '[' || c == ']' || c == '\\' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

// An option -o/--out with value FILE and help "Output" becomes '(-o
// --out)'{-o+,--out=}'[Output]:FILE:_files'. The exclusion list stops zsh from offering one form
// after the other was typed. A value that is not a path keeps an empty action, so zsh shows its
// name but offers no words.
std::string zsh_option_spec(const Opt& o) {
  const std::string desc = "[" + zsh_desc(o.help) + "]";
  std::string value;
  if (!is_flag(o)) value = ":" + zsh_desc(o.value_name) + ":" + (is_path(o.value_name) ? "_files" : "");
  const bool help_like = o.long_name == "help" || o.long_name == "version";
  std::string exclusion;
  if (help_like) {
    // Excludes the other options and the remaining arguments, as nothing else is useful beside
    // help or version.
    exclusion = "(- *)";
  } else if (o.short_name != 0 && !o.long_name.empty()) {
    exclusion = std::string("(-") + o.short_name + " --" + o.long_name + ")";
  }
  std::vector<std::string> forms;
  // The '+' lets a value follow directly or as the next word; the '=' below does the same for a
  // long name, with an equals sign or a space.
  if (o.short_name != 0) forms.push_back(std::string("-") + o.short_name + (is_flag(o) ? "" : "+"));
  if (!o.long_name.empty()) forms.push_back("--" + o.long_name + (is_flag(o) ? "" : "="));
  std::string spec;
  if (forms.size() == 1) {
    spec = sh_quote(exclusion + forms[0] + desc + value);
  } else {
    // The braces stay outside the quotes so that the shell expands them into two specs, one for
    // each form. This branch needs both forms.
    spec = sh_quote(exclusion) + "{" + forms[0] + "," + forms[1] + "}" + sh_quote(desc + value);
  }
  return spec;
}

// ---------------------------------------------------------------------------------------------
// fish

std::string fish_quote(std::string_view s) {
  std::string q = "'";
  for (const char c : s) {
    // Unlike a POSIX shell, fish reads a backslash inside single quotes, so it's becomes 'it\'s'
    // and a backslash has to be doubled.
    if (c == '\'' || c == '\\') q += '\\';
    q += c;
  }
  q += '\'';
  return q;
}

// The path db create becomes "__fish_seen_subcommand_from db; and __fish_seen_subcommand_from
// create". An empty path gives an empty string, which is no usable condition, so callers handle
// the top themselves.
std::string fish_seen(const std::vector<std::string>& path) {
  std::vector<std::string> parts;
  for (const std::string& p : path) parts.push_back("__fish_seen_subcommand_from " + p);
  return join(parts, "; and ");
}

std::string fish_option(const Opt& o) {
  std::string s;
  if (o.short_name != 0) s += std::string(" -s ") + o.short_name;
  if (!o.long_name.empty()) s += " -l " + o.long_name;
  // -r demands a value and -F allows file names in spite of the script's general -f. -x demands a
  // value and offers no files. A flag gets neither.
  if (!is_flag(o)) s += is_path(o.value_name) ? " -r -F" : " -x";
  s += " -d " + fish_quote(o.help);
  return s;
}

// ---------------------------------------------------------------------------------------------
// roff

std::string roff(std::string_view s) {
  std::string out;
  bool line_start = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // A dot or apostrophe at the start of a line would make roff read the line as a request. The
    // zero-width \& prevents that and prints nothing, so it does no harm when the caller puts the
    // text in the middle of a line.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    line_start = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c == '/') {
      out += "/\\:";  // a long path may break after a slash
    } else if (s.substr(i, 3) == "\u2014") {
      out += "\\(em";
      // The dash takes three bytes in UTF-8; two are skipped here and the loop steps over the
      // third.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Paragraphs separated by blank lines, as roff text with .PP between them.
std::string paragraphs(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  // An empty text still passes once and gives an empty line. For "a\n\nb" the first piece ends at
  // 1 and the next starts at 3; its end is 4, so from becomes 6 and the loop stops.
  while (from <= text.size()) {
    std::size_t end = text.find("\n\n", from);
    if (end == std::string_view::npos) end = text.size();
    if (!out.empty()) out += ".PP\n";
    out += roff(text.substr(from, end - from)) + "\n";
    from = end + 2;
  }
  return out;
}

std::string man_option_label(const Opt& o) {
  std::vector<std::string> forms;
  // The font escapes stay outside roff(), which would turn their backslashes into printed ones.
  if (o.short_name != 0) forms.push_back("\\fB" + roff(std::string("-") + o.short_name) + "\\fR");
  if (!o.long_name.empty()) forms.push_back("\\fB" + roff("--" + o.long_name) + "\\fR");
  std::string s = join(forms, ", ");
  if (!is_flag(o)) s += " \\fI" + roff(o.value_name) + "\\fR";
  return s;
}

std::string with_default(const std::string& help, const std::optional<std::string>& def) {
  if (!def) return help;
  return help + (help.empty() ? "" : " ") + "[default: " + *def + "]";
}

// With own_only set, globals and built-ins are left out; man_page does this for subcommands, so
// that help is not repeated under every heading. Otherwise everything the node accepts is listed.
// After .TP the next line is the label and the text below it is indented.
void man_entries(std::string& out, const Program& program, const Node& n, bool own_only) {
  for (const Positional& p : n.cmd->positionals) {
    out += ".TP\n\\fI" + roff(display(p)) + "\\fR\n" +
           roff(with_default(p.help, p.required ? std::nullopt : p.default_value)) + "\n";
  }
  std::vector<Opt> opts;
  if (own_only) {
    for (const Opt& o : n.cmd->options) {
      if (!o.global) opts.push_back(o);
    }
  } else {
    opts = all_options(program, n);
  }
  for (const Opt& o : opts) {
    out += ".TP\n" + man_option_label(o) + "\n" + roff(with_default(o.help, o.default_value)) + "\n";
  }
}

}  // namespace

// Emits tables keyed by command path and a fixed piece of script that reads them. Only the tables
// depend on the grammar, so a new lookup needs both a table filled here and a use in the script.
std::string bash_completion(const Program& program) {
  const std::string fn = ident(program, {});
  std::string s = "# bash completion for " + program.name + ", generated from its command-line grammar.\n";
  s += fn + "() {\n";
  s += "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n";
  s += "  local path=_ i w\n";
  s += "  local -A subs opts valued paths files\n";
  for (const Node& n : nodes(program)) {
    // Bash refuses an empty key: the top is "_", "db create" is "_ db create".
    const std::string key = sh_quote(join(n.path, " ").empty() ? "_" : "_ " + join(n.path, " "));
    std::vector<std::string> names;
    for (const Command& sc : n.cmd->subcommands) names.push_back(sc.name);
    // The parser's implicit help command is offered wherever there are subcommands.
    if (!names.empty()) names.emplace_back("help");
    const std::vector<Opt> opts = all_options(program, n);
    // One path positional is enough to offer files, because the script does not track which
    // positional is being typed.
    bool file_positional = false;
    for (const Positional& p : n.cmd->positionals)
      file_positional = file_positional || is_path(value_name_of(p));
    s += "  subs[" + key + "]=" + sh_quote(join(names, " ")) + "\n";
    s += "  opts[" + key + "]=" + sh_quote(option_words(opts, false, false)) + "\n";
    s += "  valued[" + key + "]=" + sh_quote(option_words(opts, true, false)) + "\n";
    s += "  paths[" + key + "]=" + sh_quote(option_words(opts, true, true)) + "\n";
    if (file_positional) s += "  files[" + key + "]=1\n";
  }
  // Replays the words before the cursor to find the current path. A valued option skips the next
  // word, so in "prog -o db" the db is a value and not a command. The word help leaves the path
  // alone, so "prog help db" still moves on to db. Afterwards the order of tests matters: an
  // option's value comes first, then options after a dash, then subcommands, and files last.
  s += R"(  for ((i = 1; i < COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    if [[ $w == -* ]]; then
      [[ $w != *=* && ${valued[$path]} == *" $w "* ]] && ((i++))
      continue
    fi
    [[ $w != help && " ${subs[$path]} " == *" $w "* ]] && path="$path $w"
  done
  if [[ ${valued[$path]} == *" $prev "* ]]; then
    [[ ${paths[$path]} == *" $prev "* ]] && COMPREPLY=($(compgen -f -- "$cur"))
    return 0
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "${opts[$path]}" -- "$cur"))
  elif [[ -n ${subs[$path]} ]]; then
    COMPREPLY=($(compgen -W "${subs[$path]}" -- "$cur"))
  elif [[ -n ${files[$path]} ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
  return 0
}
)";
  s += "complete -o filenames -F " + fn + " " + program.name + "\n";
  return s;
}

std::string zsh_completion(const Program& program) {
  std::string s = "#compdef " + program.name + "\n";
  s += "# zsh completion for " + program.name + ", generated from its command-line grammar.\n";
  const std::vector<Node> all = nodes(program);
  // Innermost first, so every function is defined before the file's last line runs the top one.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const Node& n = *it;
    s += "\n" + ident(program, n.path) + "() {\n";
    const bool has_subs = !n.cmd->subcommands.empty();
    // _arguments -C changes curcontext and reports through state and line, so all three are made
    // local to keep the caller's values.
    if (has_subs) s += "  local curcontext=$curcontext state line\n";
    // -s accepts stacked single-letter options such as -ab, and -S stops offering options after a
    // bare "--".
    s += std::string("  _arguments -s -S") + (has_subs ? " -C" : "");
    for (const Opt& o : all_options(program, n)) s += " \\\n    " + zsh_option_spec(o);
    for (const Positional& p : n.cmd->positionals) {
      // "*:" takes all remaining words, ":" marks a required argument and "::" an optional one, so
      // an optional COUNT gives '::COUNT:'.
      const std::string prefix = p.many ? "*:" : p.required ? ":" : "::";
      s += " \\\n    " +
           sh_quote(prefix + zsh_desc(value_name_of(p)) + ":" + (is_path(value_name_of(p)) ? "_files" : ""));
    }
    if (has_subs) {
      // The first word sets the state to command, later ones to args. The double colon after the
      // star narrows the word list to the remaining arguments, so a subcommand's function sees its
      // own name as the first word, just as the top function does.
      s += " \\\n    ': :->command' \\\n    '*:: :->args'\n";
      s += "  case $state in\n    command)\n      local -a commands=(\n";
      for (const Command& sc : n.cmd->subcommands) s += "        " + sh_quote(sc.name + ":" + sc.help) + "\n";
      s += "        " + sh_quote("help:" + std::string(kHelpCommandText)) + "\n";
      s += "      )\n      _describe -t commands command commands ;;\n    args)\n      case $line[1] in\n";
      for (const Command& sc : n.cmd->subcommands) {
        std::vector<std::string> p = n.path;
        p.push_back(sc.name);
        s += "        " + sc.name + ") " + ident(program, p) + " ;;\n";
      }
      s += "      esac ;;\n  esac\n";
    } else {
      s += "\n";
    }
    s += "}\n";
  }
  // zsh runs the file itself on the first completion, so without this call that first attempt
  // would define functions and offer nothing.
  s += "\n" + ident(program, {}) + " \"$@\"\n";
  return s;
}

std::string fish_completion(const Program& program) {
  const std::string c = "complete -c " + program.name;
  std::string s = "# fish completion for " + program.name + ", generated from its command-line grammar.\n";
  // Turns off file names for the whole command; path options and path positionals allow them again
  // with -F.
  s += c + " -f\n";
  for (const Node& n : nodes(program)) {
    const std::string seen = fish_seen(n.path);
    std::vector<std::string> names;
    for (const Command& sc : n.cmd->subcommands) names.push_back(sc.name);
    if (!names.empty()) {
      names.emplace_back("help");
      // At the top the names are offered until a subcommand appears. For db with create and drop
      // the condition is "__fish_seen_subcommand_from db; and not __fish_seen_subcommand_from
      // create drop help", so they stop once one is chosen.
      const std::string cond = n.path.empty()
                                   ? std::string("__fish_use_subcommand")
                                   : seen + "; and not __fish_seen_subcommand_from " + join(names, " ");
      for (const Command& sc : n.cmd->subcommands) {
        s += c + " -n " + fish_quote(cond) + " -a " + sc.name + " -d " + fish_quote(sc.help) + "\n";
      }
      s += c + " -n " + fish_quote(cond) + " -a help -d " + fish_quote(kHelpCommandText) + "\n";
    }
    // Globals apply at every depth, so they are given once, without a condition.
    for (const Opt& o : n.cmd->options) {
      std::string cond = o.global ? "" : n.path.empty() ? "__fish_use_subcommand" : seen;
      s += c + (cond.empty() ? "" : " -n " + fish_quote(cond)) + fish_option(o) + "\n";
    }
    for (const Opt& o : builtins(program, n.path.empty())) {
      if (o.long_name == "help" && !n.path.empty()) continue;  // given once for every depth below
      // The top alone accepts version, so it is no longer offered after a subcommand.
      const std::string cond = o.long_name == "version" ? "__fish_use_subcommand" : "";
      s += c + (cond.empty() ? "" : " -n " + fish_quote(cond)) + fish_option(o) + "\n";
    }
    for (const Positional& p : n.cmd->positionals) {
      if (is_path(value_name_of(p)) && !n.path.empty()) s += c + " -n " + fish_quote(seen) + " -F\n";
    }
  }
  return s;
}

std::string man_page(const Program& program, const ManPage& page) {
  std::string upper = program.name;
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  const std::vector<Node> all = nodes(program);
  std::string s = ".\\\" Generated from the command-line grammar of " + program.name + ".\n";
  // The third argument, the date, stays empty, so the page depends on nothing but the grammar and
  // the given texts.
  s += ".TH \"" + upper + "\" \"1\" \"\" \"" + roff(program.name + " " + program.version) +
       "\" \"User Commands\"\n";
  // Left-aligned without hyphenation: paths and option names stay whole.
  s += ".nh\n.ad l\n";
  s += ".SH NAME\n" + roff(program.name) + " \\- " + roff(program.about) + "\n";
  s += ".SH SYNOPSIS\n";
  for (const Node& n : all) {
    // The synopsis lists commands that can run: a group below the top is skipped, and so is the
    // top if it requires a subcommand. With db requiring create under such a top, the one line is
    // "prog db create".
    if (!n.cmd->subcommands.empty() && !n.path.empty()) continue;
    if (n.path.empty() && n.cmd->subcommand_required) continue;
    s += ".br\n" + roff(usage(program, n)) + "\n";
  }
  s += ".SH DESCRIPTION\n";
  s += paragraphs(page.description.empty() ? program.about : page.description);
  s += ".SH OPTIONS\n";
  man_entries(s, program, all.front(), false);
  if (all.size() > 1) {
    s += ".SH COMMANDS\n";
    for (std::size_t i = 1; i < all.size(); ++i) {
      const Node& n = all[i];
      s += ".SS \"" + roff(join(n.path, " ")) + "\"\n";
      s += roff(n.cmd->help) + "\n.PP\n" + roff(usage(program, n)) + "\n";
      if (!n.cmd->subcommands.empty()) {
        std::vector<std::string> names;
        for (const Command& sc : n.cmd->subcommands) names.push_back(sc.name);
        s += ".PP\nCommands: " + roff(join(names, ", ")) + ".\n";
      }
      man_entries(s, program, n, true);
    }
  }
  for (const auto& [heading, text] : page.sections) s += ".SH " + roff(heading) + "\n" + paragraphs(text);
  return s;
}

int write_generated_files(const Program& program, const ManPage& page, int argc, const char* const* argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argc > 0 ? argv[0] : "generator");
    return 2;
  }
  const std::string dir = argv[1];
  // All four texts are complete before the first file is opened, so an exception while generating
  // leaves existing files untouched.
  const std::vector<std::pair<std::string, std::string>> files = {
      {dir + "/" + program.name + ".bash", bash_completion(program)},
      {dir + "/_" + program.name, zsh_completion(program)},
      {dir + "/" + program.name + ".fish", fish_completion(program)},
      {dir + "/" + program.name + ".1", man_page(program, page)},
  };
  for (const auto& [path, text] : files) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered data may reach the disk only on closing, so a failed fclose counts as a failed
    // write. Files finished before a failure stay in place.
    if (f != nullptr && std::fclose(f) != 0) return 1;
    if (!ok) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace quon::args
