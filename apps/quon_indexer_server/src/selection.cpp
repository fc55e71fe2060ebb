/*
 * Turns a pid into a key that survives pid reuse, and keeps a table from such keys to database
 * names. Callers get a key from `key_of` and pass it to `select` or `selected`. The pidfd cache
 * and the selection table have a mutex each, and no method holds both at once. `select` calls
 * `key_` while it holds `mutex_`, so a custom KeyFn must not call back into the same object's
 * selection methods.
 */
#include "selection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <vector>

namespace quon::server {

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string stat(4096, '\0');
  const ssize_t n = ::read(fd, stat.data(), stat.size());
  ::close(fd);
  // The process can end between open and read; the failed read then counts as no such process.
  if (n <= 0) return std::nullopt;
  stat.resize(static_cast<std::size_t>(n));
  // Field 2 is the command in parentheses and may itself hold spaces and ')': count from the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // This is the space before field 3. The loop below moves 19 spaces on, to the one before field
  // 22.
  std::size_t pos = close + 1;
  // Fields 3.. follow; field 22 is the 20th of them.
  for (int field = 3; field < 22; ++field) {
    pos = stat.find(' ', pos + 1);
    if (pos == std::string::npos) return std::nullopt;
  }
  std::uint64_t value = 0;
  const char* begin = stat.data() + pos + 1;
  const auto [end, ec] = std::from_chars(begin, stat.data() + stat.size(), value);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return value;
}

std::optional<ProcessKey> proc_key(pid_t pid) {
  auto start = process_start_time(pid);
  if (!start) return std::nullopt;
  return ProcessKey{pid, *start};
}

namespace {

constexpr std::size_t kMaxKnown = 256;

bool exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;  // readable (or an error) once the process has ended
}

}  // namespace

Selections::~Selections() {
  for (const auto& [pid, k] : known_) ::close(k.pidfd);
}

void Selections::forget_exited_locked() const {
  for (auto it = known_.begin(); it != known_.end();) {
    if (exited(it->second.pidfd)) {
      ::close(it->second.pidfd);
      it = known_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<ProcessKey> Selections::key_of(pid_t pid) const {
  if (!remember_ || pid <= 0) return key_(pid);
  {
    std::lock_guard lock(known_mutex_);
    if (auto it = known_.find(pid); it != known_.end()) {
      if (!exited(it->second.pidfd)) return ProcessKey{pid, it->second.start_time};
      ::close(it->second.pidfd);
      known_.erase(it);
    }
  }
  // The pidfd is taken first: while it shows the process running, the pid cannot have been
  // reused, so the start time read in between is that process's.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto key = key_(pid);
  // Without a pidfd the key is still good for this call, but nothing could tell later when it goes
  // stale, so it is not remembered.
  if (pidfd < 0) return key;
  if (!key || exited(pidfd)) {
    ::close(pidfd);
    return key;
  }
  std::lock_guard lock(known_mutex_);
  if (known_.size() >= kMaxKnown) forget_exited_locked();
  // The lock was free during the lookup, so another thread may have stored this pid meanwhile; its
  // pidfd stays and ours is closed. A table still full of running processes also stores nothing,
  // which bounds the open descriptors.
  if (known_.size() < kMaxKnown && !known_.contains(pid)) {
    known_[pid] = Known{pidfd, key->start_time};
  } else {
    ::close(pidfd);
  }
  return key;
}

void Selections::select(const ProcessKey& key, std::string db) {
  std::lock_guard lock(mutex_);
  by_process_[key] = std::move(db);
  if (by_process_.size() < sweep_at_) return;
  for (auto it = by_process_.begin(); it != by_process_.end();) {
    auto now = key_(it->first.pid);
    it = (now && *now == it->first) ? std::next(it) : by_process_.erase(it);
  }
  // Doubling spreads the cost of the lookups over many inserts: 40 survivors put the next sweep at
  // 80 entries, 10 survivors at the minimum of 64.
  sweep_at_ = std::max<std::size_t>(64, 2 * by_process_.size());
}

std::optional<std::string> Selections::selected(const ProcessKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = by_process_.find(key);
  if (it == by_process_.end()) return std::nullopt;
  return it->second;
}

void Selections::forget_db(std::string_view db) {
  std::lock_guard lock(mutex_);
  std::erase_if(by_process_, [db](const auto& entry) { return entry.second == db; });
}

std::size_t Selections::sweep() {
  {
    std::lock_guard lock(known_mutex_);
    forget_exited_locked();
  }
  // Look the processes up without holding the lock.
  std::vector<ProcessKey> keys;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [k, v] : by_process_) keys.push_back(k);
  }
  std::vector<ProcessKey> gone;
  for (const auto& k : keys) {
    auto now = key_(k.pid);
    if (!now || *now != k) gone.push_back(k);
  }
  std::lock_guard lock(mutex_);
  // A selection made since the copy is not lost: a new process with the same pid has another start
  // time, so its key differs.
  for (const auto& k : gone) by_process_.erase(k);
  return gone.size();
}

std::size_t Selections::size() const {
  std::lock_guard lock(mutex_);
  return by_process_.size();
}

}  // namespace quon::server
