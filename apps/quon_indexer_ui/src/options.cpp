/*
 * Defines the command line, turns its matches and the environment into checked Options, and builds
 * the command shown to a user who needs the access link. grammar and make_options take their
 * defaults from the same env functions, so the help and the run agree. link_command compares a run
 * with those defaults again to leave out arguments that would change nothing. Listen addresses
 * pass through parse_listen, whose normalised host makes them comparable as text.
 */
#include "options.hpp"

#include <sys/stat.h>

#include <boost/asio/ip/address.hpp>
#include <charconv>

namespace quon::ui {

std::string ListenAddress::authority(std::uint16_t p) const {
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(p);
}

// A host that does not parse counts as not loopback, so it falls on the strict side of the
// --allow-remote check.
bool ListenAddress::loopback() const {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(host, ec);
  return !ec && a.is_loopback();
}

Result<ListenAddress> parse_listen(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return Error::with("--listen \"" + std::string(text) + "\": " + std::string(why));
  };
  // The last colon is the separator, since an IPv6 address has colons of its own: "[::1]:7780"
  // splits into "[::1]" and "7780".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("expected ADDR:PORT");
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  ListenAddress out;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    out.ipv6 = true;
  }
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return bad("ADDR must be a numeric IPv4 address or an IPv6 address in brackets");
  if (addr.is_v6() != out.ipv6) return bad("an IPv6 address needs brackets: [ADDR]:PORT");
  unsigned port = 0;
  // from_chars stops at the first character it cannot use, so end is checked to refuse "80x".
  // Parsing into a wider unsigned lets 70000 be read and then refused by the range check instead
  // of wrapping to 4464.
  const auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || perr != std::errc{} || end != port_text.data() + port_text.size() || port > 65535)
    return bad("PORT must be a number from 0 to 65535");
  // The library's spelling is stored, not the user's: "0:0:0:0:0:0:0:1" becomes "::1".
  // link_command relies on this when it compares addresses as strings.
  out.host = addr.to_string();
  out.port = static_cast<std::uint16_t>(port);
  return out;
}

args::Program grammar(const env::Environment& env) {
  args::Program p;
  p.name = "quon_indexer_ui";
  p.version = std::string(kVersion);
  p.about = "Quon Indexer admin UI \u2014 a web page for the search server, on a loopback address";
  auto opt = [](std::string name, std::string value, std::string help, std::string def) {
    auto o = args::valued(std::move(name), std::move(value), std::move(help));
    o.default_value = std::move(def);
    return o;
  };
  p.root.options = {
      opt("socket", "PATH", "Unix socket answering rpc.health", env::ui_socket(env)),
      opt("server-socket", "PATH", "The search server's socket", env::server_socket(env)),
      opt("listen", "ADDR:PORT", "Address of the web page (loopback unless --allow-remote)",
          env::ui_listen(env)),
      opt("state-dir", "DIR", "Directory holding the access token", env::ui_state_dir(env)),
      args::flag("allow-remote", "Allow a --listen address other than loopback"),
      args::flag("print-url", "Print the page's address with its access token and exit"),
  };
  return p;
}

Result<Options> make_options(const args::Matches& m, const env::Environment& env) {
  Options o;
  o.socket = m.value("socket").value_or(env::ui_socket(env));
  o.server_socket = m.value("server-socket").value_or(env::server_socket(env));
  o.state_dir = m.value("state-dir").value_or(env::ui_state_dir(env));
  o.allow_remote = m.flag("allow-remote");
  o.print_url = m.flag("print-url");
  auto listen = parse_listen(m.value("listen").value_or(env::ui_listen(env)));
  if (!listen) return listen.error();
  o.listen = *listen;
  // This is where a non-loopback address is refused; serve merely warns about one that got through
  // with --allow-remote.
  if (!o.listen.loopback() && !o.allow_remote) {
    return Error::with("--listen " + o.listen.authority(o.listen.port) +
                       " is not a loopback address; add --allow-remote to serve other machines");
  }
  o.log_level = logging::level_from_env(env);
  return o;
}

namespace {

// Arguments made up of characters from the list stay bare; others, the empty one included, go in
// single quotes. A quote inside closes the string, adds an escaped quote and reopens it: it's
// becomes 'it'\''s'.
std::string shell_quoted(const std::string& arg) {
  const bool plain = !arg.empty() && arg.find_first_not_of(
                                         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "0123456789/._-:+=@%,") == std::string::npos;
  if (plain) return arg;
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string link_command(const Options& o, std::uint16_t bound_port, const env::Environment& env,
                         const std::string& program) {
  std::string out = shell_quoted(program) + " --print-url";
  if (o.state_dir != env::ui_state_dir(env)) out += " --state-dir " + shell_quoted(o.state_dir);
  const std::string bound = o.listen.authority(bound_port);
  auto fallback = parse_listen(env::ui_listen(env));
  if (!fallback || fallback->authority(fallback->port) != bound) out += " --listen " + shell_quoted(bound);
  return out;
}

// Walks path_var entry by entry, skipping empty ones, and returns exe unchanged when it cannot be
// examined or no entry matches.
std::string program_name(const std::string& exe, std::string_view path_var) {
  struct stat self {};
  if (::stat(exe.c_str(), &self) != 0) return exe;
  while (true) {
    const auto colon = path_var.find(':');
    const std::string dir(path_var.substr(0, colon));
    if (!dir.empty()) {
      struct stat st {};
      const std::string candidate = dir + "/quon_indexer_ui";
      // Device and inode identify the file. stat follows symlinks, so a link in a PATH directory
      // that leads to this executable counts as a match.
      if (::stat(candidate.c_str(), &st) == 0 && st.st_dev == self.st_dev && st.st_ino == self.st_ino)
        return "quon_indexer_ui";
    }
    if (colon == std::string_view::npos) return exe;
    path_var.remove_prefix(colon + 1);
  }
}

}  // namespace quon::ui
