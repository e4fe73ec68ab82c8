// The registry behind the recorders. Every series with a label is looked up once and then kept
// as a pointer, so a recorder on the hot path is one atomic update and no lock.
#include "lib/net/listener.hpp"
#include "src/metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/redis/stats.hpp"
#include "src/log/log.hpp"
#include "src/metrics/internal.hpp"

namespace realtime::metrics {

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

constexpr std::array<std::string_view, 5> kCloseCodes = {"1000", "1001", "1008", "1009", "1011"};
constexpr std::array<std::string_view, 13> kCloseCauses = {
    "client_close",     "read_error",     "refused",        "auth_timeout", "handshake_timeout", "read_limit",
    "subscription_cap", "live_view_lost", "queue_overflow", "write_failed", "evicted",           "drain",
    "internal"};
constexpr std::array<std::string_view, 4> kRefusalReasons = {"token", "claims", "no_role", "lookup"};
constexpr std::string_view kOther = "other";

// Index of `value` in `set`, or set.size() for "other".
template <size_t N>
size_t indexIn(const std::array<std::string_view, N>& set, std::string_view value) {
  return static_cast<size_t>(std::find(set.begin(), set.end(), value) - set.begin());
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(std::max(d, std::chrono::steady_clock::duration::zero())).count();
}

// HTTP statuses 100..599 by number, then "error" and "other".
constexpr size_t kStatusCount = 500;
constexpr size_t kStatusError = kStatusCount;
constexpr size_t kStatusOther = kStatusCount + 1;

size_t statusIndex(std::string_view status) {
  if (status == "error") return kStatusError;
  if (status.size() != 3 ||
      !std::all_of(status.begin(), status.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kStatusOther;
  }
  int n = (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');
  if (n < 100 || n > 599) return kStatusOther;
  return static_cast<size_t>(n - 100);
}

// Series of one labelled family made on first use: Family::Add takes the registry's lock, so
// each one is added once and its address kept.
template <class T, size_t N>
class LazySeries {
 public:
  template <class MakeLabels>
  T& get(size_t i, Family<T>& family, MakeLabels&& labels) {
    T* p = slots_[i].load(std::memory_order_acquire);
    if (p) return *p;
    // Add returns the same series for the same labels, so a race only repeats the lookup.
    p = &family.Add(labels());
    slots_[i].store(p, std::memory_order_release);
    return *p;
  }

 private:
  std::array<std::atomic<T*>, N> slots_{};
};

Histogram::BucketBoundaries durationBuckets() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
}

Histogram::BucketBoundaries lagBuckets() {
  return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};
}

// The Redis layer's own counters, read when scraped.
class RedisStatsCollectable : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    const redis::Stats& s = redis::GlobalStats();
    std::vector<prometheus::MetricFamily> out;
    auto add = [&](const char* name, const char* help, const std::atomic<uint64_t>& value) {
      prometheus::ClientMetric m;
      m.counter.value = static_cast<double>(value.load(std::memory_order_relaxed));
      out.push_back({name, help, prometheus::MetricType::Counter, {m}});
    };
    add("realtime_redis_master_dials_total", "Connections opened to a Redis master.", s.masterDials);
    add("realtime_redis_master_dial_failures_total", "Master lookups or connects that failed.",
        s.masterDialFailures);
    add("realtime_redis_sentinel_dials_total", "Connections opened to a Sentinel.", s.sentinelDials);
    add("realtime_redis_master_switches_total", "New master addresses taken after a switch.",
        s.masterSwitches);
    add("realtime_redis_control_resubscribes_total", "Control subscription restored on a new connection.",
        s.controlResubscribes);
    add("realtime_redis_subscriptions_lost_total", "Live subscriptions ended by a failure.",
        s.subscriptionsLost);
    add("realtime_control_queue_drops_total", "Control events dropped from a full queue.", s.queueDrops);
    return out;
  }
};

struct Registry {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  std::shared_ptr<RedisStatsCollectable> redisStats = std::make_shared<RedisStatsCollectable>();

  Gauge& clients = prometheus::BuildGauge()
                       .Name("realtime_ws_clients")
                       .Help("WebSocket connections after the upgrade.")
                       .Register(*registry)
                       .Add({});
  Gauge& pending = prometheus::BuildGauge()
                       .Name("realtime_ws_pending")
                       .Help("Connections before their first accepted credentials message.")
                       .Register(*registry)
                       .Add({});
  Counter& pendingRefused = prometheus::BuildCounter()
                                .Name("realtime_ws_pending_refused_total")
                                .Help("Pending connections closed at the bound to make room for newer ones.")
                                .Register(*registry)
                                .Add({});
  Gauge& liveViews = prometheus::BuildGauge()
                         .Name("realtime_live_views")
                         .Help("Live views forwarding published events.")
                         .Register(*registry)
                         .Add({});
  Counter& snapshots = prometheus::BuildCounter()
                           .Name("realtime_snapshots_total")
                           .Help("Snapshots of the current calls sent.")
                           .Register(*registry)
                           .Add({});
  Histogram& snapshotDuration = prometheus::BuildHistogram()
                                    .Name("realtime_snapshot_duration_seconds")
                                    .Help("Time from KEYS to the snapshot's last frame written.")
                                    .Register(*registry)
                                    .Add({}, durationBuckets());
  Counter& delivered = prometheus::BuildCounter()
                           .Name("realtime_messages_delivered_total")
                           .Help("Live messages written to clients.")
                           .Register(*registry)
                           .Add({});
  Counter& repaired = prometheus::BuildCounter()
                          .Name("realtime_payloads_repaired_total")
                          .Help("Published payloads sent with replacement characters for invalid UTF-8.")
                          .Register(*registry)
                          .Add({});
  Family<Counter>& closes = prometheus::BuildCounter()
                                .Name("realtime_ws_closes_total")
                                .Help("Close frames sent by the server, by code and cause.")
                                .Register(*registry);
  Family<Counter>& refusals = prometheus::BuildCounter()
                                  .Name("realtime_credentials_refused_total")
                                  .Help("Credentials messages refused, by reason.")
                                  .Register(*registry);
  Family<Counter>& lookups = prometheus::BuildCounter()
                                 .Name("realtime_api_lookups_total")
                                 .Help("Platform API lookups, by HTTP status (\"error\": no answer).")
                                 .Register(*registry);
  Histogram& lookupDuration = prometheus::BuildHistogram()
                                  .Name("realtime_api_lookup_duration_seconds")
                                  .Help("Duration of platform API lookups.")
                                  .Register(*registry)
                                  .Add({}, durationBuckets());
  Counter& controlApplied = prometheus::BuildCounter()
                                .Name("realtime_control_events_applied_total")
                                .Help("Published events applied to the call-state store.")
                                .Register(*registry)
                                .Add({});
  Histogram& controlLag = prometheus::BuildHistogram()
                              .Name("realtime_control_lag_seconds")
                              .Help("Time from reading a published event to having applied it.")
                              .Register(*registry)
                              .Add({}, lagBuckets());

  LazySeries<Counter, (kCloseCodes.size() + 1) * (kCloseCauses.size() + 1)> closeSeries;
  std::array<Counter*, kRefusalReasons.size() + 1> refusalSeries{};
  LazySeries<Counter, kStatusCount + 2> lookupSeries;

  std::mutex probeMutex;
  std::shared_ptr<const std::function<bool()>> probe;

  Registry() {
    // Few and all meaningful at zero: present from the start.
    for (size_t i = 0; i <= kRefusalReasons.size(); ++i) {
      refusalSeries[i] =
          &refusals.Add({{"reason", std::string(i < kRefusalReasons.size() ? kRefusalReasons[i] : kOther)}});
    }
  }
};

// Never destroyed: recorders may run on other threads while the process exits.
Registry& reg() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

std::string_view CloseCodeLabel(uint16_t code) {
  switch (code) {
    case 1000:
      return kCloseCodes[0];
    case 1001:
      return kCloseCodes[1];
    case 1008:
      return kCloseCodes[2];
    case 1009:
      return kCloseCodes[3];
    case 1011:
      return kCloseCodes[4];
    default:
      return kOther;
  }
}

std::string_view CloseCauseLabel(std::string_view cause) {
  size_t i = indexIn(kCloseCauses, cause);
  return i < kCloseCauses.size() ? kCloseCauses[i] : kOther;
}

std::string_view RefusalReasonLabel(std::string_view reason) {
  size_t i = indexIn(kRefusalReasons, reason);
  return i < kRefusalReasons.size() ? kRefusalReasons[i] : kOther;
}

std::string_view ApiStatusLabel(std::string_view status) {
  size_t i = statusIndex(status);
  if (i == kStatusError) return "error";
  if (i == kStatusOther) return kOther;
  return status;
}

std::string Scrape() {
  Registry& r = reg();
  std::vector<prometheus::MetricFamily> families = r.registry->Collect();
  std::vector<prometheus::MetricFamily> redisFamilies = r.redisStats->Collect();
  families.insert(families.end(), std::make_move_iterator(redisFamilies.begin()),
                  std::make_move_iterator(redisFamilies.end()));
  return prometheus::TextSerializer().Serialize(families);
}

bool Ready() {
  std::shared_ptr<const std::function<bool()>> probe;
  {
    std::lock_guard lock(reg().probeMutex);
    probe = reg().probe;
  }
  return probe && *probe && (*probe)();
}

void Start(boost::asio::io_context& ioc, const config::MetricsSettings& settings) {
  reg();  // the series exist before the first scrape and before any recorder races for them
  const std::string& address = settings.listen;
  if (address.empty()) return;
  log::Infof("Initializing metrics server on {}...", address);
  auto acceptor = net::Listen(ioc, address);
  if (!acceptor) log::Fatal(acceptor.error().message);
  Serve(std::move(*acceptor));
}

void SetReadinessProbe(std::function<bool()> probe) {
  auto p = std::make_shared<const std::function<bool()>>(std::move(probe));
  std::lock_guard lock(reg().probeMutex);
  reg().probe = std::move(p);
}

void ClientConnected() { reg().clients.Increment(); }
void ClientDisconnected() { reg().clients.Decrement(); }
void PendingChanged(int delta) { reg().pending.Increment(delta); }
void PendingRefused() { reg().pendingRefused.Increment(); }
void LiveViewStarted() { reg().liveViews.Increment(); }
void LiveViewEnded() { reg().liveViews.Decrement(); }

void SnapshotSent(std::chrono::steady_clock::duration took) {
  Registry& r = reg();
  r.snapshots.Increment();
  r.snapshotDuration.Observe(seconds(took));
}

void MessagesDelivered(uint64_t n) {
  if (n != 0) reg().delivered.Increment(static_cast<double>(n));
}

void PayloadRepaired() { reg().repaired.Increment(); }

void CloseSent(uint16_t code, std::string_view cause) {
  Registry& r = reg();
  size_t codeIndex = indexIn(kCloseCodes, CloseCodeLabel(code));
  size_t causeIndex = indexIn(kCloseCauses, cause);
  size_t slot = codeIndex * (kCloseCauses.size() + 1) + causeIndex;
  r.closeSeries
      .get(
          slot, r.closes,
          [&] {
            return prometheus::Labels{
                {"code", std::string(codeIndex < kCloseCodes.size() ? kCloseCodes[codeIndex] : kOther)},
                {"cause", std::string(causeIndex < kCloseCauses.size() ? kCloseCauses[causeIndex] : kOther)}};
          })
      .Increment();
}

void CredentialsRefused(std::string_view reason) {
  reg().refusalSeries[indexIn(kRefusalReasons, reason)]->Increment();
}

void ApiLookup(std::string_view status, std::chrono::steady_clock::duration took) {
  Registry& r = reg();
  size_t i = statusIndex(status);
  r.lookupSeries
      .get(i, r.lookups,
           [&] {
             return prometheus::Labels{{"status", std::string(ApiStatusLabel(status))}};
           })
      .Increment();
  r.lookupDuration.Observe(seconds(took));
}

void ControlEventApplied(std::chrono::steady_clock::duration lag) {
  Registry& r = reg();
  r.controlApplied.Increment();
  r.controlLag.Observe(seconds(lag));
}

}  // namespace realtime::metrics
