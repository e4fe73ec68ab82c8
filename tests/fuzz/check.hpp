#pragma once
// A broken property ends the fuzz run like a crash, with the property named.
#include <cstdio>
#include <cstdlib>

namespace realtime::fuzz {

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

}  // namespace realtime::fuzz
