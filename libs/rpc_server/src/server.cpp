// GCC reports Asio's scheduler internals as potential null dereferences once they are inlined
// here (a false positive: the thread-info pointer is set on every scheduler thread).
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "quon/rpc_server/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace quon::rpc_server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using stream_protocol = asio::local::stream_protocol;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

std::string sys_error(int err) {
  return std::string(std::strerror(err));
}

// A file descriptor closed on every path out of `listen`.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Creates each missing directory of `dir` with mode 0700; existing ones are left as they are.
Result<void> make_parents(const std::string& dir) {
  if (dir.empty()) return {};
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string prefix = dir.substr(0, pos);
    if (prefix.empty()) continue;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ServerError::with(prefix + " exists and is not a directory");
      continue;
    }
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return ServerError::with("cannot create directory " + prefix + ": " + sys_error(errno));
    }
  }
  return {};
}

sockaddr_un make_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// What answers at an existing socket file.
enum class Probe { live, stale };

Result<Probe> probe(const std::string& path) {
  Fd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (fd.get() < 0) return ServerError::with("cannot create a socket: " + sys_error(errno));
  // A live server with a full backlog would block the probe; treat a slow answer as live.
  timeval tv{2, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const sockaddr_un addr = make_address(path);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return Probe::live;
  const int err = errno;
  if (err == ECONNREFUSED || err == ENOENT) return Probe::stale;
  if (err == EAGAIN || err == ETIMEDOUT || err == EINPROGRESS) return Probe::live;
  return ServerError::with("cannot check the existing socket " + path + ": " + sys_error(err));
}

struct Session {
  explicit Session(stream_protocol::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}

  stream_protocol::socket sock;
  asio::steady_timer timer;
  RequestContext ctx;
  // A reply may be written from a pool thread (see offload_reply) while the I/O thread runs
  // the time-out and stop handlers, hence atomics.
  std::atomic<bool> busy{false};
  // Waiting for a request of which nothing has arrived yet: the only state a stop may cut.
  std::atomic<bool> idle{true};
  std::atomic<bool> timed_out{false};
  std::atomic<std::uint64_t> deadline_gen{0};
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::any_io_executor ex, MethodTable t, ServerOptions o)
      : executor(ex),
        strand(asio::make_strand(ex)),
        acceptor(strand),
        drained(strand),
        table(std::move(t)),
        options(std::move(o)) {}

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  stream_protocol::acceptor acceptor;
  asio::steady_timer drained;
  MethodTable table;
  ServerOptions options;
  uid_t own_uid = ::geteuid();
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  bool bound = false;
  std::atomic<bool> stopping{false};
  // Accept loop only (on the strand).
  std::uint64_t refused = 0;
  std::chrono::steady_clock::time_point last_refusal_log{};
  std::atomic<std::size_t> open{0};
  std::mutex sessions_mutex;
  std::unordered_set<std::shared_ptr<Session>> sessions;

  void log(LogLevel level, std::string_view line) const {
    if (options.log) options.log(level, line);
  }

  // Removes the socket file only while it is still the one this server bound.
  void remove_socket_file() {
    if (!bound) return;
    bound = false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev && st.st_ino == ino) {
      ::unlink(path.c_str());
    }
  }

  void close_acceptor() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    remove_socket_file();
  }

  // Closes the socket when the deadline passes; a later arm or disarm makes a pending expiry void.
  static void arm(const std::shared_ptr<Session>& s, std::chrono::milliseconds timeout) {
    const std::uint64_t gen = ++s->deadline_gen;
    s->timer.expires_after(timeout);
    s->timer.async_wait([s, gen](boost::system::error_code ec) {
      if (ec || gen != s->deadline_gen) return;
      s->timed_out = true;
      boost::system::error_code ignored;
      s->sock.cancel(ignored);
    });
  }
  static void disarm(const std::shared_ptr<Session>& s) {
    ++s->deadline_gen;
    s->timer.cancel();
  }

  // The socket is non-blocking: each step is tried at once and only waits (with the time-out
  // armed) when the peer has not sent, or cannot take, more. Replies usually fit the socket
  // buffer and requests have usually arrived whole, so most requests never wait or arm a timer.
  asio::awaitable<bool> write(const std::shared_ptr<Session>& s, Response& res) {
    http::response_serializer<http::string_body> sr{res};
    boost::system::error_code ec;
    bool armed = false;
    for (;;) {
      http::write(s->sock, sr, ec);
      if (ec != asio::error::would_block) break;
      // Waiting and its time-out belong to the I/O executor, wherever the reply was made.
      co_await asio::dispatch(s->sock.get_executor(), use_awaitable);
      if (!armed) {
        arm(s, options.write_timeout);
        armed = true;
      }
      auto [wec] = co_await s->sock.async_wait(stream_protocol::socket::wait_write, as_tuple(use_awaitable));
      if (wec) {
        ec = wec;
        break;
      }
    }
    if (armed) disarm(s);
    co_return !ec;
  }

  // Runs the parse step `step` until it stops asking for more input, waiting for the socket to
  // become readable in between. The read time-out is armed by the caller's first wait.
  template <class Step>
  asio::awaitable<boost::system::error_code> read_until(const std::shared_ptr<Session>& s, bool& armed,
                                                        Step step) {
    boost::system::error_code ec;
    for (;;) {
      step(ec);
      if (ec != asio::error::would_block) co_return ec;
      if (!armed) {
        arm(s, options.read_timeout);
        armed = true;
      }
      // The deadline may have passed while no wait was pending (its cancel then found nothing).
      if (s->timed_out) co_return asio::error::operation_aborted;
      auto [wec] = co_await s->sock.async_wait(stream_protocol::socket::wait_read, as_tuple(use_awaitable));
      if (wec) co_return wec;
    }
  }

  // Reads and drops what the peer still sends after an error reply, so it can read that reply
  // instead of failing its write on a closed socket.
  asio::awaitable<void> drain(const std::shared_ptr<Session>& s) {
    boost::system::error_code ignored;
    s->sock.shutdown(stream_protocol::socket::shutdown_send, ignored);
    arm(s, std::min(options.read_timeout, std::chrono::milliseconds(5000)));
    std::array<char, 64 * 1024> scratch{};
    std::uint64_t total = 0;
    while (total < 2 * options.limits.body_limit + 1024 * 1024) {
      auto [ec, n] = co_await s->sock.async_read_some(asio::buffer(scratch), as_tuple(use_awaitable));
      if (ec) break;
      total += n;
    }
    disarm(s);
  }

  asio::awaitable<void> serve(const std::shared_ptr<Session>& s) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      // After a stop only a request already sent is read: the stop did not cut this connection
      // while it was busy, or before it started.
      if (stopping && buffer.size() == 0) {
        boost::system::error_code aec;
        if (s->sock.available(aec) == 0 || aec) break;
      }
      RequestParser parser;
      apply_limits(parser, options.limits);
      s->timed_out = false;
      bool armed = false;
      auto read_header = [&](boost::system::error_code& e) {
        http::read_header(s->sock, buffer, parser, e);
        s->idle = buffer.size() == 0 && !parser.got_some();
      };
      auto ec = co_await read_until(s, armed, read_header);
      s->idle = false;
      if (!ec && boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(s->sock, asio::buffer(cont), as_tuple(use_awaitable));
        (void)wn;
        ec = wec;
      }
      if (!ec && !parser.is_done()) {
        auto read_body = [&](boost::system::error_code& e) { http::read(s->sock, buffer, parser, e); };
        ec = co_await read_until(s, armed, read_body);
      }
      if (armed) disarm(s);
      if (ec) {
        if (ec == http::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
          break;
        }
        if (ec == asio::error::operation_aborted) {
          if (s->timed_out && parser.got_some()) {
            log(LogLevel::warn, "pid " + std::to_string(s->ctx.pid) + ": request not received within " +
                                    std::to_string(options.read_timeout.count()) + " ms, closing");
            Response res{http::status::request_timeout, 11};
            res.set(http::field::content_type, "text/plain; charset=utf-8");
            res.body() = "request timed out\n";
            res.keep_alive(false);
            res.prepare_payload();
            (void)co_await write(s, res);
          }
          break;
        }
        log(LogLevel::debug, "pid " + std::to_string(s->ctx.pid) + ": unreadable request: " + ec.message());
        Response res = read_error_response(ec);
        if (co_await write(s, res)) {
          s->idle = true;  // what follows is only dropped
          co_await drain(s);
        }
        break;
      }
      // Busy until the reply is written: a stop must not cut off an answer already computed.
      s->busy = true;
      Response res = co_await handle_request(table, parser.get(), s->ctx);
      if (stopping) res.keep_alive(false);
      const bool written = co_await write(s, res);
      // Back on the I/O executor if the reply was made and written on a pool thread.
      co_await asio::dispatch(s->sock.get_executor(), use_awaitable);
      s->busy = false;
      if (!written || !res.keep_alive()) break;
    }
    boost::system::error_code ignored;
    s->sock.shutdown(stream_protocol::socket::shutdown_both, ignored);
    s->sock.close(ignored);
  }

  void finish(const std::shared_ptr<Session>& s) {
    {
      std::lock_guard lock(sessions_mutex);
      sessions.erase(s);
    }
    if (open.fetch_sub(1) == 1 && stopping) {
      asio::post(strand, [self = shared_from_this()] { self->drained.cancel(); });
    }
  }

  void start_session(stream_protocol::socket sock) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      log(LogLevel::warn, "refused a connection: cannot read its credentials: " + sys_error(errno));
      return;
    }
    const uid_t allowed = options.allowed_uid.value_or(own_uid);
    if (cred.uid != allowed && cred.uid != 0) {
      log(LogLevel::warn, "refused a connection from pid " + std::to_string(cred.pid) + " uid " +
                              std::to_string(cred.uid) + ": only uid " + std::to_string(allowed) +
                              " and root are served");
      return;
    }
    boost::system::error_code nb;
    sock.non_blocking(true, nb);
    if (nb) {
      log(LogLevel::warn, "refused a connection: " + nb.message());
      return;
    }
    auto s = std::make_shared<Session>(std::move(sock));
    s->ctx = RequestContext{cred.pid, cred.uid, cred.gid};
    {
      std::lock_guard lock(sessions_mutex);
      sessions.insert(s);
    }
    open.fetch_add(1);
    auto ex = s->sock.get_executor();
    asio::co_spawn(
        ex, [self = shared_from_this(), s]() -> asio::awaitable<void> { co_await self->serve(s); },
        [self = shared_from_this(), s](std::exception_ptr e) {
          if (e) {
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& failure) {
              self->log(LogLevel::error, std::string("connection task failed: ") + failure.what());
            } catch (...) {
              self->log(LogLevel::error, "connection task failed");
            }
            boost::system::error_code ignored;
            s->sock.close(ignored);
          }
          self->finish(s);
        });
  }

  asio::awaitable<void> accept_loop() {
    asio::steady_timer backoff(strand);
    while (!stopping) {
      stream_protocol::socket sock(executor);
      auto [ec] = co_await acceptor.async_accept(sock, as_tuple(use_awaitable));
      if (stopping) break;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        log(LogLevel::error, "accept failed: " + ec.message());
        // Out of descriptors: give open connections time to close instead of spinning.
        backoff.expires_after(std::chrono::milliseconds(50));
        (void)co_await backoff.async_wait(as_tuple(use_awaitable));
        continue;
      }
      if (open.load() >= options.max_connections) {
        // Logged at most every 10 s, so a flood of connections cannot flood the log too.
        ++refused;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_refusal_log >= std::chrono::seconds(10)) {
          log(LogLevel::warn, "too many open connections (" + std::to_string(options.max_connections) +
                                  "): closed " + std::to_string(refused) + " new one(s)");
          last_refusal_log = now;
          refused = 0;
        }
        continue;
      }
      start_session(std::move(sock));
    }
    close_acceptor();
    while (open.load() > 0) {
      drained.expires_at(asio::steady_timer::time_point::max());
      (void)co_await drained.async_wait(as_tuple(use_awaitable));
    }
  }

  void request_stop() {
    if (stopping.exchange(true)) return;
    asio::post(strand, [self = shared_from_this()] {
      self->close_acceptor();
      std::lock_guard lock(self->sessions_mutex);
      for (const auto& s : self->sessions) {
        asio::post(s->sock.get_executor(), [s] {
          // A request already sent, wholly or in part, is in flight too: only a connection with
          // nothing of a request received or pending is cut (a partial one keeps its read time-out).
          boost::system::error_code ec;
          const std::size_t pending = s->sock.available(ec);
          if (!s->busy && s->idle && (ec || pending == 0)) s->sock.cancel(ec);
        });
      }
      if (self->open.load() == 0) self->drained.cancel();
    });
  }
};

bool another_server_listening(const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  auto p = probe(path);
  return p && *p == Probe::live;
}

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
  sockaddr_un probe_addr{};
  if (path.empty()) return ServerError::with("the socket path is empty");
  if (path.size() >= sizeof probe_addr.sun_path) {
    return ServerError::with("socket path too long (" + std::to_string(path.size()) + " bytes, at most " +
                             std::to_string(sizeof probe_addr.sun_path - 1) + "): " + path);
  }
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = make_parents(path.substr(0, slash)); !r) return r;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return ServerError::with(path + " exists and is not a socket; not touching it");
    auto p = probe(path);
    if (!p) return p.error();
    if (*p == Probe::live) return ServerError::with("another server is already listening on " + path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return ServerError::with("cannot remove the stale socket " + path + ": " + sys_error(errno));
    }
    impl_->log(LogLevel::info, "replaced the stale socket " + path);
  } else if (errno != ENOENT) {
    return ServerError::with("cannot inspect " + path + ": " + sys_error(errno));
  }

  Fd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (fd.get() < 0) return ServerError::with("cannot create a socket: " + sys_error(errno));
  // The mode of the socket inode becomes the mode of the file bind creates: no window with 0777.
  (void)::fchmod(fd.get(), 0600);
  const sockaddr_un addr = make_address(path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return ServerError::with("cannot bind " + path + ": " + sys_error(errno));
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return ServerError::with("cannot set the mode of " + path + ": " + sys_error(err));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return ServerError::with("cannot listen on " + path + ": " + sys_error(err));
  }
  boost::system::error_code ec;
  impl_->acceptor.assign(stream_protocol(), fd.get(), ec);
  if (ec) {
    ::unlink(path.c_str());
    return ServerError::with("cannot listen on " + path + ": " + ec.message());
  }
  fd.release();
  impl_->path = path;
  impl_->dev = st.st_dev;
  impl_->ino = st.st_ino;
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

void Server::stop() {
  impl_->request_stop();
}

std::size_t Server::open_connections() const {
  return impl_->open.load();
}

}  // namespace quon::rpc_server
