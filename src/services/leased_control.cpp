#include "src/services/leased_control.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/base/sleep.hpp"
#include "lib/redis/glob.hpp"
#include "src/log/log.hpp"
#include "src/metrics/metrics.hpp"
#include "src/services/control_apply.hpp"

namespace realtime::services {

namespace asio = boost::asio;

namespace {
// The holder keeps at most this many received events waiting, as the subscription's queue does.
constexpr size_t kHolderBacklog = 100;
// How often a waiting applier looks at the lease again, and a waiting pump at the backlog.
constexpr auto kLeasePoll = std::chrono::milliseconds(100);
constexpr auto kOverflowWarnEvery = std::chrono::seconds(10);
// How often a hand-over looks whether the event being applied is done.
constexpr auto kHandOverPoll = std::chrono::milliseconds(5);
}  // namespace

LeasedControl::LeasedControl(std::shared_ptr<redis::Queue> queue, std::shared_ptr<redis::Client> client,
                             std::shared_ptr<UpdaterLease> lease, size_t bufferBytes,
                             std::chrono::milliseconds keepFor, std::shared_ptr<StoreProgress> progress)
    : queue_(std::move(queue)),
      client_(std::move(client)),
      lease_(std::move(lease)),
      progress_(std::move(progress)),
      buffer_(bufferBytes, keepFor),
      bufferBytes_(bufferBytes),
      switchReplay_(client_),
      wake_(client_->get_executor()),
      room_(client_->get_executor()) {}

asio::awaitable<void> LeasedControl::pump() {
  for (;;) {
    redis::Message msg = co_await queue_->Next();
    buffer_.Push(std::move(msg));
    if (!lease_->Claimed()) {
      if (lease_->progressReads() != progressReads_) {
        progressReads_ = lease_->progressReads();
        buffer_.Protect(lease_->reportedProgress());
      }
      buffer_.Trim(std::chrono::steady_clock::now());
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
    const bool held = mayApply();
    if (held && lease_->acquisitions() != announced_) {
      announced_ = lease_->acquisitions();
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

}  // namespace realtime::services
