#include "src/services/switch_replay.hpp"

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
  const auto master = client_->Master();
  const bool moved = master.moves != seen_;
  if (!moved && !Moved()) co_return true;
  window_.Trim(std::chrono::steady_clock::now());
  if (moved && !window_.empty()) {
    log::Infof("Control task re-applies {} event(s) of the last {}s on the new master {}", window_.size(),
               kSwitchWindow.count(), master.addr);
  }
  for (const auto& entry : window_.entries()) {
    if (!co_await applyEvent(entry.msg, *client_, mayWrite)) co_return false;
  }
  seen_ = master.moves;
  followUps_ = moved ? kFollowUps : followUps_ - 1;
  due_ = std::chrono::steady_clock::now() + kFollowUpEvery;
  co_return true;
}

}  // namespace realtime::services
