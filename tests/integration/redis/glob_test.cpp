// GlobMatch against a real redis-server: every pattern PSUBSCRIBEd, every channel PUBLISHed, and
// the (pattern, channel) pairs that Redis delivered compared with the pairs GlobMatch accepts.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/redis/glob.hpp"
#include "tests/integration/redis/cluster.hpp"

namespace realtime {
namespace {

using Pairs = std::set<std::pair<std::string, std::string>>;

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

Context connect(int port) {
  Context c(redisConnect("127.0.0.1", port));
  if (!c || c->err) throw std::runtime_error("cannot reach redis-server");
  return c;
}

void append(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  redisAppendCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data());
}

redisReply* next(redisContext* c) {
  void* raw = nullptr;
  if (redisGetReply(c, &raw) != REDIS_OK) throw std::runtime_error("redis read failed");
  return static_cast<redisReply*>(raw);
}

// What Redis delivers: every pattern subscribed on one connection, every channel published on
// another; each PUBLISH's messages are written before its reply, so they are all there to read.
Pairs redisMatches(int port, const std::set<std::string>& patterns, const std::set<std::string>& channels) {
  Context sub = connect(port);
  Context pub = connect(port);
  std::vector<std::string> cmd{"PSUBSCRIBE"};
  cmd.insert(cmd.end(), patterns.begin(), patterns.end());
  append(sub.get(), cmd);
  for (size_t i = 0; i < patterns.size(); ++i) freeReplyObject(next(sub.get()));
  long long delivered = 0;
  for (const auto& channel : channels) append(pub.get(), {"PUBLISH", channel, "x"});
  for (size_t i = 0; i < channels.size(); ++i) {
    redisReply* r = next(pub.get());
    delivered += r->integer;
    freeReplyObject(r);
  }
  Pairs out;
  for (long long i = 0; i < delivered; ++i) {
    redisReply* r = next(sub.get());
    EXPECT_EQ(r->elements, 4u);
    out.emplace(std::string(r->element[1]->str, r->element[1]->len),
                std::string(r->element[2]->str, r->element[2]->len));
    freeReplyObject(r);
  }
  return out;
}

Pairs ourMatches(const std::set<std::string>& patterns, const std::set<std::string>& channels) {
  Pairs out;
  for (const auto& p : patterns)
    for (const auto& c : channels)
      if (redis::GlobMatch(p, c)) out.emplace(p, c);
  return out;
}

std::string describe(const Pairs& only) {
  std::string out;
  for (const auto& [p, c] : only) {
    if (out.size() > 2000) break;
    out += "  pattern \"" + p + "\" channel \"" + c + "\"\n";
  }
  return out;
}

// Every pair that one of Redis and GlobMatch matches and the other does not fails the test; gives
// the number of pairs that Redis matched.
size_t expectRedisAgrees(const std::set<std::string>& patterns, const std::set<std::string>& channels) {
  testing::Cluster cluster({.startMaster = true, .replica = false, .sentinels = 0});
  const Pairs theirs = redisMatches(cluster.masterPort(), patterns, channels);
  const Pairs ours = ourMatches(patterns, channels);
  Pairs onlyTheirs, onlyOurs;
  std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(),
                      std::inserter(onlyTheirs, onlyTheirs.end()));
  std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(),
                      std::inserter(onlyOurs, onlyOurs.end()));
  EXPECT_TRUE(onlyTheirs.empty()) << "Redis matches, we do not:\n" << describe(onlyTheirs);
  EXPECT_TRUE(onlyOurs.empty()) << "we match, Redis does not:\n" << describe(onlyOurs);
  return theirs.size();
}

TEST(GlobMatch, AgreesWithRedisOnHardCases) {
  // Each with what Redis answers, so that the table reads as documentation too.
  const struct {
    std::string pattern, channel;
    bool matches;
  } cases[] = {
      {"", "", true},  // PUBLISH of an empty channel to an empty pattern
      {"", "a", false},
      {"*", "", false},  // nothing to match against: Redis looks at no byte
      {"a*", "a", true},
      {"a**b", "ab", true},
      {"?", "", false},
      {"?", "\xc3\xa9", false},  // one byte, not one UTF-8 character
      {"??", "\xc3\xa9", true},
      {"[a-c]", "b", true},
      {"[c-a]", "b", true},  // a reversed range
      {"[^a]", "a", false},
      {"[^a]", "b", true},
      {"[a", "a", true},  // an unterminated class runs to the end
      {"[a", "[", false},
      {"[", "[", false},
      {"[]", "]", false},
      {"[]]", "]", false},  // "[]" is an empty class, then a literal "]"
      {"[\\]]", "]", true},
      {"[a-]", "-", false},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\", "a\\", true},  // a trailing backslash matches a backslash
      {"\\", "\\", true},
      {"[\x80-\xff]", "\x90", true},
      {"[a-\xff]", "b", false},  // bytes of 0x80 and above are negative in a range
      {"[\xff-a]", "\x90", false},
      {"[\xff-a]", "\xff", true},
      {"trunks:b1:*", "trunks:b1:c7:x", true},
      {"trunks:b1:*", "trunks:b10:x", false},
      {"*:c7:*", "trunks:b1:c7:x", true},
      {"users:[0-9]*", "users:7x", true},
  };
  std::set<std::string> patterns, channels;
  Pairs expected;
  for (const auto& c : cases) {
    EXPECT_EQ(redis::GlobMatch(c.pattern, c.channel), c.matches) << c.pattern << " / " << c.channel;
    patterns.insert(c.pattern);
    channels.insert(c.channel);
  }
  expectRedisAgrees(patterns, channels);
}

TEST(GlobMatch, AgreesWithRedisOnGeneratedPatterns) {
  std::mt19937 rng(20270105);
  const std::vector<std::string> patternParts{"a", "b",  ":",    "*",        "?",    "[",  "]",     "^",
                                              "-", "\\", "\x80", "\xc3\xa9", "\xff", "**", "[a-b]", "[^:]"};
  const std::vector<std::string> channelParts{"a",  "b", ":", "-",    "]",    "[",    "^",
                                              "\\", "*", "?", "\x80", "\xc3", "\xa9", "\xff"};
  auto make = [&](const std::vector<std::string>& parts, size_t maxLen) {
    std::string s;
    const size_t n = rng() % (maxLen + 1);
    for (size_t i = 0; i < n; ++i) s += parts[rng() % parts.size()];
    return s;
  };
  std::set<std::string> patterns, channels;
  while (patterns.size() < 3000) patterns.insert(make(patternParts, 7));
  while (channels.size() < 3000) channels.insert(make(channelParts, 8));
  EXPECT_GT(expectRedisAgrees(patterns, channels), 1000u);  // the generator makes patterns that do match
}

TEST(GlobLiteralPrefix, StopsAtTheFirstUnescapedSpecial) {
  const std::pair<std::string, std::string> cases[] = {
      {"trunks:b1:*", "trunks:b1:"},
      {"users:\\*x*", "users:*x"},
      {"[tu]*", ""},
      {"trunks:?", "trunks:"},
      {"a\\", "a\\"},
      {"", ""},
  };
  std::string scratch;
  for (const auto& [pattern, prefix] : cases)
    EXPECT_EQ(redis::GlobLiteralPrefix(pattern, scratch), prefix) << pattern;
}

}  // namespace
}  // namespace realtime
