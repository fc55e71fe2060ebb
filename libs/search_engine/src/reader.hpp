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
    configure_parser(parser, db, schema);
  }
};

}  // namespace quon::search_engine::detail
