// daemonize, schedule, schedulebackups, scheduleupdate: system cron entries.
#include "cli/cli.h"
#include "platform/log.h"
#include "schedule/cron.h"

namespace cli {

void RegisterScheduleCommands(Context& ctx) {
  // One set of flags serves schedule, schedulebackups and scheduleupdate. They can share it
  // because the root command accepts at most one sub-command per run, so options of one cannot
  // reach another.
  struct ScheduleFlags {
    std::string hour_interval;
    bool all = false, inaminute = false, remove_backups = false, remove_update = false;
  };
  // The options keep references to these fields and the handlers read them after this function has
  // returned, so the struct lives on the heap and is owned by the lambdas that capture it.
  auto f = std::make_shared<ScheduleFlags>();

  ctx.Add("daemonize", "Install the daemon Cron", Arity::Any(),
          [](Context&, const std::vector<std::string>&) {});

  CLI::App* sched = ctx.Add("schedule", "schedule both program update and backups", Arity::Any(),
                            [f](Context& c, const std::vector<std::string>&) {
                              // Without the privilege the gate has already told the user what to
                              // do, so the handler just returns and the exit status stays 0.
                              if (!PrivilegedGate(c, "schedule")) return;
                              if (auto st = schedule::RunScheduleBackups(*c.application, c.flags.JobKey,
                                                                         f->hour_interval, false, f->all,
                                                                         f->inaminute);
                                  !st)
                                logging::Fatal(st.error());
                            });
  // When the option is left out the interval stays an empty string, which is handed to
  // RunScheduleBackups as it is.
  sched->add_option("-r,--hour-interval", f->hour_interval,
                    "Schedule backup at some random time in the given interval");
  sched->add_flag("--all", f->all, "Schedule all jobs");
  sched->add_flag("--inaminute", f->inaminute, "Schedule backup and update in a minute");

  // Calls the same function as schedule, but passes its --remove flag where schedule passes a
  // fixed false. A failure is fatal, so scripts can see it in the exit status.
  CLI::App* sb = ctx.Add("schedulebackups", "schedule backups at their specified time in the conf file",
                         Arity::Any(), [f](Context& c, const std::vector<std::string>&) {
                           if (auto st = schedule::RunScheduleBackups(*c.application, c.flags.JobKey,
                                                                      f->hour_interval, f->remove_backups, f->all,
                                                                      f->inaminute);
                               !st)
                             logging::Fatal(st.error());
                         });
  sb->add_option("-r,--hour-interval", f->hour_interval,
                 "Schedule backup at some random time in the given interval");
  // This is a separate field from the --remove of scheduleupdate, whereas --all and --inaminute
  // are bound to the same fields in each command that offers them.
  sb->add_flag("--remove", f->remove_backups, "If used remove all backups schedule");
  sb->add_flag("--all", f->all, "Reschedule all jobs");
  sb->add_flag("--inaminute", f->inaminute, "Schedule backup in a minute");

  CLI::App* su = ctx.Add("scheduleupdate", "schedule program update", Arity::Any(),
                         [](Context&, const std::vector<std::string>&) { logging::Info("Ok"); });
  su->add_flag("--remove", f->remove_update, "If used remove update schedule");
  su->add_flag("--inaminute", f->inaminute, "Schedule update in a minute");
}

}  // namespace cli
