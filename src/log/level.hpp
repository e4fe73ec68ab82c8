#pragma once
#include <cstdint>

namespace realtime::log {

// Entries are written when their level is at most the configured one.
enum class Level : uint32_t {
  Panic = 0,
  Fatal = 1,
  Error = 2,
  Warning = 3,
  Info = 4,
  Debug = 5,
  Trace = 6,
};

}  // namespace realtime::log
