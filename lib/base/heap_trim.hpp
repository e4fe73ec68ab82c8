#pragma once
// Trimming the heap after a burst of connections, not during steady traffic.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>

namespace realtime::heap {

// A connect storm leaves most of what its handshakes, lookups and snapshots allocated free but
// resident in the allocator's arenas. Once `churn` (connections come and gone so far) has moved
// and then a whole second passed without it moving, that memory goes back to the system, for a
// few seconds (what the storm's last clients free comes a little later); steady traffic without
// churn never pays for a trim. `releaseThreadCaches` asks each thread that keeps a cache of freed
// blocks to give it back first. Runs for ever on the caller's executor.
boost::asio::awaitable<void> TrimAfterChurn(const std::atomic<uint64_t>& churn,
                                            std::function<void()> releaseThreadCaches);

}  // namespace realtime::heap
