// Jobs and dates for the scheduler tests. The tests run in a zone with a real offset
// (Europe/Paris) so that local time is not mistaken for UTC; the dates avoid its clock changes.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

#include "config/config.h"
#include "schedule/cron_rules.h"

namespace crontest {

using schedule::MakeLocal;
using schedule::TimePoint;

inline const bool kZoneSet = [] {
  ::setenv("TZ", "Europe/Paris", 1);
  ::tzset();
  return true;
}();

// 2026-06-01 is a Monday.
inline TimePoint Mon(int h, int m = 0, int s = 0) { return MakeLocal(2026, 6, 1, h, m, s); }
inline TimePoint Day(int day, int h, int m = 0, int s = 0) { return MakeLocal(2026, 6, day, h, m, s); }

struct JobSpec {
  std::string key = "backup1";
  std::string hour = "10";
  std::string min = "30";
  std::string days = "1111100";  // Monday .. Sunday
  std::string repetition = "0";
  bool missed = false;
  std::string clientid = "cid-1";
  std::string server = "https://backup.example:443";
  int active = 1;
};

inline config::JobConfig MakeJob(const JobSpec& s) {
  config::JobConfig j;
  j.Key = s.key;
  j.Label = s.key;
  j.Params.Active = s.active;
  j.Params.Registered = true;
  j.Params.Clientid = s.clientid;
  j.Params.Clientkey = "key-" + s.clientid;
  j.Params.Server = s.server;
  auto& sc = j.Scheduler;
  sc.Hour = config::SchedValue::Text(s.hour);
  sc.Min = config::SchedValue::Text(s.min);
  sc.RepetitionMin = config::SchedValue::Text(s.repetition);
  bool* d[] = {&sc.Monday, &sc.Tuesday, &sc.Wednesday, &sc.Thursday, &sc.Friday, &sc.Saturday, &sc.Sunday};
  for (int i = 0; i < 7; ++i) *d[i] = s.days[i] == '1';
  sc.BackupIfPlanningMissed = s.missed;
  return j;
}

inline config::Config MakeConfig(std::initializer_list<JobSpec> specs) {
  config::Config c;
  for (const auto& s : specs) c.Jobs[s.key] = MakeJob(s);
  return c;
}

inline std::string Text(TimePoint t) { return schedule::LocalText(t); }

}  // namespace crontest
