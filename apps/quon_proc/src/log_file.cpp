/*
 * Keeps an action's output in a size-capped file with one older generation, and reads the last
 * lines back across both. Writing counts the bytes in size_ and rotates before the cap would be
 * passed; reading opens the files afresh by path and needs no LogFile.
 */
#include "log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>

#include "private_files.hpp"

namespace quon::proc {

LogFile::LogFile(std::string path, std::uint64_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {
  open();
}

void LogFile::open() {
  auto fd = open_private_file(AT_FDCWD, path_, path_, O_WRONLY | O_CREAT | O_APPEND);
  if (!fd) {
    fd_.reset();
    error_ = fd.error().message;
    size_ = 0;
    return;
  }
  fd_ = std::move(*fd);
  error_.clear();
  struct stat st {};
  // The log is appended to across restarts, so counting starts from the size already there.
  size_ = ::fstat(fd_.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void LogFile::rotate() {
  fd_.reset();
  const std::string old = path_ + ".1";
  ::rename(path_.c_str(), old.c_str());
  open();
}

// With a cap of 1024 and 1000 bytes present, 100 more rotate first and land in the new file. 3000
// bytes into an empty file become pieces of 1024, 1024 and 952 with a rotation between them.
void LogFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (size_ > 0 && size_ + bytes.size() > max_bytes_) rotate();
    if (!fd_.valid()) return;
    // A single piece larger than the cap is cut at the cap.
    const std::size_t room =
        static_cast<std::size_t>(std::max<std::uint64_t>(max_bytes_ - std::min(size_, max_bytes_), 1));
    const std::string_view piece = bytes.substr(0, std::min(room, bytes.size()));
    const ssize_t n = ::write(fd_.get(), piece.data(), piece.size());
    if (n <= 0) return;
    size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {
void read_lines(const std::string& path, std::deque<std::string>& out) {
  auto fd = open_private_file(AT_FDCWD, path, path, O_RDONLY);
  if (!fd) return;
  std::FILE* f = ::fdopen(fd->get(), "r");
  if (f == nullptr) return;
  // From here fclose closes the descriptor; releasing it earlier would leak it if fdopen failed.
  fd->release();
  std::string line;
  char buf[8192];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    for (std::size_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        out.push_back(std::move(line));
        line.clear();
      } else {
        line += buf[i];
      }
    }
  }
  // An unfinished last line counts as a line too.
  if (!line.empty()) out.push_back(std::move(line));
  std::fclose(f);
}
}  // namespace

std::vector<std::string> tail_lines(const std::string& path, std::size_t lines) {
  std::deque<std::string> cur;
  read_lines(path, cur);
  if (cur.size() < lines) {
    std::deque<std::string> older;
    read_lines(path + ".1", older);
    // Takes the older file's lines from its end, so the result stays in time order.
    while (!older.empty() && cur.size() < lines) {
      cur.push_front(std::move(older.back()));
      older.pop_back();
    }
  }
  while (cur.size() > lines) cur.pop_front();
  return {std::make_move_iterator(cur.begin()), std::make_move_iterator(cur.end())};
}

}  // namespace quon::proc
