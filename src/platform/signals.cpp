#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "util/chan.h"

namespace platform {

namespace {

struct Hook {
  std::function<void()> fn;
  std::once_flag once;
};

std::mutex g_hook_mu;
std::shared_ptr<Hook> g_hook;

std::mutex g_watch_mu;
std::vector<std::shared_ptr<util::Chan<int>>> g_watches;
int g_pipe[2] = {-1, -1};
// Reports in flight: the first watch to finish waits (bounded) for the others, so that every
// watch that took the signal gets its report out before the process ends.
std::mutex g_pending_mu;
std::condition_variable g_pending_cv;
int g_pending = 0;
std::function<void(int)> g_exit_fn;
std::vector<std::function<void()>> g_exit_flushes;

void OnSignal(int sig) {
  // Only async-signal-safe work here: hand the number to the dispatcher.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

void Dispatch() {
  while (true) {
    unsigned char b;
    ssize_t n = ::read(g_pipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard lk(g_watch_mu);
    for (auto& w : g_watches) {
      // Capacity 1: a watch busy with its first signal drops the later ones.
      if (w->size() == 0 && !w->closed()) {
        {
          std::lock_guard plk(g_pending_mu);
          ++g_pending;
        }
        w->send(b);
        w->close();  // each watch handles only its first signal
      }
    }
  }
}

void InstallOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(g_pipe, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // The dispatcher lives as long as the process; it is blocked in read() at exit.
    std::thread(Dispatch).detach();
  });
}

void ExitProcess(int code) {
  std::function<void(int)> fn;
  std::vector<std::function<void()>> flushes;
  {
    std::lock_guard lk(g_watch_mu);
    fn = g_exit_fn;
    flushes = g_exit_flushes;
  }
  for (auto& f : flushes) f();
  if (fn) {
    fn(code);
    return;
  }
  std::fflush(stdout);
  ::_exit(code);
}

}  // namespace

void addExitFlush(std::function<void()> flush) {
  std::lock_guard lk(g_watch_mu);
  g_exit_flushes.push_back(std::move(flush));
}

void SetSignalExitForTest(std::function<void(int)> exit_fn) {
  std::lock_guard lk(g_watch_mu);
  g_exit_fn = std::move(exit_fn);
}

void signalHandler(std::function<void(int)> report) {
  InstallOnce();
  auto ch = std::make_shared<util::Chan<int>>(1);
  {
    std::lock_guard lk(g_watch_mu);
    g_watches.push_back(ch);
  }
  // A watch lives until the process ends, like the signal disposition it stands for.
  std::thread([ch, report = std::move(report)] {
    auto sig = ch->recv();
    if (!sig) return;
    if (report) report(*sig);
    {
      std::unique_lock plk(g_pending_mu);
      --g_pending;
      g_pending_cv.notify_all();
      g_pending_cv.wait_for(plk, std::chrono::seconds(50), [] { return g_pending == 0; });
    }
    runShutdownHook();
    ExitProcess(1);
  }).detach();
}

void setShutdownHook(std::function<void()> hook) {
  std::lock_guard lk(g_hook_mu);
  if (!hook) {
    g_hook.reset();
    return;
  }
  g_hook = std::make_shared<Hook>();
  g_hook->fn = std::move(hook);
}

void runShutdownHook() {
  std::shared_ptr<Hook> h;
  {
    std::lock_guard lk(g_hook_mu);
    h = g_hook;
  }
  if (!h) return;
  std::call_once(h->once, [&] { h->fn(); });
}

void runWithGracefulShutdown(const std::function<void(std::stop_token)>& loop,
                             std::chrono::milliseconds grace) {
  auto stop = std::make_shared<std::stop_source>();
  struct Stopped {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto stopped = std::make_shared<Stopped>();
  setShutdownHook([stop, stopped, grace] {
    stop->request_stop();
    std::unique_lock lk(stopped->mu);
    if (!stopped->cv.wait_for(lk, grace, [&] { return stopped->done; })) {
      logging::Warning("arrêt: la boucle n'a pas rendu la main à temps, sortie forcée");
    }
  });
  loop(stop->get_token());
  {
    std::lock_guard lk(stopped->mu);
    stopped->done = true;
  }
  stopped->cv.notify_all();
  stop->request_stop();
}

}  // namespace platform
