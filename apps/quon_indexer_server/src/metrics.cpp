/*
 * Turns per-database statistics and two server-wide numbers into metric families and keeps no
 * state of its own. A family is declared on the writer before its samples follow. The server-wide
 * gauges come first with one unlabelled sample apiece, then a table of name, type, help and getter
 * drives the per-database families. Commit time is written by hand at the end because it needs two
 * samples per database.
 */
#include "metrics.hpp"

#include <chrono>
#include <string_view>

namespace quon::server {

void write_server_metrics(rpc_server::MetricsWriter& w, const std::vector<search_engine::DatabaseStats>& dbs,
                          std::size_t open_connections, std::uint64_t buffered_body_bytes) {
  w.family("quon_open_connections", "gauge", "Client connections open now.");
  w.sample("quon_open_connections", {}, static_cast<std::uint64_t>(open_connections));
  w.family("quon_request_body_bytes_buffered", "gauge", "Request-body bytes the connections hold now.");
  w.sample("quon_request_body_bytes_buffered", {}, buffered_body_bytes);
  w.family("quon_databases", "gauge", "Databases open now.");
  w.sample("quon_databases", {}, static_cast<std::uint64_t>(dbs.size()));

  // One family at a time, each with a sample per database.
  struct Family {
    std::string_view name, type, help;
    std::uint64_t (*value)(const search_engine::DatabaseStats&);
  };
  // A getter must return exactly std::uint64_t: a captureless lambda converts only to a function
  // pointer with the same return type, so a statistic of another type needs a cast inside its
  // lambda.
  static constexpr Family families[] = {
      {"quon_database_documents", "gauge", "Committed documents of a database.",
       [](const search_engine::DatabaseStats& d) { return d.num_docs; }},
      {"quon_database_disk_bytes", "gauge", "Bytes a database takes on disk.",
       [](const search_engine::DatabaseStats& d) { return d.disk_bytes; }},
      {"quon_commits_total", "counter",
       "Index commits of a database since the server started (off the acknowledgment path).",
       [](const search_engine::DatabaseStats& d) { return d.writes.commits; }},
      {"quon_commit_failures_total", "counter", "Commits that failed.",
       [](const search_engine::DatabaseStats& d) { return d.writes.commit_failures; }},
      {"quon_documents_added_total", "counter", "Documents stored (new or replacing), acknowledged.",
       [](const search_engine::DatabaseStats& d) { return d.writes.docs_added; }},
      {"quon_documents_deleted_total", "counter", "Documents removed, acknowledged.",
       [](const search_engine::DatabaseStats& d) { return d.writes.docs_deleted; }},
  };
  for (const Family& f : families) {
    // With no databases the family is still declared, just without samples.
    w.family(f.name, f.type, f.help);
    for (const auto& d : dbs) w.sample(f.name, {{"db", d.name}}, f.value(d));
  }
  w.family("quon_commit_duration_seconds", "summary", "Time spent committing, with the number of commits.");
  for (const auto& d : dbs) {
    // Fractional seconds: 1500 ms over 3 commits gives a sum of 1.5 and a count of 3, so 0.5 s on
    // average.
    w.sample("quon_commit_duration_seconds_sum", {{"db", d.name}},
             std::chrono::duration<double>(d.writes.commit_time).count());
    w.sample("quon_commit_duration_seconds_count", {{"db", d.name}}, d.writes.commits);
  }
}

}  // namespace quon::server
