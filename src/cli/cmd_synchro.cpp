// synchro: download the selected job's catalog.
#include "catalog/synchro.h"
#include "cli/cli.h"

namespace cli {

void RegisterSynchroCommand(Context& ctx) {
  // The error is logged by RunSynchro and does not change the exit status.
  ctx.Add("synchro", "synchronise local db", Arity::Any(), [](Context& c, const std::vector<std::string>&) {
    (void)catalog::RunSynchroForJob(c.flags.JobKey);
  });
}

}  // namespace cli
