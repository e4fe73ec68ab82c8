// Placeholder recorders until the Prometheus registry is in place: they only count.
#include "src/metrics/metrics.hpp"

#include <atomic>

namespace realtime::metrics {

namespace {
std::atomic<int64_t> gClients{0};
}

void Start(boost::asio::io_context&) {}
void SetReadinessProbe(std::function<bool()>) {}
void ClientConnected() { gClients.fetch_add(1, std::memory_order_relaxed); }
void ClientDisconnected() { gClients.fetch_sub(1, std::memory_order_relaxed); }
void PendingChanged(int) {}
void PendingRefused() {}
void LiveViewStarted() {}
void LiveViewEnded() {}
void SnapshotSent(std::chrono::steady_clock::duration) {}
void MessagesDelivered(uint64_t) {}
void PayloadRepaired() {}
void CloseSent(uint16_t, std::string_view) {}
void CredentialsRefused(std::string_view) {}
void ApiLookup(std::string_view, std::chrono::steady_clock::duration) {}
void ControlEventApplied(std::chrono::steady_clock::duration) {}

}  // namespace realtime::metrics
