#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace quon::json::detail {

// The first byte in [p, end) that a string scan must look at: '"', '\\', a control character or
// any byte >= 0x80. Sixteen bytes at a time; SSE2 is part of every x86-64.
inline const char* find_special(const char* p, const char* end) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes >= 0x80 are negative, so one test catches them and the controls.
    __m128i hit = _mm_or_si128(_mm_cmplt_epi8(v, space),
                               _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
  for (; p < end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return p;
  }
  return end;
}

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

}  // namespace quon::json::detail
