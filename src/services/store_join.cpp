#include "src/services/store_join.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <utility>

#include "src/log/log.hpp"
#include "src/metrics/metrics.hpp"
#include "src/services/leased_control.hpp"

namespace realtime::services {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The longest a joining view waits for the store; past it, it takes what the store holds and
// whatever this instance still has in memory of what came before.
constexpr auto kStoreWait = std::chrono::seconds(10);
// How often a waiting view looks at the lease again (it may move while the view waits).
constexpr auto kRoleCheck = std::chrono::milliseconds(100);

struct JoinSource {
  asio::any_io_executor executor;
  std::shared_ptr<redis::Queue> queue;
  std::shared_ptr<StoreProgress> progress;
  std::shared_ptr<LeasedControl> leased;  // null without the lease
};
// Set once when the control task starts; read by the views' threads.
std::atomic<std::shared_ptr<const JoinSource>> gSource;

asio::awaitable<std::vector<std::string>> waitOnControl(std::shared_ptr<const JoinSource> source,
                                                        std::string pattern) {
  const auto start = Clock::now();
  const auto deadline = start + kStoreWait;
  // Down: events are being lost whatever a view does, and nothing would answer the mark.
  const std::optional<uint64_t> mark = co_await source->queue->Mark(deadline);
  if (!mark) {
    if (Clock::now() >= deadline) {
      log::Warningf(
          "Snapshot ({}) read without waiting for the store: the control subscription did not "
          "reach the point of the view's subscription within {} s",
          pattern, kStoreWait.count());
    }
    co_return std::vector<std::string>{};
  }
  std::vector<std::string> catchUp;
  for (;;) {
    if (source->progress->appliedThrough() >= *mark) break;
    if (source->leased && !source->leased->Applies()) {
      // Another instance applies (or nobody does now): what it may not have written yet is here.
      catchUp = source->leased->Unapplied(pattern, *mark);
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      const uint64_t behind = *mark - source->progress->appliedThrough();
      if (source->leased) catchUp = source->leased->Unapplied(pattern, *mark);
      log::Warningf(
          "Snapshot ({}) read before the store caught up: the control task is {} event(s) behind "
          "after {} s",
          pattern, behind, kStoreWait.count());
      break;
    }
    co_await source->progress->WaitForNext(std::min(deadline, now + kRoleCheck));
  }
  metrics::SnapshotWaitedForStore(Clock::now() - start);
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
  co_return co_await asio::co_spawn(source->executor, waitOnControl(source, std::move(pattern)),
                                    asio::use_awaitable);
}

}  // namespace realtime::services
