/*
 * Listens on one TCP address, with or without TLS, and starts a session on the host for each
 * connection it admits. `open` does the fallible setup in order: keys, address text, TLS files,
 * name resolution, then the socket, so a door that is returned is already listening. `accept` then
 * runs as a coroutine until the host stops or the acceptor is closed. Sessions start with no scope
 * and a pointer to the door's keys.
 */
#include "quon/rpc_server/tcp_door.hpp"

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdio>

#include "door_host.hpp"
#include "tls_stream.hpp"

namespace quon::rpc_server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// Limits a persistently failing accept to about 20 attempts, and log lines, a second.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);

// A TLS private key others may read is no secret; one they may write, not ours.
env::Result<void> check_key_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return env::Error::with("cannot read the TLS key " + path + ": " + env::os_error(errno));
  }
  // The mask is 027, so a key its group may read passes: 0640 & 027 is 0. Mode 0644 leaves 04 and
  // 0660 leaves 020, and both are refused.
  if ((st.st_mode & (S_IRWXO | S_IWGRP)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return env::Error::with("the TLS key " + path + " may be read by others or written by its group (mode " +
                            mode + "); make it private: chmod 600 " + path);
  }
  return {};
}

env::Result<std::unique_ptr<asio::ssl::context>> make_tls(const TlsFiles& files) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                   ec);
  // `ec` is tested first, so the version call is skipped when the options already failed; the
  // message then picks whichever of the two went wrong.
  if (ec || SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    return env::Error::with("cannot set up TLS: " + (ec ? ec.message() : std::string("no TLS 1.2")));
  }
  if (auto r = check_key_file(files.key); !r) return r.error();
  ctx->use_certificate_chain_file(files.cert, ec);
  if (ec) return env::Error::with("cannot load the TLS certificate " + files.cert + ": " + ec.message());
  ctx->use_private_key_file(files.key, asio::ssl::context::pem, ec);
  if (ec) return env::Error::with("cannot load the TLS key " + files.key + ": " + ec.message());
  // Catches a mismatched pair at startup instead of in a client's handshake.
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return env::Error::with("the TLS key " + files.key + " does not match the certificate " + files.cert);
  }
  return ctx;
}

}  // namespace

// Splits "HOST:PORT" or "[IPv6]:PORT" without resolving anything. "[::1]:8080" gives "::1" and
// 8080; the brackets are dropped here and put back by `where`.
env::Result<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return env::Error::with("expected [IPv6]:PORT, got \"" + std::string(text) + "\"");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    // More than one colon outside brackets is ambiguous: in "::1:80" the first colon is at 0 and
    // the last at 3, so it is refused.
    if (colon == std::string_view::npos || text.find(':') != colon) {
      return env::Error::with("expected HOST:PORT (an IPv6 address in brackets), got \"" + std::string(text) +
                              "\"");
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty())
    return env::Error::with("no host in \"" + std::string(text) + "\" (0.0.0.0 means every one)");
  unsigned value = 0;
  const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  // `from_chars` stops at the first non-digit, so "80x" is caught by the end check, an overflowing
  // number by `err`, and 70000 by the range test. Port 0 is accepted.
  if (port.empty() || err != std::errc{} || end != port.data() + port.size() || value > 65535) {
    return env::Error::with("the port of \"" + std::string(text) + "\" is not a number from 0 to 65535");
  }
  return std::pair{std::string(host), static_cast<std::uint16_t>(value)};
}

// State shared by the accept loop and `where`. `bound` is a copy of the listening address, so it
// stays readable after the acceptor closes; a null `tls` means plain TCP.
struct TcpDoor::Impl {
  explicit Impl(asio::any_io_executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
  tcp::endpoint bound;
  std::shared_ptr<const KeyCheck> keys;
  std::unique_ptr<asio::ssl::context> tls;
};

TcpDoor::TcpDoor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the `unique_ptr` needs the complete `Impl`.
TcpDoor::~TcpDoor() = default;

env::Result<std::unique_ptr<TcpDoor>> TcpDoor::open(asio::any_io_executor ex, TcpDoorOptions options) {
  // Checked before anything else, so no socket is ever opened for a door without keys.
  if (!options.keys)
    return env::Error::with("a TCP door needs keys: refusing to listen on " + options.listen);
  auto hp = split_host_port(options.listen);
  if (!hp) return hp.error();
  auto impl = std::make_unique<Impl>(ex);
  impl->keys = std::move(options.keys);
  if (options.tls) {
    auto tls = make_tls(*options.tls);
    if (!tls) return tls.error();
    impl->tls = std::move(*tls);
  }
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  const auto found = resolver.resolve(hp->first, std::to_string(hp->second),
                                      tcp::resolver::passive | tcp::resolver::address_configured, ec);
  if (ec || found.empty()) {
    return env::Error::with("cannot resolve " + hp->first + ": " + (ec ? ec.message() : "no address"));
  }
  // One door binds one address: when a name resolves to several, the first is taken.
  const tcp::endpoint ep = found.begin()->endpoint();
  const std::string shown = options.listen;
  // Captures `ec` by reference, so the message carries the error of the step that just failed.
  auto fail = [&](const std::string& step) {
    return env::Error::with("cannot " + step + " " + shown + ": " + ec.message());
  };
  impl->acceptor.open(ep.protocol(), ec);
  if (ec) return fail("open a socket for");
  // Has to precede `bind`; on POSIX systems it lets a restarted server take the port again while
  // old connections linger in TIME_WAIT.
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("set up");
  // "[::]:PORT" is IPv6 alone; another --listen takes IPv4.
  if (ep.address().is_v6()) impl->acceptor.set_option(asio::ip::v6_only(true), ec);
  impl->acceptor.bind(ep, ec);
  if (ec) return fail("listen on");
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen on");
  // Read back from the socket because listening on port 0 lets the system choose the port, and
  // this is where the real number becomes known.
  impl->bound = impl->acceptor.local_endpoint(ec);
  if (ec) return fail("read the address of");
  return std::unique_ptr<TcpDoor>(new TcpDoor(std::move(impl)));
}

asio::awaitable<void> TcpDoor::accept(detail::DoorHost& host) {
  Impl& d = *impl_;
  asio::steady_timer backoff(co_await asio::this_coro::executor);
  while (!host.stopping()) {
    tcp::socket sock(host.executor());
    auto [ec] = co_await d.acceptor.async_accept(sock, as_tuple(use_awaitable));
    // The host may have begun stopping while the accept was suspended. A connection that arrived
    // in that time is closed when `sock` goes out of scope.
    if (host.stopping()) break;
    if (ec) {
      // These are the errors a closed acceptor gives, so `close` ends the loop instead of causing
      // retries.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      host.log(LogLevel::error, "accept failed on " + where() + ": " + ec.message());
      // Out of descriptors: give open connections time to close instead of spinning.
      backoff.expires_after(kAcceptBackoff);
      (void)co_await backoff.async_wait(as_tuple(use_awaitable));
      continue;
    }
    // A connection that is not admitted is dropped here: `sock` is destroyed at the end of the
    // iteration.
    if (!host.admit()) continue;
    boost::system::error_code opt;
    // Replies are one write: Nagle's wait for an acknowledgement would only delay them.
    sock.set_option(tcp::no_delay(true), opt);
    sock.non_blocking(true, opt);
    if (opt) {
      host.log(LogLevel::warn, "refused a connection on " + where() + ": " + opt.message());
      // Admitted: the session's end gives the place back, so serve it and let it fail.
    }
    RequestContext ctx;
    // A TCP peer has no local user, so both ids are set to -1 rather than left at a value that
    // could name a real account.
    ctx.uid = static_cast<uid_t>(-1);
    ctx.gid = static_cast<gid_t>(-1);
    ctx.scope = Scope::none;
    // A borrowed pointer: the door's `keys` must outlive its use by the session.
    ctx.keys = d.keys.get();
    if (d.tls) {
      detail::spawn_session(host, detail::TlsStream(std::move(sock), *d.tls), ctx);
    } else {
      detail::spawn_session(host, detail::SocketStream<tcp::socket>(std::move(sock)), ctx);
    }
  }
  close();
}

// Ends a pending accept with `operation_aborted`. Errors are ignored, and calling it again on a
// closed acceptor does no harm, as happens when `accept` closes on its way out.
void TcpDoor::close() {
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

// Built from the bound address instead of the text given to `open`, for example "[::1]:8080
// (TLS)".
std::string TcpDoor::where() const {
  const auto& ep = impl_->bound;
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port()) + (impl_->tls ? " (TLS)" : "");
}

tcp::endpoint TcpDoor::endpoint() const {
  return impl_->bound;
}

}  // namespace quon::rpc_server
