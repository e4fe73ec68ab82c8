#pragma once
// The control task under the updater lease. The pump moves every received event into the buffer
// at once, whoever holds the lease; the applier applies from the buffer's front while the lease
// is held. So a standby's buffer holds what it would replay, a holder's only what it has not
// applied yet, and one that loses the lease keeps its unapplied events for the next period it
// holds. Both run on the control task's executor.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/redis/client.hpp"
#include "src/services/lease.hpp"
#include "src/services/replay_buffer.hpp"
#include "src/services/store_join.hpp"
#include "src/services/switch_replay.hpp"

namespace realtime::services {

class LeasedControl {
 public:
  LeasedControl(std::shared_ptr<redis::Queue> queue, std::shared_ptr<redis::Client> client,
                std::shared_ptr<UpdaterLease> lease, size_t bufferBytes, std::chrono::milliseconds keepFor,
                std::shared_ptr<StoreProgress> progress);

  // Moves every received event into the buffer; never returns.
  boost::asio::awaitable<void> pump();
  // Applies from the buffer's front while the lease is held; never returns.
  boost::asio::awaitable<void> apply();

  // For good: applies nothing more, waits for the event being applied, then gives the lease back
  // in Redis (when it is still ours), so that a standby takes it at its next attempt and replays
  // what this one did not apply.
  boost::asio::awaitable<void> handOver();

  // For a joining view: whether this instance applies the events now, and the payloads of the
  // buffered events up to `upTo` (by Message::seq) on channels that `pattern` matches, which the
  // holder may not have applied yet (a holder's whole buffer; a standby's from the holder's last
  // report on).
  bool Applies() const { return mayApply(); }
  std::vector<std::string> Unapplied(std::string_view pattern, uint64_t upTo) const;
  // The seq of the last event the pump has taken into the buffer.
  uint64_t BufferedThrough() const { return buffered_; }

 private:
  bool mayApply() const { return !handingOver_ && lease_->Held(); }
  boost::asio::awaitable<bool> reapply(const std::function<bool()>& mayWrite);
  void warnOverflow();
  // A break of the subscription: the lease given up and competed for again once the history is
  // whole for a keeping period; a loss said when no other instance took over meanwhile.
  void watchBreaks();
  void tookLease();
  // An error when another holder reports no progress for long while events wait.
  void watchHolder();

  std::shared_ptr<redis::Queue> queue_;
  std::shared_ptr<redis::Client> client_;
  std::shared_ptr<UpdaterLease> lease_;
  std::shared_ptr<StoreProgress> progress_;
  ReplayBuffer buffer_;
  size_t bufferBytes_;
  SwitchReplay switchReplay_;       // only apply() uses it: no turns needed
  boost::asio::steady_timer wake_;  // the applier waits on it
  boost::asio::steady_timer room_;  // the pump waits on it while the holder's backlog is full
  uint64_t progressReads_ = 0;
  uint64_t buffered_ = 0;
  uint64_t announced_ = 0;
  bool applying_ = false;
  bool handingOver_ = false;
  size_t overflowed_ = 0;
  bool warned_ = false;
  std::chrono::steady_clock::time_point lastWarning_{};
  std::chrono::milliseconds keepFor_;
  uint64_t breaksSeen_ = 0;
  bool inBreak_ = false;                               // noticed, no new subscription yet
  uint64_t movesAtCut_ = 0;                            // the client's master moves then
  std::chrono::steady_clock::time_point competeAt_{};  // while the lease stands aside
  std::chrono::steady_clock::duration holes_{};        // without subscription since standing aside
  bool returning_ = false;  // competing again after standing aside, not yet holding the lease
  std::optional<std::chrono::steady_clock::time_point> stuckLogged_;
};

}  // namespace realtime::services
