/*
 * Checks which entries OsFileIterator reports when it walks a folder under the filters of a
 * JobConfig, and how it copes with what it cannot read. The Walk fixture builds a small tree in a
 * temporary folder and sends the log to a file there, so tests can look for messages afterwards.
 * Scan hands entries to a callback as VFiles, and Run collects them by relative path for
 * comparison with an expected map. Failures on single entries go to the log and an optional error
 * callback while Scan itself still succeeds. The last tests call Keep and CheckPath directly,
 * without touching the disk.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "engine/os_file_iterator.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::WriteFile;

// data/
//   a.txt (10 bytes)  big.doc (2000 bytes)
//   tmp/x
//   sub/ c.doc  node_modules/m.js
//   link -> sub
class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    root = (dir / "data").string();
    WriteFile(dir / "data/a.txt", std::string(10, 'a'));
    WriteFile(dir / "data/big.doc", std::string(2000, 'b'));
    WriteFile(dir / "data/tmp/x", "x");
    WriteFile(dir / "data/sub/c.doc", "c");
    WriteFile(dir / "data/sub/node_modules/m.js", "m");
    fs::create_directory_symlink(dir / "data/sub", dir / "data/link");
    // Debug level lets the file hook catch everything the walk logs; the log lies beside data,
    // outside the walked tree, so it never shows up as an entry.
    logging::SetLevel(logging::Level::Debug);
    logging::AddFileHook((dir / "log").string(), logging::Level::Debug);
  }
  void TearDown() override {
    // The logging setup is global and the log file lies in the temporary folder, so the hook is
    // removed here, before the fixture's members and that folder are destroyed.
    logging::RemoveFileHook();
    logging::SetLevel(logging::Level::Info);
  }

  // Relative path -> type of every reported entry.
  std::map<std::string, std::string> Run(config::JobConfig job, const std::string& include,
                                         std::vector<engine::VFile>* all = nullptr) {
    std::map<std::string, std::string> seen;
    engine::OsFileIterator it(vlogger, job);
    auto st = it.Scan(include, [&](engine::VFile f) {
      std::string rel = fs::path(f.FullPath).lexically_relative(dir.path()).string();
      // A repeated entry would silently overwrite its map slot, so duplicates are caught here.
      EXPECT_FALSE(seen.contains(rel)) << "reported twice: " << rel;
      seen[rel] = f.Type;
      if (all) all->push_back(f);
    });
    // Run also demands that Scan succeeds, so a test that calls it with a missing or excluded root
    // checks at the same time that this is no error.
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return seen;
  }

  testsupport::TempDir dir;
  std::string root;
  std::shared_ptr<api::VLoggerCnx> vlogger = std::make_shared<api::VLoggerCnx>();
};

TEST_F(Walk, SelectionRules) {
  using M = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    std::vector<std::string> exclude, excludepattern, includepattern;
    std::string expression;
    M want;
  } cases[] = {
      {"everything, links not followed",
       {},
       {},
       {},
       "",
       M{{"data", "Dir"},
         {"data/a.txt", "File"},
         {"data/big.doc", "File"},
         {"data/tmp", "Dir"},
         {"data/tmp/x", "File"},
         {"data/sub", "Dir"},
         {"data/sub/c.doc", "File"},
         {"data/sub/node_modules", "Dir"},
         {"data/sub/node_modules/m.js", "File"},
         {"data/link", "Link"}}},
      {"excluded folder neither reported nor entered",
       {"DATA/tmp"},
       {},
       {},
       "",
       M{{"data", "Dir"},
         {"data/a.txt", "File"},
         {"data/big.doc", "File"},
         {"data/sub", "Dir"},
         {"data/sub/c.doc", "File"},
         {"data/sub/node_modules", "Dir"},
         {"data/sub/node_modules/m.js", "File"},
         {"data/link", "Link"}}},
      {"include pattern keeps folders",
       {},
       {},
       {"*.doc"},
       "",
       M{{"data", "Dir"},
         {"data/big.doc", "File"},
         {"data/tmp", "Dir"},
         {"data/sub", "Dir"},
         {"data/sub/c.doc", "File"},
         {"data/sub/node_modules", "Dir"}}},
      {"exclude pattern below any node_modules",
       {},
       {"**/node_modules/**"},
       {},
       "Type != \"Link\"",
       M{{"data", "Dir"},
         {"data/a.txt", "File"},
         {"data/big.doc", "File"},
         {"data/tmp", "Dir"},
         {"data/tmp/x", "File"},
         {"data/sub", "Dir"},
         {"data/sub/c.doc", "File"},
         {"data/sub/node_modules", "Dir"}}},
      {"expression drops small files only",
       {},
       {},
       {},
       "Size > 1000",
       M{{"data", "Dir"},
         {"data/big.doc", "File"},
         {"data/tmp", "Dir"},
         {"data/sub", "Dir"},
         {"data/sub/node_modules", "Dir"}}},
  };
  for (auto& c : cases) {
    config::JobConfig job;
    // DATA stands for the root, whose path is known only at run time; excludes need absolute paths
    // to match.
    for (auto& e : c.exclude) job.Files.Exclude.push_back(util::ReplaceAll(e, "DATA", root));
    job.Files.Excludepattern = c.excludepattern;
    job.Files.Includepattern = c.includepattern;
    job.Files.Expression = c.expression;
    EXPECT_EQ(Run(job, root), c.want) << c.name;
  }
}

TEST_F(Walk, ExcludedRootIsListedOneLevelAndEverythingDropped) {
  config::JobConfig job;
  // The exclude wins even over the root that was asked for, and the walk ends without an error.
  job.Files.Exclude = {root};
  EXPECT_TRUE(Run(job, root).empty());
}

TEST_F(Walk, RootThatIsALinkIsFollowed) {
  std::vector<engine::VFile> all;
  auto seen = Run({}, root + "/link", &all);
  // The same link is reported as a Link when met inside a walk, but as a Dir when it is the root.
  // Its children are listed under the link's own path, not under data/sub.
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"data/link", "Dir"},
                                                      {"data/link/c.doc", "File"},
                                                      {"data/link/node_modules", "Dir"},
                                                      {"data/link/node_modules/m.js", "File"}}));
  // The root is reported first, and its OsPath keeps the link's path instead of the resolved one.
  EXPECT_EQ(all[0].OsPath, root + "/link");
}

TEST_F(Walk, FirstKeptEntryOfEachFolderAsksForItsParents) {
  WriteFile(dir / "flat/a.skip", "");
  WriteFile(dir / "flat/b.keep", "");
  WriteFile(dir / "flat/c.keep", "");
  config::JobConfig job;
  // The order in which a folder lists its files is not fixed. If a.skip comes first, the request
  // must pass on to the next file that is kept and not be lost with the dropped one.
  job.Files.Excludepattern = {"*.skip"};
  std::vector<engine::VFile> all;
  Run(job, (dir / "flat").string(), &all);
  int flagged_files = 0;
  for (auto& f : all) {
    if (f.Type == "Dir") {
      EXPECT_TRUE(f.ShouldCheckParent);  // the root
      continue;
    }
    flagged_files += f.ShouldCheckParent;
  }
  // The flat folder itself and two kept files; a.skip is gone.
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(flagged_files, 1);  // whichever of the two kept files came first
}

TEST_F(Walk, WrongExpressionKeepsEveryFileAndLogsEach) {
  config::JobConfig job;
  job.Files.Expression = "Size >";
  auto seen = Run(job, root);
  // Four folders, five files and one link: an expression that cannot be parsed drops nothing.
  EXPECT_EQ(seen.size(), 10u);
  std::string log = testsupport::ReadFile(dir / "log");
  size_t count = 0;
  for (size_t p = log.find("expression evaluation error: "); p != std::string::npos;
       p = log.find("expression evaluation error: ", p + 1))
    ++count;
  EXPECT_EQ(count, 6u);  // one per non-directory entry (five files and the link)
}

TEST_F(Walk, MissingRootIsReportedOnceAndIsNoError) {
  testsupport::RecordingServer srv;
  vlogger->Server = srv.url();
  // A server and a client must both be set on the logger, so that the report reaches the recording
  // server and can be read back.
  vlogger->HttpClient = std::make_shared<api::LogHttpClient>(5000);
  auto seen = Run({}, root + "/nope");
  EXPECT_TRUE(seen.empty());
  ASSERT_EQ(vlogger->Flush(), 0u);  // posts leave from the log's own thread
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto msg = reqs[0].params.find("message");
  ASSERT_NE(msg, reqs[0].params.end());
  EXPECT_EQ(msg->second, "IncludePathError ScanCb warning: include path does not exist on disk - stat " +
                             root + "/nope: No such file or directory");
  // The level is FATAL although the text says warning and Scan returned success.
  EXPECT_EQ(reqs[0].params.find("levelname")->second, "FATAL");
}

TEST_F(Walk, UnreadableSubfolderIsSkipped) {
  ::chmod((dir / "data/tmp").c_str(), 0);
  // The folder itself is still reported, since examining it needs access only to its parent; what
  // it contains cannot be listed. The mode is set back at the end so that the temporary folder can
  // be emptied.
  std::map<std::string, std::string> seen;
  if (geteuid() != 0) {
    seen = Run({}, root);
  } else {
    // Root reads every folder: walk as an unprivileged user in a child process.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // A failed gtest check in the child would not reach the parent, so the child reports through
    // its exit code (3: could not change user, 4: Scan failed) and sends the paths it saw through
    // the pipe.
    if (pid == 0) {
      close(p[0]);
      // The order matters: groups go first, because once the user id has changed the process may
      // no longer change its groups.
      if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
          setresuid(65534, 65534, 65534) != 0)
        _exit(3);
      std::string out;
      // The child walks with no logger at all, so the iterator has to accept null here.
      engine::OsFileIterator it(nullptr, config::JobConfig{});
      auto st = it.Scan(root, [&](engine::VFile f) {
        out += fs::path(f.FullPath).lexically_relative(dir.path()).string() + "\n";
      });
      if (!st) _exit(4);
      (void)!write(p[1], out.data(), out.size());
      // _exit skips destructors and exit handlers, so the child does not delete the temporary
      // folder that the parent still uses.
      _exit(0);
    }
    // The parent's copy of the write end must be closed, or the read loop below would never see
    // the end of the stream.
    close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, n);
    close(p[0]);
    int status = 0;
    // Waiting only after the pipe is drained avoids a deadlock with a child that is blocked on a
    // full pipe.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Only paths cross the pipe, so the types stay empty; the checks below look at the keys alone.
    for (auto& l : util::Split(out, "\n"))
      if (!l.empty()) seen[l] = "";
  }
  ::chmod((dir / "data/tmp").c_str(), 0755);
  EXPECT_TRUE(seen.contains("data/tmp"));
  EXPECT_FALSE(seen.contains("data/tmp/x"));
  EXPECT_TRUE(seen.contains("data/sub/c.doc"));  // the walk went on after the unreadable folder
}

// Entries and folders that disappear while the walk is under way: each is reported on the remote
// log ("ScanError") and to the error callback, and the walk goes on with the rest.
TEST_F(Walk, EntriesGoneDuringTheWalkAreReportedAndSkipped) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    // Called for every entry; removes something the walker has listed but not yet examined.
    std::function<void(const std::string& rel)> on_entry;
    std::size_t reported;
    std::string still_seen;  // walked after the failure
  };
  const fs::path d = dir.path();
  const std::vector<Case> cases = {
      {"folder removed before it is opened", [] {},
       [d](const std::string& rel) {
         // This runs inside the callback for the folder itself: the walker has reported it but not
         // opened it yet, so the opening fails.
         if (rel == "data/tmp") fs::remove_all(d / "data/tmp");
       },
       1, "data/sub/c.doc"},
      // Whichever of the two links comes first removes the other: listed, then gone at lstat.
      {"link removed before lstat",
       [d] {
         fs::create_directories(d / "data/pair");
         fs::create_symlink("a", d / "data/pair/l1");
         fs::create_symlink("b", d / "data/pair/l2");
       },
       [d](const std::string& rel) {
         // The walker has read both names by the time it reports the first link. Removing the
         // other makes its lstat fail, so exactly one error follows whichever comes first.
         if (rel == "data/pair/l1") fs::remove(d / "data/pair/l2");
         if (rel == "data/pair/l2") fs::remove(d / "data/pair/l1");
       },
       1, "data/sub/c.doc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    std::vector<std::string> errors;
    // The error callback receives the path and the error; both are kept so that a wrong count
    // prints what was reported.
    engine::OsFileIterator it(vlogger, {}, [&](const std::string& path, const util::Error& err) {
      errors.push_back(path + " | " + err.message());
    });
    std::map<std::string, int> seen;
    auto st = it.Scan(root, [&](engine::VFile f) {
      std::string rel = fs::path(f.FullPath).lexically_relative(d).string();
      ++seen[rel];
      c.on_entry(rel);
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(errors.size(), c.reported) << ::testing::PrintToString(errors);
    EXPECT_TRUE(seen.contains(c.still_seen));
    const std::string log = testsupport::ReadFile(d / "log");
    // The logger has no server in this test, so the report for the remote log ends up in the local
    // log file with this prefix.
    EXPECT_NE(log.find("No Server to send logs :ScanError "), std::string::npos) << log;
  }
}

TEST_F(Walk, MalformedPatternMatchesNothingAndIsReported) {
  config::JobConfig job;
  // The bracket is never closed, so the pattern is invalid as a glob.
  job.Files.Excludepattern = {"[unclosed"};
  std::size_t errors = 0;
  engine::OsFileIterator it(vlogger, job, [&](const std::string&, const util::Error&) { ++errors; });
  std::size_t entries = 0;
  ASSERT_TRUE(it.Scan(root, [&](engine::VFile) { ++entries; }));
  EXPECT_EQ(entries, 10u);  // nothing excluded
  // The pattern is applied to many entries, but its error is reported once and not per entry.
  EXPECT_EQ(errors, 1u);    // once per walk
  EXPECT_FALSE(engine::PathMatchesPattern("[unclosed", "/x"));
}

TEST(KeepFunction, RelativeExcludeNeverStopsTheWalk) {
  // A relative exclude cannot be related to an absolute path: it excludes nothing.
  config::JobConfig job;
  job.Files.Exclude = {"tmp", "vm:relative"};
  engine::VFile f;
  f.Type = "File";
  // A plain absolute path, one with a doubled slash, and one with a "vm:" prefix before the
  // absolute part, to go with the prefixed exclude above.
  for (std::string p : {"/d/a", "//d/a", "vm:/abs/x"}) {
    f.FullPath = p;
    EXPECT_TRUE(engine::Keep(f, job)) << p;
  }
}

TEST(CheckPath, TogglesSelection) {
  config::JobConfig job;
  job.Files.Include = {"/home"};
  // Each call builds on the state the last one left. A path below an include is added to the
  // excludes, and a second call takes it out again. A path outside the includes becomes an
  // include, and one that is itself an include is removed.
  engine::CheckPath(job, "/home/user/tmp");
  EXPECT_EQ(job.Files.Exclude, (std::vector<std::string>{"/home/user/tmp"}));
  engine::CheckPath(job, "/home/user/tmp");
  EXPECT_TRUE(job.Files.Exclude.empty());
  engine::CheckPath(job, "/srv");
  EXPECT_EQ(job.Files.Include, (std::vector<std::string>{"/home", "/srv"}));
  engine::CheckPath(job, "/home");
  EXPECT_EQ(job.Files.Include, (std::vector<std::string>{"/srv"}));
}

TEST(KeepFunction, MatchesTheWalkerRules) {
  config::JobConfig job;
  job.Files.Include = {"/d"};
  job.Files.Exclude = {"/d/x"};
  job.Files.Includepattern = {"*.doc"};
  // The folder passes although it does not match *.doc. The file below /d/x matches the pattern
  // but is still dropped, because the exclude takes precedence.
  engine::VFile dirEntry, doc, txt, excluded;
  dirEntry.Type = "Dir";
  dirEntry.FullPath = "/d/sub";
  doc.Type = txt.Type = excluded.Type = "File";
  doc.FullPath = "/d/a.doc";
  txt.FullPath = "/d/a.txt";
  excluded.FullPath = "/d/x/b.doc";
  EXPECT_TRUE(engine::Keep(dirEntry, job));
  EXPECT_TRUE(engine::Keep(doc, job));
  EXPECT_FALSE(engine::Keep(txt, job));
  EXPECT_FALSE(engine::Keep(excluded, job));
  // This check looks at the include patterns alone: /x lies outside the job's include folder, yet
  // y.doc matches, and the pattern has no need to name the folders.
  EXPECT_TRUE(engine::doesFileMatchConfigIncludepattern("/x/y.doc", job));
  EXPECT_FALSE(engine::doesFileMatchConfigIncludepattern("/x/y.txt", job));
}

}  // namespace
