#pragma once

// Per-document validation against a schema, and the terms, values and stored form it becomes.

#include <xapian.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "schema.hpp"
#include "stored_doc.hpp"

namespace quon::search_engine::detail {

/// A validated document ready for the writer.
struct PreparedDoc {
  Xapian::Document doc;
  std::string id;
  bool generated_id = false;
  bool remove = false;  // a deletion of `id`: `doc` is unused
  std::string source;   // the document as compact JSON, for the write-ahead log
};

/// A stemmer that stems each word once: the same words come back document after document, and
/// stemming is a good part of what indexing a word costs. Not thread-safe, as the indexer.
class StemCache final : public Xapian::StemImplementation {
 public:
  explicit StemCache(const std::string& language) : stemmer_(language) {}
  std::string operator()(const std::string& word) override { return stem(word); }
  [[nodiscard]] std::string get_description() const override { return stemmer_.get_description(); }
  [[nodiscard]] const std::string& stem(const std::string& word);

 private:
  Xapian::Stem stemmer_;
  std::unordered_map<std::string, std::string> stems_;
};

/// Turns documents into Xapian documents for one schema. Not thread-safe: one per call.
class Indexer {
 public:
  explicit Indexer(const Schema& schema);

  /// Validates `document` and builds its terms, values and stored data. `generated_id` is used when
  /// the document has no id of its own. Errors are invalid_argument.
  [[nodiscard]] Result<PreparedDoc> prepare(const json::Value& document, std::string generated_id);

 private:
  [[nodiscard]] Result<PreparedDoc> prepare_unguarded(const json::Value& document, std::string generated_id);

  const Schema& schema_;
  Xapian::TermGenerator terms_;
  // Per field of the schema, in its order: its stemmer (none when not stemmed) and the words
  // whose stems are not indexed.
  std::vector<Xapian::Stem> stems_;
  std::vector<std::unique_ptr<Xapian::Stopper>> stoppers_;
  StoredPacker packer_;
};

/// A document id as the engine accepts it (non-empty, short enough to be one term); `where`
/// names it in the message. Errors are invalid_argument.
[[nodiscard]] Result<void> check_id(std::string_view id, const std::string& where);

}  // namespace quon::search_engine::detail
