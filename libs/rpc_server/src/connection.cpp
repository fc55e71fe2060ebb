/*
 * Steps one HTTP connection through reading, handling and replying without doing any I/O: the
 * caller reports an event (bytes received, bytes written, a wait, a timeout) and gets back the
 * next Action to carry out. Bytes pass from buffer_ through parser_ to Action::handle, and the
 * response comes back through replied, serializer_ and out_. Where one event needs several
 * actions, the later ones wait in queue_ and resume hands them out. state_ decides what an event
 * means, armed_ whether a deadline is running, and held_ how much of the shared body budget must
 * be given back.
 */
#include "quon/rpc_server/connection.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <utility>

namespace quon::rpc_server {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// A chunked body takes budget in steps of this size, not once per chunk.
constexpr std::uint64_t kBudgetStep = 64 * 1024;
// Dropping what follows an error reply ends after this long at most.
constexpr std::chrono::milliseconds kDrainTimeout{5000};

// prepare_payload derives Content-Length from the body, so it has to come after the body is set.
Response plain_reply(http::status status, std::string_view text) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text) + "\n";
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

// Past the shared cap on buffered request bodies: the client may try again shortly.
Response busy_reply() {
  auto res = plain_reply(http::status::service_unavailable,
                         "server busy: too many request bytes waiting to be handled, retry later");
  res.set(http::field::retry_after, "1");
  return res;
}

}  // namespace

// Takes all n bytes or none. Comparing with limit_ - n avoids an overflowing sum: with a limit of
// 100 and 70 used, n = 40 fails because 70 > 60. A failed exchange reloads `used`, so the limit is
// tested again against the current value.
bool BodyBudget::take(std::uint64_t n) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void BodyBudget::give(std::uint64_t n) {
  used_.fetch_sub(n, std::memory_order_relaxed);
}

Connection::Connection(ConnectionOptions options, RequestContext ctx)
    : options_(std::move(options)), ctx_(ctx) {}

Connection::~Connection() {
  // A connection destroyed in the middle of a request still returns its share, so the budget must
  // outlive every connection using it.
  release_body();
}

void Connection::log(LogLevel level, std::string_view text) const {
  if (options_.log) options_.log(level, "pid " + std::to_string(ctx_.pid) + ": " + std::string(text));
}

// Returns `first` and stores the rest reversed, so that resume can pop from the back:
// {arm_timeout, read} is kept as read, arm_timeout and comes out in the order given. Anything
// still queued is overwritten.
Connection::Action Connection::then(Action first, std::initializer_list<Action> rest) {
  queued_ = 0;
  for (Action a : rest) queue_[queued_++] = a;
  std::reverse(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(queued_));
  return first;
}

Connection::Action Connection::resume() {
  if (queued_ > 0) return queue_[--queued_];
  // A disarm between two requests: the next one may already be buffered.
  if (state_ == State::head) return begin_request();
  return close();
}

// Puts a disarm before `next` only when a deadline is running.
Connection::Action Connection::disarmed_then(Action next) {
  if (!armed_) return next;
  armed_ = false;
  return then(Action::disarm_timeout, {next});
}

Connection::Action Connection::start() {
  return begin_request();
}

// Each message needs a fresh parser with its limits set before the first byte. buffer_ is kept,
// because a pipelining client may already have sent the next request.
Connection::Action Connection::begin_request() {
  state_ = State::head;
  parser_.emplace();
  apply_limits(*parser_, options_.limits);
  if (buffer_.size() > 0) return parse();
  return Action::read;
}

asio::mutable_buffer Connection::read_buffer() {
  return buffer_.prepare(boost::beast::read_size(buffer_, 65536));
}

// Valid only until reply_with resets the parser.
const Request& Connection::request() const {
  return parser_->get();
}

// Tells whether closing now would lose no request: either the reply is already out and only
// leftovers are being dropped, or nothing of the next request has arrived.
bool Connection::idle() const {
  if (state_ == State::drain) return true;
  return state_ == State::head && buffer_.size() == 0 && parser_ && !parser_->got_some();
}

Connection::Action Connection::want_read() {
  return Action::read;
}

// Clearing the queue keeps resume from handing out a step planned before the close.
Connection::Action Connection::close() {
  state_ = State::closed;
  armed_ = false;
  queued_ = 0;
  release_body();
  return Action::close;
}

Connection::Action Connection::received(std::size_t n) {
  buffer_.commit(n);
  if (state_ == State::drain) {
    drained_ += n;
    buffer_.consume(buffer_.size());
    // Caps what a peer can make the server read and discard: a body limit of 1 MiB allows 3 MiB
    // here.
    if (drained_ >= 2 * options_.limits.body_limit + 1024 * 1024) return close();
    return Action::read;
  }
  return parse();
}

// Feeds what is buffered to the parser as Beast's own read operations do: the head alone first,
// then the body eagerly.
Connection::Action Connection::parse() {
  for (;;) {
    // Completion is tested before asking for more bytes, since a request without a body is done
    // with an empty buffer and a read would wait for nothing.
    if (state_ == State::head && parser_->is_header_done()) return head_done();
    if (state_ == State::body && parser_->is_done()) {
      state_ = State::handling;
      return disarmed_then(Action::handle);
    }
    if (buffer_.size() == 0) return want_read();
    boost::system::error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    // need_more: the parser must not see the same bytes again before more have arrived.
    if (ec == http::error::need_more) return want_read();
    if (ec) return read_failed(ec);
    // Checked after each put, because a chunked body shows its size only as it grows.
    if (state_ == State::body && !reserve_body()) return refuse_busy();
    const bool phase_done = state_ == State::head ? parser_->is_header_done() : parser_->is_done();
    // No byte used and no phase finished means another round would do the same, so the loop leaves
    // to read.
    if (used == 0 && !phase_done) return want_read();
  }
}

Connection::Action Connection::head_done() {
  // A network door does not take a body from a caller it will refuse anyway.
  std::optional<std::uint64_t> length;
  if (const auto cl = parser_->content_length()) length = *cl;
  // Comes before the 100 Continue below, so a refused client that waits for it is answered without
  // sending its body.
  if (auto refusal = refuse_before_body(parser_->get(), length, ctx_)) {
    log(LogLevel::debug, "request without a valid key: answered 401");
    return reply_with(std::move(*refusal), true);
  }
  state_ = State::body;
  if (!reserve_body()) return refuse_busy();
  // Eager parsing starts only now, so that during the head the parser stops where the body begins.
  parser_->eager(true);
  if (boost::beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
    state_ = State::continue_;
    continue_sent_ = 0;
    out_[0] = asio::buffer(kContinue);
    out_count_ = 1;
    write_kind_ = Action::send_continue;
    return Action::send_continue;
  }
  return parse();
}

// Makes held_ cover the body. A declared length is taken whole at the start. A chunked body takes
// at least a step at a time: 100 bytes reserve 65536, and growing to 70000 raises that to 131072.
// On failure held_ is unchanged.
bool Connection::reserve_body() {
  if (options_.budget == nullptr) return true;
  std::uint64_t want = 0;
  if (const auto length = parser_->content_length()) {
    want = *length;
  } else {
    want = parser_->get().body().size();
    if (want > held_) want = held_ + std::max(want - held_, kBudgetStep);
  }
  if (want <= held_) return true;
  if (!options_.budget->take(want - held_)) return false;
  held_ = want;
  return true;
}

// Zeroing held_ makes repeated calls harmless, which close, reply_with and the destructor rely on.
void Connection::release_body() {
  if (options_.budget != nullptr && held_ > 0) options_.budget->give(held_);
  held_ = 0;
}

Connection::Action Connection::refuse_busy() {
  log(LogLevel::debug, "request bodies waiting to be handled use all the memory allowed: answered 503");
  return reply_with(busy_reply(), true);
}

Connection::Action Connection::read_failed(boost::system::error_code ec) {
  // With the peer gone or the wait cancelled nobody would read an error reply. Other errors get
  // one.
  if (state_ == State::drain || ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
      ec == asio::error::operation_aborted) {
    return close();
  }
  log(LogLevel::debug, "unreadable request: " + ec.message());
  return reply_with(read_error_response(ec), true);
}

Connection::Action Connection::peer_closed() {
  if (state_ == State::drain || state_ == State::closed) return close();
  // An end of stream between requests is a normal goodbye; in the middle of one, put_eof turns it
  // into an error that read_failed answers.
  if (state_ == State::head && !parser_->got_some()) return close();
  if (state_ == State::head || state_ == State::body) {
    boost::system::error_code ec;
    parser_->put_eof(ec);
    if (ec) return read_failed(ec);
    return parse();
  }
  return close();
}

Connection::Action Connection::would_block() {
  switch (state_) {
    case State::continue_:
    case State::reply:
      // The deadline is armed at the first wait and not restarted by later ones, so a peer that
      // trickles bytes cannot extend it.
      if (!armed_) {
        armed_ = true;
        timeout_ = options_.write_timeout;
        return then(Action::arm_timeout, {Action::wait_writable});
      }
      return Action::wait_writable;
    case State::head:
    case State::body:
    case State::drain:
      // After a stop only a request already sent is read.
      if (stopping_ && idle() && state_ != State::drain) return close();
      if (!armed_) {
        armed_ = true;
        timeout_ = options_.read_timeout;
        return then(Action::arm_timeout, {Action::wait_readable});
      }
      return Action::wait_readable;
    case State::handling:
    case State::closed:
      break;
  }
  return close();
}

// Only a failure while reading can still be worth a reply; elsewhere the connection just ends.
Connection::Action Connection::failed(boost::system::error_code ec) {
  if (state_ == State::head || state_ == State::body) return read_failed(ec);
  return close();
}

Connection::Action Connection::timed_out() {
  armed_ = false;
  // Only a request that has begun to arrive gets a 408. An unused connection, a stuck reply or a
  // drain that runs out is closed silently.
  const bool reading = state_ == State::head || state_ == State::body || state_ == State::continue_;
  if (reading && parser_ && parser_->got_some()) {
    log(LogLevel::warn,
        "request not received within " + std::to_string(options_.read_timeout.count()) + " ms, closing");
    auto res = plain_reply(http::status::request_timeout, "request timed out");
    return reply_with(std::move(res), false);
  }
  return close();
}

Connection::Action Connection::cancelled() {
  return close();
}

// Destroys the parser and with it the request, so `res` must not refer to it. The old serializer
// goes before response_ is replaced, because it refers to that object.
Connection::Action Connection::reply_with(Response res, bool drain_after) {
  const bool was_armed = armed_;
  armed_ = false;
  state_ = State::reply;
  drain_after_ = drain_after;
  parser_.reset();
  release_body();
  serializer_.reset();
  response_ = std::move(res);
  serializer_.emplace(*response_);
  const Action next = prepare_write();
  // The read deadline must not run on into the write, which gets its own if it blocks.
  if (was_armed && next == Action::write) return then(Action::disarm_timeout, {Action::write});
  return next;
}

Connection::Action Connection::replied(Response res) {
  if (stopping_) res.keep_alive(false);
  return reply_with(std::move(res), false);
}

Connection::Action Connection::prepare_write() {
  write_kind_ = Action::write;
  out_count_ = 0;
  boost::system::error_code ec;
  serializer_->next(ec, [this](boost::system::error_code&, const auto& buffers) {
    for (const auto b : boost::beast::buffers_range_ref(buffers)) {
      // Buffers that do not fit are not lost: the serializer offers them again after wrote has
      // consumed what was sent.
      if (out_count_ == out_.size()) break;
      out_[out_count_++] = b;
    }
  });
  if (ec) return close();
  return Action::write;
}

Connection::Action Connection::wrote(std::size_t n) {
  if (state_ == State::continue_) {
    continue_sent_ += n;
    if (continue_sent_ < kContinue.size()) {
      // After a short write the rest is sent: 10 of the 25 bytes gone leaves 15.
      out_[0] = asio::buffer(kContinue.substr(continue_sent_));
      return Action::send_continue;
    }
    state_ = State::body;
    out_count_ = 0;
    // The client may have sent body bytes without waiting, so the buffer is parsed before any
    // read.
    return parse();
  }
  if (state_ != State::reply) return close();
  serializer_->consume(n);
  if (!serializer_->is_done()) return prepare_write();
  return after_reply();
}

Connection::Action Connection::after_reply() {
  // Read before response_ is destroyed below.
  const bool keep_alive = response_->keep_alive();
  serializer_.reset();
  response_.reset();
  out_count_ = 0;
  if (drain_after_) {
    // Drops what the peer still sends, so it can read the reply instead of failing its write
    // on a closed socket.
    state_ = State::drain;
    drained_ = 0;
    buffer_.consume(buffer_.size());
    armed_ = true;
    timeout_ = std::min(options_.read_timeout, kDrainTimeout);
    return then(Action::shutdown_send, {Action::arm_timeout, Action::read});
  }
  if (!keep_alive) return close();
  if (armed_) {
    armed_ = false;
    // With an empty queue and state head, resume starts the next request once the disarm is done.
    state_ = State::head;
    return then(Action::disarm_timeout, {});
  }
  return begin_request();
}

}  // namespace quon::rpc_server
