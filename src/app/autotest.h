// The self-test job: a folder of 36 files of known sizes and random content, and a job "autotest"
// that backs up exactly that folder with the credentials of an existing job.
#pragma once

#include <string>

#include "app/vapp.h"
#include "config/config.h"

namespace app {

inline constexpr char kAutotestJob[] = "autotest";

void RunAutotest(VApp& application, config::Config& cfg, const std::string& source_job_key);
// Recreates dir from scratch with file-a.txt … file-0.txt.
void generateAutotestRandomFiles(const std::string& dir);
void createOrReplaceAutotestJobConf(config::Config& cfg, const std::string& source_job_key,
                                    const std::string& dir);

}  // namespace app
