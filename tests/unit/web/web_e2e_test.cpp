// A backup started, followed and restored through the web API, against the reference server.
#include <unistd.h>

#include "config/paths.h"
#include "integration/refserver_env.h"
#include "web/server.h"
#include "web_fixture.h"

namespace webtest {
namespace {

// The server runs inside this test while the backup and the restore run in processes of their own,
// so the test learns how they end by polling /jobs/backup1/progress.
TEST(WebEndToEnd, BackupProgressAndRestoreThroughTheApi) {
  vexotest::BackupWorld world;
  auto& env = world.env();
  testsupport::WriteFile(world.src() / "hello.txt", "hello through the web\n");
  testsupport::WriteFile(world.src() / "sub" / "b.bin", std::string(200000, 'b'));
  ::setenv("VEXO_CONFIG_FILE", env.conf().c_str(), 1);
  ::setenv("VEXO_CRON_DIR", env.cron().c_str(), 1);
  ::setenv("VEXO_ALT_DATADIR", env.data().c_str(), 1);
  config::SetAltDataDir(env.data().string());
  config::SetRescheduleLauncher([] {});

  web::Context ctx;
  ctx.self_exe = testsupport::VexoBin();
  ctx.resource_dir = env.root().string() + "/";
  web::Server server(ctx);
  auto port = server.Bind("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  std::thread serving([&] { (void)server.Serve(); });
  // A failed ASSERT returns from the test, so the cleanup sits in a destructor. Stop comes before
  // join, since Serve runs until stopped. stopper is declared after server and serving so that it
  // is destroyed before them: destroying a thread that is still joinable would terminate the
  // program.
  struct Stopper {
    web::Server& s;
    std::thread& t;
    ~Stopper() {
      s.Stop();
      t.join();
    }
  } stopper{server, serving};
  httplib::Client c("127.0.0.1", *port);
  c.set_read_timeout(60, 0);

  auto run = c.Post("/jobs/backup1/run_backup", "", "application/json");
  ASSERT_TRUE(run);
  ASSERT_EQ(run->status, 200);

  // Follow the progress the way the interface does, until the backup's own record says it ended.
  json last;
  int polls = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  // At 50 ms a turn, 180 seconds allow about 3600 polls, so the deadline normally ends the loop
  // long before the count does.
  while (std::chrono::steady_clock::now() < deadline && polls < 20000) {
    ++polls;
    auto r = c.Get("/jobs/backup1/progress");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    json p = json::parse(r->body, nullptr, false);
    ASSERT_FALSE(p.is_discarded()) << r->body;
    last = p;
    if (p.value("operation", "") == "backup" && p.value("end", false)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The loop also ends by running out of time, so the last answer is checked again.
  ASSERT_EQ(last.value("operation", ""), "backup") << last.dump();
  ASSERT_TRUE(last.value("end", false)) << last.dump();
  EXPECT_EQ(last.value("label", ""), "Backup OK") << last.dump();
  // The record carries the pid of the process doing the backup, which must not be this one.
  EXPECT_NE(last.value("pid", 0), ::getpid());

  // The backup is in the restore tree; walk down to the file.
  auto top = json::parse(c.Get("/jobs/backup1/resto_treenode/?path=")->body);
  ASSERT_EQ(top.size(), 1u) << top.dump();
  EXPECT_EQ(top[0]["icon"], "backup");
  // Stack of folders still to open, last in first out. The cap of 64 steps keeps the walk finite
  // if the file never turns up.
  std::vector<std::string> open{top[0]["path"]};
  json found;
  for (int steps = 0; steps < 64 && !open.empty() && found.is_null(); ++steps) {
    std::string p = open.back();
    open.pop_back();
    auto r = c.Get(("/jobs/backup1/resto_treenode/?path=" + httplib::detail::encode_query_param(p)).c_str());
    ASSERT_TRUE(r);
    for (auto& n : json::parse(r->body)) {
      if (n["name"] == "hello.txt") found = n;
      if (n["openable"].get<bool>()) open.push_back(n["path"]);
    }
  }
  ASSERT_FALSE(found.is_null());
  EXPECT_EQ(found["fullpath"], (world.src() / "hello.txt").string());
  const std::string node = found["path"];
  // A node path looks like bid_B/fid_F; skipping the five characters of "/fid_" leaves F, the id
  // that resto_versions is asked for.
  const std::string fid = node.substr(node.find("/fid_") + 5);
  auto versions = json::parse(c.Get(("/jobs/backup1/resto_versions/?fid=" + fid).c_str())->body);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0]["path"], node);

  auto stats = json::parse(c.Get("/jobs/backup1/stats")->body);
  EXPECT_EQ(stats.size(), 1u) << stats.dump();

  // Restore it into a folder and read it back.
  const fs::path out = env.root() / "restored";
  fs::create_directories(out);
  auto rr =
      c.Post("/jobs/backup1/run_restore",
             json{{"files", {node}}, {"restoration_directory", out.string()}}.dump(), "application/json");
  ASSERT_TRUE(rr);
  ASSERT_EQ(rr->status, 200);
  std::string restored;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (restored.empty() && std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    // The restore may be writing here meanwhile, so the error_code forms are used: an entry that
    // vanishes ends this pass instead of throwing, and the next pass tries again.
    for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename() == "hello.txt" && it->is_regular_file()) {
        std::string s = testsupport::ReadFile(it->path());
        // The expected text is 22 bytes long; a shorter file is still being written.
        if (s.size() == 22) restored = s;
      }
    }
    if (restored.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(restored, "hello through the web\n");

  // The restore process ends its server session after the files are written: wait for its own
  // record to say it ended, so that it does not outlive the test (and the server it talks to).
  json done;
  // Shares the 120-second limit started before the file search; 2400 polls of 50 ms come to the
  // same 120 seconds. The operation is checked too, because the finished backup's record also has
  // end set.
  for (int polls = 0; polls < 2400 && std::chrono::steady_clock::now() < until; ++polls) {
    auto r = c.Get("/jobs/backup1/progress");
    ASSERT_TRUE(r);
    done = json::parse(r->body, nullptr, false);
    if (done.value("operation", "") == "restore" && done.value("end", false)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(done.value("operation", ""), "restore") << done.dump();
  EXPECT_TRUE(done.value("end", false)) << done.dump();
}

}  // namespace
}  // namespace webtest
