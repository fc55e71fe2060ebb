/*
 * Builds help screens and error reports as strings and prints nothing. render describes the last
 * command of the chain, which must not be empty; the commands above it add just their global
 * options. It gathers rows for each section, and append_section aligns them, so every section has
 * its own text column.
 */
#include "render.hpp"

#include <algorithm>
#include <optional>

#include "grammar_view.hpp"

namespace quon::args::detail {

namespace {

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
      // Padding uses the drawn width, while the longest label uses the counted one. Take "-x <X>",
      // drawn 6 and counted 10, beside "    --all" with 9: they get 12 - 6 = 6 and 12 - 9 = 3
      // spaces, so both texts start in one column. A label_width below the drawn width could wrap
      // this unsigned subtraction.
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

}  // namespace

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
    // The implicit help command is listed only beside real subcommands; 4 is the width of its
    // label.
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

std::string render_help_command(std::string_view bin) {
  std::string out(kHelpCommandText);
  out += "\n\nUsage: ";
  out += bin;
  out += " [COMMAND]...\n";
  append_section(out, "Arguments", {Row{"[COMMAND]...", 12, "Print help for the subcommand(s)"}});
  return out;
}

std::string error_report(std::string_view message, std::string_view usage,
                         const std::vector<std::string>& tips) {
  std::string err = "error: ";
  err += message;
  err += "\n";
  for (const std::string& tip : tips) {
    err += "\n  tip: ";
    err += tip;
  }
  // A tip leaves its line open, so two newlines are needed for a blank line before the usage.
  // Without tips the message has already ended its line and one is enough.
  err += tips.empty() ? "\n" : "\n\n";
  err += "Usage: ";
  err += usage;
  err += "\n\n";
  err += kTryHelp;
  return err;
}

}  // namespace quon::args::detail
