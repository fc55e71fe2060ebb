/*
 * Accepts connections on a Unix domain socket, checks the user behind each one and starts a
 * session coroutine for it. listen() has to come before run(), which accepts until stopped and
 * then waits for the open sessions to end. While it runs, the acceptor, refusal counters and
 * `drained` timer belong to one strand; sessions on other threads meet it only through the
 * mutex-guarded set, atomics and posted handlers. A stop closes the acceptor, removes the socket
 * file and cuts idle sessions, while busy ones finish their request.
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

#include "listener.hpp"
#include "session.hpp"

namespace quon::rpc_server {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;
using asio::as_tuple;
using asio::use_awaitable;
using detail::Session;

// Over-capacity and cross-user refusals are logged at most this often, with a count, so a flood
// of connections cannot flood the log too.
constexpr auto kRefusalLogInterval = std::chrono::seconds(10);

// Held by shared_ptr because posted handlers and session completions keep a copy and can outlive
// the Server. That copy also keeps `table`, `stopping` and `budget` valid, which sessions use by
// reference or pointer.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::any_io_executor ex, MethodTable t, ServerOptions o)
      : executor(ex),
        strand(asio::make_strand(ex)),
        acceptor(strand),
        drained(strand),
        table(std::move(t)),
        options(std::move(o)),
        budget(options.body_budget) {}

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  stream_protocol::acceptor acceptor;
  // Serves as a condition variable for the strand: it is set never to expire, and cancelling it
  // wakes the accept loop to look at `open` again.
  asio::steady_timer drained;
  MethodTable table;
  ServerOptions options;
  BodyBudget budget;
  uid_t own_uid = ::geteuid();
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  // True while there is a socket file to remove. It is cleared before the removal, so the stop,
  // the end of the accept loop and the destructor can each ask for it.
  bool bound = false;
  std::atomic<bool> stopping{false};
  // Accept loop only (on the strand).
  struct RefusalLog {
    std::uint64_t count = 0;
    std::chrono::steady_clock::time_point last{};
  };
  RefusalLog over_capacity;
  RefusalLog other_user;
  std::atomic<std::size_t> open{0};
  std::mutex sessions_mutex;
  std::unordered_set<std::shared_ptr<Session>> sessions;

  void log(LogLevel level, std::string_view line) const {
    if (options.log) options.log(level, line);
  }

  void remove_socket_file() {
    if (!bound) return;
    bound = false;
    detail::remove_socket_file(path, dev, ino);
  }

  void close_acceptor() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    remove_socket_file();
  }

  ConnectionOptions connection_options() {
    ConnectionOptions c;
    c.limits = options.limits;
    c.read_timeout = options.read_timeout;
    c.write_timeout = options.write_timeout;
    c.log = options.log;
    // All connections share this one budget, so it limits their bodies together and not one by
    // one.
    c.budget = &budget;
    return c;
  }

  // True when a refusal may be logged now (the first one, then at most one per interval).
  static bool due(RefusalLog& r) {
    const auto now = std::chrono::steady_clock::now();
    // A zero `last` means nothing was logged yet. Refusals at 0 s, 3 s and 12 s log the first with
    // count 1, stay silent for the second, and log count 2 at the third.
    if (r.last != std::chrono::steady_clock::time_point{} && now - r.last < kRefusalLogInterval) return false;
    r.last = now;
    return true;
  }

  void finish(const std::shared_ptr<Session>& s) {
    {
      std::lock_guard lock(sessions_mutex);
      sessions.erase(s);
    }
    // fetch_sub returns the value before the subtraction, so 1 means the last session has gone.
    // The cancel is posted because this may run on another thread and the timer belongs to the
    // strand.
    if (open.fetch_sub(1) == 1 && stopping) {
      asio::post(strand, [self = shared_from_this()] { self->drained.cancel(); });
    }
  }

  void start_session(stream_protocol::socket sock) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, so the peer cannot state them itself.
    if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      log(LogLevel::warn, "refused a connection: cannot read its credentials: " + env::os_error(errno));
      return;
    }
    // Without a configured uid, only the server's own effective user is admitted besides root.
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
      return;
    }
    boost::system::error_code nb;
    // serve() tries each read and write directly and relies on would_block; on a blocking socket
    // one quiet peer would hold up the I/O thread.
    sock.non_blocking(true, nb);
    if (nb) {
      log(LogLevel::warn, "refused a connection: " + nb.message());
      return;
    }
    const RequestContext ctx{cred.pid, cred.uid, cred.gid};
    auto s = std::make_shared<Session>(std::move(sock), connection_options(), ctx);
    {
      // The session is entered and counted before it is spawned, because it may finish on another
      // thread at once. Counting later could take `open` below zero, and a late entry would stay
      // in the set.
      std::lock_guard lock(sessions_mutex);
      sessions.insert(s);
    }
    open.fetch_add(1);
    auto ex = s->sock.get_executor();
    asio::co_spawn(ex, detail::serve(s, table, stopping),
                   [self = shared_from_this(), s](std::exception_ptr e) {
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& failure) {
                         self->log(LogLevel::error, std::string("connection task failed: ") + failure.what());
                       } catch (...) {
                         self->log(LogLevel::error, "connection task failed");
                       }
                       // An exception leaves serve() before its own close step, so the socket is
                       // closed here.
                       boost::system::error_code ignored;
                       s->sock.close(ignored);
                     }
                     self->finish(s);
                   });
  }

  asio::awaitable<void> accept_loop() {
    asio::steady_timer backoff(strand);
    while (!stopping) {
      // The socket gets the server's executor and not the strand, so session I/O does not queue
      // behind the accept loop.
      stream_protocol::socket sock(executor);
      auto [ec] = co_await acceptor.async_accept(sock, as_tuple(use_awaitable));
      // The stop may have come during the wait; a connection accepted meanwhile is closed as
      // `sock` goes out of scope.
      if (stopping) break;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        log(LogLevel::error, "accept failed: " + ec.message());
        // Out of descriptors: give open connections time to close instead of spinning.
        backoff.expires_after(std::chrono::milliseconds(50));
        (void)co_await backoff.async_wait(as_tuple(use_awaitable));
        continue;
      }
      // At the limit a new connection is still accepted and then closed by the destructor of
      // `sock`, so the peer learns at once instead of waiting in the backlog.
      if (open.load() >= options.max_connections) {
        ++over_capacity.count;
        if (due(over_capacity)) {
          log(LogLevel::warn, "too many open connections (" + std::to_string(options.max_connections) +
                                  "): closed " + std::to_string(over_capacity.count) + " new one(s)");
          over_capacity.count = 0;
        }
        continue;
      }
      start_session(std::move(sock));
    }
    close_acceptor();
    // The count is checked and the wait begun without leaving the strand, so a cancel posted by
    // finish() cannot slip in between and be lost.
    while (open.load() > 0) {
      drained.expires_at(asio::steady_timer::time_point::max());
      (void)co_await drained.async_wait(as_tuple(use_awaitable));
    }
  }

  void request_stop() {
    // exchange lets only the first caller go on; later stops do nothing.
    if (stopping.exchange(true)) return;
    asio::post(strand, [self = shared_from_this()] {
      self->close_acceptor();
      std::lock_guard lock(self->sessions_mutex);
      for (const auto& s : self->sessions) {
        // Each cut runs on its session's own executor, as cut_if_idle() requires, and the captured
        // pointer keeps the session alive until then.
        asio::post(s->sock.get_executor(), [s] { detail::cut_if_idle(*s); });
      }
      if (self->open.load() == 0) self->drained.cancel();
    });
  }
};

Server::Server(asio::any_io_executor ex, MethodTable table, ServerOptions options)
    : impl_(std::make_shared<Impl>(ex, std::move(table), std::move(options))) {}

Server::~Server() {
  impl_->stopping = true;
  // The acceptor lives on the strand; without running threads this is the last user.
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->remove_socket_file();
}

Result<void> Server::listen(const std::string& path) {
  auto bound = detail::bind_socket(path, impl_->options.log);
  // On success this function owns the descriptor until assign() hands it to the acceptor; if that
  // fails, both the descriptor and the file have to be given up here.
  if (!bound) return bound.error();
  boost::system::error_code ec;
  impl_->acceptor.assign(stream_protocol(), bound->fd, ec);
  if (ec) {
    ::close(bound->fd);
    detail::remove_socket_file(path, bound->dev, bound->ino);
    return ServerError::with("cannot listen on " + path + ": " + ec.message());
  }
  impl_->path = path;
  // Device and inode identify the file, so a later removal spares another socket that has since
  // taken the same path.
  impl_->dev = bound->dev;
  impl_->ino = bound->ino;
  impl_->bound = true;
  return {};
}

asio::awaitable<void> Server::run() {
  // The accept loop runs on the acceptor's strand; the caller may be on any executor.
  std::shared_ptr<Impl> impl = impl_;
  // The local `impl` keeps the state alive if the Server is destroyed while this coroutine is
  // suspended.
  auto strand = impl->strand;
  auto loop = [impl]() -> asio::awaitable<void> { co_await impl->accept_loop(); };
  co_await asio::co_spawn(strand, std::move(loop), use_awaitable);
}

// Returns at once: closing the acceptor and cutting sessions happen later on their executors, and
// the end of run() shows that all is done.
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
