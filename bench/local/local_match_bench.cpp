// Matching one control event against the local views' patterns (redis.local_matching): the
// PatternIndex by literal prefix against a plain scan of every pattern, at P distinct patterns
// "trunks:b<i>:*" plus a few that match every event ("trunks:*", "trunks:?<d>*", "trunks:b*:call").
// Each event's channel is "trunks:b<r>:c<k>:call" for a random r < P, so it matches its own
// brand's pattern and the few: 4 matches per event. Goal: at most 1 us per event at 100,000
// patterns, and within 2x across 10 to 100,000.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "lib/redis/glob.hpp"
#include "src/websocket/pattern_index.hpp"

namespace {

using realtime::websocket::PatternIndex;

std::vector<std::string> patternsFor(int64_t p) {
  std::vector<std::string> out;
  for (int64_t i = 0; i < p; ++i) out.push_back("trunks:b" + std::to_string(i) + ":*");
  out.push_back("trunks:*");
  out.push_back("trunks:?*");
  out.push_back("trunks:b*:call");
  return out;
}

std::vector<std::string> channelsFor(int64_t p) {
  std::mt19937 rnd(42);
  std::vector<std::string> out;
  for (int i = 0; i < 4096; ++i) {
    out.push_back("trunks:b" + std::to_string(rnd() % p) + ":c" + std::to_string(rnd() % 1000) + ":call");
  }
  return out;
}

void Index(benchmark::State& state) {
  PatternIndex<int> index;
  int v = 0;
  for (auto& p : patternsFor(state.range(0))) index.Add(p, v++);
  const auto channels = channelsFor(state.range(0));
  size_t i = 0, matches = 0;
  for (auto _ : state) {
    index.ForEachMatch(channels[i++ & 4095], [&](const std::string&, int) { ++matches; });
  }
  state.counters["matches/event"] = double(matches) / double(state.iterations());
}
BENCHMARK(Index)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000);

// What matching costs without the index: every pattern tried on every event.
void Scan(benchmark::State& state) {
  const auto patterns = patternsFor(state.range(0));
  const auto channels = channelsFor(state.range(0));
  size_t i = 0, matches = 0;
  for (auto _ : state) {
    const std::string& ch = channels[i++ & 4095];
    for (const auto& p : patterns) matches += realtime::redis::GlobMatch(p, ch);
  }
  state.counters["matches/event"] = double(matches) / double(state.iterations());
}
BENCHMARK(Scan)->Arg(10)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
