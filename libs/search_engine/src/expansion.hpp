#pragma once

// Typo tolerance and completion of the last word, on the term dictionary of every shard at once:
// a query's words also match the known words a few edits away, and its last word the most
// frequent words it begins. Both weigh less than the words as typed.

#include <xapian.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deadline.hpp"
#include "quon/json/json.hpp"
#include "schema.hpp"
#include "settings.hpp"

namespace quon::search_engine::detail {

/// Completions a last word gets in each field: its most frequent ones, 10 per letter up to this
/// many, since each is a posting list opened in every shard and a one-letter word must stay fast.
/// (On the dictionary corpus, completing 60% of a headword found it in the top 10 as often with 30
/// as with 50: 0.804, 0.800; 50 of every length took a one-letter word 20 ms.)
inline constexpr std::size_t kMaxCompletions = 30;
/// Documents a last word's completions in one field may hold in all: the most frequent are left
/// out past it, so a short word does not read most of the index.
inline constexpr Xapian::doccount kMaxCompletionPostings = 20000;
/// Corrections a word gets in each field: the closest, most frequent first.
inline constexpr std::size_t kMaxCorrections = 8;

/// The words of each word-indexed field, in term order, with how many documents hold each.
struct Vocabulary {
  struct Words {
    std::string prefix;
    std::string chars;                  // the words back to back
    std::vector<std::uint32_t> starts;  // word i is chars[starts[i], starts[i + 1])
    std::vector<Xapian::doccount> freqs;

    [[nodiscard]] std::size_t size() const { return freqs.size(); }
    [[nodiscard]] std::string_view word(std::size_t i) const {
      return std::string_view(chars).substr(starts[i], starts[i + 1] - starts[i]);
    }
  };
  std::vector<Words> fields;
  std::size_t words = 0;

  /// The field whose terms `term` is one of; null for other terms (stems, ids, str fields).
  [[nodiscard]] const Words* field_of(std::string_view term) const;
};

/// One vocabulary of the words of all of `parts` (each of the same fields), their counts added.
[[nodiscard]] std::shared_ptr<const Vocabulary> merged_vocabulary(
    const std::vector<std::shared_ptr<const Vocabulary>>& parts);

/// Reads the vocabulary of `db`. Throws SearchAborted past `deadline`; call inside the Xapian guard.
[[nodiscard]] std::shared_ptr<const Vocabulary> read_vocabulary(const Xapian::Database& db,
                                                                const Schema& schema,
                                                                const SearchDeadline& deadline);

/// A database's vocabulary at a committed revision, shared by its searches. A small one is read
/// again at every new revision; a large one, whose reading costs a good part of a second, is kept
/// for a while after (a word added since is then not corrected or completed until it is read again).
class VocabularyCache {
 public:
  /// The vocabulary for a reader at `revision` of the committed shards (nullopt: a reader of the
  /// shards' writers, whose changes are not committed yet).
  /// `read`, when set, reads it in place of read_vocabulary (e.g. shard by shard, side by side).
  using Reader = std::function<std::shared_ptr<const Vocabulary>(const SearchDeadline&)>;
  [[nodiscard]] std::shared_ptr<const Vocabulary> get(
      const Xapian::Database& db, const Schema& schema,
      std::optional<std::pair<std::uint64_t, std::uint64_t>> revision, const SearchDeadline& deadline,
      const Reader* read = nullptr);

  /// The revision of the vocabulary held, if one is.
  [[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> held_revision();
  /// Holds `v`, read at `revision` in `took` (a reading done elsewhere).
  void hold(std::shared_ptr<const Vocabulary> v, std::pair<std::uint64_t, std::uint64_t> revision,
            std::chrono::steady_clock::duration took);

 private:
  std::mutex reading_;  // one reading at a time; the others keep using the one they find
  std::mutex mutex_;
  std::shared_ptr<const Vocabulary> current_;
  std::pair<std::uint64_t, std::uint64_t> revision_{};
  std::chrono::steady_clock::time_point read_at_{};
  std::chrono::steady_clock::duration read_took_{};
};

/// What a query's words are expanded with.
struct ExpansionPlan {
  Typos typos = Typos::automatic;
  std::optional<std::string> last_word;      // completed, when set
  const SearchDeadline* deadline = nullptr;  // looked at per word (SearchAborted past it)
};

/// Where an added term came from.
struct TermOrigin {
  std::string how;        // "typo" or "prefix"
  std::string from;       // the query's word
  std::string word;       // the term without its field prefix
  std::size_t edits = 0;  // of a correction
};

/// The terms a query gained, to tell what was corrected and how a hit matched.
struct Expansions {
  std::map<std::string, TermOrigin> added;                // by term
  std::map<std::string, std::vector<std::string>> exact;  // query word -> its own terms
};

/// The words of `v` at most `edits` edits (insert, delete, substitute, swap of neighbours; in
/// letters) from `word`, not `word` itself, among those sharing its first byte: {index, edits}.
[[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>> words_within(const Vocabulary::Words& v,
                                                                            std::string_view word,
                                                                            std::size_t edits);

/// Edits allowed for a word of `letters` letters.
[[nodiscard]] std::size_t allowed_edits(Typos typos, std::size_t letters);

/// `q` with each word of a text field also matching its corrections and, when it is the last
/// word, its completions; excluded words and phrases stay as they are.
[[nodiscard]] Xapian::Query with_expansions(const Xapian::Query& q, const Vocabulary& vocabulary,
                                            const ExpansionPlan& plan, Expansions& out);

/// The factor of an OP_SCALE_WEIGHT query; nullopt when it cannot be read.
[[nodiscard]] std::optional<double> scale_factor(const Xapian::Query& q);

/// The reply's "corrections": each query word that hits of `mset` matched only through a
/// correction, with the correction most of them hold ([{"from", "to"}...]; empty when none).
[[nodiscard]] json::Value corrections_for(const Expansions& expansions, const Xapian::Enquire& enquire,
                                          const Xapian::MSet& mset);

}  // namespace quon::search_engine::detail
