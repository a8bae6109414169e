/*
 * Runs the calc command on a tree of known size and follows the result through its three outputs:
 * the printed summary, the progress file and the configuration. The expected byte count is worked
 * out from the tree itself, and the configuration is read before and after the run to show that
 * nothing but the totals moved.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "config/config.h"
#include "vexo_env.h"

namespace {

using namespace vexotest;

TEST(CalcCli, CountsTheSelectionAndStoresOnlyTheTotals) {
  VexoEnv env;
  // 2500 entries: the root, one folder and 2498 files of 3 bytes.
  fs::path src = env.root() / "src";
  fs::create_directories(src / "sub");
  for (int i = 0; i < 2498; ++i) testsupport::WriteFile(src / "sub" / ("f" + std::to_string(i)), "abc");
  Job job;
  job.include = {src.string(), (env.root() / "missing").string()};
  env.WriteConfig({job});
  std::string before = env.ReadConfig();

  auto o = env.Options({"calc", "-l", "debug"});
  o.env_set["LOG_LEVEL"] = "DEBUG";
  auto r = env.Run(o);
  ASSERT_EQ(r.exit_code, 0) << Describe(r);

  struct stat st {};
  ::stat(src.c_str(), &st);
  // The files give 2498 * 3 = 7494 bytes. Folders count with their own size, which differs between
  // file systems and so is asked from stat.
  std::uint64_t bytes = 2498 * 3 + st.st_size;
  ::stat((src / "sub").c_str(), &st);
  bytes += st.st_size;
  std::regex summary(std::to_string(bytes) + R"( octets, \d+(\.\d)? kB , 2500 files)");
  bool found = false;
  // regex_match needs the whole line to fit, so a summary with a prefix would not count.
  for (auto& l : Lines(r.out)) found |= std::regex_match(l, summary);
  EXPECT_TRUE(found) << r.out;

  // Progress written at entries 1, 1001, 2001 and at the end.
  std::string log = testsupport::ReadFile(env.data() / "vexo.log");
  size_t writes = 0;
  for (size_t p = log.find("Writing progress info to"); p != std::string::npos;
       p = log.find("Writing progress info to", p + 1))
    ++writes;
  EXPECT_EQ(writes, 4u) << log;
  std::string progress = testsupport::ReadFile(env.data() / "backup1-progress.json");
  EXPECT_TRUE(Contains(progress, "\"end\":true")) << progress;
  EXPECT_TRUE(Contains(progress, "\"operation\":\"calc\",\"total\":2500")) << progress;

  // The missing include was reported, and only the two totals changed in the file.
  EXPECT_TRUE(Contains(r.out, "IncludePathError")) << r.out;
  std::string after = env.ReadConfig();
  auto a = config::ParseConfigText(after);
  auto b = config::ParseConfigText(before);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Jobs["backup1"].Params.TotalSize, static_cast<std::int64_t>(bytes));
  EXPECT_EQ(a->Jobs["backup1"].Params.Total, 2500);
  // Clearing the totals lets the rest be compared as text; this relies on the first configuration
  // holding 0 for both. Sanitize runs on both sides so that they are normalised alike.
  a->Jobs["backup1"].Params.TotalSize = a->Jobs["backup1"].Params.Total = 0;
  a->Sanitize();
  b->Sanitize();
  EXPECT_EQ(a->AsString(), b->AsString());
}

}  // namespace
