// The recorders as a scrape shows them: values, label values bounded to their fixed sets, the
// Redis layer's counters, and exact totals under concurrent recording.
#include "src/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/redis/stats.hpp"
#include "src/metrics/internal.hpp"

namespace realtime::metrics {
namespace {

using std::chrono::milliseconds;

// Series (name with its label set, as written: labels in name order) to value; every sample line must be well
// formed.
std::map<std::string, double> scrape() {
  std::map<std::string, double> out;
  std::istringstream in(Scrape());
  // Group 1 is the name with its label set and group 3 the value; group 2 is there only to make
  // the labels optional.
  static const std::regex kSample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*(\{[^}]*\})?) (\S+)$)");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::smatch m;
    // A malformed line fails the test but the scan goes on, with the empty match kept out of the
    // map. ASSERT_TRUE cannot be used here, as it needs a function returning void.
    EXPECT_TRUE(std::regex_match(line, m, kSample)) << line;
    if (!m.empty()) out[m[1]] = std::stod(m[3]);
  }
  return out;
}

// Scrapes afresh at each call. A series missing from the scrape gives -1, which tells it from one
// present at 0; callers that allow for a series not yet made clamp this to 0.
double value(const std::string& series) {
  auto all = scrape();
  auto it = all.find(series);
  return it == all.end() ? -1 : it->second;
}

// The values of one label over all series of a family.
std::set<std::string> labelValues(const std::string& family, const std::string& label) {
  std::set<std::string> out;
  std::regex re(label + "=\"([^\"]*)\"");
  for (const auto& [series, v] : scrape()) {
    // The brace is part of the prefix so that a family whose name merely begins with this one is
    // not taken for it.
    if (series.rfind(family + "{", 0) != 0) continue;
    std::smatch m;
    if (std::regex_search(series, m, re)) out.insert(m[1]);
  }
  return out;
}

TEST(Recorders, CountersGaugesAndHistogramsMove) {
  // The recorders are process-wide and other tests move some of them too, so only differences are
  // checked. The -1 of an absent series is not clamped here: it would make the expected total -1 +
  // 8 = 7 against a real 8. On a first run these series must therefore be exported before anything
  // is recorded.
  const double delivered = value("realtime_messages_delivered_total");
  const double snapshots = value("realtime_snapshots_total");
  const double snapshotCount = value("realtime_snapshot_duration_seconds_count");
  const double slow = value("realtime_snapshot_duration_seconds_bucket{le=\"0.25\"}");
  const double clients = value("realtime_ws_clients");
  const double pending = value("realtime_ws_pending");
  const double views = value("realtime_live_views");
  const double lag = value("realtime_control_lag_seconds_count");

  MessagesDelivered(5);
  MessagesDelivered(0);
  MessagesDelivered(3);
  SnapshotSent(milliseconds(2));
  SnapshotSent(milliseconds(200));
  ClientConnected();
  ClientConnected();
  ClientDisconnected();
  PendingChanged(+3);
  PendingChanged(-1);
  LiveViewStarted();
  ControlEventApplied(-milliseconds(5));  // clocks of two threads: never a negative observation

  EXPECT_EQ(value("realtime_messages_delivered_total"), delivered + 8);
  EXPECT_EQ(value("realtime_snapshots_total"), snapshots + 2);
  EXPECT_EQ(value("realtime_snapshot_duration_seconds_count"), snapshotCount + 2);
  // 2 ms and 200 ms both fall at or under 0.25 s, only one under 0.1 s.
  EXPECT_EQ(value("realtime_snapshot_duration_seconds_bucket{le=\"0.25\"}"), slow + 2);
  EXPECT_EQ(value("realtime_ws_clients"), clients + 1);
  EXPECT_EQ(value("realtime_ws_pending"), pending + 2);
  EXPECT_EQ(value("realtime_live_views"), views + 1);
  EXPECT_EQ(value("realtime_control_lag_seconds_count"), lag + 1);
  // The -5 ms must land in the smallest bucket. Buckets are cumulative, so equality with the count
  // says that no lag observed so far was above 0.0001 s.
  EXPECT_EQ(value("realtime_control_lag_seconds_bucket{le=\"0.0001\"}"),
            value("realtime_control_lag_seconds_count"));
  // Gives back what is still held, one client, two pending and one view, so the gauges end where
  // they began.
  ClientDisconnected();
  PendingChanged(-2);
  LiveViewEnded();
}

struct LabelCase {
  const char* name;
  std::function<void()> record;
  std::string series;  // the one that must have gone up by one
};

class Labels : public ::testing::TestWithParam<LabelCase> {};

TEST_P(Labels, MapToTheFixedSet) {
  // A labelled series may be absent until first recorded; value() then gives -1, and clamping it
  // to 0 makes the expected result 1.
  const double before = std::max(0.0, value(GetParam().series));
  GetParam().record();
  EXPECT_EQ(value(GetParam().series), before + 1) << Scrape();
}

// Passed below where a reason, cause or status belongs; its text must appear nowhere in a scrape.
const std::string kToken = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln";

// Each label is bounded on its own: the cause "calls:*" turns into "other" while its code 1011
// stays, and code 4000 turns into "other" while "internal" stays. A lookup status must be "error"
// or three digits starting with 1 to 5, so "2000" and "099" both become "other". Refused upgrades
// have a narrower set, in which 500 is already "other". The last argument names each test after
// its case, so the names must be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, Labels,
    ::testing::Values(LabelCase{"KnownClose", [] { CloseSent(1008, "refused"); },
                                "realtime_ws_closes_total{cause=\"refused\",code=\"1008\"}"},
                      LabelCase{"CapClose", [] { CloseSent(1008, "subscription_cap"); },
                                "realtime_ws_closes_total{cause=\"subscription_cap\",code=\"1008\"}"},
                      LabelCase{"OverflowClose", [] { CloseSent(1011, "queue_overflow"); },
                                "realtime_ws_closes_total{cause=\"queue_overflow\",code=\"1011\"}"},
                      LabelCase{"UnknownCause", [] { CloseSent(1011, "calls:*"); },
                                "realtime_ws_closes_total{cause=\"other\",code=\"1011\"}"},
                      LabelCase{"UnknownCode", [] { CloseSent(4000, "internal"); },
                                "realtime_ws_closes_total{cause=\"internal\",code=\"other\"}"},
                      LabelCase{"ProtocolErrorClose", [] { CloseSent(1002, "read_error"); },
                                "realtime_ws_closes_total{cause=\"read_error\",code=\"1002\"}"},
                      LabelCase{"TooBigClose", [] { CloseSent(1009, "read_limit"); },
                                "realtime_ws_closes_total{cause=\"read_limit\",code=\"1009\"}"},
                      LabelCase{"UpgradeRefused", [] { UpgradeRefused(405); },
                                "realtime_ws_upgrades_refused_total{status=\"405\"}"},
                      LabelCase{"UpgradeRefusedOther", [] { UpgradeRefused(500); },
                                "realtime_ws_upgrades_refused_total{status=\"other\"}"},
                      LabelCase{"HandshakeTimeout", [] { HandshakeTimedOut(); },
                                "realtime_ws_handshake_timeouts_total"},
                      LabelCase{"Reason", [] { CredentialsRefused("no_role"); },
                                "realtime_credentials_refused_total{reason=\"no_role\"}"},
                      LabelCase{"TokenAsReason", [] { CredentialsRefused(kToken); },
                                "realtime_credentials_refused_total{reason=\"other\"}"},
                      LabelCase{"Status", [] { ApiLookup("404", milliseconds(1)); },
                                "realtime_api_lookups_total{status=\"404\"}"},
                      LabelCase{"NoAnswer", [] { ApiLookup("error", milliseconds(1)); },
                                "realtime_api_lookups_total{status=\"error\"}"},
                      LabelCase{"FourDigits", [] { ApiLookup("2000", milliseconds(1)); },
                                "realtime_api_lookups_total{status=\"other\"}"},
                      LabelCase{"NotAStatus", [] { ApiLookup("099", milliseconds(1)); },
                                "realtime_api_lookups_total{status=\"other\"}"},
                      LabelCase{"Word", [] { ApiLookup("OK!", milliseconds(1)); },
                                "realtime_api_lookups_total{status=\"other\"}"},
                      LabelCase{"Empty", [] { ApiLookup("", milliseconds(1)); },
                                "realtime_api_lookups_total{status=\"other\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Recorders, LabelValuesStayInTheirSets) {
  // Near misses are included: "1008" is a valid code but not a cause, and "refused " differs from
  // a real cause by a trailing space.
  for (const char* junk : {"", "calls:*", "Bearer x", "1008", "refused "}) {
    CloseSent(1000, junk);
    CredentialsRefused(junk);
    ApiLookup(junk, milliseconds(1));
  }
  CloseSent(1000, kToken);
  ApiLookup(kToken, milliseconds(1));
  const std::set<std::string> causes = {
      "client_close",   "read_error",     "refused",      "auth_timeout", "read_limit", "subscription_cap",
      "live_view_lost", "queue_overflow", "write_failed", "evicted",      "drain",      "internal",
      "other"};
  // Walks every series of the family in the scrape, so values recorded by other tests in the same
  // process are checked too.
  for (const auto& c : labelValues("realtime_ws_closes_total", "cause")) EXPECT_TRUE(causes.count(c)) << c;
  for (const auto& c : labelValues("realtime_ws_closes_total", "code")) {
    EXPECT_TRUE(std::set<std::string>({"1000", "1001", "1002", "1008", "1009", "1011", "other"}).count(c))
        << c;
  }
  // Equality rather than membership: "token", "claims" and "lookup" are recorded by no test here,
  // so the whole set must be exported even for reasons that never occurred.
  EXPECT_EQ(labelValues("realtime_credentials_refused_total", "reason"),
            std::set<std::string>({"token", "claims", "no_role", "lookup", "other"}));
  for (const auto& s : labelValues("realtime_api_lookups_total", "status")) {
    EXPECT_TRUE(std::regex_match(s, std::regex("[1-5][0-9][0-9]|error|other"))) << s;
  }
  EXPECT_EQ(Scrape().find(kToken), std::string::npos);
  EXPECT_EQ(Scrape().find("calls:"), std::string::npos);
}

TEST(Recorders, RedisLayerCountersAreReadWhenScraped) {
  auto& s = redis::GlobalStats();
  // The counters are bumped directly, with no call into the recorders, so a match shows that a
  // scrape reads the live values.
  const std::vector<std::pair<std::atomic<uint64_t>*, std::string>> fields = {
      {&s.masterDials, "realtime_redis_master_dials_total"},
      {&s.masterDialFailures, "realtime_redis_master_dial_failures_total"},
      {&s.sentinelDials, "realtime_redis_sentinel_dials_total"},
      {&s.masterSwitches, "realtime_redis_master_switches_total"},
      {&s.controlResubscribes, "realtime_redis_control_resubscribes_total"},
      {&s.subscriptionsLost, "realtime_redis_subscriptions_lost_total"},
      {&s.queueDrops, "realtime_control_queue_drops_total"},
  };
  uint64_t n = 1;
  // Adds 1 to 7, a different amount to each, so counters that started equal now differ and a
  // mix-up between names shows.
  for (auto& [field, name] : fields) field->fetch_add(n++);
  n = 1;
  for (auto& [field, name] : fields) {
    EXPECT_EQ(value(name), static_cast<double>(field->load())) << name;
    // At least n, not exactly n: earlier activity in the process may have left a counter above
    // zero.
    EXPECT_GE(field->load(), n++);
  }
  EXPECT_NE(Scrape().find("# TYPE realtime_redis_master_switches_total counter\n"), std::string::npos);
}

TEST(Recorders, ConcurrentRecordingLosesNothing) {
  const double delivered = std::max(0.0, value("realtime_messages_delivered_total"));
  const double closes = std::max(0.0, value("realtime_ws_closes_total{cause=\"read_limit\",code=\"1009\"}"));
  const double lookups = std::max(0.0, value("realtime_api_lookups_total{status=\"503\"}"));
  // 8 threads of 20000 rounds make 160000 closes and as many lookups, and 320000 messages at two
  // per round. A double holds such whole numbers exactly, so the totals can be compared with plain
  // equality.
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        MessagesDelivered(2);
        // Both series are first made here, by all threads at once.
        CloseSent(1009, "read_limit");
        ApiLookup("503", milliseconds(1));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(value("realtime_messages_delivered_total"), delivered + 2.0 * kThreads * kEach);
  EXPECT_EQ(value("realtime_ws_closes_total{cause=\"read_limit\",code=\"1009\"}"), closes + kThreads * kEach);
  EXPECT_EQ(value("realtime_api_lookups_total{status=\"503\"}"), lookups + kThreads * kEach);
}

TEST(Readiness, FollowsTheProbeOnceSet) {
  EXPECT_FALSE(Ready());
  bool up = false;
  // The probe refers to the local variable and is asked again at each Ready(), so the later change
  // shows without setting the probe anew.
  SetReadinessProbe([&] { return up; });
  EXPECT_FALSE(Ready());
  up = true;
  EXPECT_TRUE(Ready());
  // Clearing the probe brings back the not-ready answer, and also drops the reference to a local
  // that is about to go out of scope.
  SetReadinessProbe(nullptr);
  EXPECT_FALSE(Ready());
}

}  // namespace
}  // namespace realtime::metrics
