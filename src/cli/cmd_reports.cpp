// showbackups, showfiles, showversions: console reports of the selected job's catalog. They raise
// the log level to info because two of them print through the log.
#include "app/reports.h"
#include "cli/cli.h"
#include "platform/log.h"

namespace cli {

void RegisterReportCommands(Context& ctx) {
  ctx.Add("showbackups", "show information about previous backups", Arity::Any(),
          [](Context& c, const std::vector<std::string>&) {
            logging::SetLevel(logging::Level::Info);
            app::RunShowBackups(*c.application, c.flags.JobKey);
          });
  ctx.Add("showfiles", "show information about files / search by path argument", Arity::Any(),
          [](Context& c, const std::vector<std::string>& args) {
            logging::SetLevel(logging::Level::Info);
            app::RunShowFiles(*c.application, c.flags.JobKey, args);
          });
  ctx.Add("showversions", "show information about previous backups", Arity::Any(),
          [](Context& c, const std::vector<std::string>& args) {
            logging::SetLevel(logging::Level::Info);
            app::RunShowVersions(*c.application, c.flags.JobKey, args);
          });
}

}  // namespace cli
