#include "util/file_map.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

namespace util {

namespace {

// The shrink guard: a SIGBUS handler that, for an address inside one of the mappings recorded
// here, puts a page of zeros where the file's page went missing and marks the mapping. A fixed
// table, read by the handler without locks; a mapping that finds no free record is not made.
constexpr int kSlots = 64;
struct Slot {
  std::atomic<bool> used{false};
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> shrunk{false};
};
Slot g_slots[kSlots];
struct sigaction g_previous {};
std::uintptr_t g_page = 4096;
bool g_installed = false;

void onSigbus(int sig, siginfo_t* info, void* uctx) {
  const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (Slot& s : g_slots) {
    if (addr >= s.begin.load() && addr < s.end.load()) {
      void* page = reinterpret_cast<void*>(addr & ~(g_page - 1));
      if (::mmap(page, g_page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
        s.shrunk.store(true);
        return;  // the read is made again and finds zeros
      }
    }
  }
  // Not one of ours: whatever handled the signal before this guard does.
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(sig, info, uctx);
    return;
  }
  if ((g_previous.sa_flags & SA_SIGINFO) == 0 && g_previous.sa_handler != SIG_DFL &&
      g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  // The default action: the faulting access is made again and ends the process as it would have.
  ::sigaction(SIGBUS, &g_previous, nullptr);
}

bool installGuard() {
  static std::once_flag once;
  std::call_once(once, [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) g_page = static_cast<std::uintptr_t>(page);
    struct sigaction sa {};
    sa.sa_sigaction = onSigbus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    g_installed = ::sigaction(SIGBUS, &sa, &g_previous) == 0;
  });
  return g_installed;
}

int claimSlot() {
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (g_slots[i].used.compare_exchange_strong(expected, true)) {
      g_slots[i].shrunk.store(false);
      return i;
    }
  }
  return -1;
}

}  // namespace

std::unique_ptr<FileMap> FileMap::Open(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return nullptr;
  if (static_cast<std::uint64_t>(st.st_size) > std::numeric_limits<std::size_t>::max()) return nullptr;
  if (!installGuard()) return nullptr;
  const int slot = claimSlot();
  if (slot < 0) return nullptr;
  const auto size = static_cast<std::size_t>(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    g_slots[slot].used.store(false);
    return nullptr;
  }
  (void)::madvise(p, size, MADV_SEQUENTIAL);  // a hint: readahead grows as for sequential reads
  // Begin before end: the handler matches nothing until both are set.
  g_slots[slot].begin.store(reinterpret_cast<std::uintptr_t>(p));
  g_slots[slot].end.store(reinterpret_cast<std::uintptr_t>(p) + size);
  return std::unique_ptr<FileMap>(new FileMap(static_cast<char*>(p), size, slot));
}

FileMap::~FileMap() {
  // End before begin, and both before the pages go.
  g_slots[slot_].end.store(0);
  g_slots[slot_].begin.store(0);
  ::munmap(p_, size_);
  g_slots[slot_].used.store(false);
}

Status FileMap::Fetch(std::uint64_t off, std::uint64_t n) {
  if (off >= size_ || n == 0) return {};
  if (Shrunk()) return Fail("the file shrank while it was read");
  if (!populate_) return {};  // the pages come one fault at a time
  const std::uint64_t end = off + std::min(n, size_ - off);
  const std::uint64_t start = off & ~static_cast<std::uint64_t>(g_page - 1);
  if (::madvise(p_ + start, end - start, MADV_POPULATE_READ) == 0) return {};
  switch (errno) {
    case EFAULT:  // a page past the end of the file
      g_slots[slot_].shrunk.store(true);
      return Fail("the file shrank while it was read");
    case EINVAL:  // a kernel without it
      populate_ = false;
      return {};
    default:  // the pages are still read, by faults, and a shrink is still caught
      return {};
  }
}

void FileMap::Release(std::uint64_t off) {
  const std::uint64_t to = std::min<std::uint64_t>(off, size_) & ~static_cast<std::uint64_t>(g_page - 1);
  if (to <= released_) return;
  (void)::madvise(p_ + released_, to - released_, MADV_DONTNEED);
  released_ = to;
}

bool FileMap::Shrunk() const { return g_slots[slot_].shrunk.load(); }

}  // namespace util
