/*
 * Validates, describes and repairs UTF-8 text on top of the header's scanner and sequence check.
 * Validation and error reporting jump from one non-ASCII byte to the next, while the repair walks
 * the text step by step, and only after validation has failed.
 */
#include "quon/env/utf8.hpp"

namespace quon::env {

namespace {

// Length of the valid UTF-8 sequence at `i`, or the negated length of its longest valid
// prefix (at least 1) when it is invalid; 0 when the text ends inside a valid prefix.
int utf8_step(std::string_view s, std::size_t i) {
  const char* p = s.data() + i;
  if (static_cast<unsigned char>(*p) < 0x80) return 1;
  const char* end = s.data() + s.size();
  std::size_t bad = 0;
  if (const std::size_t n = utf8_sequence(p, end, bad)) return static_cast<int>(n);
  // `bad` reaches the end only when the text is cut short: E2 82 at the end gives 0, but E2 82 28
  // gives -2.
  if (bad == static_cast<std::size_t>(end - p)) return 0;
  // A byte that cannot start a sequence counts as one, so callers always advance.
  return -static_cast<int>(bad == 0 ? 1 : bad);
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while ((p = find_non_ascii(p, end)) != end) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(p, end, bad);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string utf8_error(std::string_view bytes) {
  const char* base = bytes.data();
  for (std::size_t i = 0; i < bytes.size();) {
    i = static_cast<std::size_t>(find_non_ascii(base + i, base + bytes.size()) - base);
    if (i == bytes.size()) break;
    const int n = utf8_step(bytes, i);
    if (n > 0) {
      i += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    } else {
      return "invalid utf-8 sequence of " + std::to_string(-n) + " bytes from index " + std::to_string(i);
    }
  }
  return {};
}

std::string utf8_lossy(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = utf8_step(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      // One mark replaces the whole faulty prefix, so E2 82 28 becomes U+FFFD and "(". A cut-off
      // tail gets a single mark and ends the loop.
      out += "\xEF\xBF\xBD";
      i = n == 0 ? bytes.size() : i + static_cast<std::size_t>(-n);
    }
  }
  return out;
}

}  // namespace quon::env
