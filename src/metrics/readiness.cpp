/*
 * Keeps one process-wide drain flag, initially false, whose release store pairs with the acquire
 * load across threads.
 */
#include "src/metrics/readiness.hpp"

#include <atomic>

namespace realtime::metrics {

namespace {
std::atomic<bool> gDraining{false};
}  // namespace

void SetDraining(bool draining) { gDraining.store(draining, std::memory_order_release); }
bool Draining() { return gDraining.load(std::memory_order_acquire); }

}  // namespace realtime::metrics
