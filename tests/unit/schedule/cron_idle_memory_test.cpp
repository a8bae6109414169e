// Memory of the idle service: the production host (configuration read every tick, catalogs,
// lock files, alive pings that fail against a closed port) for 1,000 ticks of a manual clock.
// Prints the peak resident size; the README quotes it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stop_token>

#include "app/vapp.h"
#include "config/config.h"
#include "config/paths.h"
#include "platform/log.h"
#include "schedule/run_cron.h"
#include "support/test_support.h"

// g++ names the sanitizers with these macros; clang answers __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEXO_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEXO_SANITIZED 1
#endif

namespace {

// VmHWM or VmRSS of /proc/self/status, in KiB.
long StatusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size() + 1));
  }
  return -1;
}

TEST(CronIdleMemory, ThousandIdleTicks) {
  testsupport::TempDir dir;
  const std::string conf = (dir.path() / "vexo.conf").string();
  ::setenv("VEXO_CONFIG_FILE", conf.c_str(), 1);
  const std::string saved_alt = config::GetAltDataDir();
  config::SetAltDataDir((dir.path() / "data").string());
  config::SetRescheduleLauncher([] {});
  const std::string server = "http://127.0.0.1:" + std::to_string(testsupport::RefusedPort());
  config::Config c;
  for (const char* key : {"backup1", "second"}) {
    c.AddJob(server, key, std::string("cid-") + key, "key", key);
    c.Jobs[key].Scheduler.SetAllDays(false);  // idle: nothing is ever due
  }
  ASSERT_TRUE(c.Save(conf));

  const logging::Level saved_level = logging::GetLevel();
  logging::SetLevel(logging::Level::Error);  // 400 failed pings would fill the output
  auto application = app::NewVAppWithModules({});
  auto host = schedule::NewProductionCronHost(*application);
  util::ManualClock clock(std::chrono::system_clock::now());
  schedule::CronOptions o;
  o.Clock = &clock;
  o.WaitSlice = o.Tick;
  o.UpdatesEnabled = false;
  std::stop_source stop;
  int ticks = 0;
  long rss_after_first = -1;
  o.AfterTick = [&] {
    if (++ticks == 1) rss_after_first = StatusKiB("VmRSS:");
    if (ticks >= 1000) stop.request_stop();
  };
  {
    schedule::CronLoop loop(*host, o);
    loop.RunCronCtx(stop.get_token());
  }
  logging::SetLevel(saved_level);
  const long peak = StatusKiB("VmHWM:"), rss = StatusKiB("VmRSS:");
  std::printf("cron idle: %d ticks, RSS after the first tick %ld KiB, at the end %ld KiB, peak %ld KiB\n",
              ticks, rss_after_first, rss, peak);
  EXPECT_EQ(ticks, 1000);
  // The sanitizers' shadow memory and quarantine inflate every figure; the bounds hold for plain
  // builds.
#ifndef VEXO_SANITIZED
  EXPECT_LT(peak, 30 * 1024);
  // Idle ticks keep nothing: the resident size does not grow with their number.
  EXPECT_LT(rss - rss_after_first, 4 * 1024);
#endif

  config::SetRescheduleLauncher(nullptr);
  config::SetAltDataDir(saved_alt);
  ::unsetenv("VEXO_CONFIG_FILE");
}

}  // namespace
