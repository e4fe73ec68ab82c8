#pragma once
// Inside the metrics package: the scrape text, the readiness answer and the HTTP listener, apart
// from Start so that tests can serve on a socket of their own with short limits.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/result.hpp"

namespace realtime::metrics {

// Everything registered, in the Prometheus text format (version 0.0.4).
std::string Scrape();
// The probe's answer; false while none is set. Called on the listener's thread.
bool Ready();

// The fixed label values the recorders map their arguments to (anything else is "other").
std::string_view CloseCodeLabel(uint16_t code);
std::string_view CloseCauseLabel(std::string_view cause);
std::string_view RefusalReasonLabel(std::string_view reason);
std::string_view ApiStatusLabel(std::string_view status);

struct ServerLimits {
  // The whole of one request head, counted from when the connection starts waiting for it
  // (accepted, or its previous answer written): so also the idle time of a kept-alive one.
  std::chrono::steady_clock::duration headTimeout = std::chrono::seconds(2);
  // Writing one response.
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(10);
  std::size_t headLimit = 8 * 1024;
  // Connections open at once; at the bound the one that has waited longest for its current
  // request (or for its answer to be taken) is closed to serve the new one.
  std::size_t maxConnections = 1024;
};

// Serves /metrics, /ready and /live on the acceptor's executor until the acceptor fails.
void Serve(boost::asio::ip::tcp::acceptor acceptor, ServerLimits limits = {});

}  // namespace realtime::metrics
