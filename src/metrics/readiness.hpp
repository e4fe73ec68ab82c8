#pragma once
// What /ready answers besides the probe: a drain makes the instance not ready for good, so that a
// load balancer sends new clients elsewhere while the drain runs. Safe from any thread.
namespace realtime::metrics {

void SetDraining(bool draining);
bool Draining();

}  // namespace realtime::metrics
