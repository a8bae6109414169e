// varch <file>: list or extract a restore archive read from a local file or an http(s) URL.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>

#include "transport/http.h"
#include "cli/cli.h"
#include "platform/log.h"
#include "restore/varchive.h"

namespace cli {

namespace {

// The archive's bytes and whatever must outlive them.
struct ArchiveSource {
  // Declared before body so that it is destroyed after it: members go in reverse order, and a
  // streamed body may still need its client.
  std::unique_ptr<transport::HttpClient> http;
  std::unique_ptr<util::ReadCloser> body;
  // Closing here happens before either member is destroyed, so the client still exists when its
  // body is closed.
  ~ArchiveSource() {
    if (body) (void)body->Close();
  }
};

util::Result<std::unique_ptr<ArchiveSource>> openArchive(const std::string& arg) {
  auto src = std::make_unique<ArchiveSource>();
  if (arg.starts_with("http://") || arg.starts_with("https://")) {
    src->http = std::make_unique<transport::HttpClient>();
    transport::HttpRequest req;
    req.URL = arg;
    req.StreamResponse = true;
    auto res = src->http->Do(req);
    if (!res) return util::Fail(res.error());
    // Any other status is a failure, including other 2xx codes, so that an error page is not read
    // as an archive.
    if (res->StatusCode != 200) {
      (void)transport::ReadAllAndClose(*res->Body, 0);
      return util::Fail(fmt::format("HTTP {} fetching {}", res->StatusCode, arg));
    }
    src->body = std::move(res->Body);
    return src;
  }
  auto f = util::FileReader::Open(arg);
  if (!f) return util::Fail(f.error());
  src->body = std::move(*f);
  return src;
}

// An indeterminate bar on a terminal: a spinner, the step count and the current target, redrawn
// at most ten times a second. Off a terminal it shows nothing.
class ProgressBar {
 public:
  // The test is on stderr because the bar is drawn there; redirecting stdout does not hide it.
  ProgressBar() : tty_(::isatty(STDERR_FILENO) == 1) {}
  void Step(const std::string& description) {
    // Counted before the early returns, so the number shown includes steps that were not drawn.
    // After a draw at 0 ms with count 1, steps at 40, 90 and 120 ms give one more draw, at 120 ms,
    // showing 4.
    ++count_;
    if (!tty_) return;
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    draw(description);
  }
  void Finish() {
    if (!tty_) return;
    // Bypasses the time limit of Step, so the final count is shown even right after another draw.
    draw("done");
    std::fputs("\n", stderr);
  }
  // Leaves the bar's line before another message is printed.
  void Break() {
    if (tty_ && count_ > 0) std::fputs("\n", stderr);
  }

 private:
  void draw(const std::string& description) {
    static constexpr char kSpin[] = "|/-\\";
    // Cut first: a sequence cut in two is then escaped rather than printed broken.
    std::string d = restore::EscapeName(
        description.size() > 60 ? "..." + description.substr(description.size() - 57) : description);
    // The carriage return and the erase sequence clear the old line first, so a shorter name
    // leaves no remains of a longer one.
    std::fprintf(stderr, "\r\033[K%c %lld %s", kSpin[count_ % 4], static_cast<long long>(count_), d.c_str());
    std::fflush(stderr);
  }
  bool tty_;
  std::int64_t count_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

void RegisterVarchCommand(Context& ctx) {
  struct VarchFlags {
    bool extract = false, list = false;
    std::string path = ".";
  };
  auto f = std::make_shared<VarchFlags>();
  CLI::App* cmd = ctx.Add("varch", "list or extract varchive", Arity::Exactly(1),
                          [f](Context&, const std::vector<std::string>& args) {
                            const std::string& arg = args[0];
                            // With neither -x nor -t the command ends before the archive is opened
                            // or fetched.
                            if (!f->extract && !f->list) return;
                            auto src = openArchive(arg);
                            if (!src) logging::Fatal(src.error());
                            // The reader works on the body owned by src, so src must stay in scope
                            // until Extract or List has returned.
                            auto reader = restore::NewVArchiveReader(*(*src)->body);
                            if (!reader) logging::Fatalf("{} is not a VArchive", arg);
                            if (f->extract) {
                              ProgressBar bar;
                              auto st =
                                  reader->Extract(f->path + "/", nullptr,
                                                  [&bar](std::int64_t, std::int64_t, std::int64_t,
                                                         const std::string& target) { bar.Step(target); });
                              if (!st) {
                                // Must come before Fatal, which ends the process; otherwise the
                                // message would continue on the bar's line.
                                bar.Break();
                                logging::Fatal("Error : Extract() ", st.error());
                              }
                              bar.Finish();
                              return;
                            }
                            auto st = reader->List(std::cout);
                            if (!st) logging::Fatal("Error : List() ", st.error());
                          });
  auto* x = cmd->add_flag("-x,--extract", f->extract, "extract the archive");
  auto* t = cmd->add_flag("-t,--list", f->list, "list contents of the archive");
  // Giving both flags is a parse error, so the handler does not have to choose between them.
  x->excludes(t);
  t->excludes(x);
  cmd->add_option("-p,--path", f->path, "path where the archive should be extracted")->capture_default_str();
}

}  // namespace cli
