#include "src/services/leased_control.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <string>
#include <utility>

#include "lib/base/sleep.hpp"
#include "lib/base/time_format.hpp"
#include "lib/redis/glob.hpp"
#include "src/log/log.hpp"
#include "src/metrics/metrics.hpp"
#include "src/services/control_apply.hpp"
#include "src/services/fence.hpp"

namespace realtime::services {

namespace asio = boost::asio;

namespace {
// The holder keeps at most this many received events waiting, as the subscription's queue does.
constexpr size_t kHolderBacklog = 100;
// How often a waiting applier looks at the lease again, and a waiting pump at the backlog.
constexpr auto kLeasePoll = std::chrono::milliseconds(100);
constexpr auto kOverflowWarnEvery = std::chrono::seconds(10);
// A holder whose subscription stays down this long gives the lease up without waiting for the new
// one (unless the master moved, which cuts every instance's subscription).
constexpr auto kOpenBreakGrace = std::chrono::seconds(1);
constexpr auto kStuckLeaseLogEvery = std::chrono::minutes(1);
// How often a hand-over looks whether the event being applied is done.
constexpr auto kHandOverPoll = std::chrono::milliseconds(5);

std::string secondsText(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
}
}  // namespace

LeasedControl::LeasedControl(std::shared_ptr<redis::Queue> queue, std::shared_ptr<redis::Client> client,
                             std::shared_ptr<UpdaterLease> lease, size_t bufferBytes,
                             std::chrono::milliseconds keepFor, std::shared_ptr<StoreProgress> progress)
    : queue_(std::move(queue)),
      // Every write of the apply step and of the re-application after a master move is fenced.
      client_(FenceWrites(std::move(client), lease)),
      lease_(std::move(lease)),
      progress_(std::move(progress)),
      buffer_(bufferBytes, keepFor),
      bufferBytes_(bufferBytes),
      switchReplay_(client_),
      wake_(client_->get_executor()),
      room_(client_->get_executor()),
      keepFor_(keepFor) {}

asio::awaitable<void> LeasedControl::pump() {
  for (;;) {
    redis::Message msg = co_await queue_->Next();
    buffered_ = msg.seq;
    buffer_.Push(std::move(msg));
    if (!lease_->Claimed()) {
      if (lease_->progressReads() != progressReads_) {
        progressReads_ = lease_->progressReads();
        buffer_.Protect(lease_->reportedProgress());
      }
      // Without a report that names a buffered event nothing says what was applied: all is kept.
      if (buffer_.Protecting()) buffer_.Trim(std::chrono::steady_clock::now());
    }
    warnOverflow();
    if (lease_->Held()) wake_.cancel();
    while (lease_->Held() && buffer_.size() > kHolderBacklog) {
      room_.expires_after(kLeasePoll);
      co_await room_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

asio::awaitable<void> LeasedControl::apply() {
  const std::function<bool()> mayWrite = [this] { return mayApply(); };
  for (;;) {
    // Before every event: one received after a break is never applied by the holder that had it.
    watchBreaks();
    watchHolder();
    const bool held = mayApply();
    if (held && lease_->acquisitions() != announced_) {
      announced_ = lease_->acquisitions();
      tookLease();
      switchReplay_.Forget();
      if (!buffer_.empty()) {
        log::Infof("Control task replays {} event(s) received before it took the updater lease",
                   buffer_.size());
      }
    }
    if (held && switchReplay_.Moved()) {
      applying_ = true;
      const bool done = co_await reapply(mayWrite);
      applying_ = false;
      if (!done) continue;
    }
    if (!held || buffer_.empty()) {
      // A push wakes an idle holder at once; the lease's state is looked at again shortly.
      wake_.expires_after(kLeasePoll);
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // A copy: the byte bound may drop the front while the event is being applied.
    const redis::Message msg = buffer_.front().msg;
    const uint64_t seq = buffer_.front().seq;
    const uint64_t fingerprint = buffer_.front().fingerprint;
    applying_ = true;
    bool applied = false;
    try {
      applied = co_await applyEvent(msg, *client_, mayWrite);
    } catch (...) {
      applying_ = false;  // a hand-over must not wait for it
      throw;
    }
    applying_ = false;
    if (!applied) continue;
    switchReplay_.Applied(msg);
    lease_->NoteApplied(fingerprint);
    buffer_.PopFront(seq);
    progress_->Applied(msg.seq);
    room_.cancel();
    metrics::ControlEventApplied(std::chrono::steady_clock::now() - msg.received);
  }
}

asio::awaitable<void> LeasedControl::handOver() {
  handingOver_ = true;
  wake_.cancel();
  while (applying_) co_await timing::SleepFor(kHandOverPoll);
  const bool held = lease_->Claimed();
  co_await lease_->Release();
  if (held) log::Info("Control task handed the updater lease over");
}

asio::awaitable<bool> LeasedControl::reapply(const std::function<bool()>& mayWrite) {
  try {
    co_return co_await switchReplay_.ReapplyIfMoved(mayWrite);
  } catch (...) {
    applying_ = false;  // a hand-over must not wait for it
    throw;
  }
}

std::vector<std::string> LeasedControl::Unapplied(std::string_view pattern, uint64_t upTo) const {
  std::vector<std::string> out;
  const auto& entries = buffer_.entries();
  for (size_t i = lease_->Claimed() ? 0 : buffer_.UnreportedFrom(); i < entries.size(); ++i) {
    const redis::Message& msg = entries[i].msg;
    if (msg.seq > upTo) break;
    if (redis::GlobMatch(pattern, msg.channel)) out.push_back(msg.payload);
  }
  return out;
}

void LeasedControl::warnOverflow() {
  overflowed_ += buffer_.TakeOverflow();
  if (overflowed_ == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (warned_ && now - lastWarning_ < kOverflowWarnEvery) return;
  log::Warningf(
      "Control task dropped {} buffered event(s), the oldest, to stay within {} bytes "
      "(updater.lease_buffer_bytes): a take-over of the updater lease may miss them",
      overflowed_, bufferBytes_);
  overflowed_ = 0;
  warned_ = true;
  lastWarning_ = now;
}

void LeasedControl::watchBreaks() {
  const redis::Queue::Breaks breaks = queue_->BreakHistory();
  const auto now = std::chrono::steady_clock::now();
  if (breaks.count != breaksSeen_) {
    breaksSeen_ = breaks.count;
    if (!inBreak_) movesAtCut_ = client_->Master().moves;
    inBreak_ = true;
  }
  if (inBreak_ && breaks.restored >= breaks.cut) {
    inBreak_ = false;
    const auto hole = breaks.restored - breaks.cut;
    if (breaks.moved) {
      // Every instance's subscription moved with the master: no instance heard what it missed.
      log::Warningf(
          "Control task subscribed on the new master {} after {} without its subscription: events "
          "published meanwhile were not received",
          client_->Master().addr, secondsText(hole));
      // Given up while the subscription was down: no other instance heard more, compete at once.
      if (competeAt_ == std::chrono::steady_clock::time_point::max()) competeAt_ = breaks.restored;
    } else if (lease_->Claimed() && lease_->StandbyListening() == false) {
      // Nobody else could have heard it: giving the lease up would only stop the store.
      log::Warningf(
          "Control task's subscription was down for {}, and no other instance stands by: the events "
          "published meanwhile are lost to the call-state store",
          secondsText(hole));
    } else {
      const bool held = lease_->Claimed();
      holes_ += hole;
      competeAt_ = breaks.restored + keepFor_;
      if (held) {
        log::Warningf(
            "Control task's subscription was down for {}: it did not receive the events published "
            "meanwhile, so it gives the updater lease up and competes for it again after {} of unbroken "
            "subscription",
            secondsText(hole), text::DurationText(keepFor_));
      } else {
        log::Warningf(
            "Control task's subscription was down for {}: it did not receive the events published "
            "meanwhile, so it does not compete for the updater lease before {} of unbroken subscription",
            secondsText(hole), text::DurationText(keepFor_));
      }
      lease_->StandAside();
    }
  }
  // A subscription that stays down: another instance may hear what this one misses.
  if (inBreak_ && lease_->Claimed() && now - breaks.cut >= kOpenBreakGrace &&
      client_->Master().moves == movesAtCut_ && lease_->StandbyListening() != false) {
    log::Warningf("Control task's subscription has been down for {}: it gives up the updater lease",
                  secondsText(now - breaks.cut));
    competeAt_ = std::chrono::steady_clock::time_point::max();
    lease_->StandAside();
  }
  if (lease_->standingAside() && !inBreak_ && now >= competeAt_) {
    returning_ = true;
    lease_->Compete();
  }
}

void LeasedControl::tookLease() {
  if (!returning_) return;
  returning_ = false;
  const auto holes = std::exchange(holes_, {});
  if (lease_->takenSinceAside() || holes == std::chrono::steady_clock::duration::zero())
    return;  // another instance applied what this one missed
  log::Warningf(
      "Control task took the updater lease again, and no other instance held it since its subscription "
      "broke: the events published in its {} without the subscription are lost to the call-state store",
      secondsText(holes));
}

void LeasedControl::watchHolder() {
  if (lease_->Claimed() || !lease_->heldElsewhere() || lease_->noExpiry()) return;
  const auto now = std::chrono::steady_clock::now();
  const auto limit = 2 * lease_->timing().ttl;
  if (now - lease_->progressChangedAt() <= limit) return;
  const auto waiting = buffer_.OldestUnreported();
  if (!waiting || now - *waiting <= limit) return;
  if (stuckLogged_ && now - *stuckLogged_ < kStuckLeaseLogEvery) return;
  stuckLogged_ = now;
  log::Errorf(
      "Updater lease key {} is held, but its holder reported no applied event for more than {} (twice the "
      "lease's time to live) while events wait: no instance applies them. If no instance of this service "
      "holds the key, remove it: DEL {}",
      kUpdaterLeaseKey, text::DurationText(limit), kUpdaterLeaseKey);
}

}  // namespace realtime::services
