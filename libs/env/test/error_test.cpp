/*
 * Checks the text of system errors, the exception thrown by reading a failed Result, and the
 * ownership rules of the Fd wrapper. The last of these are judged by asking the kernel about the
 * raw descriptor number.
 */
#include "quon/env/error.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

#include "quon/env/fd.hpp"

namespace {

// F_GETFD changes nothing and fails once the number no longer names an open descriptor.
bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(Error, OsErrorIsTheTextThenTheNumber) {
  EXPECT_EQ(quon::env::os_error(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(quon::env::os_error(EACCES), "Permission denied (os error 13)");
}

TEST(Error, ResultValueThrowsTheMessage) {
  const quon::env::Result<int> r = quon::env::Error::with("boom");
  EXPECT_EQ(r.error(), quon::env::Error::with("boom"));
  try {
    (void)r.value();
    FAIL() << "value() did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}

TEST(Fd, ClosesOnceOnEveryPath) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    quon::env::Fd a(raw);
    quon::env::Fd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    quon::env::Fd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    quon::env::Fd held(raw);
    // After release the wrapper's destructor must leave the descriptor open, so the test closes it
    // itself.
    EXPECT_EQ(held.release(), raw);
  }
  EXPECT_TRUE(is_open(raw));
  ::close(raw);
}

}  // namespace
