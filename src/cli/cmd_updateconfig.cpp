// updateconfig --key KEY VALUE: change one setting of the selected job.
#include "cli/cli.h"
#include "platform/log.h"
#include "schedule/updateconfig.h"

namespace cli {

void RegisterUpdateConfigCommand(Context& ctx) {
  auto key = std::make_shared<std::string>();
  // Execute checks the arity before it calls the handler, so args[0] exists here; further
  // arguments are ignored.
  CLI::App* cmd = ctx.Add("updateconfig", "update config by key", Arity::AtLeast(1),
                          [key](Context& c, const std::vector<std::string>& args) {
                            auto st =
                                schedule::RunUpdateConfig(*c.application, c.flags.JobKey, *key, args[0]);
                            // A failure is logged but leaves the exit status at 0. Without --key,
                            // the key passed above is an empty string.
                            if (!st) logging::Error(st.error());
                          });
  cmd->add_option("-k,--key", *key, "conf key to update");
  cmd->footer("Example:\n  updateconfig --key script.before_backup <path_to_script>");
}

}  // namespace cli
