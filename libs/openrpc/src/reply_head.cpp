/*
 * Builds the head of an HTTP POST, words the failures of an exchange, and recognises simple reply
 * heads without Beast. A carrier checks the target with invalid_target before request_head, then
 * hands scan_head everything read so far until it stops asking for more, and ends with
 * judge_reply. Broken writes and reads also leave a line on stderr, while failed connects and
 * non-2xx replies only come back as errors. No state is kept between calls, and no socket is
 * touched here.
 */
#include "reply_head.hpp"

#include <boost/beast/http/error.hpp>
#include <cstdio>
#include <cstring>
#include <quon/env/error.hpp>
#include <quon/json/json.hpp>

#include "status_text.hpp"

namespace quon::openrpc::detail {

namespace http = boost::beast::http;
using boost::system::error_code;

OpenRpcError connect_failed(std::string_view path, const error_code& ec) {
  std::string m = "Failed to connect to ";
  m += path;
  m += ": ";
  // OS failures come in the system category, whose value is the errno.
  if (ec.category() == boost::system::system_category()) {
    m += env::os_error(ec.value());
  } else {
    m += ec.message();
  }
  return OpenRpcError::connection(std::move(m));
}

// request_head pastes the target in unescaped, so this has to run first: a space would end the
// target early and a CR LF would start a new field. Bytes outside ASCII are refused too, so
// callers must percent-encode them. An empty optional means the target is fine.
std::optional<std::string> invalid_target(std::string_view target) {
  if (target.empty()) return "empty request target";
  if (target.front() != '/') return "request target must start with '/'";
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f) return "invalid character in request target";
  }
  return std::nullopt;
}

// Beast's "end of stream" / "partial message" say less than what happened to the exchange.
std::string describe(const error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return "connection closed before message completed";
  }
  return ec.message();
}

void report_connection_error(const error_code& ec) {
  std::string line = "OpenRPC transport: connection error: ";
  line += describe(ec);
  line += '\n';
  // One write keeps the line whole when other threads print too.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string request_head(std::string_view path, std::size_t body_size) {
  std::string head;
  // The fixed text is 85 bytes and a 64-bit length has at most 20 digits, so 105 plus the path
  // fits without a second allocation.
  head.reserve(112 + path.size());
  head += "POST ";
  head += path;
  head += " HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\ncontent-length: ";
  head += std::to_string(body_size);
  head += "\r\n\r\n";
  return head;
}

OpenRpcError request_failed(const error_code& ec) {
  report_connection_error(ec);
  return OpenRpcError::transport("Request failed: " + describe(ec));
}

OpenRpcError body_failed(const error_code& ec) {
  report_connection_error(ec);
  return OpenRpcError::transport("Failed to read response body: " + describe(ec));
}

Result<std::string> judge_reply(unsigned status, std::string_view path, std::string reply) {
  // Redirects are not followed: a 3xx becomes an error like a 4xx or 5xx, with the body quoted in
  // the message.
  if (status >= 200 && status <= 299) return reply;
  std::string m = "HTTP ";
  m += status_text(status);
  m += " from ";
  m += path;
  m += ": ";
  m += json::utf8_lossy(reply);
  return OpenRpcError::transport(std::move(m));
}

namespace {

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also matches the terminating NUL of its string, so without the zero check a NUL byte
  // would pass as a name character.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Text of a status line or a field value: no control but the tab.
bool is_text(unsigned char c) {
  // Taken as unsigned, bytes from 0x80 up count as text, so a reason phrase or value need not be
  // ASCII.
  return (c >= 0x20 && c != 0x7f) || c == '\t';
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// Text from `i` to its CRLF; `i` ends past the CRLF and `text` holds the text.
Scan text_line(std::string_view in, std::size_t& i, std::string_view& text) {
  const std::size_t first = i;
  while (i < in.size() && is_text(static_cast<unsigned char>(in[i]))) ++i;
  // Running out of bytes is not an error yet, since the rest of the line or its LF may come with
  // the next read. A bare LF, or a CR followed by something else, can't be mended by more bytes
  // and gives "other".
  if (i == in.size()) return Scan::more;
  if (in[i] != '\r') return Scan::other;
  if (i + 1 == in.size()) return Scan::more;
  if (in[i + 1] != '\n') return Scan::other;
  text = in.substr(first, i - first);
  i += 2;
  return Scan::plain;
}

}  // namespace

// Starts again from the first byte on each call, so the caller passes the whole prefix, not just
// the new bytes. `head` is written only when the result is "plain".
Scan scan_head(std::string_view in, PlainHead& head) {
  std::size_t i = 0;
  // "HTTP/1.0 " or "HTTP/1.1 ", three digits and a space.
  for (const char c : std::string_view("HTTP/1.")) {
    if (i == in.size()) return Scan::more;
    if (in[i++] != c) return Scan::other;
  }
  if (i == in.size()) return Scan::more;
  if (in[i] != '0' && in[i] != '1') return Scan::other;
  if (++i == in.size()) return Scan::more;
  if (in[i++] != ' ') return Scan::other;
  unsigned status = 0;
  for (int k = 0; k < 3; ++k, ++i) {
    if (i == in.size()) return Scan::more;
    if (in[i] < '0' || in[i] > '9') return Scan::other;
    status = status * 10 + static_cast<unsigned>(in[i] - '0');
  }
  if (i == in.size()) return Scan::more;
  if (in[i++] != ' ') return Scan::other;
  std::string_view text;
  if (const Scan s = text_line(in, i, text); s != Scan::plain) return s;

  std::optional<std::uint64_t> length;
  for (;;) {
    if (i == in.size()) return Scan::more;
    if (in[i] == '\r') {
      if (i + 1 == in.size()) return Scan::more;
      if (in[i + 1] != '\n') return Scan::other;
      i += 2;
      break;
    }
    const std::size_t first = i;
    while (i < in.size() && is_tchar(static_cast<unsigned char>(in[i]))) ++i;
    if (i == in.size()) return Scan::more;
    // A space before the colon stops the name scan and lands here, as does a line with no name at
    // all.
    if (in[i] != ':' || i == first) return Scan::other;
    const std::string_view name = in.substr(first, i - first);
    ++i;
    while (i < in.size() && (in[i] == ' ' || in[i] == '\t')) ++i;
    if (const Scan s = text_line(in, i, text); s != Scan::plain) return s;
    // A line that starts with a space continues the field.
    if (i == in.size()) return Scan::more;
    if (in[i] == ' ' || in[i] == '\t') return Scan::other;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);

    if (iequals(name, "content-length")) {
      // Nine digits can't overflow the sum below and are enough for the body limit. A repeated
      // length, even an equal one, is left to Beast.
      if (length || text.empty() || text.size() > 9) return Scan::other;
      std::uint64_t v = 0;
      for (const char c : text) {
        if (c < '0' || c > '9') return Scan::other;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      length = v;
    } else if (iequals(name, "transfer-encoding") || iequals(name, "upgrade")) {
      return Scan::other;
    } else if (iequals(name, "connection") || iequals(name, "proxy-connection")) {
      // One bare token such as "close" or "keep-alive" passes; a list such as "close, foo" fails
      // at its comma.
      if (text.empty()) return Scan::other;
      for (const char c : text) {
        if (!is_tchar(static_cast<unsigned char>(c))) return Scan::other;
      }
    }
  }
  // Interim answers, and the answers that never have a body, are Beast's to read.
  if (!length || *length > kPlainBodyLimit || status / 100 == 1 || status == 204 || status == 304) {
    return Scan::other;
  }
  // `i` now stands just past the blank line, so it is the head's size. "HTTP/1.1 200 OK",
  // "Content-Length: 2" and the blank line take 17 + 19 + 2 bytes, giving {200, 2, 38}.
  head = PlainHead{status, static_cast<std::size_t>(*length), i};
  return Scan::plain;
}

}  // namespace quon::openrpc::detail
