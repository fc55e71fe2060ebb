/*
 * Presents a cluster of nodes as one server: each shard is a list of copies whose first is the
 * primary. Document calls go to the primary that owns the id, database calls to one or all
 * primaries, and a search reads one live copy of each shard as a single index. Before reading, a
 * search commits the primaries written through this router; a copy that fails is marked down and
 * the search tried again, while a watcher thread brings copies back. mutex_ guards indexes_,
 * written_ and stopping_, each copy's own mutex guards its readers, and the two are not held
 * together. Calls to nodes block, so handlers run on a pool.
 */
#include "router.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <quon/rpc_server/offload.hpp>
#include <set>
#include <sstream>
#include <utility>

#include "config.hpp"
#include "methods.hpp"
#include "node_client.hpp"

namespace quon::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using rpc_server::HandlerResult;
using rpc_server::RequestContext;
using rpc_server::RpcError;

namespace {

// What a database method or a write may take on a node (a write waits for its commit there).
constexpr auto kNodeCallTimeout = std::chrono::seconds(30);
// How often down copies are tried again and replicas asked for their lag.
constexpr auto kWatchInterval = std::chrono::seconds(1);

std::string in_quotes(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

// "http://HOST:PORT" (HOST may be [v6]); false for anything else.
bool split_url(const std::string& url, std::string& host, unsigned& port) {
  // Plain http is the one scheme taken, and a single trailing slash is dropped. When the result is
  // false, host may already have been overwritten.
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return false;
  std::string rest = url.substr(scheme.size());
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  const auto colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = rest.substr(0, colon);
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  try {
    // std::stoi throws on an empty or non-numeric port and on one too large for int; the catch
    // turns each into false.
    const int p = std::stoi(rest.substr(colon + 1));
    if (p < 1 || p > 65535) return false;
    port = static_cast<unsigned>(p);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// "HOST:PORT" as db.info's remote.tcpsrv gives it.
std::optional<search_engine::RemoteShard> parse_reader(const std::string& where) {
  // Splits at the last colon for the same reason as split_url, and takes the brackets off a v6
  // host. A missing colon or a port that is no number gives nullopt, which callers treat as a copy
  // that cannot be read.
  const auto colon = where.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  search_engine::RemoteShard s;
  s.host = where.substr(0, colon);
  if (s.host.size() >= 2 && s.host.front() == '[') s.host = s.host.substr(1, s.host.size() - 2);
  try {
    s.port = static_cast<unsigned>(std::stoi(where.substr(colon + 1)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return s;
}

}  // namespace

// Reads, checks and parses the cluster file; the error is a message ready to print that names the
// path and, for a bad entry, its shard and copy index. The owner and mode checks come before
// parsing, so a file others may read is refused whatever it holds.
boost::system::result<ClusterConfig, std::string> load_cluster(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The checks
  // below use fstat on this descriptor, so they are about the very file that is read, even if the
  // path is replaced meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "cannot open the cluster file " + path + ": " + std::strerror(errno);
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  std::string text;
  if (stated && S_ISREG(st.st_mode)) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // A read may return less than asked, so it goes on until the size from fstat is reached. If
    // the file has shrunk, read returns 0 and the text is cut to what arrived.
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  if (!stated || !S_ISREG(st.st_mode)) return "the cluster file " + path + " is not a regular file";
  // It holds the nodes' keys.
  if (st.st_uid != ::geteuid()) return "the cluster file " + path + " is not owned by this user";
  // The mask picks the group's and others' bits: mode 0640 leaves 040 and is refused, 0600 leaves
  // 0 and passes.
  if ((st.st_mode & 077) != 0)
    return "the cluster file " + path + " may be read or written by its group or others; chmod 600 " + path;
  auto v = json::parse(text);
  if (!v) return path + ": " + v.error().message;
  ClusterConfig c;
  if (!v->is_object()) return path + ": expected an object {\"timeout_ms\"?, \"shards\": [...]}";
  // Optional: without it the timeout keeps the default of ClusterConfig. A value of the wrong type
  // or outside 1 to 600000 is an error, not clamped.
  if (auto t = v->find("timeout_ms"); t != v->end()) {
    if (!t->is_number_integer() || t->get<std::int64_t>() < 1 || t->get<std::int64_t>() > 600000)
      return path + ": \"timeout_ms\" must be an integer from 1 to 600000";
    c.timeout = std::chrono::milliseconds(t->get<std::int64_t>());
  }
  auto shards = v->find("shards");
  if (shards == v->end() || !shards->is_array() || shards->empty())
    return path + ": \"shards\" must be a non-empty array";
  for (std::size_t i = 0; i < shards->size(); ++i) {
    const json::Value& s = (*shards)[i];
    const std::string where = path + ": shards[" + std::to_string(i) + "]";
    // A shard that is not an object takes the end iterator, so the one test below covers both a
    // wrong type and a missing member.
    auto copies = s.is_object() ? s.find("copies") : s.end();
    if (copies == s.end() || !copies->is_array() || copies->empty())
      return where + " must be {\"copies\": [{\"url\", \"key\"}, ...]} with at least one copy";
    std::vector<ClusterCopy> list;
    for (std::size_t j = 0; j < copies->size(); ++j) {
      const json::Value& cp = (*copies)[j];
      ClusterCopy copy;
      auto url = cp.is_object() ? cp.find("url") : cp.end();
      auto key = cp.is_object() ? cp.find("key") : cp.end();
      if (url == cp.end() || !url->is_string() || key == cp.end() || !key->is_string() ||
          key->get<std::string>().empty())
        return where + ".copies[" + std::to_string(j) + "] must have a string \"url\" and \"key\"";
      copy.url = url->get<std::string>();
      copy.key = key->get<std::string>();
      // Also fills the copy's host and port, which call() later passes along with the URL.
      if (!split_url(copy.url, copy.host, copy.port))
        return where + ".copies[" + std::to_string(j) + "].url must be http://HOST:PORT, got " + copy.url;
      list.push_back(std::move(copy));
    }
    c.shards.push_back(std::move(list));
  }
  return c;
}

// Builds copies_ and stats_ in the same shape as config_.shards, because the same shard and copy
// indexes are used for all of them. The watcher starts last: it reads copies_ without a lock,
// which works because the vectors do not change after this point.
Router::Router(ClusterConfig config, const logging::Logger* log) : config_(std::move(config)), log_(log) {
  for (const auto& shard : config_.shards) {
    std::vector<std::unique_ptr<Copy>> copies;
    for (std::size_t j = 0; j < shard.size(); ++j) copies.push_back(std::make_unique<Copy>());
    copies_.push_back(std::move(copies));
    stats_.push_back(std::make_unique<ShardStats>());
  }
  watcher_ = std::thread([this] { watch(); });
}

// stopping_ is set under mutex_ so that the watcher cannot miss it between testing it and going to
// sleep. The join may have to wait for a round of node calls already under way, as the flag is
// tested between rounds.
Router::~Router() {
  {
    std::lock_guard lk(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  watcher_.join();
}

// Blocks the calling thread until the node answers or the timeout passes. It touches no state
// under a lock, so it can be called from several threads at once.
NodeAnswer Router::call(std::size_t shard, std::size_t copy, const std::string& method,
                        const json::Value& params, std::chrono::milliseconds timeout) const {
  const ClusterCopy& c = config_.shards[shard][copy];
  return call_node(c.url, c.host, c.port, c.key, method, params, timeout);
}

// Copy 0 is the primary by its position in the cluster file. This uses the longer node timeout,
// not the cluster's own, which is meant for searches and checks.
NodeAnswer Router::call_primary(std::size_t shard, const std::string& method,
                                const json::Value& params) const {
  return call(shard, 0, method, params, kNodeCallTimeout);
}

// Counts a write sent to a shard so that the next search knows a commit is due. The vectors are
// sized on a database's first write, with one counter per shard. With answered at 3 and committed
// at 2, commit_written asks that primary to commit.
void Router::wrote(const std::string& db, std::size_t shard) {
  std::lock_guard lk(mutex_);
  Written& w = written_[db];
  if (w.answered.empty()) {
    w.answered.assign(config_.shards.size(), 0);
    w.committed.assign(config_.shards.size(), 0);
  }
  ++w.answered[shard];
}

// Makes documents written through this router visible to the search about to run, by committing
// each primary with writes not yet covered. It takes the counts under the lock, makes the calls
// without it, then records the successes.
void Router::commit_written(const std::string& db) {
  std::vector<std::pair<std::size_t, std::uint64_t>> due;  // shard, writes its commit will hold
  {
    std::lock_guard lk(mutex_);
    auto it = written_.find(db);
    if (it == written_.end()) return;
    // The count is taken before the commit is sent. If it is 5 and a sixth write is answered
    // during the commit, committed becomes 5 and the sixth stays due, since that commit may not
    // hold it.
    for (std::size_t i = 0; i < it->second.answered.size(); ++i)
      if (it->second.answered[i] > it->second.committed[i]) due.emplace_back(i, it->second.answered[i]);
  }
  if (due.empty()) return;
  // One call per primary, side by side. One that fails is asked again by the next search; this
  // one goes on with what the copies have committed.
  std::vector<char> done(due.size(), 0);
  std::vector<std::thread> threads;
  // Each thread writes its own element of done, so no lock is needed; std::vector<bool> would pack
  // several into one byte. A primary marked down is skipped, which saves waiting for its timeout,
  // and its writes stay due.
  for (std::size_t k = 0; k < due.size(); ++k)
    threads.emplace_back([&, k] {
      if (copies_[due[k].first][0]->down) return;
      done[k] = call(due[k].first, 0, "db.commit", json::Value{{"name", db}}, config_.timeout).ok() ? 1 : 0;
    });
  for (auto& t : threads) t.join();
  std::lock_guard lk(mutex_);
  // Looked up again because forget may have erased the entry while the lock was released; the
  // counts taken earlier then mean nothing.
  auto it = written_.find(db);
  if (it == written_.end()) return;
  // Searches can overlap, so the larger count is kept: one that took 5 and finishes after one that
  // took 7 must not set committed back to 5.
  for (std::size_t k = 0; k < due.size(); ++k)
    if (done[k] != 0)
      it->second.committed[due[k].first] = std::max(it->second.committed[due[k].first], due[k].second);
}

// Drops what is remembered of a database: its index with schema and settings, its write counts and
// its reader addresses. The next search asks the nodes anew. A search already running keeps its
// index alive through its shared_ptr.
void Router::forget(const std::string& db) {
  {
    std::lock_guard lk(mutex_);
    indexes_.erase(db);
    written_.erase(db);
  }
  // mutex_ has been released by here, so a copy's mutex is not taken while holding it. Keeping the
  // two apart leaves no lock order to respect.
  for (auto& shard : copies_)
    for (auto& copy : shard) {
      std::lock_guard lk(copy->mutex);
      copy->readers.erase(db);
    }
}

// Takes a copy out of use for searches until watch() finds it back. Calling it again for a copy
// already down is harmless: the reader map is then usually empty and nothing is logged.
void Router::mark_down(std::size_t shard, std::size_t copy) {
  Copy& c = *copies_[shard][copy];
  std::map<std::string, search_engine::RemoteShard> readers;
  {
    std::lock_guard lk(c.mutex);
    readers.swap(c.readers);  // asked again once it is back: a restarted node may serve on other ports
  }
  {
    // The addresses were moved into a local map, so the copy's mutex is free again before this
    // lock is taken. Each database's index is told to drop its connection to this copy.
    std::lock_guard lk(mutex_);
    for (const auto& [db, where] : readers)
      if (auto it = indexes_.find(db); it != indexes_.end()) it->second->disconnect(where);
  }
  // exchange returns the earlier value, so when several searches fail on the same copy at once
  // just one of them logs the change.
  if (!c.down.exchange(true) && log_ != nullptr)
    (*log_)(rpc_server::LogLevel::warn, "shard " + std::to_string(shard) + " copy " +
                                            config_.shards[shard][copy].url +
                                            " is down; searches use the others");
}

// Returns the database's cached index, or builds one from the schema and settings a node reports.
// On failure it returns null and fills error, which is otherwise left alone.
std::shared_ptr<search_engine::RemoteIndex> Router::index_of(const std::string& db, RpcError& error) {
  {
    std::lock_guard lk(mutex_);
    if (auto it = indexes_.find(db); it != indexes_.end()) return it->second;
  }
  // The schema and settings of every node's part are the same: the first copy that answers tells.
  NodeAnswer info;
  // Stops at the first copy reached, even if it answers with a refusal: a node saying the database
  // does not exist settles the question, while an unreachable one passes it on to the next copy.
  for (std::size_t i = 0; i < config_.shards.size() && !info.reached; ++i)
    for (std::size_t j = 0; j < config_.shards[i].size() && !info.reached; ++j)
      if (!copies_[i][j]->down) info = call(i, j, "db.info", json::Value{{"db", db}}, config_.timeout);
  if (!info.ok()) {
    error = info.reached
                ? RpcError::make(info.code, info.message)
                : RpcError::internal("database " + in_quotes(db) + ": no node of the cluster answers");
    return nullptr;
  }
  auto index = search_engine::RemoteIndex::make(info.result["schema"], info.result["settings"],
                                                config_.timeout, std::chrono::milliseconds(10000));
  if (!index) {
    error = rpc_error_of(index.error());
    return nullptr;
  }
  std::shared_ptr<search_engine::RemoteIndex> shared = std::move(*index);
  // The lock was not held during the node call, so two searches may both build an index. The later
  // one replaces the earlier in the map, and the search using the earlier keeps it through its own
  // pointer.
  std::lock_guard lk(mutex_);
  indexes_[db] = shared;
  return shared;
}

// Gives the address where a copy serves its index for reading, asked from the node once and then
// cached until forget or mark_down clears it. A failed call, a missing remote.tcpsrv and an
// unreadable address all give nullopt, on which search marks the copy down.
std::optional<search_engine::RemoteShard> Router::reader_of(std::size_t shard, std::size_t copy,
                                                            const std::string& db) {
  Copy& c = *copies_[shard][copy];
  {
    std::lock_guard lk(c.mutex);
    if (auto it = c.readers.find(db); it != c.readers.end()) return it->second;
  }
  // Called without the copy's mutex, so a slow node does not hold up others who need the cached
  // addresses. Two callers may ask at the same time; both then store what they were told.
  NodeAnswer info = call(shard, copy, "db.info", json::Value{{"db", db}}, config_.timeout);
  if (!info.ok()) return std::nullopt;
  auto remote = info.result.find("remote");
  if (remote == info.result.end() || !remote->is_object() || !remote->contains("tcpsrv")) return std::nullopt;
  auto where = parse_reader((*remote)["tcpsrv"].get<std::string>());
  if (!where) return std::nullopt;
  std::lock_guard lk(c.mutex);
  c.readers[db] = *where;
  return where;
}

// Runs one search over a live copy of each shard and returns the result as JSON text. Shards
// without a usable copy are left out and named in the result; if none can be read, or the failure
// is not one of reaching a copy, the caller gets an error.
rpc_server::TextHandlerResult Router::search(const std::string& db, const json::Value& query,
                                             std::int64_t limit, std::int64_t offset,
                                             const search_engine::SearchOptions& options) {
  RpcError error;
  auto index = index_of(db, error);
  if (!index) return error;
  commit_written(db);
  const std::size_t n = config_.shards.size();
  // Timing starts after the index lookup and the commits, and covers all tries, so a failover
  // shows up in the search time.
  const auto started = std::chrono::steady_clock::now();
  // Each try leaves out the copies found down; a shard whose every copy is down is left out. Every
  // failed try marks a copy down, so there are at most as many as copies (more only when the
  // background check brings some back meanwhile).
  std::size_t tries = 1;
  // Two shards of two copies each allow 1 + 4 = 5 tries: four that each lose a copy and one more.
  for (const auto& shard : config_.shards) tries += shard.size();
  for (; tries > 0; --tries) {
    std::vector<search_engine::RemoteShard> readers;
    // Entry k of shard_of and copy_of tells where readers[k] came from. k is not the shard number
    // once a shard is left out: with shard 1 of 3 unreadable, shard_of is {0, 2}.
    std::vector<std::size_t> shard_of, copy_of;
    std::vector<std::size_t> failed;
    for (std::size_t i = 0; i < n; ++i) {
      bool found = false;
      // Copies are tried in the order of the cluster file, so the primary is read while it is up
      // and replicas step in after it.
      for (std::size_t j = 0; j < config_.shards[i].size() && !found; ++j) {
        if (copies_[i][j]->down) continue;
        if (auto r = reader_of(i, j, db)) {
          readers.push_back(*r);
          shard_of.push_back(i);
          copy_of.push_back(j);
          found = true;
        } else {
          mark_down(i, j);
        }
      }
      if (!found) failed.push_back(i);
    }
    if (readers.empty())
      return RpcError::internal("database " + in_quotes(db) + ": no copy of any of its " + std::to_string(n) +
                                " shards can be read");
    std::vector<std::size_t> unreachable;
    std::vector<std::chrono::nanoseconds> round_trips;
    auto text = index->search_json(readers, query, limit, offset, options, &unreachable, &round_trips);
    // Added for each try, failed ones included, and the bounds check allows for fewer times than
    // readers.
    for (std::size_t k = 0; k < round_trips.size() && k < shard_of.size(); ++k)
      stats_[shard_of[k]]->round_trip_micros.fetch_add(
          static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(round_trips[k]).count()),
          std::memory_order_relaxed);
    // An io error is the one kind that may be cured by another copy. Others, such as a query the
    // index refuses, skip this block and are returned below.
    if (!text && text.error().kind == search_engine::Errc::io) {
      // Which copy failed: the one that did not open, else each is asked alone.
      if (unreachable.empty())
        for (std::size_t k = 0; k < readers.size(); ++k)
          if (!search_engine::remote_reachable(readers[k], config_.timeout)) unreachable.push_back(k);
      // Each copy answers when asked alone, so there is none to take out of use and a retry would
      // have nothing different to read; the error goes to the caller.
      if (unreachable.empty()) return rpc_error_of(text.error());
      // The values are positions in readers, so shard_of and copy_of turn them into the shard and
      // copy to mark down.
      for (const std::size_t k : unreachable) {
        stats_[shard_of[k]]->errors.fetch_add(1, std::memory_order_relaxed);
        stats_[shard_of[k]]->failovers.fetch_add(1, std::memory_order_relaxed);
        mark_down(shard_of[k], copy_of[k]);
      }
      continue;
    }
    const auto us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
            .count());
    // Each shard read is given the whole search's time, not a share: a 2000 microsecond search
    // over three shards adds 2000 to each. Searches ending in an error other than io count too.
    for (const std::size_t i : shard_of) {
      stats_[i]->searches.fetch_add(1, std::memory_order_relaxed);
      stats_[i]->micros.fetch_add(us, std::memory_order_relaxed);
    }
    if (!text) return rpc_error_of(text.error());
    if (failed.empty()) return rpc_server::JsonText{std::move(*text)};
    // {"partial":true,"shards":{"total":N,"failed":[...]}, ...the result's members}
    std::string head = R"({"partial":true,"shards":{"failed":[)";
    // The text's opening brace is replaced by this head, which ends in a comma, so the result must
    // be an object with at least one member. With shard 1 of 3 left out, {"a":1} becomes
    // {"partial":true,"shards":{"failed":[1],"total":3},"a":1}.
    for (std::size_t k = 0; k < failed.size(); ++k) head += (k ? "," : "") + std::to_string(failed[k]);
    head += R"(],"total":)" + std::to_string(n) + "},";
    text->replace(0, 1, head);
    return rpc_server::JsonText{std::move(*text)};
  }
  return RpcError::internal("database " + in_quotes(db) + ": its shards' copies keep failing");
}

// The watcher thread's loop. It brings copies back and refreshes lags but does not mark a copy
// down; that is left to searches, so a copy that fails here while up stays in use until a search
// trips over it.
void Router::watch() {
  std::unique_lock lk(mutex_);
  // The wait returns false when the interval passes, which starts a round, and true once stopping_
  // is set, which ends the thread. It releases mutex_ while it sleeps.
  while (!stop_cv_.wait_for(lk, kWatchInterval, [this] { return stopping_; })) {
    // The names are copied so that the lock can be released: a round calls each copy once per
    // database and each call may last the full timeout.
    std::vector<std::string> dbs;
    for (const auto& [name, index] : indexes_) dbs.push_back(name);
    lk.unlock();
    for (std::size_t i = 0; i < copies_.size(); ++i) {
      for (std::size_t j = 0; j < copies_[i].size(); ++j) {
        Copy& c = *copies_[i][j];
        // A copy is back when its node answers and its readers open; a replica tells its lag.
        bool ok = true;
        std::uint64_t lag = 0;
        for (const std::string& db : dbs) {
          NodeAnswer info = call(i, j, "db.info", json::Value{{"db", db}}, config_.timeout);
          if (!info.ok()) {
            // One unreachable answer makes ok false for the rest of the round, while a node that
            // answers with a refusal leaves it as it was.
            ok = ok && info.reached;  // a database it lacks yet is not a copy down
            continue;
          }
          if (auto l = info.result.find("lag"); l != info.result.end() && l->is_number_unsigned())
            lag = std::max(lag, l->get<std::uint64_t>());
          // A copy that is up is asked just for its lag; opening its readers is needed only to
          // decide whether a down one is back.
          if (!c.down) continue;
          auto remote = info.result.find("remote");
          auto where = remote != info.result.end() && remote->is_object() && remote->contains("tcpsrv")
                           ? parse_reader((*remote)["tcpsrv"].get<std::string>())
                           : std::nullopt;
          ok = ok && where && search_engine::remote_reachable(*where, config_.timeout);
        }
        // With no index cached there is no database to ask about, so a health call decides.
        if (dbs.empty()) ok = call(i, j, "rpc.health", json::Value::object(), config_.timeout).ok();
        // The largest lag among the databases: lags of 0, 4 and 2 store 4. It is 0 when no answer
        // carries one.
        c.lag.store(lag, std::memory_order_relaxed);
        if (c.down && ok) {
          // mark_down emptied the copy's readers, so the next search asks for the addresses again
          // and finds new ports if the node restarted on others.
          c.down.store(false);
          if (log_ != nullptr)
            (*log_)(rpc_server::LogLevel::info,
                    "shard " + std::to_string(i) + " copy " + config_.shards[i][j].url + " is back");
        }
      }
    }
    lk.lock();
  }
}

// Writes the counters per shard and two gauges per copy. The values are read one at a time without
// a lock, so a scrape during a search may show some counters already raised and others not yet.
void Router::write_metrics(rpc_server::MetricsWriter& w) const {
  w.family("quon_router_shard_searches_total", "counter", "Searches that read the shard");
  for (std::size_t i = 0; i < stats_.size(); ++i)
    w.sample("quon_router_shard_searches_total", {{"shard", std::to_string(i)}},
             stats_[i]->searches.load(std::memory_order_relaxed));
  w.family("quon_router_shard_search_seconds_total", "counter",
           "Time of the searches that read the shard, summed");
  // Stored in whole microseconds and divided for output: 1500000 is written as 1.5 seconds.
  for (std::size_t i = 0; i < stats_.size(); ++i)
    w.sample("quon_router_shard_search_seconds_total", {{"shard", std::to_string(i)}},
             static_cast<double>(stats_[i]->micros.load(std::memory_order_relaxed)) / 1e6);
  w.family("quon_router_shard_round_trip_seconds_total", "counter",
           "Time each search took to reach the shard's copy at its newest commit, summed (divide by "
           "the searches for the latency)");
  for (std::size_t i = 0; i < stats_.size(); ++i)
    w.sample("quon_router_shard_round_trip_seconds_total", {{"shard", std::to_string(i)}},
             static_cast<double>(stats_[i]->round_trip_micros.load(std::memory_order_relaxed)) / 1e6);
  w.family("quon_router_shard_errors_total", "counter", "Copies of the shard that failed a search");
  for (std::size_t i = 0; i < stats_.size(); ++i)
    w.sample("quon_router_shard_errors_total", {{"shard", std::to_string(i)}},
             stats_[i]->errors.load(std::memory_order_relaxed));
  // One family is finished before the other begins, since the Prometheus text format wants a
  // metric's samples in one group. Hence the loop over the families is outside the one over the
  // copies.
  for (const bool up : {true, false}) {
    const std::string name = up ? "quon_router_copy_up" : "quon_router_copy_lag_revisions";
    w.family(name, "gauge",
             up ? "1 while searches use the copy, 0 while it is down"
                : "Revisions the copy is behind its primary");
    for (std::size_t i = 0; i < copies_.size(); ++i)
      for (std::size_t j = 0; j < copies_[i].size(); ++j) {
        const std::string shard = std::to_string(i), copy = std::to_string(j);
        w.sample(name, {{"shard", shard}, {"copy", copy}},
                 up ? std::uint64_t{copies_[i][j]->down ? 0U : 1U}
                    : copies_[i][j]->lag.load(std::memory_order_relaxed));
      }
  }
}

}  // namespace quon::server

namespace quon::server {

namespace {

// Each call's result or the first refusal, naming the shard.
struct Gathered {
  // One entry per shard, in shard order, including those whose call failed, so an index here is a
  // shard number. Look at error before using them.
  std::vector<json::Value> results;
  // The refusal of the lowest-numbered shard that failed, not of the one that answered first.
  std::optional<RpcError> error;
};

// A node that answered keeps its own code and message, so the caller sees what it would have seen
// calling that node directly. One that was not reached becomes an internal error naming the shard.
RpcError refusal(std::size_t shard, const NodeAnswer& a) {
  if (!a.reached)
    return RpcError::internal("shard " + std::to_string(shard) + " is down (" + a.message +
                              "); nothing was written to it");
  return RpcError::make(a.code, a.message);
}

// The handlers behind the method table. One instance is shared by calls running at the same time
// on the pool; the one member it changes itself is the atomic next_, while Router does its own
// locking.
class RouterMethods {
 public:
  RouterMethods(Router& r, Selections* selections) : r_(r), selections_(selections) {}

  // Sends `method` to every shard's primary, side by side.
  Gathered to_all(const std::string& method, const json::Value& params) {
    const std::size_t n = r_.shard_count();
    // Sized before the threads start, so each writes its own slot without a lock. All are joined
    // before the slots are read, which makes the call as slow as its slowest shard.
    std::vector<NodeAnswer> answers(n);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i)
      threads.emplace_back([&, i] { answers[i] = r_.call_primary(i, method, params); });
    for (auto& t : threads) t.join();
    Gathered g;
    for (std::size_t i = 0; i < n; ++i) {
      if (!answers[i].ok() && !g.error) g.error = refusal(i, answers[i]);
      g.results.push_back(std::move(answers[i].result));
    }
    return g;
  }

  // Finds the database a call is about: an explicit "db" first, else the one the calling process
  // selected. A null "db" counts as absent, one of another type is an error. Success also means
  // params is an object, which the handlers behind it rely on.
  boost::system::result<std::string, RpcError> target_db(const json::Value& params,
                                                         const RequestContext& ctx) {
    if (!params.is_object()) return RpcError::invalid_params("params must be an object");
    if (auto it = params.find("db"); it != params.end() && !it->is_null()) {
      if (!it->is_string()) return RpcError::invalid_params("parameter \"db\" must be a string");
      return it->get<std::string>();
    }
    if (auto key = selections_->key_of(ctx.pid))
      if (auto db = selections_->selected(*key)) return *db;
    return RpcError::invalid_params("no database selected: call db.select first or pass \"db\"");
  }

  // The params with the database named, so a node never needs the caller's selection.
  static json::Value with_db(json::Value params, const std::string& db) {
    // params was taken by value, so this sets the name in a copy and the caller's request stays as
    // it was.
    params["db"] = db;
    return params;
  }

  // Sends a database call to all primaries and answers with the first shard's result. The caches
  // are dropped even when a shard refuses, because others may have carried the call out by then.
  HandlerResult admin_to_all(const std::string& method, const json::Value& params, const std::string& db) {
    auto g = to_all(method, params);
    r_.forget(db);
    if (g.error) return *g.error;
    return std::move(g.results.front());
  }

  // Adds up each database's documents over the shards: 40 on one and 60 on another are listed as
  // 100. The map keeps the names sorted, and a database that just some shards have is listed too.
  HandlerResult db_list() {
    auto g = to_all("db.list", json::Value::object());
    if (g.error) return *g.error;
    std::map<std::string, std::uint64_t> docs;
    for (auto& r : g.results)
      for (auto& d : r["databases"])
        docs[d["name"].get<std::string>()] += d.value("num_docs", std::uint64_t{0});
    json::Value list = json::Value::array();
    for (auto& [name, n] : docs) list.push_back(json::Value{{"name", name}, {"num_docs", n}});
    return json::Value{{"databases", std::move(list)}};
  }

  // Starts from the first shard's answer and replaces the figures that differ between shards by
  // their sums. "remote" is removed because it is the address of one node's part, not of the whole
  // database.
  HandlerResult db_info(const std::string& db) {
    auto g = to_all("db.info", json::Value{{"db", db}});
    if (g.error) return *g.error;
    json::Value out = g.results.front();
    out.erase("remote");
    std::uint64_t docs = 0, bytes = 0, stat_docs = 0;
    for (auto& r : g.results) {
      docs += r.value("num_docs", std::uint64_t{0});
      bytes += r.value("disk_bytes", std::uint64_t{0});
      stat_docs += r["stats"].value("documents", std::uint64_t{0});
    }
    out["num_docs"] = docs;
    out["disk_bytes"] = bytes;
    out["stats"]["documents"] = stat_docs;
    out["cluster_shards"] = r_.shard_count();
    return out;
  }

  // The shard a document goes to: its id's owner, or (no id: the node makes one) any, in turn.
  std::size_t owner_of(const json::Value& doc) {
    // owner_shard depends on the id and the number of shards, so adding, getting and deleting the
    // same id reach the same shard. A document without a string id takes the next shard in turn.
    if (doc.is_object())
      if (auto id = doc.find("id"); id != doc.end() && id->is_string())
        return search_engine::owner_shard(id->get_ref<const std::string&>(), r_.shard_count());
    return next_.fetch_add(1, std::memory_order_relaxed) % r_.shard_count();
  }

  HandlerResult doc_add(const json::Value& params, const std::string& db) {
    auto doc = params.find("document");
    if (doc == params.end()) return RpcError::invalid_params("missing parameter \"document\"");
    const std::size_t shard = owner_of(*doc);
    auto a = r_.call_primary(shard, "doc.add", with_db(params, db));
    // Counted before the answer is looked at, so an add that failed or timed out also makes the
    // next search commit this shard.
    r_.wrote(db, shard);
    if (!a.ok()) return refusal(shard, a);
    return std::move(a.result);
  }

  // Splits the batch by owning shard, sends the parts side by side and puts the answers back in
  // the caller's order. A shard that fails does not fail the call: its documents each carry the
  // error and count as failed.
  HandlerResult doc_add_batch(const json::Value& params, const std::string& db) {
    auto docs = params.find("documents");
    if (docs == params.end()) return RpcError::invalid_params("missing parameter \"documents\"");
    if (!docs->is_array()) return RpcError::invalid_params("parameter \"documents\" must be an array");
    const std::size_t n = r_.shard_count();
    std::vector<json::Value> parts(n, json::Value::array());
    // index[s] holds the caller's positions of the documents in parts[s], in the same order. If
    // documents 0 and 2 go to shard 1, index[1] is {0, 2}.
    std::vector<std::vector<std::size_t>> index(n);
    for (std::size_t k = 0; k < docs->size(); ++k) {
      const std::size_t s = owner_of((*docs)[k]);
      parts[s].push_back((*docs)[k]);
      index[s].push_back(k);
    }
    std::vector<NodeAnswer> answers(n);
    std::vector<std::thread> threads;
    for (std::size_t s = 0; s < n; ++s) {
      if (index[s].empty()) continue;
      // Carries over the caller's other parameters; the documents are then replaced by this
      // shard's part. The thread gets its own p by move, as this one ends with the loop step.
      json::Value p = with_db(params, db);
      p["documents"] = std::move(parts[s]);
      threads.emplace_back([&, s, p = std::move(p)] { answers[s] = r_.call_primary(s, "doc.add_batch", p); });
    }
    for (auto& t : threads) t.join();
    for (std::size_t s = 0; s < n; ++s)
      if (!index[s].empty()) r_.wrote(db, s);
    std::int64_t added = 0, failed = 0;
    std::vector<json::Value> results(docs->size());
    for (std::size_t s = 0; s < n; ++s) {
      if (index[s].empty()) continue;
      if (!answers[s].ok()) {
        // The other shards' parts are stored: each document says what became of it.
        const RpcError e = refusal(s, answers[s]);
        for (const std::size_t k : index[s]) {
          results[k] = json::Value{{"index", k}, {"error", {{"code", e.code}, {"message", e.message}}}};
          ++failed;
        }
        continue;
      }
      added += answers[s].result.value("added", std::int64_t{0});
      failed += answers[s].result.value("failed", std::int64_t{0});
      for (auto& item : answers[s].result["results"]) {
        // The node numbers items within its own part: with index[s] = {0, 2}, its item 1 is the
        // caller's document 2. The item is renumbered before it is stored there.
        const std::size_t k = index[s][item["index"].get<std::size_t>()];
        item["index"] = k;
        results[k] = std::move(item);
      }
    }
    json::Value list = json::Value::array();
    for (auto& r : results) list.push_back(std::move(r));
    return json::Value{
        {"added", added}, {"failed", failed}, {"committed", true}, {"results", std::move(list)}};
  }

  HandlerResult doc_get(const json::Value& params, const std::string& db) {
    auto id = params.find("id");
    if (id == params.end() || !id->is_string())
      return RpcError::invalid_params("parameter \"id\" must be a string");
    // Asks the primary of the shard that owns the id, not a replica, which may be some revisions
    // behind.
    const std::size_t shard = search_engine::owner_shard(id->get_ref<const std::string&>(), r_.shard_count());
    auto a = r_.call_primary(shard, "doc.get", with_db(params, db));
    if (!a.ok()) return refusal(shard, a);
    return std::move(a.result);
  }

  // Takes "id", "ids" or both; values that are not strings are passed over, and it is an error if
  // nothing is left.
  HandlerResult doc_delete(const json::Value& params, const std::string& db) {
    std::vector<std::string> ids;
    if (auto one = params.find("id"); one != params.end() && one->is_string())
      ids.push_back(one->get<std::string>());
    if (auto many = params.find("ids"); many != params.end() && many->is_array())
      for (auto& v : *many)
        if (v.is_string()) ids.push_back(v.get<std::string>());
    if (ids.empty()) return RpcError::invalid_params("missing parameter \"id\" (or \"ids\")");
    const std::size_t n = r_.shard_count();
    std::vector<json::Value> part(n, json::Value::array());
    for (const auto& id : ids) part[search_engine::owner_shard(id, n)].push_back(id);
    std::set<std::string> missing;
    std::int64_t deleted = 0;
    // Shards are asked one after another and the first refusal ends the call. Deletes already made
    // on earlier shards stay, and later shards are not asked.
    for (std::size_t s = 0; s < n; ++s) {
      if (part[s].empty()) continue;
      auto a = r_.call_primary(s, "doc.delete", json::Value{{"db", db}, {"ids", part[s]}});
      r_.wrote(db, s);
      if (!a.ok()) return refusal(s, a);
      deleted += a.result.value("deleted", std::int64_t{0});
      for (auto& m : a.result["missing"]) missing.insert(m.get<std::string>());
    }
    json::Value miss = json::Value::array();
    // Walks the caller's list, not the set, so missing ids come back in the order given, and one
    // given twice is listed twice.
    for (const auto& id : ids)
      if (missing.contains(id)) miss.push_back(id);
    return json::Value{{"deleted", deleted}, {"missing", std::move(miss)}, {"committed", true}};
  }

  // Each shard is asked for a page of the full limit, because the first ids in order may all lie
  // on one shard. The pages are then merged and cut to the limit.
  HandlerResult doc_scan(const json::Value& params, const std::string& db) {
    auto g = to_all("doc.scan", with_db(params, db));
    if (g.error) return *g.error;
    const std::size_t limit = static_cast<std::size_t>(params.value("limit", std::int64_t{100}));
    // Each node's page is in id order: the first `limit` of them all, merged.
    std::vector<std::pair<std::string, json::Value>> all;
    bool more = false;
    for (auto& r : g.results) {
      // A node's "next" that is not null means it has documents beyond its page, so there is more
      // even if the merged list fits the limit.
      more = more || !r["next"].is_null();
      for (auto& d : r["docs"]) all.emplace_back(d.value("id", std::string()), std::move(d));
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Value docs = json::Value::array();
    // Only the document is moved out; the id beside it stays valid for "next". With limit 2 and
    // pages a, c and b, d, the result is a, b with next "b"; c and d are read again for the
    // following page.
    for (std::size_t k = 0; k < all.size() && k < limit; ++k) docs.push_back(std::move(all[k].second));
    const bool cut = all.size() > limit || more;
    return json::Value{
        {"docs", docs},
        {"next", cut && !docs.empty() ? json::Value(all[docs.size() - 1].first) : json::Value()}};
  }

  HandlerResult db_select(const json::Value& params, const RequestContext& ctx) {
    auto name = params.is_object() ? params.find("name") : params.end();
    if (name == params.end() || !name->is_string())
      return RpcError::invalid_params("missing parameter \"name\"");
    const std::string n = name->get<std::string>();
    // Asking the first shard for the settings checks that the database exists, so a wrong name is
    // refused here and the caller's earlier selection is kept.
    auto a = r_.call_primary(0, "db.settings", json::Value{{"name", n}});
    if (!a.ok()) return refusal(0, a);
    auto key = selections_->key_of(ctx.pid);
    if (!key)
      return RpcError::internal("cannot identify the calling process; pass \"db\" with each request instead");
    // The selection is kept here per calling process and not sent on, since the nodes get the
    // database by name in each call.
    selections_->select(*key, n);
    return json::Value{{"name", n}, {"selected", true}};
  }

  // Neither this nor selections_ is owned; both must outlive the method table whose handlers use
  // them.
  Router& r_;
  Selections* selections_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace

// Builds the table that maps method names to RouterMethods. Each handler that needs it holds m
// through a shared_ptr, so it lives as long as the table; the router is held by reference.
rpc_server::MethodTable make_router_methods(Router& router, asio::any_io_executor pool,
                                            Selections* selections, const logging::Logger* log) {
  auto m = std::make_shared<RouterMethods>(router, selections);
  (void)log;
  rpc_server::MethodTable table;
  std::vector<std::string> names;
  // Each runs on the pool: the nodes' answers are waited for there.
  using Fn = std::function<HandlerResult(const json::Value&, const RequestContext&)>;
  auto add = [&](const std::string& name, Fn fn) {
    names.push_back(name);
    table.add(name,
              [pool, fn = std::move(fn)](const json::Value& params,
                                         const RequestContext& ctx) -> asio::awaitable<HandlerResult> {
                // The references to params and ctx hold because the coroutine stays suspended
                // until fn has returned on the pool.
                co_return co_await rpc_server::offload(pool, [&] { return fn(params, ctx); });
              });
  };
  // Wraps a handler so that the database is worked out first; if that fails, the error is the
  // answer and no node is called.
  auto with_db = [m](std::function<HandlerResult(const json::Value&, const std::string&)> fn) -> Fn {
    return [m, fn = std::move(fn)](const json::Value& params, const RequestContext& ctx) -> HandlerResult {
      auto db = m->target_db(params, ctx);
      if (!db) return db.error();
      return fn(params, *db);
    };
  };
  auto named = [](const json::Value& params) -> std::string {
    return params.is_object() ? params.value("name", std::string()) : std::string();
  };
  // Speaks for the router process alone: no node is asked, so it says ok even when shards are
  // down.
  add("rpc.health", [](const json::Value&, const RequestContext&) -> HandlerResult {
    return json::Value{{"status", "ok"}};
  });
  add("server.ping", [](const json::Value&, const RequestContext&) -> HandlerResult {
    return json::Value{{"status", "pong"}, {"version", std::string(kVersion)}};
  });
  // These can change what a search depends on, so they go through admin_to_all, which drops the
  // cached index and addresses of the named database.
  for (const std::string method : {"db.create", "db.delete", "db.set_settings", "db.compact", "db.commit"})
    add(method, [m, method, named](const json::Value& params, const RequestContext&) -> HandlerResult {
      return m->admin_to_all(method, params, named(params));
    });
  add("db.settings", [m](const json::Value& params, const RequestContext&) -> HandlerResult {
    // One shard is enough, as the settings of every node's part are the same.
    auto a = m->r_.call_primary(0, "db.settings", params);
    if (!a.ok()) return refusal(0, a);
    return std::move(a.result);
  });
  // Registered so that callers learn where to go; -32601 is JSON-RPC's code for a method not
  // found.
  for (const std::string method : {"db.snapshot", "db.restore"})
    add(method, [method](const json::Value&, const RequestContext&) -> HandlerResult {
      return RpcError::make(-32601, method + " is not served by a router: call it on each node");
    });
  add("db.list", [m](const json::Value&, const RequestContext&) { return m->db_list(); });
  add("db.select",
      [m](const json::Value& params, const RequestContext& ctx) { return m->db_select(params, ctx); });
  add("db.info", with_db([m](const json::Value&, const std::string& db) { return m->db_info(db); }));
  add("doc.add", with_db([m](const json::Value& p, const std::string& db) { return m->doc_add(p, db); }));
  add("doc.add_batch",
      with_db([m](const json::Value& p, const std::string& db) { return m->doc_add_batch(p, db); }));
  add("doc.get", with_db([m](const json::Value& p, const std::string& db) { return m->doc_get(p, db); }));
  add("doc.delete",
      with_db([m](const json::Value& p, const std::string& db) { return m->doc_delete(p, db); }));
  add("doc.scan", with_db([m](const json::Value& p, const std::string& db) { return m->doc_scan(p, db); }));
  // Added by hand because add() registers handlers that return JSON values, while a search returns
  // finished text.
  names.push_back("search.query");
  table.add_text(
      "search.query",
      [m, pool, &router](const json::Value& params,
                         const RequestContext& ctx) -> asio::awaitable<rpc_server::TextHandlerResult> {
        co_return co_await rpc_server::offload(pool, [&]() -> rpc_server::TextHandlerResult {
          auto db = m->target_db(params, ctx);
          if (!db) return db.error();
          auto query = params.find("query");
          if (query == params.end()) return RpcError::invalid_params("missing parameter \"query\"");
          auto options = search_options_of(params);
          if (!options) return options.error();
          // A value that is missing or not an integer quietly takes the fallback: a limit of "5"
          // as a string searches with 10.
          auto num = [&](const char* name, std::int64_t fallback) {
            auto it = params.find(name);
            return it != params.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
          };
          return router.search(*db, *query, num("limit", 10), num("offset", 0), *options);
        });
      });
  names.push_back("rpc.discover");
  std::sort(names.begin(), names.end());
  // Takes a copy of names, so it has to be registered after the others have added theirs and the
  // list is sorted. It has nothing to wait for and does not use the pool.
  table.add("rpc.discover",
            [names](const json::Value&, const RequestContext&) -> asio::awaitable<HandlerResult> {
              json::Value list = json::Value::array();
              for (const auto& n : names) list.push_back(n);
              co_return json::Value{{"methods", std::move(list)}};
            });
  return table;
}

}  // namespace quon::server
