#pragma once
// The updater lease: with several instances on one Redis master, only the control task holding
// it applies events, so that two tasks never interleave the GET and SETEX of one call's record.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/redis/client.hpp"

namespace realtime::services {

inline constexpr std::string_view kUpdaterLeaseKey = "realtime:updater:lease";
// Beside the lease key (its name plus this): the holder's last applied event, for the standbys.
inline constexpr std::string_view kProgressKeySuffix = ":applied";
// Beside it too: the standbys able to replay (a sorted set of tokens, scored by when each one's
// announcement runs out), so that a holder knows whether anyone else heard what it missed.
inline constexpr std::string_view kStandbysKeySuffix = ":standbys";

struct LeaseTiming {
  std::chrono::milliseconds ttl = std::chrono::seconds(10);
  std::chrono::milliseconds renewEvery = std::chrono::seconds(3);
  // Pause between attempts to take a lease that someone else holds (or while Redis is away).
  std::chrono::milliseconds retryEvery = std::chrono::seconds(1);
  // Held() turns false this long before the lease's time to live would run out without a
  // renewal, so that an event started just then still ends within the lease.
  std::chrono::milliseconds margin = std::chrono::seconds(2);
  // Pause before the next renewal after one whose reply was lost in transport: soon, so that one
  // lost reply does not run the holder into its deadline.
  std::chrono::milliseconds renewRetryEvery = std::chrono::milliseconds(250);

  // How long a standby keeps the events it received: one lease period, plus the age of the
  // holder's last report (one renewal) and the take-over's delay after the lapse (one retry).
  std::chrono::milliseconds keepFor() const { return ttl + renewEvery + retryEvery; }
};

// Keeps trying SET NX PX on the key with a random token of its own; while it holds the lease
// it renews it, and renewal and release only touch the key while it holds that token. Runs on
// the client's executor; every member is used there.
class UpdaterLease : public std::enable_shared_from_this<UpdaterLease> {
 public:
  UpdaterLease(std::shared_ptr<redis::Client> client, LeaseTiming timing = {},
               std::string key = std::string(kUpdaterLeaseKey));

  // Starts the background task that takes and keeps the lease.
  void Start();
  // Whether the lease is ours and far enough from running out to apply one more event; checked
  // before every write, on the monotonic clock, so a holder that wakes from a freeze after its
  // lease ran out writes nothing.
  bool Held() const;
  // Whether this instance counts itself the holder (from taking the lease until a renewal fails
  // or finds it gone), even while Held() is false near the deadline.
  bool Claimed() const { return held_; }
  // How often the lease was taken; a change means a new lease period began.
  uint64_t acquisitions() const { return acquisitions_; }

  // The holder's progress: the fingerprint of the last event it applied, written with every
  // renewal. A standby reads it at every failed attempt to take the lease; `progressReads` counts
  // the readings (the value may repeat).
  void NoteApplied(uint64_t fingerprint) { lastApplied_ = fingerprint; }
  std::optional<uint64_t> reportedProgress() const { return reportedProgress_; }
  uint64_t progressReads() const { return progressReads_; }
  // Stops keeping the lease and deletes the key when it still holds our token.
  boost::asio::awaitable<void> Release();
  // A fenced write to `key` found the lease key without our token: the lease is gone.
  void Refused(std::string_view key);

  // The events this instance heard have a hole: gives the lease up at once (deleting the key while
  // it holds our token, so that a standby takes it at its next attempt) and stops competing for it
  // until Compete(). Meanwhile it still looks who holds the key.
  void StandAside();
  void Compete();
  bool standingAside() const { return aside_; }
  // Whether, since the first StandAside() after a Compete(), the key was found holding a value
  // other than our token.
  bool takenSinceAside() const { return takenSinceAside_; }
  // Whether the last look found the key holding a value other than our token; and whether that
  // value had no expiry (no instance of this service sets such a value, and none will replace it).
  bool heldElsewhere() const { return heldElsewhere_; }
  bool noExpiry() const { return noExpiry_; }
  // Whether another instance stood by, able to take the lease, when the holder last asked (with
  // its renewals); nullopt when Redis did not say lately (refused, unreachable) or not holding.
  std::optional<bool> StandbyListening() const;
  // When the reported progress last read differently (the first reading counts).
  std::chrono::steady_clock::time_point progressChangedAt() const { return progressChangedAt_; }
  const LeaseTiming& timing() const { return timing_; }

  const std::string& token() const { return token_; }
  const std::string& key() const { return key_; }

 private:
  boost::asio::awaitable<void> keep();
  boost::asio::awaitable<bool> acquire();
  // Kept: renewed. Lost: the key holds another token or none, or Redis refused the script.
  // Unreachable: no answer (connection lost, time-out), which says nothing about the key.
  enum class Renewal { Kept, Lost, Unreachable };
  boost::asio::awaitable<Renewal> renew();
  boost::asio::awaitable<void> releaseKey();
  boost::asio::awaitable<void> readProgress();
  boost::asio::awaitable<void> lookAtHolder();
  boost::asio::awaitable<void> checkExpiry();
  boost::asio::awaitable<void> announceStandby();
  boost::asio::awaitable<void> countStandbys();
  void foundElsewhere();
  void lost();

  std::shared_ptr<redis::Client> client_;
  LeaseTiming timing_;
  std::string key_;
  std::string progressKey_;
  std::string standbysKey_;
  std::string token_;
  boost::asio::steady_timer timer_;
  std::string lastRefusal_;
  int failedRenewals_ = 0;  // in a row, without an answer
  bool held_ = false;
  bool stopped_ = false;
  // When the lease lapses at the latest: from the moment the command that set its time to live
  // was sent.
  std::chrono::steady_clock::time_point validUntil_{};
  uint64_t acquisitions_ = 0;
  std::optional<uint64_t> lastApplied_;
  std::optional<uint64_t> reportedProgress_;
  uint64_t progressReads_ = 0;
  std::chrono::steady_clock::time_point progressChangedAt_{};
  bool aside_ = false;
  bool takenSinceAside_ = false;
  bool heldElsewhere_ = false;
  bool noExpiry_ = false;
  std::optional<std::chrono::steady_clock::time_point> noExpiryLogged_;
  std::optional<bool> standbys_;
  std::chrono::steady_clock::time_point standbysAt_{};
};

}  // namespace realtime::services
