#pragma once

// A reader of one database: a Xapian handle over all its shards and a query parser set up for the
// schema. Pooled readers hold the committed revisions (at `generation`); a reader over the shards'
// writers is made for one search while a shard holds acknowledged changes not committed yet.

#include <xapian.h>

#include <cstdint>
#include <shared_mutex>
#include <string>

#include "database.hpp"

namespace quon::search_engine::detail {

/// The committed revision of the shard at `path`, for reading; `commits` is held alone while its
/// writer commits (Shard::commit_mutex). Call with the shard's files held (Database::files_mutex_)
/// and inside the Xapian guard.
[[nodiscard]] Xapian::Database open_shard_reader(const std::string& path, std::shared_mutex& commits);

struct Database::Reader {
  Xapian::Database db;
  Xapian::QueryParser parser;
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
  bool writers = false;  // over the shards' writers: changes not committed yet

  Reader(Xapian::Database database, const Schema& schema, std::uint64_t gen, std::uint64_t ep)
      : db(std::move(database)), generation(gen), epoch(ep) {
    parser.set_database(db);
    parser.set_default_op(Xapian::Query::OP_OR);
    // Searches expand wildcards themselves, over all shards at once; this bounds any they leave.
    parser.set_max_expansion(kMaxWildcardExpansion, Xapian::Query::WILDCARD_LIMIT_MOST_FREQUENT,
                             Xapian::QueryParser::FLAG_WILDCARD);
    for (const Field& f : schema.fields) {
      if (f.indexed) {
        if (f.tokenized()) {
          parser.add_prefix(f.name, f.prefix);
          parser.add_prefix("", f.prefix);  // bare words search every text field
        } else
          parser.add_boolean_prefix(f.name, f.prefix);
      }
      if (f.fast && f.kind().numeric)
        parser.add_rangeprocessor((new Xapian::NumberRangeProcessor(f.slot, f.name + ":"))->release());
    }
  }
};

}  // namespace quon::search_engine::detail
