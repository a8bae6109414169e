/*
 * Checks scheme splitting, path containment and operating system detection, by tables of inputs
 * and by comparing two routes to the same answer. PathSet is held against IsPathInPath, first with
 * one container at a time and then with the whole pool, so a change in just one of them shows up
 * as a disagreement. The detection tests also use the machine they run on, and need a readable
 * /etc/os-release and a current user that has a name.
 */
#include <gtest/gtest.h>

#include "platform/detect_os.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "support/test_support.h"
#include "util/paths.h"

namespace {

TEST(Paths, GetScheme) {
  // A scheme starts with a letter and runs to the first colon. Without one the input comes back
  // whole as rest, as for "1abc:x"; only an empty scheme, ":x", is an error. A drive letter reads
  // as a scheme too.
  struct Case {
    std::string in, scheme, rest;
    bool err;
  } cases[] = {
      {"vm:100/disk0", "vm", "100/disk0", false},
      {"baremetal://sda1", "baremetal", "//sda1", false},
      {"/home/a", "", "/home/a", false},
      {"1abc:x", "", "1abc:x", false},
      {":x", "", "", true},
      {"a+b-c.d:r", "a+b-c.d", "r", false},
      {"C:\\data", "C", "\\data", false},
      {"abc", "", "abc", false},
  };
  for (auto& c : cases) {
    auto r = util::getScheme(c.in);
    ASSERT_EQ(!r, c.err) << c.in;
    if (r) {
      EXPECT_EQ(r->scheme, c.scheme) << c.in;
      EXPECT_EQ(r->rest, c.rest) << c.in;
    } else {
      EXPECT_EQ(r.error().message(), "missing protocol scheme");
    }
  }
}

TEST(Paths, IsPathInPath) {
  // Containment goes by whole components after the path is cleaned: "/homes" is not in "/home",
  // "/home/../etc" is really "/etc", and "..a" is an ordinary name, not a step up.
  struct Case {
    std::string path, container;
    bool in;
  } cases[] = {
      {"/home/a", "/home", true},
      {"/home", "/home", true},
      {"/homes", "/home", false},
      {"/home/../etc", "/home", false},
      {"/", "/home", false},
      {"/home/a", "/", true},
      {"vm:100/disk0", "vm:100", true},
      {"vm:100", "baremetal://x", false},
      {"//?/c", "/c", false},
      {"/home//a/", "/home/", true},
      {"/home/..a", "/home", true},
  };
  for (auto& c : cases)
    EXPECT_EQ(platform::IsPathInPath(c.path, c.container), c.in) << c.path << " in " << c.container;
}

// Unrelated, not a reason to stop: the error is there for callers that want it.
TEST(Paths, RelativeAgainstAbsoluteIsAnError) {
  auto r = platform::PathInPath("relative/x", "/home");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Rel: can't make relative/x relative to /home");
  // The yes-or-no form turns that error into false, whichever side is the relative one.
  EXPECT_FALSE(platform::IsPathInPath("relative/x", "/home"));
  EXPECT_FALSE(platform::IsPathInPath("/home/x", "relative"));
}

TEST(Paths, PathSetAnswersAsIsPathInPath) {
  // The pool mixes spellings that are easy to confuse: trailing slashes, names that begin or end
  // in two dots, real steps up, relative and empty paths, and schemes.
  const std::vector<std::string> pool = {
      "/home",  "/home/", "/home/a", "/home/a/b", "/homes", "/",      "/x/../home", "/home/a..",
      "/home/a../b", "/home/..a", "..", "../a", "../a/b", "a", "a/b", ".", "", "a/..", "vm:100",
      "vm:100/d", "vm:", "baremetal://x", ":bad", "//?/c/x", "//?/c", "b../c", "/v/w../x/y"};
  for (const auto& container : pool) {
    platform::PathSet one({container});
    for (const auto& path : pool) {
      EXPECT_EQ(one.Contains(path), platform::IsPathInPath(path, container)) << path << " in " << container;
    }
  }
  platform::PathSet all(pool);
  for (const auto& path : pool) {
    bool any = false, other = false;
    for (const auto& c : pool) {
      bool in = platform::IsPathInPath(path, c);
      any = any || in;
      // Mutual containment is one path spelt twice: only the earlier spelling counts.
      other = other || (c != path && in && !(platform::IsPathInPath(c, path) && path < c));
    }
    EXPECT_EQ(all.Contains(path), any) << path;
    // "/home" and "/home/" contain each other. Between these two, "/home/" counts as held by the
    // other and "/home" does not, because it sorts first.
    EXPECT_EQ(all.ContainsOther(path), other) << path;
  }
}

TEST(DetectOs, OsReleaseAndDescription) {
  testsupport::TempDir dir;
  // One value is quoted and one is not; the quotes must be gone from the version read back.
  testsupport::WriteFile(dir / "os-release", "NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"12\"\n");
  std::string id, version;
  ASSERT_TRUE(platform::ReadOsRelease((dir / "os-release").string(), &id, &version));
  EXPECT_EQ(id, "debian");
  EXPECT_EQ(version, "12");
  EXPECT_FALSE(platform::ReadOsRelease((dir / "absent").string(), &id, &version));
  // On this plain Linux machine the description comes from os-release.
  ASSERT_TRUE(platform::ReadOsRelease("/etc/os-release", &id, &version));
  EXPECT_FALSE(platform::IsRunningOnSynology());
  EXPECT_EQ(platform::getOsVersion(), id + " " + version);
}

TEST(DetectOs, AdministrativeUserDependsOnPlatform) {
  bool ok = false;
  std::string me = platform::CurrentUserName(&ok);
  ASSERT_TRUE(ok);
  // The expected values come from the current user's name, so the test holds for any account. Run
  // as root, it expects true, true and then false, since the qts platform looks for "admin".
  EXPECT_EQ(platform::IamRoot(""), me == "root");
  EXPECT_EQ(platform::IamRoot("linux/amd64"), me == "root");
  EXPECT_EQ(platform::IamRoot("qts/x86_64"), me == "admin");
}

}  // namespace
