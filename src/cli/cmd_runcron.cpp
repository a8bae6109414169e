// runCron: the scheduler service; runService (hidden): the same loop for a service manager,
// without the privilege gate.
#include "cli/cli.h"
#include "schedule/run_cron.h"

namespace cli {

void RegisterRunCronCommands(Context& ctx) {
  ctx.Add("runCron", "run the internal cron service", Arity::Any(),
          [](Context& c, const std::vector<std::string>&) {
            if (!PrivilegedGate(c, "runCron")) return;
            schedule::RunCron(*c.application);
          });
  CLI::App* svc =
      ctx.Add("runService", "Point d'entrée du gestionnaire de services Windows (SCM)", Arity::Any(),
              [](Context& c, const std::vector<std::string>&) { schedule::RunCron(*c.application); });
  svc->group("");  // hidden
}

}  // namespace cli
