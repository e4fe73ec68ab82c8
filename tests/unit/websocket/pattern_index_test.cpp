// The index must find exactly the patterns that a scan of all of them with GlobMatch finds, in
// any order of adds and removes: prefixes that share a hash bucket or a length, escaped
// wildcards in the prefix, empty prefixes, prefixes longer than the channel, bytes >= 0x80.
#include "src/websocket/pattern_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib/redis/glob.hpp"

namespace realtime::websocket {
namespace {

// Sorting makes the result independent of the order in which ForEachMatch reports patterns, so it
// can be compared with scanned element by element. Duplicates are kept on purpose: a pattern
// reported twice makes the vector longer and fails the comparison.
std::vector<std::string> found(const PatternIndex<int>& index, const std::string& channel) {
  std::vector<std::string> out;
  index.ForEachMatch(channel, [&](const std::string& pattern, int) { out.push_back(pattern); });
  std::sort(out.begin(), out.end());
  return out;
}

// Needs no sort, because std::set iterates in the same std::string order that found sorts by. Each
// held pattern appears at most once.
std::vector<std::string> scanned(const std::set<std::string>& held, const std::string& channel) {
  std::vector<std::string> out;
  for (const auto& p : held) {
    if (redis::GlobMatch(p, channel)) out.push_back(p);
  }
  return out;
}

TEST(PatternIndex, FindsWhatAScanFinds) {
  const std::vector<std::string> cases = {"trunks:*",
                                          "trunks:b1:*",
                                          "trunks:b1*",
                                          "trunks:b1:",
                                          "trunks:b1:\\*x",
                                          "trunks:b1:\\*",
                                          "trunks:[ab]*",
                                          "trunks:?1:*",
                                          "users:*:c1",
                                          "users:",
                                          "*",
                                          "",
                                          "trunks:b1:c1",
                                          "tr\\unks:*",
                                          "trunks:\\",
                                          "trunks:\xff*",
                                          "users:caf\xc3\xa9*",
                                          "users:[^a]",
                                          "trunks:b12:*",
                                          "trunks:b1:c1*"};
  PatternIndex<int> index;
  std::set<std::string> held;
  for (size_t i = 0; i < cases.size(); ++i) {
    index.Add(cases[i], int(i));
    held.insert(cases[i]);
  }
  // "trunks:b1:*x" holds a literal star, which the escaped pattern "trunks:b1:\\*x" has to match
  // as plain text. "" and "t" are shorter than nearly all the prefixes, so a lookup must not read
  // past their end.
  const std::vector<std::string> channels = {"trunks:b1:c1",
                                             "trunks:b1:",
                                             "trunks:b1",
                                             "trunks:b1:*x",
                                             "trunks:b12:x",
                                             "trunks:\xff",
                                             "trunks:\\",
                                             "users:caf\xc3\xa9s",
                                             "users:x:c1",
                                             "users:",
                                             "users:b",
                                             "trunks:",
                                             "",
                                             "t",
                                             "trunks:a",
                                             "trunks:x1:y"};
  for (const auto& ch : channels) EXPECT_EQ(found(index, ch), scanned(held, ch)) << ch;
  // The cases are all distinct, so each Add must count once, the empty pattern included.
  EXPECT_EQ(index.size(), cases.size());
}

// Each round toggles one random pattern in both the index and the set, then compares them on one
// random channel. The fixed seed gives the same sequence on each run, so a failing round can be
// replayed.
TEST(PatternIndex, RandomAddsAndRemovesAgreeWithAScan) {
  std::mt19937 rnd(12345);
  // Few characters, so patterns repeat and often match. "\x01" is left out because the failing
  // Remove below relies on it.
  const std::string alphabet = "tb1:*?[]^\\-a\xff\x80";
  auto randomText = [&](size_t maxLen) {
    std::string s;
    // The length runs from 0 to maxLen inclusive: for 6, rnd() % 7 gives 0 to 6.
    const size_t n = rnd() % (maxLen + 1);
    for (size_t i = 0; i < n; ++i) s.push_back(alphabet[rnd() % alphabet.size()]);
    return s;
  };
  PatternIndex<int> index;
  std::set<std::string> held;
  for (int round = 0; round < 20000; ++round) {
    const std::string p = std::string("t").append(randomText(6));
    // About one draw in seven is the bare "t", so removal and adding again happen often.
    if (held.count(p)) {
      EXPECT_TRUE(index.Remove(p));
      held.erase(p);
    } else {
      index.Add(p, round);
      held.insert(p);
    }
    if (round % 7 == 0) {
      // No held pattern can end in "\x01", so Remove must return false, and the checks that follow
      // show whether it disturbed other entries.
      EXPECT_FALSE(index.Remove(std::string("t").append(randomText(6)).append("\x01")));
    }
    const std::string ch = std::string("t").append(randomText(8));
    ASSERT_EQ(found(index, ch), scanned(held, ch)) << "round " << round << " channel " << ch;
  }
  EXPECT_EQ(index.size(), held.size());
}

}  // namespace
}  // namespace realtime::websocket
