// CPU and heap profiles of a backup, in the pprof format (gperftools).
#pragma once

#include <string>

namespace cli {

// Creates path and starts the CPU profiler into it; failures are fatal.
void StartCpuProfile(const std::string& path);
void StopCpuProfile();

// path with "-YYYYMMDD-HHMMSS" (local time) inserted before its extension.
std::string heapProfileName(const std::string& path);
// Writes the live heap allocations to heapProfileName(path); failures are logged.
void writeHeapProfile(const std::string& path);
// Heap profiling needs the tcmalloc allocator, which sanitizer builds leave out.
bool HeapProfilerAvailable();
void StartHeapProfiler();
void StopHeapProfiler();

}  // namespace cli
