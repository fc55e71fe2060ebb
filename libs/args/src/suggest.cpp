/*
 * Scores a mistyped name against candidate names and returns the close ones, the best match last.
 * Texts are first split into characters, so that a multi-byte character counts as one unit in the
 * lengths and positions jaro compares. The walker takes the last entry for options and lists the
 * whole result for subcommands.
 */
#include "suggest.hpp"

#include <algorithm>
#include <cstdint>

#include "grammar_view.hpp"

namespace quon::args::detail {

namespace {

std::vector<std::uint32_t> code_points(std::string_view s) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = char_len(s, i);
    std::uint32_t cp = 0;
    for (std::size_t k = 0; k < len; ++k) cp = (cp << 8) | static_cast<unsigned char>(s[i + k]);
    out.push_back(cp);  // the raw bytes identify the character well enough for comparing
    i += len;
  }
  return out;
}

double jaro(std::string_view a_text, std::string_view b_text) {
  const std::vector<std::uint32_t> a = code_points(a_text);
  const std::vector<std::uint32_t> b = code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t longest = std::max(a.size(), b.size());
  // Equal characters pair up within this distance. For "pt" and "put" it is 3 / 2 - 1 = 0, so just
  // the p pairs and the score is (1/2 + 1/3 + 1) / 3 = 0.61, below the bar in similar().
  const std::size_t range = longest / 2 > 0 ? longest / 2 - 1 : 0;
  std::vector<bool> taken(b.size(), false);
  std::size_t matches = 0;
  std::size_t transpositions = 0;
  std::size_t last_match = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > range ? i - range : 0;
    // Where `a` is much longer than `b`, lo passes hi and the character finds no partner.
    const std::size_t hi = std::min(b.size() - 1, i + range);
    for (std::size_t j = lo; j <= hi && lo <= hi; ++j) {
      if (!taken[j] && a[i] == b[j]) {
        taken[j] = true;
        ++matches;
        if (j < last_match) ++transpositions;
        last_match = j;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  const double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions)) / m) /
         3.0;
}

}  // namespace

std::vector<std::string> similar(std::string_view typed, const std::vector<std::string>& candidates) {
  std::vector<std::pair<double, std::string>> scored;
  for (const std::string& c : candidates) {
    const double score = jaro(typed, c);
    if (score > 0.7) scored.emplace_back(score, c);
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (auto& [score, c] : scored) out.push_back(std::move(c));
  return out;
}

}  // namespace quon::args::detail
