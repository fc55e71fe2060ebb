/*
 * Keeps local copies of a primary's databases up to date and has them served, working in rounds on
 * one background thread. A round asks the primary for its databases over HTTP, brings the map of
 * followed databases in line with the answer, restarts replication children that ended, and hands
 * complete copies to the readers. It closes by publishing a snapshot under the mutex, which is
 * what the public accessors copy from, so callers never touch the thread's own state. Startup
 * checks and the directory lock come before the thread starts; destruction sets a flag, wakes the
 * thread and joins it.
 */
#include "replica.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <quon/env/fd.hpp>
#include <quon/env/private_dir.hpp>
#include <sstream>
#include <thread>

#include "node_client.hpp"

namespace quon::server {

namespace fs = std::filesystem;
using logging::LogLevel;

namespace {

// How long a look at the primary's door may take before this round gives up on it.
constexpr std::chrono::milliseconds kPrimaryTimeout{2000};
// Looks in a row that must miss a database before its copy is dropped.
constexpr int kLooksBeforeDropping = 3;
// A child gets SIGTERM, then SIGKILL past this.
constexpr std::chrono::milliseconds kChildStopGrace{2000};
constexpr std::size_t kMaxKeyFile = 4096;

env::Error fail(std::string m) {
  return env::Error::with(std::move(m));
}

// The program's path looked up in PATH now, so that the forked child only has to exec it.
std::optional<std::string> find_program(const std::string& name) {
  // A name with a slash is taken as a path and never searched for, as a shell does.
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // Empty PATH entries are skipped, so the current directory is not searched by way of them.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// One child process in a process group of its own: stopped (the whole group) and reaped when
// dropped. It dies with the thread that started it (PR_SET_PDEATHSIG), so a replica killed with
// SIGKILL leaves nothing behind.
class Child {
 public:
  // Everything that allocates (the lookup, the argument array) is done before fork: another thread
  // may hold the allocator's lock at that moment, and in the child nobody would release it. A
  // failed exec shows up only later, as a child that has ended with status 127.
  static env::Result<std::unique_ptr<Child>> spawn(const std::vector<std::string>& argv) {
    auto program = find_program(argv.front());
    if (!program) return fail("cannot find the program " + argv.front() + " (install xapian-tools)");
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which stay alive until exec has replaced the
    // child.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return fail("cannot start " + *program + ": " + env::os_error(errno));
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec.
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The parent may have died between fork and prctl, in which case no death signal would come.
      // A changed parent pid reveals that.
      if (::getppid() != parent) ::_exit(127);
      // Blocked signals stay blocked across exec. Without the reset, a thread that blocks SIGTERM
      // would pass that on, and the child could only be stopped with SIGKILL.
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      // Standard error is left as it is, so the child's complaints still reach the server's own.
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
      }
      ::execv(program->c_str(), args.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);  // also here: whichever of the two runs first
    return std::unique_ptr<Child>(new Child(pid));
  }

  // The negative pid addresses the whole process group. Polling every 10 ms gives at most about
  // 200 looks within the grace of 2000 ms; after that SIGKILL is sent and the wait blocks, so no
  // zombie is left.
  ~Child() {
    if (reaped_) return;
    ::kill(-pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + kChildStopGrace;
    while (!reaped() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      // Retried only when a signal interrupted the wait.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] bool running() { return !reaped(); }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  // Collects the exit status without blocking. The result is remembered because the pid may be
  // reused by the system once reaped, so it must not be waited for or signalled again. ECHILD
  // counts as ended too: there is no such child left to wait for.
  bool reaped() {
    if (reaped_) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped_ = true;
      // Whatever it left in its group goes with it.
      ::kill(-pid_, SIGKILL);
    }
    return reaped_;
  }
  // Also the id of the child's process group, since setpgid is called with the child's own pid.
  pid_t pid_;
  bool reaped_ = false;
};

// Revision and document count of a local copy, or nothing while it has none.
struct CopyState {
  std::uint64_t revision = 0;
  std::uint64_t docs = 0;
};
// The database is opened afresh at each call, so the figures are those of the latest revision on
// disk. A copy that Xapian cannot open is reported like a missing one, and the next round tries
// again.
std::optional<CopyState> read_copy(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir / "XAPIANDB", ec)) return std::nullopt;
  try {
    Xapian::Database db(dir.string());
    return CopyState{db.get_revision(), db.get_doccount()};
  } catch (const Xapian::Error&) {
    return std::nullopt;
  }
}

// The stub file names the copy that is live; a full copy switches it, and a xapian-tcpsrv that
// opened the old one must be started again to see the new one.
std::string live_copy(const fs::path& dir) {
  // A file that cannot be read gives an empty string, which then simply compares as a different
  // copy.
  std::ifstream in(dir / "XAPIANDB");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One shard gives "xapian"; three give "xapian-0" to "xapian-2". The same name is used below the
// primary's directory and below the local one, and remove_strays recognises copies by it.
std::string shard_dir(int shards, int index) {
  return shards == 1 ? std::string("xapian") : "xapian-" + std::to_string(index);
}

// The name comes from the primary and becomes a directory that may later be removed recursively,
// so it must be a single path component. Refusing a leading dot also keeps the replica's own
// ".lock" out of reach.
bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.front() != '.';
}

struct ShardCopy {
  std::string master;  // its path under the primary's data directory
  fs::path local;
  // Null before the first start and after a failed one; look_after tries again each round.
  std::unique_ptr<Child> replicate;
  // As read in the latest round, empty when the copy could not be read then.
  std::optional<CopyState> state;
};

struct DbCopy {
  // Fixed when the entry is made. A database that comes back with another count is dropped and
  // followed anew.
  int shards = 0;
  std::vector<ShardCopy> copies;
  // As last reported by the primary; kept unchanged while db.info fails.
  std::vector<std::uint64_t> primary_revisions;
  std::string tcpsrv;               // HOST:PORT once served
  int missed = 0;                   // looks in a row that the primary did not list it
  std::vector<std::string> served;  // the live copies that xapian-tcpsrv opened
};

}  // namespace

// The last argument 0 leaves a value that is already in the environment alone.
void keep_changesets_for_replicas() {
  ::setenv("XAPIAN_MAX_CHANGESETS", std::to_string(kChangesetsKept).c_str(), 0);
}

// The reverse of parse_host_port: host "::1" with port 8080 becomes "[::1]:8080", since the
// brackets keep the address's colons apart from the port's.
std::string HostPort::text() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Splits at the last colon, so that the colons of an IPv6 address stay in the host. "[::1]:80"
// splits into "[::1]" and "80", and the brackets are then removed. `what` only names the setting
// in the error text.
env::Result<HostPort> parse_host_port(std::string_view text, std::string_view what, bool port_zero) {
  const auto bad = [&] {
    return fail(std::string(what) + " must be HOST:PORT, found \"" + std::string(text) + "\"");
  };
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return bad();
  std::string_view host = text.substr(0, colon);
  if (host.front() == '[') {
    // At least one character must stand between the brackets, so "[]:80" is refused.
    if (host.size() < 3 || host.back() != ']') return bad();
    host = host.substr(1, host.size() - 2);
  }
  const std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole port text must have been consumed: "80x" stops early and an empty port or "-1" does
  // not parse at all. The upper bound also makes the cast to 16 bits below lossless.
  if (ec != std::errc{} || end != port.data() + port.size() || (value == 0 && !port_zero) || value > 65535)
    return bad();
  return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

// The file is opened first and then examined through its descriptor, so the checks and the read
// concern the same file even if the path is replaced meanwhile. O_NONBLOCK keeps the open from
// hanging on a FIFO, which the regular-file check then refuses.
env::Result<std::string> read_key_file(const std::string& path) {
  env::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ELOOP) return fail("the key file " + path + " is a symbolic link; not following it");
    return fail("cannot open the key file " + path + ": " + env::os_error(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail("cannot stat the key file " + path + ": " + env::os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("the key file " + path + " is not a regular file");
  if (st.st_uid != ::geteuid())
    return fail("the key file " + path + " is owned by uid " + std::to_string(st.st_uid) +
                ", not by this user");
  // Any permission bit for group or others is refused: 0640 leaves 040 after the mask, 0600 leaves
  // 0.
  if ((st.st_mode & 077) != 0)
    return fail("the key file " + path + " may be read or written by its group or others; chmod 600 " + path);
  if (st.st_size > static_cast<off_t>(kMaxKeyFile)) return fail("the key file " + path + " is too large");
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // A read may return less than was asked for. Should the file have shrunk since fstat, the loop
  // ends at its end and the text is cut to what arrived.
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  // Without a newline find gives npos, and the whole text is the first line.
  std::string key = text.substr(0, text.find('\n'));
  while (!key.empty() && (key.back() == '\r' || key.back() == ' ' || key.back() == '\t')) key.pop_back();
  key.erase(0, key.find_first_not_of(" \t"));
  if (key.empty()) return fail("the key file " + path + " holds no key on its first line");
  // A line of the primary's keys file ("KEY SCOPE") works too.
  key = key.substr(0, key.find_first_of(" \t"));
  return key;
}

env::Result<HostPort> parse_http_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme))
    return fail("the primary's URL must start with http://, found \"" + std::string(url) + "\"");
  std::string_view rest = url.substr(scheme.size());
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  return parse_host_port(rest, "the primary's URL");
}

// The outcomes are told apart in order: a refused key, a primary that was not reached, an error
// the method returned, and a reply without a result. Checking 401 first gives a wrong key a
// message of its own.
env::Result<json::Value> call_over_http(const std::string& url, const std::string& key,
                                        std::string_view method, const json::Value& params,
                                        std::chrono::milliseconds timeout) {
  auto where = parse_http_url(url);
  if (!where) return where.error();
  NodeAnswer a = call_node(url, where->host, where->port, key, method, params, timeout);
  if (a.status == 401) return fail(url + " refused the replica's key (401)");
  if (!a.reached) return fail(a.message);
  if (a.code != 0) return fail(url + ": " + std::string(method) + ": " + a.message);
  if (a.result.is_null()) return fail(url + " answered without a result");
  return std::move(a.result);
}

// With primary revisions 10 and 7, and local copies at 8 and none, the lag is 2 + 7 = 9. A missing
// copy counts as revision 0. Unless there is one primary revision for each shard the sum would be
// misleading, so none is given.
std::optional<std::uint64_t> ReplicaDb::lag() const {
  if (primary_revisions.size() != static_cast<std::size_t>(shards)) return std::nullopt;
  std::uint64_t behind = 0;
  for (std::size_t i = 0; i < primary_revisions.size(); ++i) {
    const std::uint64_t have = i < revisions.size() && revisions[i] ? *revisions[i] : 0;
    // A copy may be ahead of the figure the primary gave a moment earlier. It adds nothing then,
    // where an unsigned subtraction would wrap around.
    if (primary_revisions[i] > have) behind += primary_revisions[i] - have;
  }
  return behind;
}

// Revisions keep their position by shard, with null for one that has no copy yet. An unknown lag
// is null as well, which is distinct from 0, a copy that is up to date.
json::Value replica_info(const ReplicaDb& db, const std::string& primary) {
  json::Value revisions = json::Value::array();
  for (const auto& r : db.revisions) revisions.push_back(r ? json::Value(*r) : json::Value(nullptr));
  json::Value remote{{"revisions", std::move(revisions)}};
  // Left out until the copy is served, as a reader of a primary's db.info expects.
  if (!db.tcpsrv.empty()) remote["tcpsrv"] = db.tcpsrv;
  json::Value out{{"name", db.name},
                  {"num_docs", db.num_docs},
                  {"shards", db.shards},
                  {"remote", remote},
                  {"replica_of", primary}};
  const auto lag = db.lag();
  out["lag"] = lag ? json::Value(*lag) : json::Value(nullptr);
  return out;
}

// The mutex guards `stopping`, `view` and `problem`. The options and the logger are set before the
// thread starts and not changed afterwards, so they are read without it.
struct Replica::Impl {
  ReplicaOptions options;
  const logging::Logger* log = nullptr;
  // Holds the flock on the data directory for as long as this object lives, which is past the join
  // of the thread.
  env::Fd lock;

  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::vector<ReplicaDb> view;
  std::string problem;

  // Owned by the following thread alone.
  std::map<std::string, DbCopy> dbs;
  // Optional because it is built and destroyed inside run, on the following thread.
  std::optional<RemoteReaders> readers;
  std::map<std::string, int> stray_looks;  // copies on disk the primary did not list, and how often
  std::string last_logged_problem;
  std::thread thread;

  void say(LogLevel level, const std::string& text) const {
    if (log != nullptr) (*log)(level, text);
  }

  // The first round runs at once, without waiting for an interval. The mutex is held only around
  // the wait, so accessors are not blocked while a round talks to the primary.
  void run() {
    RemoteReadersOptions ro;
    ro.host = options.serve_host;
    ro.ports = options.ports;
    ro.program = options.tcpsrv_program;
    ro.warn = [this](const std::string& text) { say(LogLevel::warn, text); };
    readers.emplace(std::move(ro));
    for (;;) {
      round();
      std::unique_lock lk(mutex);
      // The predicate is checked before sleeping, so a stop requested during the round ends the
      // loop without another interval.
      if (wake.wait_for(lk, options.poll_interval, [this] { return stopping; })) break;
    }
    // Children stop here, on the thread that started them.
    dbs.clear();
    readers.reset();
  }

  // One look at the primary, then at the local copies.
  void round() {
    // The local copies are looked after even when the primary cannot be reached, so they go on
    // being served during an outage. Such a round does not count as a missed look for any
    // database.
    std::string trouble;
    if (auto listed = call_over_http(options.primary_url, options.primary_key, "db.list",
                                     json::Value::object(), kPrimaryTimeout);
        !listed) {
      trouble = listed.error().message;
    } else {
      follow(*listed, trouble);
    }
    for (auto& [name, db] : dbs) look_after(name, db);
    publish(trouble);
  }

  // First gathers what the primary has, then drops, then adds. That order lets a database with a
  // new shard count lose its old copy and be set up afresh within the same look.
  void follow(const json::Value& listed, std::string& trouble) {
    std::map<std::string, std::pair<int, std::vector<std::uint64_t>>> wanted;
    if (!listed.contains("databases") || !listed["databases"].is_array()) {
      trouble = options.primary_url + ": db.list answered without \"databases\"";
      return;
    }
    for (const auto& entry : listed["databases"]) {
      if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
      const std::string name = entry["name"].get<std::string>();
      if (!valid_name(name)) continue;
      auto info = call_over_http(options.primary_url, options.primary_key, "db.info",
                                 json::Value{{"db", name}}, kPrimaryTimeout);
      if (!info) {
        // Gone between the two calls, or the primary is busy: keep what runs for it.
        if (auto it = dbs.find(name); it != dbs.end())
          wanted[name] = {it->second.shards, it->second.primary_revisions};
        continue;
      }
      // An answer without a shard count is taken as one shard.
      int shards = 1;
      if (auto it = info->find("shards"); it != info->end() && it->is_number_integer())
        shards = static_cast<int>(it->get<std::int64_t>());
      std::vector<std::uint64_t> revisions;
      if (auto r = info->find("remote"); r != info->end() && r->is_object() && r->contains("revisions")) {
        for (const auto& rev : (*r)["revisions"])
          if (rev.is_number_unsigned() || rev.is_number_integer())
            revisions.push_back(rev.get<std::uint64_t>());
      }
      // A skipped database is absent from `wanted`, so one that is already followed counts as
      // missed in this look.
      if (shards < 1 || shards > 64) continue;
      wanted[name] = {shards, std::move(revisions)};
    }
    // Databases the primary no longer has (or has anew with another layout) go, copies and all.
    // A restarted primary lists a database only once it has opened it: one that is missing is
    // dropped only after a few looks.
    for (auto it = dbs.begin(); it != dbs.end();) {
      auto w = wanted.find(it->first);
      const bool relaid = w != wanted.end() && w->second.first != it->second.shards;
      // Only misses in a row count: the third one drops the copy, while a listing in between sets
      // the count back to 0. A changed layout does not wait.
      it->second.missed = w == wanted.end() ? it->second.missed + 1 : 0;
      if (relaid || it->second.missed >= kLooksBeforeDropping) {
        say(LogLevel::info, "database " + it->first + " is gone from the primary; dropping its copy");
        // The reader is stopped before the files it serves are deleted.
        readers->forget(it->first);
        // Built before the erase, which destroys the key it is made from.
        const fs::path dir = options.data_dir / it->first;
        it = dbs.erase(it);  // its xapian-replicate children have ended when this returns
        std::error_code ec;
        fs::remove_all(dir, ec);
        continue;
      }
      ++it;
    }
    remove_strays(wanted);
    for (auto& [name, want] : wanted) {
      // An entry that exists already is left untouched, with its running children; only its
      // primary revisions are renewed below.
      auto [it, added] = dbs.try_emplace(name);
      DbCopy& db = it->second;
      if (added) {
        db.shards = want.first;
        for (int i = 0; i < db.shards; ++i) {
          ShardCopy c;
          c.master = name + "/" + shard_dir(db.shards, i);
          c.local = options.data_dir / name / shard_dir(db.shards, i);
          db.copies.push_back(std::move(c));
        }
        say(LogLevel::info, "following database " + name + " (" + std::to_string(db.shards) + " shard(s))");
      }
      db.primary_revisions = std::move(want.second);
    }
  }

  // Copies of databases this replica no longer follows, left from an earlier run.
  void remove_strays(const std::map<std::string, std::pair<int, std::vector<std::uint64_t>>>& wanted) {
    std::error_code ec;
    // Replaces `stray_looks` at the end, so a name that was not a stray in this pass starts again
    // from zero next time.
    std::map<std::string, int> still;
    for (fs::directory_iterator it(options.data_dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!valid_name(name) || wanted.contains(name) || dbs.contains(name)) continue;
      const int missed = stray_looks[name] + 1;
      if (missed < kLooksBeforeDropping) {
        still[name] = missed;
        continue;
      }
      std::error_code se;
      // symlink_status does not follow links, so a link to a directory elsewhere is passed over.
      if (!fs::is_directory(it->symlink_status(se))) continue;
      // Only a directory with a first shard under either of shard_dir's names is removed; other
      // directories in the data directory are left alone.
      const bool ours = fs::exists(it->path() / "xapian" / "XAPIANDB", se) ||
                        fs::exists(it->path() / "xapian-0" / "XAPIANDB", se);
      if (!ours) continue;
      say(LogLevel::info, "removing the copy of database " + name + ", which the primary no longer has");
      fs::remove_all(it->path(), se);
    }
    stray_looks = std::move(still);
  }

  // Each shard needs a running replication child, and the database is handed to the readers only
  // once every shard has a readable copy. Until then a search would see part of the documents.
  void look_after(const std::string& name, DbCopy& db) {
    std::error_code ec;
    fs::create_directories(options.data_dir / name, ec);
    bool all = true;
    for (auto& c : db.copies) {
      if (!c.replicate || !c.replicate->running()) {
        if (c.replicate) say(LogLevel::warn, "xapian-replicate of " + c.master + " ended; starting it again");
        // The path after -m is the shard's place on the primary; the last argument is where the
        // copy is written here.
        auto child = Child::spawn({options.replicate_program, "-h", options.replicate_from.host, "-p",
                                   std::to_string(options.replicate_from.port), "-m", c.master, "-i", "1",
                                   "-r", "0", "-q", c.local.string()});
        if (!child) say(LogLevel::error, child.error().message);
        // Null after a failed start, so the next round makes another attempt.
        c.replicate = child ? std::move(*child) : nullptr;
      }
      c.state = read_copy(c.local);
      all = all && c.state.has_value();
    }
    // A copy that was being served keeps its address and its reader here, even if one shard cannot
    // be read in this round.
    if (!all) return;
    std::vector<std::string> live;
    std::vector<fs::path> dirs;
    for (const auto& c : db.copies) {
      live.push_back(live_copy(c.local));
      dirs.push_back(c.local);
    }
    // A full copy changes the stub's text but not the directory, and ensure starts a new child
    // only for other directories or a dead one. Forgetting the old child makes it start one that
    // opens the new copy.
    if (!db.tcpsrv.empty() && live != db.served) readers->forget(name);
    auto where = readers->ensure(name, dirs);
    if (!where) {
      say(LogLevel::error, "cannot serve the copy of " + name + ": " + where.error().message);
      // With no address, publish stops offering the copy to readers.
      db.tcpsrv.clear();
      return;
    }
    if (*where != db.tcpsrv) say(LogLevel::info, "serving the copy of " + name + " on " + *where);
    db.tcpsrv = std::move(*where);
    // Recorded only after ensure succeeded, so it describes what the reader was started on.
    db.served = std::move(live);
  }

  // The snapshot is built without the mutex, as `dbs` belongs to this thread, and only the swap is
  // done under it.
  void publish(const std::string& trouble) {
    std::vector<ReplicaDb> fresh;
    for (const auto& [name, db] : dbs) {
      ReplicaDb v;
      v.name = name;
      v.shards = db.shards;
      v.primary_revisions = db.primary_revisions;
      for (const auto& c : db.copies) {
        v.revisions.push_back(c.state ? std::optional(c.state->revision) : std::nullopt);
        // Until all shards have a copy this is the sum of those that do.
        if (c.state) v.num_docs += c.state->docs;
      }
      v.tcpsrv = db.tcpsrv;
      fresh.push_back(std::move(v));
    }
    // Logged only when the text changes: a primary that is down for an hour at one look a second
    // gives one warning, not 3600.
    if (trouble != last_logged_problem) {
      if (!trouble.empty())
        say(LogLevel::warn, "cannot follow the primary: " + trouble);
      else if (!last_logged_problem.empty())
        say(LogLevel::info, "following the primary again");
      last_logged_problem = trouble;
    }
    std::lock_guard lk(mutex);
    // Both change under one lock, so they come from the same round.
    view = std::move(fresh);
    problem = trouble;
  }
};

Replica::Replica(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Replica::~Replica() {
  {
    // Setting the flag under the mutex keeps the thread from missing the wakeup between its check
    // and its sleep.
    std::lock_guard lk(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  // Waits for a round under way, including its calls to the primary, and then for the children to
  // stop.
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Only the address of `log` is kept, so the logger must outlive the replica. Bad settings are
// refused here, to the caller, and not on the thread, where they would come back as trouble every
// round.
env::Result<std::unique_ptr<Replica>> Replica::start(ReplicaOptions options, const logging::Logger& log) {
  auto impl = std::make_unique<Impl>();
  std::error_code ec;
  if (!fs::exists(options.data_dir, ec)) {
    fs::create_directories(options.data_dir, ec);
    if (ec)
      return fail("cannot create the data directory " + options.data_dir.string() + ": " + ec.message());
    // Only a directory created here has its permissions set; one that existed is checked below and
    // left as it is.
    fs::permissions(options.data_dir, fs::perms::owner_all, ec);
  }
  if (auto url = parse_http_url(options.primary_url); !url) return url.error();
  if (auto problem = env::unsafe_private_dir(options.data_dir.string()))
    return fail("data directory " + *problem + "; not using it");
  for (const auto* program : {&options.replicate_program, &options.tcpsrv_program})
    if (!find_program(*program))
      return fail("cannot find the program " + *program + " (install xapian-tools)");
  const fs::path lock_path = options.data_dir / ".lock";
  // A flock belongs to the open file, which forked children share. Without O_CLOEXEC a child that
  // outlived the server would go on holding the lock.
  impl->lock = env::Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!impl->lock.valid()) return fail("cannot open " + lock_path.string() + ": " + env::os_error(errno));
  // LOCK_NB makes a second replica on the same directory fail at once instead of waiting.
  if (::flock(impl->lock.get(), LOCK_EX | LOCK_NB) != 0)
    return fail("data directory " + options.data_dir.string() + " is in use by another process");
  impl->options = std::move(options);
  impl->log = &log;
  // Refers to the heap object itself, so it stays valid when the owning pointer is moved into the
  // Replica.
  Impl& running = *impl;
  impl->thread = std::thread([&running] { running.run(); });
  return std::unique_ptr<Replica>(new Replica(std::move(impl)));
}

// Needs no lock, as the options do not change once the thread runs.
const std::string& Replica::primary() const {
  return impl_->options.primary_url;
}

std::vector<ReplicaDb> Replica::databases() const {
  // Returns a copy, which stays valid while later rounds replace the view.
  std::lock_guard lk(impl_->mutex);
  return impl_->view;
}

std::optional<ReplicaDb> Replica::database(std::string_view name) const {
  std::lock_guard lk(impl_->mutex);
  for (const auto& db : impl_->view)
    if (db.name == name) return db;
  return std::nullopt;
}

std::string Replica::primary_problem() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->problem;
}

}  // namespace quon::server
