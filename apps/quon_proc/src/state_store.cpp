/*
 * Keeps the supervisor's definitions in a JSON file inside a private directory. StateStore::open
 * prepares and checks the directory, takes a lock that keeps a second process out, and hands both
 * descriptors to the store; load and save then reach the file through the directory descriptor.
 * save writes a complete temporary file and renames it over the old one, and load reads the same
 * shape back. load does not fail as a whole: what it cannot use is listed as problems beside the
 * definitions that were good.
 */
#include "state_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <quon/env/private_dir.hpp>
#include <quon/json/json.hpp>
#include <quon/proc_sdk/read_records.hpp>

#include "private_files.hpp"

namespace quon::proc {

namespace fs = std::filesystem;

// Creates one prefix after another: "/var/lib/x" tries "/var", "/var/lib" and "/var/lib/x".
// Directories that exist keep their mode. An empty `dir` succeeds and creates nothing.
env::Result<void> make_dirs(const std::string& dir) {
  if (dir.empty()) return {};
  std::string cur;
  std::size_t i = 0;
  while (i <= dir.size()) {
    const auto slash = dir.find('/', i);
    cur = dir.substr(0, slash == std::string::npos ? dir.size() : slash);
    // Going one past the end stops the loop after the last component.
    i = slash == std::string::npos ? dir.size() + 1 : slash + 1;
    // A leading slash gives an empty first prefix, which mkdir would refuse.
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      return env::Error::with("cannot create " + cur + ": " + env::os_error(errno));
    }
  }
  struct stat st {};
  // EEXIST is also what mkdir says for a plain file, so the final path is checked to be a
  // directory; stat follows a symlink here.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return env::Error::with(dir + " is not a directory");
  }
  return {};
}

namespace {

constexpr const char* kStateFile = "state.json";
constexpr const char* kStateTemp = "state.json.tmp";

// The logs/ tree as left by an earlier run: private directories holding private files only.
env::Result<void> check_logs(const std::string& logs) {
  struct stat st {};
  // lstat, so that a dangling symlink is not taken for a missing directory. A missing logs
  // directory is fine.
  if (::lstat(logs.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return env::Error::with("cannot inspect " + logs + ": " + env::os_error(errno));
  }
  if (auto problem = env::unsafe_private_dir(logs)) return env::Error::with(*problem);
  std::error_code ec;
  for (const auto& service : fs::directory_iterator(logs, ec)) {
    const std::string sdir = service.path().string();
    if (auto problem = env::unsafe_private_dir(sdir)) return env::Error::with(*problem);
    for (const auto& file : fs::directory_iterator(sdir, ec)) {
      const std::string path = file.path().string();
      if (::lstat(path.c_str(), &st) != 0)
        return env::Error::with("cannot inspect " + path + ": " + env::os_error(errno));
      if (auto problem = unsafe_private_file(st, path)) return env::Error::with(*problem);
    }
    // A directory that cannot be opened gives a loop with no rounds, just like an empty one; `ec`
    // tells them apart.
    if (ec) return env::Error::with("cannot list " + sdir + ": " + ec.message());
  }
  if (ec) return env::Error::with("cannot list " + logs + ": " + ec.message());
  return {};
}

// Reads until read returns 0, the end of the file. A signal that interrupts a read (EINTR) is no
// failure, so the read is tried again.
env::Result<std::string> read_all(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return env::Error::with("cannot read " + path + ": " + env::os_error(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

// The order matters: the directory is vetted before anything in it is opened, and the lock is held
// before the state file and logs are inspected. Any refusal closes what was opened, which also
// gives up the lock.
env::Result<StateStore> StateStore::open(const std::string& dir) {
  auto refused = [&](const std::string& problem) {
    return env::Error::with(problem + "; not using the state directory " + dir);
  };
  if (auto r = make_private_dir(dir); !r) return refused(r.error().message);
  env::Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return env::Error::with("cannot open " + dir + ": " + env::os_error(errno));

  const std::string lock_path = dir + "/lock";
  auto lock = open_private_file(dir_fd.get(), "lock", lock_path, O_RDWR | O_CREAT);
  if (!lock) return refused(lock.error().message);
  // The lock belongs to the open descriptor, not to the file's existence: a "lock" file left by an
  // earlier run blocks nobody. LOCK_NB makes a second process fail at once instead of waiting.
  if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return env::Error::with("another quon_proc uses " + dir);
    return env::Error::with("cannot lock " + lock_path + ": " + env::os_error(errno));
  }
  struct stat st {};
  if (::fstatat(dir_fd.get(), kStateFile, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (auto problem = unsafe_private_file(st, dir + "/" + kStateFile)) return refused(*problem);
  } else if (errno != ENOENT) {
    return env::Error::with("cannot inspect " + dir + "/" + kStateFile + ": " + env::os_error(errno));
  }
  if (auto r = check_logs(dir + "/logs"); !r) return refused(r.error().message);
  // The store must keep the lock's descriptor, since closing it would let another process in.
  return StateStore(dir, std::move(dir_fd), std::move(*lock));
}

// Trouble with the file as a whole sets it aside and gives an empty state; trouble with one entry
// drops that entry alone.
LoadedState StateStore::load() const {
  LoadedState out;
  const std::string path = dir_ + "/" + kStateFile;
  // Renames the file because the next save() would otherwise replace it and lose what might be
  // repaired by hand.
  auto keep_aside = [&](const std::string& why) {
    const std::string aside = std::string(kStateFile) + ".corrupt-" + std::to_string(std::time(nullptr));
    ::renameat(dir_fd_.get(), kStateFile, dir_fd_.get(), aside.c_str());
    out.problems.push_back(path + " could not be read (" + why + "); kept as " + dir_ + "/" + aside +
                           ", starting with no definitions");
  };
  struct stat st {};
  // No file means a first start, which is no problem to report. Other failures go on to
  // open_private_file, which gives the reason.
  if (::fstatat(dir_fd_.get(), kStateFile, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return out;
  auto fd = open_private_file(dir_fd_.get(), kStateFile, path, O_RDONLY);
  if (!fd) {
    keep_aside(fd.error().message);
    return out;
  }
  auto text = read_all(fd->get(), path);
  if (!text) {
    keep_aside(text.error().message);
    return out;
  }
  auto doc = json::parse(*text);
  if (!doc) {
    keep_aside(doc.error().message);
    return out;
  }
  const auto& v = *doc;
  if (!v.is_object() || !v.contains("actions") || !v["actions"].is_array() || !v.contains("services") ||
      !v["services"].is_array()) {
    keep_aside("not a state file");
    return out;
  }
  for (const auto& a : v["actions"]) {
    auto r = proc_sdk::read_action_set_input(a);
    if (!r) {
      out.problems.push_back("a stored action was dropped: " + r.error().message);
      continue;
    }
    out.state.actions.push_back(std::move(*r));
  }
  for (const auto& s : v["services"]) {
    // Matches what save() writes for a service: {"set":{...},"should_run":true}. Without both keys
    // the entry cannot be restored.
    if (!s.is_object() || !s.contains("set") || !s.contains("should_run") || !s["should_run"].is_boolean()) {
      out.problems.push_back("a stored service was dropped: not a service entry");
      continue;
    }
    auto r = proc_sdk::read_service_set_input(s["set"]);
    if (!r) {
      out.problems.push_back("a stored service was dropped: " + r.error().message);
      continue;
    }
    out.state.services.push_back(StoredService{std::move(r->config), s["should_run"].get<bool>()});
  }
  return out;
}

// The text is built in full before the disk is touched, so a definition that cannot be written as
// JSON leaves the old file as it was. Two actions and one service give
// {"actions":[A,B],"services":[{"set":S,"should_run":true}]}.
env::Result<void> StateStore::save(const StoredState& s) const {
  std::string text = "{\"actions\":[";
  bool first = true;
  for (const auto& a : s.actions) {
    if (!first) text += ',';
    first = false;
    if (auto r = a.write_json(text); !r) return env::Error::with(r.error().message);
  }
  text += "],\"services\":[";
  first = true;
  for (const auto& svc : s.services) {
    if (!first) text += ',';
    first = false;
    text += "{\"set\":";
    // Wrapped as a ServiceSetInput because load() reads "set" back with read_service_set_input.
    if (auto r = proc_sdk::ServiceSetInput{svc.config}.write_json(text); !r)
      return env::Error::with(r.error().message);
    text += svc.should_run ? ",\"should_run\":true}" : ",\"should_run\":false}";
  }
  text += "]}\n";

  const std::string path = dir_ + "/" + kStateFile;
  const std::string tmp = dir_ + "/" + kStateTemp;
  // Made afresh, so that whatever was left at the name (a symlink included) is never written through.
  if (::unlinkat(dir_fd_.get(), kStateTemp, 0) != 0 && errno != ENOENT)
    return env::Error::with("cannot remove " + tmp + ": " + env::os_error(errno));
  env::Fd fd(::openat(dir_fd_.get(), kStateTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return env::Error::with("cannot write " + tmp + ": " + env::os_error(errno));
  std::string_view left = text;
  // write may take less than it is offered: if it takes 4096 of 10000 bytes, the next round offers
  // the other 5904.
  while (!left.empty()) {
    const ssize_t n = ::write(fd.get(), left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return env::Error::with("cannot write " + tmp + ": " + env::os_error(errno));
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must reach the disk before the rename; otherwise a crash could leave state.json
  // naming a file with missing content.
  if (::fsync(fd.get()) != 0) return env::Error::with("cannot sync " + tmp + ": " + env::os_error(errno));
  fd.reset();
  // The rename swaps the files in one step, so a reader finds the old state or the new one, not a
  // mixture. A failure before this point leaves the old file in place, and the next save() removes
  // the leftover temporary.
  if (::renameat(dir_fd_.get(), kStateTemp, dir_fd_.get(), kStateFile) != 0) {
    return env::Error::with("cannot replace " + path + ": " + env::os_error(errno));
  }
  ::fsync(dir_fd_.get());
  return {};
}

}  // namespace quon::proc
