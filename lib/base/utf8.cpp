#include "lib/base/utf8.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <cstring>

namespace realtime::text {
namespace {

locale_t utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

struct Range {
  char32_t lo, hi;
};

// Spaces other than U+0020, line/paragraph separators, format characters and private use:
// the C library counts some of them printable, but they are invisible or ambiguous in a log.
constexpr Range kNotPrintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

// The well-formed sequences (Unicode table 3-7): the length a lead byte announces, and the
// range its second byte must fall in (the later ones are always 80..BF).
struct Lead {
  unsigned char length;  // 0: the byte begins no sequence
  unsigned char lo, hi;
};

Lead leadOf(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};  // no overlong 4-byte forms
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// How many bytes at the start of `s` make one well-formed character, or, when they do not, the
// length of the maximal subpart to replace (at least 1); `valid` tells which.
std::size_t sequenceAt(std::string_view s, bool& valid) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const Lead lead = leadOf(p[0]);
  valid = false;
  if (lead.length == 0) return 1;
  if (lead.length == 1) {
    valid = true;
    return 1;
  }
  if (s.size() < 2 || p[1] < lead.lo || p[1] > lead.hi) return 1;
  for (std::size_t i = 2; i < lead.length; ++i) {
    if (s.size() <= i || (p[i] & 0xC0) != 0x80) return i;
  }
  valid = true;
  return lead.length;
}

}  // namespace

std::size_t ValidUtf8Prefix(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Skip ASCII eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    bool valid;
    const std::size_t len = sequenceAt(s.substr(i), valid);
    if (!valid) return i;
    i += len;
  }
  return n;
}

bool RepairUtf8(std::string& s) {
  std::size_t i = ValidUtf8Prefix(s);
  if (i == s.size()) return false;
  std::string out;
  out.reserve(s.size() + 16);
  out.append(s, 0, i);
  const std::string_view in(s);
  while (i < in.size()) {
    const std::size_t good = ValidUtf8Prefix(in.substr(i));
    out.append(in.substr(i, good));
    i += good;
    if (i >= in.size()) break;
    bool valid;
    i += sequenceAt(in.substr(i), valid);
    out += "\xEF\xBF\xBD";
  }
  s.swap(out);
  return true;
}

DecodedRune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1, false};
  }
  if (s.size() < need + 1) return {kRuneError, 1, false};
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1, false};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1, false};
  return {r, need + 1, true};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;
  for (const auto& range : kNotPrintable) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  locale_t loc = utf8Locale();
  if (loc == static_cast<locale_t>(0)) return true;  // no Unicode tables: assume assigned
  return iswprint_l(static_cast<wint_t>(r), loc) != 0;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!d.valid) {
      out += s[0];
    } else if (d.rune < 0x80) {
      out += static_cast<char>(d.rune >= 'A' && d.rune <= 'Z' ? d.rune + 32 : d.rune);
    } else if (loc != static_cast<locale_t>(0)) {
      AppendRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(d.rune), loc)));
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).width);
    ++n;
  }
  return n;
}

}  // namespace realtime::text
