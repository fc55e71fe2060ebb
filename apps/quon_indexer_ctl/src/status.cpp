/*
 * Builds a health report as one JSON value and prints it as JSON or text, and shows or follows
 * component logs. collect_status asks the supervisor, the server and the UI in turn over their
 * unix sockets; an unreachable one is recorded in an "error" member instead of ending the report.
 * report_ok then reduces the report to the exit status and render_status reads the same members,
 * so the key names tie collectors and readers together. run_logs takes its first lines from the
 * supervisor but reads appended ones straight from the log files, polling through read_appended.
 */
#include "status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <quon/env/fd.hpp>
#include <quon/openrpc/transport.hpp>
#include <utility>
#include <vector>

#include "output.hpp"

namespace quon::ctl {

namespace {

using openrpc::OpenRpcTransport;

// How often `logs -f` looks for appended lines.
constexpr auto kFollowInterval = std::chrono::milliseconds(200);
constexpr std::size_t kReadChunk = 64u << 10;

const char* const kNoSupervisorHint =
    " (is the supervisor running? scripts/start.sh starts it, or quon_proc in a terminal)";

// Every value handed to a coroutine is a named local moved in: GCC 12 destroys a braced temporary
// argument of a coroutine twice.

// One call on `t`; the result, or the error's text.
asio::awaitable<Result<json::Value>> call(const OpenRpcTransport& t, std::string_view method,
                                          json::Value params) {
  auto r = co_await t.call<json::Value>(method, std::move(params));
  if (!r) co_return Error::with(r.error().display());
  co_return Result<json::Value>(boost::system::in_place_value, std::move(*r));
}

// A member as it is, or null when the object lacks it.
json::Value member(const json::Value& v, std::string_view key) {
  // Anything but an object yields null too, so a reply of an unexpected shape can be queried
  // without a check at each lookup.
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? json::Value(nullptr) : *it;
}

// Strings come out without JSON quotes. Null, fractions, arrays and objects give the fallback,
// which is how unknown values appear as "-" in the tables.
std::string text_of(const json::Value& v, std::string_view key, std::string fallback = "-") {
  const json::Value m = member(v, key);
  if (m.is_string()) return m.get<std::string>();
  if (m.is_number_integer()) return std::to_string(m.get<std::int64_t>());
  if (m.is_boolean()) return m.get<bool>() ? "true" : "false";
  return fallback;
}

// A small file read whole (the /proc files); nothing when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path) {
  env::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buf[4096];
  // Reads to end of file, as files under /proc usually report a size of 0 and cannot be sized up
  // front.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Returns the supervisor's part of the report and appends to services through the reference. Both
// references must outlive the suspended coroutine; collect_status keeps them in its own frame
// while it awaits.
asio::awaitable<json::Value> collect_supervisor(const SupervisorSockets& sockets, json::Value& services) {
  json::Value sup{{"socket", sockets.proc_socket}, {"reachable", false}};
  std::string path = sockets.proc_socket;
  auto t = co_await OpenRpcTransport::unix_socket(std::move(path));
  if (!t) {
    sup["error"] = t.error().display() + kNoSupervisorHint;
    co_return sup;
  }
  auto info = co_await call(*t, "proc.info", json::Value::object());
  if (!info) {
    sup["error"] = info.error().message;
    co_return sup;
  }
  // Set once proc.info has answered. If service.list then fails, the supervisor still counts as
  // reachable, with an error beside it and no services.
  sup["reachable"] = true;
  for (const char* key : {"version", "pid", "state_dir", "problems"}) sup[key] = member(*info, key);

  auto list = co_await call(*t, "service.list", json::Value::object());
  if (!list) {
    sup["error"] = list.error().message;
    co_return sup;
  }
  for (const json::Value& s : member(*list, "services")) {
    json::Value service{{"name", member(s, "name")},
                        {"state", member(s, "state")},
                        {"should_run", member(s, "should_run")},
                        {"restarts", member(s, "restarts")},
                        {"reason", member(s, "reason")},
                        {"actions", json::Value::array()}};
    for (const json::Value& a : member(s, "actions")) {
      json::Value action{{"name", member(a, "name")},
                         {"state", member(a, "state")},
                         {"pid", member(a, "pid")},
                         {"restarts", member(a, "restarts")},
                         {"uptime_seconds", nullptr},
                         {"healthy", member(a, "healthy")},
                         {"last_health_error", member(a, "last_health_error")},
                         {"last_exit", member(a, "last_exit")},
                         {"reason", member(a, "reason")},
                         {"log", member(a, "log")}};
      if (action["pid"].is_number_integer()) {
        // Looks the pid up in this machine's /proc; without a pid or a readable entry the uptime
        // stays null.
        if (auto up = process_uptime_seconds(action["pid"].get<std::int64_t>()))
          action["uptime_seconds"] = *up;
      }
      // What a failed component last wrote usually says why ("Address already in use").
      if (action["state"] == "failed") {
        // One more call per failed component. If that call fails, the array stays empty;
        // components in other states get no last_lines member, which render_status allows for with
        // contains.
        json::Value params{
            {"name", service["name"]}, {"action", action["name"]}, {"lines", kFailureLogLines}};
        auto logs = co_await call(*t, "service.logs", std::move(params));
        json::Value lines = json::Value::array();
        if (logs) {
          for (const json::Value& la : member(*logs, "actions")) {
            if (member(la, "name") == action["name"]) lines = member(la, "lines");
          }
        }
        action["last_lines"] = std::move(lines);
      }
      service["actions"].push_back(std::move(action));
    }
    services.push_back(std::move(service));
  }
  co_return sup;
}

// The health of the program on `socket`; `out` keeps the transport when it answered.
asio::awaitable<json::Value> collect_health(const std::string& socket, std::optional<OpenRpcTransport>& out) {
  json::Value h{{"socket", socket}, {"healthy", false}};
  std::string path = socket;
  auto t = co_await OpenRpcTransport::unix_socket(std::move(path));
  if (!t) {
    h["error"] = t.error().display();
    co_return h;
  }
  auto r = co_await call(*t, "rpc.health", json::Value::object());
  if (!r) {
    h["error"] = r.error().message;
    co_return h;
  }
  // Any status but "ok" counts as unhealthy, yet the transport is still handed out below, so a
  // server that answers with another status is still asked for its databases.
  h["healthy"] = member(*r, "status") == "ok";
  if (!h["healthy"].get<bool>()) h["error"] = "rpc.health answered " + r->dump();
  out.emplace(std::move(*t));
  co_return h;
}

// The result's type carries the outcome: an array of databases, or an object with "error" when
// db.list fails. render_status tells them apart with is_array.
asio::awaitable<json::Value> collect_databases(const OpenRpcTransport& t) {
  json::Value dbs = json::Value::array();
  auto list = co_await call(t, "db.list", json::Value::object());
  if (!list) co_return json::Value{{"error", list.error().message}};
  for (const json::Value& d : member(*list, "databases")) {
    json::Value db{
        {"name", member(d, "name")}, {"documents", member(d, "num_docs")}, {"disk_bytes", nullptr}};
    json::Value params{{"db", db["name"]}};
    // A database whose db.info fails stays in the list with a null size.
    if (auto info = co_await call(t, "db.info", std::move(params)))
      db["disk_bytes"] = member(*info, "disk_bytes");
    dbs.push_back(std::move(db));
  }
  co_return dbs;
}

// A service that should not run cannot fail the report, whatever its state, and the database list
// has no say. The keys read here must exist, which collect_status sees to by filling them first.
bool report_ok(const json::Value& r) {
  if (!r["supervisor"]["reachable"].get<bool>()) return false;
  for (const json::Value& s : r["services"]) {
    if (s["should_run"] == true && s["state"] != "running") return false;
  }
  return r["server"]["healthy"] == true && r["ui"]["healthy"] == true;
}

// Rows of cells as columns two spaces apart, each line indented by `indent`.
std::string table(const std::vector<std::vector<std::string>>& rows, const std::string& indent) {
  // Two passes, because a column's width is known only after the last row. With COMPONENT (9) as
  // the widest cell, "ui" is followed by 9 - 2 + 2 = 9 spaces, so the next column starts 11
  // characters in. The last cell of a row gets no padding.
  std::vector<std::size_t> width;
  for (const auto& row : rows) {
    width.resize(std::max(width.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line = indent;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line.append(width[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string health_line(const char* label, const json::Value& h) {
  const std::string socket = text_of(h, "socket");
  if (h["healthy"] == true) return label + ("healthy (" + socket + ")\n");
  const std::string error = text_of(h, "error", "no answer");
  // A connection error names the socket already.
  const std::string where = error.find(socket) == std::string::npos ? " (" + socket + ")" : "";
  return label + ("not healthy: " + error + where + "\n");
}

// The supervisor keeps the last verdict of a stopped component; only a live one has a health.
std::string health_cell(const json::Value& a) {
  if (a["state"] != "running" && a["state"] != "starting") return "-";
  if (a["healthy"] == true) return "healthy";
  // A live component that is not healthy but has no error text is shown as "not yet" rather than
  // as a failure.
  return a["last_health_error"].is_string() ? "unhealthy" : "not yet";
}

// The state of the open log file `logs -f` follows.
struct Followed {
  std::string name;
  std::string path;
  env::Fd fd;
  // Inode of the file behind fd; a different one under path tells read_appended that the log was
  // replaced.
  ino_t ino = 0;
  std::string partial;  // bytes after the last line feed, printed once the line ends
};

// Opens `f.path` at its end (or its start, for a file that replaced the old one).
void open_followed(Followed& f, bool at_end) {
  // Works on a local descriptor and changes f last, so a failed reopen leaves the old file in use
  // and the next poll tries again.
  env::Fd fd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return;
  struct stat st {};
  // Taken from the descriptor, not the path, so the inode belongs to the file that was opened even
  // if the name is switched in between.
  if (::fstat(fd.get(), &st) != 0) return;
  if (at_end) (void)::lseek(fd.get(), 0, SEEK_END);
  f.ino = st.st_ino;
  f.fd = std::move(fd);
}

// The complete lines appended to `f` since the last call.
std::string read_appended(Followed& f) {
  std::string got;
  if (!f.fd.valid()) {
    // No file could be opened earlier, so whatever it holds now is new and is read from the start.
    open_followed(f, false);
    if (!f.fd.valid()) return got;
  }
  char buf[kReadChunk];
  auto drain = [&] {
    for (;;) {
      const ssize_t n = ::read(f.fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      f.partial.append(buf, static_cast<std::size_t>(n));
    }
  };
  drain();
  // Rotated (a new file under the name) or cut short: the rest of the old one, then the new from its start.
  struct stat now {};
  struct stat held {};
  // Compared after the drain, since a renamed log stays readable through the open descriptor and
  // its last lines would be lost by switching first. With the same inode, an offset beyond the
  // size means truncation: at offset 500 of a file now 100 bytes long, reading restarts at 0.
  const bool named = ::stat(f.path.c_str(), &now) == 0;
  if (named && ::fstat(f.fd.get(), &held) == 0) {
    if (now.st_ino != f.ino) {
      open_followed(f, false);
      if (f.fd.valid()) drain();
    } else if (::lseek(f.fd.get(), 0, SEEK_CUR) > held.st_size) {
      (void)::lseek(f.fd.get(), 0, SEEK_SET);
      drain();
    }
  }
  // For "ab\ncd" this returns "ab\n" and keeps "cd" until its line feed arrives, so output of
  // several components is not mixed within a line.
  const auto end = f.partial.rfind('\n');
  if (end == std::string::npos) return got;
  got = f.partial.substr(0, end + 1);
  f.partial.erase(0, end + 1);
  return got;
}

}  // namespace

// Shows the two largest units and cuts off the rest: 75 is 1m15s, 3725 is 1h02m, 90061 is 1d01h.
// Below a minute there are just seconds, and negative input gives 0s.
std::string format_duration(std::int64_t s) {
  char buf[32];
  if (s < 0) s = 0;
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(s));
  } else if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%lldm%02llds", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  } else if (s < 86400) {
    std::snprintf(buf, sizeof buf, "%lldh%02lldm", static_cast<long long>(s / 3600),
                  static_cast<long long>(s % 3600 / 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lldd%02lldh", static_cast<long long>(s / 86400),
                  static_cast<long long>(s % 86400 / 3600));
  }
  return buf;
}

// 1023 stays "1023 B" and 1536 becomes "1.5 KiB". Units end at TiB, so larger values just grow in
// number. Rounding comes after the unit is chosen: 1048575 prints as "1024.0 KiB".
std::string format_bytes(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes) / 1024.0;
  std::size_t u = 0;
  while (v >= 1024.0 && u + 1 < std::size(units)) {
    v /= 1024.0;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

// Uptime is the time since boot minus the start time, which /proc counts in clock ticks. With 100
// ticks a second, a start at 450000 and 5000.12 seconds since boot, the result is 5000 - 4500 =
// 500.
std::optional<std::int64_t> process_uptime_seconds(std::int64_t pid) {
  const auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  const auto uptime = read_small_file("/proc/uptime");
  if (!stat || !uptime) return std::nullopt;
  // The command name in parentheses may hold spaces; the fields after it are plain. starttime is
  // field 22, the 20th after the name.
  auto p = stat->rfind(')');
  if (p == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(p + 1);
  std::string_view field;
  // The first round reads field 3, so the twentieth ends on field 22. Running out of fields makes
  // the find fail and returns nothing.
  for (int i = 0; i < 20; ++i) {
    const auto b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(b);
    const auto e = rest.find(' ');
    field = rest.substr(0, e);
    rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
  }
  unsigned long long start_ticks = 0;
  if (std::from_chars(field.data(), field.data() + field.size(), start_ticks).ec != std::errc{}) {
    return std::nullopt;
  }
  // /proc/uptime: seconds since boot with two decimals.
  const std::string_view up = *uptime;
  unsigned long long up_s = 0;
  if (std::from_chars(up.data(), up.data() + up.size(), up_s).ec != std::errc{}) return std::nullopt;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  const auto started = static_cast<long long>(start_ticks / static_cast<unsigned long long>(ticks));
  // Both sides are cut to whole seconds, and the difference is held at 0 or more.
  return std::max<long long>(0, static_cast<long long>(up_s) - started);
}

// Names other than the two short forms pass through, so a full action name works as well.
std::string component_action(std::string_view component) {
  if (component == "server") return "quon_indexer_server";
  if (component == "ui") return "quon_indexer_ui";
  return std::string(component);
}

// Both parameters are taken by value: they live in the coroutine frame, so the references given to
// the collectors stay valid across suspensions.
asio::awaitable<json::Value> collect_status(std::string server_socket, SupervisorSockets sockets) {
  json::Value report{{"ok", false}};
  json::Value services = json::Value::array();
  report["supervisor"] = co_await collect_supervisor(sockets, services);
  report["services"] = std::move(services);
  std::optional<OpenRpcTransport> server;
  report["server"] = co_await collect_health(server_socket, server);
  std::optional<OpenRpcTransport> ui;
  report["ui"] = co_await collect_health(sockets.ui_socket, ui);
  if (server) {
    report["databases"] = co_await collect_databases(*server);
  } else {
    report["databases"] = json::Value{{"error", "the server is not reachable"}};
  }
  // Comes last, as report_ok reads the supervisor, services, server and ui members.
  report["ok"] = report_ok(report);
  co_return report;
}

std::string render_status(const json::Value& r) {
  std::string out;
  const json::Value& sup = r["supervisor"];
  if (sup["reachable"] == true) {
    out += "supervisor  quon_proc " + text_of(sup, "version") + ", pid " + text_of(sup, "pid") + " (" +
           text_of(sup, "socket") + ")\n";
    for (const json::Value& p : member(sup, "problems")) {
      if (p.is_string()) out += "  problem: " + p.get<std::string>() + "\n";
    }
  } else {
    out += "supervisor  not reachable: " + text_of(sup, "error", "no answer") + "\n";
  }
  if (r["services"].empty() && sup["reachable"] == true) {
    out += "services    none (quon_indexer --start registers and starts the server and the UI)\n";
  }
  for (const json::Value& s : r["services"]) {
    std::string line = "service     " + text_of(s, "name") + ": " + text_of(s, "state");
    if (s["should_run"] == false) line += " (not meant to run)";
    out += line + "\n";
    std::vector<std::vector<std::string>> rows = {
        {"COMPONENT", "STATE", "PID", "RESTARTS", "UPTIME", "HEALTH"}};
    for (const json::Value& a : s["actions"]) {
      rows.push_back({text_of(a, "name"), text_of(a, "state"), text_of(a, "pid"), text_of(a, "restarts"),
                      a["uptime_seconds"].is_number_integer()
                          ? format_duration(a["uptime_seconds"].get<std::int64_t>())
                          : "-",
                      health_cell(a)});
    }
    const std::string rendered = table(rows, "  ");
    // The table, with each component's failure details under its row.
    std::size_t pos = 0;
    // Row 0 is the header, so row n belongs to actions[n - 1]. This holds because rows received
    // one entry per action in the same order.
    std::size_t row = 0;
    while (pos < rendered.size()) {
      const auto nl = rendered.find('\n', pos);
      out += rendered.substr(pos, nl - pos + 1);
      pos = nl + 1;
      if (row > 0) {
        const json::Value& a = s["actions"][row - 1];
        if (a["reason"].is_string()) out += "    reason: " + a["reason"].get<std::string>() + "\n";
        if (a["last_health_error"].is_string() && a["healthy"] != true) {
          out += "    health: " + a["last_health_error"].get<std::string>() + "\n";
        }
        if (a.contains("last_lines") && !a["last_lines"].empty()) {
          out += "    last lines of " + text_of(a, "log") + ":\n";
          for (const json::Value& l : a["last_lines"]) {
            if (l.is_string()) out += "      " + l.get<std::string>() + "\n";
          }
        }
      }
      ++row;
    }
  }
  out += health_line("server      ", r["server"]);
  out += health_line("ui          ", r["ui"]);
  const json::Value& dbs = r["databases"];
  if (dbs.is_array()) {
    out += "databases   " + std::to_string(dbs.size()) + "\n";
    if (!dbs.empty()) {
      std::vector<std::vector<std::string>> rows = {{"NAME", "DOCUMENTS", "SIZE"}};
      // Caps the rows at kScreenDatabases, while the count printed above is the full number; the
      // remainder is named below the table.
      for (std::size_t i = 0; i < dbs.size() && i < kScreenDatabases; ++i) {
        const json::Value& d = dbs[i];
        rows.push_back(
            {text_of(d, "name"), text_of(d, "documents"),
             d["disk_bytes"].is_number_integer() ? format_bytes(d["disk_bytes"].get<std::int64_t>()) : "-"});
      }
      out += table(rows, "  ");
      if (dbs.size() > kScreenDatabases) {
        out += "  ... and " + std::to_string(dbs.size() - kScreenDatabases) +
               " more (quon_indexer_ctl status --json lists them all)\n";
      }
    }
  } else {
    out += "databases   unknown: " + text_of(dbs, "error") + "\n";
  }
  return out;
}

// The report is printed in full before the verdict becomes the exit status, so 1 means either a
// report that is not ok or, by way of an error, one that could not be written.
asio::awaitable<Result<int>> run_status(std::string server_socket, Status status) {
  const json::Value report = co_await collect_status(std::move(server_socket), std::move(status.sockets));
  if (status.json) {
    if (auto p = print_json(report); !p) co_return p.error();
  } else if (auto w = write_all(STDOUT_FILENO, render_status(report), "standard output"); !w) {
    co_return w.error();
  }
  co_return report["ok"].get<bool>() ? 0 : 1;
}

asio::awaitable<Result<int>> run_logs(Logs logs) {
  std::string path = logs.sockets.proc_socket;
  auto t = co_await OpenRpcTransport::unix_socket(std::move(path));
  if (!t) co_return Error::with(t.error().display() + kNoSupervisorHint);
  json::Value params{{"name", kServiceName}, {"lines", logs.lines}};
  if (logs.component) params["action"] = component_action(*logs.component);
  auto r = co_await call(*t, "service.logs", std::move(params));
  if (!r) co_return r.error();
  const json::Value actions = member(*r, "actions");
  const bool headers = actions.size() > 1;
  std::string out;
  std::vector<Followed> followed;
  for (const json::Value& a : actions) {
    Followed f;
    f.name = text_of(a, "name");
    f.path = text_of(a, "log", "");
    // Opened before its tail is printed: a line written meanwhile is shown twice rather than lost.
    if (logs.follow && !f.path.empty()) open_followed(f, true);
    if (headers) out += (out.empty() ? "" : "\n") + std::string("==> ") + f.name + " (" + f.path + ") <==\n";
    for (const json::Value& l : member(a, "lines")) {
      if (l.is_string()) out += l.get<std::string>() + "\n";
    }
    if (logs.follow) followed.push_back(std::move(f));
  }
  if (auto w = write_all(STDOUT_FILENO, out, "standard output"); !w) co_return w.error();
  if (!logs.follow) co_return 0;

  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The last block printed above is that of the last component, so its new lines go on without a
  // header. The test for empty avoids 0 - 1 wrapping round in size_t.
  std::size_t last_shown = followed.empty() ? 0 : followed.size() - 1;
  for (;;) {
    for (std::size_t i = 0; i < followed.size(); ++i) {
      std::string got = read_appended(followed[i]);
      if (got.empty()) continue;
      if (headers && i != last_shown) got = "\n==> " + followed[i].name + " <==\n" + got;
      last_shown = i;
      if (auto w = write_all(STDOUT_FILENO, got, "standard output"); !w) co_return w.error();
    }
    // The timer has to be armed again for each round. as_tuple turns a wait error into a value, so
    // it is not thrown, and the loop returns just when a write fails.
    timer.expires_after(kFollowInterval);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace quon::ctl
