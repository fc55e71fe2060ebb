/*
 * Builds real directories, files and links in a temporary tree and checks which ones
 * unsafe_private_dir accepts and what it says of the others. Each test is a table of cases: a
 * function makes the case on disk and returns the path to check, and run compares the answer with
 * the expected fragment. One table varies the checked directory itself, the other the directories
 * and links leading to it. Cases that give something to another user need root and are skipped
 * otherwise, so a run as an ordinary user covers less.
 */
#include "quon/env/private_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class PrivateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so it needs a writable string, and `tmpl` then holds
    // the real name. The directory it makes has mode 0700, so root_ itself gives no reason for a
    // refusal.
    std::string tmpl = (fs::temp_directory_path() / "quon-privdir-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }
  struct Case {
    std::string name;
    // Gets a path that does not exist yet and returns the one to check, which may lie below it.
    std::function<fs::path(const fs::path&)> make;
    std::string problem;  // empty: accepted; CHILD stands for the path checked
    bool needs_root = false;
  };
  // Makes each case under root_ and checks what unsafe_private_dir says of it.
  void run(const std::vector<Case>& cases, int& n);

  fs::path root_;
};

TEST_F(PrivateDir, OwnerModeAndLinksDecide) {
  // Cases using this run only as root, so the uid is neither the current user's nor root's.
  constexpr uid_t stranger = 54321;
  auto dir = [](mode_t mode) {
    return [mode](const fs::path& p) {
      // The mode is set by a separate chmod because the umask would cut bits from the one given at
      // creation.
      fs::create_directory(p);
      ::chmod(p.c_str(), mode);
      return p;
    };
  };
  // The sticky bit does not help the checked directory itself: 01777 is refused here, though it is
  // accepted for a directory on the way.
  const std::vector<Case> cases{
      {"private", dir(0700), ""},
      {"readable", dir(0755), ""},
      {"group-writable", dir(0770), "is writable by its group or others (mode 0770)"},
      {"world-writable", dir(0777), "is writable by its group or others (mode 0777)"},
      {"sticky world-writable", dir(01777), "(mode 1777)"},
      {"a file",
       [](const fs::path& p) {
         std::ofstream(p) << "x";
         return p;
       },
       "is not a directory"},
      {"missing", [](const fs::path& p) { return p; }, "No such file or directory (os error 2)"},
      {"own symlink",
       [&](const fs::path& p) {
         fs::create_directory(root_ / "target-own");
         ::chmod((root_ / "target-own").c_str(), 0700);
         fs::create_directory_symlink(root_ / "target-own", p);
         return p;
       },
       ""},
      {"stranger's directory",
       [&](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0700);
         // ADD_FAILURE is used because the ASSERT macros return without a value, which a lambda
         // returning a path does not allow.
         if (::chown(p.c_str(), stranger, stranger) != 0) ADD_FAILURE() << "chown";
         return p;
       },
       "is owned by uid 54321, not by this user", true},
      {"stranger's symlink",
       [&](const fs::path& p) {
         fs::create_directory(root_ / "target-stranger");
         ::chmod((root_ / "target-stranger").c_str(), 0700);
         fs::create_directory_symlink(root_ / "target-stranger", p);
         // lchown changes the link and not its target, so the link's owner is the only thing
         // wrong.
         if (::lchown(p.c_str(), stranger, stranger) != 0) ADD_FAILURE() << "lchown";
         return p;
       },
       "is a symlink owned by uid 54321", true},
  };
  int n = 0;
  run(cases, n);
}

// Whoever may rename what is in a directory on the way can swap the whole tree below it.
TEST_F(PrivateDir, EveryDirectoryOnTheWayIsCheckedToo) {
  constexpr uid_t nobody = 65534;
  // `p` made with `mode` (and given to `owner`), holding a private directory "child".
  auto inside = [](mode_t mode, uid_t owner = ::geteuid()) {
    // With the default owner the chown below is skipped, so such cases work without root.
    return [mode, owner](const fs::path& p) {
      fs::create_directory(p);
      // The child stays private and ours in each case, so a refusal can come only from `p` or what
      // lies around it.
      fs::create_directory(p / "child");
      ::chmod((p / "child").c_str(), 0700);
      ::chmod(p.c_str(), mode);
      if (owner != ::geteuid() && ::chown(p.c_str(), owner, owner) != 0) ADD_FAILURE() << "chown";
      return p / "child";
    };
  };
  const std::vector<Case> cases{
      {"inside a sticky world-writable directory (as /tmp/x)", inside(01777), ""},
      {"inside a readable directory", inside(0755), ""},
      {"inside a world-writable directory", inside(0777),
       "(on the way to CHILD) is writable by its group or others and not sticky (mode 0777)"},
      {"inside a group-writable directory", inside(0775),
       "is writable by its group or others and not sticky"},
      {"two levels below a world-writable directory",
       [&](const fs::path& p) {
         // The open directory is `p`, and "deeper" sits in p/child. The private child between them
         // does not shield it, since whoever can rename the child moves everything below.
         const fs::path deeper = inside(0777)(p) / "deeper";
         fs::create_directory(deeper);
         ::chmod(deeper.c_str(), 0700);
         return deeper;
       },
       "(on the way to CHILD) is writable by its group or others and not sticky (mode 0777)"},
      {"inside another user's directory", inside(0755, nobody), "(on the way to CHILD) is owned by uid 65534",
       true},
      {"inside another user's sticky world-writable directory", inside(01777, nobody),
       "is owned by uid 65534", true},
      {"through our own link into another user's directory",
       [&](const fs::path& p) {
         // The path as written passes, since root_ and the link are ours. Only the second pass,
         // over the resolved path, meets the directory owned by 65534.
         const fs::path real = inside(0755, nobody)(root_ / ("real-" + p.filename().string()));
         fs::create_directory_symlink(real, p);
         return p;
       },
       "is owned by uid 65534", true},
      {"through another user's link on the way",
       [&](const fs::path& p) {
         const fs::path real = inside(0755)(root_ / ("real-" + p.filename().string()));
         // The link leads to the directory holding "child", so in p/child the link is a parent and
         // not the last component.
         fs::create_directory_symlink(real.parent_path(), p);
         if (::lchown(p.c_str(), nobody, nobody) != 0) ADD_FAILURE() << "lchown";
         return p / "child";
       },
       "(on the way to CHILD) is a symlink owned by uid 65534", true},
  };
  int n = 0;
  run(cases, n);
  // Under the user's own temporary directory, as most data directories are.
  EXPECT_FALSE(quon::env::unsafe_private_dir(root_.string()));
}

void PrivateDir::run(const std::vector<Case>& cases, int& n) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skipping comes before n++, so skipped cases use up no number.
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can hand a path to another user
    // The number gives each case a fresh path, as all cases of a test share root_.
    const fs::path p = c.make(root_ / ("case" + std::to_string(n++)));
    const auto problem = quon::env::unsafe_private_dir(p.string());
    std::string expected = c.problem;
    if (auto at = expected.find("CHILD"); at != std::string::npos) expected.replace(at, 5, p.string());
    if (c.problem.empty()) {
      EXPECT_FALSE(problem) << *problem;
    } else {
      if (!problem) {
        // Goes on to the next case, since the checks below read *problem.
        ADD_FAILURE() << "accepted";
        continue;
      }
      // The message must name the path as it was passed in, even when the fault lies in a parent
      // or behind a link.
      EXPECT_NE(problem->find(p.string()), std::string::npos) << *problem;
      EXPECT_NE(problem->find(expected), std::string::npos) << *problem;
    }
  }
}

}  // namespace
