/*
 * Tests the reader that cuts a byte stream into JSON documents, given either one per line or as
 * the elements of one array. Input is fed in pieces, finished items are pulled with next after
 * every piece, and finish marks the end so that whatever is still pending can come out. Each item
 * is turned into a line of text holding its kind and line number, and the whole list is compared.
 * The same input must give the same list for every piece size.
 */
#include "reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quon::ctl::BadDocument;
using quon::ctl::Document;
using quon::ctl::DocumentReader;
using quon::ctl::InputError;
using quon::ctl::Item;

// One line per item: "doc L TEXT", "bad L MESSAGE" or "error L MESSAGE".
std::string show(const Item& item) {
  if (const auto* d = std::get_if<Document>(&item)) return "doc " + std::to_string(d->line) + " " + d->text;
  if (const auto* b = std::get_if<BadDocument>(&item))
    return "bad " + std::to_string(b->line) + " " + b->message;
  // The last alternative is fetched with std::get, which throws if an item is none of the three
  // kinds.
  const auto& e = std::get<InputError>(item);
  return "error " + std::to_string(e.line) + " " + e.message;
}

// Feeds `input` in pieces of `piece` bytes (0: all at once) and collects everything.
std::vector<std::string> read_all(const std::string& input, std::size_t piece, std::size_t max_bytes = 1000) {
  DocumentReader r(max_bytes);
  std::vector<std::string> out;
  // Empties the reader: next is called until it has nothing more to give for the bytes fed so far.
  auto drain = [&] {
    while (auto item = r.next()) out.push_back(show(*item));
  };
  // A step of 0 would never advance the loop below. One more than the size takes the input in a
  // single piece and is still positive when the input is empty.
  if (piece == 0) piece = input.size() + 1;
  for (std::size_t i = 0; i < input.size(); i += piece) {
    // substr shortens the last piece by itself when fewer than `piece` bytes are left.
    r.feed(std::string_view(input).substr(i, piece));
    drain();
  }
  // A last line without a newline could still go on, so it can be judged only once the end is
  // known; the second drain collects it.
  r.finish();
  drain();
  return out;
}

struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> expected;
};

// Where the chunks are cut must never change what is read: every case is read whole, a byte at
// a time and in pieces of 3 bytes.
TEST(DocumentReader, SplitsDocumentsWhereverTheChunksAreCut) {
  const std::vector<Case> cases = {
      {"ndjson with blank lines, CRLF and no final newline",
       "{\"id\":\"a\"}\r\n\n  \n{\"id\":\"b\", \"n\": [1,2]}\n  {\"id\":\"c\"}",
       {R"(doc 1 {"id":"a"})", R"(doc 4 {"id":"b", "n": [1,2]})", R"(doc 5 {"id":"c"})"}},
      {"malformed line in the middle; the rest go on",
       "{\"id\":\"a\"}\n{\"id\": }\n{\"id\":\"c\"}\n",
       {R"(doc 1 {"id":"a"})", "bad 2 unexpected '}'; expected '[', '{', or a literal (column 8)",
        R"(doc 3 {"id":"c"})"}},
      {"two values on one line", "{\"a\":1} {\"b\":2}\n", {"bad 1 trailing characters (column 9)"}},
      {"array over several lines, strings holding brackets and commas",
       "\n [\n  {\"id\":\"a\",\"t\":\"x],}\\\"[\"},\n  {\"id\":\"b\"}\n]\n",
       {R"(doc 3 {"id":"a","t":"x],}\"["})", R"(doc 4 {"id":"b"})"}},
      {"empty array", "[ ]\n", {}},
      {"empty input and blanks", "  \n\n", {}},
      {"array: a bad element, a missing element, then the rest",
       "[{\"id\":\"a\"},\n {\"id\" 1},\n ,{\"id\":\"c\"}]",
       {R"(doc 1 {"id":"a"})", "bad 2 unexpected number literal; expected ':' (column 8)",
        "bad 3 expected a value before ','", R"(doc 3 {"id":"c"})"}},
      {"array: trailing comma", "[1,\n]", {"doc 1 1", "bad 2 expected a value before ']'"}},
      {"array: text after the closing bracket",
       "[{\"id\":\"a\"}]\n x",
       {R"(doc 1 {"id":"a"})", "error 2 trailing characters after the array (column 2)"}},
      {"array: input ends inside",
       "[{\"id\":\"a\"},\n{\"id\":\"b\"}",
       {R"(doc 1 {"id":"a"})", R"(doc 2 {"id":"b"})", "error 2 end of input before the array's closing ']'"}},
      {"array: input ends after a comma",
       "[1,",
       {"doc 1 1", "error 1 end of input before the array's closing ']'"}},
      {"a byte-order mark before the first line",
       "\xEF\xBB\xBF{\"id\":\"a\"}\n{\"id\": }\n",
       {R"(doc 1 {"id":"a"})", "bad 2 unexpected '}'; expected '[', '{', or a literal (column 8)"}},
      {"a byte-order mark before a line's first error keeps its column",
       "\xEF\xBB\xBF{\"id\": }",
       {"bad 1 unexpected '}'; expected '[', '{', or a literal (column 8)"}},
      {"a byte-order mark before an array", "\xEF\xBB\xBF [{\"id\":\"a\"}]", {R"(doc 1 {"id":"a"})"}},
      {"only a byte-order mark", "\xEF\xBB\xBF", {}},
      {"a byte-order mark later on is the document's fault",
       "{\"id\":\"a\"}\n\xEF\xBB\xBF{\"id\":\"b\"}\n",
       {R"(doc 1 {"id":"a"})", "bad 2 expected value (column 1)"}},
      {"a repeated member fails its line, at the top or nested",
       "{\"id\":\"m2\",\"id\":\"m3\"}\n{\"id\":\"a\",\"m\":{\"x\":1,\"x\":2}}\n{\"id\":\"b\"}\n",
       {R"(bad 1 repeated member "id")", R"(bad 2 m: repeated member "x")", R"(doc 3 {"id":"b"})"}},
      {"array: a repeated member fails its element",
       "[{\"id\":\"a\",\"l\":[{\"k\":1,\"k\":1}]},\n{\"id\":\"b\"}]",
       {R"(bad 1 l[0]: repeated member "k")", R"(doc 2 {"id":"b"})"}},
      {"array: an error inside a nested element keeps its line",
       "[{\"a\":\n  [1, x]}]",
       {"bad 1 invalid literal (line 2 column 7)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE("piece " + std::to_string(piece));
      EXPECT_EQ(read_all(c.input, piece), c.expected);
    }
  }
}

// A document longer than the bound is reported and skipped without being buffered, and the
// documents after it are read as usual.
TEST(DocumentReader, SkipsADocumentLongerThanTheBound) {
  // 5022 bytes in all, far over the bound of 100 used below, while its neighbours have 10 each.
  const std::string big = "{\"id\":\"big\",\"body\":\"" + std::string(5000, 'x') + "\"}";
  for (const bool array : {false, true}) {
    SCOPED_TRACE(array ? "array" : "ndjson");
    const std::string input = array ? "[{\"id\":\"a\"},\n" + big + ",\n{\"id\":\"c\"}]"
                                    : "{\"id\":\"a\"}\n" + big + "\n{\"id\":\"c\"}\n";
    for (std::size_t piece : {std::size_t{0}, std::size_t{7}, std::size_t{100}}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(read_all(input, piece, 100),
                (std::vector<std::string>{R"(doc 1 {"id":"a"})", "bad 2 document of more than 100 bytes",
                                          R"(doc 3 {"id":"c"})"}));
    }
  }
}

TEST(DocumentReader, EndOffsetsCountTheBytesConsumed) {
  DocumentReader r(100);
  const std::string input = "{\"a\":1}\n\n{\"b\":2}\n";
  r.feed(input);
  r.finish();
  // Both documents are pulled after finish, which shows that items wait in the reader until they
  // are asked for.
  auto first = r.next();
  auto second = r.next();
  // Stops here if either is missing, since the lines below dereference both.
  ASSERT_TRUE(first && second);
  // {"a":1} is 7 bytes and its newline makes 8. The second offset also covers the blank line
  // between: 8 + 1 + 7 + 1 = 17, the size of the input.
  EXPECT_EQ(std::get<Document>(*first).end_offset, 8u);
  EXPECT_EQ(std::get<Document>(*second).end_offset, input.size());
  EXPECT_FALSE(r.next());
}

}  // namespace
