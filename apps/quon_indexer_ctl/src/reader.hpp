#pragma once

// Splits an import stream into documents without holding more than one document (plus the last
// chunk) in memory: NDJSON (one document a line, blank lines skipped) or one JSON array whose
// elements are the documents, told apart by the first byte that is not whitespace; a UTF-8
// byte-order mark at the very start is skipped. Bytes are fed
// in chunks of any size; the result does not depend on where the chunks are cut.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <quon/json/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace quon::ctl {

/// One document: its text exactly as it appears in the input (surrounding whitespace trimmed),
/// already read by the strict JSON reader.
struct Document {
  std::string text;
  json::Value value;
  std::uint64_t line = 0;        ///< 1-based line of its first byte
  std::uint64_t end_offset = 0;  ///< input bytes consumed up to and including this document
};

/// A document that cannot be sent: bad JSON, too large, an array not closed. The rest go on.
struct BadDocument {
  std::uint64_t line = 0;
  std::string message;  ///< e.g. "column 7: expected value" or "document of more than N bytes"
  std::uint64_t end_offset = 0;
};

/// The input cannot be read further (text after the array's closing bracket).
struct InputError {
  std::uint64_t line = 0;
  std::string message;  ///< e.g. "trailing characters after the array (column 3)"
};

/// What `next` yields.
using Item = std::variant<Document, BadDocument, InputError>;

/// Push bytes with `feed`, say `finish` at the end of input, pull with `next` until it returns
/// nothing (then feed more, or after `finish` the input is done).
class DocumentReader {
 public:
  /// `kMaxDocumentBytes`: a longer document is skipped as a BadDocument and never buffered whole.
  explicit DocumentReader(std::size_t kMaxDocumentBytes) : max_bytes_(kMaxDocumentBytes) {}

  void feed(std::string_view bytes);
  void finish() { finished_ = true; }

  /// The next complete item, or nothing when more input is needed (or the input is done).
  [[nodiscard]] std::optional<Item> next();

  /// True once the first document byte showed the input is one JSON array.
  [[nodiscard]] bool is_array() const { return mode_ == Mode::Array; }

 private:
  enum class Mode { Unknown, Lines, Array };
  enum class ArrayState { Open, Value, Comma, Closed, Unclosed };

  std::optional<Item> next_line();
  std::optional<Item> next_element();
  // Turns the raw text of an item into a Document or a BadDocument.
  Item make_item(std::string_view text, std::uint64_t line, std::uint64_t column);
  void advance(std::size_t n);  // consumes n bytes of buf_, counting lines
  void compact();

  std::size_t max_bytes_;
  std::string buf_;
  std::size_t pos_ = 0;  // first unconsumed byte of buf_
  bool finished_ = false;
  Mode mode_ = Mode::Unknown;
  std::uint64_t consumed_ = 0;  // bytes consumed before buf_[pos_]
  std::uint64_t line_ = 1;      // line of buf_[pos_]
  std::uint64_t column_ = 1;    // column of buf_[pos_]

  // Array elements: the scan of the current element resumes where the last feed ended.
  ArrayState array_ = ArrayState::Open;
  std::size_t scan_ = 0;  // bytes of the current element already scanned (from pos_)
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  // An oversized item being skipped: where it started, and for lines whether its end was seen.
  bool skipping_ = false;
  std::uint64_t skip_line_ = 0;    // line of the current item's first byte
  std::uint64_t skip_column_ = 0;  // and its column (array elements)
  bool stopped_ = false;           // after an InputError
  bool bom_checked_ = false;       // the input's first bytes were looked at for a byte-order mark
};

}  // namespace quon::ctl
