/*
 * Reaches jemalloc through a weak mallctl symbol, whose address is null when jemalloc is absent.
 * The two thread-cache functions then do nothing, while ReleaseFreeMemory falls back to
 * malloc_trim. Results are ignored, so each call is best effort.
 */
#include "lib/base/heap.hpp"

#include <malloc.h>

#include <cstddef>

// Resolved only when jemalloc is linked into the process.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

namespace realtime::heap {

void ReleaseThreadCache() {
  if (mallctl) (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
}

void SetThreadCache(bool enabled) {
  if (mallctl) (void)mallctl("thread.tcache.enabled", nullptr, nullptr, &enabled, sizeof(enabled));
}

void ReleaseFreeMemory() {
  if (mallctl) {
    (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);  // 4096: every arena
    return;
  }
  ::malloc_trim(0);
}

}  // namespace realtime::heap
