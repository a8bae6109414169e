/*
 * Turns a job's local catalog into text for the command line. A shared helper makes the checks and
 * returns either an open catalog or null with the reason already logged, so a command simply
 * returns on null. The text comes from formatters in the catalog namespace, with colour decided by
 * one common switch, and the command closes the catalog after printing.
 */
#include "app/reports.h"

#include <cstdio>

#include "catalog/localdb.h"
#include "catalog/reports.h"
#include "platform/log.h"

namespace app {

namespace {

// The common start: configuration (fatal when unreadable), job check, catalog opened read-only.
catalog::LocalDbPtr OpenJobCatalog(const char* command, const std::string& job_key) {
  auto cfg = config::ReadConfig();
  if (!cfg) logging::Fatal(command, " ReadConfig() cannot read config file - ", cfg.error());
  // Incomplete job parameters are accepted here, since a report reads the local catalog and
  // creates no API client.
  cfg->HaltIfInsufficientConfig({.NoJobs = true, .MissingJob = true, .JobParamsAreIncomplete = false},
                                job_key);
  auto db = catalog::NewRODB(job_key);
  if (!db) {
    logging::Error(command, ": cannot open the local DB - ", db.error());
    return nullptr;
  }
  return std::move(*db);
}

}  // namespace

void RunShowBackups(VApp&, const std::string& job_key) {
  auto db = OpenJobCatalog("RunShowBackups", job_key);
  if (!db) return;
  logging::Info(catalog::getHumanizedBackups(*db, catalog::ColorOutputEnabled()));
  db->Close();
}

void RunShowFiles(VApp&, const std::string& job_key, const std::vector<std::string>& args) {
  auto db = OpenJobCatalog("RunShowFiles", job_key);
  if (!db) return;
  // Two or more arguments count as none: {"/home"} lists /home, but {"/a", "/b"} lists "/".
  std::string prefix = args.size() == 1 ? args[0] : "/";
  std::string text = catalog::getHumanizedFiles(*db, prefix, catalog::ColorOutputEnabled());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  db->Close();
}

void RunShowVersions(VApp&, const std::string& job_key, const std::vector<std::string>& args) {
  // Checked before the catalog is opened, so a missing path is reported even without a usable
  // configuration. Arguments after the first are ignored.
  if (args.empty()) {
    logging::Error("showversions: a path is needed, for example: vexo showversions /home/me/file.txt");
    return;
  }
  auto db = OpenJobCatalog("RunShowVersions", job_key);
  if (!db) return;
  logging::Info(catalog::getHumanizedVersions(*db, args[0], catalog::ColorOutputEnabled()));
  db->Close();
}

}  // namespace app
