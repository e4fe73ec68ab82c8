/*
 * Takes each pending connection's entry from queued to released, often by way of closing, and logs
 * evictions at a limited rate. Acquire queues the newcomer and picks whom to evict or cut; a
 * slot's Closing and Release make the other transitions. Queues, states and counters change under
 * the limiter's mutex, while close and cut handlers run on the connection's own executor with that
 * mutex free.
 */
#include "src/websocket/pending_limiter.hpp"

#include <boost/asio/post.hpp>

#include "src/log/log.hpp"
#include "src/metrics/metrics.hpp"

namespace realtime::websocket {

PendingLimiter::Slot& PendingLimiter::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // Dropping the old pointer without this would leave its entry queued and counted.
    Release();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void PendingLimiter::Slot::Release() {
  // Moving the pointer out makes a second call do nothing, and the local one keeps the entry alive
  // while release() erases the queues' references.
  if (auto entry = std::move(entry_)) entry->limiter->release(*entry);
}

void PendingLimiter::Slot::OnEvict(std::function<void(Eviction)> close) {
  if (entry_) entry_->close = std::move(close);
}

bool PendingLimiter::Slot::Evicted() const { return entry_ && entry_->evicted; }

void PendingLimiter::Slot::OnCut(std::function<void()> cut) {
  if (entry_) entry_->cut = std::move(cut);
}

void PendingLimiter::Slot::Closing() {
  if (entry_) entry_->limiter->closing(*entry_);
}

PendingLimiter::Slot PendingLimiter::Acquire(const asio::ip::address& peer, asio::any_io_executor executor,
                                             Eviction* evicted) {
  *evicted = Eviction::None;
  auto entry = std::make_shared<Entry>(this, peer, std::move(executor));
  std::shared_ptr<Entry> victim, cutOne;
  {
    std::lock_guard lock(mu_);
    if (maxPerAddress_ > 0) {
      auto it = perAddress_.find(peer);
      if (it != perAddress_.end() && int64_t(it->second.size()) >= maxPerAddress_) {
        victim = it->second.front();
        *evicted = Eviction::PerAddress;
      }
    }
    // Closing connections count here too. With max_ 3 and three queued, a fourth evicts the front
    // of all_, and pending_ stays at 4 until a slot is given back. If all pending ones are already
    // closing, nobody is evicted.
    if (!victim && pending_.load(std::memory_order_relaxed) >= max_ && !all_.empty()) {
      victim = all_.front();
      *evicted = Eviction::Total;
    }
    if (victim) {
      unqueueLocked(*victim);
      victim->why = *evicted;
      toClosingLocked(victim);
    }
    entry->inAll = all_.insert(all_.end(), entry);
    open_.fetch_add(1, std::memory_order_relaxed);
    if (maxPerAddress_ > 0) {
      // Looked up afresh: unqueueing a victim that was alone at this address has erased its map
      // node.
      Queue& mine = perAddress_[peer];
      entry->inAddress = mine.insert(mine.end(), entry);
    }
    pending_.fetch_add(1, std::memory_order_relaxed);
    // The one just evicted gets its close; one that has been closing longer gives up its wait.
    if (pending_.load(std::memory_order_relaxed) > max_) {
      for (auto& c : closing_) {
        if (c == victim) continue;
        cutOne = c;
        closing_.erase(c->inClosingQueue);
        cutOne->inClosing = false;
        // The erase invalidated the loop's iterator, so the loop has to end here.
        break;
      }
    }
  }
  metrics::PendingChanged(+1);
  if (victim) asio::post(victim->executor, [weak = std::weak_ptr<Entry>(victim)] { evict(weak); });
  if (cutOne) asio::post(cutOne->executor, [weak = std::weak_ptr<Entry>(cutOne)] { cut(weak); });
  return Slot(std::move(entry));
}

void PendingLimiter::evict(std::weak_ptr<Entry> weak) {
  // Runs on the victim's executor; a connection that has ended meanwhile left nothing to close.
  auto entry = weak.lock();
  if (!entry) return;
  Eviction why;
  {
    std::lock_guard lock(entry->limiter->mu_);
    // Given back meanwhile: it got its credentials accepted, and it stays.
    if (entry->state == Entry::State::Released) return;
    why = entry->why;
  }
  entry->evicted = true;
  // Called with the mutex free, because a handler that gives the slot back locks it again.
  if (entry->close) entry->close(why);
}

void PendingLimiter::cut(std::weak_ptr<Entry> weak) {
  auto entry = weak.lock();
  if (!entry) return;
  {
    std::lock_guard lock(entry->limiter->mu_);
    if (entry->state == Entry::State::Released) return;
  }
  if (entry->cut) entry->cut();
}

// The caller holds mu_ and its own reference to a Queued entry, since these erases drop the
// queues' references.
void PendingLimiter::unqueueLocked(Entry& entry) {
  open_.fetch_sub(1, std::memory_order_relaxed);
  all_.erase(entry.inAll);
  if (maxPerAddress_ > 0) {
    auto it = perAddress_.find(entry.peer);
    it->second.erase(entry.inAddress);
    if (it->second.empty()) perAddress_.erase(it);
  }
}

void PendingLimiter::toClosingLocked(const std::shared_ptr<Entry>& entry) {
  entry->state = Entry::State::Closing;
  entry->inClosingQueue = closing_.insert(closing_.end(), entry);
  entry->inClosing = true;
}

void PendingLimiter::closing(Entry& entry) {
  std::lock_guard lock(mu_);
  if (entry.state != Entry::State::Queued) return;
  // Copied before unqueueing, which erases the list node that inAll points to.
  std::shared_ptr<Entry> self = *entry.inAll;
  unqueueLocked(entry);
  toClosingLocked(self);
}

void PendingLimiter::release(Entry& entry) {
  std::lock_guard lock(mu_);
  if (entry.state == Entry::State::Released) return;
  if (entry.state == Entry::State::Queued) unqueueLocked(entry);
  // A cut entry is still Closing but has left closing_, so its iterator is no longer valid; the
  // flag tells the two apart.
  if (entry.inClosing) {
    closing_.erase(entry.inClosingQueue);
    entry.inClosing = false;
  }
  entry.state = Entry::State::Released;
  pending_.fetch_sub(1, std::memory_order_relaxed);
  metrics::PendingChanged(-1);
}

EvictionReport::EvictionReport(asio::any_io_executor ex, const PendingLimiter& limiter)
    : state_(std::make_shared<State>(std::move(ex), limiter.max(), limiter.maxPerAddress())) {}

EvictionReport::~EvictionReport() {
  // The wait ends with operation_aborted and then finds nothing left to write.
  state_->timer.cancel();
  state_->flush(std::chrono::steady_clock::now());
}

void EvictionReport::add(PendingLimiter::Eviction why) {
  State& s = *state_;
  ++(why == PendingLimiter::Eviction::PerAddress ? s.perAddress : s.total);
  if (s.armed) return;
  const auto now = std::chrono::steady_clock::now();
  // If the last flush was at 10.0 s, an eviction at 10.3 arms the timer for 11.0, one at 10.7 is
  // just counted, and a single line at 11.0 reports both.
  if (now - s.last >= kPeriod) return s.flush(now);
  s.armed = true;
  s.timer.expires_at(s.last + kPeriod);
  s.timer.async_wait([state = state_](const boost::system::error_code& ec) {
    state->armed = false;
    if (!ec) state->flush(std::chrono::steady_clock::now());
  });
}

void EvictionReport::State::flush(std::chrono::steady_clock::time_point now) {
  last = now;
  // Reached with nothing counted when the report is destroyed after a quiet spell, or when the
  // wait had already expired before the destructor cancelled it.
  if (total + perAddress == 0) return;
  const uint64_t n = total + perAddress;
  log::Warningf(
      "Closed {} pending connection{} to make room for new ones: {} at the bound of {} pending "
      "(ws.max_pending), {} at the bound of {} pending per address (ws.max_pending_per_ip)",
      n, n == 1 ? "" : "s", total, max, perAddress, maxPerAddress);
  total = perAddress = 0;
}

}  // namespace realtime::websocket
