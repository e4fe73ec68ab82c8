#include "src/websocket/pending_limiter.hpp"

#include <boost/asio/post.hpp>

#include "src/log/log.hpp"
#include "src/metrics/metrics.hpp"

namespace realtime::websocket {

PendingLimiter::Slot& PendingLimiter::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void PendingLimiter::Slot::Release() {
  if (auto entry = std::move(entry_)) entry->limiter->release(*entry);
}

void PendingLimiter::Slot::OnEvict(std::function<void(Eviction)> close) {
  if (entry_) entry_->close = std::move(close);
}

bool PendingLimiter::Slot::Evicted() const { return entry_ && entry_->evicted; }

PendingLimiter::Slot PendingLimiter::Acquire(const asio::ip::address& peer, asio::any_io_executor executor,
                                             Eviction* evicted) {
  *evicted = Eviction::None;
  auto entry = std::make_shared<Entry>(this, peer, std::move(executor));
  std::shared_ptr<Entry> victim;
  {
    std::lock_guard lock(mu_);
    if (maxPerAddress_ > 0) {
      auto it = perAddress_.find(peer);
      if (it != perAddress_.end() && int64_t(it->second.size()) >= maxPerAddress_) {
        victim = it->second.front();
        *evicted = Eviction::PerAddress;
      }
    }
    if (!victim && pending_.load(std::memory_order_relaxed) >= max_ && !all_.empty()) {
      victim = all_.front();
      *evicted = Eviction::Total;
    }
    if (victim) {
      unqueueLocked(*victim);
      victim->state = Entry::State::Evicted;
      victim->why = *evicted;
    }
    entry->inAll = all_.insert(all_.end(), entry);
    if (maxPerAddress_ > 0) {
      Queue& mine = perAddress_[peer];
      entry->inAddress = mine.insert(mine.end(), entry);
    }
    pending_.fetch_add(1, std::memory_order_relaxed);
  }
  if (victim) {
    asio::post(victim->executor, [weak = std::weak_ptr<Entry>(victim)] { evict(weak); });
  } else {
    metrics::PendingChanged(+1);
  }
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
    if (entry->state != Entry::State::Evicted) return;
    why = entry->why;
  }
  entry->evicted = true;
  if (entry->close) entry->close(why);
}

void PendingLimiter::unqueueLocked(Entry& entry) {
  all_.erase(entry.inAll);
  if (maxPerAddress_ > 0) {
    auto it = perAddress_.find(entry.peer);
    it->second.erase(entry.inAddress);
    if (it->second.empty()) perAddress_.erase(it);
  }
  pending_.fetch_sub(1, std::memory_order_relaxed);
}

void PendingLimiter::release(Entry& entry) {
  std::lock_guard lock(mu_);
  const bool queued = entry.state == Entry::State::Queued;
  if (queued) unqueueLocked(entry);  // an evicted one was counted out when it was evicted
  entry.state = Entry::State::Released;
  if (queued) metrics::PendingChanged(-1);
}

void EvictionReport::add(PendingLimiter::Eviction why) {
  ++(why == PendingLimiter::Eviction::PerAddress ? perAddress_ : total_);
  if (armed_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ >= kPeriod) return flush(now);
  armed_ = true;
  timer_.expires_at(last_ + kPeriod);
  timer_.async_wait([this](const boost::system::error_code&) {
    armed_ = false;
    flush(std::chrono::steady_clock::now());
  });
}

void EvictionReport::flush(std::chrono::steady_clock::time_point now) {
  last_ = now;
  if (total_ + perAddress_ == 0) return;
  const uint64_t n = total_ + perAddress_;
  log::Warningf(
      "Closed {} pending connection{} to make room for new ones: {} at the bound of {} pending "
      "(ws.max_pending), {} at the bound of {} pending per address (ws.max_pending_per_ip)",
      n, n == 1 ? "" : "s", total_, limiter_.max(), perAddress_, limiter_.maxPerAddress());
  total_ = perAddress_ = 0;
}

}  // namespace realtime::websocket
