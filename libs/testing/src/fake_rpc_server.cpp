/*
 * Runs an HTTP server for JSON-RPC on a Unix socket, on a thread of its own, so a test can script
 * the replies and inspect what a client sent. An accept loop starts one coroutine per connection,
 * which frames requests out of the byte stream, records them, picks an answer and writes it or
 * misbehaves as told. The test thread and the server thread share the scripts and records under
 * one mutex, and a condition variable wakes waiting tests when a record changes. Stopping joins
 * the thread first and only then destroys the coroutines, and the records stay readable
 * afterwards.
 */
#include "quon/testing/fake_rpc_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <quon/testing/temp_dir.hpp>
#include <stdexcept>
#include <thread>

namespace quon::testing {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;
using boost::system::error_code;

namespace {

// Makes an awaited operation yield its error code in a tuple instead of throwing, so a peer that
// hangs up is an ordinary branch in the loops below.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Indent -1 puts everything on one line; the replace handler substitutes invalid UTF-8, where the
// default handler would throw in the middle of a reply.
std::string compact(const json::Value& v) {
  return v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// The casts matter: std::tolower is undefined for negative values, which a plain char above 127
// can be.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Value of a header in a raw head, or nullopt.
std::optional<std::string> header(std::string_view head, std::string_view name) {
  // Starting at the first line break skips the request line, so only header lines are compared.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    std::size_t start = pos + 2;
    std::size_t end = head.find("\r\n", start);
    // An empty line (end == start) is the end of the head.
    if (end == std::string_view::npos || end == start) break;
    std::string_view line = head.substr(start, end - start);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), name)) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return std::string(v);
    }
    // Stay on this line's own "\r\n": the next round adds 2 and lands on the first character of
    // the following line.
    pos = end;
  }
  return std::nullopt;
}

std::string http_response(int status, std::string_view content_type, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  // HTTP gives these statuses no body. A client would take body bytes sent here for the start of
  // the next response on the same connection.
  const bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
  if (!bodiless) {
    if (!content_type.empty()) out += "content-type: " + std::string(content_type) + "\r\n";
    out += "content-length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  if (!bodiless) out += body;
  return out;
}

}  // namespace

Answer Answer::result(json::Value v) {
  Answer a;
  a.kind = Kind::Result;
  a.value = std::move(v);
  return a;
}

Answer Answer::error(std::int64_t code, std::string message) {
  Answer a;
  a.kind = Kind::Error;
  a.code = code;
  a.message = std::move(message);
  return a;
}

// The flag, not the value, decides whether "data" is sent, so an explicit null still appears in
// the error object.
Answer Answer::error(std::int64_t code, std::string message, json::Value data) {
  Answer a = error(code, std::move(message));
  a.value = std::move(data);
  a.has_data = true;
  return a;
}

Answer Answer::raw_body(std::string body) {
  return status_body(200, std::move(body));
}

Answer Answer::status_body(int status, std::string body) {
  Answer a;
  a.kind = Kind::Body;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// The bytes go out with no status line or headers added, and the connection ends after them.
Answer Answer::raw_response(std::string bytes) {
  Answer a;
  a.kind = Kind::RawResponse;
  a.body = std::move(bytes);
  return a;
}

Answer Answer::raw_then_hang(std::string bytes) {
  Answer a = raw_response(std::move(bytes));
  a.kind = Kind::RawThenHang;
  return a;
}

Answer Answer::broken_http() {
  return raw_response("this is not HTTP\r\n\r\n");
}

Answer Answer::close_without_answer() {
  Answer a;
  a.kind = Kind::Close;
  return a;
}

Answer Answer::never_answer() {
  Answer a;
  a.kind = Kind::Hang;
  return a;
}

// Works on a copy, so one answer can be reused with different delays.
Answer Answer::after(std::chrono::milliseconds d) const {
  Answer a = *this;
  a.delay = d;
  return a;
}

struct FakeRpcServer::Impl {
  // Holds either a handler or a list of answers. `next` counts the answers given out and may run
  // past the end of the list.
  struct Script {
    std::vector<Answer> answers;
    std::size_t next = 0;
    Handler handler;
  };

  // Set only when the server picks its own socket path; it keeps the directory alive as long as
  // this object.
  std::optional<TempDir> dir;
  std::string path;
  // Held by pointer so that stop() can destroy the context, and the coroutines in it, while the
  // records live on.
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>(1);
  std::thread thread;
  bool stopped = false;  // guarded by stop_mutex
  std::mutex stop_mutex;

  // Guards scripts, fallback, requests and connections; mutable so that const readers can lock it.
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::map<std::string, Script, std::less<>> scripts;
  std::optional<Answer> fallback;
  std::vector<RecordedRequest> requests;
  // Entries are appended and never removed, so a coroutine can keep an index; a reference could
  // dangle when the vector grows.
  std::vector<RecordedConnection> connections;

  // The socket is already listening before the thread starts, so a client can connect as soon as
  // the constructor returns. Open, bind and listen throw on failure, at which point there is no
  // thread to join.
  void start() {
    stream_protocol::acceptor acceptor(*ioc);
    acceptor.open();
    acceptor.bind(stream_protocol::endpoint(path));
    acceptor.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(*ioc, accept_loop(std::move(acceptor)), asio::detached);
    thread = std::thread([this] { ioc->run(); });
  }

  void stop() {
    // Held to the end, so a second caller returns only once the server is down. It can't be `m`:
    // destroying the context runs ~ClosedMark, which locks `m` on this same thread and would
    // deadlock.
    std::lock_guard stop_lock(stop_mutex);
    if (stopped) return;
    stopped = true;
    ioc->stop();
    if (thread.joinable()) thread.join();
    // Destroying the context destroys every connection's frame, closing its socket.
    ioc.reset();
    ::unlink(path.c_str());
  }

  asio::awaitable<void> accept_loop(stream_protocol::acceptor acceptor) {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(as_result);
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      std::size_t index = 0;
      {
        std::lock_guard lock(m);
        // The size before the append is the new entry's index: the first connection gets 0.
        index = connections.size();
        connections.emplace_back();
      }
      cv.notify_all();
      asio::co_spawn(acceptor.get_executor(), serve(std::move(sock), index), asio::detached);
    }
  }

  // Marks the connection ended however its coroutine finishes (including destruction on stop).
  struct ClosedMark {
    Impl* impl;
    std::size_t index;
    // The lock ends before the notify, so a woken waiter need not block on it again.
    ~ClosedMark() {
      {
        std::lock_guard lock(impl->m);
        impl->connections[index].closed = true;
      }
      impl->cv.notify_all();
    }
  };

  // Reads more bytes into `buf`, recording them; false at end of stream or error.
  asio::awaitable<bool> read_more(stream_protocol::socket& sock, std::string& buf, std::size_t index) {
    char chunk[8192];
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), as_result);
    if (n > 0) {
      buf.append(chunk, n);
      // Locked only after the await, so the mutex is never held while the coroutine is suspended.
      std::lock_guard lock(m);
      connections[index].received.append(chunk, n);
    }
    // Bytes that arrived count as success even alongside an error.
    co_return !ec || n > 0;
  }

  // A script for the method comes first, then the fallback, then a standard JSON-RPC error. A body
  // that is not a JSON object skips the scripts. A method scripted with an empty list gets "Method
  // not found" even if a fallback is set.
  Answer choose(const RecordedRequest& r) {
    Handler h;
    {
      std::lock_guard lock(m);
      auto it = r.body_is_json ? scripts.find(r.method) : scripts.end();
      if (it != scripts.end()) {
        Script& s = it->second;
        if (s.handler) {
          h = s.handler;
        } else if (!s.answers.empty()) {
          // The last answer repeats: with two answers, calls one, two and three use indexes 0, 1
          // and 1.
          Answer a = s.answers[std::min(s.next, s.answers.size() - 1)];
          ++s.next;
          return a;
        }
      } else if (fallback) {
        return *fallback;
      }
    }
    // Called on a copy with the lock released, so a handler may itself call requests() or on(). It
    // runs on the server thread, so other connections wait until it returns.
    if (h) return h(r);
    if (!r.body_is_json) return Answer::error(-32700, "Parse error");
    return Answer::error(-32601, "Method not found: " + r.method);
  }

  static std::string envelope(const Answer& a, const json::Value& id) {
    json::Value env = json::Value::object();
    env["jsonrpc"] = "2.0";
    if (a.kind == Answer::Kind::Result) {
      env["result"] = a.value;
    } else {
      json::Value e = json::Value::object();
      e["code"] = a.code;
      e["message"] = a.message;
      if (a.has_data) e["data"] = a.value;
      env["error"] = std::move(e);
    }
    env["id"] = id;
    return compact(env);
  }

  asio::awaitable<void> serve(stream_protocol::socket sock, std::size_t index) {
    ClosedMark mark{this, index};
    // Outlives a single request, since one read may bring the end of this request together with
    // the start of the next.
    std::string buf;
    for (;;) {
      std::size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!co_await read_more(sock, buf, index)) co_return;
      }
      // Step past the blank line. If it is found at 60 and the content length is 10, the head is
      // 64 bytes and the request is complete at 74.
      head_end += 4;
      RecordedRequest req;
      req.connection = index;
      req.head = buf.substr(0, head_end);
      std::size_t length = 0;
      // A missing or non-numeric length leaves 0, and the request is then taken to have no body.
      if (auto cl = header(req.head, "content-length")) {
        std::from_chars(cl->data(), cl->data() + cl->size(), length);
      }
      while (buf.size() < head_end + length) {
        if (!co_await read_more(sock, buf, index)) co_return;
      }
      req.body = buf.substr(head_end, length);
      buf.erase(0, head_end + length);

      if (auto v = json::parse(req.body); v && v->is_object()) {
        req.body_is_json = true;
        if (auto it = v->find("method"); it != v->end() && it->is_string())
          req.method = it->get<std::string>();
        if (auto it = v->find("params"); it != v->end()) req.params = *it;
        if (auto it = v->find("id"); it != v->end()) req.id = *it;
      }
      {
        std::lock_guard lock(m);
        // Recorded before the answer is chosen, so a client that has its reply, or waits for one
        // that never comes, is already visible in requests().
        requests.push_back(req);
        ++connections[index].requests;
      }
      cv.notify_all();

      Answer a = choose(req);
      if (a.delay.count() > 0) {
        // Only this connection waits; the thread goes on serving the others.
        asio::steady_timer t(sock.get_executor(), a.delay);
        co_await t.async_wait(as_result);
      }
      std::string out;
      switch (a.kind) {
        case Answer::Kind::Result:
        case Answer::Kind::Error:
          out = http_response(200, "application/json", envelope(a, req.id));
          break;
        case Answer::Kind::Body:
          out = http_response(a.status, a.content_type, a.body);
          break;
        case Answer::Kind::RawResponse:
          co_await asio::async_write(sock, asio::buffer(a.body), as_result);
          co_return;
        case Answer::Kind::RawThenHang:
          co_await asio::async_write(sock, asio::buffer(a.body), as_result);
          // Reading on keeps the socket open and records late bytes until the peer closes or the
          // server stops.
          while (co_await read_more(sock, buf, index)) {
          }
          co_return;
        case Answer::Kind::Close:
          co_return;
        case Answer::Kind::Hang:
          while (co_await read_more(sock, buf, index)) {
          }
          co_return;
      }
      if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(out), as_result); ec) co_return;
    }
  }
};

FakeRpcServer::FakeRpcServer() : impl_(std::make_shared<Impl>()) {
  impl_->dir.emplace();
  impl_->path = impl_->dir->file("rpc.sock");
  impl_->start();
}

// Binding fails if something already exists at this path, and the constructor then throws. stop()
// removes the socket file.
FakeRpcServer::FakeRpcServer(std::string socket_path) : impl_(std::make_shared<Impl>()) {
  impl_->path = std::move(socket_path);
  impl_->start();
}

FakeRpcServer::~FakeRpcServer() {
  stop();
}

void FakeRpcServer::stop() {
  impl_->stop();
}

const std::string& FakeRpcServer::socket_path() const {
  return impl_->path;
}

void FakeRpcServer::on(const std::string& method, Answer a) {
  on_sequence(method, {std::move(a)});
}

// Replaces whatever was set for the method, a handler included, and starts again from the first
// answer.
void FakeRpcServer::on_sequence(const std::string& method, std::vector<Answer> answers) {
  std::lock_guard lock(impl_->m);
  impl_->scripts[method] = Impl::Script{std::move(answers), 0, {}};
}

void FakeRpcServer::on_call(const std::string& method, Handler h) {
  std::lock_guard lock(impl_->m);
  impl_->scripts[method] = Impl::Script{{}, 0, std::move(h)};
}

void FakeRpcServer::set_default(Answer a) {
  std::lock_guard lock(impl_->m);
  impl_->fallback = std::move(a);
}

// Recorded requests and connections are kept, so counts go on from where they were.
void FakeRpcServer::clear_scripts() {
  std::lock_guard lock(impl_->m);
  impl_->scripts.clear();
  impl_->fallback.reset();
}

std::vector<RecordedRequest> FakeRpcServer::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeRpcServer::requests(std::string_view method) const {
  std::lock_guard lock(impl_->m);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.method == method) out.push_back(r);
  }
  return out;
}

std::vector<RecordedConnection> FakeRpcServer::connections() const {
  std::lock_guard lock(impl_->m);
  return impl_->connections;
}

std::size_t FakeRpcServer::request_count() const {
  std::lock_guard lock(impl_->m);
  return impl_->requests.size();
}

std::size_t FakeRpcServer::connection_count() const {
  std::lock_guard lock(impl_->m);
  return impl_->connections.size();
}

std::vector<std::string> FakeRpcServer::methods() const {
  std::lock_guard lock(impl_->m);
  std::vector<std::string> out;
  out.reserve(impl_->requests.size());
  for (const auto& r : impl_->requests) out.push_back(r.method);
  return out;
}

// Waits until every accepted connection has ended, not just `n` of them: with n = 2 and three
// accepted, all three must close. The minimum keeps the check from passing before anyone has
// connected. Returns false at the deadline.
bool FakeRpcServer::wait_connections_closed(std::size_t n,
                                            std::chrono::steady_clock::duration deadline) const {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, deadline, [&] {
    const auto& c = impl_->connections;
    return c.size() >= n && std::all_of(c.begin(), c.end(), [](const auto& x) { return x.closed; });
  });
}

// Counts from the server's start: to wait for one more after three, pass 4.
bool FakeRpcServer::wait_requests(std::size_t n, std::chrono::steady_clock::duration deadline) const {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, deadline, [&] { return impl_->requests.size() >= n; });
}

}  // namespace quon::testing
