// The agent and the reference server on request sizes: a job with many exclude patterns (a
// configuration form far over 8 KiB) backs up, and a 413 reaches the user as what it is.
#include <gtest/gtest.h>

#include "catalog/localdb.h"
#include "refserver_env.h"

namespace vexotest {
namespace {

void AddExcludePatterns(BackupWorld& w, int n) {
  std::vector<std::string> args{"add2backup", "--excludepattern"};
  for (int i = 0; i < n; ++i)
    args.push_back("/var/lib/some-application/cache/generated/" + std::to_string(i) +
                   "/*.never-present-suffix");
  auto r = w.env().Run(args);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(RefserverLimitsE2E, JobWithManyExcludePatternsBacksUp) {
  BackupWorld w;
  testsupport::WriteFile(w.src() / "a.txt", "kept");
  AddExcludePatterns(w, 120);
  auto r = w.Backup();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_TRUE(Contains(w.Progress(), "Backup OK")) << w.Progress() << r.out << r.err;
  auto reqs = w.server().Requests();
  EXPECT_GT(RefServer::BodyBytes(reqs, "/start2"), 8192) << reqs.dump();
  auto db = catalog::newReadOnlyDBFromFilePath((w.env().data() / "backup1.db").string());
  ASSERT_TRUE(db);
  auto f = (*db)->GetFileByPath((w.src() / "a.txt").string());
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->has_value());
}

TEST(RefserverLimitsE2E, A413IsReportedAsATooLargeBody) {
  BackupWorld w;
  testsupport::WriteFile(w.src() / "a.txt", "kept");
  w.server().Fault({{"path", "/start2"}, {"status", 413}});
  auto r = w.Backup();
  const std::string all = r.out + r.err + w.Progress();
  EXPECT_TRUE(Contains(all, "request body too large for the server (HTTP 413")) << all;
  EXPECT_FALSE(Contains(w.Progress(), "Backup OK")) << w.Progress();
}

}  // namespace
}  // namespace vexotest
