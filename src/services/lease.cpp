#include "src/services/lease.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <random>
#include <vector>

#include "lib/base/sleep.hpp"
#include "src/log/log.hpp"

namespace realtime::services {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Both only act while the key still holds our token, so a lease that lapsed and was taken by
// another instance is left alone.
// The renewal also records the holder's progress (when it has applied anything) in the second key.
constexpr std::string_view kRenewScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then "
    "if ARGV[3] ~= '' then redis.call('set', KEYS[2], ARGV[3], 'PX', ARGV[4]) end "
    "return redis.call('pexpire', KEYS[1], ARGV[2]) else return 0 end";
// The progress outlives the lease by far: a standby must still find it after the holder died.
constexpr int kProgressLifetimeInTtls = 6;
// A standby announces itself at every failed attempt to take the lease (each retry), for this many
// retries; the holder counts the others' announcements still running, on Redis's own clock.
constexpr int kStandbyAnnouncementInRetries = 3;
constexpr std::string_view kAnnounceScript =
    "local t = redis.call('time') "
    "redis.call('zadd', KEYS[1], t[1] * 1000 + math.floor(t[2] / 1000) + tonumber(ARGV[2]), ARGV[1]) "
    "return redis.call('pexpire', KEYS[1], ARGV[2])";
constexpr std::string_view kCountScript =
    "local t = redis.call('time') "
    "redis.call('zremrangebyscore', KEYS[1], '-inf', t[1] * 1000 + math.floor(t[2] / 1000)) "
    "local n = redis.call('zcard', KEYS[1]) "
    "if redis.call('zscore', KEYS[1], ARGV[1]) then n = n - 1 end "
    "return n";
constexpr std::string_view kWithdrawScript = "return redis.call('zrem', KEYS[1], ARGV[1])";
// A lease key that stops every instance is logged as an error at most this often.
constexpr auto kStuckLeaseLogEvery = std::chrono::minutes(1);
// SET NX, or, when the key already holds our token (a SET NX or a renewal whose reply was lost and
// that then ran again), a fresh time to live: a lease that is ours counts as taken.
constexpr std::string_view kAcquireScript =
    "if redis.call('set', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then return 1 end "
    "if redis.call('get', KEYS[1]) == ARGV[1] then redis.call('pexpire', KEYS[1], ARGV[2]) return 1 end "
    "return 0";
constexpr std::string_view kReleaseScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) else return 0 end";

std::string randomToken() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", rd());
  return out;
}

}  // namespace

UpdaterLease::UpdaterLease(std::shared_ptr<redis::Client> client, LeaseTiming timing, std::string key)
    : client_(std::move(client)),
      timing_(timing),
      key_(std::move(key)),
      progressKey_(key_ + std::string(kProgressKeySuffix)),
      standbysKey_(key_ + std::string(kStandbysKeySuffix)),
      token_(randomToken()),
      timer_(client_->get_executor()) {}

void UpdaterLease::Start() {
  asio::co_spawn(
      client_->get_executor(), [self = shared_from_this()] { return self->keep(); }, asio::detached);
}

bool UpdaterLease::Held() const { return held_ && Clock::now() + timing_.margin < validUntil_; }

asio::awaitable<bool> UpdaterLease::acquire() {
  const auto sent = Clock::now();
  const std::string ttl = std::to_string(timing_.ttl.count());
  std::vector<std::string> args{"EVAL", std::string(kAcquireScript), "1", key_, token_, ttl};
  auto reply = co_await client_->Command(std::move(args));
  if (!reply || reply->type == redis::Reply::Type::Error) {
    // Who holds the key is not known now.
    heldElsewhere_ = false;
    noExpiry_ = false;
  }
  if (!reply) {
    log::Debugf("Updater lease: {}", reply.error().message);
    co_return false;
  }
  if (reply->type == redis::Reply::Type::Error) {
    // Tried every second: say it once until the answer changes.
    if (reply->str != lastRefusal_) log::Errorf("Updater lease: {}", reply->str);
    lastRefusal_ = reply->str;
    co_return false;
  }
  lastRefusal_.clear();
  if (reply->type != redis::Reply::Type::Integer || reply->integer != 1) {
    foundElsewhere();
    co_await checkExpiry();
    co_await readProgress();
    co_await announceStandby();
    co_return false;
  }
  heldElsewhere_ = false;
  noExpiry_ = false;
  validUntil_ = sent + timing_.ttl;
  co_return true;
}

asio::awaitable<void> UpdaterLease::announceStandby() {
  const auto lifetime = timing_.retryEvery * kStandbyAnnouncementInRetries;
  std::vector<std::string> args{"EVAL", std::string(kAnnounceScript),    "1", standbysKey_,
                                token_, std::to_string(lifetime.count())};
  auto reply = co_await client_->Command(std::move(args));
  if (!reply) log::Debugf("Updater lease standby announcement: {}", reply.error().message);
}

asio::awaitable<void> UpdaterLease::countStandbys() {
  std::vector<std::string> args{"EVAL", std::string(kCountScript), "1", standbysKey_, token_};
  auto reply = co_await client_->Command(std::move(args));
  if (!reply || reply->type != redis::Reply::Type::Integer) {
    standbys_.reset();
    co_return;
  }
  standbys_ = reply->integer > 0;
  standbysAt_ = Clock::now();
}

std::optional<bool> UpdaterLease::StandbyListening() const {
  // An answer older than two renewals may no longer be true.
  if (!held_ || Clock::now() - standbysAt_ > 2 * timing_.renewEvery) return std::nullopt;
  return standbys_;
}

void UpdaterLease::foundElsewhere() {
  heldElsewhere_ = true;
  if (aside_) takenSinceAside_ = true;
}

// While standing aside: who holds the key, without competing for it.
asio::awaitable<void> UpdaterLease::lookAtHolder() {
  auto reply = co_await client_->Get(key_);
  if (!reply || !reply->has_value() || **reply == token_) {
    heldElsewhere_ = false;
    noExpiry_ = false;
  }
  if (!reply) {
    log::Debugf("Updater lease: {}", reply.error().message);
    co_return;
  }
  if (reply->has_value() && **reply != token_) {
    foundElsewhere();
    co_await checkExpiry();
  }
  co_await readProgress();
}

// A value without expiry in the key blocks every instance for good: this service always sets one,
// so it is someone else's, and it needs an operator.
asio::awaitable<void> UpdaterLease::checkExpiry() {
  std::vector<std::string> args{"PTTL", key_};
  auto reply = co_await client_->Command(std::move(args));
  if (!reply || reply->type != redis::Reply::Type::Integer) co_return;
  noExpiry_ = reply->integer == -1;
  if (!noExpiry_) co_return;
  const auto now = Clock::now();
  if (noExpiryLogged_ && now - *noExpiryLogged_ < kStuckLeaseLogEvery) co_return;
  noExpiryLogged_ = now;
  log::Errorf(
      "Updater lease key {} holds a value with no expiry (PTTL -1), which this service never sets: no "
      "instance applies events while it stays (they are kept, up to updater.lease_buffer_bytes). If no "
      "instance of this service holds it, remove it: DEL {}",
      key_, key_);
}

asio::awaitable<void> UpdaterLease::readProgress() {
  auto reply = co_await client_->Get(progressKey_);
  if (!reply) {
    log::Debugf("Updater lease progress: {}", reply.error().message);
    co_return;
  }
  const auto before = reportedProgress_;
  ++progressReads_;
  reportedProgress_.reset();
  if (reply->has_value()) {
    uint64_t value = 0;
    const std::string& text = **reply;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec == std::errc() && end == text.data() + text.size()) reportedProgress_ = value;
  }
  if (progressReads_ == 1 || reportedProgress_ != before) progressChangedAt_ = Clock::now();
}

asio::awaitable<UpdaterLease::Renewal> UpdaterLease::renew() {
  const auto sent = Clock::now();
  std::vector<std::string> args{"EVAL",
                                std::string(kRenewScript),
                                "2",
                                key_,
                                progressKey_,
                                token_,
                                std::to_string(timing_.ttl.count()),
                                lastApplied_ ? fmt::format("{:016x}", *lastApplied_) : std::string(),
                                std::to_string(timing_.ttl.count() * kProgressLifetimeInTtls)};
  auto reply = co_await client_->Command(std::move(args));
  if (!reply) {
    // Retried every renewRetryEvery while it lasts: the first of a row is enough in the log.
    if (failedRenewals_++ == 0) {
      log::Errorf("Updater lease renewal failed: {}", reply.error().message);
    } else {
      log::Debugf("Updater lease renewal failed: {}", reply.error().message);
    }
    co_return Renewal::Unreachable;
  }
  failedRenewals_ = 0;
  if (reply->type == redis::Reply::Type::Error) {
    log::Errorf("Updater lease renewal failed: {}", reply->str);
    co_return Renewal::Lost;
  }
  if (reply->type != redis::Reply::Type::Integer || reply->integer != 1) co_return Renewal::Lost;
  validUntil_ = sent + timing_.ttl;
  co_return Renewal::Kept;
}

void UpdaterLease::lost() {
  held_ = false;
  failedRenewals_ = 0;
  log::Info("Control task lost the updater lease");
}

void UpdaterLease::Refused(std::string_view key) {
  if (!held_) return;
  log::Warningf(
      "Updater lease: a write to {} was refused, the lease key no longer holds this instance's token", key);
  lost();
  timer_.cancel();  // compete for the lease again now, not after the renewal pause
}

asio::awaitable<void> UpdaterLease::keep() {
  // A holder that reported progress lately means a fleet is at work: an instance that has just
  // started holds too short a history to replay what that holder may have missed, so it leaves
  // the lease to the standbys until its own history reaches back a whole keeping period. Alone
  // (no report), it takes the lease at once; what it received meanwhile is kept and replayed.
  co_await readProgress();
  if (reportedProgress_ && !stopped_) {
    log::Info(
        "Control task waits before competing for the updater lease: another instance reported progress "
        "lately");
    timer_.expires_after(timing_.keepFor());
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  while (!stopped_) {
    std::chrono::milliseconds pause = timing_.retryEvery;
    if (!held_ && aside_) {
      co_await lookAtHolder();
    } else if (!held_) {
      const bool got = co_await acquire();
      if (stopped_ || (got && aside_)) {
        if (got) co_await releaseKey();  // taken while Release() or StandAside() ran
        if (stopped_) break;
        continue;
      }
      if (got) {
        held_ = true;
        ++acquisitions_;
        // A standby announces itself only once it has found the lease taken: counted after a retry
        // and a half, then with every renewal.
        standbys_.reset();
        asio::co_spawn(
            client_->get_executor(),
            [self = shared_from_this(), period = acquisitions_]() -> asio::awaitable<void> {
              co_await timing::SleepFor(self->timing_.retryEvery * 3 / 2);
              if (self->held_ && self->acquisitions_ == period) co_await self->countStandbys();
            },
            asio::detached);
        lastApplied_.reset();  // the last report stands until this period applies something
        log::Info("Control task holds the updater lease");
        pause = timing_.renewEvery;
      }
    } else {
      const Renewal renewal = co_await renew();
      if (stopped_) break;
      // Given up by StandAside(), or a fenced write found the lease gone, meanwhile.
      if (!held_) continue;
      // No answer says nothing about the key: keep applying while the deadline allows (Held())
      // and ask again soon. Once the lease may have lapsed, compete for it again.
      if (renewal == Renewal::Lost || (renewal == Renewal::Unreachable && Clock::now() >= validUntil_)) {
        // Stop applying at once and compete for the lease again right away.
        lost();
        continue;
      }
      if (renewal == Renewal::Kept) co_await countStandbys();
      pause = renewal == Renewal::Kept ? timing_.renewEvery : timing_.renewRetryEvery;
    }
    timer_.expires_after(pause);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> UpdaterLease::Release() {
  stopped_ = true;
  timer_.cancel();
  if (!held_) co_return;
  held_ = false;
  co_await releaseKey();
}

void UpdaterLease::StandAside() {
  if (!aside_) takenSinceAside_ = false;
  aside_ = true;
  // No longer a standby that can replay what a holder missed.
  asio::co_spawn(
      client_->get_executor(),
      [self = shared_from_this()]() -> asio::awaitable<void> {
        std::vector<std::string> args{"EVAL", std::string(kWithdrawScript), "1", self->standbysKey_,
                                      self->token_};
        (void)co_await self->client_->Command(std::move(args));
      },
      asio::detached);
  if (!held_) return;
  held_ = false;
  failedRenewals_ = 0;
  asio::co_spawn(
      client_->get_executor(), [self = shared_from_this()] { return self->releaseKey(); }, asio::detached);
}

void UpdaterLease::Compete() {
  if (!aside_) return;
  aside_ = false;
  timer_.cancel();  // at once, not after the pause under way
}

asio::awaitable<void> UpdaterLease::releaseKey() {
  std::vector<std::string> args{"EVAL", std::string(kReleaseScript), "1", key_, token_};
  auto reply = co_await client_->Command(std::move(args));
  if (!reply) log::Debugf("Updater lease release failed: {}", reply.error().message);
}

}  // namespace realtime::services
