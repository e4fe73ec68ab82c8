#pragma once
// The re-application after a master move: the events the control task applied in the last
// kSwitchWindow, re-applied in order on a new master. Redis replicates asynchronously: a master
// switch may lose the last writes acknowledged by the old master, and refuses those sent to it
// while it is being demoted.
//
// Why that is sound: per key, the state after a stream of events depends only on its last
// "Trying" and the events after it (each later event sets one field, "Terminated" deletes). So
// applying, in order, a suffix W[i:] of the stream on the state of any prefix W[:j] with j >= i
// gives the state of the whole stream W. The new master holds the state of some prefix (what had
// reached it when it was promoted); the window only has to reach back past the last write it got,
// which replication keeps to well under a second behind.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "lib/redis/client.hpp"
#include "src/services/replay_buffer.hpp"

namespace realtime::services {

// How far back the control task re-applies what it applied when its client moves to a new master,
// and within how many bytes.
inline constexpr auto kSwitchWindow = std::chrono::seconds(30);
inline constexpr size_t kSwitchWindowBytes = size_t(16) << 20;
// How often an idle control task looks whether its client moved to a new master.
inline constexpr auto kSwitchPoll = std::chrono::milliseconds(100);

class SwitchReplay {
 public:
  explicit SwitchReplay(std::shared_ptr<redis::Client> client);

  // One writer at a time, so that a re-application is not interleaved with the event that
  // follows it; held until the returned turn is destroyed.
  class Turn {
   public:
    explicit Turn(bool* busy) : busy_(busy) { *busy_ = true; }
    Turn(Turn&& other) noexcept : busy_(std::exchange(other.busy_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (busy_) *busy_ = false;
    }

   private:
    bool* busy_;
  };
  boost::asio::awaitable<Turn> TakeTurn();

  // A move not yet handled, or a follow-up of the last one that is due.
  bool Moved() const;

  // After an event was applied: the window counts from now.
  void Applied(const redis::Message& msg);

  // Forgets the window and any move not yet handled: what came before is another writer's (a
  // take-over of the lease replays its own buffer).
  void Forget();

  // When the client moved to a new master since the last time: re-applies the window on it, in
  // order, asking `mayWrite` as every event does. False when that refused; the move is then
  // still to be handled. A write counts only once the master accepted it: on READONLY, LOADING
  // or a connection error it is sent again until it lands, and the window starts over on a
  // master named meanwhile.
  // A write sent just before the client learnt of the move may still reach the old master after
  // the first re-application, so the window is re-applied again twice, kFollowUpEvery apart: it
  // is in order and idempotent like the first.
  boost::asio::awaitable<bool> ReapplyIfMoved(const std::function<bool()>& mayWrite);

 private:
  std::shared_ptr<redis::Client> client_;
  ReplayBuffer window_;
  uint64_t seen_;
  int followUps_ = 0;
  std::chrono::steady_clock::time_point due_{};
  bool busy_ = false;
};

}  // namespace realtime::services
