// restore: bring backed-up entries of the selected job back, by path or by file id.
#include "cli/cli.h"
#include "platform/log.h"
#include "restore/file_restore.h"
#include "util/strings.h"

namespace cli {

namespace {

constexpr char kRestoreLongHelp[] = R"(Restore files and folders of a backup.

Main syntax:
  vexo restore <path>
  e.g. vexo restore /home/me/Documents/report.odt

Full example:
  vexo restore /home/me/Documents --bid 65a1f0c2e4b0a1b2c3d4e5f6 --dest /home/me/restored --recursive=false

  --bid 0            restores from the latest backup (the default)
  --dest INPLACE     restores to the original location (the default)
  --recursive=false  restores a folder without its subdirectories

Alternative syntax, by file ID:
  vexo restore --fid <id> [--fid <id> ...] --bid <backup id>
  vexo restore --fid=<id>,<id>,... --bid <backup id>

  All the given file IDs must belong to the backup named by --bid.
)";

}  // namespace

void RegisterVarchCommand(Context& ctx);  // cmd_varch.cpp

void RegisterRestoreCommands(Context& ctx) {
  struct RestoreFlags {
    std::string bid = "0";
    std::string dest = "INPLACE";
    bool recursive = true;
    std::vector<std::string> fids;
  };
  auto f = std::make_shared<RestoreFlags>();
  CLI::App* cmd =
      ctx.Add("restore", "Restore file", Arity::Any(), [f](Context& c, const std::vector<std::string>& args) {
        std::string path;
        if (!args.empty()) {
          path = args[0];
          logging::Infoln("Restore path:", path, "bid:", f->bid, "dest:", f->dest,
                          "recursive:", f->recursive);
        } else {
          logging::Infoln("File IDs:", f->fids, "dest:", f->dest, "recursive:", f->recursive);
        }
        auto st =
            restore::RunRestore(*c.application, c.flags.JobKey, path, f->fids, f->recursive, f->bid, f->dest);
        if (!st) logging::Fatal(st.error());
      });
  cmd->footer(kRestoreLongHelp);
  cmd->add_option("-b,--bid", f->bid,
                  "Backup ID; use the special 0 value to reference the most recent backup available")
      ->capture_default_str();
  cmd->add_option(
         "-d,--dest", f->dest,
         "location where you want the backup to be restored to; use the special INPLACE value in order to "
         "restore files back to the original backed-up location")
      ->capture_default_str();
  cmd->add_flag("-r,--recursive", f->recursive, "recurse subdirectories")->default_str("true");
  cmd->add_option("-f,--fid", f->fids, "File ID; can be used multiple times")->delimiter(',');
  RegisterVarchCommand(ctx);
}

}  // namespace cli
