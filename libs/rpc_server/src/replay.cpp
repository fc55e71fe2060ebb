/*
 * Drives a Connection without a socket, from a scripted list of peer events, and records the
 * actions asked for and the bytes written. Each turn carries out one action and feeds its result
 * back to the machine, which answers with the next action. Time is part of the script: a deadline
 * passes only where a timeout event stands. The replay ends when the machine closes, or when it
 * waits to read and the script is used up.
 */
#include "quon/rpc_server/replay.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cstring>

namespace quon::rpc_server {

using Action = Connection::Action;
using Kind = PeerEvent::Kind;

boost::asio::awaitable<Transcript> replay(const MethodTable& table, ConnectionOptions options,
                                          std::vector<PeerEvent> events, PeerReads reads,
                                          RequestContext ctx) {
  Transcript t;
  Connection c(std::move(options), ctx);
  std::size_t next = 0;  // the event the peer is at
  std::size_t sent = 0;  // bytes of events[next] already read
  bool armed = false;
  // With a slow peer, each write is refused once and then let through; the flag remembers the
  // refusal.
  bool blocked_once = false;
  Action a = c.start();
  for (;;) {
    t.actions.push_back(a);
    switch (a) {
      case Action::read: {
        if (next < events.size() && events[next].kind == Kind::send) {
          const std::string& chunk = events[next].bytes;
          auto buf = c.read_buffer();
          // A chunk larger than the buffer is spread over several reads: 10 bytes into a 4-byte
          // buffer arrive as 4, 4 and 2.
          const std::size_t n = std::min(buf.size(), chunk.size() - sent);
          std::memcpy(buf.data(), chunk.data() + sent, n);
          sent += n;
          if (sent == chunk.size()) {
            ++next;
            sent = 0;
          }
          a = c.received(n);
        } else if (next < events.size() && events[next].kind == Kind::close) {
          // The event is not consumed, so a further read meets the closed peer again, as at end of
          // file.
          a = c.peer_closed();
        } else {
          // A pause, timeout or stop is left in place here and takes effect only once the machine
          // waits.
          a = c.would_block();
        }
        break;
      }
      case Action::wait_readable:
      case Action::wait_writable: {
        const bool reading = a == Action::wait_readable;
        if (next >= events.size()) {
          if (reading) co_return t;  // the peer never sends again: the connection waits for ever
          // With the script at its end the peer counts as ready to take output, so a pending reply
          // still goes out.
          a = c.pending_write();
          break;
        }
        switch (events[next].kind) {
          case Kind::pause:
            // When reading, the action stays the same, so the next turn waits again and looks at
            // the following event.
            ++next;
            if (!reading) a = c.pending_write();
            break;
          case Kind::send:
          case Kind::close:
            a = reading ? Action::read : c.pending_write();
            break;
          case Kind::timeout:
            ++next;
            // A timeout with no deadline armed is consumed without effect.
            if (armed) {
              armed = false;
              a = c.timed_out();
            }
            break;
          case Kind::stop:
            ++next;
            c.stop();
            // The server cuts only a connection waiting for a request of which nothing has come.
            if (reading && c.idle()) a = c.cancelled();
            break;
        }
        break;
      }
      case Action::arm_timeout:
        armed = true;
        a = c.resume();
        break;
      case Action::disarm_timeout:
        armed = false;
        a = c.resume();
        break;
      case Action::send_continue:
      case Action::write: {
        if (reads.slow && !blocked_once) {
          blocked_once = true;
          a = c.would_block();
          break;
        }
        blocked_once = false;
        std::size_t n = 0;
        for (const auto& b : c.output()) {
          // The chunk limit covers the whole write, not each buffer: with a limit of 4, buffers of
          // 3 and 5 bytes give 3 and 1.
          const std::size_t take = std::min(b.size(), reads.chunk - n);
          t.written.append(static_cast<const char*>(b.data()), take);
          n += take;
          if (n == reads.chunk) break;
        }
        a = c.wrote(n);
        break;
      }
      case Action::handle: {
        Response res = co_await handle_request(table, c.request(), ctx);
        a = c.replied(std::move(res));
        break;
      }
      case Action::shutdown_send:
        a = c.resume();
        break;
      case Action::close:
        t.closed = true;
        co_return t;
    }
  }
}

}  // namespace quon::rpc_server
