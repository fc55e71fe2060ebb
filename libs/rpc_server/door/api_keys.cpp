/*
 * Turns a text file of "KEY SCOPE" lines into a list of SHA-256 digests with scopes, and answers
 * which scope a presented key has. `load` opens and checks the file, reads it into memory and
 * hands the text to `parse`, which stops at the first bad line, so a caller gets either the
 * complete list or an error. The entries keep digests instead of the keys themselves, so
 * `scope_of` hashes its argument the same way before comparing.
 */
#include "quon/rpc_server/api_keys.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <quon/env/fd.hpp>

namespace quon::rpc_server {

namespace {

// A keys file is a few lines; anything larger is not one.
constexpr off_t kMaxKeysFile = 1024 * 1024;
constexpr std::size_t kMinKeyLength = 16;

std::string mode_text(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Accepts '!' (33) to '~' (126). Bytes from 128 up fail whether `char` is signed (they are
// negative) or unsigned.
bool key_char(char c) {
  return c > ' ' && c < 127;
}

}  // namespace

env::Result<ApiKeys> ApiKeys::load(const std::string& path) {
  // O_NOFOLLOW and checks on the open descriptor: what is read is what was checked.
  env::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  // `errno` is saved first because building the message may change it. With O_NOFOLLOW, a symbolic
  // link as the last path component fails with ELOOP; O_NONBLOCK keeps the open from hanging on a
  // FIFO, which the regular-file check then refuses.
  if (!fd.valid()) {
    const int err = errno;
    if (err == ELOOP)
      return env::Error::with("the keys file " + path + " is a symbolic link; not following it");
    return env::Error::with("cannot open the keys file " + path + ": " + env::os_error(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return env::Error::with("cannot stat the keys file " + path + ": " + env::os_error(errno));
  }
  if (!S_ISREG(st.st_mode)) return env::Error::with("the keys file " + path + " is not a regular file");
  if (st.st_uid != ::geteuid()) {
    return env::Error::with("the keys file " + path + " is owned by uid " + std::to_string(st.st_uid) +
                            ", not by this user (uid " + std::to_string(::geteuid()) + ")");
  }
  // Any group or other bit refuses the file: 0640 & 077 leaves 040, while 0600 and 0400 leave 0.
  if ((st.st_mode & 077) != 0) {
    return env::Error::with("the keys file " + path +
                            " may be read or written by its group or others (mode " + mode_text(st.st_mode) +
                            "); make it private: chmod 600 " + path);
  }
  if (st.st_size > kMaxKeysFile) return env::Error::with("the keys file " + path + " is too large");
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // `read` may return fewer bytes than asked, so this loops until the size from `fstat` is
  // reached. A file that shrank meanwhile ends the loop at n == 0, and the resize below cuts the
  // unused zero bytes; bytes added after the `fstat` are not read.
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return env::Error::with("cannot read the keys file " + path + ": " + env::os_error(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return parse(text, path);
}

// `shown` is used in messages alone; nothing is opened here.
env::Result<ApiKeys> ApiKeys::parse(std::string_view text, const std::string& shown) {
  ApiKeys keys;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without a line feed takes the rest of the text, which ends the loop.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    // Counted before blank and '#' lines are skipped, so error messages give the line number an
    // editor shows.
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    line.remove_prefix(first);
    const auto gap = line.find_first_of(" \t");
    const std::string where = shown + " line " + std::to_string(line_no);
    if (gap == std::string_view::npos) return env::Error::with(where + ": expected \"KEY SCOPE\"");
    const std::string_view key = line.substr(0, gap);
    std::string_view rest = line.substr(gap);
    rest.remove_prefix(rest.find_first_not_of(" \t"));
    const std::string_view scope_text = rest.substr(0, rest.find_first_of(" \t"));
    if (rest.find_first_not_of(" \t", scope_text.size()) != std::string_view::npos) {
      return env::Error::with(where + ": expected \"KEY SCOPE\", found more");
    }
    const auto scope = parse_scope(scope_text);
    // A scope of `none` is refused like an unknown word, so no stored entry carries it.
    if (!scope || *scope == Scope::none) {
      return env::Error::with(where + ": unknown scope \"" + std::string(scope_text) +
                              "\" (expected search, write or admin)");
    }
    if (key.size() < kMinKeyLength) {
      return env::Error::with(where + ": the key is shorter than " + std::to_string(kMinKeyLength) +
                              " characters (make one with: openssl rand -hex 32)");
    }
    for (char c : key) {
      if (!key_char(c))
        return env::Error::with(where + ": the key holds a character other than printable ASCII");
    }
    Entry e;
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), e.digest.data());
    e.scope = *scope;
    // Refusing duplicates means at most one entry can match in `scope_of`, so a key's scope does
    // not depend on the order of lines.
    for (const auto& other : keys.entries_) {
      if (other.digest == e.digest) return env::Error::with(where + ": the same key is listed twice");
    }
    keys.entries_.push_back(e);
  }
  if (keys.entries_.empty()) return env::Error::with("the keys file " + shown + " lists no key");
  return keys;
}

// Hashing first gives both sides of the comparison the same fixed length, whatever the caller
// passed. `CRYPTO_memcmp` takes time that does not depend on where the digests differ. No match
// returns an empty optional.
std::optional<Scope> ApiKeys::scope_of(std::string_view key) const {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d.data());
  std::optional<Scope> found;
  // No early exit: every entry is compared whatever matched.
  for (const auto& e : entries_) {
    if (CRYPTO_memcmp(d.data(), e.digest.data(), d.size()) == 0) found = e.scope;
  }
  return found;
}

}  // namespace quon::rpc_server
