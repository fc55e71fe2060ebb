#include "selection.hpp"

#include <fcntl.h>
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
  if (n <= 0) return std::nullopt;
  stat.resize(static_cast<std::size_t>(n));
  // Field 2 is the command in parentheses and may itself hold spaces and ')': count from the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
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

void Selections::select(const ProcessKey& key, std::string db) {
  std::lock_guard lock(mutex_);
  by_process_[key] = std::move(db);
  if (by_process_.size() < sweep_at_) return;
  for (auto it = by_process_.begin(); it != by_process_.end();) {
    auto now = key_(it->first.pid);
    it = (now && *now == it->first) ? std::next(it) : by_process_.erase(it);
  }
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
  for (const auto& k : gone) by_process_.erase(k);
  return gone.size();
}

std::size_t Selections::size() const {
  std::lock_guard lock(mutex_);
  return by_process_.size();
}

}  // namespace quon::server
