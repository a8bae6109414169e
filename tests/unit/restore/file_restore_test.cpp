// File restore against a fake backup server on 127.0.0.1 and a catalog built by the tests.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../catalog/catalog_fixture.h"
#include "catalog/localdb.h"
#include "compression/io.h"
#include "config/config.h"
#include "config/paths.h"
#include "engine/progress.h"
#include "restore/file_restore.h"
#include "restore_test_util.h"
#include "support/test_support.h"
#include "util/clock.h"

namespace {

namespace fs = std::filesystem;
using restoretest::Archive;
using testsupport::ReadFile;

// Runs restores in-process against an HTTP server thread and checks three results: the files
// written, the requests the server recorded and the saved progress. The fixture writes a
// configuration and a catalog under a temporary folder, both tied to the job key below, and loads
// archives into its server. Run then builds a context from the configuration file and hands it to
// RunRestore. Tests that need other answers start a second server and save its URL into that file
// first, because the context is read from the file at each call. The last tests skip the server
// and call the smaller pieces directly.
constexpr char kJob[] = "backup1";

// One request as it arrived. The parameters are flattened into a map, so a name sent twice keeps
// the last value.
struct Request {
  std::string path;
  std::map<std::string, std::string> params;
  std::string progress_label;  // the job's progress label when the request arrived
};

// "/init", "/start_restoration", "/restore2" and "/stop_restoration" of a backup server.
class RestoreServer {
 public:
  // An unset status means 200, so a test names a status just to make a download fail.
  struct Answer {
    int status = 200;
    std::string body;
  };

  // The handlers are registered before the server thread starts. They run on server threads, so
  // they take mu_ for shared state, but only after record() has returned: record() locks the same
  // non-recursive mutex, and calling it with the lock held would deadlock.
  RestoreServer() {
    srv_.Get("/init", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // The restore tests succeed with this 404, so the client must carry on to the restoration
      // requests when discovery finds nothing.
      res.status = 404;
    });
    srv_.Post("/start_restoration", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::lock_guard lk(mu_);
      res.set_content(start_answer_, "application/json");
    });
    srv_.Get("/restore2", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::lock_guard lk(mu_);
      // Archives are keyed by fid alone. The other parameters do not change the answer, so tests
      // check them on the recorded request instead.
      auto it = archives_.find(req.get_param_value("fid"));
      if (it == archives_.end()) {
        res.status = 404;
        return;
      }
      // A stored status other than 200 is sent with its body, which lets a test check that the
      // server's text reaches the error message.
      res.status = it->second.status;
      res.set_content(it->second.body, "application/octet-stream");
    });
    srv_.Post("/stop_restoration", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(R"(["ok"])", "application/json");
    });
    run_.Start(srv_);
  }
  std::string url() const { return run_.url(); }
  void SetArchive(const std::string& fid, Answer a) {
    std::lock_guard lk(mu_);
    archives_[fid] = std::move(a);
  }
  void SetStartAnswer(std::string a) {
    std::lock_guard lk(mu_);
    start_answer_ = std::move(a);
  }
  std::vector<Request> Requests() {
    // Returns a copy made under the lock, so callers can walk and modify it while the server
    // thread may still append.
    std::lock_guard lk(mu_);
    return reqs_;
  }
  // The requests other than the base-URL discovery.
  std::vector<Request> RestoreRequests() {
    std::vector<Request> out;
    for (auto& r : Requests())
      if (r.path != "/init") out.push_back(r);
    return out;
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (auto& r : RestoreRequests()) out.push_back(r.path);
    return out;
  }
  std::vector<std::string> Restore2Fids() {
    std::vector<std::string> out;
    // A /restore2 request without a fid would show up here as an empty string and fail the
    // comparison, not vanish from the list.
    for (auto& r : RestoreRequests())
      if (r.path == "/restore2") out.push_back(r.params["fid"]);
    return out;
  }

 private:
  void record(const httplib::Request& req) {
    Request r;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.params[k] = v;
    // The client is still waiting for its answer here, so this is the label that was saved before
    // the request was sent. It is read before the lock is taken, which keeps file access out of
    // the locked section.
    r.progress_label = engine::ReadProgress(kJob).Label;
    std::lock_guard lk(mu_);
    reqs_.push_back(std::move(r));
  }

  httplib::Server srv_;
  std::mutex mu_;
  std::map<std::string, Answer> archives_;
  std::string start_answer_ = R"(["ok",null,{"restoration_id":"R1"}])";
  std::vector<Request> reqs_;
  testsupport::ServerThread run_;  // last: stops the server before the state its handlers use goes
};

// Maps every path to "mapped/<last element>", as a module's restore hook may.
std::optional<std::string> MapToLastElement(const std::string& path) {
  // "/a/b" becomes "/mapped/b" and "proxmox:/pve1/web-101/vm.conf" becomes "/mapped/vm.conf", so
  // entries from different folders land side by side.
  return "/mapped/" + fs::path(path).filename().string();
}

// Gives each test its own server, temporary folder, configuration and catalog. The server is a
// member, so it is already listening and its URL is known when SetUp writes the configuration.
class RunRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_ / "data";
    fs::create_directories(data_);
    conf_ = dir_ / "vexo.conf";
    setenv("VEXO_CONFIG_FILE", conf_.c_str(), 1);
    setenv("VEXO_ALT_DATADIR", data_.c_str(), 1);
    // Must come before GetDbPath below, so that the catalog is created in the temporary folder and
    // not in the real data folder.
    config::SetAltDataDir(data_.string());
    // An empty launcher: a reschedule asked for during a test starts nothing.
    config::SetRescheduleLauncher([] {});
    // The options keep a pointer to the fixture's clock. clock_ is declared before opts_, so it is
    // destroyed after it.
    opts_.Clock = &clock_;
    // An in-place restore writes to the very path stored in the catalog, so that path is built
    // from the resolved temporary folder, free of symbolic links. Only the parent is resolved,
    // because canonical() fails on a path that does not exist and "inplace" is not created yet.
    inplace_ = fs::canonical(dir_.path()) / "inplace";

    config::Config cfg;
    config::JobConfig j;
    j.Key = kJob;
    j.Label = "job";
    j.Params.Server = srv_.url();
    j.Params.Clientid = "uid-1";
    j.Params.Clientkey = "client-key-1";
    j.Params.Registered = true;
    j.Params.Active = 1;
    cfg.Jobs[kJob] = j;
    ASSERT_TRUE(cfg.Save(conf_.string()));

    catalogtest::CatalogBuilder db(catalog::GetDbPath(kJob));
    // Each row serves a test. 10, 20 and 40 have an archive on the server, 30 is a virtual machine
    // folder with no vm.conf row below it, and 50 and 60 get their broken answers in
    // FirstErrorStops. Fid 99 must stay absent, since that test uses it as the unknown one.
    db.File({.fid = "10", .pfid = "1", .path = "/etc/x"})
        .File({.fid = "20", .pfid = "1", .path = "/srv/y"})
        .File({.fid = "30", .pfid = "31", .path = "proxmox:/pve1/web-101", .type = "Dir"})
        .File({.fid = "31", .pfid = "0", .path = "proxmox:/pve1", .type = "Dir"})
        .File({.fid = "40", .pfid = "1", .path = (inplace_ / "z").string()})
        .File({.fid = "50", .pfid = "1", .path = "/srv/broken"})
        .File({.fid = "60", .pfid = "1", .path = "/srv/half"});
    // Closed before any restore opens the same database file.
    db.Close();

    // The sizes matter to later checks: "content-x" is one entry of 9 bytes, while the archive for
    // 20 has two entries, a folder and a file of 2 bytes.
    srv_.SetArchive("10", {200, Archive().File("/etc/x", "content-x", compression::kGzip).End().str()});
    srv_.SetArchive("20", {200, Archive().Dir("/srv").File("/srv/y", "yy", compression::kLz4).End().str()});
    srv_.SetArchive("40", {200, Archive().File((inplace_ / "z").string(), "in place").End().str()});
  }
  void TearDown() override {
    // The environment belongs to the whole process, so the variables would otherwise reach the
    // next test and point into a deleted folder.
    unsetenv("VEXO_CONFIG_FILE");
    unsetenv("VEXO_ALT_DATADIR");
  }

  // The context as the restore command builds it, from the configuration file as it is now.
  restore::RestoreContext Context() {
    restore::RestoreContext ctx;
    ctx.JobKey = kJob;
    // Reading the file here, not in SetUp, is what makes a server URL saved by a test take effect
    // on its next Run. The result is dereferenced unchecked, so the file must exist and parse.
    ctx.Job = config::ReadConfig(conf_.string())->GetJob(kJob);
    // The callbacks capture the fixture, so the context must not outlive the test.
    ctx.NewClient = [this](const config::JobConfig& job) -> std::shared_ptr<protocol::ClientInterface> {
      return protocol::NewClient(job, opts_);
    };
    ctx.ReportCritical = [this](const std::string& code, const util::Error& err) {
      // Kept as "code message" in order of arrival, so a test can compare both the text and the
      // number of reports.
      critical_.push_back(code + " " + err.message());
    };
    return ctx;
  }
  util::Status Run(const std::string& path, const std::vector<std::string>& fids, const std::string& dest,
                   bool recursive = true, const std::string& bid = "0") {
    return restore::RunRestore(Context(), path, fids, recursive, bid, dest);
  }

  RestoreServer srv_;
  testsupport::TempDir dir_;
  fs::path data_, conf_, inplace_;
  util::ManualClock clock_;
  protocol::ClientOptions opts_;
  std::vector<std::string> critical_;
};

TEST_F(RunRestoreTest, ByPathIntoFolder) {
  const fs::path dest = dir_ / "r";
  auto st = Run("/etc/x", {}, dest.string());
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_EQ(ReadFile(dest / "etc/x"), "content-x");
  auto reqs = srv_.RestoreRequests();
  // Has to be an ASSERT: the lines below index three requests, which would be out of range if one
  // were missing.
  ASSERT_EQ(srv_.Paths(), (std::vector<std::string>{"/start_restoration", "/restore2", "/stop_restoration"}));
  EXPECT_EQ(reqs[0].params["b64path"], "L2V0Yy94");
  EXPECT_EQ(reqs[1].params["fid"], "10");
  EXPECT_EQ(reqs[1].params["bid"], "0");
  EXPECT_EQ(reqs[1].params["recursive"], "1");
  EXPECT_EQ(reqs[1].params["depth"], "100");
  EXPECT_EQ(reqs[2].params["restoration_id"], "R1");
  // Labels as the server saw them, then the final state.
  EXPECT_EQ(reqs[0].progress_label, "Prepare restoration stream");
  // Still the first label, because no entry has been extracted when the download is requested. By
  // the time the session is closed the label has moved on.
  EXPECT_EQ(reqs[1].progress_label, "Prepare restoration stream");
  EXPECT_EQ(reqs[2].progress_label, "end restoration stream");
  auto p = engine::ReadProgress(kJob);
  EXPECT_EQ(p.Operation, "restore");
  EXPECT_EQ(p.Label, "Restore Ok");
  EXPECT_TRUE(p.End);
  EXPECT_EQ(p.Error, "");
  EXPECT_EQ(p.Total, 1);
  // The length of "content-x", so the size counts restored content and not the compressed bytes
  // sent.
  EXPECT_EQ(p.TotalSize, 9);
}

TEST_F(RunRestoreTest, QueryOfRestore2) {
  struct Case {
    std::string bid;
    bool recursive;
    std::string want_recursive;
  };
  // The flag must arrive as "1" or "0", and a bid other than "0" must pass through unchanged.
  for (const auto& c :
       std::vector<Case>{{"0", true, "1"}, {"0", false, "0"}, {"65a1f0c2e4b0a1b2c3d4e5f6", false, "0"}}) {
    SCOPED_TRACE(c.bid + (c.recursive ? " recursive" : " flat"));
    // A new server for each case starts with an empty request list, so the comparison with a
    // single fid holds in every round.
    RestoreServer srv;
    // An archive with an end record and no entries is a successful restore.
    srv.SetArchive("20", {200, Archive().End().str()});
    config::Config cfg = *config::ReadConfig(conf_.string());
    cfg.Jobs[kJob].Params.Server = srv.url();
    ASSERT_TRUE(cfg.Save(conf_.string()));
    auto st = Run("", {"20"}, (dir_ / "q").string(), c.recursive, c.bid);
    ASSERT_TRUE(st) << st.error().message();
    auto fids = srv.Restore2Fids();
    ASSERT_EQ(fids, std::vector<std::string>{"20"});
    for (auto& r : srv.RestoreRequests()) {
      // The session requests are recorded too, but these parameters are checked on the download
      // alone.
      if (r.path != "/restore2") continue;
      EXPECT_EQ(r.params["bid"], c.bid);
      EXPECT_EQ(r.params["recursive"], c.want_recursive);
      EXPECT_EQ(r.params["uid"], "uid-1");
    }
  }
}

TEST_F(RunRestoreTest, FidsInOrderAfterPath) {
  const fs::path dest = dir_ / "r";
  // The trailing slash on the destination must not change where files land.
  auto st = Run("/etc/x", {"20"}, dest.string() + "/");
  ASSERT_TRUE(st) << st.error().message();
  // The path's fid joins the list after the given ones.
  EXPECT_EQ(srv_.Restore2Fids(), (std::vector<std::string>{"20", "10"}));
  EXPECT_EQ(ReadFile(dest / "srv/y"), "yy");
  EXPECT_EQ(ReadFile(dest / "etc/x"), "content-x");
  auto p = engine::ReadProgress(kJob);
  EXPECT_EQ(p.Label, "Restore Ok");
  EXPECT_EQ(p.Total, 3) << "entries of both streams add up";
  // 9 bytes of "content-x" plus 2 of "yy". The folder entry counts in the total of 3 but adds no
  // size.
  EXPECT_EQ(p.TotalSize, 11);
}

// The first failing entry stops the restore before the next one and is recorded as the error.
TEST_F(RunRestoreTest, FirstErrorStops) {
  // In each case the first fid fails and the second is 10, which would succeed by itself. A
  // restored etc/x or a fid 10 in the request list therefore means the restore went on after the
  // error. An empty restore2_fids means the failure comes before any download.
  struct Case {
    const char* name;
    std::vector<std::string> fids;
    std::string error_part;
    std::vector<std::string> restore2_fids;
  };
  const std::vector<Case> cases = {
      {"server error", {"50", "10"}, "/restore2 unexpected status 500: server broke", {"50"}},
      {"truncated stream", {"60", "10"}, "unexpected EOF", {"60"}},
      {"fid not in catalog", {"99", "10"}, "99", {}},
      {"virtual machine directory without vm.conf", {"30", "10"}, "RestoreProxmoxVm: vm.conf not found in VM backup", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreServer srv;
    srv.SetArchive("50", {500, "server broke"});
    // Cut to 20 bytes and without an end record, so the reader runs out of data although the HTTP
    // answer itself is a complete 200.
    srv.SetArchive("60", {200, Archive().File("/half", "abcdef").str().substr(0, 20)});
    srv.SetArchive("10", {200, Archive().File("/etc/x", "content-x").End().str()});
    config::Config cfg = *config::ReadConfig(conf_.string());
    cfg.Jobs[kJob].Params.Server = srv.url();
    ASSERT_TRUE(cfg.Save(conf_.string()));
    // Named after the failing fid, so files from one case cannot influence the check of the next.
    const fs::path dest = dir_ / ("r-" + c.fids[0]);

    auto st = Run("", c.fids, dest.string());

    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(c.error_part), std::string::npos) << st.error().message();
    EXPECT_EQ(srv.Restore2Fids(), c.restore2_fids);
    EXPECT_FALSE(fs::exists(dest / "etc/x"));
    auto p = engine::ReadProgress(kJob);
    EXPECT_TRUE(p.End);
    // The saved error must equal the returned message exactly, not just contain part of it.
    EXPECT_EQ(p.Error, st.error().message());
    EXPECT_NE(p.Label, "Restore Ok");
  }
}

TEST_F(RunRestoreTest, InPlaceDestinations) {
  for (const std::string dest : {"INPLACE", ""}) {
    SCOPED_TRACE("dest '" + dest + "'");
    // Removes the file of the previous round, which would otherwise satisfy the check without a
    // restore. It also means the restore has to create the parent folder itself.
    fs::remove_all(inplace_);
    auto st = Run("", {"40"}, dest);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(ReadFile(inplace_ / "z"), "in place");
  }
}

TEST_F(RunRestoreTest, PathNotInCatalog) {
  // Nothing restored is a failure, not "Restore Ok".
  auto st = Run("/not/backed/up", {}, (dir_ / "r").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "RunRestore: /not/backed/up is not in the catalog");
  // The lookup fails before a session is opened, so there is nothing to close either. Only
  // discovery may have reached the server.
  EXPECT_EQ(srv_.RestoreRequests().size(), 0u);
  for (auto& r : srv_.Requests()) EXPECT_EQ(r.path, "/init");
  auto p = engine::ReadProgress(kJob);
  EXPECT_EQ(p.Label, "RunRestore: /not/backed/up is not in the catalog");
  EXPECT_TRUE(p.End);
  // The destination folder is not created for a restore that finds nothing.
  EXPECT_FALSE(fs::exists(dir_ / "r"));
}

// Without a session id the download still happens, and nothing is closed.
TEST_F(RunRestoreTest, FailedSessionStartIsOnlyLogged) {
  // The default answer carries restoration_id in its third element. An empty array has none.
  srv_.SetStartAnswer("[]");
  auto st = Run("", {"10"}, (dir_ / "r").string());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(srv_.Paths(), (std::vector<std::string>{"/start_restoration", "/restore2"}));
  EXPECT_EQ(ReadFile(dir_ / "r/etc/x"), "content-x");
}

// Entries that cannot be written do not stop the stream, but the restore does not end "Restore Ok".
TEST_F(RunRestoreTest, FailedEntriesEndInAnError) {
  const fs::path dest = dir_ / "r";
  // A folder already stands where the archive has a file, so writing that one entry fails while
  // its neighbours can succeed.
  fs::create_directories(dest / "srv/isdir");
  srv_.SetArchive("20", {200, Archive()
                                  .Dir("/srv")
                                  .File("/srv/isdir", "cannot replace a folder")
                                  .File("/srv/y", "yy")
                                  .End()
                                  .str()});

  auto st = Run("", {"20"}, dest.string());

  ASSERT_FALSE(st);
  // The three entries are the folder /srv, the blocked /srv/isdir and /srv/y. Folders count here
  // as well.
  const std::string want = "Extract: 1 of 3 entries could not be restored under " + dest.string();
  EXPECT_EQ(st.error().message(), want);
  EXPECT_EQ(ReadFile(dest / "srv/y"), "yy") << "the other entries are restored";
  auto p = engine::ReadProgress(kJob);
  EXPECT_TRUE(p.End);
  EXPECT_EQ(p.Error, want);
  EXPECT_NE(p.Label, "Restore Ok");
  // Comparing the whole list checks that the failure is reported once, not once per entry and
  // again at the end.
  EXPECT_EQ(critical_, std::vector<std::string>{"RestoreError " + want});
}

TEST(IsProxmoxVmDir, Cases) {
  struct Case {
    std::optional<catalog::DbFile> entry;
    bool want;
  };
  auto entry = [](std::string path, std::string type) {
    catalog::DbFile f;
    f.Path = std::move(path);
    f.Type = std::move(type);
    return std::optional<catalog::DbFile>(f);
  };
  // The deciding part is a slash after the node name: "proxmox:/pve1" is the node itself, while
  // "proxmox:/pve1/" already counts, even with nothing after the slash. The slash after the prefix
  // is optional. The type must be Dir and the prefix must open the path, so a file inside a
  // machine and "/proxmox:/a/b" are both refused.
  const std::vector<Case> cases = {
      {entry("proxmox:/pve1/web-101", "Dir"), true},
      {entry("proxmox:pve1/web-101", "Dir"), true},
      {entry("proxmox:/pve1", "Dir"), false},
      {entry("proxmox:/pve1/", "Dir"), true},
      {entry("proxmox:/pve1/web-101/vm.conf", "File"), false},
      {entry("vm:/h1/web-101", "Dir"), false},
      {entry("/proxmox:/a/b", "Dir"), false},
      {std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(restore::isProxmoxVmDir(c.entry), c.want) << (c.entry ? c.entry->Path : "<none>");
}

TEST(ExtractVarch, RenamesThroughTheHookAndReportsFromBase) {
  testsupport::TempDir dir;
  const std::string data = (dir / "data").string();
  fs::create_directories(data);
  // This test does not use the fixture, so it sets its own data folder before progress is saved
  // and read back.
  config::SetAltDataDir(data);
  restore::RestoreContext ctx;
  ctx.JobKey = kJob;
  ctx.RenameEntry = MapToLastElement;
  engine::ProgressInfo progress = engine::newProgressInfo(kJob, "restore", 0, 0);
  // Stands for an earlier stream that has already restored 5 entries and 100 bytes. Extraction has
  // to add to these numbers, not start from zero.
  progress.UpdateRestoreProgress(5, 100, "before", false);
  const std::string bytes =
      Archive().File("proxmox:/pve1/web-101/vm.conf", "conf").File("/a/b", "bb").End().str();
  compression::StringReader src(bytes);
  const std::string dest = (dir / "out").string();

  auto st = restore::ExtractVarch(ctx, src, dest, &progress);

  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadFile(dir / "out/mapped/vm.conf"), "conf");
  EXPECT_EQ(ReadFile(dir / "out/mapped/b"), "bb");
  // 5 + 2 entries, and below 100 + 4 + 2 bytes for "conf" and "bb".
  EXPECT_EQ(progress.Total, 7);
  EXPECT_EQ(progress.TotalSize, 106);
  EXPECT_EQ(progress.Label, dest + "/mapped/b");
  // Extraction leaves the operation open, since more streams may follow. Ending it is up to the
  // caller.
  EXPECT_FALSE(progress.End);
  // The label must have been saved too, not just changed in memory.
  EXPECT_EQ(engine::ReadProgress(kJob).Label, dest + "/mapped/b");

  // Without a hook every entry keeps its path.
  ctx.RenameEntry = nullptr;
  // The first reader has been consumed, so the same bytes need a new one. Passing nullptr below
  // shows that progress is optional.
  compression::StringReader again(bytes);
  ASSERT_TRUE(restore::ExtractVarch(ctx, again, dest, nullptr));
  // The "proxmox:" prefix does not become part of the path on disk.
  EXPECT_EQ(ReadFile(dir / "out/pve1/web-101/vm.conf"), "conf");
}

TEST(CountingWriter, CountsWhileAnotherTaskReads) {
  std::string out;
  compression::StringWriter sink(&out);
  // Atomic because this thread polls it while the writer thread adds to it. It is passed by
  // reference and must outlive the writer.
  std::atomic<std::int64_t> count{0};
  restore::countingWriter w(sink, count);
  constexpr int kWrites = 2000;
  std::thread writer([&] {
    // A failed ASSERT only leaves this lambda. The counter then stops short and the loop below
    // ends at its deadline instead of hanging.
    for (int i = 0; i < kWrites; ++i) ASSERT_TRUE(w.Write("abc", 3));
  });
  // The reader sees the counter grow up to the total, within a deadline.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::int64_t seen = 0;
  while (seen < 3 * kWrites && std::chrono::steady_clock::now() < deadline) {
    std::int64_t now = count.load();
    // The count may stand still between two reads but must not go back.
    EXPECT_GE(now, seen);
    seen = now;
    std::this_thread::yield();
  }
  // The string is not synchronized, so its size may be read only after the join. The full count is
  // 3 * 2000 = 6000 bytes.
  writer.join();
  EXPECT_EQ(count.load(), 3 * kWrites);
  EXPECT_EQ(out.size(), static_cast<std::size_t>(3 * kWrites));
}

}  // namespace
