#pragma once
// The control task's buffer of received events under the updater lease. A standby keeps the
// recent events in it so that, when it takes the lease, it can first apply what the old holder
// may not have applied; the holder applies from its front.
//
// Why replaying is sound: per key, the state after a stream of events depends only on its last
// "Trying" and the events after it (each later event sets one field, "Terminated" deletes), so
// applying, in order, any suffix of the stream on the state that the whole stream reached ends in
// that same state. The buffer therefore only has to reach back past the old holder's last applied
// event; re-applying a few more is harmless.
//
// How it reaches back that far: an event leaves the buffer only when both hold
//  (a) it was received more than `keepFor` ago (the lease's time to live plus a renewal and a
//      retry), and
//  (b) it comes before the event that the holder last reported as applied (the holder writes the
//      fingerprint of its last applied event with every renewal; a standby reads it at every
//      failed attempt to take the lease, and protects the earliest buffered event that has it).
// (b) alone already means the holder had applied it, however far the holder lagged behind and
// however late the take-over came. When the reported event is not in the buffer (this instance
// missed it while its own subscription was down, no holder reported anything, or the report
// expired), nothing tells which events were applied, so the control task does not trim at all
// until a report names a buffered event again: no holder may be applying (a foreign value in the
// lease key, a holder frozen past its time to live, a Redis refusing the lease commands). Only the
// byte bound can break this, and it says so in the log.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "lib/redis/client.hpp"

namespace realtime::services {

// A fingerprint of one event (channel and payload), the same in every instance and build.
uint64_t EventFingerprint(std::string_view channel, std::string_view payload);

class ReplayBuffer {
 public:
  using Clock = std::chrono::steady_clock;

  ReplayBuffer(size_t maxBytes, Clock::duration keepFor) : maxBytes_(maxBytes), keepFor_(keepFor) {}

  // Appends one received event (its `received` time is what `keepFor` counts from). Past the
  // byte bound the oldest events are dropped, and counted for TakeOverflow.
  void Push(redis::Message msg);

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  size_t bytes() const { return bytes_; }

  struct Entry {
    redis::Message msg;
    uint64_t fingerprint = 0;
    uint64_t seq = 0;  // position in the stream of this buffer, from 0
  };
  const Entry& front() const { return entries_.front(); }
  // Oldest first.
  const std::deque<Entry>& entries() const { return entries_; }
  // Removes the front entry if it is still the one with `seq` (the byte bound may have dropped it).
  void PopFront(uint64_t seq);

  // The holder reported `fingerprint` as its last applied event: protect the earliest entry, at or
  // after the one protected so far, that has it; none (or no report): nothing is protected.
  void Protect(std::optional<uint64_t> fingerprint);
  // Where the events that the holder may not have applied begin: the protected entry, or the
  // front when none is.
  size_t UnreportedFrom() const {
    return protected_ && !entries_.empty() ? static_cast<size_t>(*protected_ - entries_.front().seq) : 0;
  }
  // Drops the entries received before now - keepFor that come before the protected one.
  void Trim(Clock::time_point now);
  // Whether an entry is protected: the holder's last report names an event of this buffer.
  bool Protecting() const { return protected_.has_value(); }
  // When the first entry after the protected one (or the first, with none protected) came: the
  // oldest event that no holder reported as applied.
  std::optional<Clock::time_point> OldestUnreported() const;

  // Events dropped at the byte bound since the last call.
  size_t TakeOverflow();

 private:
  void dropFront();

  size_t maxBytes_;
  Clock::duration keepFor_;
  std::deque<Entry> entries_;
  size_t bytes_ = 0;
  uint64_t nextSeq_ = 0;
  std::optional<uint64_t> protected_;
  size_t overflow_ = 0;
};

}  // namespace realtime::services
