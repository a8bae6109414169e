// install: register the machine and bind the selected job to the registration.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "app/install.h"
#include "cli/cli.h"
#include "config/config.h"
#include "platform/log.h"
#include "util/strings.h"

namespace cli {

namespace {

util::Result<std::string> hostName() {
  // The zero fill and the byte held back from gethostname keep the string terminated even when the
  // name takes up all the room it is given.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0)
    return util::Fail(std::string("hostname: ") + std::strerror(errno));
  return std::string(buf);
}

}  // namespace

void RegisterInstallCommand(Context& ctx) {
  struct InstallFlags {
    std::string name, key, server;
  };
  // The options write into this struct during parsing and the handler reads it later, both after
  // this function has returned. The handler's shared pointer keeps it alive.
  auto f = std::make_shared<InstallFlags>();
  CLI::App* cmd =
      ctx.Add("install", "Register a new machine and bind configuration to given jobid", Arity::Any(),
              [f](Context& c, const std::vector<std::string>&) {
                std::string name = f->name, key = f->key, server = f->server;
                // This test comes before the prompt, so "auto" works as an option value but is
                // taken literally when typed as an answer.
                if (name == "auto") {
                  auto host = hostName();
                  if (!host) {
                    logging::Error(host.error());
                    return;
                  }
                  name = *host;
                }
                // Each prompt appears just for a value still empty, so giving all three options
                // makes the command run without questions.
                if (name.empty()) name = readText("Nom de machine : ");
                if (key.empty()) key = readText("Clef de contrat : ");
                if (server.empty()) server = readText("Serveur : ");
                // A server address that cannot be parsed ends the run here, before any
                // registration is tried.
                auto parsed = config::GetFullServerUrl(server);
                if (!parsed) logging::Fatal(parsed.error());
                const std::string& url = *parsed;
                logging::Infoln("install machine", name, "contrat", util::MaskSecret(key), "server", url);
                // RunInstall logs its own failures; they do not change the exit status.
                (void)app::RunInstall(*c.application, url, key, name, c.flags.JobKey);
              });
  cmd->add_option("-n,--name", f->name,
                  "nom de la machine ('auto' pour remplir la valeur avec le nom d'hôte)");
  cmd->add_option("-k,--key", f->key, "cle de contrat");
  cmd->add_option("-s,--server", f->server, "adresse du serveur");
}

}  // namespace cli
