#pragma once

// The optional parts of a search (highlight, fields, filter, sort, facets, suggest), checked once
// against the schema and turned into Xapian objects, and the extra reply members they produce.

#include <xapian.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deadline.hpp"
#include "expansion.hpp"
#include "query_text.hpp"
#include "quon/search_engine/engine.hpp"
#include "schema.hpp"
#include "settings.hpp"

namespace quon::search_engine::detail {

struct HighlightPlan {
  struct Target {
    const Field* field = nullptr;
    Xapian::MSet mset;  // of the search with this field's prefix removed, as snippets want it
    Xapian::Stem stem;
  };
  std::vector<const Field*> fields;  // stored text fields, in name order
  std::string pre = "<mark>";
  std::string post = "</mark>";
  std::size_t length = 200;
  std::vector<Target> targets;               // filled per query by `prepare_highlights`
  const SearchDeadline* deadline = nullptr;  // the query's, while it runs
};

struct FacetPlan {
  const Field* field = nullptr;
  std::size_t size = 10;
};

/// A checked SearchOptions.
struct CompiledOptions {
  std::optional<HighlightPlan> highlight;
  std::optional<std::vector<std::string>> fields;  // stored fields to keep, sorted, unique
  std::optional<Xapian::Query> filter;
  std::vector<std::pair<Xapian::valueno, bool>> sort;  // slot, descending
  std::vector<FacetPlan> facets;
  bool suggest = false;
  std::shared_ptr<const SearchSettings> settings;  // the query's own; null: the database's
  std::optional<Typos> typos;                      // nullopt: the settings'
  std::optional<bool> prefix;                      // nullopt: the settings'
  Syntax syntax = Syntax::lenient;
  bool explain = false;

  /// True when a member changes more than the match set (the reply's text writer checks this).
  [[nodiscard]] bool projects() const { return fields.has_value(); }
};

/// Checks `options` against `schema`; errors are -32602 naming the member ("filter.year: ...").
[[nodiscard]] Result<CompiledOptions> compile_options(const Schema& schema, const SearchOptions& options);

/// Highlight queries for `text` (the user's match text): one per highlighted field, parsed like
/// the search (a text the parser refuses as plain words) but with that field's terms unprefixed,
/// with the words `expansions` added in that field. Highlights end at `deadline`, which must
/// outlive their use (SearchAborted). Call inside the Xapian guard.
void prepare_highlights(HighlightPlan& plan, const Schema& schema, const Xapian::Database& db,
                        const std::string& text, bool blank, const SearchDeadline& deadline,
                        const Expansions* expansions = nullptr, bool remote = false);

/// The highlights of one document (its stored form): {"field": "…<mark>word</mark>…"} for each
/// highlighted field whose text matches; an empty object when none does. Throws SearchAborted
/// past the query's deadline. Call inside the Xapian guard.
[[nodiscard]] json::Value highlights_for(const HighlightPlan& plan, std::string_view stored);

/// Counts of each facet's values among every match, most frequent first, ties in value order:
/// {"F":[{"value","count"}...]}.
[[nodiscard]] json::Value facet_counts(const CompiledOptions& options,
                                       const std::vector<std::unique_ptr<Xapian::ValueCountMatchSpy>>& spies);

/// A corrected version of `text` when some of its words are unknown to every text field and a
/// close known word exists; nullopt otherwise. Throws SearchAborted past `deadline`. Call inside
/// the Xapian guard.
/// With `vocabulary` (of `db`) the words are looked up there instead of in `db`'s term lists: the
/// same answer without a round trip per word when `db` is remote.
[[nodiscard]] std::optional<std::string> suggestion_for(const Schema& schema, const Xapian::Database& db,
                                                        const std::string& text,
                                                        const SearchDeadline& deadline,
                                                        const Vocabulary* vocabulary = nullptr);

}  // namespace quon::search_engine::detail
