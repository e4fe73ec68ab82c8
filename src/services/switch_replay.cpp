#include "src/services/switch_replay.hpp"

#include <algorithm>
#include <optional>

#include "lib/base/sleep.hpp"
#include "src/log/log.hpp"
#include "src/services/control_apply.hpp"

namespace realtime::services {

namespace asio = boost::asio;

namespace {
// How often a writer waits for its turn to come.
constexpr auto kTurnPoll = std::chrono::milliseconds(5);
// Re-applications of the window after the first one that follows a move, and their spacing.
constexpr int kFollowUps = 2;
constexpr auto kFollowUpEvery = std::chrono::seconds(2);
// A re-applied write that did not land is sent again after a pause that doubles from the first to
// the last (an unreachable Redis is not hammered), and said at most this often.
constexpr auto kFirstRetryPause = std::chrono::milliseconds(100);
constexpr auto kLastRetryPause = std::chrono::seconds(2);
constexpr auto kRetryWarnEvery = std::chrono::seconds(10);

// Failures after which the same write is expected to land, on the same node or on the master the
// Sentinel names next: the node is not (yet) a writable master, or it could not be reached.
bool landsLater(const Error& err) {
  if (err.kind == ErrorKind::ConnectionLost || err.kind == ErrorKind::Timeout) return true;
  if (err.kind != ErrorKind::ServerReply) return false;
  return err.message.starts_with("READONLY ") || err.message.starts_with("LOADING ");
}
}  // namespace

SwitchReplay::SwitchReplay(std::shared_ptr<redis::Client> client)
    : client_(std::move(client)),
      window_(kSwitchWindowBytes, kSwitchWindow),
      seen_(client_->Master().moves) {}

asio::awaitable<SwitchReplay::Turn> SwitchReplay::TakeTurn() {
  while (busy_) co_await timing::SleepFor(kTurnPoll);
  co_return Turn(&busy_);
}

bool SwitchReplay::Moved() const {
  return client_->Master().moves != seen_ || (followUps_ > 0 && std::chrono::steady_clock::now() >= due_);
}

void SwitchReplay::Applied(const redis::Message& msg) {
  redis::Message kept;
  kept.kind = msg.kind;
  kept.channel = msg.channel;
  kept.payload = msg.payload;
  const auto now = std::chrono::steady_clock::now();
  kept.received = now;
  window_.Push(std::move(kept));
  window_.Trim(now);
  (void)window_.TakeOverflow();
}

void SwitchReplay::Forget() {
  window_ = ReplayBuffer(kSwitchWindowBytes, kSwitchWindow);
  seen_ = client_->Master().moves;
}

asio::awaitable<bool> SwitchReplay::ReapplyIfMoved(const std::function<bool()>& mayWrite) {
  auto master = client_->Master();
  bool moved = master.moves != seen_;
  if (!moved && !Moved()) co_return true;
  window_.Trim(std::chrono::steady_clock::now());
  if (moved && !window_.empty()) {
    log::Infof("Control task re-applies {} event(s) of the last {}s on the new master {}", window_.size(),
               kSwitchWindow.count(), master.addr);
  }
  // An event counts only once the master accepted its write. Right after a switch the node the
  // Sentinel names may still be a replica (READONLY) or loading, or unreachable: the write is
  // sent again until it lands, and the whole window again on a master named after this one.
  std::chrono::steady_clock::time_point warned{};
  size_t retries = 0;
  std::chrono::milliseconds pause = kFirstRetryPause;
  const auto& entries = window_.entries();
  for (size_t i = 0; i < entries.size();) {
    std::optional<Error> failure;
    if (!co_await applyEvent(entries[i].msg, *client_, mayWrite, &failure)) co_return false;
    if (!failure || !landsLater(*failure)) {
      if (failure)
        log::Errorf("Control task could not re-apply an event on {}: {}", master.addr, failure->message);
      pause = kFirstRetryPause;
      ++i;
      continue;
    }
    ++retries;
    const auto now = std::chrono::steady_clock::now();
    if (retries == 1 || now - warned >= kRetryWarnEvery) {
      log::Warningf("Control task's re-application on the master {} did not land ({}); sending it again",
                    master.addr, failure->message);
      warned = now;
    }
    co_await timing::SleepFor(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(kLastRetryPause));
    const auto latest = client_->Master();
    if (latest.moves != master.moves) {
      master = latest;
      moved = true;
      log::Infof("Control task re-applies {} event(s) of the last {}s on the new master {}", entries.size(),
                 kSwitchWindow.count(), master.addr);
      i = 0;
    }
  }
  if (retries > 0) log::Infof("Control task's re-application landed on the master {}", master.addr);
  seen_ = master.moves;
  followUps_ = moved ? kFollowUps : followUps_ - 1;
  due_ = std::chrono::steady_clock::now() + kFollowUpEvery;
  co_return true;
}

}  // namespace realtime::services
