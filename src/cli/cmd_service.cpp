// service install|remove|ensure|start|stop: service management exists only on Windows.
#include <iostream>

#include "cli/cli.h"
#include "platform/detect_os.h"
#include "platform/log.h"

namespace cli {

namespace {

util::Status ServiceUnavailable() {
  return util::Fail("la gestion en service n'est disponible que sous Windows");
}

// The privilege check comes first, so an unprivileged user sees the message about rights and op is
// not called. A failing op is logged and does not change the exit status.
void runServiceAction(Context& ctx, const std::string& name, const std::function<util::Status()>& op) {
  if (!ctx.Privileged()) {
    std::cout << "Cette commande nécessite les privilèges administrateur (lancez avec --privileged en tant "
                 "qu'admin)"
              << std::endl;
    return;
  }
  if (auto st = op(); !st) logging::Errorf("service {}: {}", name, st.error());
}

}  // namespace

void RegisterServiceCommands(Context& ctx) {
  // The null handler makes this a group: Context::Add gives it no positional arguments, and the
  // work is done by the sub-commands added below with svc as their parent.
  CLI::App* svc = ctx.Add("service", "Gérer le service de planification (Windows)", Arity::Any(), nullptr);
  const std::pair<const char*, const char*> subs[] = {
      {"install", "Installer le service"},
      {"remove", "Désinstaller le service"},
      {"ensure", "Garantir que le service est installé et démarré (idempotent)"},
      {"start", "Démarrer le service"},
      {"stop", "Arrêter le service"},
  };
  for (auto [name, help] : subs) {
    // The handler runs long after this loop has ended, so it captures its own copy of the name,
    // which it uses in the log message.
    std::string n = name;
    ctx.Add(
        n, help, Arity::Any(),
        [n](Context& c, const std::vector<std::string>&) { runServiceAction(c, n, ServiceUnavailable); },
        svc);
  }
}

}  // namespace cli
