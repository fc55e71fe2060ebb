#pragma once

// What a query reads: the index (a database's own shards, or shards read over the network) and
// what it knows of the database besides (schema, settings, limits, the vocabulary cache).

#include <xapian.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "deadline.hpp"
#include "expansion.hpp"
#include "schema.hpp"
#include "settings.hpp"

namespace quon::search_engine::detail {

struct QueryScope {
  const Schema& schema;
  std::shared_ptr<const SearchSettings> settings;
  const SearchLimits& limits;
  VocabularyCache& vocabulary;
  // Xapian runs a remote shard's match from what it can serialise: no match spy of ours.
  bool remote = false;
  // Reads the vocabulary when set (remote shards: each on its own thread).
  const VocabularyCache::Reader* read_vocabulary = nullptr;
};

/// The index a query runs on, a parser set up for its schema (configure_parser) and the revision
/// the vocabulary is cached by (nullopt: read afresh).
struct QueryReader {
  Xapian::Database& db;
  Xapian::QueryParser& parser;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> revision;
};

/// Sets `parser` up for queries of `schema` over `db`.
void configure_parser(Xapian::QueryParser& parser, const Xapian::Database& db, const Schema& schema);

}  // namespace quon::search_engine::detail
