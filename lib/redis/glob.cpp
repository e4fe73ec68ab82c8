/*
 * Matches a subject against a Redis glob pattern and extracts the literal text a pattern starts
 * with. GlobMatch runs a recursive matcher that calls itself for whatever follows a `*`, with one
 * flag shared by all levels to stop hopeless retries. GlobLiteralPrefix reads escapes the same
 * way, so a matching subject begins with the prefix it returns.
 */
#include "lib/redis/glob.hpp"

#include <string>

namespace realtime::redis {

namespace {

// Redis reads its patterns as NUL-terminated buffers and looks one byte past a pattern's end in
// two places; `at` gives that byte as 0.
struct Pattern {
  const char* p;
  size_t n;
  char at(size_t i) const { return i < n ? p[i] : '\0'; }
};

// `skipLonger`: once a `*` found no match for the rest anywhere in the subject, no earlier `*`
// can either (Redis's guard against exponential patterns).
bool match(Pattern pat, const char* s, size_t sn, bool& skipLonger) {
  const char* p = pat.p;
  size_t pn = pat.n;
  auto at = [&](size_t i) { return i < pn ? p[i] : '\0'; };
  while (pn > 0 && sn > 0) {
    // Each case leaves `p` on the last pattern byte it used; the step after the switch moves past
    // it.
    switch (p[0]) {
      case '*': {
        while (pn > 0 && at(1) == '*') {
          ++p;
          --pn;
        }
        if (pn == 1) return true;
        while (sn > 0) {
          // With `a*bc` and `abbc`, the rest `bc` fails at `bbc`, then matches at `bc`.
          if (match(Pattern{p + 1, pn - 1}, s, sn, skipLonger)) return true;
          if (skipLonger) return false;
          ++s;
          --sn;
        }
        skipLonger = true;
        return false;
      }
      case '?':
        ++s;
        --sn;
        break;
      case '[': {
        ++p;
        --pn;
        const bool negate = at(0) == '^';
        if (negate) {
          ++p;
          --pn;
        }
        bool matched = false;
        for (;;) {
          if (at(0) == '\\' && pn >= 2) {
            ++p;
            --pn;
            if (p[0] == s[0]) matched = true;
          } else if (at(0) == ']') {
            break;
          } else if (pn == 0) {
            // An unclosed class ends with the pattern: stepping back keeps the shared step from
            // wrapping `pn` below zero.
            --p;
            ++pn;
            break;
          } else if (pn >= 3 && p[1] == '-') {
            // A `]` in third place is the range's end: `[a-]` swaps 97 and 93, accepts bytes 93 to
            // 97 and stays open.
            int start = static_cast<signed char>(p[0]);
            int end = static_cast<signed char>(p[2]);
            const int c = static_cast<signed char>(s[0]);
            if (start > end) std::swap(start, end);
            p += 2;
            pn -= 2;
            if (c >= start && c <= end) matched = true;
          } else if (p[0] == s[0]) {
            matched = true;
          }
          ++p;
          --pn;
        }
        if (negate) matched = !matched;
        if (!matched) return false;
        ++s;
        --sn;
        break;
      }
      case '\\':
        if (pn >= 2) {
          ++p;
          --pn;
        }
        [[fallthrough]];
      default:
        if (p[0] != s[0]) return false;
        ++s;
        --sn;
        break;
    }
    ++p;
    --pn;
    if (sn == 0) {
      while (at(0) == '*') {
        ++p;
        --pn;
      }
      break;
    }
  }
  // An empty subject skips the loop, so it matches only an empty pattern, not `*`.
  return pn == 0 && sn == 0;
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view subject) {
  bool skipLonger = false;
  return match(Pattern{pattern.data(), pattern.size()}, subject.data(), subject.size(), skipLonger);
}

// The result views `scratch` and lasts until that changes; `a\*b*` gives `a*b`.
std::string_view GlobLiteralPrefix(std::string_view pattern, std::string& scratch) {
  scratch.clear();
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*' || c == '?' || c == '[') break;
    if (c == '\\' && i + 1 < pattern.size()) ++i;
    scratch.push_back(pattern[i]);
  }
  return scratch;
}

}  // namespace realtime::redis
