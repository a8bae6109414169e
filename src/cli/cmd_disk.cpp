// chunkdisk and diskmeta: test commands that read a volume through the bare-metal reader.
#include <iostream>

#include "cli/cli.h"
#include "modules/baremetal/chunkdisk.h"

namespace cli {

namespace {

// Shown as the footer of the command's help. The doubled backslashes print as \\.\PhysicalDrive0,
// which is 18 characters, so the # column lines up in the output although it looks shifted here.
// Keep that in mind when editing the examples.
constexpr char kChunkDiskLong[] =
    "Read a full bare-metal image through the backup chunker.\n"
    "\n"
    "Examples:\n"
    "  vexo chunkdisk ./disk.img          # a regular image file\n"
    "  vexo chunkdisk /dev/sda1           # a block device\n"
    "  vexo chunkdisk --vss C:            # Windows: a VSS shadow copy of a drive\n"
    "  vexo chunkdisk \\\\.\\PhysicalDrive0  # Windows: a raw physical disk\n"
    "\n"
    "The command only reads: nothing is uploaded. On Windows the shadow copy is deleted on exit.";

constexpr char kDiskMetaLong[] =
    "Print the disk geometry and firmware metadata of a volume, and the size of the partition-table\n"
    "head that a bare-metal backup would capture. Works on Windows only.\n"
    "\n"
    "Example:\n"
    "  vexo diskmeta C:";

}  // namespace

void RegisterDiskCommands(Context& ctx) {
  // The options bind to the fields of this object, and the handler's copy of the pointer keeps it
  // alive until parsing and execution. Values the user does not give keep the defaults of
  // ChunkDiskOptions.
  auto o = std::make_shared<baremetal::ChunkDiskOptions>();
  CLI::App* chunk =
      ctx.Add("chunkdisk", "Test: stream a whole volume/disk (optionally via VSS) through the chunker",
              Arity::Exactly(1), [o](Context& c, const std::vector<std::string>& args) {
                // Arity::Exactly(1) is what makes args[0] valid. The error is handed over in
                // c.failure rather than logged here.
                if (auto st = baremetal::ChunkDisk(args[0], *o, std::cout); !st) c.failure = st.error();
              });
  chunk->footer(kChunkDiskLong);
  chunk->add_flag("--vss", o->vss,
                  "Windows: create a VSS shadow copy of the drive first (arg is a drive like C:)");
  // capture_default_str records the field's value at this moment for the help text, so a default
  // has to be set before this call to be shown. The same holds for the two options below.
  chunk->add_option("--avg", o->avg_mib, "average chunk size in MiB")->capture_default_str();
  chunk->add_option("--limit", o->limit, "stop after N bytes (0 = whole device)")->capture_default_str();
  chunk->add_option("--lz4-level", o->lz4_level, "lz4 level: 0=Fast, 1..9=HC (-1 = chunker default)")
      ->capture_default_str();

  // Registered on every platform, with no check here; a refusal by DiskMeta comes back as an error
  // and ends up in c.failure.
  CLI::App* meta =
      ctx.Add("diskmeta", "Test: print the bare-metal disk metadata captured for a volume (Windows)",
              Arity::Exactly(1), [](Context& c, const std::vector<std::string>& args) {
                if (auto st = baremetal::DiskMeta(args[0], std::cout); !st) c.failure = st.error();
              });
  meta->footer(kDiskMetaLong);
}

}  // namespace cli
