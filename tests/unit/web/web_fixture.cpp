/*
 * Runs a real web server inside the test process and talks to it over HTTP. SetUp points the
 * configuration, cron and data paths at a temporary folder; a test then prepares its files and
 * calls Start, which binds a free port and serves on a thread. Call sends one request to that port
 * and returns the reply as an Answer, so it needs Start first. TearDown stops the server, joins
 * the thread and restores the working directory. WriteZip stands apart and builds archives.
 */
#include "web_fixture.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>

#include "config/config.h"
#include "config/paths.h"

namespace webtest {

void WriteZip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, content] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The entry's header records the size, so it is set before the header is written; the data
    // follows.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes the zip's central directory, which readers need to find the entries.
  archive_write_close(a);
  archive_write_free(a);
}

void WebServerTest::SetUp() {
  ::setenv("VEXO_CONFIG_FILE", conf().c_str(), 1);
  ::setenv("VEXO_CRON_DIR", (tmp_ / "cron").c_str(), 1);
  fs::create_directories(data());
  config::SetAltDataDir(data().string());
  // Saves must not start "schedulebackups" of this test program.
  config::SetRescheduleLauncher([] {});
  // Archives are also looked for in the working directory: use one without any.
  old_cwd_ = fs::current_path();
  fs::current_path(tmp_.path());
}

void WebServerTest::TearDown() {
  Stop();
  fs::current_path(old_cwd_);
}

void WebServerTest::Start(web::Context ctx) {
  if (ctx.resource_dir.empty()) ctx.resource_dir = tmp_.path().string() + "/";
  if (ctx.self_exe.empty()) ctx.self_exe = testsupport::VexoBin();
  server_ = std::make_unique<web::Server>(std::move(ctx));
  auto port = server_->Bind("127.0.0.1:0");
  ASSERT_TRUE(port.has_value()) << port.error().message();
  port_ = *port;
  // Serve blocks, so it gets a thread. The thread uses server_, which is why Stop joins it before
  // resetting the pointer.
  serving_ = std::thread([this] { (void)server_->Serve(); });
}

// May run without a Start or a second time: the null and joinable checks then leave nothing to do.
void WebServerTest::Stop() {
  if (server_) server_->Stop();
  if (serving_.joinable()) serving_.join();
  server_.reset();
}

Answer WebServerTest::Call(const std::string& method, const std::string& path, const std::string& body,
                           httplib::Headers headers) {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(60, 0);
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = std::move(headers);
  // These methods carry a content type even when the body is empty; a type set by the caller is
  // kept.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "DELETE") {
    req.body = body;
    if (!req.has_header("Content-Type")) req.set_header("Content-Type", "application/json");
  }
  auto r = c.send(req);
  Answer a;
  if (!r) return a;
  a.status = r->status;
  a.body = r->body;
  a.headers = r->headers;
  return a;
}

void WebServerTest::WriteBasicConfig() {
  fs::create_directories(root() / "sel");
  // root()/gone is included but not created here, so the job also names a missing path.
  testsupport::WriteFile(conf(),
                         "backup1:\n"
                         "  key: backup1\n"
                         "  label: First\n"
                         "  files:\n"
                         "    include: [\"" +
                             (root() / "sel").string() + "\", \"" + (root() / "gone").string() +
                             "\"]\n"
                             "    exclude: [\"" +
                             (root() / "sel" / "gone").string() +
                             "\"]\n"
                             "    includepattern: [\"*.tmp\", \"*.bak\"]\n"
                             "  params:\n"
                             "    clientid: \"\"\n"
                             "    active: 1\n"
                             "  scheduler:\n"
                             "    hour: \"21\"\n"
                             "    min: \"05\"\n"
                             "    monday: true\n");
}

}  // namespace webtest
