/*
 * Hands every caller the same counters, constructed once on first call.
 */
#include "lib/redis/stats.hpp"

namespace realtime::redis {

Stats& GlobalStats() {
  static Stats stats;
  return stats;
}

}  // namespace realtime::redis
