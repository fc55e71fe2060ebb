/*
 * Exercises the supervisor's parts against the real system: files and modes in a temporary
 * directory, child processes, sockets and listeners, with /proc tables given as text. The Planted
 * fixture builds state directories and log paths that must be refused or written without following
 * a link, and checks that a file outside stays as it was. Table-driven tests run their cases in
 * sequence, so each one that touches files first clears what the previous one left. Some ownership
 * cases need root and are skipped otherwise. Expected messages are matched by their wording, so a
 * change to an error text has to be made here too.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <quon/testing/fake_rpc_server.hpp>
#include <quon/testing/run_coro.hpp>
#include <quon/testing/temp_dir.hpp>
#include <sstream>

#include "kill_other.hpp"
#include "launcher.hpp"
#include "log_file.hpp"
#include "probes.hpp"
#include "state_store.hpp"

namespace {

using namespace quon::proc;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

TEST(LogFile, RotatesAtTheCapKeepingOneOlderFile) {
  quon::testing::TempDir dir;
  const std::string path = dir.file("a.log");
  LogFile log(path, 1024);
  const std::string line(100, 'x');
  for (int i = 0; i < 25; ++i) log.write(line + std::to_string(i % 10) + "\n");
  EXPECT_LE(fs::file_size(path), 1024U);
  EXPECT_LE(fs::file_size(path + ".1"), 1024U);
  EXPECT_FALSE(fs::exists(path + ".2"));
  // The tail spans both files, newest last, whole lines only.
  auto tail = tail_lines(path, 12);
  // Twelve lines take the five in a.log and the last seven of a.log.1. The newest is number 24,
  // which ends in 4, and the one before it ends in 3.
  ASSERT_EQ(tail.size(), 12U);
  EXPECT_EQ(tail.back(), line + "4");
  EXPECT_EQ(tail[10], line + "3");
  // A reopened log continues where the file ends.
  LogFile again(path, 1024);
  // The five lines already there take 510 bytes, so this one fits without a rotation and has to
  // follow them rather than replace them.
  again.write("last\n");
  EXPECT_EQ(tail_lines(path, 1), std::vector<std::string>{"last"});
  // One piece larger than the cap is cut, never written whole.
  again.write(std::string(5000, 'y'));
  EXPECT_LE(fs::file_size(path), 1024U);
}

// The parsers take the table as text, so fixed rows stand in for /proc and no real socket is
// needed.
TEST(KillOther, FindsSocketInodesAndListenersInProcTables) {
  const std::string unix_table =
      "Num       RefCount Protocol Flags    Type St Inode Path\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 4242 /run/q/rpc.sock\n"
      "0000000000000000: 00000003 00000000 00000000 0001 03 4243 /run/q/rpc.sock\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 5000 /run/q/rpc.sock.old\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 5001 /run/with space.sock\n"
      "0000000000000000: 00000003 00000000 00000000 0001 03 5002\n";
  // The path must match whole: the listening and the connected socket of rpc.sock both count,
  // while rpc.sock.old, the bare directory and the row without a path do not.
  EXPECT_EQ(unix_socket_inodes(unix_table, "/run/q/rpc.sock"), (std::set<std::uint64_t>{4242, 4243}));
  // A path may contain spaces, so it has to be read as the rest of the row; splitting at blanks
  // would yield only "/run/with".
  EXPECT_EQ(unix_socket_inodes(unix_table, "/run/with space.sock"), (std::set<std::uint64_t>{5001}));
  EXPECT_TRUE(unix_socket_inodes(unix_table, "/run/q").empty());

  const std::string tcp_table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1E61 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 777 1 0\n"
      "   1: 0100007F:1E61 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 778 1 0\n"
      "   2: 00000000:1E61 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 779 1 0\n";
  // The table gives ports in hexadecimal: 1E61 is 7777. Only rows in state 0A (listening) owned by
  // the given uid count, so the connected socket 778 is left out, uid 1000 yields 777, and uid 0
  // yields 779, which listens on every address.
  EXPECT_EQ(tcp_listener_inodes(tcp_table, 7777, 1000), (std::set<std::uint64_t>{777}));
  EXPECT_EQ(tcp_listener_inodes(tcp_table, 7777, 0), (std::set<std::uint64_t>{779}));
  EXPECT_TRUE(tcp_listener_inodes(tcp_table, 7778, 1000).empty());
}

// The inner block bounds the life of the first store, and with it the lock; the reopening after
// the block would fail if the store were still alive.
TEST(StateStore, SavesAtomicallyLocksAndKeepsACorruptFileAside) {
  quon::testing::TempDir dir;
  // Neither a nor a/b exists yet, so open has to create the parents as well as the directory
  // itself.
  const std::string state_dir = dir.file("a/b/state");
  StoredState s;
  {
    auto store = StateStore::open(state_dir);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    struct stat st {};
    ASSERT_EQ(::stat(state_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    // Both stores live in one process, so the lock must conflict between two openings of the file.
    // A lock owned by the process as a whole would let the second one through.
    auto second = StateStore::open(state_dir);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, "another quon_proc uses " + state_dir);

    quon::proc_sdk::ActionSetInput a;
    a.spec.name = "srv";
    a.spec.script = "/bin/srv";
    a.spec.env = quon::proc_sdk::EnvMap{{"QUON_LOG", "info"}};
    s.actions.push_back(a);
    quon::proc_sdk::ServiceConfig c;
    c.context_name = "core";
    c.service.name = "svc";
    c.service.actions = std::vector<std::string>{"srv"};
    s.services.push_back(StoredService{c, true});
    ASSERT_TRUE(store->save(s).has_value());
    // The temporary file was renamed into place, so a successful save leaves nothing under its
    // name.
    EXPECT_FALSE(fs::exists(state_dir + "/state.json.tmp"));
    auto loaded = store->load();
    EXPECT_TRUE(loaded.problems.empty());
    ASSERT_EQ(loaded.state.actions.size(), 1U);
    EXPECT_EQ(loaded.state.actions[0], s.actions[0]);
    ASSERT_EQ(loaded.state.services.size(), 1U);
    EXPECT_EQ(loaded.state.services[0].config, s.services[0].config);
    EXPECT_TRUE(loaded.state.services[0].should_run);
  }
  // The lock went with the store; a damaged file is kept aside and reported.
  std::ofstream(state_dir + "/state.json") << "{\"actions\":[";
  auto store = StateStore::open(state_dir);
  ASSERT_TRUE(store.has_value());
  // Loading also renames the damaged file, which is why state.json is expected to be gone
  // afterwards although nothing was saved.
  auto loaded = store->load();
  ASSERT_EQ(loaded.problems.size(), 1U);
  EXPECT_THAT(loaded.problems[0], HasSubstr("could not be read"));
  EXPECT_FALSE(fs::exists(state_dir + "/state.json"));
  bool aside = false;
  // The name ends in the time of the renaming, which the test can't know, so only the prefix is
  // compared.
  for (const auto& e : fs::directory_iterator(state_dir)) {
    aside = aside || e.path().filename().string().starts_with("state.json.corrupt-");
  }
  EXPECT_TRUE(aside);
}

// A state directory holding what another user planted, or what this user could not have meant.
// The cases' planting steps reach these through a reference, so they are public.
class Planted : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    std::ofstream(outside_) << kSecret;
    ::chmod(outside_.c_str(), 0600);
  }
  // The file another user wants written: it must end as it began.
  void expect_outside_untouched() {
    // Reading the text back shows a write or a truncation through a link, and the mode shows a
    // chmod through one. Looking with lstat means that a link put in the file's place would not
    // pass for it.
    std::ifstream in(outside_);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), kSecret);
    struct stat st {};
    ASSERT_EQ(::lstat(outside_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
  }
  // `rel` inside the state directory; an absolute path is taken as it is.
  std::string at(const std::string& rel) const {
    // The log test plants its files beside the state directory, not in it, and passes their full
    // paths to the same helpers. An empty `rel` names the state directory itself.
    if (rel.starts_with('/')) return rel;
    return rel.empty() ? state_ : state_ + "/" + rel;
  }
  void mkdir_at(const std::string& rel, mode_t mode) const {
    // The mode given to mkdir is reduced by the umask (0777 becomes 0755 under 022), so the exact
    // bits are set by the chmod that follows. Only one level is made, so parents must be planted
    // first. A failed ASSERT leaves just this helper, not the test that called it.
    ASSERT_EQ(::mkdir(at(rel).c_str(), 0700), 0) << rel;
    ::chmod(at(rel).c_str(), mode);
  }
  void file_at(const std::string& rel, mode_t mode) const {
    // The text is a valid empty state, so a state.json planted this way can only be refused for
    // its owner or mode, not for what it says. Logs and the lock get the same text.
    std::ofstream(at(rel)) << "{\"actions\":[],\"services\":[]}\n";
    ::chmod(at(rel).c_str(), mode);
  }
  void link_at(const std::string& rel, const std::string& target) const {
    ASSERT_EQ(::symlink(target.c_str(), at(rel).c_str()), 0) << rel;
  }
  void give_away(const std::string& rel) const {
    // lchown changes a link itself and not its target, which the case of a linked logs/svc depends
    // on. Giving a file away takes root, so cases that call this set `needs_root`.
    ASSERT_EQ(::lchown(at(rel).c_str(), kOtherUser, kOtherUser), 0) << rel;
  }

  // The expected messages spell this number out, so the two must change together.
  static constexpr uid_t kOtherUser = 65534;
  static constexpr const char* kSecret = "root only\n";
  // Must stay above `state_` and `outside_`: members are initialised in the order of declaration,
  // and both paths are built from this directory.
  quon::testing::TempDir base_;
  std::string state_ = base_.file("state");
  std::string outside_ = base_.file("outside");
};

// Each case plants one thing in a fresh private directory and opens a store on it. A refusal has
// to name the exact path at fault, its reason and the state directory, and must leave the outside
// file as it was.
TEST_F(Planted, AStateDirectoryOthersControlIsRefusedNamingThePathAndWhy) {
  struct Case {
    const char* what;
    std::function<void(Planted&)> plant;
    std::string path;  // relative to the state directory; empty: accepted
    const char* reason;
    bool needs_root = false;  // only root can hand a file to another user
  };
  const std::vector<Case> cases{
      {"private, with logs",
       [](Planted& p) {
         p.mkdir_at("logs", 0700);
         p.mkdir_at("logs/svc", 0700);
         p.file_at("logs/svc/a.log", 0600);
         p.file_at("logs/svc/a.log.1", 0600);
         p.file_at("state.json", 0600);
       },
       "", ""},
      {"readable by others",
       [](Planted& p) {
         ::chmod(p.state_.c_str(), 0755);
         // Others may read the directory, its logs and the state; it is write permission for the
         // group or others that gets a path refused, as the cases below show.
         p.mkdir_at("logs", 0755);
         p.mkdir_at("logs/svc", 0755);
         p.file_at("logs/svc/a.log", 0644);
         p.file_at("state.json", 0644);
       },
       "", ""},
      {"writable by others", [](Planted& p) { ::chmod(p.state_.c_str(), 0777); }, "",
       "is writable by its group or others (mode 0777)"},
      {"sticky and writable by others", [](Planted& p) { ::chmod(p.state_.c_str(), 01777); }, "",
       "is writable by its group or others (mode 1777)"},
      {"writable by its group", [](Planted& p) { ::chmod(p.state_.c_str(), 0770); }, "",
       "is writable by its group or others (mode 0770)"},
      {"made by another user", [](Planted& p) { p.give_away(""); }, "", "is owned by uid 65534", true},
      {"state.json a symlink", [](Planted& p) { p.link_at("state.json", p.outside_); }, "state.json",
       "is a symbolic link; not following it"},
      {"state.json of another user",
       [](Planted& p) {
         // This runs only as root, so the message can name uid 0 as the present user.
         p.file_at("state.json", 0600);
         p.give_away("state.json");
       },
       "state.json", "is owned by uid 65534, not by this user (uid 0)", true},
      {"state.json writable by others", [](Planted& p) { p.file_at("state.json", 0666); }, "state.json",
       "is writable by its group or others (mode 0666)"},
      {"state.json a FIFO", [](Planted& p) { ::mkfifo(p.at("state.json").c_str(), 0600); }, "state.json",
       "is not a regular file"},
      {"lock a symlink", [](Planted& p) { p.link_at("lock", p.outside_); }, "lock",
       "is a symbolic link; not following it"},
      {"lock a dangling symlink", [](Planted& p) { p.link_at("lock", p.base_.file("made-through-link")); },
       "lock", "is a symbolic link; not following it"},
      {"lock of another user",
       [](Planted& p) {
         p.file_at("lock", 0600);
         p.give_away("lock");
       },
       "lock", "is owned by uid 65534", true},
      {"logs writable by others", [](Planted& p) { p.mkdir_at("logs", 0777); }, "logs",
       "is writable by its group or others (mode 0777)"},
      {"logs of another user",
       [](Planted& p) {
         p.mkdir_at("logs", 0700);
         p.give_away("logs");
       },
       "logs", "is owned by uid 65534", true},
      {"a service's logs writable by others",
       [](Planted& p) {
         // logs is private here, so the refusal can only come from the check of the level below
         // it.
         p.mkdir_at("logs", 0700);
         p.mkdir_at("logs/svc", 0777);
       },
       "logs/svc", "is writable by its group or others (mode 0777)"},
      {"a service's logs linked by another user",
       [](Planted& p) {
         p.mkdir_at("logs", 0700);
         ASSERT_EQ(::mkdir(p.base_.file("elsewhere").c_str(), 0700), 0);
         p.link_at("logs/svc", p.base_.file("elsewhere"));
         // The target directory is private and belongs to this user; only the link was given away,
         // so the check has to look at the link's owner and not just at what it leads to.
         p.give_away("logs/svc");
       },
       "logs/svc", "is a symlink owned by uid 65534", true},
      {"a log a symlink",
       [](Planted& p) {
         p.mkdir_at("logs", 0700);
         p.mkdir_at("logs/svc", 0700);
         p.link_at("logs/svc/a.log", p.outside_);
       },
       "logs/svc/a.log", "is a symbolic link; not following it"},
      {"a rotated log a symlink",
       [](Planted& p) {
         p.mkdir_at("logs", 0700);
         p.mkdir_at("logs/svc", 0700);
         // The rotated name is planted without a current log, so it has to be checked in its own
         // right.
         p.link_at("logs/svc/a.log.1", p.outside_);
       },
       "logs/svc/a.log.1", "is a symbolic link; not following it"},
      {"a log of another user",
       [](Planted& p) {
         p.mkdir_at("logs", 0700);
         p.mkdir_at("logs/svc", 0700);
         p.file_at("logs/svc/a.log", 0600);
         p.give_away("logs/svc/a.log");
       },
       "logs/svc/a.log", "is owned by uid 65534", true},
  };
  const bool root = ::geteuid() == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !root) continue;
    // Clears the previous case's files, owner and mode along with the directory. remove_all
    // deletes links without following them, so the outside file survives from case to case.
    fs::remove_all(state_);
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    c.plant(*this);
    auto store = StateStore::open(state_);
    // The reason, not the path, decides whether a case is accepted: `path` is also empty when the
    // state directory itself is at fault, and at() then yields its full name for the message.
    if (c.reason[0] == '\0') {
      EXPECT_TRUE(store.has_value()) << store.error().message;
      continue;
    }
    ASSERT_FALSE(store.has_value());
    EXPECT_THAT(store.error().message, HasSubstr(at(c.path) + " " + c.reason));
    EXPECT_THAT(store.error().message, HasSubstr("not using the state directory " + state_));
    expect_outside_untouched();
    // Opening a dangling link with permission to create would make its target, so the target's
    // absence shows that the link was not followed.
    EXPECT_FALSE(fs::exists(base_.file("made-through-link")));
  }
}

// The link is planted after open has made its checks, so only the way save creates its temporary
// file can protect the target. Had the link been followed, the outside file would hold the state,
// and the rename would have made state.json a link, which lstat would show.
TEST_F(Planted, TheStateIsNeverWrittenThroughALinkAtItsTemporaryName) {
  auto store = StateStore::open(state_);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  link_at("state.json.tmp", outside_);
  StoredState s;
  quon::proc_sdk::ActionSetInput a;
  a.spec.name = "srv";
  a.spec.script = "/bin/srv";
  s.actions.push_back(a);
  ASSERT_TRUE(store->save(s).has_value());
  expect_outside_untouched();
  struct stat st {};
  ASSERT_EQ(::lstat(at("state.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  auto loaded = store->load();
  EXPECT_TRUE(loaded.problems.empty());
  ASSERT_EQ(loaded.state.actions.size(), 1U);
  EXPECT_EQ(loaded.state.actions[0].spec.name, "srv");
}

// Of the fixture, this test uses the outside file and the base directory; the logs lie outside the
// state directory, so LogFile has to make these checks by itself, without StateStore.
TEST_F(Planted, ALogIsNeverWrittenThroughALinkOrIntoAFifo) {
  const std::string log = base_.file("a.log");
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* error;  // what error() says once the log is open; empty: it opened
  };
  const Case cases[] = {
      {"a symlink", [&] { link_at(log, outside_); }, "is a symbolic link; not following it"},
      {"a dangling symlink", [&] { link_at(log, base_.file("made-through-link")); },
       "is a symbolic link; not following it"},
      {"a FIFO", [&] { ::mkfifo(log.c_str(), 0600); }, "is not a regular file"},
      {"writable by others",
       [&] {
         std::ofstream(log) << "old\n";
         ::chmod(log.c_str(), 0666);
       },
       "is writable by its group or others (mode 0666)"},
      // Rotation renames the link itself away; the next file is made afresh.
      {"a symlink as the rotated log", [&] { link_at(log + ".1", outside_); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes a link itself and not its target. Both names are cleared, since a case may have left
    // a rotated file.
    fs::remove(log);
    fs::remove(log + ".1");
    c.plant();
    LogFile lf(log, 1024);
    // Thirty lines of 100 bytes exceed the cap of 1024 twice over (ten fit in a file), so the case
    // with a link at the rotated name does reach a rotation. Where the log did not open, the
    // writes must be dropped without harm, and for the FIFO without waiting for a reader.
    for (int i = 0; i < 30; ++i) lf.write(std::string(99, 'x') + "\n");
    if (c.error[0] != '\0') {
      EXPECT_THAT(lf.error(), HasSubstr(log + " " + c.error));
    } else {
      EXPECT_EQ(lf.error(), "");
    }
    expect_outside_untouched();
    EXPECT_FALSE(fs::exists(base_.file("made-through-link")));
  }
}

// A pidfd becomes readable when its process ends, so poll waits for the exit, for at most ten
// seconds. The check is an EXPECT because ASSERT can't be used in a function that returns a value.
std::string wait_exit(const Spawned& sp) {
  pollfd p{sp.pidfd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1);
  return reap(sp.pidfd.get());
}

TEST(Launcher, RunsInItsOwnGroupWithOutputCapturedAndReportsHowItEnded) {
  quon::testing::TempDir dir;
  const std::string script =
      dir.write_file("s.sh",
                     "#!/bin/sh\n"
                     "echo \"pgid=$(ps -o pgid= -p $$ | tr -d ' ') pid=$$ v=$V cwd=$(pwd)\"\n"
                     "echo oops >&2\n"
                     "exit 3\n");
  ::chmod(script.c_str(), 0700);
  quon::supervisor::ActionSettings s;
  s.script = script;
  s.dir = dir.path().string();
  s.env = {{"V", "from-action"}};
  // V is in both environments, and the script must print the action's value. PATH comes from the
  // base alone and lets the script find ps and tr.
  auto sp = spawn(s, {{"V", "from-base"}, {"PATH", "/usr/bin:/bin"}});
  ASSERT_TRUE(sp.has_value()) << sp.error().message;
  EXPECT_EQ(wait_exit(*sp), "exit status 3");
  std::string out;
  // The script has ended by now, but its few lines wait in the descriptor's buffer, so reading
  // after the exit loses nothing.
  char buf[512];
  ssize_t n;
  while ((n = ::read(sp->output.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  const std::string id = std::to_string(sp->pid);
  // The script's group id equals its own process id, which makes it the leader of a new group;
  // signals to the negative pid rely on that.
  EXPECT_THAT(out, HasSubstr("pgid=" + id + " pid=" + id + " v=from-action cwd=" + dir.path().string()));
  // This line went to standard error, so both streams have to arrive through the one descriptor.
  EXPECT_THAT(out, HasSubstr("oops"));

  const std::string sleeper = dir.write_file("sleep.sh", "#!/bin/sh\nexec sleep 30\n");
  ::chmod(sleeper.c_str(), 0700);
  s.script = sleeper;
  // The SIGTERM below goes to the whole group as soon as spawn returns, so the group must exist by
  // then; otherwise the signal finds nobody and wait_exit times out. The script's exec makes sleep
  // take over the shell's process, so the status is that of sleep.
  sp = spawn(s, {{"PATH", "/usr/bin:/bin"}});
  ASSERT_TRUE(sp.has_value());
  ::kill(-sp->pid, SIGTERM);
  EXPECT_EQ(wait_exit(*sp), "killed by SIGTERM");

  // A failure in the child before the program starts has to come back as spawn's own error, with
  // the step and the path, rather than as a process that exits early.
  s.script = dir.file("missing");
  auto bad = spawn(s, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message,
              HasSubstr("execve " + dir.file("missing") + ": No such file or directory"));
  // The script is valid again, so the missing directory is the only thing that can fail.
  s.script = sleeper;
  s.dir = dir.file("nowhere");
  bad = spawn(s, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message, HasSubstr("chdir " + dir.file("nowhere") + ": No such file or directory"));
}

// A listening socket that accepts connections (the kernel does) and never answers.
class SilentListener {
 public:
  explicit SilentListener(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed, which supplies the NUL after the copied bytes; the path must
    // therefore be shorter than `sun_path`.
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~SilentListener() { ::close(fd_); }
  // Each object closes its descriptor once, and a copy would close it a second time.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

 private:
  int fd_;
};

// A TCP listener on a free loopback port; `port()` is what the kernel chose.
class TcpListener {
 public:
  TcpListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The port stays zero, which asks the kernel for a free one; getsockname then reads back the
    // choice, in network byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TcpListener() { ::close(fd_); }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The 200 ms limit appears in the expected time-out messages, so the two must change together.
quon::supervisor::Probe probe(quon::supervisor::ProbeKind kind, std::string target, std::int64_t port = 0) {
  quon::supervisor::Probe p;
  p.kind = kind;
  p.target = std::move(target);
  p.port = port;
  p.timing.timeout = quon::supervisor::Ms(200);
  return p;
}

TEST(Probe, EachKindFailsWithItsReasonAndAHangingPeerEndsAtTheTimeout) {
  using quon::supervisor::ProbeKind;
  quon::testing::TempDir dir;
  // Accepted and never answered: the check ends at its time-out rather than waiting for ever.
  SilentListener silent(dir.file("silent.sock"));
  // Nothing ever calls accept on this listener. The kernel still completes the connection, so the
  // TCP check succeeds, while the HTTP check of the same port sends its request and times out.
  TcpListener tcp;
  quon::testing::FakeRpcServer healthy(dir.file("healthy.sock"));
  healthy.on("rpc.health", quon::testing::Answer::result(quon::json::Value{{"status", "ok"}}));
  quon::testing::FakeRpcServer refusing(dir.file("refusing.sock"));
  refusing.on("rpc.health", quon::testing::Answer::error(-32603, "index unreadable"));
  quon::testing::FakeRpcServer broken(dir.file("broken.sock"));
  broken.on("rpc.health", quon::testing::Answer::status_body(503, "busy"));
  const std::string closed_port_url = "http://127.0.0.1:1/health";
  struct Case {
    quon::supervisor::Probe p;
    bool ok;
    const char* error;
  };
  // The servers and listeners above must outlive the loop, as the cases hold only their paths and
  // ports. The refusing server answers with an RPC error and the broken one with an HTTP status,
  // and the two must be told apart in the message.
  const Case cases[] = {
      {probe(ProbeKind::openrpc_socket, dir.file("silent.sock")), false, "no answer within 200 ms"},
      {probe(ProbeKind::openrpc_socket, dir.file("none.sock")), false,
       "Connection error: Failed to connect to"},
      {probe(ProbeKind::openrpc_socket, dir.file("healthy.sock")), true, ""},
      {probe(ProbeKind::openrpc_socket, dir.file("refusing.sock")), false,
       "RPC error -32603: index unreadable"},
      {probe(ProbeKind::openrpc_socket, dir.file("broken.sock")), false, "HTTP 503"},
      {probe(ProbeKind::tcp_port, "", tcp.port()), true, ""},
      {probe(ProbeKind::tcp_port, "", 1), false, "connect 127.0.0.1:1: Connection refused"},
      {probe(ProbeKind::http_url, "http://127.0.0.1:" + std::to_string(tcp.port()) + "/"), false,
       "no answer within 200 ms"},
      {probe(ProbeKind::http_url, closed_port_url), false,
       "connect http://127.0.0.1:1/health: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p.target + " " + std::to_string(c.p.port));
    // The supervisor's standard error is its log: a failed check is reported by the supervisor
    // when health changes, never by the check itself (a time-out is no "Operation canceled").
    ::testing::internal::CaptureStderr();
    auto r = quon::testing::run_coro(run_probe(c.p));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // A failed check is still a result: `ok` and `error` carry the outcome, so a value is expected
    // even for a refused connection or a time-out.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ok, c.ok);
    EXPECT_THAT(r->error, HasSubstr(c.error));
  }
}

}  // namespace
