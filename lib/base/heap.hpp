#pragma once
// Giving memory that is free but still held back to the system, whichever allocator the
// process was linked with: jemalloc's thread caches and dirty pages when it is there, else
// glibc's malloc_trim.
namespace realtime::heap {

// The calling thread's cache of freed blocks (nothing without jemalloc).
void ReleaseThreadCache();
// Free pages of every arena.
void ReleaseFreeMemory();
// Whether the calling thread keeps a cache of freed blocks (jemalloc only). Without one, blocks
// that short-lived work frees on a thread are not handed out again between long-lived ones, at
// the price of a little more time per allocation.
void SetThreadCache(bool enabled);

}  // namespace realtime::heap
