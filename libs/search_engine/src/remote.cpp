#include "quon/search_engine/remote.hpp"

#include <xapian.h>

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "database.hpp"
#include "errors.hpp"
#include "search_options.hpp"
#include "xapian_guard.hpp"

namespace quon::search_engine {

namespace {

constexpr std::size_t kPooledPerShard = 16;
// Longest a vocabulary read in the background may take.
constexpr auto kRefreshLimit = std::chrono::minutes(10);

std::string address(const RemoteShard& s) {
  return s.host + ":" + std::to_string(s.port);
}

// FNV-1a over what a remote shard tells of itself on every reopen: a change to any of it is a
// new revision for the vocabulary cache.
void mix(std::uint64_t& h, std::string_view bytes) {
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
}

}  // namespace

struct RemoteIndex::Impl {
  detail::Schema schema;
  std::shared_ptr<const detail::SearchSettings> settings;
  detail::SearchLimits limits;
  detail::VocabularyCache vocabulary;
  std::chrono::milliseconds timeout{};
  std::mutex mutex;
  std::map<std::string, std::vector<Xapian::Database>> pool;  // open connections by address

  std::optional<Xapian::Database> take(const std::string& where) {
    std::lock_guard lk(mutex);
    auto it = pool.find(where);
    if (it == pool.end() || it->second.empty()) return std::nullopt;
    Xapian::Database db = std::move(it->second.back());
    it->second.pop_back();
    return db;
  }

  void give_back(const std::string& where, Xapian::Database db) {
    std::lock_guard lk(mutex);
    auto& v = pool[where];
    if (v.size() < kPooledPerShard) v.push_back(std::move(db));
  }

  void drop(const std::string& where) {
    std::lock_guard lk(mutex);
    pool.erase(where);
  }

  // Over the network a term list costs about 15 us a word: each shard's is read on a thread of its
  // own, and the parts merged.
  std::shared_ptr<const detail::Vocabulary> read_vocabulary(const std::vector<Xapian::Database>& parts,
                                                            const detail::SearchDeadline& deadline) {
    std::vector<std::shared_ptr<const detail::Vocabulary>> each(parts.size());
    std::vector<std::exception_ptr> failed(parts.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < parts.size(); ++i)
      threads.emplace_back([&, i] {
        try {
          each[i] = detail::read_vocabulary(parts[i], schema, deadline);
        } catch (...) {
          failed[i] = std::current_exception();
        }
      });
    for (auto& t : threads) t.join();
    for (const auto& e : failed)
      if (e) std::rethrow_exception(e);
    return detail::merged_vocabulary(each);
  }

  // The refresher: a vocabulary gone stale (the shards changed) is read again here while searches
  // go on with the one they have; only the first is read in a search.
  std::mutex refresh_mutex;
  std::condition_variable refresh_cv;
  bool stopping = false;
  std::optional<std::pair<std::vector<RemoteShard>, std::uint64_t>> wanted;  // shards and their key
  detail::SearchLimits refresh_limits;
  std::thread refresher;

  void refresh_loop() {
    std::unique_lock lk(refresh_mutex);
    for (;;) {
      refresh_cv.wait(lk, [&] { return stopping || wanted; });
      if (stopping) return;
      auto [shards, key] = std::move(*wanted);
      wanted.reset();
      lk.unlock();
      std::vector<Xapian::Database> parts;
      try {
        for (const RemoteShard& s : shards) parts.push_back(connect(s));
        const auto started = std::chrono::steady_clock::now();
        const detail::SearchDeadline deadline(detail::search_deadline(refresh_limits), refresh_limits);
        auto fresh = read_vocabulary(parts, deadline);
        vocabulary.hold(std::move(fresh), {key, 0}, std::chrono::steady_clock::now() - started);
        for (std::size_t i = 0; i < parts.size(); ++i) give_back(address(shards[i]), std::move(parts[i]));
      } catch (...) {
        // Asked again by the next search that finds it stale.
      }
      lk.lock();
    }
  }

  // Has the refresher read the vocabulary of `shards` at `key`.
  void want_refresh(const std::vector<RemoteShard>& shards, std::uint64_t key) {
    {
      std::lock_guard lk(refresh_mutex);
      wanted.emplace(shards, key);
    }
    refresh_cv.notify_one();
  }

  Xapian::Database open(const RemoteShard& s) const {
    const auto ms = static_cast<useconds_t>(timeout.count());
    return Xapian::Remote::open(s.host, s.port, ms, ms);
  }

  // A connection to `s` at its newest commit: a pooled one reopened (one round trip), else a new
  // one. A pooled connection the server has closed meanwhile (its idle time-out) is replaced.
  Xapian::Database connect(const RemoteShard& s) {
    const std::string where = address(s);
    if (auto db = take(where)) {
      try {
        db->reopen();
        return std::move(*db);
      } catch (const Xapian::NetworkTimeoutError&) {
        drop(where);
        throw;  // a server that does not answer: another try would wait as long again
      } catch (const Xapian::NetworkError&) {
        drop(where);
      }
    }
    return open(s);
  }
};

RemoteIndex::RemoteIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->refresh_limits.time_limit = kRefreshLimit;
  impl_->refresher = std::thread([this] { impl_->refresh_loop(); });
}

RemoteIndex::~RemoteIndex() {
  {
    std::lock_guard lk(impl_->refresh_mutex);
    impl_->stopping = true;
  }
  impl_->refresh_cv.notify_one();
  impl_->refresher.join();
}

Result<std::unique_ptr<RemoteIndex>> RemoteIndex::make(const json::Value& schema, const json::Value& settings,
                                                       std::chrono::milliseconds timeout,
                                                       std::chrono::milliseconds time_limit) {
  // The form every database gets from db_create.
  auto compiled = detail::compile_schema(schema, detail::TermPrefixes::short_codes, detail::Analysis::ranked);
  if (!compiled) return compiled.error();
  auto parsed = detail::parse_settings(*compiled, settings);
  if (!parsed) return parsed.error();
  auto impl = std::make_unique<Impl>();
  impl->schema = std::move(*compiled);
  impl->settings = std::make_shared<const detail::SearchSettings>(std::move(*parsed));
  impl->limits.time_limit = time_limit;
  impl->timeout = timeout;
  return std::unique_ptr<RemoteIndex>(new RemoteIndex(std::move(impl)));
}

void RemoteIndex::disconnect(const RemoteShard& shard) {
  impl_->drop(address(shard));
}

bool remote_reachable(const RemoteShard& shard, std::chrono::milliseconds timeout) {
  try {
    const auto ms = static_cast<useconds_t>(timeout.count());
    Xapian::Database db = Xapian::Remote::open(shard.host, shard.port, ms, ms);
    (void)db.get_doccount();
    return true;
  } catch (const Xapian::Error&) {
    return false;
  }
}

std::size_t owner_shard(std::string_view id, std::size_t shards) {
  return detail::format::shard_of_id(id, shards);
}

Result<std::string> RemoteIndex::search_json(const std::vector<RemoteShard>& shards, const json::Value& query,
                                             std::int64_t limit, std::int64_t offset,
                                             const SearchOptions& options,
                                             std::vector<std::size_t>* unreachable) {
  auto compiled = detail::compile_options(impl_->schema, options);
  if (!compiled) return compiled.error();
  std::vector<Xapian::Database> parts;
  parts.reserve(shards.size());
  for (std::size_t i = 0; i < shards.size(); ++i) {
    try {
      parts.push_back(impl_->connect(shards[i]));
    } catch (const Xapian::Error& e) {
      if (unreachable != nullptr) unreachable->push_back(i);
      return EngineError{
          Errc::io, "shard " + std::to_string(i) + " (" + address(shards[i]) + "): " + e.get_description()};
    }
  }
  auto run = [&]() -> Result<std::string> {
    Xapian::Database all;
    std::uint64_t key = 14695981039346656037ULL;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      all.add_database(parts[i]);
      mix(key, address(shards[i]));
      mix(key, parts[i].get_uuid());
      for (const std::uint64_t n :
           {std::uint64_t{parts[i].get_doccount()}, std::uint64_t{parts[i].get_lastdocid()},
            std::uint64_t{parts[i].get_total_length()}})
        mix(key, std::to_string(n) + ",");
    }
    Xapian::QueryParser parser;
    detail::configure_parser(parser, all, impl_->schema);
    // A stale vocabulary is used as it is while the refresher reads the new one.
    std::pair<std::uint64_t, std::uint64_t> revision{key, 0};
    if (auto held = impl_->vocabulary.held_revision(); held && *held != revision) {
      impl_->want_refresh(shards, key);
      revision = *held;
    }
    detail::QueryReader reader{all, parser, revision};
    const detail::VocabularyCache::Reader read_vocabulary = [&](const detail::SearchDeadline& deadline) {
      return impl_->read_vocabulary(parts, deadline);
    };
    const detail::QueryScope scope{impl_->schema, impl_->settings, impl_->limits, impl_->vocabulary,
                                   true,          &read_vocabulary};
    auto text = detail::search_text_over(scope, reader, query, limit, offset, *compiled);
    if (!text) return text.error();
    if (text->written) return std::move(text->json);
    auto value = detail::search_over(scope, reader, query, limit, offset, *compiled);
    if (!value) return value.error();
    std::string out;
    if (auto w = json::write_compact(out, *value); !w) return detail::storage(w.error().message);
    return out;
  };
  Result<std::string> r = detail::guard(run);
  if (!r && r.error().kind == Errc::storage) {
    // A network failure mid-search: which shard it was is not known here.
    for (const RemoteShard& s : shards) impl_->drop(address(s));
    return EngineError{Errc::io, r.error().message};
  }
  for (std::size_t i = 0; i < parts.size(); ++i) impl_->give_back(address(shards[i]), std::move(parts[i]));
  return r;
}

}  // namespace quon::search_engine
