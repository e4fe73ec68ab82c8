#include "src/services/store_join.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "lib/base/sleep.hpp"
#include "src/log/log.hpp"
#include "src/metrics/metrics.hpp"
#include "src/services/leased_control.hpp"

namespace realtime::services {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A joining view waits as long as the control task makes progress towards its point, so that a
// backlog of any size is waited out (a slow build, a loaded machine); it gives up once the task
// has applied nothing for kStoreStall, or after kStoreWaitCap in all. Past either it takes what
// the store holds and whatever this instance still has in memory of what came before.
constexpr auto kStoreStall = std::chrono::seconds(5);
constexpr auto kStoreWaitCap = std::chrono::seconds(60);
// How often a waiting view looks at the lease again (it may move while the view waits).
constexpr auto kRoleCheck = std::chrono::milliseconds(100);
// How often a view that waits for the pump looks again; the pump takes every event at once.
constexpr auto kPumpCheck = std::chrono::milliseconds(1);

struct JoinSource {
  asio::any_io_executor executor;
  std::shared_ptr<redis::Queue> queue;
  std::shared_ptr<StoreProgress> progress;
  std::shared_ptr<LeasedControl> leased;  // null without the lease
};
// Set once when the control task starts; read by the views' threads.
std::atomic<std::shared_ptr<const JoinSource>> gSource;

// Whether a waiting view goes on waiting: false once the control task has applied nothing for
// kStoreStall or kStoreWaitCap has passed; `why` then says which.
class WaitBound {
 public:
  explicit WaitBound(const StoreProgress& progress)
      : progress_(progress), start_(Clock::now()), lastMove_(start_), applied_(progress.appliedThrough()) {}

  bool keepWaiting() {
    const auto now = Clock::now();
    if (progress_.appliedThrough() != applied_) {
      applied_ = progress_.appliedThrough();
      lastMove_ = now;
    }
    if (now - start_ >= kStoreWaitCap) {
      why_ = fmt::format("after {} s", kStoreWaitCap.count());
      return false;
    }
    if (now - lastMove_ >= kStoreStall) {
      why_ = fmt::format("it applied none in the last {} s", kStoreStall.count());
      return false;
    }
    return true;
  }
  Clock::time_point start() const { return start_; }
  const std::string& why() const { return why_; }

 private:
  const StoreProgress& progress_;
  Clock::time_point start_;
  Clock::time_point lastMove_;
  uint64_t applied_;
  std::string why_;
};

// `known`: the point in the stream, when the caller knows it; else a marking PING finds it.
asio::awaitable<std::vector<std::string>> waitOnControl(std::shared_ptr<const JoinSource> source,
                                                        std::string pattern, std::optional<uint64_t> known) {
  WaitBound bound(*source->progress);
  // Down: events are being lost whatever a view does, and nothing would answer the mark.
  // g++ 12 mishandles a co_await inside a conditional expression: statements only.
  std::optional<uint64_t> mark = known;
  if (!mark) mark = co_await source->queue->Mark([&bound] { return bound.keepWaiting(); });
  if (!mark) {
    if (!bound.why().empty()) {
      log::Warningf(
          "Snapshot ({}) read without waiting for the store: the control subscription did not "
          "reach the point of the view's subscription ({})",
          pattern, bound.why());
    }
    co_return std::vector<std::string>{};
  }
  std::vector<std::string> catchUp;
  for (;;) {
    if (source->progress->appliedThrough() >= *mark) break;
    if (source->leased && !source->leased->Applies()) {
      // Another instance applies (or nobody does now): what it may not have written yet is here,
      // once the pump has taken it off the queue.
      if (source->leased->BufferedThrough() < *mark && bound.keepWaiting()) {
        co_await timing::SleepFor(kPumpCheck);
        continue;
      }
      catchUp = source->leased->Unapplied(pattern, *mark);
      break;
    }
    if (!bound.keepWaiting()) {
      const uint64_t behind = *mark - source->progress->appliedThrough();
      if (source->leased) catchUp = source->leased->Unapplied(pattern, *mark);
      log::Warningf(
          "Snapshot ({}) read before the store caught up: the control task is {} event(s) behind ({})",
          pattern, behind, bound.why());
      break;
    }
    co_await source->progress->WaitForNext(Clock::now() + kRoleCheck);
  }
  metrics::SnapshotWaitedForStore(Clock::now() - bound.start());
  co_return catchUp;
}

}  // namespace

void StoreProgress::Applied(uint64_t seq) {
  if (seq > appliedThrough_) appliedThrough_ = seq;
  waiters_.notifyAll();
}

asio::awaitable<void> StoreProgress::WaitForNext(Clock::time_point deadline) {
  redis::Waiter waiter(executor_);
  waiters_.push(waiter);
  co_await waiter.waitUntil(deadline);
  waiters_.remove(waiter);
}

void SetStoreJoinSource(asio::any_io_executor executor, std::shared_ptr<redis::Queue> queue,
                        std::shared_ptr<StoreProgress> progress, std::shared_ptr<LeasedControl> leased) {
  gSource = std::make_shared<const JoinSource>(
      JoinSource{std::move(executor), std::move(queue), std::move(progress), std::move(leased)});
}

asio::awaitable<std::vector<std::string>> WaitForStore(std::string pattern) {
  auto source = gSource.load();
  if (!source) co_return std::vector<std::string>{};  // no control task in this process
  co_return co_await asio::co_spawn(source->executor, waitOnControl(source, std::move(pattern), std::nullopt),
                                    asio::use_awaitable);
}

asio::awaitable<std::vector<std::string>> WaitForStoreAt(std::string pattern, uint64_t seq) {
  auto source = gSource.load();
  if (!source) co_return std::vector<std::string>{};
  co_return co_await asio::co_spawn(source->executor, waitOnControl(source, std::move(pattern), seq),
                                    asio::use_awaitable);
}

}  // namespace realtime::services
