// The write path's first stage: documents are validated and tokenised by the caller (large
// batches spread over the executor handed in), then queued for the database's log thread
// (group_log.cpp); the caller is answered once the write is acknowledged: durable in the log and
// applied by its shards (or, while searches run, after their commit: policy::ack_after_commit).

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "catalogue.hpp"
#include "errors.hpp"
#include "indexer.hpp"
#include "quon/search_engine/engine.hpp"

namespace quon::search_engine {

namespace {

using detail::Database;
using detail::PreparedDoc;

// Decides who names the document. With an id field in the schema and an "id" key in the object,
// the result stays empty; in the other cases a fresh id is drawn, so an "id" key under a schema
// without an id field does not count, and a value that is not an object still gets one.
std::string generated_id_for(Database& db, const json::Value& document) {
  const auto* id = db.schema().id;
  if (id && document.is_object() && document.contains("id")) return {};
  return db.new_id();
}

// The log keeps each added document as compact JSON; replay indexes it again.
Result<PreparedDoc> with_source(PreparedDoc p, const json::Value& document) {
  // Writes into the copy of the prepared document taken by value, so a failure drops the whole
  // preparation and the caller sees an error in its place; such a document is never queued.
  if (auto w = json::write_compact(p.source, document); !w)
    return detail::invalid("document cannot be stored: " + w.error().message);
  return p;
}

// Chunks of a batch claimed one at a time by the caller and by helpers on the executor. The caller
// never waits for a chunk nobody has started: it takes every unclaimed one itself, so a busy or
// saturated executor only means less help, never a wait. Shared, because a helper may start after
// the caller has finished and must then find nothing left to claim.
struct Chunks {
  // Set before any helper is posted and not changed afterwards, which is why workers read it
  // without the mutex.
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable cv;
  // Chunks fully run, not merely claimed; guarded by `mutex`, unlike `next`.
  std::size_t finished = 0;

  // Claims and runs chunks until none is left.
  template <class Run>
  void work(Run& run) {
    // Relaxed order is enough because the atomic add alone makes each claim unique. `next` runs
    // past `count`: with 3 chunks and two workers the claims are 0, 1, 2, then 3 and 4, which end
    // the loops. A late helper therefore never calls `run`, whose references may be dead by then.
    for (std::size_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      run(c);
      // Taking the lock after the chunk has run also publishes its results: the waiter reads
      // `finished` under the same mutex and so sees what the helpers wrote.
      std::lock_guard lk(mutex);
      if (++finished == count) cv.notify_all();
    }
  }
};

// Term generation is the costly part of indexing and needs no lock: Xapian documents are
// independent objects until the writer adds them.
std::vector<Result<PreparedDoc>> prepare_all(Database& db, const json::Value& documents,
                                             const std::optional<boost::asio::any_io_executor>& executor) {
  constexpr std::size_t kDocsPerChunk = 128;
  constexpr unsigned kMaxHelpers = 7;
  const std::size_t n = documents.size();
  // Sized up front and never resized, so threads can fill different slots without a lock.
  std::vector<Result<PreparedDoc>> out(n, EngineError{});
  auto chunks = std::make_shared<Chunks>();
  // Rounds up: 300 documents give 427 / 128 = 3 chunks, the last covering 256 to 299. An empty
  // batch gives 0 chunks, and both the work loop and the wait below finish at once.
  chunks->count = (n + kDocsPerChunk - 1) / kDocsPerChunk;
  // Prepares the documents of chunk `c` with a pooled indexer.
  auto run_on_this_thread = [&db, &documents, &out, n](std::size_t c) {
    auto indexer = db.acquire_indexer();
    for (std::size_t i = c * kDocsPerChunk; i < std::min(n, (c + 1) * kDocsPerChunk); ++i) {
      out[i] = indexer->prepare(documents[i], generated_id_for(db, documents[i]));
      if (out[i]) out[i] = with_source(std::move(*out[i]), documents[i]);
    }
    db.release_indexer(std::move(indexer));
  };
  if (executor && chunks->count > 1) {
    // The caller is a worker too, hence one less than the chunks and one less than the cores. On 8
    // cores, 300 documents get min(2, 7, 7) = 2 helpers. hardware_concurrency() may return 0; the
    // max() keeps the subtraction from wrapping.
    const std::size_t helpers = std::min<std::size_t>(
        {chunks->count - 1, kMaxHelpers, std::max(1u, std::thread::hardware_concurrency()) - 1});
    for (std::size_t h = 0; h < helpers; ++h)
      boost::asio::post(*executor, [chunks, run = run_on_this_thread]() mutable { chunks->work(run); });
  }
  chunks->work(run_on_this_thread);
  std::unique_lock lk(chunks->mutex);
  // The caller has run out of chunks to claim, but helpers may still be inside theirs. Returning
  // earlier would destroy `out` and leave them with dangling references to it.
  chunks->cv.wait(lk, [&] { return chunks->finished == chunks->count; });
  return out;
}

EngineError closed_while_writing(std::string_view name) {
  return EngineError{Errc::closed,
                     "database " + detail::quote(name) + " was closed before the write was queued"};
}

}  // namespace

void Engine::doc_add_async(std::string_view name, const json::Value& document, WriteCompletion done) {
  auto db = impl_->find(name);
  if (!db) return done(db.error());
  done = impl_->unless_deleted(name, db->get(), std::move(done));
  (*db)->begin_prepare();
  auto indexer = (*db)->acquire_indexer();
  auto prepared = indexer->prepare(document, generated_id_for(**db, document));
  (*db)->release_indexer(std::move(indexer));
  if (prepared) prepared = with_source(std::move(*prepared), document);
  if (!prepared) {
    (*db)->end_prepare();
    return done(prepared.error());
  }
  std::string id = prepared->id;
  detail::PendingWrite write;
  write.docs.push_back(std::move(*prepared));
  write.acknowledge = [done, id = std::move(id)](Result<std::vector<detail::Applied>> r) {
    if (!r) return done(r.error());
    const detail::Applied& a = r->front();
    if (!a.ok) return done(a.error);
    json::Value out = json::Value::object();
    out["id"] = id;
    out["replaced"] = a.replaced;
    out["committed"] = true;
    done(std::move(out));
  };
  if (!(*db)->submit(std::move(write))) done(closed_while_writing(name));
}

void Engine::doc_add_batch_async(std::string_view name, const json::Value& documents, BatchCompletion done) {
  if (!documents.is_array())
    return done(detail::wrong_type("documents", "an array", json::type_name(documents)));
  if (documents.size() > kMaxBatchDocuments)
    return done(detail::invalid("documents: at most " + std::to_string(kMaxBatchDocuments) +
                                " per batch, got " + std::to_string(documents.size()) + "; split the batch"));
  auto db = impl_->find(name);
  if (!db) return done(db.error());
  done = impl_->unless_deleted(name, db->get(), std::move(done));
  (*db)->begin_prepare();
  std::vector<Result<PreparedDoc>> prepared = prepare_all(**db, documents, impl_->options.prepare_executor);
  BatchResult result;
  result.items.resize(documents.size());
  detail::PendingWrite write;
  std::vector<std::size_t> positions;  // of the queued documents in `documents`
  for (std::size_t i = 0; i < documents.size(); ++i) {
    BatchItem& item = result.items[i];
    item.index = i;
    if (prepared[i]) {
      positions.push_back(i);
      item.id = prepared[i]->id;
      write.docs.push_back(std::move(*prepared[i]));
    } else {
      item.error = prepared[i].error();
    }
  }
  const auto total = static_cast<std::int64_t>(documents.size());
  if (write.docs.empty()) {
    (*db)->end_prepare();
    result.failed = total;
    return done(std::move(result));
  }
  write.acknowledge = [done, total, result = std::move(result),
                       positions = std::move(positions)](Result<std::vector<detail::Applied>> r) mutable {
    if (!r) return done(r.error());
    for (std::size_t k = 0; k < positions.size(); ++k) {
      BatchItem& item = result.items[positions[k]];
      const detail::Applied& a = (*r)[k];
      if (a.ok) {
        item.replaced = a.replaced;
        ++result.added;
      } else {
        item.id.clear();
        item.error = a.error;
      }
    }
    result.failed = total - result.added;
    done(std::move(result));
  };
  if (!(*db)->submit(std::move(write))) done(closed_while_writing(name));
}

void Engine::doc_delete_async(std::string_view name, const std::vector<std::string>& ids,
                              WriteCompletion done) {
  auto db = impl_->find(name);
  if (!db) return done(db.error());
  done = impl_->unless_deleted(name, db->get(), std::move(done));
  if (ids.size() > static_cast<std::size_t>(max_scan_limit))
    return done(detail::invalid("ids: at most " + std::to_string(max_scan_limit) + " per call, got " +
                                std::to_string(ids.size()) + "; split the call"));
  // Each id once, in the order given.
  std::vector<std::string> unique;
  {
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (auto r = detail::check_id(ids[i], "ids[" + std::to_string(i) + "]"); !r) return done(r.error());
      if (seen.insert(ids[i]).second) unique.push_back(ids[i]);
    }
  }
  auto finish = [](std::int64_t deleted, json::Value missing) {
    json::Value out = json::Value::object();
    out["deleted"] = deleted;
    out["missing"] = std::move(missing);
    out["committed"] = true;
    return out;
  };
  if (unique.empty()) return done(finish(0, json::Value::array()));
  (*db)->begin_prepare();
  detail::PendingWrite write;
  write.docs.reserve(unique.size());
  for (std::string& id : unique) {
    detail::PreparedDoc p;
    p.id = std::move(id);
    p.remove = true;
    write.docs.push_back(std::move(p));
  }
  std::vector<std::string> order;
  order.reserve(write.docs.size());
  for (const auto& p : write.docs) order.push_back(p.id);
  write.acknowledge = [done, finish, order = std::move(order)](Result<std::vector<detail::Applied>> r) {
    if (!r) return done(r.error());
    std::int64_t deleted = 0;
    json::Value missing = json::Value::array();
    for (std::size_t k = 0; k < order.size(); ++k) {
      const detail::Applied& a = (*r)[k];
      if (!a.ok) return done(a.error);
      if (a.replaced)
        ++deleted;
      else
        missing.push_back(order[k]);
    }
    done(finish(deleted, std::move(missing)));
  };
  if (!(*db)->submit(std::move(write))) done(closed_while_writing(name));
}

namespace {

// Turns an asynchronous call into a blocking one. `start` must lead to exactly one completion:
// none would block forever, and a second set_value would throw. The wait also keeps alive the
// promise and the arguments the callers capture by reference. Calling it from a completion on the
// writer thread would block the very thread that has to answer.
template <class T, class Start>
Result<T> wait_for(Start&& start) {
  std::promise<Result<T>> promise;
  auto future = promise.get_future();
  start([&promise](Result<T> r) { promise.set_value(std::move(r)); });
  return future.get();
}

}  // namespace

Result<json::Value> Engine::doc_add(std::string_view name, const json::Value& document) {
  return wait_for<json::Value>([&](WriteCompletion done) { doc_add_async(name, document, std::move(done)); });
}

Result<BatchResult> Engine::doc_add_batch(std::string_view name, const json::Value& documents) {
  return wait_for<BatchResult>(
      [&](BatchCompletion done) { doc_add_batch_async(name, documents, std::move(done)); });
}

Result<json::Value> Engine::doc_delete(std::string_view name, const std::vector<std::string>& ids) {
  return wait_for<json::Value>([&](WriteCompletion done) { doc_delete_async(name, ids, std::move(done)); });
}

}  // namespace quon::search_engine
