#include "import.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <quon/env/fd.hpp>
#include <semaphore>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "output.hpp"
#include "reader.hpp"

namespace quon::ctl {

int open_input(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

std::string open_failed(const std::string& path, int err) {
  return "Failed to open " + path + ": " + env::os_error(err);
}

namespace {

using Clock = std::chrono::steady_clock;

// The server takes request bodies up to 32 MiB; the envelope and the database name need little.
constexpr std::size_t kMaxDocumentBytes = (32u << 20) - (64u << 10);
constexpr std::size_t kReadChunk = 1u << 20;
constexpr auto kTerminalRedraw = std::chrono::milliseconds(250);
constexpr auto kLinesRedraw = std::chrono::seconds(1);

struct Failure {
  std::uint64_t line = 0;
  std::string message;
};

// A run of consecutive input documents sent as one request, plus the input's local failures
// (bad JSON, ...) among them, so that every failure is reported in input order.
struct Batch {
  std::uint64_t seq = 0;
  std::string docs;  // the documents' texts joined by ','
  std::vector<std::uint64_t> lines;
  std::vector<std::string> ids;  // ids named by its documents, compact JSON
  std::vector<Failure> local;
  std::uint64_t end_offset = 0;
  bool sent = false;  // in flight: its ids are held

  [[nodiscard]] bool empty() const { return lines.empty() && local.empty(); }
};

// Params of doc.add_batch written straight from the documents' own texts: each was read by the
// same strict reader as the server's, so it goes out unchanged instead of being re-written.
struct BatchParams {
  const std::string* db;
  const std::string* docs;
  [[nodiscard]] json::Result<void> write_json(std::string& out) const {
    out.reserve(out.size() + docs->size() + db->size() + 32);
    out += "{\"db\":";
    if (auto r = json::write_string(out, *db); !r) return r;
    out += ",\"documents\":[";
    out += *docs;
    out += "]}";
    return {};
  }
};

std::string duration_text(double seconds) {
  auto s = static_cast<std::uint64_t>(seconds + 0.5);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  }
  return buf;
}

// The reader thread hands batches over through the I/O thread's queue; `window` bounds how many
// it may have made that are not reported yet, so memory stays a few batches whatever the input.
struct Handover {
  explicit Handover(int window) : permits(window) {}
  std::counting_semaphore<1 << 20> permits;
  std::atomic<bool> stop{false};
};

class Importer {
 public:
  Importer(const index_sdk::QuonIndexAPIClient& client, const ImportOptions& o, asio::any_io_executor ex,
           ImportSummary& summary)
      : client_(client),
        o_(o),
        ex_(std::move(ex)),
        wake_(ex_),
        handover_(o.in_flight + 2),
        summary_(summary) {}

  asio::awaitable<Result<void>> run() {
    const bool stdin_input = o_.file == "-";
    const bool given = o_.input_fd >= 0;
    const int raw = given ? o_.input_fd : stdin_input ? 0 : open_input(o_.file);
    if (raw < 0) co_return Error::with(open_failed(o_.file, errno));
    // Standard input stays open: only a file we opened is ours to close.
    env::Fd owned(given || stdin_input ? -1 : raw);
    struct stat st {};
    if (::fstat(raw, &st) == 0 && S_ISREG(st.st_mode)) {
      const off_t at = ::lseek(raw, 0, SEEK_CUR);
      total_ = static_cast<std::uint64_t>(st.st_size - std::max<off_t>(at, 0));
    }
    start_ = Clock::now();
    next_draw_ = start_ + kTerminalRedraw;
    regular_ = S_ISREG(st.st_mode);
    std::thread reader([this, f = raw] { produce(f); });
    while (!finished()) {
      if (o_.progress != ProgressMode::Off) {
        wake_.expires_at(next_draw_);
      } else {
        wake_.expires_at(Clock::time_point::max());
      }
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (o_.progress != ProgressMode::Off && Clock::now() >= next_draw_) draw();
    }
    reader.join();
    if (fatal_) report_rest();
    // The last state stays on screen: how many, how fast.
    if (o_.progress != ProgressMode::Off) {
      draw();
      if (o_.progress == ProgressMode::Terminal) write_stderr("\n");
    }
    if (fatal_) co_return Error::with(*fatal_);
    co_return Result<void>();
  }

 private:
  // ---- reader thread ----

  void produce(int fd) {
    DocumentReader reader(kMaxDocumentBytes);
    std::string chunk(kReadChunk, '\0');
    Batch cur;
    std::uint64_t seq = 0;
    auto flush = [&]() -> bool {
      if (cur.empty()) return true;
      handover_.permits.acquire();
      if (handover_.stop.load()) return false;
      cur.seq = seq++;
      asio::post(ex_,
                 [this, b = std::make_shared<Batch>(std::move(cur))]() mutable { arrived(std::move(b)); });
      cur = Batch{};
      return true;
    };
    auto take = [&](Item&& item) -> bool {
      if (auto* d = std::get_if<Document>(&item)) {
        if (!cur.lines.empty() &&
            (cur.lines.size() >= static_cast<std::size_t>(o_.batch_docs) ||
             cur.docs.size() + d->text.size() + 1 > static_cast<std::size_t>(o_.batch_bytes))) {
          if (!flush()) return false;
        }
        if (!cur.docs.empty()) cur.docs += ',';
        cur.docs += d->text;
        cur.lines.push_back(d->line);
        if (d->value.is_object()) {
          if (auto it = d->value.find("id"); it != d->value.end()) cur.ids.push_back(it->dump());
        }
        cur.end_offset = d->end_offset;
      } else if (auto* bad = std::get_if<BadDocument>(&item)) {
        cur.local.push_back(Failure{bad->line, std::move(bad->message)});
        cur.end_offset = bad->end_offset;
      } else {
        auto& e = std::get<InputError>(item);
        cur.local.push_back(Failure{e.line, std::move(e.message)});
      }
      return true;
    };
    std::optional<std::string> read_error;
    bool go = true;
    while (go && !handover_.stop.load()) {
      if (!regular_) {
        // A pipe or terminal may stay silent: look at `stop` now and then instead of blocking.
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 200);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
      }
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        read_error = "Failed to read " + (o_.file == "-" ? std::string("standard input") : o_.file) + ": " +
                     env::os_error(errno);
        break;
      }
      if (n == 0) {
        reader.finish();
        go = false;
      } else {
        reader.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      }
      while (auto item = reader.next()) {
        if (!take(std::move(*item))) {
          go = false;
          break;
        }
      }
    }
    if (!read_error) flush();
    asio::post(ex_, [this, e = std::move(read_error)]() mutable { input_done(std::move(e)); });
  }

  // ---- I/O thread ----

  [[nodiscard]] bool finished() const { return input_done_ && in_flight_ == 0 && waiting_.empty(); }

  void arrived(std::shared_ptr<Batch> b) {
    if (fatal_) {
      handover_.permits.release();
      return;
    }
    waiting_.push_back(std::move(b));
    launch();
  }

  void input_done(std::optional<std::string> error) {
    input_done_ = true;
    if (error) fail(std::move(*error));
    wake_.cancel();
  }

  // A later document with the id of one still in flight must not overtake it: the server applies
  // concurrent batches in whichever order they finish tokenising. So a batch waits until no batch
  // in flight names one of its ids; batches leave in input order.
  [[nodiscard]] bool conflicts(const Batch& b) const {
    for (const std::string& id : b.ids) {
      if (in_flight_ids_.count(id) != 0) return true;
    }
    return false;
  }

  void launch() {
    while (!fatal_ && !waiting_.empty() && in_flight_ < o_.in_flight && !conflicts(*waiting_.front())) {
      std::shared_ptr<Batch> b = std::move(waiting_.front());
      waiting_.pop_front();
      if (b->lines.empty()) {
        completed(*b, Outcome{});
        continue;
      }
      for (const std::string& id : b->ids) ++in_flight_ids_[id];
      ++in_flight_;
      b->sent = true;
      asio::co_spawn(ex_, send(b), [this, b](std::exception_ptr e) {
        if (!e) return;
        release(*b);
        fail("the import stopped on an unexpected failure");
      });
    }
    wake_.cancel();
  }

  void release(Batch& b) {
    if (!b.sent) return;
    b.sent = false;
    --in_flight_;
    for (const std::string& id : b.ids) {
      auto it = in_flight_ids_.find(id);
      if (--it->second == 0) in_flight_ids_.erase(it);
    }
  }

  asio::awaitable<void> send(std::shared_ptr<Batch> b) {
    auto r = co_await client_.transport().call<json::Value>("doc.add_batch", BatchParams{&o_.db, &b->docs});
    release(*b);
    if (!r) {
      fail(describe_call_error(r.error()));
    } else {
      Outcome o;
      if (auto e = read_outcome(*r, *b, o)) {
        fail(*e);
      } else {
        completed(*b, std::move(o));
      }
    }
    launch();
  }

  struct Outcome {
    std::vector<Failure> failures;
    std::uint64_t added = 0;
    std::uint64_t replaced = 0;
    std::uint64_t docs = 0;  // documents the server answered for, plus the input's failures
    std::uint64_t end_offset = 0;
  };

  // Reads the per-document results of one batch; an error when the reply is not shaped so.
  static std::optional<std::string> read_outcome(const json::Value& r, const Batch& b, Outcome& o) {
    const auto results = r.is_object() ? r.find("results") : r.end();
    if (!r.is_object() || results == r.end() || !results->is_array() || results->size() != b.lines.size()) {
      return "unexpected reply to doc.add_batch: " +
             r.dump(-1, ' ', false, json::Value::error_handler_t::replace).substr(0, 200);
    }
    for (const json::Value& entry : *results) {
      const auto idx = entry.is_object() ? entry.value("index", std::uint64_t{0}) : 0;
      const std::uint64_t line = idx < b.lines.size() ? b.lines[idx] : 0;
      if (auto e = entry.find("error"); e != entry.end()) {
        const auto m = e->is_object() ? e->find("message") : e->end();
        std::string message = m != e->end() && m->is_string()
                                  ? m->get<std::string>()
                                  : e->dump(-1, ' ', false, json::Value::error_handler_t::replace);
        o.failures.push_back(Failure{line, std::move(message)});
      } else if (entry.value("replaced", false)) {
        ++o.replaced;
      } else {
        ++o.added;
      }
    }
    return std::nullopt;
  }

  // Results are reported in input order, whichever batch the server answers first.
  void completed(const Batch& b, Outcome o) {
    o.docs = b.lines.size() + b.local.size();
    o.failures.insert(o.failures.end(), b.local.begin(), b.local.end());
    std::stable_sort(o.failures.begin(), o.failures.end(),
                     [](const Failure& x, const Failure& y) { return x.line < y.line; });
    o.end_offset = b.end_offset;
    done_.emplace(b.seq, std::move(o));
    for (auto it = done_.find(next_report_); it != done_.end(); it = done_.find(next_report_)) {
      report(it->second);
      done_.erase(it);
      ++next_report_;
      handover_.permits.release();
    }
  }

  // After a failed call no gap will fill: what later batches stored is still counted.
  void report_rest() {
    for (auto& [seq, o] : done_) report(o);
    done_.clear();
  }

  void report(const Outcome& o) {
    if (!o.failures.empty()) {
      std::string text = o_.progress == ProgressMode::Terminal && shown_ ? "\r\x1b[K" : "";
      for (const Failure& f : o.failures) text += "line " + std::to_string(f.line) + ": " + f.message + "\n";
      write_stderr(text);
      shown_ = false;
    }
    summary_.added += o.added;
    summary_.replaced += o.replaced;
    summary_.failed += o.failures.size();
    docs_ += o.docs;
    bytes_ = std::max(bytes_, o.end_offset);
  }

  void fail(std::string message) {
    if (!fatal_) fatal_ = std::move(message);
    waiting_.clear();
    handover_.stop.store(true);
    // Wake the reader if it waits for room; it sees `stop` and ends.
    handover_.permits.release(o_.in_flight + 2);
    wake_.cancel();
  }

  void draw() {
    ProgressState p;
    p.docs = docs_;
    p.failed = summary_.failed;
    p.bytes = bytes_;
    p.total_bytes = total_;
    p.elapsed = Clock::now() - start_;
    const std::string line = progress_line(p);
    if (o_.progress == ProgressMode::Terminal) {
      write_stderr("\r" + line + "\x1b[K");
      shown_ = true;
      next_draw_ = Clock::now() + kTerminalRedraw;
    } else {
      write_stderr(line + "\n");
      next_draw_ = Clock::now() + kLinesRedraw;
    }
  }

  const index_sdk::QuonIndexAPIClient& client_;
  const ImportOptions& o_;
  asio::any_io_executor ex_;
  asio::steady_timer wake_;
  Handover handover_;
  ImportSummary& summary_;

  std::deque<std::shared_ptr<Batch>> waiting_;
  std::unordered_map<std::string, int> in_flight_ids_;
  int in_flight_ = 0;
  bool input_done_ = false;
  std::optional<std::string> fatal_;
  std::map<std::uint64_t, Outcome> done_;
  std::uint64_t next_report_ = 0;

  // Progress.
  Clock::time_point start_;
  Clock::time_point next_draw_{};
  std::uint64_t docs_ = 0;
  std::uint64_t bytes_ = 0;
  std::optional<std::uint64_t> total_;
  bool shown_ = false;
  bool regular_ = false;
};

}  // namespace

std::string summary_line(const ImportSummary& s) {
  return "added " + std::to_string(s.added) + ", replaced " + std::to_string(s.replaced) + ", failed " +
         std::to_string(s.failed);
}

std::string progress_line(const ProgressState& p) {
  const double secs = std::chrono::duration<double>(p.elapsed).count();
  const double rate = secs > 0 ? static_cast<double>(p.docs) / secs : 0.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", rate);
  std::string line =
      std::to_string(p.docs) + " docs, " + buf + " docs/s, " + std::to_string(p.failed) + " failed";
  if (p.total_bytes) {
    const std::uint64_t total = *p.total_bytes;
    const std::uint64_t done = std::min(p.bytes, total);
    const unsigned percent = total == 0 ? 100 : static_cast<unsigned>(done * 100 / total);
    line += ", " + std::to_string(percent) + "%";
    if (done > 0 && done < total && secs > 0) {
      line += ", " + duration_text(secs * static_cast<double>(total - done) / static_cast<double>(done)) +
              " left";
    }
  }
  return line;
}

asio::awaitable<Result<void>> run_import(const index_sdk::QuonIndexAPIClient& client,
                                         const ImportOptions& options, ImportSummary& summary) {
  Importer importer(client, options, co_await asio::this_coro::executor, summary);
  co_return co_await importer.run();
}

}  // namespace quon::ctl
