/*
 * Queues received events with a running byte total and drops them from the front by age, by size
 * or one at a time. Push numbers entries consecutively and nothing leaves from the middle, so an
 * entry's index is its seq minus the front's. Protect marks a seq at which Trim stops; the byte
 * bound in Push goes past it.
 */
#include "src/services/replay_buffer.hpp"

#include <algorithm>
#include <utility>

namespace realtime::services {

uint64_t EventFingerprint(std::string_view channel, std::string_view payload) {
  // FNV-1a: fixed by its definition, so instances of different builds agree on it.
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  mix(channel);
  h ^= 0xff;  // no byte of the channel's end, so "ab"+"c" and "a"+"bc" differ
  h *= 1099511628211ull;
  mix(payload);
  return h;
}

namespace {
size_t entryBytes(const ReplayBuffer::Entry& e) {
  return sizeof(ReplayBuffer::Entry) + e.msg.channel.size() + e.msg.payload.size();
}
}  // namespace

void ReplayBuffer::Push(redis::Message msg) {
  Entry e;
  // Hashed before the moves below take the strings out of msg.
  e.fingerprint = EventFingerprint(msg.channel, msg.payload);
  e.seq = nextSeq_++;
  e.msg.kind = msg.kind;
  e.msg.channel = std::move(msg.channel);
  e.msg.payload = std::move(msg.payload);
  e.msg.received = msg.received;
  e.msg.seq = msg.seq;
  bytes_ += entryBytes(e);
  entries_.push_back(std::move(e));
  // The newest event always stays: a bound smaller than one event still replays that one.
  while (bytes_ > maxBytes_ && entries_.size() > 1) {
    dropFront();
    ++overflow_;
  }
}

void ReplayBuffer::dropFront() {
  bytes_ -= entryBytes(entries_.front());
  // A mark left behind the front would make the unsigned difference of the two seqs wrap to a huge
  // index.
  if (protected_ && *protected_ == entries_.front().seq) protected_.reset();
  entries_.pop_front();
}

void ReplayBuffer::PopFront(uint64_t seq) {
  if (!entries_.empty() && entries_.front().seq == seq) dropFront();
}

void ReplayBuffer::Protect(std::optional<uint64_t> fingerprint) {
  if (!fingerprint || entries_.empty()) {
    protected_.reset();
    return;
  }
  auto from = entries_.begin();
  // With front seq 9 and protected seq 12 the search starts at index 3, so a report of an equal,
  // older event cannot move the mark back.
  if (protected_) from += static_cast<std::ptrdiff_t>(*protected_ - entries_.front().seq);
  auto it = std::find_if(from, entries_.end(), [&](const Entry& e) { return e.fingerprint == *fingerprint; });
  if (it == entries_.end()) {
    protected_.reset();
  } else {
    protected_ = it->seq;
  }
}

void ReplayBuffer::Trim(Clock::time_point now) {
  const auto horizon = now - keepFor_;
  // With nothing protected, age alone decides.
  while (!entries_.empty() && entries_.front().msg.received < horizon &&
         !(protected_ && *protected_ == entries_.front().seq)) {
    dropFront();
  }
}

std::optional<ReplayBuffer::Clock::time_point> ReplayBuffer::OldestUnreported() const {
  // Front seq 9 and protected seq 12 give index 4; a protected last entry gives nullopt.
  const size_t i = UnreportedFrom() + (protected_ ? 1 : 0);  // the protected one was applied
  if (i >= entries_.size()) return std::nullopt;
  return entries_[i].msg.received;
}

size_t ReplayBuffer::TakeOverflow() { return std::exchange(overflow_, 0); }

}  // namespace realtime::services
