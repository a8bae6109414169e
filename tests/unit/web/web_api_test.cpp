// Every route's main path and its errors, the middleware, the archives and bad input.
#include <atomic>
#include <set>

#include "config/config.h"
#include "engine/progress.h"
#include "web_fixture.h"

namespace webtest {
namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// One row of the route table: the request to send and what its answer must show. The name becomes
// the suffix of the generated test's name, so it must be unique in the table and hold only
// letters, digits or underscores, as GoogleTest demands.
struct RouteCase {
  std::string name, method, path, body;
  int status;
  // Matched as a substring, so a row can pin one field of a long JSON answer. An empty string is
  // found at position 0 in whatever comes back, so a row with "" here checks only the status and
  // the headers.
  std::string contains;  // in the answer body
};

// Joins the server fixture to the table, so each row runs as a test of its own with a new fixture
// object.
class RouteTest : public WebServerTest, public ::testing::WithParamInterface<RouteCase> {};

// The configuration is written before the server starts, and this happens again for each row. A
// row that changes a job, such as UpdateNumberAsText, therefore needs no undoing.
TEST_P(RouteTest, AnswersAsTheRouteSays) {
  WriteBasicConfig();
  Start();
  const RouteCase& c = GetParam();
  Answer a = Call(c.method, c.path, c.body);
  // The answer's body is printed on failure because the error text usually tells more than the
  // status.
  EXPECT_EQ(a.status, c.status) << a.body;
  EXPECT_NE(a.body.find(c.contains), std::string::npos) << a.body;
  // Every answer carries the cross-origin and cache headers.
  EXPECT_EQ(a.headers.find("Access-Control-Allow-Origin")->second, "*");
  EXPECT_EQ(a.headers.find("Access-Control-Allow-Headers")->second, "Content-Type, Authorization");
  EXPECT_EQ(a.headers.find("Cache-Control")->second, "no-store");
}

// Some rows are only meaningful in pairs. The JSON number 2000000 is refused because it turns into
// the text 2e+06, while the string "2000000" is accepted and comes back as a number. Incomplete
// registrations answer 200 with status "ko", but an unreadable body is a 400. An unknown job gives
// 200 when its configuration is read, 404 when it is updated and 409 when a calculation is asked
// for. The last row sends 1048586 spaces, ten bytes over 1 MiB, so the size limit has to answer
// before the JSON is judged.
INSTANTIATE_TEST_SUITE_P(
    Routes, RouteTest,
    ::testing::Values(
        RouteCase{"Version", "GET", "/version", "", 200, "5.2.17"},
        RouteCase{"Jobs", "GET", "/jobs", "", 200, R"({"id":"backup1","label":"First"})"},
        RouteCase{"JobInfoUnregistered", "GET", "/jobs/backup1", "", 200, R"("registered":false)"},
        RouteCase{"JobConfigPatterns", "GET", "/jobs/backup1/backup_config", "", 200,
                  R"("includepattern":"*.bak\n*.tmp")"},
        RouteCase{"JobConfigMissingIncludeWarns", "GET", "/jobs/backup1/backup_config", "", 200,
                  R"("icon":"warning")"},
        RouteCase{"JobConfigUnknownJobIsEmpty", "GET", "/jobs/nosuch/backup_config", "", 200,
                  R"("hour":"<nil>")"},
        RouteCase{"UpdateNumberTooBigForText", "POST", "/jobs/backup1/backup_config",
                  R"({"security.max_send_speed":2000000})", 400, "2e+06"},
        RouteCase{"UpdateNumberAsText", "POST", "/jobs/backup1/backup_config",
                  R"({"security.max_send_speed":"2000000"})", 200, R"("max_send_speed":2000000)"},
        RouteCase{"UpdateBadBoolean", "POST", "/jobs/backup1/backup_config", R"({"scheduler.monday":"yes"})",
                  400, "yes"},
        RouteCase{"UpdateNotJson", "POST", "/jobs/backup1/backup_config", "{not json", 400, "parse"},
        RouteCase{"UpdateNotObject", "POST", "/jobs/backup1/backup_config", "[1]", 400, "array"},
        RouteCase{"UpdateUnknownKey", "POST", "/jobs/backup1/backup_config", R"({"files.include":"/x"})", 400,
                  "unknown configuration key: files.include"},
        RouteCase{"UpdateUnknownJob", "POST", "/jobs/nosuch/backup_config", R"({"scheduler.hour":"1"})", 404,
                  "nosuch"},
        RouteCase{"RegisterNeedsName", "POST", "/jobs/backup1/register", R"({"server":"s","key":"k"})", 200,
                  R"({"status":"ko", "error":"Computer name field cannot be empty."})"},
        RouteCase{"RegisterNeedsKey", "POST", "/jobs/backup1/register", R"({"server":"s","name":"n"})", 200,
                  R"({"status":"ko", "error":"Contract key field cannot be empty."})"},
        RouteCase{"RegisterNeedsServer", "POST", "/jobs/backup1/register", R"({"key":"k","name":"n"})", 200,
                  R"({"status":"ko", "error":"Server field cannot be empty."})"},
        RouteCase{"RegisterBadBody", "POST", "/jobs/backup1/register", "", 400, "EOF"},
        RouteCase{
            "TreenodeTop", "GET", "/treenode/backup1/?path=", "", 200,
            R"([{"name":"/","path":"/","icon":"folder","checkable":false,"openable":true,"backuped":false,"state":"contains"}])"},
        RouteCase{"TreenodeDotDot", "GET", "/treenode/backup1/?path=/tmp/../etc", "", 400, "invalid path"},
        RouteCase{"CheckDotDot", "POST", "/jobs/backup1/check/?path=/a/../b", "", 400, "invalid path"},
        RouteCase{"CheckWithoutSlashIsNoRoute", "GET", "/jobs/backup1/check?path=/a", "", 404, "404"},
        RouteCase{"RestoTreeWithoutCatalog", "GET", "/jobs/backup1/resto_treenode/?path=", "", 200, "[]"},
        RouteCase{"RestoAllWithoutCatalog", "GET", "/jobs/backup1/resto_treenode_all/?path=", "", 200, "[]"},
        RouteCase{"VersionsWithoutCatalog", "GET", "/jobs/backup1/resto_versions/?fid=x", "", 200, "[]"},
        RouteCase{"StatsUnregistered", "GET", "/jobs/backup1/stats", "", 200, "[]"},
        RouteCase{"ProgressInitial", "GET", "/jobs/backup1/progress", "", 200, R"("end":true)"},
        RouteCase{"KillWithoutProgress", "POST", "/kill_current_task/backup1", "", 412,
                  "Error: cannot kill running process"},
        RouteCase{"KillIsPostOnly", "GET", "/kill_current_task/backup1", "", 405, ""},
        RouteCase{"CalcUnknownJob", "GET", "/jobs/nosuch/run_calc", "", 409, "nosuch job doesn't seem"},
        RouteCase{"RestoreBadBody", "POST", "/jobs/backup1/run_restore", "[", 400, ""},
        RouteCase{"RestoreNoBid", "POST", "/jobs/backup1/run_restore", R"({"files":["fid_1"]})", 200, ""},
        RouteCase{"SaveDisksBadBody", "POST", "/jobs/backup1/saveRemoteDisk", R"({"drive":"x"})", 400, ""},
        RouteCase{"SaveHypervisorsBadBody", "POST", "/jobs/backup1/saveHypervisor", R"([1])", 400, ""},
        RouteCase{"RenameBadBody", "POST", "/rename_job", "nope", 400, ""},
        RouteCase{"AddJobTraversal", "POST", "/add_job", R"({"jobid":"../../etc/x","label":"x"})", 400,
                  "invalid job key"},
        RouteCase{"JobKeyDotDotInPath", "GET", "/jobs/../progress", "", 400, "invalid job key"},
        RouteCase{"CredentialsPutWithoutArchive", "PUT", "/credentials", "", 405, ""},
        RouteCase{"UnknownPathWithoutArchive", "GET", "/nothing", "", 404, "404 page not found"},
        RouteCase{
            "LoginWithoutUsers", "POST", "/authenticate", "", 200,
            R"({"status":"ok","error":"","allow_config":true,"allow_restore":true,"allow_admin":true})"},
        RouteCase{"UsersListEmpty", "GET", "/credentials", "", 200, "[]"},
        RouteCase{"BodyOverOneMiB", "POST", "/add_job", std::string(1024 * 1024 + 10, ' '), 413, ""}),
    [](const auto& info) { return info.param.name; });

// A preflight request is answered 200 with no body, whatever the route would return for GET; a
// browser reads only the headers from it.
TEST_F(WebServerTest, OptionsAnswersEmptyWithHeaders) {
  WriteBasicConfig();
  Start();
  Answer a = Call("OPTIONS", "/jobs");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.headers.find("Access-Control-Allow-Methods")->second, "*");
}

TEST_F(WebServerTest, MissingConfigurationFileMeansNoUsers) {
  // Guards the premise: if the fixture had already made the file, the last check would prove
  // nothing about the server creating it.
  ASSERT_FALSE(fs::exists(conf()));
  Start();
  Answer a = Call("GET", "/jobs");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(fs::exists(conf()));
}

// Reading an unknown job answers with default values, and building those must not insert the job
// into the stored configuration.
TEST_F(WebServerTest, UnknownJobConfigIsNotAddedToTheFile) {
  WriteBasicConfig();
  Start();
  ASSERT_EQ(Call("GET", "/jobs/nosuch/backup_config").status, 200);
  // Searches the whole text of the file, so the name would be found under whatever key it had been
  // stored.
  EXPECT_EQ(ReadConf().find("nosuch"), std::string::npos);
}

// An update is all or nothing. The hour is acceptable and the boolean is not, so a server that
// applied keys one by one and saved as it went would leave hour 3 behind.
TEST_F(WebServerTest, RejectedUpdateLeavesTheFileUntouched) {
  WriteBasicConfig();
  Start();
  const std::string before = ReadConf();
  ASSERT_EQ(CallJson("POST", "/jobs/backup1/backup_config",
                     json{{"scheduler.hour", "3"}, {"scheduler.monday", "yes"}})
                .status,
            400);
  // Compares the full text, so even a rewrite with the same meaning but another layout fails.
  EXPECT_EQ(ReadConf(), before);
}

TEST_F(WebServerTest, JobListChanges) {
  WriteBasicConfig();
  Start();
  // The key is normalised on the way in: the outer spaces are dropped and the inner one becomes a
  // dash, so " my job " is stored as "my-job", the id that the next requests must use. The body is
  // a JSON string, hence the quotes inside the expected text.
  ASSERT_EQ(CallJson("POST", "/add_job", json{{"jobid", " my job "}, {"label", "Mine"}}).body, "\"ok\"");
  ASSERT_EQ(CallJson("POST", "/rename_job", json{{"jobid", "my-job"}, {"label", "Renamed"}}).status, 200);
  auto jobs = Call("GET", "/jobs").Json();
  // A set makes the comparison independent of the order in which jobs are listed.
  std::set<std::pair<std::string, std::string>> got;
  for (auto& j : jobs) got.insert({j["id"].get<std::string>(), j["label"].get<std::string>()});
  EXPECT_EQ(got,
            (std::set<std::pair<std::string, std::string>>{{"backup1", "First"}, {"my-job", "Renamed"}}));

  ASSERT_EQ(CallJson("POST", "/del_job", json{{"jobid", "my-job"}}).status, 200);
  // This removes the last job. The list does not become empty: one job with the same id remains.
  ASSERT_EQ(CallJson("POST", "/del_job", json{{"jobid", "backup1"}}).status, 200);
  jobs = Call("GET", "/jobs").Json();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["id"], "backup1");
  // The label tells the two apart: "First" was the deleted job's, "Backup" belongs to the default
  // entry that took its place.
  EXPECT_EQ(jobs[0]["label"], "Backup");
}

TEST_F(WebServerTest, DisksAndHypervisorsAreStoredThroughTheConfiguration) {
  WriteBasicConfig();
  // Atomic because the hook is called from the server's side while the test runs on its own
  // thread.
  std::atomic<int> hooks{0};
  web::Context ctx;
  ctx.after_update_config = [&](config::JobConfig&) { ++hooks; };
  Start(ctx);
  // The second disk gives only a drive, so absent fields must be accepted.
  json disks = json::array({{{"drive", "Z:"}, {"unc", "//nas/a"}, {"user", "u"}}, {{"drive", "Y:"}}});
  ASSERT_EQ(CallJson("POST", "/jobs/backup1/saveRemoteDisk", disks).body, "\"ok\"");
  json hv = json::array({{{"id", "pve1"},
                          {"type", "proxmox"},
                          {"url", "https://pve:8006"},
                          {"insecure", true},
                          {"username", "root@pam"},
                          {"password", "s3cret"}}});
  ASSERT_EQ(CallJson("POST", "/jobs/backup1/saveHypervisor", hv).body, "\"ok\"");
  // An absent job changes nothing and still answers "ok".
  ASSERT_EQ(CallJson("POST", "/jobs/nosuch/saveHypervisor", hv).body, "\"ok\"");
  // One call for the disks and one for the hypervisors of backup1. The third save named an absent
  // job, so it must not reach the hook.
  EXPECT_EQ(hooks.load(), 2);

  // Reads the file again instead of asking the server, which proves that the changes were saved
  // and not just held in memory.
  auto cfg = config::ReadConfig(conf().string());
  ASSERT_TRUE(cfg.has_value());
  EXPECT_FALSE(cfg->Jobs.contains("nosuch"));
  const auto& job = cfg->Jobs.at("backup1");
  ASSERT_EQ(job.RemoteDisk.size(), 2u);
  // Each disk is stored as a small map whose key carries its position: element 0 under "disk0",
  // element 1 under "disk1". A wrong key makes at() throw, which also fails the test.
  EXPECT_EQ(job.RemoteDisk[0].at("disk0").Unc, "//nas/a");
  EXPECT_EQ(job.RemoteDisk[1].at("disk1").Drive, "Y:");
  ASSERT_EQ(job.Hypervisors.size(), 1u);
  EXPECT_EQ(job.Hypervisors[0].Password, "s3cret");
  EXPECT_TRUE(job.Hypervisors[0].Insecure);

  // The same data as the interface sees it, under the lower-case names hypervisor and remote_disk.
  auto gui = Call("GET", "/jobs/backup1/backup_config").Json();
  EXPECT_EQ(gui["hypervisor"][0]["url"], "https://pve:8006");
  EXPECT_EQ(gui["remote_disk"].size(), 2u);
}

TEST_F(WebServerTest, ScheduleChangeReschedulesAndOtherKeysDoNot) {
  WriteBasicConfig();
  std::vector<std::string> rescheduled;
  std::mutex mu;
  web::Context ctx;
  // Stands in for the scheduler and notes the hour it was handed, so the test sees both how often
  // it was called and with which configuration.
  ctx.reschedule = [&](const config::JobConfig& j) {
    std::lock_guard lk(mu);
    rescheduled.push_back(j.Scheduler.Hour.AsText());
  };
  Start(ctx);
  ASSERT_EQ(
      CallJson("POST", "/jobs/backup1/backup_config", json{{"script.after_backup", "/opt/a.sh"}}).status,
      200);
  // A script key does not touch the schedule, so the hook must still be unused here.
  EXPECT_TRUE(rescheduled.empty());
  auto a = CallJson("POST", "/jobs/backup1/backup_config", json{{"scheduler.hour", "23"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Json()["scheduler"]["hour"], "23");
  // Exactly one entry, and it is the new hour: the hook gets the job after the change was applied,
  // and has run by the time the answer arrives.
  EXPECT_EQ(rescheduled, std::vector<std::string>{"23"});
}

// The selection itself comes from the basic configuration; this test only creates the matching
// files and folders on disk.
TEST_F(WebServerTest, SelectionTreeOrderAndStates) {
  WriteBasicConfig();
  const fs::path sel = root() / "sel";
  for (auto d : {"Bob", "alice", ".hidden", "gone"}) fs::create_directories(sel / d);
  for (auto f : {"Zed.txt", "b.txt", ".dot"}) WriteFile(sel / f, "x");
  // A link to a folder must be listed among the folders and carry the folder icon.
  fs::create_symlink(sel / "alice", sel / "link");
  Start();
  auto nodes = Call("GET", "/treenode/backup1/?path=" + sel.string()).Json();
  std::vector<std::string> names;
  for (auto& n : nodes) names.push_back(n["name"]);
  // Folders come before files. Within each group, names starting with a dot go last and the rest
  // are sorted without regard to case, which is why alice precedes Bob and b.txt precedes Zed.txt
  // although capitals sort first in plain byte order.
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "Bob", "gone", "link", ".hidden", "b.txt", "Zed.txt",
                                             ".dot"}));
  for (auto& n : nodes) {
    if (n["name"] == "gone") {
      EXPECT_EQ(n["state"], "excluded");
    } else if (n["name"] == "alice") {
      EXPECT_EQ(n["state"], "included");
    } else if (n["name"] == "link") {
      EXPECT_EQ(n["icon"], "folder");
    }
  }
}

// The check route is a toggle: the first call adds the path to the selection and the second takes
// it out again.
TEST_F(WebServerTest, CheckTwiceRestoresTheSelection) {
  WriteBasicConfig();
  // The folder must exist, since a path that is not on disk is refused, as the end of this test
  // shows.
  fs::create_directories(root() / "other");
  Start();
  // Plain auto copies the file selection, so it outlives the temporary configuration it is read
  // from.
  auto before = config::ReadConfig(conf().string())->Jobs.at("backup1").Files;
  const std::string p = (root() / "other").string();
  auto a = Call("POST", "/jobs/backup1/check/?path=" + p);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json()["state"], "selected");
  auto mid = config::ReadConfig(conf().string())->Jobs.at("backup1").Files.Include;
  EXPECT_NE(std::find(mid.begin(), mid.end(), p), mid.end());
  ASSERT_EQ(Call("POST", "/jobs/backup1/check/?path=" + p).status, 200);
  auto after = config::ReadConfig(conf().string())->Jobs.at("backup1").Files;
  // The include list is sorted when it is saved, so the original list has to be sorted before the
  // two can be equal.
  auto sorted = before.Include;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(after.Include, sorted);
  // A path that is not on disk: 400 with an empty body.
  auto missing = Call("POST", "/jobs/backup1/check/?path=" + (root() / "nowhere").string());
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "");
}

// Six writers save the same job while a reader keeps loading the file. It must parse at each
// moment, and the final content must stem from a single request.
TEST_F(WebServerTest, ConcurrentSavesOfOneJobLeaveTheFileWhole) {
  WriteBasicConfig();
  Start();
  std::atomic<bool> done{false};
  std::atomic<int> unreadable{0};
  std::thread reader([&] {
    // Stops when the writers are finished, or after 2000 reads at the latest. A load that fails
    // means the reader caught a half-written file.
    for (int i = 0; i < 2000 && !done; ++i)
      if (!config::ReadConfig(conf().string())) ++unreadable;
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        // Both values identify the writer. For t = 3 and i = 5 the minute is 35 and the expression
        // is 2000 times 'd'. The largest minute is 57, so it stays a valid one, and the long
        // expression makes the write bigger.
        json body{{"scheduler.min", std::to_string(t * 10 + i)},
                  {"files.expression", std::string(2000, 'a' + t)}};
        if (CallJson("POST", "/jobs/backup1/backup_config", body).status != 200) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only after all writers are joined, so the reader overlaps with their saves for as long as
  // its loop lasts.
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(unreadable.load(), 0);
  auto cfg = config::ReadConfig(conf().string());
  ASSERT_TRUE(cfg.has_value());
  const auto& job = cfg->Jobs.at("backup1");
  // One writer's whole change: the minute and the expression come from the same request.
  const int min = std::stoi(job.Scheduler.Min.AsText());
  // Since i stays below 10, dividing the minute by 10 gives the writer back: 35 / 10 = 3, so the
  // text must consist of 'd'. A mix of two requests would break this match.
  EXPECT_EQ(job.Files.Expression, std::string(2000, static_cast<char>('a' + min / 10)));
}

// A recorded process id alone is no licence to kill: it may name the server itself, or have passed
// to an unrelated program.
TEST_F(WebServerTest, KillRefusesTheServerAndForeignPrograms) {
  WriteBasicConfig();
  Start();
  // The progress route writes the initial record, which names this (the server's) process.
  ASSERT_EQ(Call("GET", "/jobs/backup1/progress").status, 200);
  auto own = Call("POST", "/kill_current_task/backup1");
  EXPECT_EQ(own.status, 406);
  EXPECT_EQ(own.body, "Current  operation cannot be stopped.");

  // A live process of another program under the recorded id is left alone.
  testsupport::ProcOptions o;
  o.args = {"30"};
  testsupport::Child sleeper("/bin/sleep", o);
  engine::ProgressInfo p = engine::NewProgressInfoInitialized("backup1");
  // Together with the operation below, this makes the record look like a running backup, so the
  // refusal has to come from what the process id belongs to.
  p.End = false;
  p.Operation = "backup";
  p.Pid = sleeper.pid();
  // Replaces the initial record that the progress route wrote, so it must come after that request.
  p.WriteProgress();
  auto foreign = Call("POST", "/kill_current_task/backup1");
  EXPECT_EQ(foreign.status, 410);
  EXPECT_EQ(::kill(sleeper.pid(), 0), 0) << "the foreign process was killed";
  sleeper.Signal(SIGKILL);
}

TEST_F(WebServerTest, KillStopsThisProgramsTask) {
  WriteBasicConfig();
  Start();
  // A vexo process that waits: runHttp on a port of its own.
  testsupport::ProcOptions o;
  // Port 0 lets the system pick a free port, so this second server cannot collide with the one
  // under test.
  o.args = {"runHttp", "--privileged", "--listen", "127.0.0.1:0"};
  o.env_set = {{"VEXO_CONFIG_FILE", conf().string()}, {"VEXO_ALT_DATADIR", data().string()}};
  // Runs the real program, so the recorded id belongs to a process of the kind that the kill route
  // accepts, unlike the sleep command in the test before.
  testsupport::Child task(testsupport::VexoBin(), o);
  engine::ProgressInfo p = engine::NewProgressInfoInitialized("backup1");
  p.End = false;
  p.Operation = "backup";
  p.Pid = task.pid();
  p.WriteProgress();
  auto a = Call("POST", "/kill_current_task/backup1");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "ok");
  auto r = task.Wait(std::chrono::seconds(20));
  // The signal shows that the task was killed and did not end by itself.
  EXPECT_EQ(r.term_signal, SIGKILL);
  // The route must also close the record; otherwise the job would go on showing a running backup
  // whose process is gone.
  auto after = engine::ReadProgress("backup1");
  EXPECT_TRUE(after.End);
  EXPECT_EQ(after.Label, "Killed");
}

TEST_F(WebServerTest, CalcFailureIsAnAnswerAndTheServerGoesOn) {
  WriteBasicConfig();
  std::atomic<int> calcs{0};
  web::Context ctx;
  // Fails each time on purpose, and counts its calls so the test can tell a refused request from a
  // calculation that started.
  ctx.run_calc = [&](const std::string&) -> util::Status {
    ++calcs;
    return util::Fail("walk failed");
  };
  Start(ctx);
  auto bad = Call("GET", "/jobs/nosuch/run_calc");
  EXPECT_EQ(bad.status, 409);
  // The unknown job was refused before the hook was reached.
  EXPECT_EQ(calcs.load(), 0);
  // The refusal is also kept as the error in the progress record under that job's name, where a
  // client polling for progress finds it.
  auto prog = Call("GET", "/jobs/nosuch/progress").Json();
  EXPECT_NE(prog["error"].get<std::string>().find("nosuch job"), std::string::npos);
  // The status reports that the calculation was accepted, not how it ended, so it is 200 although
  // the hook fails.
  EXPECT_EQ(Call("GET", "/jobs/backup1/run_calc").status, 200);
  EXPECT_EQ(Call("GET", "/version").status, 200);
  Stop();  // joins the calculation
  // Counted after Stop because the calculation may still be running when the answer arrives. The
  // single call is the one for backup1.
  EXPECT_EQ(calcs.load(), 1);
}

TEST_F(WebServerTest, CheckPortProbesTheConfiguredEndpoint) {
  WriteBasicConfig();
  testsupport::RecordingServer live;
  struct Case {
    int port;
    bool reachable;
  } cases[] = {{testsupport::RefusedPort(), false}, {live.port(), true}};
  for (const auto& c : cases) {
    // The endpoint is handed over at Start, so each case needs its own context and a stopped
    // server before the next one begins.
    web::Context ctx;
    ctx.probe_host = "127.0.0.1";
    ctx.probe_port = c.port;
    Start(ctx);
    // "log" is true in both cases; only "server" follows the result of the probe.
    EXPECT_EQ(Call("GET", "/check_port").Json(), (json{{"log", true}, {"server", c.reachable}})) << c.port;
    Stop();
  }
}

TEST_F(WebServerTest, ArchivesAreServedFromMemory) {
  WriteBasicConfig();
  // Both archives are written before Start, so they are in place when the server comes up.
  WriteZip(root() / "gui.zip",
           {{"index.html", "<h1>ui</h1>"}, {"app/main.js", "let x=1;"}, {"app/index.html", "sub"}});
  WriteZip(root() / "static.zip", {{"static/style.css", "body{}"}});
  Start();
  // A path that ends in a slash gets the index.html of that folder, so "/app/" answers "sub".
  // Entries of the static archive keep their "static/" prefix, so the request path matches the
  // entry name. A path with ".." is not resolved to the index but gets 404. With an interface
  // archive present, PUT on /credentials gives 404 instead of the 405 in the route table, while
  // /version is still answered by the API.
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, "<h1>ui</h1>"},
      {"GET", "/app/main.js", 200, "let x=1;"},
      {"GET", "/app/", 200, "sub"},
      {"GET", "/static/style.css", 200, "body{}"},
      {"GET", "/missing.js", 404, "404 page not found\n"},
      {"GET", "/static/../index.html", 404, "404 page not found\n"},
      // An API path with a method its routes refuse goes to the interface's files.
      {"PUT", "/credentials", 404, "404 page not found\n"},
      {"GET", "/version", 200, "5.2.17"},
  };
  for (const auto& c : cases) {
    Answer a = Call(c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.path;
  }
  // The type must fit the file's extension, since browsers refuse module scripts that are served
  // under a type other than JavaScript.
  EXPECT_EQ(Call("GET", "/app/main.js").headers.find("Content-Type")->second,
            "text/javascript; charset=utf-8");
}

}  // namespace
}  // namespace webtest
