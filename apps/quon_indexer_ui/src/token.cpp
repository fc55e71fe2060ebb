#include "token.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <quon/env/fd.hpp>
#include <quon/env/private_dir.hpp>
#include <vector>

#include "hmac.hpp"

namespace quon::ui {

namespace {

// Reads errno, so call it before any other system call can overwrite it.
std::string sys_error() {
  return env::os_error(errno);
}

using env::Fd;

Result<void> make_dirs(const std::string& dir) {
  for (std::size_t pos = 1; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    const std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::with("cannot create the directory " + prefix + ": " + sys_error());
    }
  }
  // Whoever can write here can plant a token of their own and log in with it.
  if (auto problem = env::unsafe_private_dir(dir))
    return Error::with("refusing the state directory: " + *problem);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error::with(dir + " is not a directory");
  }
  // Ours and not writable by others, but perhaps listable: nobody else needs to see what it holds.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && ::chmod(dir.c_str(), 0700) != 0) {
    return Error::with("cannot make " + dir + " private: " + sys_error());
  }
  return {};
}

// Accepts exactly 64 characters, in lower case only, which is the form random_hex() writes.
bool well_formed(std::string_view t) {
  if (t.size() != 2 * kSecretBytes) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The token when `path` holds a well-formed one; empty when the file is missing or malformed.
Result<std::string> read_token(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::string();
    if (errno == ELOOP) return Error::with(path + " is a symlink; not following it");
    return Error::with("cannot open " + path + ": " + sys_error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error::with(path + " is not a regular file; not touching it");
  }
  // A token another user made, or could read, may be known to them: it is never used.
  if (st.st_uid != ::geteuid()) {
    return Error::with(path + " is owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
                       std::to_string(::geteuid()) + "); remove it to make a new token");
  }
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Error::with(path + " is readable or writable by its group or others (mode " + mode +
                       "); remove it to make a new token");
  }
  char buf[2 * kSecretBytes + 2];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n < 0) return Error::with("cannot read " + path + ": " + sys_error());
  std::string t(buf, static_cast<std::size_t>(n));
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return well_formed(t) ? t : std::string();
}

}  // namespace

Result<std::string> random_hex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  std::size_t got = 0;
  // getrandom() may return fewer bytes than asked or be interrupted by a signal.
  while (got < n) {
    const ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::with("cannot read random bytes: " + sys_error());
    }
    got += static_cast<std::size_t>(r);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa7 becomes "a7".
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

Result<std::string> load_or_create_token(const std::string& state_dir) {
  if (auto r = make_dirs(state_dir); !r) return r.error();
  const std::string path = state_dir + "/token";
  auto existing = read_token(path);
  if (!existing) return existing.error();
  if (!existing->empty()) return *existing;

  auto token = random_hex(kSecretBytes);
  if (!token) return token.error();
  const std::string tmp = path + ".new." + std::to_string(::getpid());
  {
    ::unlink(tmp.c_str());  // left by a program of the same pid that died mid-way
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return Error::with("cannot create " + tmp + ": " + sys_error());
    const std::string line = *token + "\n";
    if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fsync(fd.get()) != 0) {
      const std::string why = sys_error();
      ::unlink(tmp.c_str());
      return Error::with("cannot write " + tmp + ": " + why);
    }
  }
  // A malformed file is replaced; a missing one is linked in, so of two programs starting at once
  // the second finds the first one's token instead of overwriting it.
  int rc = 0;
  if (::access(path.c_str(), F_OK) == 0) {
    rc = ::rename(tmp.c_str(), path.c_str());
  } else {
    rc = ::link(tmp.c_str(), path.c_str());
    ::unlink(tmp.c_str());
  }
  if (rc != 0 && errno != EEXIST) {
    const std::string why = sys_error();
    ::unlink(tmp.c_str());
    return Error::with("cannot create " + path + ": " + why);
  }
  auto stored = read_token(path);
  if (!stored) return stored.error();
  if (stored->empty()) return Error::with(path + " does not hold a token");
  return *stored;
}

Result<std::string> TokenFile::current() {
  struct stat st {};
  const std::string path = dir_ + "/token";
  const bool there = ::lstat(path.c_str(), &st) == 0;
  if (there && !token_.empty() && st.st_dev == seen_.dev && st.st_ino == seen_.ino &&
      st.st_size == seen_.size && st.st_ctim.tv_sec == seen_.ctime.tv_sec &&
      st.st_ctim.tv_nsec == seen_.ctime.tv_nsec) {
    return token_;
  }
  token_.clear();
  seen_ = {};
  auto token = load_or_create_token(dir_);
  if (!token) return token.error();
  struct stat after {};
  if (::lstat(path.c_str(), &after) != 0) return Error::with("cannot stat " + path + ": " + sys_error());
  // Changed while being read: what was read is used, and the next look reads again.
  if (!there || after.st_ino != st.st_ino || after.st_dev != st.st_dev || after.st_size != st.st_size ||
      after.st_ctim.tv_sec != st.st_ctim.tv_sec || after.st_ctim.tv_nsec != st.st_ctim.tv_nsec) {
    if (there) return *token;
  }
  seen_ = {after.st_dev, after.st_ino, after.st_size, after.st_ctim};
  token_ = *token;
  return token_;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Collects differences from every position instead of stopping at the first; 'a' ^ 'b' is 3, and
  // once set a bit stays set. volatile keeps the compiler from shortening the loop.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff |
                                      (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

namespace {
// Half of the credential is the nonce, half the MAC of it, truncated to 128 bits.
constexpr std::size_t kNonceBytes = kSecretBytes / 2;
constexpr std::string_view kSessionLabel = "quon_indexer_ui session ";
}  // namespace

std::string Sessions::mac_of(std::string_view nonce) const {
  // The label keeps this MAC apart from any other use of the token as a key.
  const auto mac = hmac_sha256(token_, std::string(kSessionLabel) + std::string(nonce));
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < kNonceBytes; ++i) {
    out += digits[mac[i] >> 4];
    out += digits[mac[i] & 0xf];
  }
  return out;
}

Result<std::string> Sessions::create() const {
  auto nonce = random_hex(kNonceBytes);
  if (!nonce) return nonce.error();
  return *nonce + mac_of(*nonce);
}

bool Sessions::valid(std::string_view id) const {
  if (id.size() != 4 * kNonceBytes || token_.empty()) return false;
  const std::string_view nonce = id.substr(0, 2 * kNonceBytes);
  return constant_time_equal(mac_of(nonce), id.substr(2 * kNonceBytes));
}

}  // namespace quon::ui
