#pragma once
// Process-wide counters of the Redis layer, for whoever reports them (read with relaxed loads).
#include <atomic>
#include <cstdint>

namespace realtime::redis {

struct Stats {
  std::atomic<uint64_t> masterDials{0};          // connections opened to a master
  std::atomic<uint64_t> masterDialFailures{0};   // master lookups or connects that failed
  std::atomic<uint64_t> sentinelDials{0};        // connections opened to a Sentinel
  std::atomic<uint64_t> masterSwitches{0};       // a new master address taken
  std::atomic<uint64_t> controlResubscribes{0};  // control subscription restored on a new connection
  std::atomic<uint64_t> queueDrops{0};           // control events dropped from a full queue
  // Control subscription breaks that ended, and the time from each cut to the next confirmed
  // subscription (all of them, and the last one).
  std::atomic<uint64_t> controlGaps{0};
  std::atomic<uint64_t> controlGapNanos{0};
  std::atomic<uint64_t> controlLastGapNanos{0};
  std::atomic<uint64_t> subscriptionsLost{0};  // live subscriptions ended by a failure (not by Close)
};

Stats& GlobalStats();

}  // namespace realtime::redis
