#pragma once

// The one UTF-8 validator of the tree: the argument parser, the environment rules and the JSON
// reader and writer all check text with these.

#include <emmintrin.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace quon::env {

// The first byte >= 0x80 in [p, end).
inline const char* find_non_ascii(const char* p, const char* end) {
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (int mask = _mm_movemask_epi8(v)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
  for (; p < end; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) return p;
  }
  return end;
}

// Checks the UTF-8 sequence whose first byte (>= 0x80) is at `p`. Returns its length when it is
// well formed; otherwise sets `bad` to the offset of the first byte that cannot belong to it
// (`end - p` when the text ends inside it) and returns 0.
inline std::size_t utf8_sequence(const char* p, const char* end, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(p[k]); };
  unsigned char c = b(0);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 0;
    return 0;
  }
  const auto avail = static_cast<std::size_t>(end - p);
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= avail) {
      bad = avail;
      return 0;
    }
    unsigned char d = b(k);
    if (d < lo || d > hi) {
      bad = k;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

/// True when `bytes` is valid UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
[[nodiscard]] bool valid_utf8(std::string_view bytes);

/// The first invalid UTF-8 sequence of `bytes`: "invalid utf-8 sequence of N bytes from index I"
/// or "incomplete utf-8 byte sequence from index I"; empty when `bytes` is valid UTF-8.
[[nodiscard]] std::string utf8_error(std::string_view bytes);

/// `bytes` with each invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace quon::env
