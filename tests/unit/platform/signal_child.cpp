// A small program driven by signals_test: it sets up watches like the agent does and waits.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/vapp.h"
#include "platform/log.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  logging::SetLevel(logging::Level::Warning);
  if (mode == "report") {
    // The application object's watch, plus a second one as a backup run adds after preparing.
    auto application = app::NewVApp();
    config::JobConfig job;
    job.Params = {"uid-1", "secret-key-1234", true, argv[2], 0, 0, 1};
    application->PointVloggerAt(job);
    application->Vlogger->Bid = "bid-1";
    auto v = application->Vlogger;
    platform::signalHandler([v](int sig) { v->Critical("ShuttingDown", app::SignalName(sig)); });
    std::printf("ready\n");
    std::fflush(stdout);
    for (int i = 0; i < 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
  }
  if (mode == "graceful") {
    bool stubborn = std::string(argv[2]) == "stubborn";
    platform::signalHandler(nullptr);
    platform::runWithGracefulShutdown(
        [&](std::stop_token st) {
          std::printf("ready\n");
          std::fflush(stdout);
          for (int i = 0; i < 300; ++i) {
            if (st.stop_requested()) {
              std::printf("stop seen\n");
              std::fflush(stdout);
              if (!stubborn) return;
              for (int j = 0; j < 300; ++j) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        },
        std::chrono::milliseconds(stubborn ? 1500 : 10000));
    std::printf("loop returned\n");
    std::fflush(stdout);
    // The process stays until the watch ends it.
    for (int i = 0; i < 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
  }
  return 2;
}
