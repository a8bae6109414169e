// update: the self-update, for the administrative user only (--privileged does not count).
#include "cli/cli.h"
#include "platform/detect_os.h"
#include "platform/log.h"
#include "schedule/update.h"

namespace cli {

void RegisterUpdateCommand(Context& ctx) {
  ctx.Add("update", "Update the backup program", Arity::Any(),
          [](Context& c, const std::vector<std::string>&) {
            if (!platform::IamRoot(c.application->AppConfig.Platform)) {
              logging::Warning("Please run update as root");
              return;
            }
            schedule::RunUpdate(c.application->AppConfig);
          });
}

}  // namespace cli
