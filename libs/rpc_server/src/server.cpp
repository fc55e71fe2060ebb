/*
 * Serves connections on a Unix socket and refuses peers whose uid is neither the allowed one nor
 * root. Binding comes first, then the accept loop runs on a strand, counts a connection in, checks
 * its peer and starts a session coroutine on the wider executor. When that coroutine ends, its
 * completion handler takes the session out of the shared set and lowers the count. A stop sets a
 * flag, closes the acceptors and cuts idle sessions; the loop then returns once connections and
 * door loops have run down to zero.
 */
#include "quon/rpc_server/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include "door_host.hpp"
#include "listener.hpp"
#include "session.hpp"

namespace quon::rpc_server {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;
using asio::as_tuple;
using asio::use_awaitable;
using detail::SessionBase;
using UnixStream = detail::SocketStream<stream_protocol::socket>;

// Over-capacity and cross-user refusals are logged at most this often, with a count, so a flood
// of connections cannot flood the log too.
constexpr auto kRefusalLogInterval = std::chrono::seconds(10);

// Held by shared_ptr because completion handlers and the accept loop keep it alive after the
// Server is gone. Sessions also use its method table, budget and stop flag by reference or
// pointer.
struct Server::Impl final : detail::DoorHost, std::enable_shared_from_this<Server::Impl> {
  Impl(asio::any_io_executor ex, MethodTable t, ServerOptions o)
      : io(ex),
        strand(asio::make_strand(ex)),
        acceptor(strand),
        drained(strand),
        methods(std::move(t)),
        options(std::move(o)),
        budget(options.body_budget) {}

  asio::any_io_executor io;
  asio::strand<asio::any_io_executor> strand;
  stream_protocol::acceptor acceptor;
  asio::steady_timer drained;
  MethodTable methods;
  ServerOptions options;
  // Mutable because the const connection_options() hands out a non-const pointer to it;
  // connections share this one budget.
  mutable BodyBudget budget;
  uid_t own_uid = ::geteuid();
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  bool bound = false;
  std::atomic<bool> stop_flag{false};
  // Accept loop only (on the strand).
  struct RefusalLog {
    std::uint64_t count = 0;
    // The zero time point means nothing has been logged yet.
    std::chrono::steady_clock::time_point last{};
  };
  RefusalLog over_capacity;
  RefusalLog other_user;
  // Raised by admit(), before a session exists, so each path after a successful admit() must end
  // in exactly one release().
  std::atomic<std::size_t> open{0};
  // Door accept loops still running: the drain waits for them as for connections.
  std::atomic<std::size_t> doors_running{0};
  // Guards `sessions`: the set is filled and swept on the strand, but sessions end on `io`,
  // perhaps on another thread.
  std::mutex sessions_mutex;
  std::unordered_set<std::shared_ptr<SessionBase>> sessions;
  std::vector<std::unique_ptr<Door>> doors;  // accept strand

  void log(LogLevel level, std::string_view line) const override {
    if (options.log) options.log(level, line);
  }
  asio::any_io_executor executor() const override { return io; }
  const MethodTable& table() const override { return methods; }
  const std::atomic<bool>& stopping() const override { return stop_flag; }

  void remove_socket_file() {
    if (!bound) return;
    // Cleared first, so the file is removed once although both the stop and the end of the accept
    // loop come here.
    bound = false;
    detail::remove_socket_file(path, dev, ino);
  }

  void close_acceptor() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    remove_socket_file();
  }

  ConnectionOptions connection_options() const override {
    ConnectionOptions c;
    c.limits = options.limits;
    c.read_timeout = options.read_timeout;
    c.write_timeout = options.write_timeout;
    c.log = options.log;
    c.budget = &budget;
    return c;
  }

  // True when a refusal may be logged now (the first one, then at most one per interval).
  static bool due(RefusalLog& r) {
    const auto now = std::chrono::steady_clock::now();
    // With the first refusal at 0 s, it is logged as 1; 40 more within 9 s are only counted, and
    // one at 10 s logs 41.
    if (r.last != std::chrono::steady_clock::time_point{} && now - r.last < kRefusalLogInterval) return false;
    r.last = now;
    return true;
  }

  [[nodiscard]] bool busy() const { return open.load() > 0 || doors_running.load() > 0; }

  // One connection fewer; the last one after a stop ends the drain.
  void release() {
    // Lowered before the flag is read, while a stop sets the flag before it checks the count:
    // whichever comes second sees the other, so the drain's wake-up is not lost. The timer is
    // touched only on the strand, hence the post.
    open.fetch_sub(1);
    if (stop_flag)
      asio::post(strand, [self = shared_from_this()] {
        if (!self->busy()) self->drained.cancel();
      });
  }

  bool admit() override {
    if (stop_flag) return false;
    // The check and the increment are separate steps, so callers must stay on the strand; a
    // release() in between can only lower the count.
    if (open.load() >= options.max_connections) {
      ++over_capacity.count;
      if (due(over_capacity)) {
        log(LogLevel::warn, "too many open connections (" + std::to_string(options.max_connections) +
                                "): closed " + std::to_string(over_capacity.count) + " new one(s)");
        over_capacity.count = 0;
      }
      return false;
    }
    open.fetch_add(1);
    return true;
  }

  void spawn(std::shared_ptr<SessionBase> s, asio::awaitable<void> task) override {
    {
      std::lock_guard lock(sessions_mutex);
      // Inserted before the task starts, so the completion handler finds it to erase and a stop
      // can reach it.
      sessions.insert(s);
    }
    asio::co_spawn(io, std::move(task), [self = shared_from_this(), s](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& failure) {
          self->log(LogLevel::error, std::string("connection task failed: ") + failure.what());
        } catch (...) {
          self->log(LogLevel::error, "connection task failed");
        }
        s->close();
      }
      {
        std::lock_guard lock(self->sessions_mutex);
        self->sessions.erase(s);
      }
      // Comes after the erase, so the set no longer holds this session when the drain ends.
      self->release();
    });
  }

  void start_session(stream_protocol::socket sock) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel recorded these credentials when the peer connected; the peer does not send them
    // itself.
    if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      log(LogLevel::warn, "refused a connection: cannot read its credentials: " + env::os_error(errno));
      release();
      return;
    }
    // With own uid 1000 and no option set, uids 1000 and 0 pass. Setting the option to 1001
    // replaces 1000, which is then refused.
    const uid_t allowed = options.allowed_uid.value_or(own_uid);
    if (cred.uid != allowed && cred.uid != 0) {
      ++other_user.count;
      if (due(other_user)) {
        log(LogLevel::warn, "refused " + std::to_string(other_user.count) +
                                " connection(s) of other users, the last from pid " +
                                std::to_string(cred.pid) + " uid " + std::to_string(cred.uid) +
                                ": only uid " + std::to_string(allowed) + " and root are served");
        other_user.count = 0;
      }
      release();
      return;
    }
    boost::system::error_code nb;
    sock.non_blocking(true, nb);
    if (nb) {
      log(LogLevel::warn, "refused a connection: " + nb.message());
      release();
      return;
    }
    RequestContext ctx;
    ctx.pid = cred.pid;
    ctx.uid = cred.uid;
    ctx.gid = cred.gid;
    detail::spawn_session(*this, UnixStream(std::move(sock)), ctx);
  }

  void start_doors() {
    for (auto& d : doors) {
      // Counted before the coroutine starts, so the drain cannot miss a door that has yet to run.
      doors_running.fetch_add(1);
      asio::co_spawn(
          strand, d->accept(*this), [self = shared_from_this(), where = d->where()](std::exception_ptr e) {
            if (e) self->log(LogLevel::error, "the accept loop of " + where + " failed: " + env::describe(e));
            self->doors_running.fetch_sub(1);
            if (self->stop_flag && !self->busy()) self->drained.cancel();
          });
    }
  }

  asio::awaitable<void> accept_loop() {
    asio::steady_timer backoff(strand);
    start_doors();
    while (!stop_flag) {
      // Bound to `io` rather than the strand, so session traffic does not queue behind the accept
      // loop.
      stream_protocol::socket sock(io);
      auto [ec] = co_await acceptor.async_accept(sock, as_tuple(use_awaitable));
      if (stop_flag) break;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        log(LogLevel::error, "accept failed: " + ec.message());
        // Out of descriptors: give open connections time to close instead of spinning.
        backoff.expires_after(std::chrono::milliseconds(50));
        (void)co_await backoff.async_wait(as_tuple(use_awaitable));
        continue;
      }
      // A refused socket closes as `sock` goes out of scope.
      if (!admit()) continue;
      start_session(std::move(sock));
    }
    close_acceptor();
    // The timer never expires by itself; only a cancel wakes it, and the count is then checked
    // again. Cancels run on the strand too, so none can slip in between the check and the wait.
    while (busy()) {
      drained.expires_at(asio::steady_timer::time_point::max());
      (void)co_await drained.async_wait(as_tuple(use_awaitable));
    }
  }

  void request_stop() {
    // Repeated stops do nothing, and the rest is posted, so this may be called from any thread.
    if (stop_flag.exchange(true)) return;
    asio::post(strand, [self = shared_from_this()] {
      self->close_acceptor();
      for (auto& d : self->doors) d->close();
      std::lock_guard lock(self->sessions_mutex);
      // Runs with the mutex held, so it must not run a session's completion handler inline, which
      // takes the same mutex.
      for (const auto& s : self->sessions) s->cut_if_idle();
      // With nothing open, no release() will follow to wake the drain.
      if (!self->busy()) self->drained.cancel();
    });
  }
};

Server::Server(asio::any_io_executor ex, MethodTable table, ServerOptions options)
    : impl_(std::make_shared<Impl>(ex, std::move(table), std::move(options))) {}

Server::~Server() {
  // Acts directly instead of posting, since the executor may no longer run handlers. Sessions are
  // not cut here.
  impl_->stop_flag = true;
  // The acceptor lives on the strand; without running threads this is the last user.
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->remove_socket_file();
}

Result<void> Server::listen(const std::string& path) {
  auto bound = detail::bind_socket(path, impl_->options.log);
  if (!bound) return bound.error();
  boost::system::error_code ec;
  // The acceptor owns the descriptor only if this succeeds; on failure it is closed here and the
  // file removed by its identity, as `bound` is not yet set.
  impl_->acceptor.assign(stream_protocol(), bound->fd, ec);
  if (ec) {
    ::close(bound->fd);
    detail::remove_socket_file(path, bound->dev, bound->ino);
    return ServerError::with("cannot listen on " + path + ": " + ec.message());
  }
  impl_->path = path;
  impl_->dev = bound->dev;
  impl_->ino = bound->ino;
  impl_->bound = true;
  return {};
}

asio::awaitable<void> Server::run() {
  // The accept loop runs on the acceptor's strand; the caller may be on any executor.
  std::shared_ptr<Impl> impl = impl_;
  auto strand = impl->strand;
  auto loop = [impl]() -> asio::awaitable<void> { co_await impl->accept_loop(); };
  co_await asio::co_spawn(strand, std::move(loop), use_awaitable);
}

void Server::add_door(std::unique_ptr<Door> door) {
  // Takes no lock, and doors are started once, as the accept loop begins, so add them before
  // run().
  impl_->doors.push_back(std::move(door));
}

void Server::stop() {
  impl_->request_stop();
}

std::size_t Server::open_connections() const {
  return impl_->open.load();
}

std::uint64_t Server::buffered_body_bytes() const {
  return impl_->budget.in_use();
}

}  // namespace quon::rpc_server
