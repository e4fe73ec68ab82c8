#pragma once
// Distinct Redis glob patterns grouped by literal prefix (the text before the first unescaped
// `*`, `?` or `[`), so that the patterns matching one channel are found by probing each prefix
// of the channel whose length some pattern's prefix has, with a hash carried along the channel,
// and matching only the patterns of the prefixes found: O(channel length + patterns with a
// prefix of the channel), however many patterns are held.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/redis/glob.hpp"

namespace realtime::websocket {

template <class T>
class PatternIndex {
 public:
  // `pattern` must not be held yet.
  void Add(std::string pattern, T value) {
    std::string scratch;
    const std::string prefix(redis::GlobLiteralPrefix(pattern, scratch));
    Bucket& bucket = bucketFor(prefix);
    bucket.entries.push_back({std::move(pattern), std::move(value)});
    ++size_;
  }

  // False when the pattern was not held.
  bool Remove(std::string_view pattern) {
    std::string scratch;
    const std::string_view prefix = redis::GlobLiteralPrefix(pattern, scratch);
    auto it = byHash_.find(hashOf(prefix));
    if (it == byHash_.end()) return false;
    auto& buckets = it->second;
    for (size_t b = 0; b < buckets.size(); ++b) {
      auto& entries = buckets[b].entries;
      if (buckets[b].prefix != prefix) continue;
      for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].pattern != pattern) continue;
        entries[i] = std::move(entries.back());
        entries.pop_back();
        --size_;
        if (entries.empty()) {
          --lengths_[prefix.size()];
          buckets[b] = std::move(buckets.back());
          buckets.pop_back();
          if (buckets.empty()) byHash_.erase(it);
          --prefixes_;
          // A removed prefix leaves its bit set: rebuilt once they could outnumber the live ones.
          if (++stale_ > prefixes_ + 64) rebuildFilter();
        }
        return true;
      }
      return false;
    }
    return false;
  }

  // Calls fn(pattern, value) for every held pattern that matches `channel`, as Redis matches.
  template <class Fn>
  void ForEachMatch(std::string_view channel, Fn&& fn) const {
    if (size_ == 0) return;
    const size_t longest = std::min(channel.size(), lengths_.size() - 1);
    uint64_t h = kOffset;
    for (size_t len = 0;; ++len) {
      if (lengths_[len] != 0) probe(h, channel, len, fn);
      if (len == longest) break;
      h = step(h, channel[len]);
    }
  }

  size_t size() const { return size_; }

 private:
  struct Entry {
    std::string pattern;
    T value;
  };
  struct Bucket {
    std::string prefix;
    std::vector<Entry> entries;
  };

  // FNV-1a, one byte at a time, so that the probe carries it along the channel.
  static constexpr uint64_t kOffset = 14695981039346656037ull;
  static uint64_t step(uint64_t h, char c) { return (h ^ uint8_t(c)) * 1099511628211ull; }
  static uint64_t hashOf(std::string_view s) {
    uint64_t h = kOffset;
    for (char c : s) h = step(h, c);
    return h;
  }

  template <class Fn>
  void probe(uint64_t h, std::string_view channel, size_t len, Fn& fn) const {
    if (!mayHold(h)) return;
    auto it = byHash_.find(h);
    if (it == byHash_.end()) return;
    const std::string_view prefix = channel.substr(0, len);
    for (const Bucket& bucket : it->second) {
      if (bucket.prefix != prefix) continue;  // another prefix with the same hash
      for (const Entry& e : bucket.entries) {
        if (redis::GlobMatch(e.pattern, channel)) fn(e.pattern, e.value);
      }
    }
  }

  Bucket& bucketFor(const std::string& prefix) {
    auto& buckets = byHash_[hashOf(prefix)];
    for (Bucket& b : buckets) {
      if (b.prefix == prefix) return b;
    }
    if (lengths_.size() <= prefix.size()) lengths_.resize(prefix.size() + 1, 0);
    ++lengths_[prefix.size()];
    buckets.push_back({prefix, {}});
    ++prefixes_;
    if (prefixes_ * kBitsPerPrefix > filter_.size() * 64) {
      rebuildFilter();
    } else {
      setBit(hashOf(prefix));
    }
    return buckets.back();
  }

  // A bit per hash slot, set for every held prefix: most probes of a channel's prefixes find no
  // prefix, and this answers them from a table that stays in cache instead of the hash map.
  static constexpr size_t kBitsPerPrefix = 16;
  bool mayHold(uint64_t h) const {
    const uint64_t bit = (h >> 7) & filterMask_;
    return (filter_[bit >> 6] >> (bit & 63)) & 1;
  }
  void setBit(uint64_t h) {
    const uint64_t bit = (h >> 7) & filterMask_;
    filter_[bit >> 6] |= uint64_t(1) << (bit & 63);
  }
  void rebuildFilter() {
    size_t bits = 4096;
    while (bits < prefixes_ * kBitsPerPrefix) bits *= 2;
    filter_.assign(bits / 64, 0);
    filterMask_ = bits - 1;
    for (const auto& [h, buckets] : byHash_) setBit(h);
    stale_ = 0;
  }

  std::unordered_map<uint64_t, std::vector<Bucket>> byHash_;
  // How many prefixes of each length are held: only those lengths are probed.
  std::vector<uint32_t> lengths_ = std::vector<uint32_t>(1, 0);
  std::vector<uint64_t> filter_ = std::vector<uint64_t>(4096 / 64, 0);
  uint64_t filterMask_ = 4096 - 1;
  size_t prefixes_ = 0;
  size_t stale_ = 0;  // prefixes removed since the filter was built
  size_t size_ = 0;
};

}  // namespace realtime::websocket
