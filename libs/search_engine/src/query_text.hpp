#pragma once

// The query text as people type it: stray operators and quotes, pasted paragraphs, a last word
// still being typed. Read before and around the parser.

#include <xapian.h>

#include <optional>
#include <string>
#include <string_view>

#include "quon/search_engine/error.hpp"
#include "schema.hpp"

namespace quon::search_engine::detail {

/// How operators are read: `lenient` reads a text the parser refuses as plain words (`foo AND`
/// searches for "foo" and "and"); `strict` refuses it, and refuses too many words.
enum class Syntax { lenient, strict };

/// Refuses a text over kMaxQueryBytes, and in strict syntax one over kMaxQueryWords words.
[[nodiscard]] Result<void> check_query_text(std::string_view text, Syntax syntax);

/// True when `text` has more than kMaxQueryWords words (lenient syntax answers it cut down).
[[nodiscard]] bool over_word_limit(std::string_view text);

/// `text` parsed with `flags`; in lenient syntax a text the parser refuses is parsed again with
/// its operators read as words. Throws what the parser throws otherwise.
[[nodiscard]] Xapian::Query parse_text(Xapian::QueryParser& parser, const std::string& text, unsigned flags,
                                       Syntax syntax);

/// The kMaxQueryWords words of `text` that fewest documents hold (words found nowhere come last:
/// they are likely typos), once each, in the order they first appear, as plain words.
[[nodiscard]] std::string most_selective_words(const std::string& text, const Schema& schema,
                                               const Xapian::Database& db);

/// The last word of `text`, lower-cased, when it is still being typed: the text ends with it
/// (no space, quote or `*` after it), it is not inside quotes and not an operator.
[[nodiscard]] std::optional<std::string> open_last_word(std::string_view text);

}  // namespace quon::search_engine::detail
