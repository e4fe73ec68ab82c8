#pragma once
// What the service reports to Prometheus, and the readiness it answers. Every recorder is cheap
// and safe from any thread; when no metrics listener is configured they still only count.
// Labels come from fixed sets below (a value outside its set counts as "other"): never a token, a
// pattern or an address.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "src/config/settings.hpp"

namespace realtime::metrics {

// Starts the listener of "metrics.listen" on `ioc` (/metrics, /ready, /live) when the key is set;
// a listen failure is fatal, as for the WebSocket listener. Returns at once.
void Start(boost::asio::io_context& ioc, const config::MetricsSettings& settings);

// Readiness: the probe answers whether the control subscription is up (called on the thread of
// the ioc given to Start). Until one is set, /ready answers 503.
void SetReadinessProbe(std::function<bool()> probe);

// WebSocket connections after the upgrade; pending ones (before their first accepted
// credentials message); connections refused at accept for the pending bound.
void ClientConnected();
void ClientDisconnected();
void PendingChanged(int delta);
void PendingRefused();

// Before the upgrade: a request head that did not arrive within ws.handshake_timeout (the
// socket is closed, no answer), and a request refused with an HTTP status (400, 405, 431).
void HandshakeTimedOut();
void UpgradeRefused(unsigned status);

// Live views (forwarding tasks with their subscription).
void LiveViewStarted();
void LiveViewEnded();

// One snapshot sent (whatever its size), with the time from KEYS to the last frame written.
void SnapshotSent(std::chrono::steady_clock::duration took);
// Live messages written to clients.
void MessagesDelivered(uint64_t n);
// A published payload that was not valid UTF-8 and went out with replacement characters.
void PayloadRepaired();

// Close frames the server sends of its own, by code (1000, 1001, 1002, 1008, 1009, 1011) and cause,
// one of: "client_close" "read_error" "refused" "auth_timeout" "read_limit" "subscription_cap"
// "live_view_lost" "queue_overflow" "write_failed" "evicted" "drain" "internal".
void CloseSent(uint16_t code, std::string_view cause);

// A refused credentials message, by reason: "token" (GetToken failed), "claims" (Decode
// failed), "no_role", "lookup" (the criteria lookup failed).
void CredentialsRefused(std::string_view reason);

// One platform API lookup: `status` is the HTTP status as text ("200", "404") or "error" when
// no answer came (transport failure, time limit, cancelled).
void ApiLookup(std::string_view status, std::chrono::steady_clock::duration took);

// The control task: one event applied, with the time since it was read from Redis.
void ControlEventApplied(std::chrono::steady_clock::duration lag);
// A joining view waited this long for the store to hold what was published before it.
void SnapshotWaitedForStore(std::chrono::steady_clock::duration took);

}  // namespace realtime::metrics
