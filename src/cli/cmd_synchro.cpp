// synchro: download the selected job's catalog.
#include "app/synchro.h"
#include "cli/cli.h"

namespace cli {

void RegisterSynchroCommand(Context& ctx) {
  // The error is logged by RunSynchro and does not change the exit status.
  ctx.Add("synchro", "synchronise local db", Arity::Any(), [](Context& c, const std::vector<std::string>&) {
    (void)app::RunSynchro(*c.application, c.flags.JobKey);
  });
}

}  // namespace cli
