/*
 * Keeps the supervisor's definitions and desired states in state.json inside a directory locked
 * for one process. Opening creates the directory and takes the lock, which lasts as long as the
 * store holds its descriptor. Loading salvages what it can and returns the problems as text, while
 * saving replaces the whole file by a rename. The loader checks by hand the JSON shape that the
 * saver writes by hand, so the two must change together.
 */
#include "state_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <quon/json/json.hpp>
#include <quon/proc_sdk/read_records.hpp>

#include "kill_other.hpp"

namespace quon::proc {

// Creates each prefix in turn: "/a/b" skips the empty part before the first slash, then makes "/a"
// and "/a/b". An empty path succeeds without doing anything.
env::Result<void> make_dirs(const std::string& dir) {
  if (dir.empty()) return {};
  std::string cur;
  std::size_t i = 0;
  while (i <= dir.size()) {
    const auto slash = dir.find('/', i);
    cur = dir.substr(0, slash == std::string::npos ? dir.size() : slash);
    i = slash == std::string::npos ? dir.size() + 1 : slash + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      return env::Error::with("cannot create " + cur + ": " + env::os_error(errno));
    }
  }
  // EEXIST is also what mkdir reports when a regular file has that name, so the final path is
  // checked here.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return env::Error::with(dir + " is not a directory");
  }
  return {};
}

env::Result<StateStore> StateStore::open(const std::string& dir) {
  if (auto r = make_dirs(dir); !r) return r.error();
  const std::string lock_path = dir + "/lock";
  // The lock belongs to the open file description. Without O_CLOEXEC a started service would
  // inherit it and keep the directory locked after the supervisor has gone.
  env::Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) return env::Error::with("cannot open " + lock_path + ": " + env::os_error(errno));
  // The kernel drops the lock when the process ends, so a leftover lock file does not block the
  // next start.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return env::Error::with("another quon_proc uses " + dir);
    return env::Error::with("cannot lock " + lock_path + ": " + env::os_error(errno));
  }
  return StateStore(dir, std::move(lock));
}

LoadedState StateStore::load() const {
  LoadedState out;
  const std::string path = dir_ + "/state.json";
  // No file yet means a first start: an empty state and no problem to report.
  if (::access(path.c_str(), F_OK) != 0) return out;
  const std::string text = read_proc_file(path.c_str());
  // Moves the file out of the way so that the next save cannot overwrite it; the suffix is the
  // time in seconds.
  auto keep_aside = [&](const std::string& why) {
    const std::string aside = path + ".corrupt-" + std::to_string(std::time(nullptr));
    ::rename(path.c_str(), aside.c_str());
    out.problems.push_back(path + " could not be read (" + why + "); kept as " + aside +
                           ", starting with no definitions");
  };
  auto doc = json::parse(text);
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
  // Entries are checked one by one, so a bad one costs only itself and adds a line to the
  // problems.
  for (const auto& a : v["actions"]) {
    auto r = proc_sdk::read_action_set_input(a);
    if (!r) {
      out.problems.push_back("a stored action was dropped: " + r.error().message);
      continue;
    }
    out.state.actions.push_back(std::move(*r));
  }
  for (const auto& s : v["services"]) {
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

// Builds the full text before touching the disk, so an entry that cannot be serialized leaves the
// stored file as it was. An empty state gives {"actions":[],"services":[]}.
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
    if (auto r = proc_sdk::ServiceSetInput{svc.config}.write_json(text); !r)
      return env::Error::with(r.error().message);
    text += svc.should_run ? ",\"should_run\":true}" : ",\"should_run\":false}";
  }
  text += "]}\n";

  const std::string path = dir_ + "/state.json";
  const std::string tmp = path + ".tmp";
  // The fixed temporary name relies on the directory lock, and O_TRUNC discards what an
  // interrupted save left behind.
  env::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return env::Error::with("cannot write " + tmp + ": " + env::os_error(errno));
  std::string_view left = text;
  while (!left.empty()) {
    const ssize_t n = ::write(fd.get(), left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return env::Error::with("cannot write " + tmp + ": " + env::os_error(errno));
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must be on disk before the rename; otherwise a power loss could leave the new name on
  // a file with missing contents.
  if (::fsync(fd.get()) != 0) return env::Error::with("cannot sync " + tmp + ": " + env::os_error(errno));
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return env::Error::with("cannot replace " + path + ": " + env::os_error(errno));
  }
  // Syncing the directory makes the rename itself durable. It is best effort: the new file is
  // already in place, so a failure here is not reported.
  env::Fd d(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) ::fsync(d.get());
  return {};
}

}  // namespace quon::proc
