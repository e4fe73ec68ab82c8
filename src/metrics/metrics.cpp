// The registry behind the recorders. Every series with a label is looked up once and then kept
// as a pointer, so a recorder on the hot path is one atomic update and no lock.
#include "src/metrics/metrics.hpp"
#include "lib/net/listener.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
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

// Order is part of the contract: CloseCodeLabel returns these entries by position, and
// closeCounter uses the index as a row number. A new code needs a matching case in that switch, or
// its closes are counted as "other".
constexpr std::array<std::string_view, 6> kCloseCodes = {"1000", "1001", "1002", "1008", "1009", "1011"};
// The index of a cause is its column in closeSeries. The table is sized from this array, so a
// cause can be added here without touching the slot arithmetic.
constexpr std::array<std::string_view, 12> kCloseCauses = {
    "client_close",   "read_error",     "refused",      "auth_timeout", "read_limit", "subscription_cap",
    "live_view_lost", "queue_overflow", "write_failed", "evicted",      "drain",      "internal"};
constexpr std::array<std::string_view, 4> kRefusalReasons = {"token", "claims", "no_role", "lookup"};
// The statuses the upgrade checks answer with (a bad request, a method other than GET, a head
// too large).
constexpr std::array<std::string_view, 3> kUpgradeStatuses = {"400", "405", "431"};
constexpr std::string_view kOther = "other";

// Index of `value` in `set`, or set.size() for "other".
template <size_t N>
size_t indexIn(const std::array<std::string_view, N>& set, std::string_view value) {
  // On a miss std::find returns end(), so the distance is N itself. Tables indexed this way
  // therefore need N + 1 slots, the last one for "other".
  return static_cast<size_t>(std::find(set.begin(), set.end(), value) - set.begin());
}

// The label at an index that indexIn gave.
template <size_t N>
std::string_view labelAt(const std::array<std::string_view, N>& set, size_t i) {
  return i < N ? set[i] : kOther;
}

// Negative durations are clamped to zero before conversion, since a negative observation would
// lower the histogram's sum, which Prometheus expects only to grow.
double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(std::max(d, std::chrono::steady_clock::duration::zero())).count();
}

// HTTP statuses 100..599 by number, then "error" and "other".
constexpr size_t kStatusCount = 500;
// Statuses 100 to 599 take slots 0 to 499, so "error" gets 500 and "other" 501; a table over these
// indexes needs kStatusCount + 2 slots.
constexpr size_t kStatusError = kStatusCount;
constexpr size_t kStatusOther = kStatusCount + 1;

// Maps a status text to a slot below kStatusCount + 2: "404" gives 304, "error" gives 500, and "",
// "20x" or "099" give 501. Arbitrary text thus cannot create more series than there are slots.
size_t statusIndex(std::string_view status) {
  if (status == "error") return kStatusError;
  // The length test comes first: it makes the three character reads below valid and also turns
  // away longer numbers such as "2000".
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
  // `labels` is a callable rather than a ready label set, so the strings are built only when the
  // slot is still empty. The caller must keep `i` below N and give the same labels for the same
  // `i`, because the first result is kept for that slot.
  template <class MakeLabels>
  T& get(size_t i, Family<T>& family, MakeLabels&& labels) {
    // Pairs with the release store below: a thread that sees the pointer also sees the finished
    // series behind it.
    T* p = slots_[i].load(std::memory_order_acquire);
    if (p) return *p;
    // Add returns the same series for the same labels, so a race only repeats the lookup.
    p = &family.Add(labels());
    slots_[i].store(p, std::memory_order_release);
    return *p;
  }

 private:
  // A null slot means the series has not been looked up yet. Once filled, a slot is not cleared,
  // and the family owns the series it points to.
  std::array<std::atomic<T*>, N> slots_{};
};

// Upper bounds in seconds, which must be in ascending order. The library adds a +Inf bucket after
// the last one, so a lookup of 40 s is counted only there.
Histogram::BucketBoundaries durationBuckets() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
}

// The same rules as durationBuckets, shifted to shorter times: the first bound is 0.1 ms and the
// last 5 s.
Histogram::BucketBoundaries lagBuckets() {
  return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};
}

// One unlabelled sample of a family that a Collectable builds when scraped.
void addSample(std::vector<prometheus::MetricFamily>& out, const char* name, const char* help,
               prometheus::MetricType type, double value) {
  prometheus::ClientMetric m;
  // ClientMetric has a separate member for each metric type, and the serializer reads the one that
  // matches the family's type. A value put in the other member would be exported as 0.
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  out.push_back({name, help, type, {m}});
}

// The Redis layer's own counters, read when scraped.
class RedisStatsCollectable : public prometheus::Collectable {
 public:
  // Builds fresh families on each scrape from the process-wide counters, so the Redis layer needs
  // no knowledge of Prometheus and pays nothing extra between scrapes.
  std::vector<prometheus::MetricFamily> Collect() const override {
    const redis::Stats& s = redis::GlobalStats();
    std::vector<prometheus::MetricFamily> out;
    auto add = [&](const char* name, const char* help, const std::atomic<uint64_t>& value) {
      // Relaxed loads suffice because each value stands alone; two counters of one scrape may come
      // from slightly different moments. The conversion to double is exact up to 2^53.
      addSample(out, name, help, prometheus::MetricType::Counter,
                static_cast<double>(value.load(std::memory_order_relaxed)));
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
    add("realtime_control_subscription_gaps_total",
        "Breaks of the control subscription that ended with a new subscription.", s.controlGaps);
    // Gaps are accumulated as whole nanoseconds and exported in seconds: 1,500,000,000 becomes
    // 1.5.
    const auto secondsOf = [](const std::atomic<uint64_t>& nanos) {
      return static_cast<double>(nanos.load(std::memory_order_relaxed)) / 1e9;
    };
    addSample(out, "realtime_control_subscription_gap_seconds_total",
              "Time without the control subscription, from each cut to the next confirmed subscription.",
              prometheus::MetricType::Counter, secondsOf(s.controlGapNanos));
    addSample(out, "realtime_control_subscription_last_gap_seconds",
              "The last break of the control subscription, from the cut to the next confirmed subscription.",
              prometheus::MetricType::Gauge, secondsOf(s.controlLastGapNanos));
    return out;
  }
};

// The process's own resources under the names every Prometheus client library uses, read from
// /proc/self when scraped. Only /proc/self: the unit's ProcSubset=pid hides /proc/stat and
// /proc/uptime, so the start time is taken from the boot-time clock instead.
class ProcessCollectable : public prometheus::Collectable {
 public:
  // Computes the start time once, so that it stays the same from scrape to scrape even if the wall
  // clock is adjusted later.
  ProcessCollectable() {
    if (auto stat = readStat()) {
      timespec boot{}, now{};
      clock_gettime(CLOCK_BOOTTIME, &boot);
      clock_gettime(CLOCK_REALTIME, &now);
      const double sinceBoot =
          static_cast<double>(stat->startTicks) / static_cast<double>(sysconf(_SC_CLK_TCK));
      // The process's age is the boot clock minus its start offset, and the wall clock minus that
      // age is the start. With 5000 ticks at 100 per second it started 50 s after boot; if the
      // boot clock reads 80 s it is 30 s old, so the result is now minus 30 s.
      startTime_ = toSeconds(now) - (toSeconds(boot) - sinceBoot);
    }
  }

  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out;
    using prometheus::MetricType;
    // When the stat text cannot be read or is too short, these three samples are left out of the
    // scrape rather than reported as zero.
    if (auto stat = readStat()) {
      const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
      // User and system time are summed as ticks before dividing: 250 + 50 ticks at 100 per second
      // give 3 seconds.
      addSample(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                MetricType::Counter, static_cast<double>(stat->userTicks + stat->systemTicks) / tick);
      // The kernel gives resident memory in pages but virtual memory in bytes, so only this one is
      // multiplied: 1000 pages of 4096 bytes are 4,096,000 bytes.
      addSample(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                static_cast<double>(stat->residentPages) * static_cast<double>(sysconf(_SC_PAGESIZE)));
      addSample(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                static_cast<double>(stat->virtualBytes));
    }
    addSample(out, "process_start_time_seconds", "Start time of the process since the Unix epoch in seconds.",
              MetricType::Gauge, startTime_);
    if (auto open = openDescriptors()) {
      addSample(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                static_cast<double>(*open));
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      // An unlimited descriptor count is exported as +Inf instead of the huge integer that stands
      // for RLIM_INFINITY.
      addSample(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity()
                                                : static_cast<double>(limit.rlim_cur));
    }
    return out;
  }

 private:
  // Raw values in the kernel's units: clock ticks for the times, bytes for virtualBytes and pages
  // for residentPages. Collect converts them.
  struct Stat {
    uint64_t userTicks = 0, systemTicks = 0, startTicks = 0, virtualBytes = 0, residentPages = 0;
  };

  static double toSeconds(const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; }

  // The fields of /proc/self/stat after the command name (which may hold spaces and parentheses,
  // so the text is cut at its last ')'): state is field 3, utime 14, stime 15, starttime 22,
  // vsize 23, rss 24 (proc(5)).
  static std::optional<Stat> readStat() {
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields),
                               std::istream_iterator<std::string>()};
    // The first entry after the command name is field 3, so field 24, the last one used, is f[21]
    // and at least 22 entries are needed.
    if (f.size() < 22) return std::nullopt;
    // Takes the field number as proc(5) counts it and shifts it by 3: at(14) reads f[11]. Text
    // that is not a number yields 0.
    auto at = [&](size_t field) { return std::strtoull(f[field - 3].c_str(), nullptr, 10); };
    return Stat{at(14), at(15), at(22), at(23), at(24)};
  }

  // Entries of /proc/self/fd, less the one this listing holds open.
  static std::optional<size_t> openDescriptors() {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/self/fd", ec);
    if (ec) return std::nullopt;
    size_t n = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) return std::nullopt;
      ++n;
    }
    // The check keeps the unsigned subtraction from wrapping around if the listing came back
    // empty.
    return n > 0 ? n - 1 : 0;
  }

  // Seconds since the Unix epoch, set only by the constructor; it stays 0 if /proc/self/stat could
  // not be read then.
  double startTime_ = 0;
};

// The one way a family is named, described and registered.
template <class T>
Family<T>& addFamily(prometheus::Registry& registry, const std::string& name, const std::string& help) {
  // The branch is chosen at compile time because each builder returns a different family type. Any
  // T other than Counter or Gauge takes the histogram branch, so only Histogram compiles there.
  if constexpr (std::is_same_v<T, Counter>) {
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
  } else if constexpr (std::is_same_v<T, Gauge>) {
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
  } else {
    return prometheus::BuildHistogram().Name(name).Help(help).Register(registry);
  }
}

// The (code, cause) pairs the service sends, made at start so that rate() sees their first close.
constexpr std::pair<uint16_t, std::string_view> kClosePairs[] = {
    {1000, "client_close"}, {1000, "read_error"},     {1000, "read_limit"},       {1002, "read_error"},
    {1008, "refused"},      {1008, "auth_timeout"},   {1008, "subscription_cap"}, {1008, "evicted"},
    {1009, "read_limit"},   {1011, "live_view_lost"}, {1011, "queue_overflow"},   {1011, "write_failed"},
    {1011, "internal"},     {1001, "drain"}};
// Statuses a lookup commonly ends with, also made at start; any other one appears when it happens.
constexpr std::string_view kCommonApiStatuses[] = {"200", "401", "403", "404", "429",
                                                   "500", "502", "503", "504", "error"};

// Owns the metrics and the cached pointers to their series. Member order matters: `registry` must
// be declared first, because the references below are initialised from it in declaration order,
// and the constructor body then uses the families and slot tables.
struct Registry {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  std::shared_ptr<RedisStatsCollectable> redisStats = std::make_shared<RedisStatsCollectable>();
  std::shared_ptr<ProcessCollectable> process = std::make_shared<ProcessCollectable>();

  // Add({}) makes the family's single series without labels. Keeping the reference lets a recorder
  // update it without any lookup, and the registry keeps it alive.
  Gauge& clients =
      addFamily<Gauge>(*registry, "realtime_ws_clients", "WebSocket connections after the upgrade.").Add({});
  Gauge& pending = addFamily<Gauge>(*registry, "realtime_ws_pending",
                                    "Connections before their first accepted credentials message.")
                       .Add({});
  Counter& pendingRefused =
      addFamily<Counter>(*registry, "realtime_ws_pending_refused_total",
                         "Pending connections closed at the bound to make room for newer ones.")
          .Add({});
  Counter& handshakeTimeouts =
      addFamily<Counter>(*registry, "realtime_ws_handshake_timeouts_total",
                         "Connections closed because their request head did not arrive in time.")
          .Add({});
  Family<Counter>& upgradesRefused =
      addFamily<Counter>(*registry, "realtime_ws_upgrades_refused_total",
                         "Requests refused instead of upgraded, by HTTP status.");
  Gauge& liveViews =
      addFamily<Gauge>(*registry, "realtime_live_views", "Live views forwarding published events.").Add({});
  Family<Gauge>& sharedViews =
      addFamily<Gauge>(*registry, "realtime_shared_live_views",
                       "Live views of the shared fan-out, by where their events are matched: \"process\" "
                       "(against the control subscription's, redis.local_matching) or \"redis\" (a "
                       "pattern subscription).");
  // Both label values are added here, so each is exported as 0 before any shared view starts.
  Gauge& sharedViewsLocal = sharedViews.Add({{"matched", "process"}});
  Gauge& sharedViewsRedis = sharedViews.Add({{"matched", "redis"}});
  Counter& snapshots =
      addFamily<Counter>(*registry, "realtime_snapshots_total", "Snapshots of the current calls sent.")
          .Add({});
  // Bucket bounds belong to the series, not the family, which is why they are passed to Add and
  // not to addFamily.
  Histogram& snapshotDuration = addFamily<Histogram>(*registry, "realtime_snapshot_duration_seconds",
                                                     "Time from KEYS to the snapshot's last frame written.")
                                    .Add({}, durationBuckets());
  Counter& delivered =
      addFamily<Counter>(*registry, "realtime_messages_delivered_total", "Live messages written to clients.")
          .Add({});
  Counter& repaired =
      addFamily<Counter>(*registry, "realtime_payloads_repaired_total",
                         "Published payloads sent with replacement characters for invalid UTF-8.")
          .Add({});
  Family<Counter>& closes = addFamily<Counter>(*registry, "realtime_ws_closes_total",
                                               "Close frames sent by the server, by code and cause.");
  Family<Counter>& refusals = addFamily<Counter>(*registry, "realtime_credentials_refused_total",
                                                 "Credentials messages refused, by reason.");
  Family<Counter>& lookups =
      addFamily<Counter>(*registry, "realtime_api_lookups_total",
                         "Platform API lookups, by HTTP status (\"error\": no answer).");
  Histogram& lookupDuration = addFamily<Histogram>(*registry, "realtime_api_lookup_duration_seconds",
                                                   "Duration of platform API lookups.")
                                  .Add({}, durationBuckets());
  Counter& controlApplied = addFamily<Counter>(*registry, "realtime_control_events_applied_total",
                                               "Published events applied to the call-state store.")
                                .Add({});
  Histogram& controlLag = addFamily<Histogram>(*registry, "realtime_control_lag_seconds",
                                               "Time from reading a published event to having applied it.")
                              .Add({}, lagBuckets());
  Histogram& storeWait =
      addFamily<Histogram>(*registry, "realtime_snapshot_store_wait_seconds",
                           "Time a joining view waited for the control task to have applied every event "
                           "published before its subscription was confirmed.")
          .Add({}, lagBuckets());

  // Seven code rows times thirteen cause columns, "other" included in each, make 91 slots.
  // closeCounter computes the index.
  LazySeries<Counter, (kCloseCodes.size() + 1) * (kCloseCauses.size() + 1)> closeSeries;
  // Plain pointers are enough here and in upgradeSeries: the constructor fills every slot before
  // reg() hands the object out, and afterwards they are only read.
  std::array<Counter*, kRefusalReasons.size() + 1> refusalSeries{};
  std::array<Counter*, kUpgradeStatuses.size() + 1> upgradeSeries{};
  LazySeries<Counter, kStatusCount + 2> lookupSeries;

  // Guards only the `probe` pointer, not the call through it; see Ready.
  std::mutex probeMutex;
  // Shared and const, so that a reader can keep its own reference and call the function while
  // SetReadinessProbe installs another.
  std::shared_ptr<const std::function<bool()>> probe;

  Registry() {
    // The usual info-metric pattern: the value is a constant 1 and the version is carried by the
    // label, so it can be joined onto other series in a query.
    addFamily<Gauge>(*registry, "realtime_build_info", "The running build: always 1, its version as a label.")
        .Add({{"version", REALTIME_VERSION_TEXT}})
        .Set(1);
    // Few and all meaningful at zero: present from the start.
    for (size_t i = 0; i <= kRefusalReasons.size(); ++i) {
      // The loop bound is inclusive: at i equal to the array's size, labelAt returns "other",
      // which fills the extra slot.
      refusalSeries[i] = &refusals.Add({{"reason", std::string(labelAt(kRefusalReasons, i))}});
    }
    for (size_t i = 0; i <= kUpgradeStatuses.size(); ++i) {
      upgradeSeries[i] = &upgradesRefused.Add({{"status", std::string(labelAt(kUpgradeStatuses, i))}});
    }
    // The returned counters are ignored; the calls are made for their side effect of creating the
    // series at zero.
    for (const auto& [code, cause] : kClosePairs) closeCounter(code, cause);
    for (std::string_view status : kCommonApiStatuses) lookupCounter(status);
  }

  // Finds the slot as row times 13 plus column: code 1008 is row 3 and "evicted" column 9, so slot
  // 48. An unknown code and cause together give 6 * 13 + 12 = 90, the last slot.
  Counter& closeCounter(uint16_t code, std::string_view cause) {
    size_t codeIndex = indexIn(kCloseCodes, CloseCodeLabel(code));
    size_t causeIndex = indexIn(kCloseCauses, cause);
    // The labels are rebuilt from the indexes and not from the arguments, so different unknown
    // values that share a slot also share the label "other".
    return closeSeries.get(codeIndex * (kCloseCauses.size() + 1) + causeIndex, closes, [&] {
      return prometheus::Labels{{"code", std::string(labelAt(kCloseCodes, codeIndex))},
                                {"cause", std::string(labelAt(kCloseCauses, causeIndex))}};
    });
  }

  // Slot and label both derive from statusIndex, so they agree: "204" uses slot 104 with its own
  // label, while "abc" and "700" share the "other" series. The label text is copied, as the
  // caller's view may not outlive the call.
  Counter& lookupCounter(std::string_view status) {
    return lookupSeries.get(statusIndex(status), lookups, [&] {
      return prometheus::Labels{{"status", std::string(ApiStatusLabel(status))}};
    });
  }
};

// Never destroyed: recorders may run on other threads while the process exits.
Registry& reg() {
  // Initialisation of a local static runs once even when several threads arrive together, so the
  // first recorder or Start can be the one that builds everything.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

// Returns views of the constants above, valid for the life of the program. Codes outside the
// switch, such as 1006, become "other".
std::string_view CloseCodeLabel(uint16_t code) {
  switch (code) {
    case 1000:
      return kCloseCodes[0];
    case 1001:
      return kCloseCodes[1];
    case 1002:
      return kCloseCodes[2];
    case 1008:
      return kCloseCodes[3];
    case 1009:
      return kCloseCodes[4];
    case 1011:
      return kCloseCodes[5];
    default:
      return kOther;
  }
}

std::string_view CloseCauseLabel(std::string_view cause) {
  return labelAt(kCloseCauses, indexIn(kCloseCauses, cause));
}

std::string_view RefusalReasonLabel(std::string_view reason) {
  return labelAt(kRefusalReasons, indexIn(kRefusalReasons, reason));
}

// For a numeric status the result is the caller's own view, not a copy, so it is valid only as
// long as the argument's text. "error" and "other" are static.
std::string_view ApiStatusLabel(std::string_view status) {
  size_t i = statusIndex(status);
  if (i == kStatusError) return "error";
  if (i == kStatusOther) return kOther;
  return status;
}

// The registry's own families come first; the Redis and process collectables are not registered in
// it, so their families are gathered separately and appended before everything is serialized
// together.
std::string Scrape() {
  Registry& r = reg();
  std::vector<prometheus::MetricFamily> families = r.registry->Collect();
  for (const prometheus::Collectable* extra :
       {static_cast<const prometheus::Collectable*>(r.redisStats.get()),
        static_cast<const prometheus::Collectable*>(r.process.get())}) {
    std::vector<prometheus::MetricFamily> more = extra->Collect();
    families.insert(families.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
  }
  return prometheus::TextSerializer().Serialize(families);
}

bool Ready() {
  std::shared_ptr<const std::function<bool()>> probe;
  {
    // The lock covers only the copy of the pointer. The probe runs after it is released, so a slow
    // probe does not block SetReadinessProbe, and one that calls it does not deadlock.
    std::lock_guard lock(reg().probeMutex);
    probe = reg().probe;
  }
  // Both an unset pointer and an empty std::function count as not ready; calling an empty one
  // would throw std::bad_function_call.
  return probe && *probe && (*probe)();
}

void Start(boost::asio::io_context& ioc, const config::MetricsSettings& settings) {
  reg();  // the series exist before the first scrape and before any recorder races for them
  const std::string& address = settings.listen;
  // Without an address no listener is made, but the registry built above still takes the
  // recorders' updates.
  if (address.empty()) return;
  log::Infof("Initializing metrics server on {}...", address);
  auto acceptor = net::Listen(ioc, address);
  if (!acceptor) log::Fatal(acceptor.error().message);
  // Serve only spawns the accept loop on the acceptor's executor; nothing is answered until `ioc`
  // runs.
  Serve(std::move(*acceptor));
}

// Replaces any earlier probe. A Ready call already under way holds its own reference, so the old
// function lives until that call returns. The new one is allocated before the lock is taken.
void SetReadinessProbe(std::function<bool()> probe) {
  auto p = std::make_shared<const std::function<bool()>>(std::move(probe));
  std::lock_guard lock(reg().probeMutex);
  reg().probe = std::move(p);
}

// A gauge has no memory of who raised it: each ClientConnected needs exactly one
// ClientDisconnected, or the count drifts for the rest of the process. The live view pairs below
// follow the same rule.
void ClientConnected() { reg().clients.Increment(); }
void ClientDisconnected() { reg().clients.Decrement(); }
void PendingChanged(int delta) { reg().pending.Increment(delta); }
void PendingRefused() { reg().pendingRefused.Increment(); }
void HandshakeTimedOut() { reg().handshakeTimeouts.Increment(); }

void UpgradeRefused(unsigned status) {
  // The status is matched as text: 405 finds index 1, while one outside the set, such as 503,
  // lands in the last slot, "other".
  reg().upgradeSeries[indexIn(kUpgradeStatuses, std::to_string(status))]->Increment();
}
void LiveViewStarted() { reg().liveViews.Increment(); }
void LiveViewEnded() { reg().liveViews.Decrement(); }
void SharedLiveViewStarted(bool local) {
  (local ? reg().sharedViewsLocal : reg().sharedViewsRedis).Increment();
}
// `local` must be the value given to the matching start; otherwise one gauge stays too high and
// the other too low.
void SharedLiveViewEnded(bool local) {
  (local ? reg().sharedViewsLocal : reg().sharedViewsRedis).Decrement();
}

// The counter and the histogram are updated separately, so a scrape in between may see one
// snapshot more in the first than in the second.
void SnapshotSent(std::chrono::steady_clock::duration took) {
  Registry& r = reg();
  r.snapshots.Increment();
  r.snapshotDuration.Observe(seconds(took));
}

void MessagesDelivered(uint64_t n) {
  // Zero would not change the counter, so the atomic update is skipped.
  if (n != 0) reg().delivered.Increment(static_cast<double>(n));
}

void PayloadRepaired() { reg().repaired.Increment(); }

// The pairs made at start find their slot filled. Another combination creates its series on its
// first close, which takes the family's lock once.
void CloseSent(uint16_t code, std::string_view cause) { reg().closeCounter(code, cause).Increment(); }

void CredentialsRefused(std::string_view reason) {
  reg().refusalSeries[indexIn(kRefusalReasons, reason)]->Increment();
}

// The duration is observed whatever the status, so failed and timed-out lookups are part of the
// histogram too.
void ApiLookup(std::string_view status, std::chrono::steady_clock::duration took) {
  Registry& r = reg();
  r.lookupCounter(status).Increment();
  r.lookupDuration.Observe(seconds(took));
}

void SnapshotWaitedForStore(std::chrono::steady_clock::duration took) {
  reg().storeWait.Observe(seconds(took));
}

void ControlEventApplied(std::chrono::steady_clock::duration lag) {
  Registry& r = reg();
  r.controlApplied.Increment();
  r.controlLag.Observe(seconds(lag));
}

}  // namespace realtime::metrics
