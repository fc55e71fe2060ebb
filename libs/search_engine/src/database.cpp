#include "database.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "reader.hpp"
#include "xapian_guard.hpp"

namespace quon::search_engine::detail {

Result<void> Database::create_index(const std::filesystem::path& dir) {
  return guard([&]() -> Result<void> {
    // 4 KiB blocks, the page size: a commit that touches scattered blocks writes half the bytes
    // it would with the default 8 KiB.
    constexpr int block_size = 4096;
    Xapian::WritableDatabase w((dir / "xapian").string(), Xapian::DB_CREATE, block_size);
    w.commit();
    w.close();
    return {};
  });
}

Result<std::shared_ptr<Database>> Database::open(std::string name, std::filesystem::path dir, Schema schema,
                                                 std::shared_ptr<const SearchLimits> limits) {
  const std::string path = (dir / "xapian").string();
  auto writer = guard(
      [&]() -> Result<Xapian::WritableDatabase> { return Xapian::WritableDatabase(path, Xapian::DB_OPEN); });
  if (!writer) return writer.error();
  // The schema's field pointers stay valid: the vector is moved, not copied, into place.
  std::shared_ptr<Database> db(new Database(std::move(name), std::move(dir), std::move(schema),
                                            std::move(*writer), std::move(limits)));
  return db;
}

Database::Database(std::string name, std::filesystem::path dir, Schema schema,
                   Xapian::WritableDatabase writer, std::shared_ptr<const SearchLimits> limits)
    : name_(std::move(name)),
      dir_(std::move(dir)),
      xapian_path_((dir_ / "xapian").string()),
      schema_(std::move(schema)),
      limits_(std::move(limits)),
      writer_(std::move(writer)),
      rng_(std::random_device{}()) {
  num_docs_.store(writer_.get_doccount(), std::memory_order_release);
  thread_ = std::thread([this] { writer_loop(); });
}

Database::~Database() {
  shutdown();
}

std::string Database::new_id() {
  std::uint64_t v = 0;
  {
    std::lock_guard lk(rng_mutex_);
    v = rng_();
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string id(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) id[static_cast<std::size_t>(i)] = hex[v & 0xf];
  return id;
}

bool Database::submit(PendingWrite&& write) {
  {
    std::lock_guard lk(queue_mutex_);
    preparing_.fetch_sub(1, std::memory_order_acq_rel);
    if (stopping_) return false;
    queue_.push_back(std::move(write));
  }
  queue_cv_.notify_one();
  return true;
}

void Database::writer_loop() {
  // Longest wait for more writers to join a commit; also at most half the last commit's time.
  constexpr auto max_gather = std::chrono::milliseconds(2);
  using clock = std::chrono::steady_clock;
  for (;;) {
    std::vector<PendingWrite> group;
    std::vector<std::vector<Applied>> outcomes;
    clock::duration busy{};
    {
      std::unique_lock lk(queue_mutex_);
      queue_cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      // Group commit: when more writers are in flight than have queued (the last group's size, or
      // callers still preparing), wait briefly so one commit serves them all. What has arrived is
      // applied while the others come, so the commit starts right after the last one.
      const std::size_t want =
          std::max(last_group_, queue_.size() + preparing_.load(std::memory_order_acquire));
      const auto until = clock::now() + std::min<clock::duration>(max_gather, last_commit_ / 2);
      for (;;) {
        std::vector<PendingWrite> arrived;
        arrived.swap(queue_);
        lk.unlock();
        const auto t0 = clock::now();
        for (PendingWrite& w : arrived) {
          outcomes.push_back(add(w));
          group.push_back(std::move(w));
        }
        busy += clock::now() - t0;
        lk.lock();
        if (stopping_ || group.size() >= want) break;
        if (!queue_cv_.wait_until(lk, until, [&] { return stopping_ || !queue_.empty(); })) break;
        if (queue_.empty()) break;
      }
    }
    last_group_ = group.size();
    const auto t0 = clock::now();
    commit(group, outcomes);
    const auto took = clock::now() - t0;
    last_commit_ = busy + took;
    commit_nanos_.fetch_add(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()),
        std::memory_order_relaxed);
  }
}

std::vector<Applied> Database::add(PendingWrite& write) {
  if (!in_transaction_) {
    // A group is one transaction: Xapian's own commit every 10,000 changes would otherwise make
    // part of a batch durable (and visible) before it is acknowledged.
    in_transaction_ = guard([&]() -> Result<void> {
                        writer_.begin_transaction(true);
                        return {};
                      }).has_value();
  }
  std::vector<Applied> outcomes(write.docs.size());
  for (std::size_t i = 0; i < write.docs.size(); ++i) {
    PreparedDoc& p = write.docs[i];
    auto r = guard([&]() -> Result<bool> {
      std::string term(kIdPrefix);
      term += p.id;
      const bool exists = writer_.term_exists(term);
      if (p.remove) {
        if (exists) writer_.delete_document(term);
      } else if (p.generated_id) {
        if (exists) return storage("generated id " + p.id + " is taken; add the document again");
        writer_.add_document(p.doc);
      } else {
        writer_.replace_document(term, p.doc);
      }
      return exists;
    });
    Applied& a = outcomes[i];
    if (r) {
      if (!p.remove) {
        ++group_added_;
      } else if (*r) {
        ++group_deleted_;
      }
      a.ok = true;
      a.replaced = *r;
    } else {
      a.error = r.error();
    }
  }
  return outcomes;
}

void Database::commit(std::vector<PendingWrite>& group, std::vector<std::vector<Applied>>& outcomes) {
  auto committed = guard([&]() -> Result<void> {
    if (in_transaction_)
      writer_.commit_transaction();
    else
      writer_.commit();
    return {};
  });
  in_transaction_ = false;
  if (committed) {
    commits_.fetch_add(1, std::memory_order_relaxed);
    docs_added_.fetch_add(std::exchange(group_added_, 0), std::memory_order_relaxed);
    docs_deleted_.fetch_add(std::exchange(group_deleted_, 0), std::memory_order_relaxed);
    auto count = guard([&]() -> Result<std::uint64_t> { return writer_.get_doccount(); });
    if (count) num_docs_.store(*count, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  } else {
    commit_failures_.fetch_add(1, std::memory_order_relaxed);
    group_added_ = 0;
    group_deleted_ = 0;
    // Drop whatever the failed commit left pending so later groups start clean.
    (void)guard([&]() -> Result<void> {
      writer_.cancel_transaction();
      return {};
    });
    (void)guard([&]() -> Result<void> {
      writer_.close();
      writer_ = Xapian::WritableDatabase(xapian_path_, Xapian::DB_OPEN);
      return {};
    });
  }
  for (std::size_t w = 0; w < group.size(); ++w) {
    try {
      if (committed)
        group[w].on_commit(std::move(outcomes[w]));
      else
        group[w].on_commit(committed.error());
    } catch (...) {
      // A completion must not take the writer down with it.
    }
  }
}

void Database::shutdown() {
  {
    std::lock_guard lk(queue_mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  queue_cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  (void)guard([&]() -> Result<void> {
    writer_.close();
    return {};
  });
}

}  // namespace quon::search_engine::detail
