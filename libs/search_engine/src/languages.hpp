#pragma once

// The languages a text field can be stemmed in: the tokenizer names a schema gives, the Xapian
// stemmer each one uses and the words its queries drop.

#include <span>
#include <string_view>

namespace quon::search_engine::detail {

struct Language {
  std::string_view tokenizer;   // "en_stem"
  std::string_view stemmer;     // Xapian::Stem's name, "english"
  std::string_view stop_words;  // the most common function words, separated by spaces
};

[[nodiscard]] std::span<const Language> languages();
/// The language of a stemmed tokenizer ("fr_stem"), or null.
[[nodiscard]] const Language* language_of_tokenizer(std::string_view tokenizer);
/// The language whose stemmer is `stemmer` ("french"), or null.
[[nodiscard]] const Language* language_of_stemmer(std::string_view stemmer);

}  // namespace quon::search_engine::detail
