// calc: count the source volume of the selected job.
#include "cli/cli.h"

namespace cli {

void RegisterCalcCommand(Context& ctx) {
  ctx.Add("calc", "calculate source volume", Arity::Any(),
          [](Context& c, const std::vector<std::string>&) { c.application->RunCalc(c.flags.JobKey); });
}

}  // namespace cli
