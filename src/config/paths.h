// Where the configuration file, the data folder and the log file live on this machine.
#pragma once

#include <string>

#include "util/error.h"

namespace config {

// The configuration file: VEXO_CONFIG_FILE when set; Synology, QNAP, root ("/etc/backup.conf"
// when it exists, else "/etc/vexo.conf"), or "vexo.conf" in the working directory.
util::Result<std::string> GetConfigPath();

// The data folder, created on every call (failures only logged).
std::string GetDataPath();

// LOG_FILE when set (even empty), else "vexo.log" in the data folder.
std::string GetLogfilePath();

// The alternative data folder (VEXO_ALT_DATADIR at start-up, or --confdir).
void SetAltDataDir(const std::string& dir);
std::string GetAltDataDir();

// True when the current user is named "root"; an error when the user cannot be determined.
util::Result<bool> isRoot();

}  // namespace config
