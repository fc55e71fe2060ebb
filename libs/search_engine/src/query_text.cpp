/*
 * Guards and repairs query text around Xapian's parser. The size checks count bytes and words
 * without decoding the text, while the functions that pick words out of it share one UTF-8 scan
 * that keeps byte positions next to lower-cased words. Strict syntax turns excess words and parser
 * errors into failures; lenient syntax has a second parse and a cut to the rarest words instead.
 */
#include "query_text.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "quon/search_engine/engine.hpp"

namespace quon::search_engine::detail {
namespace {

// Upper case only: "and" is an ordinary word here.
bool is_operator(std::string_view w) {
  return w == "AND" || w == "OR" || w == "NOT" || w == "XOR" || w == "NEAR" || w == "ADJ";
}

// Words as the limit counts them: runs of ASCII letters and digits and of non-ASCII bytes.
std::size_t count_words(std::string_view text) {
  // Bytes are not decoded, so this can differ from words_of: "foo-bar baz" counts 3, but two words
  // joined by a non-ASCII dash count as 1.
  std::size_t words = 0;
  bool in_word = false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool word_char =
        (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80;
    if (word_char && !in_word) ++words;
    in_word = word_char;
  }
  return words;
}

// Byte offsets into the original text, `end` exclusive. `lower` can differ in length from that
// range, so slice the text by the offsets.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string lower;
};

// The parser's words: runs of word characters, lower-cased.
std::vector<Span> words_of(std::string_view text) {
  std::vector<Span> out;
  Xapian::Utf8Iterator it(text.data(), text.size());
  const Xapian::Utf8Iterator end;
  while (it != end) {
    if (!Xapian::Unicode::is_wordchar(*it)) {
      ++it;
      continue;
    }
    Span w;
    w.begin = static_cast<std::size_t>(it.raw() - text.data());
    while (it != end && Xapian::Unicode::is_wordchar(*it)) {
      Xapian::Unicode::append_utf8(w.lower, Xapian::Unicode::tolower(*it));
      ++it;
    }
    // At the end of the text the offset is its size, which open_last_word compares against.
    w.end = it == end ? text.size() : static_cast<std::size_t>(it.raw() - text.data());
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace

Result<void> check_query_text(std::string_view text, Syntax syntax) {
  if (text.size() > kMaxQueryBytes)
    return invalid("query.match has " + std::to_string(text.size()) + " bytes; at most " +
                   std::to_string(kMaxQueryBytes) + " are allowed");
  // Cost grows about with the square of a query's words: strict syntax refuses long ones before
  // parsing, lenient syntax keeps the most selective words.
  if (syntax == Syntax::strict) {
    // Exactly kMaxQueryWords words still pass.
    if (const std::size_t words = count_words(text); words > kMaxQueryWords)
      return invalid("query.match has " + std::to_string(words) + " words; at most " +
                     std::to_string(kMaxQueryWords) + " are allowed");
  }
  return {};
}

bool over_word_limit(std::string_view text) {
  return count_words(text) > kMaxQueryWords;
}

Xapian::Query parse_text(Xapian::QueryParser& parser, const std::string& text, unsigned flags,
                         Syntax syntax) {
  if (syntax == Syntax::strict) return parser.parse_query(text, flags);
  try {
    return parser.parse_query(text, flags);
  } catch (const Xapian::QueryParserError&) {
    // Only boolean operators make the parser fail: without them AND, OR, NOT are words.
    constexpr unsigned boolean =
        Xapian::QueryParser::FLAG_BOOLEAN | Xapian::QueryParser::FLAG_BOOLEAN_ANY_CASE;
    // This parse is outside the try, so an error it raises reaches the caller.
    return parser.parse_query(text, flags & ~boolean);
  }
}

std::string most_selective_words(const std::string& text, const Schema& schema, const Xapian::Database& db) {
  std::vector<std::string> order;
  std::map<std::string, Xapian::doccount> freq;
  for (Span& w : words_of(text)) {
    // Longer words are skipped, as are repeats, so `order` holds each word once.
    if (w.lower.size() > kMaxTermBytes || freq.contains(w.lower)) continue;
    Xapian::doccount n = 0;
    for (const Field& f : schema.fields) {
      // Sums over fields: a word in 3 titles and 5 bodies scores 8, even if some are the same
      // documents.
      if (f.indexed && f.tokenized()) n += db.get_termfreq(f.prefix + w.lower);
    }
    // Has to copy the word before the next line moves it away.
    freq.emplace(w.lower, n);
    order.push_back(std::move(w.lower));
  }
  if (order.size() > kMaxQueryWords) {
    std::vector<std::string> ranked = order;
    auto key = [&](const std::string& w) {
      const Xapian::doccount n = freq[w];
      return n == 0 ? std::numeric_limits<Xapian::doccount>::max() : n;
    };
    // Stable, so among equally frequent words the earlier in the text is kept. With room for two,
    // frequencies 900, 4 and 0 keep the first two words.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
    ranked.resize(kMaxQueryWords);
    // Sorted again, now alphabetically, because binary_search below needs it; `order` keeps the
    // text's order.
    std::sort(ranked.begin(), ranked.end());
    std::erase_if(order,
                  [&](const std::string& w) { return !std::binary_search(ranked.begin(), ranked.end(), w); });
  }
  std::string out;
  for (const std::string& w : order) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::optional<std::string> open_last_word(std::string_view text) {
  std::vector<Span> words = words_of(text);
  if (words.empty() || words.back().end != text.size()) return std::nullopt;
  const Span& last = words.back();
  // An odd number of quotes before the word means a phrase is still open: `"new yor` gives
  // nothing, `"new york" ci` gives "ci".
  if (std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(last.begin), '"') % 2 == 1)
    return std::nullopt;
  // Tests the original spelling, since `lower` has lost the case that marks an operator.
  if (is_operator(text.substr(last.begin, last.end - last.begin))) return std::nullopt;
  return last.lower;
}

}  // namespace quon::search_engine::detail
