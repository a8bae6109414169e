// SIGINT/SIGTERM handling: watches that report and end the process, the run-once shutdown hook,
// and the wrapper that gives a long-running loop a bounded chance to stop cleanly.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace platform {

// Starts a watch: on its first signal it calls report(signal number), runs the shutdown hook
// and ends the process with status 1. Every watch receives every signal.
void signalHandler(std::function<void(int)> report);

// Sets (or, with an empty function, removes) the process's shutdown hook.
void setShutdownHook(std::function<void()> hook);

// Runs the current hook at most once; concurrent callers wait for the first one to finish.
void runShutdownHook();

// Runs loop(stop token); a shutdown meanwhile requests stop and waits up to `grace` (10 s) for
// the loop to return, then logs a warning and lets the process end.
void runWithGracefulShutdown(const std::function<void(std::stop_token)>& loop,
                             std::chrono::milliseconds grace = std::chrono::seconds(10));

// Adds work that must finish before a watch ends the process (bounded by the caller).
void addExitFlush(std::function<void()> flush);

// Exit used by the watches; tests replace it to observe instead of exiting.
void SetSignalExitForTest(std::function<void(int)> exit_fn);

}  // namespace platform
