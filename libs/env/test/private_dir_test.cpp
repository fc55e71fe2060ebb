/*
 * Builds directories, files and links under a fresh temporary root and checks which of them
 * unsafe_private_dir accepts. No value means accepted; otherwise the message must contain both the
 * path and the expected reason. Each row's make function prepares the given path and returns it,
 * and the loop then runs the check on it.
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
    // mkdtemp overwrites the X characters in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "quon-privdir-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed cleanup there instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(PrivateDir, OwnerModeAndLinksDecide) {
  constexpr uid_t stranger = 54321;
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path&)> make;
    std::string problem;  // empty: accepted
    bool needs_root = false;
  };
  // The mode is set by a separate chmod because creation is subject to the umask: with umask 022,
  // a requested 0777 would end up as 0755.
  auto dir = [](mode_t mode) {
    return [mode](const fs::path& p) {
      fs::create_directory(p);
      ::chmod(p.c_str(), mode);
      return p;
    };
  };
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
         if (::chown(p.c_str(), stranger, stranger) != 0) ADD_FAILURE() << "chown";
         return p;
       },
       "is owned by uid 54321, not by this user", true},
      {"stranger's symlink",
       [&](const fs::path& p) {
         // The target itself is private and owned by the running user, so only the link's owner
         // can cause the refusal.
         fs::create_directory(root_ / "target-stranger");
         ::chmod((root_ / "target-stranger").c_str(), 0700);
         fs::create_directory_symlink(root_ / "target-stranger", p);
         // lchown changes the link; chown would follow it and change the target instead.
         if (::lchown(p.c_str(), stranger, stranger) != 0) ADD_FAILURE() << "lchown";
         return p;
       },
       "is a symlink owned by uid 54321", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;  // only root can hand a path to another user
    // The counter gives each row that runs a path of its own, which the "missing" row relies on,
    // as it creates nothing.
    const fs::path p = c.make(root_ / ("case" + std::to_string(n++)));
    const auto problem = quon::env::unsafe_private_dir(p.string());
    if (c.problem.empty()) {
      EXPECT_FALSE(problem) << *problem;
    } else {
      ASSERT_TRUE(problem);
      EXPECT_NE(problem->find(p.string()), std::string::npos) << *problem;
      EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
  }
}

}  // namespace
