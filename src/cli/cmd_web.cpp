// runHttp and wgui: the local web API, and the desktop window this build does not have.
#include <iostream>
#include <mutex>

#include "app/install.h"
#include "cli/cli.h"
#include "platform/log.h"
#include "schedule/cron.h"
#include "web/server.h"

namespace cli {

namespace {

// What the handlers may reach of the application object, and nothing more.
web::Context WebContext(const std::shared_ptr<app::VApp>& application) {
  web::Context ctx;
  ctx.modules = application->Modules;
  // The calculation updates the application object's copies: one at a time.
  auto calc_mu = std::make_shared<std::mutex>();
  ctx.run_calc = [application, calc_mu](const std::string& job_key) {
    std::lock_guard lk(*calc_mu);
    return application->RunCalc(job_key);
  };
  ctx.register_machine = [application, calc_mu](const std::string& url, const std::string& contract_key,
                                                const std::string& name, const std::string& job_key) {
    std::lock_guard lk(*calc_mu);
    return app::RunInstall(*application, url, contract_key, name, job_key);
  };
  ctx.after_update_config = [application](config::JobConfig& job) { application->AfterUpdateConfig(job); };
  ctx.start_gui = [application](config::JobConfig& job) { application->StartGui(job); };
  ctx.reschedule = [](const config::JobConfig& job) { schedule::ScheduleBackupsLinux(job, false); };
  return ctx;
}

}  // namespace

void RegisterWebCommands(Context& ctx) {
  static std::string listen = "127.0.0.1:8183";
  auto* run = ctx.Add("runHttp", "run the gui web server", Arity::Any(),
                      [](Context& c, const std::vector<std::string>&) {
                        if (!PrivilegedGate(c, "runHttp")) return;
                        if (auto st = web::RunHttp(WebContext(c.application), listen); !st)
                          logging::Info(st.error());
                      });
  run->add_option(
      "--listen", listen,
      "Host and port to bind to. Defaults to \"127.0.0.1:8183\"; omit the host (e.g. \":8183\") for all "
      "IP addresses.");
  ctx.Add("wgui", "Start GUI (no desktop toolkit)", Arity::Any(),
          [](Context& c, const std::vector<std::string>&) {
            if (!PrivilegedGate(c, "wgui", true)) return;
            // The server would run beside the window; without a window toolkit the run fails at once
            // and the process ends with it.
            std::cerr << "Error: this build has no desktop window toolkit; run \"vexo runHttp\" and open "
                         "http://127.0.0.1:8183 in a browser"
                      << std::endl;
          });
}

}  // namespace cli
