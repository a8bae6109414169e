/*
 * Wraps the gperftools CPU and heap profilers, each compiled in when its build macro is defined. A
 * CPU profile runs from start to stop and goes straight to the given path. A heap profile is a
 * snapshot, so it has to be written between starting and stopping the heap profiler; g_heap_dir
 * links those two calls by naming the temporary folder to remove. Without the macros, starting a
 * CPU profile is fatal, writing a heap profile logs an error, and starting or stopping the heap
 * profiler does nothing.
 */
#include "cli/profiling.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/log.h"
#include "util/io.h"

#ifdef VEXO_HAVE_PROFILER
#include <gperftools/profiler.h>
#endif
#ifdef VEXO_HAVE_TCMALLOC
#include <gperftools/heap-profiler.h>
#endif

namespace cli {

namespace {
std::string g_heap_dir;  // where the heap profiler's own periodic dumps go, removed at the end
}

void StartCpuProfile(const std::string& path) {
  // Opening the file first gives an errno to report, which ProfilerStart does not; it also empties
  // an existing file. The descriptor is closed at once because the profiler opens the path itself.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) logging::Fatal("pprof: impossible de créer le fichier de profil: ", std::strerror(errno));
  ::close(fd);
#ifdef VEXO_HAVE_PROFILER
  if (!ProfilerStart(path.c_str()))
    logging::Fatal("pprof: impossible de démarrer le profil CPU: ", "ProfilerStart failed");
#else
  logging::Fatal("pprof: impossible de démarrer le profil CPU: ", "profiler not available in this build");
#endif
  logging::Info("pprof: profil CPU en cours d'écriture dans ", path);
}

void StopCpuProfile() {
#ifdef VEXO_HAVE_PROFILER
  ProfilerFlush();
  ProfilerStop();
#endif
}

std::string heapProfileName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot counts as an extension just after the last slash: "out/heap.prof" becomes
  // "out/heap-<stamp>.prof", while "run.d/heap" has none and becomes "run.d/heap-<stamp>".
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string base = has_ext ? path.substr(0, dot) : path;
  const std::string ext = has_ext ? path.substr(dot) : "";
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return base + "-" + stamp + ext;
}

bool HeapProfilerAvailable() {
#ifdef VEXO_HAVE_TCMALLOC
  return true;
#else
  return false;
#endif
}

void StartHeapProfiler() {
#ifdef VEXO_HAVE_TCMALLOC
  char tmpl[] = "/tmp/vexo-heap-XXXXXX";
  // mkdtemp replaces the X characters in place, hence the writable array. If it fails the profiler
  // is not started, and writeHeapProfile then reports that it is not running.
  if (::mkdtemp(tmpl)) {
    g_heap_dir = tmpl;
    HeapProfilerStart((g_heap_dir + "/auto").c_str());
  }
#endif
}

void StopHeapProfiler() {
#ifdef VEXO_HAVE_TCMALLOC
  // The profiler is stopped before its folder is removed, so it cannot write there afterwards.
  // Clearing the name makes a second call harmless.
  if (IsHeapProfilerRunning()) HeapProfilerStop();
  if (!g_heap_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(g_heap_dir, ec);
    g_heap_dir.clear();
  }
#endif
}

void writeHeapProfile(const std::string& path) {
  const std::string name = heapProfileName(path);
#ifdef VEXO_HAVE_TCMALLOC
  ::malloc_trim(0);
  // GetHeapProfile returns a malloc'ed string that the caller owns, so each path below that has
  // one must free it.
  char* profile = IsHeapProfilerRunning() ? GetHeapProfile() : nullptr;
  if (!profile) {
    logging::Error("pprof: impossible d'écrire le profil mémoire: ", "heap profiler not running");
    return;
  }
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    logging::Error("pprof: impossible de créer le fichier de profil mémoire: ", std::strerror(errno));
    std::free(profile);
    return;
  }
  bool ok = util::WriteAll(fd, profile).has_value();
  std::free(profile);
  // A delayed write error may show up at close, so a failing close also counts as a failed write.
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    logging::Error("pprof: impossible d'écrire le profil mémoire: ", std::strerror(errno));
    return;
  }
  logging::Info("pprof: profil mémoire écrit dans ", name);
#else
  logging::Error("pprof: impossible d'écrire le profil mémoire: ",
                 "heap profiler not available in this build (" + name + ")");
#endif
}

}  // namespace cli
