#include "indexer.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quon::search_engine::detail {
namespace {

std::size_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A prepared document goes on to the database's writer thread while the indexer that made it is
// destroyed on the caller's; Xapian's reference counts are not atomic, so the indexer must not
// keep a handle on it. A held handle shows as the document's data staying allocated.
TEST(Indexer, KeepsNoHoldOnADocumentItHandedOut) {
  auto schema = compile_schema(json::Value::parse(R"({"fields":[{"name":"body","type":"text"}]})"));
  ASSERT_TRUE(schema);
  constexpr std::size_t size = std::size_t{4} << 20;
  // One word too long to index: few terms, and the stored data is the bulk of the document. Its
  // letters vary, so packing the stored form keeps most of it.
  std::string word(size, 'a');
  std::uint32_t state = 12345;
  for (char& c : word) {
    state = state * 1103515245 + 12345;
    c = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[(state >> 16) % 62];
  }
  const json::Value document = {{"body", word}};
  Indexer indexer(*schema);
  const std::size_t before = heap_in_use();
  {
    auto prepared = indexer.prepare(document, "0123456789abcdef");
    ASSERT_TRUE(prepared);
    ASSERT_GE(prepared->doc.get_data().size(), size * 2 / 3);
  }
  EXPECT_LT(heap_in_use(), before + size / 2) << "the indexer still holds the document it returned";
}

}  // namespace
}  // namespace quon::search_engine::detail
