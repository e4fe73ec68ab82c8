// GlobMatch against a slow, plain reading of the same rules (no early cut-off, positions
// instead of moving pointers): the input's first byte splits it into a pattern and a subject.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "lib/redis/glob.hpp"
#include "tests/fuzz/check.hpp"

namespace {

using realtime::redis::GlobMatch;

struct Slow {
  std::string_view p, s;

  char at(size_t i) const { return i < p.size() ? p[i] : '\0'; }

  // The class that opens at p[i] ('['), against s[j]: whether it matched, and the index of its
  // last byte (its ']', or the pattern's last byte when it is not closed).
  std::pair<bool, size_t> klass(size_t i, size_t j) const {
    size_t k = i + 1;
    const bool negate = at(k) == '^';
    if (negate) ++k;
    bool matched = false;
    for (;; ++k) {
      if (at(k) == '\\' && p.size() - k >= 2) {
        ++k;
        matched |= p[k] == s[j];
      } else if (at(k) == ']') {
        break;
      } else if (k == p.size()) {
        --k;
        break;
      } else if (p.size() - k >= 3 && p[k + 1] == '-') {
        int lo = static_cast<signed char>(p[k]), hi = static_cast<signed char>(p[k + 2]);
        if (lo > hi) std::swap(lo, hi);
        const int c = static_cast<signed char>(s[j]);
        matched |= c >= lo && c <= hi;
        k += 2;
      } else {
        matched |= p[k] == s[j];
      }
    }
    return {negate ? !matched : matched, k};
  }

  // After one byte of the subject was taken: pattern from i, subject from j.
  bool then(size_t i, size_t j) const {
    if (j == s.size()) {
      while (at(i) == '*') ++i;
      return i >= p.size();
    }
    return from(i, j);
  }

  // Pattern from i against a subject that has bytes left from j.
  bool from(size_t i, size_t j) const {
    if (i >= p.size()) return false;
    switch (p[i]) {
      case '*': {
        while (at(i + 1) == '*') ++i;
        if (i + 1 == p.size()) return true;
        for (size_t t = j; t < s.size(); ++t)
          if (from(i + 1, t)) return true;
        return false;
      }
      case '?':
        return then(i + 1, j + 1);
      case '[': {
        auto [matched, end] = klass(i, j);
        return matched && then(end + 1, j + 1);
      }
      case '\\':
        if (i + 1 < p.size()) return p[i + 1] == s[j] && then(i + 2, j + 1);
        return p[i] == s[j] && then(i + 1, j + 1);
      default:
        return p[i] == s[j] && then(i + 1, j + 1);
    }
  }

  bool match() const { return s.empty() ? p.empty() : from(0, 0); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = std::min<size_t>(data[0], in.size());
  const std::string_view pattern = in.substr(0, cut), subject = in.substr(cut);
  // The slow reading tries every split at every star: keep its work small.
  size_t stars = 0;
  for (char c : pattern) stars += c == '*';
  if (stars > 6 || subject.size() > 64 || pattern.size() > 64) return 0;
  realtime::fuzz::check(GlobMatch(pattern, subject) == Slow{pattern, subject}.match(),
                        "GlobMatch agrees with the slow reading");
  return 0;
}
