// The varch command through the real binary, on a saved archive and on one served over HTTP.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "../catalog/catalog_fixture.h"
#include "compression/compression.h"
#include "integration/vexo_env.h"
#include "restore_test_util.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using restoretest::Archive;
using testsupport::ReadFile;
using vexotest::Contains;

// Runs the vexo binary in a private environment and judges it by exit code, output and the files
// it leaves. One sample archive is both saved to disk and served over HTTP, so the same varch
// commands are tried on a path and on a URL. The listing below describes exactly that archive and
// has to change with it. The restore tests write a configuration and a small catalog first, then
// check how flags are parsed and that failed lookups stay local.
const char kListing[] =
    "[DIR]\t /srv\n[FILE]\t /srv/a.txt\n[LINK]\t /srv/link\n[FILE]\t proxmox:/pve1/web-101/vm.conf\n"
    "TOTAL :\n2\tFILES\n1\tDIRECTORIES\n1\tLINKS\n";

// Covers a folder, a link and files in two codecs. The modes differ from the builder's defaults,
// so the extraction test can tell a restored mode from one the system would give.
std::string SampleArchive() {
  return Archive()
      .Dir("/srv", 0750)
      .File("/srv/a.txt", "alpha", compression::kGzip, 0640, 1400000000)
      .Link("/srv/link", "a.txt")
      .File("proxmox:/pve1/web-101/vm.conf", "cores: 2\n", compression::kLz4)
      .End()
      .str();
}

// Only /a.varch is routed, so another path gets the library's 404, which the failure test relies
// on. The body does not change once the server runs, so the handler reads it without a lock.
class ArchiveServer {
 public:
  explicit ArchiveServer(std::string body) : body_(std::move(body)) {
    srv_.Get("/a.varch", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body_, "application/octet-stream");
    });
    run_.Start(srv_);
  }
  std::string url(const std::string& path) const { return run_.url() + path; }

 private:
  std::string body_;
  httplib::Server srv_;
  testsupport::ServerThread run_;  // last: stops the server before the state its handlers use goes
};

class VarchCli : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = env_.root() / "saved.varch";
    // Saved anew for each test.
    testsupport::WriteFile(archive_, SampleArchive());
  }
  vexotest::VexoEnv env_;
  fs::path archive_;
};

TEST_F(VarchCli, ListSavedAndServedArchive) {
  ArchiveServer srv(SampleArchive());
  for (const std::string& src : {archive_.string(), srv.url("/a.varch")}) {
    SCOPED_TRACE(src);
    auto r = env_.Run({"varch", "-t", src});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, kListing)) << r.out;
  }
}

// Names are printed escaped: one entry, one line, whatever its name holds.
TEST_F(VarchCli, ListEscapesControlCharacters) {
  const fs::path forged = env_.root() / "forged.varch";
  // The name holds a line break followed by text shaped like a listing line, and a terminal escape
  // sequence. Printed raw, this single entry would look like two.
  testsupport::WriteFile(forged, Archive().File("/a\n[FILE]\t /etc/shadow\x1b[2K").End().str());
  auto r = env_.Run({"varch", "-t", forged.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The line break becomes \x0a, the tab \x09 and the escape byte \x1b, each as visible text. The
  // total still says one file.
  EXPECT_TRUE(Contains(r.out, "[FILE]\t /a\\x0a[FILE]\\x09 /etc/shadow\\x1b[2K\nTOTAL :\n1\tFILES\n")) << r.out;
  EXPECT_FALSE(Contains(r.out, "\n[FILE]\t /etc/shadow")) << r.out;
}

TEST_F(VarchCli, ExtractSavedAndServedArchive) {
  ArchiveServer srv(SampleArchive());
  for (const std::string& src : {archive_.string(), srv.url("/a.varch")}) {
    SCOPED_TRACE(src);
    const fs::path out = env_.root() / ("out-" + std::to_string(src.size()));
    auto r = env_.Run({"varch", "-x", "-p", out.string(), src});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(out / "srv/a.txt"), "alpha");
    // Owner read and write plus group read is 0640, the mode stored in the archive.
    EXPECT_EQ(fs::status(out / "srv/a.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The link's stored target is compared, so it must stay relative and not be resolved during
    // extraction.
    EXPECT_EQ(fs::read_symlink(out / "srv/link"), "a.txt");
    // The "proxmox:" prefix is dropped on disk, although the listing shows it.
    EXPECT_EQ(ReadFile(out / "pve1/web-101/vm.conf"), "cores: 2\n");
  }
  // Default path: the working directory.
  auto r = env_.Run({"varch", "--extract", archive_.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(env_.work() / "srv/a.txt"), "alpha");
}

TEST_F(VarchCli, Failures) {
  ArchiveServer srv(SampleArchive());
  const fs::path truncated = env_.root() / "truncated.varch";
  // The first 40 bytes do not reach the end record, so both listing and extracting must report an
  // error instead of a short success.
  testsupport::WriteFile(truncated, SampleArchive().substr(0, 40));
  const fs::path clash = env_.root() / "clash.varch";
  // The folder /d is created first and then blocks the file of the same name, which gives the "1
  // of 2 entries" expected below.
  testsupport::WriteFile(clash, Archive().Dir("/d").File("/d", "not over a folder").End().str());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string output_part;
  };
  // The last case passes "c" as the destination but expects "c/" in the message, so the command
  // adds the trailing slash itself.
  const std::vector<Case> cases = {
      {"both flags", {"varch", "-x", "-t", archive_.string()}, "excludes"},
      {"no file", {"varch", "-t"}, "accepts 1 arg(s), received 0"},
      {"missing file", {"varch", "-t", (env_.root() / "none").string()}, "none"},
      {"HTTP 404", {"varch", "-t", srv.url("/missing")}, "HTTP 404 fetching " + srv.url("/missing")},
      {"directory", {"varch", "-x", env_.root().string()}, "is not a VArchive"},
      {"truncated list", {"varch", "-t", truncated.string()}, "Error : List() "},
      {"truncated extract",
       {"varch", "-x", "-p", (env_.root() / "t").string(), truncated.string()},
       "Error : Extract() "},
      {"entry not written",
       {"varch", "-x", "-p", (env_.root() / "c").string(), clash.string()},
       "Error : Extract() Extract: 1 of 2 entries could not be restored under " + (env_.root() / "c/").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = env_.Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    // The text may come on either stream, so both are joined before the search.
    EXPECT_TRUE(Contains(r.out + r.err, c.output_part)) << r.out << r.err;
  }
}

}  // namespace

namespace {

// The restore command's flags and request line through the real binary.
class RestoreCli : public ::testing::Test {
 protected:
  void SetUp() override {
    vexotest::Job job;
    job.server = srv_.url();
    env_.WriteConfig({job});
    fs::create_directories(env_.data());
    // The file name must match the job key, as the binary looks for its catalog under that name.
    // The only row is fid 10, so the paths and fids used below are all unknown.
    catalogtest::CatalogBuilder db((env_.data() / "backup1.db").string());
    db.File({.fid = "10", .pfid = "1", .path = "/etc/x"});
    db.Close();
  }
  testsupport::RecordingServer srv_;
  vexotest::VexoEnv env_;
};

TEST_F(RestoreCli, RequestLineAndOutcome) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> output_parts;
  };
  // The first case gives no destination and must print INPLACE. The second mixes "a,b" in one flag
  // with a repeated flag and must yield [a b c], with recursive on by default. Its restore stops
  // at a, the first unknown fid.
  const std::vector<Case> cases = {
      {"path not in catalog",
       {"restore", "-v", "/not/backed/up", "--recursive=false", "--bid", "abc"},
       1,
       {"Restore path: /not/backed/up bid: abc dest: INPLACE recursive: false",
        "/not/backed/up is not in the catalog"}},
      {"comma-separated and repeated fids",
       {"restore", "-v", "--fid=a,b", "-f", "c", "--dest", "/tmp/nowhere"},
       1,
       {"File IDs: [a b c] dest: /tmp/nowhere recursive: true", "no entry with fid a in the catalog"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = env_.Run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    for (const auto& part : c.output_parts)
      EXPECT_TRUE(Contains(r.out + r.err, part)) << part << "\n" << r.out;
  }
  // Both cases share one environment and one progress file, so it holds the error of the last
  // case. Reordering the cases would break this check.
  auto progress = ReadFile(env_.data() / "backup1-progress.json");
  EXPECT_TRUE(Contains(progress, "no entry with fid a in the catalog")) << progress;
  // The catalog lookup fails before a session or a download is requested, so the server sees
  // discovery at most.
  for (const auto& req : srv_.Requests()) EXPECT_EQ(req.path, "/init");
}

TEST_F(RestoreCli, HelpHasNoUsageLine) {
  auto r = env_.Run({"restore", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  // The command prints its own help text, so the generated usage heading must not appear while the
  // flags still do.
  EXPECT_FALSE(Contains(r.out, "Usage:")) << r.out;
  EXPECT_TRUE(Contains(r.out, "vexo restore <path>")) << r.out;
  EXPECT_TRUE(Contains(r.out, "--fid")) << r.out;
}

}  // namespace
