#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <limits>
#include <quon/rpc_server/connection.hpp>
#include <quon/rpc_server/method_table.hpp>
#include <string>
#include <vector>

namespace quon::rpc_server {

/// One thing that happens to a connection, in the order of a script for `replay`.
struct PeerEvent {
  enum class Kind {
    send,     ///< the peer sends `bytes` (one read takes as much of them as fits)
    pause,    ///< the peer sends nothing for a while: a read finds nothing and waits
    timeout,  ///< the armed deadline passes during a wait (ignored when none is armed)
    stop,     ///< the server stops
    close,    ///< the peer ends its side of the stream
  };
  Kind kind = Kind::send;
  std::string bytes;

  static PeerEvent send(std::string b) { return {Kind::send, std::move(b)}; }
  static PeerEvent pause() { return {Kind::pause, {}}; }
  static PeerEvent timeout() { return {Kind::timeout, {}}; }
  static PeerEvent stop() { return {Kind::stop, {}}; }
  static PeerEvent close() { return {Kind::close, {}}; }
};

/// How the replayed peer reads the server's replies.
struct PeerReads {
  /// Bytes one write may hand over at most.
  std::size_t chunk = std::numeric_limits<std::size_t>::max();
  /// Every write would block once before it goes through.
  bool slow = false;
};

/// What a replayed connection did.
struct Transcript {
  std::string written;                      ///< every byte the server wrote, in order
  std::vector<Connection::Action> actions;  ///< every action the machine asked for
  bool closed = false;                      ///< the server closed it (otherwise it still waits for the peer)
};

/// Runs one connection's machine against a scripted peer, without sockets or timers: the same
/// parsing, routing, time-outs, stop and draining as a served connection. For tests and fuzzing.
[[nodiscard]] boost::asio::awaitable<Transcript> replay(const MethodTable& table, ConnectionOptions options,
                                                        std::vector<PeerEvent> events, PeerReads reads = {},
                                                        RequestContext ctx = {});

}  // namespace quon::rpc_server
