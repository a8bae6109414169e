// add2backup and addhypervisor: edit the selected job in the configuration file.
#include "cli/cli.h"
#include "platform/log.h"

namespace cli {

void RegisterConfigCommands(Context& ctx) {
  struct Add2BackupFlags {
    bool includepattern = false, exclude = false, excludepattern = false, reset = false;
  };
  // Shared with the handler because the parser fills these fields only after this function has
  // returned.
  auto f = std::make_shared<Add2BackupFlags>();
  CLI::App* add = ctx.Add("add2backup", "add paths to backup", Arity::Any(),
                          [f](Context& c, const std::vector<std::string>& args) {
                            // All four flags go into one call, so they can be combined:
                            // "add2backup -r -x /tmp" passes reset and exclude as true with "/tmp"
                            // as the only path.
                            auto st = c.application->RunAdd2Backup(c.flags.JobKey, args, f->includepattern,
                                                                   f->exclude, f->excludepattern, f->reset);
                            // The error is only logged; c.failure stays unset, unlike in the disk
                            // commands.
                            if (!st) logging::Error(st.error());
                          });
  add->add_flag("-p,--includepattern", f->includepattern, "add to includepattern");
  add->add_flag("-x,--exclude", f->exclude, "add to exclude");
  add->add_flag("-y,--excludepattern", f->excludepattern, "add to excludepattern");
  add->add_flag("-r,--reset", f->reset, "reset files section of the config before other actions");

  ctx.Add("addhypervisor", "add an hypervisor on a machine key type url user password", Arity::Exactly(5),
          [](Context& c, const std::vector<std::string>& a) {
            // Indexing up to a[4] relies on Arity::Exactly(5), as there is no size check here. The
            // arguments are passed on in the order typed.
            c.application->RunAddHypervisor(c.flags.JobKey, a[0], a[1], a[2], a[3], a[4], false);
          });
}

}  // namespace cli
