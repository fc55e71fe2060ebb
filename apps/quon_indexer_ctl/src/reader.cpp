/*
 * Cuts a byte stream into JSON documents and reports the position of whatever cannot be parsed.
 * feed appends to one buffer, next settles the byte-order mark and the mode, then hands over to
 * next_line or next_element, and both find an item's end before make_item parses it. Progress
 * lives in members, so a call that runs out of bytes returns nothing and the following call
 * resumes there. Line, column and offset move together in advance, which therefore has to see
 * every consumed byte.
 */
#include "reader.hpp"

#include <charconv>
#include <utility>

namespace quon::ctl {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string too_large(std::size_t max) {
  return "document of more than " + std::to_string(max) + " bytes";
}

// The reader's "... at line L column C" counts from the start of the document's own text; this
// says where that is in the whole input.
std::string relocate(const std::string& message, std::uint64_t line, std::uint64_t column) {
  // Searches from the back so that the position suffix is found even if the message itself
  // contains the same words.
  const std::size_t at = message.rfind(" at line ");
  if (at == std::string::npos) return message;
  std::string_view tail = std::string_view(message).substr(at + 9);
  std::uint64_t l = 0;
  std::uint64_t c = 0;
  auto r = std::from_chars(tail.data(), tail.data() + tail.size(), l);
  if (r.ec != std::errc() || std::string_view(r.ptr, tail.data() + tail.size()).substr(0, 8) != " column ") {
    return message;
  }
  const char* cs = r.ptr + 8;
  if (std::from_chars(cs, tail.data() + tail.size(), c).ec != std::errc() || l == 0) return message;
  const std::uint64_t abs_line = line + l - 1;
  const std::uint64_t abs_col = l == 1 ? column - 1 + c : c;
  std::string out = message.substr(0, at);
  out += abs_line == line ? " (column " + std::to_string(abs_col) + ")"
                          : " (line " + std::to_string(abs_line) + " column " + std::to_string(abs_col) + ")";
  return out;
}

}  // namespace

void DocumentReader::feed(std::string_view bytes) {
  // Drop what is consumed once it is most of the buffer, so the buffer stays about one chunk.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) compact();
  buf_.append(bytes);
}

// scan_ counts from pos_ and not from the start of the buffer, so it stays valid when the consumed
// front is erased.
void DocumentReader::compact() {
  buf_.erase(0, pos_);
  pos_ = 0;
}

// Columns count bytes, so a two-byte UTF-8 character moves column_ by two.
void DocumentReader::advance(std::size_t n) {
  for (std::size_t i = pos_; i < pos_ + n; ++i) {
    if (buf_[i] == '\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
  }
  pos_ += n;
  consumed_ += n;
}

// Callers advance past the item first, so that consumed_ is already its end offset. text still
// points into buf_ and stays valid because advance moves counters and erases nothing; the Document
// gets its own copy before a later feed can move the buffer.
Item DocumentReader::make_item(std::string_view text, std::uint64_t line, std::uint64_t column) {
  auto v = json::parse_document(text);
  if (!v) return BadDocument{line, relocate(v.error().message, line, column), consumed_};
  // The server refuses it too, and with it the whole batch; said here, only this line fails.
  if (auto repeat = v->repeated_member()) return BadDocument{line, std::move(*repeat), consumed_};
  return Document{std::string(text), std::move(v->value), line, consumed_};
}

std::optional<Item> DocumentReader::next() {
  if (stopped_) return std::nullopt;
  if (!bom_checked_) {
    // Some editors start a UTF-8 file with one; it belongs to the file, not to its first document.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    const std::string_view head = std::string_view(buf_).substr(pos_, kBom.size());
    // Up to two bytes that match the mark's beginning, or none at all, decide nothing yet; unless
    // the input is finished, wait for more.
    if (head.size() < kBom.size() && kBom.starts_with(head) && !finished_) return std::nullopt;
    bom_checked_ = true;
    if (head == kBom) {
      advance(kBom.size());
      // The mark counts towards consumed_ but takes no column, so the first byte after it is at
      // column 1.
      column_ = 1;
    }
  }
  if (mode_ == Mode::Unknown) {
    std::size_t n = 0;
    while (pos_ + n < buf_.size() && is_space(buf_[pos_ + n])) ++n;
    advance(n);
    if (pos_ == buf_.size()) return std::nullopt;
    if (buf_[pos_] == '[') {
      mode_ = Mode::Array;
      advance(1);
    } else {
      mode_ = Mode::Lines;
    }
  }
  return mode_ == Mode::Lines ? next_line() : next_element();
}

std::optional<Item> DocumentReader::next_line() {
  for (;;) {
    const std::size_t nl = buf_.find('\n', pos_ + scan_);
    if (nl == std::string::npos) {
      // Past the limit without a line feed, the bytes are dropped as they come. skip_line_
      // remembers where the line began, since line_ has moved on once the line feed is consumed
      // and the line is reported.
      if (!skipping_ && buf_.size() - pos_ > max_bytes_) {
        skipping_ = true;
        skip_line_ = line_;
      }
      if (skipping_) {
        advance(buf_.size() - pos_);
        scan_ = 0;
        if (!finished_) return std::nullopt;
        skipping_ = false;
        return BadDocument{skip_line_, too_large(max_bytes_), consumed_};
      }
      scan_ = buf_.size() - pos_;
      // At the end of input a last line without a line feed falls through and is handled like the
      // others; nothing left means done.
      if (!finished_ || scan_ == 0) return std::nullopt;
    }
    const std::size_t end = nl == std::string::npos ? buf_.size() : nl;
    const std::size_t step = nl == std::string::npos ? end - pos_ : end - pos_ + 1;
    scan_ = 0;
    if (skipping_) {
      advance(step);
      skipping_ = false;
      return BadDocument{skip_line_, too_large(max_bytes_), consumed_};
    }
    std::string_view text(buf_.data() + pos_, end - pos_);
    std::size_t lead = 0;
    while (lead < text.size() && is_space(text[lead])) ++lead;
    const std::uint64_t line = line_;
    const std::uint64_t column = column_ + lead;
    advance(step);
    text = trim_right(text.substr(lead));
    if (text.empty()) continue;
    // A long line that arrived together with its line feed has not gone through the skipping
    // branch above.
    if (text.size() > max_bytes_) return BadDocument{line, too_large(max_bytes_), consumed_};
    return make_item(text, line, column);
  }
}

std::optional<Item> DocumentReader::next_element() {
  for (;;) {
    switch (array_) {
      case ArrayState::Open:
      case ArrayState::Comma: {
        std::size_t n = 0;
        while (pos_ + n < buf_.size() && is_space(buf_[pos_ + n])) ++n;
        advance(n);
        if (pos_ == buf_.size()) {
          if (!finished_) return std::nullopt;
          stopped_ = true;
          return InputError{line_, "end of input before the array's closing ']'"};
        }
        // A ']' ends the array here just in the Open state. In [1,] the state is Comma, so the
        // bracket goes on to Value and yields "expected a value before ']'".
        if (array_ == ArrayState::Open && buf_[pos_] == ']') {
          advance(1);
          array_ = ArrayState::Closed;
          continue;
        }
        array_ = ArrayState::Value;
        scan_ = 0;
        depth_ = 0;
        in_string_ = false;
        escaped_ = false;
        skip_line_ = line_;
        skip_column_ = column_;
        continue;
      }
      case ArrayState::Value: {
        std::size_t i = pos_ + scan_;
        bool found = false;
        for (; i < buf_.size(); ++i) {
          const char c = buf_[i];
          if (in_string_) {
            if (escaped_) {
              escaped_ = false;
            } else if (c == '\\') {
              escaped_ = true;
            } else if (c == '"') {
              in_string_ = false;
            }
          } else if (c == '"') {
            in_string_ = true;
          } else if (c == '[' || c == '{') {
            ++depth_;
          } else if (c == ']' || c == '}') {
            // Brackets are counted without matching their kinds; a mix such as {"a":1] is left for
            // the JSON reader to judge.
            if (depth_ == 0) {
              found = true;
              break;
            }
            --depth_;
          } else if (c == ',' && depth_ == 0) {
            found = true;
            break;
          }
        }
        const std::uint64_t line = skip_line_;
        const std::uint64_t column = skip_column_;
        if (!found) {
          // Bytes of an oversized element are dropped, but the string, escape and depth state
          // carries on, so its real end is still recognised.
          if (!skipping_ && buf_.size() - pos_ > max_bytes_) skipping_ = true;
          if (skipping_) {
            advance(buf_.size() - pos_);
            scan_ = 0;
          } else {
            scan_ = buf_.size() - pos_;
          }
          if (!finished_) return std::nullopt;
          // The input ended inside the array: what was read of the last element is still judged
          // on its own, then the missing bracket is reported.
          array_ = ArrayState::Unclosed;
          std::string_view text = trim_right(std::string_view(buf_).substr(pos_));
          const bool skipped = skipping_;
          skipping_ = false;
          advance(buf_.size() - pos_);
          if (skipped) return BadDocument{line, too_large(max_bytes_), consumed_};
          if (text.empty()) continue;
          return make_item(text, line, column);
        }
        const char closer = buf_[i];
        const std::string_view text = trim_right(std::string_view(buf_).substr(pos_, i - pos_));
        const bool skipped = skipping_;
        skipping_ = false;
        scan_ = 0;
        advance(i - pos_ + 1);
        array_ = closer == ',' ? ArrayState::Comma : ArrayState::Closed;
        if (skipped || text.size() > max_bytes_) return BadDocument{line, too_large(max_bytes_), consumed_};
        if (closer == '}') {
          // A '}' that opens nothing: the structure is broken from here on.
          stopped_ = true;
          // The brace has been consumed, so column_ stands one past it.
          return InputError{line_,
                            "unexpected '}' in the array (column " + std::to_string(column_ - 1) + ")"};
        }
        if (text.empty())
          return BadDocument{line, std::string("expected a value before '") + closer + "'", consumed_};
        return make_item(text, line, column);
      }
      case ArrayState::Unclosed:
        stopped_ = true;
        return InputError{line_, "end of input before the array's closing ']'"};
      // Whitespace may follow the closing bracket; the first other byte ends reading for good
      // through stopped_.
      case ArrayState::Closed: {
        std::size_t n = 0;
        while (pos_ + n < buf_.size() && is_space(buf_[pos_ + n])) ++n;
        advance(n);
        if (pos_ == buf_.size()) return std::nullopt;
        stopped_ = true;
        return InputError{line_,
                          "trailing characters after the array (column " + std::to_string(column_) + ")"};
      }
    }
  }
}

}  // namespace quon::ctl
