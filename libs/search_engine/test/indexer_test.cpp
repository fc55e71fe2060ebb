#include "indexer.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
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
  // One word too long to index: few terms, and the stored data is the bulk of the document.
  const json::Value document = {{"body", std::string(size, 'a')}};
  Indexer indexer(*schema);
  const std::size_t before = heap_in_use();
  {
    auto prepared = indexer.prepare(document, "0123456789abcdef");
    ASSERT_TRUE(prepared);
    ASSERT_GE(prepared->doc.get_data().size(), size);
  }
  EXPECT_LT(heap_in_use(), before + size / 2) << "the indexer still holds the document it returned";
}

}  // namespace
}  // namespace quon::search_engine::detail
