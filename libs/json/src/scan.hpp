#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <quon/env/utf8.hpp>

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

// The UTF-8 checks are the tree's one validator, in libs/env.
using env::find_non_ascii;
using env::utf8_sequence;

}  // namespace quon::json::detail
