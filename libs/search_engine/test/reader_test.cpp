// Readers of a shard's committed files: opening one while its writer commits as fast as it can
// (after a compaction's switch every reader opens the new files while the held writes commit).

#include "reader.hpp"

#include <gtest/gtest.h>
#include <xapian.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <quon/testing/deadline.hpp>
#include <quon/testing/temp_dir.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

namespace quon::search_engine::detail {
namespace {

using namespace std::chrono_literals;
using quon::testing::kMaxTestWaitTime;

Xapian::Document text_document(const std::string& text) {
  Xapian::Document d;
  Xapian::TermGenerator terms;
  terms.set_document(d);
  terms.index_text(text);
  d.set_data(text);
  return d;
}

// Xapian reads a table's root block after the revision file; two commits in between can leave
// other data there, which it reports as damage. Without syncs the writer commits often enough to
// meet that in every run of this length, and a slow reader in most of its attempts. (Only the open is looked
// at here: searches on an open handle meet commits through DatabaseModifiedError.)
TEST(ShardReader, OpensWhileTheWriterCommits) {
  constexpr auto kStressTime = 2s;
  constexpr int kDocuments = 3000;  // tables of more than one level
  constexpr int kOpeners = 6;
  quon::testing::TempDir tmp;
  const std::string path = (tmp.path() / "shard").string();
  {
    Xapian::WritableDatabase seed(path, Xapian::DB_CREATE);
    for (int i = 0; i < kDocuments; ++i)
      seed.add_document(text_document("word" + std::to_string(i) + " common " + std::to_string(i % 97)));
    seed.commit();
  }
  std::atomic<bool> stop{false};
  std::shared_mutex commits;  // as Shard::commit_mutex
  auto writer = std::async(std::launch::async, [&] {
    Xapian::WritableDatabase w(path, Xapian::DB_OPEN | Xapian::DB_NO_SYNC);
    int done = 0;
    for (; !stop; ++done) {
      w.replace_document(1 + done % kDocuments, text_document("fresh" + std::to_string(done) + " common"));
      std::unique_lock committing(commits);
      w.commit();
    }
    return done;
  });
  std::vector<std::future<std::string>> openers;
  for (int t = 0; t < kOpeners; ++t) {
    openers.push_back(std::async(std::launch::async, [&] {
      std::string failures;
      for (int opens = 0; !stop; ++opens) {
        try {
          if (open_shard_reader(path, commits).get_doccount() != kDocuments)
            failures += "documents missing\n";
        } catch (const Xapian::DatabaseModifiedError&) {
          // Superseded while it opened: a search opens again at the newer commit (Database::read).
        } catch (const Xapian::Error& e) {
          failures += e.get_description() + "\n";
        }
      }
      return failures;
    }));
  }
  std::this_thread::sleep_for(kStressTime);
  stop = true;
  ASSERT_EQ(writer.wait_for(kMaxTestWaitTime), std::future_status::ready);
  EXPECT_GT(writer.get(), 1);
  for (auto& o : openers) {
    ASSERT_EQ(o.wait_for(kMaxTestWaitTime), std::future_status::ready);
    EXPECT_EQ(o.get(), "");
  }
}

}  // namespace
}  // namespace quon::search_engine::detail
